/*
 * Runs a task periodically by means of a one-shot timer that is armed again each time it fires.
 * Each launch gets a child of the loop's context and is listed in runs_ until it finishes, which
 * lets Stop and Close wait for runs or cancel them. mu_ guards the status, the timer and the
 * times, runs_mu_ the list of runs; where both are needed, mu_ is taken first. Generation numbers
 * make callbacks from a replaced timer or an earlier Start do nothing.
 */
#include "hub/schedulers/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "hub/logger/logger.h"

namespace tamblo::schedulers {
namespace {

constexpr std::string_view kTag = "scheduler";

// The time a scheduler's JSON shows for a moment never set.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeText(const std::optional<Time>& t) {
  return t ? text::FormatRFC3339Local(*t) : std::string(kZeroTime);
}

// A clock given in the options is only borrowed, so it must outlive the scheduler.
Clock* ClockOf(const SchedulerOptions& options) {
  return options.clock != nullptr ? options.clock : &SystemClock();
}

// "scheduler-" and the current time as nanoseconds since the Unix epoch.
SchedulerID GeneratedID(const Clock& clock) {
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch());
  return fmt::format("scheduler-{}", since_epoch.count());
}

Error ErrIntervalNotPositive() { return errors::New("interval must be greater than 0"); }

}  // namespace

json::Value ToJSON(const SchedulerInfo& info) {
  json::Value out = json::Value::object();
  out["id"] = info.ID;
  out["name"] = info.Name;
  out["status"] = info.Status;
  out["next_run_time"] = TimeText(info.NextRunTime);
  out["last_run_time"] = TimeText(info.LastRunTime);
  out["last_successful"] = TimeText(info.LastSuccessful);
  out["interval"] = static_cast<int64_t>(info.Interval.count());
  return out;
}

BasicScheduler::BasicScheduler(SchedulerID id, std::string name, TaskFunc task,
                               SchedulerOptions options)
    : id_(id.empty() ? GeneratedID(*ClockOf(options)) : std::move(id)),
      name_(std::move(name)),
      task_(std::move(task)),
      options_(options),
      clock_(ClockOf(options)) {}

BasicScheduler::~BasicScheduler() {
  Close();
  // An empty runs_ is not enough here: a run leaves the list in FinishRun shortly before its
  // function returns. This wait covers that last part too, and has no time limit.
  tasks_.Wait();
}

void BasicScheduler::CloseAndJoinRuns() {
  Close();
  // Repeats the wait for as long as a run remains, so a task that ignores cancellation keeps the
  // caller here.
  while (!WaitForRuns(std::chrono::minutes(1))) {
  }
}

void BasicScheduler::Close() {
  {
    // Waits for a timer callback in flight; none runs its body afterwards.
    std::unique_lock guard(guard_->mu);
    guard_->alive = false;
  }
  ContextCallback ctx_done;
  {
    std::unique_lock lock(mu_);
    // Makes each later Start fail, while an idle scheduler keeps its idle status.
    closed_ = true;
    if (status_ == StatusRunning || status_ == StatusPaused) status_ = StatusStopped;
    DisarmTimerLocked();
    ctx_done = std::move(ctx_done_);
  }
  ctx_done.Reset();  // outside mu_: it waits for a callback in flight, which takes mu_
  auto ids = ActiveRuns();
  if (ids.empty()) return;
  // Unlike Stop, cancels at once without giving the runs stop_grace to finish by themselves.
  CancelRuns(ids);
  if (!WaitForRunsOf(ids, options_.cancel_wait)) {
    logger::Warning(kTag,
                    "Scheduler {} closed with {} run(s) ignoring cancellation; waiting for them",
                    id_, ActiveRuns().size());
  }
}

Error BasicScheduler::NotRunning() const {
  return errors::Errorf("scheduler {} is not running", id_);
}

// Also accepts a paused scheduler, which then goes on with the new context and interval. When ctx
// has already ended, the call still succeeds, but OnContextDone has set the status to stopped by
// the time it returns.
Status BasicScheduler::Start(const Context& ctx, Duration interval) {
  ContextCallback previous;
  uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    if (status_ == StatusRunning) return errors::Errorf("scheduler {} is already running", id_);
    if (interval <= Duration::zero()) return ErrIntervalNotPositive();
    if (closed_) return errors::Errorf("scheduler {} is closed", id_);
    // Only moved out here and reset after the unlock, since the reset may wait for a callback that
    // itself needs mu_.
    previous = std::move(ctx_done_);
    interval_ = interval;
    loop_ctx_ = ctx;
    gen = ++loop_gen_;
    ArmTimerLocked(interval);
    next_run_time_ = clock_->Now() + interval;
    status_ = StatusRunning;
  }
  previous.Reset();
  // Registered outside mu_: for a context that has already ended it runs right here.
  ContextCallback done = ctx.OnDone([this, gen] { OnContextDone(gen); });
  std::unique_lock lock(mu_);
  // mu_ was free during the registration, so a Stop and a new Start may have come between. If this
  // call was generation 1 and loop_gen_ is now 2, its callback is dropped and the newer one stays.
  if (loop_gen_ == gen && !closed_) ctx_done_ = std::move(done);
  lock.unlock();
  return OkStatus();  // a callback not kept is unregistered here, outside mu_
}

