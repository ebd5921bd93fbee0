// The command tree of the `tamblo` executable.
#pragma once

namespace tamblo::cli {

// Runs the command line and returns the process exit code.
int Execute(int argc, char** argv);

}  // namespace tamblo::cli
