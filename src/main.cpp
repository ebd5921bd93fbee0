// The process entry: the command tree decides whether this run is the daemon or a client.
#include "hub/cli/cli.h"

int main(int argc, char** argv) { return tamblo::cli::Execute(argc, argv); }
