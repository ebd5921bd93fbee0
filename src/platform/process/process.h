// Child processes started from an argument vector, never through a shell.
//
//   process::Options opts;
//   opts.argv = {"ffprobe", "-v", "error", url};
//   opts.stdout_mode = process::Stdio::kPipe;
//   auto child = process::Start(opts);            // or StartWithContext(ctx, opts)
//   ... read child->stdout_fd() ...
//   auto status = child->Wait();
//
//   auto out = process::Run({"uname", "-r"}, std::chrono::seconds(5));  // capture with a limit
//
// The child gets only descriptors 0, 1 and 2 (every other descriptor of ours is closed in it),
// default signal dispositions and an empty signal mask. A program name without a "/" is looked
// up on our PATH.
//
// A Child owns its process: destroying a Child whose process has not been waited for kills it
// (SIGKILL) and reaps it, unless Detach was called. Wait, WaitFor, Kill and Terminate may be
// called from any thread at the same time; signals are never sent once the process has been
// reaped, so a recycled process ID is never hit. Pipe descriptors belong to the Child and are
// closed with it; reading them is up to the caller (one reader per descriptor).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace tamblo::platform::process {

// The program of Options::argv[0] was not found on PATH (or at its path). Wrapped.
inline const Error ErrNotFound = errors::New("executable file not found");
// Run gave up waiting and killed the child. Wrapped.
inline const Error ErrTimeout = errors::New("process timed out");

// What a standard stream of the child is connected to.
enum class Stdio {
  kNull,     // /dev/null
  kInherit,  // the same file as ours
  kPipe,     // a pipe whose other end the Child holds
};

struct Options {
  std::vector<std::string> argv;  // program and its arguments; argv[0] is required
  std::string dir;                // working directory of the child; empty: ours
  // Variables set in the child on top of our environment (replacing ones of the same name).
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
  // Run only: bytes written to the child's standard input (then a pipe) before it is closed;
  // empty: standard input as stdin_mode says. Meant for a line or two: input larger than a
  // pipe holds (64 KiB) waits for the child to read it.
  std::string input;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0

  bool Success() const { return code == 0 && signal == 0; }
  // "exit status 1", "signal: killed".
  std::string String() const;
  bool operator==(const ExitStatus&) const = default;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a process not yet waited for (unless detached); closes the pipes.
  ~Child();

  pid_t pid() const;
  // Our ends of the pipes, or -1 for a stream that is not piped (or was closed).
  int stdin_fd() const;
  int stdout_fd() const;
  int stderr_fd() const;
  // Closes our end of the stdin pipe so that the child reads end-of-file.
  void CloseStdin();

  // Blocks until the process ends and returns how it ended (also on later calls).
  Result<ExitStatus> Wait();
  // Like Wait but gives up after timeout; nullopt when the process still runs.
  Result<std::optional<ExitStatus>> WaitFor(Duration timeout);
  // True once the process has been reaped by Wait or WaitFor.
  bool Exited() const;

  // Sends SIGKILL (Kill) or SIGTERM (Terminate). Does nothing once the process was reaped.
  Status Kill();
  Status Terminate();
  Status Signal(int signo);

  // Gives up ownership: the process is neither killed nor reaped by this object any more.
  void Detach();

 private:
  struct State;
  friend Result<Child> Start(Options options);
  friend Result<Child> StartWithContext(const Context& ctx, Options options);
  explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;  // shared with the context callback of StartWithContext
};

// Starts a child process.
Result<Child> Start(Options options);
// Starts a child process that is killed (SIGKILL) when ctx ends. Fails with ctx's error
// without starting anything when ctx has already ended.
Result<Child> StartWithContext(const Context& ctx, Options options);

// What Run captured.
struct Output {
  std::string out;  // standard output
  std::string err;  // standard error
  ExitStatus status;
};

// Runs argv with stdin from /dev/null (or Options::input), captures stdout and stderr, and
// waits for the end.
// A non-zero exit is not an error (see Output::status). When timeout (if positive) passes or
// ctx ends first, the child is killed and the call fails with ErrTimeout or ctx's error.
Result<Output> Run(const std::vector<std::string>& argv, Duration timeout);
Result<Output> Run(const Context& ctx, Options options, Duration timeout);

// True when a process with this ID exists (also a zombie not yet reaped by its parent);
// false for IDs <= 0.
bool IsProcessAlive(pid_t pid);
// Sends SIGKILL to the process with this ID. IDs <= 0 (process groups, "every process") are
// refused.
Status KillPid(pid_t pid);

// The path of name as it would be started: name itself when it holds a "/", else the first
// executable file called name in a folder of PATH. Fails with ErrNotFound.
Result<std::string> LookPath(const std::string& name);

}  // namespace tamblo::platform::process
