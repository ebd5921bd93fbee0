// The main of a benchmark program that sets up real processes: a step that cannot go on calls
// Die, which unwinds to RunMain, so that every process the benchmark started is ended (by the
// destructors of what holds it) on the way out.
//
//   int Main() { ... if (!camera) Die("the camera did not start"); ... return 0; }
//   int main() { return tamblo::bench::RunMain("camera_bench", tamblo::Main); }
#pragma once

#include <cstdio>
#include <string>

namespace tamblo::bench {

// Why the benchmark gave up.
struct Failure {
  std::string what;
};

[[noreturn]] inline void Die(const std::string& what) { throw Failure{what}; }

// Runs main and returns its exit status, or prints "<name>: <why>" and returns 1 when it died.
inline int RunMain(const char* name, int (*main)()) {
  try {
    return main();
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s: %s\n", name, f.what.c_str());
    return 1;
  }
}

}  // namespace tamblo::bench
