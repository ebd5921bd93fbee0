// The scheduler registry of the application: keeps schedulers by ID, starts them under one
// cancellable context of its own (made from a fresh background context, not the application's)
// and stops them together.
//
//   auto manager = schedulers::NewSchedulerManager();
//   manager->RegisterAndStart(sync_scheduler, std::chrono::seconds(60));
//   ...
//   manager->StopAll();     // at application close; runs see no cancellation at once
//   manager->Shutdown();    // cancels the manager's context (every run sees it), then StopAll
//
// The table is guarded by one reader/writer lock: UnregisterScheduler holds the write lock and
// StopAll the read lock while they wait for the schedulers to stop. All operations are safe
// from any thread. Schedulers are shared: the manager keeps a reference, and a scheduler taken
// with GetScheduler stays valid after it was unregistered.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/schedulers/scheduler.h"

namespace tamblo::schedulers {

// How long Shutdown waits, in all, for the runs its cancellation ended.
inline constexpr Duration kShutdownRunWait = std::chrono::seconds(5);

class SchedulerManager {
 public:
  virtual ~SchedulerManager() = default;

  // The scheduler with this ID. Fails with "scheduler with ID %s is not registered".
  virtual Result<std::shared_ptr<Scheduler>> GetScheduler(const SchedulerID& id) const = 0;
  // The snapshot of every scheduler, in no fixed order.
  virtual std::vector<SchedulerInfo> ListSchedulers() const = 0;
  // Pause on every "running" scheduler; the last error met.
  virtual Status PauseAll() = 0;
  // Registers scheduler, then starts it with the manager's context and interval; when the
  // start fails it is taken out of the table again and the call fails with
  // "failed to start scheduler: %w". Registration errors are returned as they are.
  virtual Status RegisterAndStart(std::shared_ptr<Scheduler> scheduler, Duration interval) = 0;
  // Adds scheduler under its ID. Fails with "scheduler ID cannot be empty" or
  // "scheduler with ID %s is already registered".
  virtual Status RegisterScheduler(std::shared_ptr<Scheduler> scheduler) = 0;
  // Resume on every "paused" scheduler; the last error met.
  virtual Status ResumeAll() = 0;
  // Stop on every scheduler that is "running" or "paused"; the last Stop error met.
  virtual Status StopAll() = 0;
  // Stops the scheduler when it is "running" or "paused" (a stop error is ignored), then removes
  // it. Fails with "scheduler ID cannot be empty" or "scheduler with ID %s is not registered".
  virtual Status UnregisterScheduler(const SchedulerID& id) = 0;
};

class DefaultSchedulerManager final : public SchedulerManager {
 public:
  DefaultSchedulerManager();
  // Shutdown.
  ~DefaultSchedulerManager() override;
  DefaultSchedulerManager(const DefaultSchedulerManager&) = delete;
  DefaultSchedulerManager& operator=(const DefaultSchedulerManager&) = delete;

  Result<std::shared_ptr<Scheduler>> GetScheduler(const SchedulerID& id) const override;
  std::vector<SchedulerInfo> ListSchedulers() const override;
  Status PauseAll() override;
  Status RegisterAndStart(std::shared_ptr<Scheduler> scheduler, Duration interval) override;
  Status RegisterScheduler(std::shared_ptr<Scheduler> scheduler) override;
  Status ResumeAll() override;
  Status StopAll() override;
  Status UnregisterScheduler(const SchedulerID& id) override;

  // Cancels the manager's context, which ends every loop and reaches every run, then StopAll,
  // then waits at most kShutdownRunWait in all for the runs to return. Returns as StopAll.
  Status Shutdown();

 private:
  // The schedulers of the table, copied under the read lock.
  std::vector<std::shared_ptr<Scheduler>> Snapshot() const;

  mutable std::shared_mutex mu_;
  std::unordered_map<SchedulerID, std::shared_ptr<Scheduler>> schedulers_;
  Context ctx_;        // the manager's own context; every scheduler is started with it
  CancelFunc cancel_;  // ends ctx_
};

std::unique_ptr<DefaultSchedulerManager> NewSchedulerManager();

}  // namespace tamblo::schedulers
