// The command tree of the `tamblo` executable: the command-line client of the daemon. The root
// command and `serve` hand the process to the daemon's run (app/daemon.h); every other command
// talks to the running daemon through its local API (cli/client) or looks after it through its
// lock record (`status`, `stop`, `restart`, `reset`).
#pragma once

namespace tamblo::cli {

// Runs the command line and returns the process exit code.
int Execute(int argc, char** argv);

}  // namespace tamblo::cli
