// Helpers shared by the tests: temporary folders, environment variables and the time zone set
// for the length of a test, and small file helpers. Test code only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamblo::testing {

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tamblo_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name as text.
  std::string Sub(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets TZ (e.g. "CET-1", one hour ahead of UTC, needing no zone database) and restores it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Everything written to a stream so far (a std::tmpfile() standing in for stdout, say): flushes
// it, reads it from the start, and leaves it positioned at its end.
std::string ReadStream(std::FILE* f);
// Writes content to path, replacing it.
void WriteFile(const std::filesystem::path& path, std::string_view content);
// The names of the entries directly in a folder, sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::filesystem::path& dir);

// Polls cond every millisecond until it holds (true) or timeout has passed (false, after one
// last look).
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The number of threads this process runs now (the entries of /proc/self/task).
size_t ThreadsOfThisProcess();

// Whether the process comes to n threads within timeout: a joined thread's entry under
// /proc/self/task can outlive the join for a moment, until the kernel has reaped it.
bool ThreadsOfThisProcessComeTo(size_t n,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The system this process runs on as uname(2) reports it, under the names release artifacts
// use: the kernel's name in lower case ("linux") and the machine, x86_64 as "amd64" and
// aarch64 as "arm64". Tests compare what the hub says of its platform with it.
struct RunningPlatform {
  std::string os;
  std::string arch;
};
RunningPlatform ThisPlatform();

}  // namespace tamblo::testing
