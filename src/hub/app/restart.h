// The daemon's move onto a build of its executable installed while it runs.
//
// The installer calls the restart function once the new build is in place; the daemon then
// answers the request in progress, runs its normal shutdown, releases its lock and replaces its
// own process image with the executable, started with its recorded launch arguments (the process
// ID stays the same). When that exec fails, the previous build kept as "<exe>.old" is renamed
// back and started instead.
//
//   RestartRequest restart(quit);                // in the daemon, before the API serves
//   app->SetRestartHandler([&] { restart.Request(app->Ctx); });
//   ... the daemon's loop ends ...
//   if (restart.quit_made()) ExecRestart(exe, lockfile::RestartArgs(args));
//
// RestartRequest may be used from any thread; ExecRestart belongs to the main thread once
// everything else has stopped.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/text.h"

namespace tamblo::app {

// A wish to restart on the new build, handed from the request that installed it to the
// daemon's main thread.
class RestartRequest {
 public:
  // The pause between the request and quit, so that the reply to the request goes out first.
  static constexpr Duration kQuitDelay = std::chrono::milliseconds(200);

  explicit RestartRequest(std::function<void()> quit, Duration delay = kQuitDelay);
  RestartRequest(const RestartRequest&) = delete;
  RestartRequest& operator=(const RestartRequest&) = delete;
  // Stops a quit not yet made.
  ~RestartRequest() = default;

  // Calls quit after the delay on a task of its own, a child of ctx: nothing when ctx ends
  // first (the daemon is stopping for another reason, and stops). Later calls do nothing.
  void Request(const Context& ctx);
  // True once a request's quit was made: the daemon ends in order to restart.
  bool quit_made() const;

 private:
  const std::function<void()> quit_;
  const Duration delay_;
  mutable std::mutex mu_;  // guards the members below
  bool requested_ = false;
  bool quit_made_ = false;
  Task quitter_;  // the delayed quit
};

// Replaces the process image with argv (argv[0] is the program's path); returns only when that
// failed, with the reason.
using ExecFunc = std::function<Status(const std::vector<std::string>& argv)>;

// execv of argv with an empty signal mask and every descriptor above the standard streams
// closed on exec; returns only on failure.
Status ExecProcess(const std::vector<std::string>& argv);

// The argument vector of the restarted daemon: executable, then launch_args.
std::vector<std::string> RestartArgv(const std::string& executable,
                                     const std::vector<std::string>& launch_args);

// Starts executable with launch_args through exec. When that fails and "<executable>.old"
// exists, renames it to executable, logs it, and starts that with the same arguments. Returns
// only when no build could be started: the errors of every attempt.
Status ExecRestart(const std::string& executable, const std::vector<std::string>& launch_args,
                   const ExecFunc& exec = ExecProcess);

// Removes "<executable>.old", the previous build an install kept; nothing when there is none.
Status RemovePreviousBuild(const std::string& executable);

}  // namespace tamblo::app
