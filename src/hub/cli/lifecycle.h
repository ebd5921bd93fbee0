// The commands that look after the daemon itself: `status`, `stop`, `restart` and `reset`.
//
// They find the daemon through its lock record (lockfile::DaemonDir) and run in the command-line
// process. `status` and `stop` talk to the daemon's API; `restart` stops it through the API and
// starts this executable again with the daemon's recorded launch arguments, or, when the hub is
// a systemd unit (TAMBLO_SERVICE_UNIT), asks systemctl; `reset` stops the daemon by process ID
// and deletes the database with its write-ahead log and shared-memory files.
//
// What reaches beyond the process (systemctl, the effective user ID, starting the daemon) goes
// through LifecycleSystem, which tests replace. Everything runs on the command's one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hub/cli/command.h"
#include "hub/lockfile/lockfile.h"

namespace tamblo::cli {

// Adds `status`, `stop` and `restart` under the root.
void RegisterLifecycleCommands(CommandTree& tree);
// Adds `reset` under the root.
void RegisterResetCommand(CommandTree& tree);

// `stop --wait`: the pause between two looks at the lock, and the default limit.
inline constexpr auto kStopPollInterval = std::chrono::milliseconds(200);
inline constexpr auto kStopWaitDefault = std::chrono::seconds(30);
// `restart --wait`: the limit for a healthy answer and the pause after a failed attempt.
inline constexpr auto kRestartHealthLimit = std::chrono::seconds(30);
inline constexpr auto kRestartHealthRetry = std::chrono::milliseconds(500);
// Asks the daemon's health route every kRestartHealthRetry until it answers (and, when version is
// not empty, answers with that version), for at most kRestartHealthLimit; false when it never did.
bool WaitForHealthyDaemon(const GlobalOptions& opts, std::string_view version = {});

// `reset`: the wait after the interrupt, and after the forced termination.
inline constexpr auto kResetStopWait = std::chrono::seconds(5);
inline constexpr auto kResetKillWait = std::chrono::seconds(2);
// The pause between two liveness checks of a process.
inline constexpr auto kProcessPollInterval = std::chrono::milliseconds(200);

// What `restart` answers a user who may not restart the service unit.
inline const Error ErrSystemdNeedsRoot =
    errors::New("tamblo-hub runs as a systemd service; run: sudo tamblo restart");

// The world outside the process, as the lifecycle commands use it.
struct LifecycleSystem {
  // Runs systemctl with args (an argument vector, never a shell); its standard output and
  // error together, and the run error (a non-zero exit included).
  std::function<std::pair<std::string, Status>(const std::vector<std::string>& args)> systemctl;
  // The process's effective user ID.
  std::function<uid_t()> euid;
  // Starts this executable with args, standard streams on the null device, without waiting.
  std::function<Status(const std::vector<std::string>& args)> start_daemon;
};
// The process's system; tests replace its members.
LifecycleSystem& Lifecycle();

// systemdRestartWith: (false, ok) without a unit (the caller restarts the daemon itself);
// (true, ErrSystemdNeedsRoot) unless euid is 0; otherwise "systemctl restart <unit>" through
// run: (true, ok), or (true, "systemctl restart <unit> failed: <error>: <output>").
std::pair<bool, Status> SystemdRestartWith(
    std::string_view unit, uid_t euid,
    const std::function<std::pair<std::string, Status>(const std::vector<std::string>&)>& run);
// SystemdRestartWith with TAMBLO_SERVICE_UNIT and Lifecycle().
std::pair<bool, Status> SystemdRestart();

// The launch arguments for a new daemon (shared with the daemon's own restart).
using lockfile::RestartArgs;

// The process ID of the daemon holding the lock, or 0: no folder, lock free, record unreadable,
// or the record names this process.
pid_t RunningDaemonPID();
// Asks pid to stop (SIGINT, else SIGKILL), waits kResetStopWait, then kills it and waits
// kResetKillWait. True once it is gone.
bool StopDaemon(pid_t pid);
// One stop request: SIGINT, or SIGKILL when the interrupt cannot be sent. Nothing when the
// process does not exist.
void StopProcess(pid_t pid);
// True as soon as none of pids is alive; false when limit passes first.
bool WaitForProcessExit(const std::vector<pid_t>& pids, std::chrono::milliseconds limit);
// True while pid runs: it exists (ours to signal or not) and is no zombie.
bool ProcessAlive(pid_t pid);

}  // namespace tamblo::cli
