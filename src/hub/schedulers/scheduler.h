// Interval schedulers for the hub's periodic background work (sync, crash-report upload,
// installation refresh, update checks, analytics heartbeat).
//
//   auto sched = schedulers::NewBasicScheduler("sync-1", "Backend Sync", task);
//   sched->Start(ctx, std::chrono::seconds(60));   // first run 60 s from now
//   ...
//   sched->Stop();
//
// A BasicScheduler runs its task once every interval, the first time one interval after Start,
// never at once. Every run gets a task of its own, so runs may overlap (a run longer than the
// interval, or RunNow during a run); each job must tolerate that. A scheduler can be paused,
// resumed, delayed, triggered at once or re-timed, and a stopped scheduler can be started
// again. Time is read from an injectable Clock, so tests move it with a FakeClock.
//
// Runs receive a context derived from the one given to Start: when it ends, the scheduler stops
// and the runs see the cancellation. Stop itself does not cancel runs at once: it lets the runs
// under way end on their own for SchedulerOptions::stop_grace, then cancels their contexts and
// waits at most SchedulerOptions::cancel_wait more. A run that ignores its context beyond that
// is left running, logged, and joined when the scheduler is destroyed; so Stop is bounded, and
// no thread is ever detached.
//
// All operations are safe from any thread; the fields are guarded by one reader/writer lock,
// and the task always runs outside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "base/text.h"

namespace tamblo::schedulers {

using SchedulerID = std::string;

// "idle" (made, never started), "running", "paused" or "stopped".
using SchedulerStatus = std::string;
inline const SchedulerStatus StatusIdle = "idle";
inline const SchedulerStatus StatusRunning = "running";
inline const SchedulerStatus StatusPaused = "paused";
inline const SchedulerStatus StatusStopped = "stopped";

// The work of one run. Its error only keeps LastSuccessful unchanged; each job logs its own.
using TaskFunc = std::function<Status(const Context&)>;

// A snapshot of a scheduler. Times not set yet are absent.
struct SchedulerInfo {
  SchedulerID ID;
  std::string Name;
  SchedulerStatus Status;
  std::optional<Time> NextRunTime;
  std::optional<Time> LastRunTime;
  std::optional<Time> LastSuccessful;
  Duration Interval{0};
};

// {"id", "name", "status", "next_run_time", "last_run_time", "last_successful", "interval"}:
// times as RFC 3339 text in local time (an absent time is 0001-01-01T00:00:00Z), the interval
// as an integer count of nanoseconds.
json::Value ToJSON(const SchedulerInfo& info);

// The interface of a scheduler. Refusals are errors whose texts name the scheduler's ID.
class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // Puts the next run d from now (runs then continue at the interval). Fails with
  // "scheduler %s is not running" (checked first) or "delay duration must be greater than 0".
  virtual Status Delay(Duration d) = 0;
  virtual SchedulerID GetID() const = 0;
  // A snapshot taken under the read lock.
  virtual SchedulerInfo GetInfo() const = 0;
  // Stops the timer until Resume. Fails with "scheduler %s is not running".
  virtual Status Pause() = 0;
  // Restarts the timer: next run one interval from now. Fails with "scheduler %s is not paused".
  virtual Status Resume() = 0;
  // Starts one run now; the timing of later runs is unchanged. ctx is not used: the run gets
  // the context given to Start. Fails with "scheduler %s is not running".
  virtual Status RunNow(const Context& ctx) = 0;
  // Puts the next run at t + interval, or 1 ms from now when that moment has passed; later runs
  // follow the scheduler's own interval (the argument does not replace it). Fails with
  // "scheduler %s is not running" or "interval must be greater than 0".
  virtual Status ScheduleBasedOnTimestamp(Time t, Duration interval) = 0;
  // Replaces the interval (0 or less is ignored); while running, the next run is d from now.
  virtual void SetInterval(Duration d) = 0;
  // Starts the loop in any status but "running": next run = now + interval. Fails with
  // "scheduler %s is already running" or "interval must be greater than 0".
  virtual Status Start(const Context& ctx, Duration interval) = 0;
  // Ends the loop in any status but "stopped" and waits, bounded, for the runs under way (see
  // the top of this file). Fails with "scheduler %s is already stopped".
  virtual Status Stop() = 0;
  // Waits at most timeout for every run under way to return; true when none is left.
  virtual bool WaitForRuns(Duration timeout) = 0;
};

