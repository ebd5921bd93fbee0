// The command tree of the `tamblo` executable and the helpers every command handler shares.
//
// One executable is both the daemon and its command-line client. A CommandTree holds the root
// command with the global flags; each command file adds its commands with a registration
// function of its own:
//
//   void RegisterStatus(CommandTree& tree) {
//     tree.Add(tree.Root(), {.name = "status", .short_text = "Show whether ...",
//                            .run = [](CLI::App&, const std::vector<std::string>&) -> Status {
//                              GlobalOptions opts = GlobalOpts();
//                              ... on failure: return err;
//                            }});
//   }
//
// A command without a run function is a group command: alone it prints its help, with a word
// that names none of its subcommands it fails with "unknown command ...". The global flags
// (console, output/-o, json, yes/-y, quiet/-q, debug) are accepted by every command; flags a
// command adds are its own. A command that adds a flag named output (with its short form) has
// it in place of the global one: there JSON output is asked for with --json alone.
//
// Execute runs one command line: the parser picks the command, the command's argument rule is
// applied, then the pre-run check (output format) and the command's run function. A run
// function never ends the process itself: it returns its error, and Execute reports it and
// ends the process, once. An error is reported with the exit code of its kind
// (client::ExitCodeFor; 1 for a plain error), except one made with ExitError (a code of the
// command's own), SilentExit (a code alone, nothing printed), or UsageError / UsageErrorf (a
// wrong combination of flags and the like), which is a usage error: exit code 2 and the
// "Run '... --help' for usage." line. Errors of the parser and of the argument rules are always
// usage errors. All output of errors is ours: the parser prints nothing itself.
//
// One command runs per process; the flag values, the analytics command path and the process
// exit function are process-wide and meant for the command's one thread.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hub/app/daemon.h"

namespace tamblo::cli {

// The values of every flag of the tree, bound once for the process.
struct FlagValues {
  // Global flags, valid on every command.
  bool console = false;
  std::string output = "table";
  bool json = false;
  bool yes = false;
  bool quiet = false;
  bool debug = false;
  // Root only.
  bool version = false;
  // Root and `serve`.
  app::DaemonFlags daemon;
};

// The process's flag values (reset by every Execute).
FlagValues& Flags();

// What a handler needs of the global flags, taken once at its start.
struct GlobalOptions {
  std::string output = "table";  // "json" or "table"
  bool yes = false;
  bool quiet = false;
  bool debug = false;
};

// True when --json is set or --output is "json".
bool JsonRequested();
// The global options from the flag values.
GlobalOptions GlobalOpts();
// GlobalOpts, except that a JSON request in the raw arguments (without the program name) is
// honoured too, for errors raised before the flags were applied: "--json", "-ojson", "-o=json",
// "--output=json", or "-o"/"--output" followed by "json".
GlobalOptions UsageOpts(const std::vector<std::string>& args);

// The running command's path without the leading "tamblo " ("cameras list"; the root itself is
// "tamblo"), for the one analytics event. Empty until the pre-run check has run.
const std::string& AnalyticsCommandPath();

// "tamblo", "tamblo cameras list": the names from the root down (never aliases).
std::string CommandPath(const CLI::App& cmd);

// Ends the process. The default is std::exit; tests replace it with one that returns, in which
// case the helpers below return as well. Returns the previous function.
using ExitFunc = std::function<void(int code)>;
ExitFunc SetExitFunc(ExitFunc exit);
// Ends the process with code through the exit function.
void ExitProcess(int code);

// Prints err (PrintError on standard error in the options' output form) and ends the process
// with code: how the tree reports a command's error. Returns (success) only when the exit
// function returns.
Status ExitWith(const Error& err, int code, const GlobalOptions& opts);
// ExitWith with the code client::ExitCodeFor gives for err.
Status ExitWithErr(const Error& err, const GlobalOptions& opts);

// err (same text, err as its cause) for a command to return when it ends with an exit code of
// its own rather than the one of err's kind: printed as any other error (with the hint of err
// itself), without the usage line.
Error ExitError(const Error& err, int code);
// The error a command returns to end the process with code and print nothing: the exit code of
// a program it ran (the daemon's own), or a check whose answer is the exit code alone.
Error SilentExit(int code);
// The exit code that ExitError or SilentExit gave err (at any depth), or none.
std::optional<int> ExitCodeOverride(const Error& err);
// Prints a usage error (err with code 2 and, with table output, "Run '<path> --help' for
// usage.") on standard error and ends the process with code 2.
void UsageExit(const CLI::App& cmd, const Error& err, const GlobalOptions& opts);
// The run function of every group command: no arguments prints cmd's help on standard output;
// otherwise "unknown command %q for %q" (first argument, cmd's path) as a usage error.
Status RunCommandGroup(CLI::App& cmd, const std::vector<std::string>& args);

// err as a usage error of the command that returns it (same text, err as its cause).
Error UsageError(const Error& err);
template <class... Args>
Error UsageErrorf(fmt::format_string<Args...> format, Args&&... args) {
  return UsageError(errors::Errorf(format, std::forward<Args>(args)...));
}
// True when err was made by UsageError (at any depth).
bool IsUsageError(const Error& err);

// A command's run function: the command and its positional arguments.
using RunFunc = std::function<Status(CLI::App& cmd, const std::vector<std::string>& args)>;
// A rule on the number of positional arguments, applied before the pre-run check.
using ArgsRule = std::function<Status(const CLI::App& cmd, const std::vector<std::string>& args)>;

// Exactly n arguments: "accepts %d arg(s), received %d".
ArgsRule ExactArgs(int n);
// At most n arguments: "accepts at most %d arg(s), received %d".
ArgsRule MaximumNArgs(int n);
// No arguments: "unknown command %q for %q" (the first argument, the command's path).
ArgsRule NoArgs();

// Adds the daemon flags (env, proxyman, log-level, log-format, open-browser) bound to flags.
void AddDaemonFlags(CLI::App& cmd, app::DaemonFlags& flags);

struct CommandDef {
  std::string name;
  std::vector<std::string> aliases;
  std::string short_text;  // one line, shown in the parent's list of commands
  std::string long_text;   // the description at the top of the command's help; short_text if empty
  std::string example;     // shown under "Examples:" in the command's help; may be empty
  ArgsRule args;           // empty: any number of positional arguments
  RunFunc run;             // empty: a group command (RunCommandGroup)
};

class CommandTree {
 public:
  // The root command "tamblo" with the global flags; root.run is its run function (root.name is
  // ignored). The root refuses an unknown first word itself, whatever root.args says.
  explicit CommandTree(CommandDef root);
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  CLI::App& Root() { return *root_; }

