// The `help` and `completion` commands.
//
//   tamblo help cameras list      the help of `tamblo cameras list`
//   tamblo completion bash        a completion script for bash (also zsh, fish) on stdout:
//                                   source <(tamblo completion bash)
//
// The scripts are generated from the command tree as it stands when they are asked for:
// every command with its aliases and flags (long and short forms), so a command added anywhere
// in the tree completes without further work. Register these two after every other command
// only in the sense that the scripts are built at run time; the order of registration does not
// matter.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "hub/cli/command.h"

namespace tamblo::cli {

// Adds `help [command...]` and `completion` with its subcommands bash, zsh and fish.
void RegisterHelpAndCompletion(CommandTree& tree);

// The completion script of root's tree for shell ("bash", "zsh" or "fish"); fails for any other.
Result<std::string> CompletionScript(const CLI::App& root, std::string_view shell);

}  // namespace tamblo::cli
