/*
 * Keeps a table of schedulers and runs operations on one or all of them. RegisterAndStart ties a
 * scheduler to ctx_, so that calling cancel_ reaches its loop and its runs. The group operations
 * read each scheduler's status first, call only those it fits, carry on past a failure and return
 * the last error. mu_ guards the table alone: it is not held while RegisterAndStart starts a
 * scheduler, nor during the final wait of Shutdown.
 */
#include "hub/schedulers/manager.h"

#include <chrono>

#include "hub/logger/logger.h"

namespace tamblo::schedulers {
namespace {

Error ErrEmptyID() { return errors::New("scheduler ID cannot be empty"); }

Error ErrNotRegistered(const SchedulerID& id) {
  return errors::Errorf("scheduler with ID {} is not registered", id);
}

bool IsActive(const Scheduler& s) {
  SchedulerStatus status = s.GetInfo().Status;
  return status == StatusRunning || status == StatusPaused;
}

}  // namespace

DefaultSchedulerManager::DefaultSchedulerManager() {
  std::tie(ctx_, cancel_) = Context::Background().WithCancel();
}

DefaultSchedulerManager::~DefaultSchedulerManager() { (void)Shutdown(); }

Status DefaultSchedulerManager::RegisterScheduler(std::shared_ptr<Scheduler> scheduler) {
  if (!scheduler) return errors::New("scheduler must not be null");
  SchedulerID id = scheduler->GetID();
  if (id.empty()) return ErrEmptyID();
  // The duplicate check and the insert share one write lock, so two threads registering the same
  // ID cannot both pass the check.
  std::unique_lock lock(mu_);
  if (schedulers_.contains(id)) {
    return errors::Errorf("scheduler with ID {} is already registered", id);
  }
  schedulers_.emplace(std::move(id), std::move(scheduler));
  return OkStatus();
}

Status DefaultSchedulerManager::RegisterAndStart(std::shared_ptr<Scheduler> scheduler,
                                                 Duration interval) {
  // Passes a copy of the pointer, since it is needed again below. A null scheduler is refused
  // here, before the call to Start.
  TAMBLO_RETURN_IF_ERROR(RegisterScheduler(scheduler));
  if (auto started = scheduler->Start(ctx_, interval); !started) {
    // Only the table entry is undone: the scheduler was not started here, so it is not stopped.
    std::unique_lock lock(mu_);
    // Start ran without mu_, so another thread may have replaced the entry meanwhile. Comparing
    // the pointers keeps a different scheduler under the same ID in the table.
    if (auto it = schedulers_.find(scheduler->GetID());
        it != schedulers_.end() && it->second == scheduler) {
      schedulers_.erase(it);
    }
    return errors::Errorf("failed to start scheduler: {}", started.error());
  }
  return OkStatus();
}

Status DefaultSchedulerManager::UnregisterScheduler(const SchedulerID& id) {
  if (id.empty()) return ErrEmptyID();
  std::unique_lock lock(mu_);
  auto it = schedulers_.find(id);
  if (it == schedulers_.end()) return ErrNotRegistered(id);
  if (IsActive(*it->second)) (void)it->second->Stop();
  schedulers_.erase(it);
  return OkStatus();
}

Result<std::shared_ptr<Scheduler>> DefaultSchedulerManager::GetScheduler(
    const SchedulerID& id) const {
  std::shared_lock lock(mu_);
  auto it = schedulers_.find(id);
  // An empty ID also ends here, because RegisterScheduler lets none into the table.
  if (it == schedulers_.end()) return ErrNotRegistered(id);
  return it->second;
}

std::vector<SchedulerInfo> DefaultSchedulerManager::ListSchedulers() const {
  std::shared_lock lock(mu_);
  std::vector<SchedulerInfo> infos;
  infos.reserve(schedulers_.size());
  for (const auto& [id, scheduler] : schedulers_) infos.push_back(scheduler->GetInfo());
  return infos;
}

Status DefaultSchedulerManager::StopAll() {
  std::shared_lock lock(mu_);
  Status last = OkStatus();
  for (const auto& [id, scheduler] : schedulers_) {
    if (!IsActive(*scheduler)) continue;
    // A failure does not end the loop: if the first and third of three stops fail, all three are
    // still tried and the third error is returned.
    if (auto stopped = scheduler->Stop(); !stopped) last = stopped;
  }
  return last;
}

Status DefaultSchedulerManager::PauseAll() {
  std::shared_lock lock(mu_);
  Status last = OkStatus();
  for (const auto& [id, scheduler] : schedulers_) {
    if (scheduler->GetInfo().Status != StatusRunning) continue;
    if (auto paused = scheduler->Pause(); !paused) last = paused;
  }
  return last;
}

Status DefaultSchedulerManager::ResumeAll() {
  std::shared_lock lock(mu_);
  Status last = OkStatus();
  for (const auto& [id, scheduler] : schedulers_) {
    if (scheduler->GetInfo().Status != StatusPaused) continue;
    if (auto resumed = scheduler->Resume(); !resumed) last = resumed;
  }
  return last;
}

Status DefaultSchedulerManager::Shutdown() {
  cancel_();
  Status result = StopAll();
  auto deadline = std::chrono::steady_clock::now() + kShutdownRunWait;
  // Goes over the whole table, since StopAll skips schedulers that the cancelled context has
  // already stopped, and their runs may still be ending. The copy lets the wait go on without mu_.
  for (const auto& scheduler : Snapshot()) {
    // One deadline is shared by all: if the first scheduler uses 3 of the 5 seconds, the second
    // gets 2. Once the time is used up the clamp gives zero, and WaitForRuns just reports the
    // present state.
    auto left = std::max(Duration::zero(), Duration(deadline - std::chrono::steady_clock::now()));
    if (!scheduler->WaitForRuns(left)) {
      logger::Warning("scheduler", "Scheduler {} still has runs in progress after shutdown",
                      scheduler->GetID());
    }
  }
  return result;
}

std::vector<std::shared_ptr<Scheduler>> DefaultSchedulerManager::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Scheduler>> out;
  out.reserve(schedulers_.size());
  for (const auto& [id, scheduler] : schedulers_) out.push_back(scheduler);
  return out;
}

std::unique_ptr<DefaultSchedulerManager> NewSchedulerManager() {
  return std::make_unique<DefaultSchedulerManager>();
}

}  // namespace tamblo::schedulers
