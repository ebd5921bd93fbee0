// What the benchmarks that run the real daemon share: giving up with a reason, reading a
// process's CPU time from /proc, and the program's entry that ends every process on the way out.
#pragma once

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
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

// The whole numbers above 0 in the environment variable name, separated by white space, or
// fallback when it is unset or empty; anything else in it ends the benchmark with a reason.
inline std::vector<int> PositiveNumbersFromEnv(const char* name, const std::string& fallback) {
  const char* set = std::getenv(name);
  const std::string text = set != nullptr && *set != '\0' ? set : fallback;
  std::istringstream words(text);
  std::vector<int> out;
  for (std::string word; words >> word;) {
    int n = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    if (ec != std::errc() || end != word.data() + word.size() || n <= 0) {
      Die(std::string(name) + ": \"" + word + "\" is not a whole number above 0");
    }
    out.push_back(n);
  }
  if (out.empty()) Die(std::string(name) + " names no number");
  return out;
}

// One such number: the first of name, which must hold exactly one.
inline int PositiveNumberFromEnv(const char* name, int fallback) {
  const std::vector<int> all = PositiveNumbersFromEnv(name, std::to_string(fallback));
  if (all.size() != 1) Die(std::string(name) + " must hold one number");
  return all.front();
}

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
