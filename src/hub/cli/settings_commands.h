// The `settings` and `sync` command groups, through the daemon's local API:
//
//   tamblo settings get                        the application settings
//   tamblo settings set [--onboarding-completed] [--auto-update] [--auto-update-time HH:MM]
//                       [--time-format 12h|24h]
//   tamblo sync now                            asks the daemon to synchronise with the platform
//
// `settings set` needs at least one of its flags (else exit code 2, before the daemon is asked),
// reads the settings, changes only the members whose flags were given (a switch given bare is
// true, "--auto-update=false" false; texts go as typed, the daemon checks them), writes the
// whole object back and shows it as the daemon's reply to the write gives it. `sync now` returns
// once the daemon has scheduled the synchronisation.
#pragma once

#include "hub/cli/command.h"

namespace tamblo::cli {

// Adds `settings` with its subcommands to the root of tree.
void RegisterSettingsCommand(CommandTree& tree);
// Adds `sync` with its subcommand to the root of tree.
void RegisterSyncCommand(CommandTree& tree);

}  // namespace tamblo::cli
