// The `hub` command group: this installation's hub as the account knows it, the cameras of the
// current hub, and the hub's own records of camera channels (recording, motion detection,
// notifications, remote access) and stream profiles, all through the daemon's local API.
//
//   tamblo hub get [--id <id|name>] | update [--name N] | create --name N | devices
//   tamblo hub channels list | get <id|name> | update <id|name> [--name N] [--recording]
//                      [--motion] [--motion-notifications] [--ai-notifications] [--remote-access]
//   tamblo hub profiles list | get <id|name> | update <id|name> [--name N]
//
// Updates are read-modify-write: only the members whose flags were given change (a switch given
// bare is true, "--motion=false" false), everything else goes back as read. Output as for the
// camera commands (cameras.h): tables, aligned label/value lines, one line per change, or the
// daemon's record or list with JSON output.
#pragma once

#include "hub/cli/command.h"

namespace tamblo::cli {

// Adds `hub` with all its subcommands to the root of tree.
void RegisterHubCommand(CommandTree& tree);

}  // namespace tamblo::cli
