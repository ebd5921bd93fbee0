// The `processing` command group: the daemon's global pipeline settings in three areas (frame
// capture, frame processing, event recording), through its local API.
//
//   tamblo processing get                      all three areas, one titled section each
//   tamblo processing capture get | set [--max-concurrent-streams N] [--default-frame-rate N] ...
//   tamblo processing frames get | set [--use-gpu] [--max-processors-per-stream N] ...
//   tamblo processing events get | set [--enabled] [--pre-buffer-seconds N] ...
//
// A `set` reads the area's settings, changes only the members whose flags were given (a switch
// given bare is true, "--use-gpu=false" false; numbers go as typed, the daemon checks ranges)
// and writes the whole object back, members it does not know included. It announces on standard
// error that the area's services restart; restarting them is the daemon's work. Output: aligned
// label/value lines, or the daemon's object (as written, for a `set`) with JSON output.
#pragma once

#include "hub/cli/command.h"

namespace tamblo::cli {

// Adds `processing` with all its subcommands to the root of tree.
void RegisterProcessingCommand(CommandTree& tree);

}  // namespace tamblo::cli