  // Adds a command under parent (the root or a command added before) and returns it, for the
  // caller to add subcommands and flags of its own.
  CLI::App& Add(CLI::App& parent, CommandDef def);

  // Runs the command line argv (argv[0] is the program) and returns the exit code: 0 when the
  // command returned (or help was asked for with -h/--help, printed on standard output), else
  // the code handed to the exit function (which, by default, never returns).
  int Execute(const std::vector<std::string>& argv);

  // Runs reset at the start of every Execute, before parsing: a command file whose flags are
  // bound to variables of its own sets them back to their defaults here (the parser only
  // writes the flags that are given).
  void OnExecute(std::function<void()> reset) { resets_.push_back(std::move(reset)); }

  // The launch arguments of the running Execute, without the program name.
  const std::vector<std::string>& RawArgs() const { return raw_args_; }

 private:
  struct Command {
    CLI::App* app = nullptr;
    CommandDef def;
    std::vector<std::string> args;  // positional words, filled by the parser
  };
  class HelpFormatter;

  Command& Register(CLI::App& app, CommandDef def);
  const Command* Find(const CLI::App& app) const;
  // Once per tree: the global flags on every command, the group run function on every command
  // with subcommands and no run function of its own.
  void SetUp();
  // Reports an error that reached the tree and ends the process: one made by ExitError or
  // SilentExit with its code, a usage error (usage, or an error marked by UsageError) with exit
  // code 2, any other with its ExitCodeFor code. Returns the exit code when the exit function
  // returned.
  int Report(const CLI::App& cmd, const Error& err, bool usage);
  // The checks after parsing: words that name no command, root-only flags given to another
  // command, the selected command's argument rule. *failed_at is the command to name in the
  // usage line.
  Status CheckCommandLine(const CLI::App& selected, const CLI::App** failed_at);
  // The check before every command; false when it ended the process.
  bool PreRun(const CLI::App& cmd);

  std::map<const CLI::App*, Command> commands_;  // node-based: the bound vectors stay put
  std::unique_ptr<CLI::App> root_;
  bool set_up_ = false;
  std::vector<std::string> raw_args_;
  std::vector<std::function<void()>> resets_;
};

}  // namespace tamblo::cli