// Blocks for at most about stop_grace plus cancel_wait: runs may first finish by themselves, then
// they are cancelled and awaited again. Runs that outlast both are logged, and the result is still
// OK.
Status BasicScheduler::Stop() {
  ContextCallback ctx_done;
  {
    std::unique_lock lock(mu_);
    if (status_ == StatusStopped) return errors::Errorf("scheduler {} is already stopped", id_);
    status_ = StatusStopped;
    DisarmTimerLocked();
    ctx_done = std::move(ctx_done_);
  }
  ctx_done.Reset();
  // Only the runs under way now: a Start after this point begins runs of its own.
  auto ids = ActiveRuns();
  if (ids.empty() || WaitForRunsOf(ids, options_.stop_grace)) return OkStatus();
  CancelRuns(ids);
  if (!WaitForRunsOf(ids, options_.cancel_wait)) {
    logger::Warning(kTag, "Scheduler {} stopped with {} run(s) still in progress", id_,
                    ActiveRuns().size());
  }
  return OkStatus();
}

// Runs under way continue, and the context callback stays registered, so the end of the context
// still stops a paused scheduler.
Status BasicScheduler::Pause() {
  std::unique_lock lock(mu_);
  if (status_ != StatusRunning) return NotRunning();
  status_ = StatusPaused;
  DisarmTimerLocked();
  return OkStatus();
}

Status BasicScheduler::Resume() {
  std::unique_lock lock(mu_);
  if (status_ != StatusPaused) return errors::Errorf("scheduler {} is not paused", id_);
  // Waits a full interval and not the rest of the old one: paused 50 seconds into a 60-second
  // interval, the next run comes 60 seconds after Resume.
  ArmTimerLocked(interval_);
  next_run_time_ = clock_->Now() + interval_;
  status_ = StatusRunning;
  return OkStatus();
}

Status BasicScheduler::RunNow(const Context& /*ctx*/) {
  std::unique_lock lock(mu_);
  if (status_ != StatusRunning) return NotRunning();
  // Leaves the timer as it is, so the next periodic run keeps its time and may overlap this one.
  LaunchRunLocked();
  return OkStatus();
}

Status BasicScheduler::Delay(Duration d) {
  std::unique_lock lock(mu_);
  if (status_ != StatusRunning) return NotRunning();
  if (d <= Duration::zero()) return errors::New("delay duration must be greater than 0");
  // Moves the next firing only. With an interval of 60 seconds, Delay of 5 gives runs after 5 and
  // 65 seconds, as OnTimer returns to interval_.
  ArmTimerLocked(d);
  next_run_time_ = clock_->Now() + d;
  return OkStatus();
}

Status BasicScheduler::ScheduleBasedOnTimestamp(Time t, Duration interval) {
  std::unique_lock lock(mu_);
  if (status_ != StatusRunning) return NotRunning();
  if (interval <= Duration::zero()) return ErrIntervalNotPositive();
  Time now = clock_->Now();
  Time next = t + interval;
  // With t at 12:00:00 and an interval of 60 seconds, a call at 12:00:40 arms 20 seconds. At
  // 12:05:00 the target has passed, so the run is due 1 ms from now. The interval given is not
  // stored in interval_.
  if (next <= now) next = now + std::chrono::milliseconds(1);
  ArmTimerLocked(next - now);
  next_run_time_ = next;
  return OkStatus();
}

void BasicScheduler::SetInterval(Duration d) {
  if (d <= Duration::zero()) return;
  std::unique_lock lock(mu_);
  interval_ = d;
  // While paused, the new value is only stored and takes effect with Resume. While running, the
  // pending wait starts afresh with the full new interval.
  if (status_ == StatusRunning && has_timer_) {
    ArmTimerLocked(d);
    next_run_time_ = clock_->Now() + d;
  }
}

SchedulerInfo BasicScheduler::GetInfo() const {
  std::shared_lock lock(mu_);
  return SchedulerInfo{id_,      name_, status_, next_run_time_, last_run_time_, last_successful_,
                       interval_};
}

bool BasicScheduler::WaitForRuns(Duration timeout) {
  std::unique_lock lock(runs_mu_);
  // Needs the list to be empty, so runs launched during the wait count as well, unlike in
  // WaitForRunsOf.
  return runs_cv_.wait_for(lock, timeout, [&] { return runs_.empty(); });
}