// What a BasicScheduler is built with besides its task.
struct SchedulerOptions {
  // The time source; null means SystemClock(). Must outlive the scheduler.
  Clock* clock = nullptr;
  // How long Stop lets the runs under way end on their own before cancelling them.
  Duration stop_grace = std::chrono::seconds(2);
  // How long Stop, and the destructor, wait for runs after cancelling their contexts.
  Duration cancel_wait = std::chrono::seconds(3);
};

class BasicScheduler : public Scheduler {
 public:
  // A scheduler in status "idle". An empty id becomes "scheduler-" followed by the current time
  // as nanoseconds since the Unix epoch.
  BasicScheduler(SchedulerID id, std::string name, TaskFunc task, SchedulerOptions options = {});
  // Close, then joins every run.
  ~BasicScheduler() override;
  BasicScheduler(const BasicScheduler&) = delete;
  BasicScheduler& operator=(const BasicScheduler&) = delete;

  Status Delay(Duration d) override;
  SchedulerID GetID() const override { return id_; }
  SchedulerInfo GetInfo() const override;
  Status Pause() override;
  Status Resume() override;
  Status RunNow(const Context& ctx) override;
  Status ScheduleBasedOnTimestamp(Time t, Duration interval) override;
  void SetInterval(Duration d) override;
  Status Start(const Context& ctx, Duration interval) override;
  Status Stop() override;
  bool WaitForRuns(Duration timeout) override;

  // Number of runs that have not returned yet.
  size_t RunsInProgress() const;

 protected:
  // Final teardown: ends the loop for good (the scheduler cannot be started again), cancels
  // every run at once and waits at most cancel_wait for them. Idempotent.
  void Close();
  // Close, then waits for every run however long it takes. A class that derives from this one
  // and whose task uses its own members calls it first in its destructor, so that no run
  // outlives those members (a run that ignores its cancellation would otherwise reach them).
  void CloseAndJoinRuns();

 private:
  // Lets timer callbacks, which may fire on another thread at any time, know whether the
  // scheduler still exists; Close takes it exclusively once.
  struct CallbackGuard {
    std::shared_mutex mu;
    bool alive = true;
  };

  void OnTimer(uint64_t timer_gen);
  void OnContextDone(uint64_t loop_gen);
  // Replaces the timer by one firing after d. Caller holds mu_.
  void ArmTimerLocked(Duration d);
  // Stops the timer, if any. Caller holds mu_.
  void DisarmTimerLocked();
  // Records the start time and starts one run in a task of its own. Caller holds mu_.
  void LaunchRunLocked();
  void FinishRun(uint64_t run_id);
  // The ids of the runs under way.
  std::vector<uint64_t> ActiveRuns() const;
  // Waits until none of ids is under way any more, at most timeout; true when that happened.
  bool WaitForRunsOf(const std::vector<uint64_t>& ids, Duration timeout) const;
  void CancelRuns(const std::vector<uint64_t>& ids);
  Error NotRunning() const;

  const SchedulerID id_;
  const std::string name_;
  const TaskFunc task_;
  const SchedulerOptions options_;
  Clock* const clock_;
  const std::shared_ptr<CallbackGuard> guard_ = std::make_shared<CallbackGuard>();

  // Guards the fields below; never held while the task runs or while waiting for runs.
  mutable std::shared_mutex mu_;
  SchedulerStatus status_ = StatusIdle;
  Duration interval_{0};
  std::optional<Time> next_run_time_;
  std::optional<Time> last_run_time_;
  std::optional<Time> last_successful_;
  Timer timer_;  // the pending timer; empty while paused or not running
  bool has_timer_ = false;
  uint64_t timer_gen_ = 0;    // bumped with every new or stopped timer; older firings are ignored
  uint64_t loop_gen_ = 0;     // bumped by every Start; ends of older contexts are ignored
  Context loop_ctx_;          // the context given to the latest Start; runs derive from it
  ContextCallback ctx_done_;  // ends the loop when loop_ctx_ ends
  bool closed_ = false;

  // The runs under way: id -> the cancel function of the run's context.
  mutable std::mutex runs_mu_;
  mutable std::condition_variable runs_cv_;
  std::map<uint64_t, CancelFunc> runs_;
  uint64_t next_run_id_ = 0;
  // The run tasks. Declared last so that they are joined before the state above goes away.
  TaskGroup tasks_;
};

// A BasicScheduler as a shared pointer, the form the manager keeps.
std::shared_ptr<BasicScheduler> NewBasicScheduler(SchedulerID id, std::string name, TaskFunc task,
                                                  SchedulerOptions options = {});

}  // namespace tamblo::schedulers
