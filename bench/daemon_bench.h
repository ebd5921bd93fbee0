// What the benchmarks that run the real daemon share: giving up with a reason, reading a
// process's CPU time from /proc, and the program's entry that ends every process on the way out.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tamblo::bench {

// Why the benchmark gave up; thrown to RunDaemonBench, so that every process it started is ended
// on the way by the destructors of its owners.
struct Failure {
  std::string what;
};

[[noreturn]] inline void Die(const std::string& what) { throw Failure{what}; }

// The fields of /proc/<pid>/stat after the command name (field 3, the state, first); empty when
// the process is gone.
inline std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t comm_end = stat.rfind(')');
  if (comm_end == std::string::npos || comm_end + 2 > stat.size()) return {};
  std::istringstream fields(stat.substr(comm_end + 2));
  std::vector<std::string> out;
  for (std::string f; fields >> f;) out.push_back(f);
  return out;
}

// The CPU time a process has used so far (all its threads, not its children), in clock ticks
// (utime + stime); -1 when it is gone.
inline long long CPUTicks(pid_t pid) {
  const auto f = StatFields(pid);
  return f.size() > 12 ? std::stoll(f[11]) + std::stoll(f[12]) : -1;
}

// Runs main and returns its exit; a Failure is printed after the program's name and exits 1.
template <typename Main>
int RunDaemonBench(const char* name, Main main) {
  try {
    return main();
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s: %s\n", name, f.what.c_str());
    return 1;
  }
}

}  // namespace tamblo::bench