size_t BasicScheduler::RunsInProgress() const {
  std::lock_guard lock(runs_mu_);
  return runs_.size();
}

void BasicScheduler::OnTimer(uint64_t timer_gen) {
  std::unique_lock lock(mu_);
  // A callback may already be waiting for mu_ when its timer is replaced or disarmed; its old
  // number then no longer matches.
  if (timer_gen != timer_gen_ || status_ != StatusRunning) return;  // replaced or stopped
  // Back to the normal period after a first period shortened by Delay or a re-timing.
  ArmTimerLocked(interval_);
  next_run_time_ = clock_->Now() + interval_;
  // The timer is already armed again, so the period does not depend on how long the task takes: at
  // 60 seconds, a task of 90 seconds overlaps with the next run.
  LaunchRunLocked();
}

// Neither waits for runs nor cancels them: their contexts are children of the one that ended.
void BasicScheduler::OnContextDone(uint64_t loop_gen) {
  std::unique_lock lock(mu_);
  if (loop_gen != loop_gen_) return;  // the context of an earlier Start
  if (status_ != StatusRunning && status_ != StatusPaused) return;
  status_ = StatusStopped;
  DisarmTimerLocked();
}

// The caller must hold mu_ exclusively. The callback has its own copy of guard_ and checks it
// before touching the scheduler, and holding the shared lock through OnTimer is what makes Close
// wait for it.
void BasicScheduler::ArmTimerLocked(Duration d) {
  timer_.Stop();
  uint64_t gen = ++timer_gen_;
  timer_ = clock_->AfterFunc(d, [this, guard = guard_, gen] {
    std::shared_lock alive(guard->mu);
    if (guard->alive) OnTimer(gen);
  });
  has_timer_ = true;
}

void BasicScheduler::DisarmTimerLocked() {
  timer_.Stop();
  timer_ = Timer();
  ++timer_gen_;
  has_timer_ = false;
}

void BasicScheduler::LaunchRunLocked() {
  last_run_time_ = clock_->Now();
  auto [run_ctx, cancel] = loop_ctx_.WithCancel();
  uint64_t run_id = 0;
  {
    // Listed before the task is launched, so a Stop that follows at once finds the run and can
    // wait for it.
    std::lock_guard lock(runs_mu_);
    run_id = next_run_id_++;
    runs_.emplace(run_id, std::move(cancel));
  }
  tasks_.Go("run-" + id_, [this, run_id, run_ctx = std::move(run_ctx)] {
    Status result = task_(run_ctx);
    if (result) {
      std::unique_lock lock(mu_);
      // Stored before FinishRun, so whoever waited for this run then sees the new value. It is a
      // launch time, not the time of completion.
      last_successful_ = last_run_time_;
    }
    FinishRun(run_id);
  });
}

void BasicScheduler::FinishRun(uint64_t run_id) {
  CancelFunc cancel;
  {
    std::lock_guard lock(runs_mu_);
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return;
    // Taken out under the lock but called after it, so that cancel does not run while runs_mu_ is
    // held.
    cancel = std::move(it->second);
    runs_.erase(it);
    runs_cv_.notify_all();
  }
  // Ending the run's own context releases its link to the loop's context.
  if (cancel) cancel();
}

std::vector<uint64_t> BasicScheduler::ActiveRuns() const {
  std::lock_guard lock(runs_mu_);
  std::vector<uint64_t> ids;
  ids.reserve(runs_.size());
  for (const auto& [id, cancel] : runs_) ids.push_back(id);
  return ids;
}

bool BasicScheduler::WaitForRunsOf(const std::vector<uint64_t>& ids, Duration timeout) const {
  std::unique_lock lock(runs_mu_);
  return runs_cv_.wait_for(lock, timeout, [&] {
    // Looks only at the given runs: waiting for 3 and 4 ends when both are gone, even if run 5 has
    // begun. The counter only goes up, so a later run does not take over an awaited ID.
    return std::none_of(ids.begin(), ids.end(), [&](uint64_t id) { return runs_.contains(id); });
  });
}

void BasicScheduler::CancelRuns(const std::vector<uint64_t>& ids) {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(runs_mu_);
    for (uint64_t id : ids) {
      // Copied and not moved, because FinishRun still calls the stored function when the run ends.
      // Runs that have finished in the meantime are passed over.
      if (auto it = runs_.find(id); it != runs_.end()) cancels.push_back(it->second);
    }
  }
  for (auto& cancel : cancels) cancel();
}

std::shared_ptr<BasicScheduler> NewBasicScheduler(SchedulerID id, std::string name, TaskFunc task,
                                                  SchedulerOptions options) {
  return std::make_shared<BasicScheduler>(std::move(id), std::move(name), std::move(task), options);
}

}  // namespace tamblo::schedulers
