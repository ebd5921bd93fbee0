/*
 * Finds the media tools beside the running executable and points the process's standard
 * descriptors at a log file or a terminal. A lookup runs from ToolPath through ExecutablePath,
 * whose answer is computed once and shared, to LookupTool, which falls back to the bare name. The
 * redirecting functions flush the stdio and iostream buffers before swapping descriptors, so
 * earlier output still reaches its old target.
 */
#include "hub/utils/host.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/text.h"

namespace tamblo::utils {

const std::string& ExecutablePath() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    if (::realpath("/proc/self/exe", buf) != nullptr) return std::string(buf);
    // readlink adds no terminating zero, so the text is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    return std::string();
  }();
  return path;
}

std::string LookupTool(std::string_view exe_path, std::string_view name, std::string_view suffix) {
  if (exe_path.empty()) return std::string(name);
  std::string file(name);
  if (!text::HasSuffix(file, suffix)) file.append(suffix);
  size_t slash = exe_path.find_last_of('/');
  // A path without a slash means the current folder; "/tamblo" gives an empty dir and the
  // candidate "/ffmpeg".
  std::string dir = slash == std::string_view::npos ? "." : std::string(exe_path.substr(0, slash));
  std::string candidate = dir + "/" + file;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) == 0) return candidate;
  return std::string(name);
}

std::string ToolPath(std::string_view name) {
  return LookupTool(ExecutablePath(), name, kExecutableSuffix);
}

std::string GetFFmpegPath() { return ToolPath("ffmpeg"); }
std::string GetFFprobePath() { return ToolPath("ffprobe"); }

Result<int> RedirectStderrToFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::New(fmt::format("open {}: {}", path, std::strerror(errno)));

  std::fflush(stderr);
  std::cerr.flush();
  int rc;
  do {
    // The duplicate on descriptor 2 does not inherit close-on-exec, so child processes keep this
    // standard error while fd itself closes on exec.
    rc = ::dup2(fd, STDERR_FILENO);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int code = errno;
    ::close(fd);
    return errors::New(fmt::format("redirect standard error to {}: {}", path, std::strerror(code)));
  }
  return fd;
}

void AttachConsole() {
  int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  ::dup2(tty, STDOUT_FILENO);
  ::dup2(tty, STDERR_FILENO);
  ::close(tty);
  std::fputs("Console attached for debugging.\n", stdout);
  std::fflush(stdout);
}

}  // namespace tamblo::utils
