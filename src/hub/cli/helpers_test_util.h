// Test support of the command files: standard streams captured into files, and the whole
// command line run in-process with an exit function that returns. Test code only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hub/cli/cli.h"
#include "hub/cli/command.h"
#include "testing/testing.h"

namespace tamblo::cli::testing {

// Sends standard output and standard error into files while it lives.
class CapturedStdio {
 public:
  CapturedStdio() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      int fd = i + 1;
      saved_[i] = ::dup(fd);
      int file = ::open(dir_.Sub(std::to_string(fd)).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      ::dup2(file, fd);
      ::close(file);
    }
  }
  ~CapturedStdio() { Restore(); }
  CapturedStdio(const CapturedStdio&) = delete;
  CapturedStdio& operator=(const CapturedStdio&) = delete;

  // Ends the capture (once) and returns what went to the stream (1 or 2).
  std::string Text(int fd) {
    Restore();
    return tamblo::testing::ReadFile(dir_.Sub(std::to_string(fd)));
  }

 private:
  void Restore() {
    if (saved_[0] < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      ::dup2(saved_[i], i + 1);
      ::close(saved_[i]);
      saved_[i] = -1;
    }
  }

  tamblo::testing::TempDir dir_{"captured_stdio"};
  int saved_[2] = {-1, -1};
};

struct CliRun {
  int code;
  std::string out;
  std::string err;
};

// Runs `tamblo args...` through the real command tree. The first exit request decides the code;
// the exit function returns, so a handler goes on after it only as far as its code allows.
inline CliRun RunCli(std::vector<std::string> args) {
  args.insert(args.begin(), "tamblo");
  std::vector<int> exits;
  ExitFunc previous = SetExitFunc([&exits](int code) { exits.push_back(code); });
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  CapturedStdio stdio;
  int code = Execute(static_cast<int>(argv.size()), argv.data());
  SetExitFunc(previous);
  if (!exits.empty()) code = exits.front();
  std::string out = stdio.Text(1);
  return {code, out, stdio.Text(2)};
}

}  // namespace tamblo::cli::testing
