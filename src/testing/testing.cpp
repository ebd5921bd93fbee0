/*
 * Gives tests temporary state that undoes itself, plus small helpers for files, polling and the
 * running system. The scoped classes change something in their constructor and put it back in
 * their destructor; ScopedTimeZone builds on ScopedEnv and adds the tzset calls. The environment
 * and time zone belong to the whole process, so nested scopes must end in reverse order.
 */
#include "testing/testing.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tamblo::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX"));
  // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before Set, because changing the environment may invalidate the pointer from getenv. A
  // variable that was unset leaves old_ empty, so the destructor unsets it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(old_); }

void ScopedEnv::Set(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  env_.emplace("TZ", tz);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  // TZ must be restored before tzset runs, or the C library would read the test's zone again.
  env_.reset();
  ::tzset();
}

std::string ReadStream(std::FILE* f) {
  // Pushes buffered writes out before the position moves back to the start.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // Looks once more, since the condition may have come true after the loop's last check.
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> ListDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error code overloads end the loop instead of throwing; names gathered before an error are
  // kept.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

size_t ThreadsOfThisProcess() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  // Counts the calling thread too, so a process with a single thread gives 1.
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

bool ThreadsOfThisProcessComeTo(size_t n, std::chrono::milliseconds timeout) {
  return Eventually([n] { return ThreadsOfThisProcess() == n; }, timeout);
}

RunningPlatform ThisPlatform() {
  utsname names{};
  if (::uname(&names) != 0) return {};  // empty names match no platform a test compares
  RunningPlatform out{.os = names.sysname, .arch = names.machine};
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(out.os.begin(), out.os.end(), out.os.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.arch == "x86_64") out.arch = "amd64";
  if (out.arch == "aarch64") out.arch = "arm64";
  return out;
}

}  // namespace tamblo::testing
