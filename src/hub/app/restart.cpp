/*
 * Moves the running daemon onto an installed build in two stages. A request starts one delayed
 * task that records the quit and then calls it; once the daemon has wound down, its main thread
 * execs the executable, falling back to the kept previous build when that fails. The exec is
 * passed in as a function, so the fallback can run without replacing the process.
 */
#include "hub/app/restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "hub/logger/logger.h"
#include "hub/services/updater/linux_installer.h"

namespace tamblo::app {

namespace {

constexpr std::string_view kTag = "main";

}  // namespace

RestartRequest::RestartRequest(std::function<void()> quit, Duration delay)
    : quit_(std::move(quit)), delay_(delay) {}

void RestartRequest::Request(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (requested_) return;
  requested_ = true;
  // The task uses this object's members; quitter_ is declared last and so destroyed first, while
  // they still exist.
  quitter_ = Task::Start("restart", ctx, [this](const Context& task_ctx) {
    if (task_ctx.WaitFor(delay_)) return;
    {
      // Set before quit_ runs, so a thread that quit_ wakes already reads true. The lock ends with
      // this block, so quit_ may call quit_made without a deadlock.
      std::lock_guard quit_lock(mu_);
      quit_made_ = true;
    }
    if (quit_) quit_();
  });
}

bool RestartRequest::quit_made() const {
  std::lock_guard lock(mu_);
  return quit_made_;
}

Status ExecProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return errors::New("exec: no program");
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  // execv wants non-const pointers but does not write through them; they borrow argv's strings,
  // which outlive the call.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  // The new build starts as a fresh daemon does: no signals blocked, only the standard streams
  // open. Marked close-on-exec rather than closed, so a failed exec keeps what it had.
  (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  sigset_t before;
  // execv keeps the caller's signal mask, so signals blocked here would stay blocked in the new
  // build.
  pthread_sigmask(SIG_SETMASK, &none, &before);
  ::execv(raw[0], raw.data());
  // Reached only when execv failed; errno is saved before a later call can change it.
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return fs::SysError("exec", argv[0], err);
}

std::vector<std::string> RestartArgv(const std::string& executable,
                                     const std::vector<std::string>& launch_args) {
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), launch_args.begin(), launch_args.end());
  return argv;
}

Status ExecRestart(const std::string& executable, const std::vector<std::string>& launch_args,
                   const ExecFunc& exec) {
  const std::vector<std::string> argv = RestartArgv(executable, launch_args);
  logger::Info(kTag, "Restarting on the installed build {}", executable);
  Status started = exec(argv);
  if (started) return OkStatus();  // an exec that returns without an error: nothing to undo
  logger::Error(kTag, "Failed to start the installed build: {}", started.error());

  const std::string old = updater::OldBuildPath(executable);
  if (::access(old.c_str(), F_OK) != 0) return started;
  // The rename puts the old build over the failed one at the same path, so the same argv starts
  // it.
  if (::rename(old.c_str(), executable.c_str()) != 0) {
    Error renamed = fs::SysError("restore", old, errno);
    return errors::Join({started.error(), renamed});
  }
  logger::Error(kTag, "Restored the previous build from {}; starting it", old);
  Status restored = exec(argv);
  if (restored) return OkStatus();
  return errors::Join({started.error(), restored.error()});
}

Status RemovePreviousBuild(const std::string& executable) {
  const std::string old = updater::OldBuildPath(executable);
  if (auto removed = fs::RemoveIfExists(old); !removed) return removed.error();
  return OkStatus();
}

}  // namespace tamblo::app
