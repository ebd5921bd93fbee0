// The daemon run of the executable with one fault on purpose: once its API server has started,
// the run throws the text given as its first argument, which nothing catches. End-to-end tests
// follow the crash path with it (the crash report in crash.log, exit code 2, the lock gone with
// the process). Built for tests only; the shipped executable has no such fault.
//
//   faulting_daemon <fault text> [launch arguments recorded in the lock record...]
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub/app/daemon.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: faulting_daemon <fault text> [arguments...]\n");
    return 2;
  }
  const std::string fault = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  return tamblo::app::RunDaemon({.env = "local"}, args,
                                {.serving = [fault] { throw std::runtime_error(fault); }});
}
