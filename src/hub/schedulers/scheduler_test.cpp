/*
 * Drives a BasicScheduler on a fake clock and checks when runs begin, what GetInfo reports and how
 * runs end. A test wraps a Probe's task in a scheduler, calls Start, then moves clock_ to a due
 * time or just short of it. Runs work on threads of their own, so a test calls WaitForStarts
 * before relying on a run, and WaitForRuns before reading what a finished run leaves behind. The
 * Probe is declared before its scheduler because the task points back to it, and the scheduler
 * joins its runs when destroyed.
 */
#include "hub/schedulers/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::schedulers {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Real time, unlike the intervals, which pass on the fake clock. It is an upper bound that turns a
// hang into a failure; a passing test does not sit it out.
constexpr auto kWait = seconds(10);

// Counts the runs of a task and lets a test wait for them. A gated probe holds every run: one
// that honours its context until the context ends, one that ignores it until Release.
class Probe {
 public:
  explicit Probe(bool gated = false, bool honour_context = true)
      : gated_(gated), honour_context_(honour_context) {}

  // The returned function holds a bare pointer to this probe, so the probe must outlive every run
  // started from it.
  TaskFunc Task() {
    return [this](const Context& ctx) -> Status {
      int n;
      {
        std::lock_guard lock(mu_);
        // n is the run's ordinal from 1, taken under the lock so that overlapping runs get
        // different numbers; FailRun refers to it.
        n = ++started_;
        cv_.notify_all();
      }
      if (gated_) {
        if (honour_context_) {
          // In the tests that take this branch the context ends first: through cancel(), through
          // Stop after its grace, or through the destructor.
          ctx.WaitFor(kWait);
          if (!release_.IsSet()) {
            std::lock_guard lock(mu_);
            ++cancelled_;
          }
        } else {
          // The context is not looked at here, so cancelling it does not wake the run. The timeout
          // lets the thread end even if a test stops early without calling Release.
          release_.WaitFor(kWait);
        }
      }
      {
        std::lock_guard lock(mu_);
        // Read as the run is about to return, whether or not it reacted to the context. This is
        // how a test tells a run that ended within Stop's grace from one that was cancelled but
        // ignored it.
        if (ctx.Done()) ++saw_done_;
      }
      // fail_runs_ is read without the lock, so FailRun has to be called before the scheduler
      // starts.
      if (fail_runs_.contains(n)) return errors::New("task failed");
      return OkStatus();
    };
  }

  // Makes the n-th run (from 1) fail.
  void FailRun(int n) { fail_runs_.insert(n); }
  // Lets held runs return (those honouring their context stop waiting on it too).
  void Release() { release_.Set(); }

  // Returns once at least n runs have begun; they may still be working. Being a lower bound, it
  // does not rule out extra runs, so tests that care also compare started().
  bool WaitForStarts(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return started_ >= n; });
  }
  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  int saw_done() const {
    std::lock_guard lock(mu_);
    return saw_done_;
  }

 private:
  const bool gated_;
  const bool honour_context_;
  std::set<int> fail_runs_;
  tamblo::Event release_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int cancelled_ = 0;
  int saw_done_ = 0;
};

class SchedulerTest : public ::testing::Test {
 protected:
  std::shared_ptr<BasicScheduler> Make(Probe& probe, SchedulerOptions options = {}) {
    // Replaces any clock in the given options, which is why a case table can leave that field
    // null. The clock is a fixture member and so outlives schedulers local to a test body.
    options.clock = &clock_;
    return NewBasicScheduler("s1", "Test", probe.Task(), options);
  }
  // Turns an offset from the fixture's creation into an absolute time. The origin stays put when
  // the clock advances.
  Time T(Duration since_start) const { return start_ + since_start; }

  FakeClock clock_;
  // Must stay below clock_, since members are initialised in the order of declaration.
  const Time start_ = clock_.Now();
  Context bg_;
};

TEST_F(SchedulerTest, FirstRunComesOneIntervalAfterStartThenEveryInterval) {
  Probe probe;
  auto s = Make(probe);
  ASSERT_TRUE(s->Start(bg_, hours(1)).has_value());
  SchedulerInfo info = s->GetInfo();
  EXPECT_EQ(info.Status, StatusRunning);
  EXPECT_EQ(info.Interval, hours(1));
  EXPECT_EQ(info.NextRunTime, T(hours(1)));
  EXPECT_FALSE(info.LastRunTime.has_value());

  clock_.Advance(hours(1) - seconds(1));
  EXPECT_EQ(probe.started(), 0);
  EXPECT_FALSE(s->GetInfo().LastRunTime.has_value());

  clock_.Advance(seconds(1));
  ASSERT_TRUE(probe.WaitForStarts(1));
  // LastSuccessful depends on the task's result, so the run must have returned before the snapshot
  // is taken. The clock stands still meanwhile, which is why both times equal the due time.
  ASSERT_TRUE(s->WaitForRuns(kWait));
  info = s->GetInfo();
  EXPECT_EQ(info.LastRunTime, T(hours(1)));
  EXPECT_EQ(info.LastSuccessful, T(hours(1)));
  EXPECT_EQ(info.NextRunTime, T(hours(2)));

  // One step from 1 h to 3 h crosses two due times, 2 h and 3 h. Both must fire, which brings the
  // count to 3, so a timer re-armed during the step has to fire within it.
  clock_.Advance(hours(2));
  ASSERT_TRUE(probe.WaitForStarts(3));
  ASSERT_TRUE(s->WaitForRuns(kWait));
  EXPECT_EQ(s->GetInfo().LastRunTime, T(hours(3)));
}

TEST_F(SchedulerTest, StartRefusesANonPositiveIntervalAndASecondStart) {
  // The explicit Duration gives both list elements the same type, which a braced list in a
  // range-for needs.
  for (Duration bad : {Duration::zero(), Duration(-seconds(1))}) {
    Probe probe;
    auto s = Make(probe);
    auto status = s->Start(bg_, bad);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "interval must be greater than 0");
    EXPECT_EQ(s->GetInfo().Status, StatusIdle);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
  }
  Probe probe;
  auto s = Make(probe);
  ASSERT_TRUE(s->Start(bg_, minutes(1)).has_value());
  auto again = s->Start(bg_, minutes(5));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "scheduler s1 is already running");
  // The refused call asked for 5 minutes; the interval still being 1 minute shows that it changed
  // nothing.
  EXPECT_EQ(s->GetInfo().Interval, minutes(1));
}

// Each case brings a fresh scheduler into a state, makes one call that must be refused, and checks
// the exact error text and that status and next run time are as before.
TEST_F(SchedulerTest, OperationsRefusedInTheWrongStatus) {
  enum class State { kIdle, kRunning, kPaused, kStopped };
  struct Case {
    State state;
    std::string op;
    std::function<Status(Scheduler&, Time now)> call;
    std::string error;
  };
  const std::string not_running = "scheduler s1 is not running";
  const std::vector<Case> cases = {
      {State::kIdle, "Pause", [](Scheduler& s, Time) { return s.Pause(); }, not_running},
      {State::kIdle, "Resume", [](Scheduler& s, Time) { return s.Resume(); },
       "scheduler s1 is not paused"},
      {State::kIdle, "RunNow", [](Scheduler& s, Time) { return s.RunNow(Context()); }, not_running},
      // The status is checked before the duration.
      {State::kIdle, "Delay(0)", [](Scheduler& s, Time) { return s.Delay(Duration::zero()); },
       not_running},
      {State::kIdle, "ScheduleBasedOnTimestamp",
       [](Scheduler& s, Time now) { return s.ScheduleBasedOnTimestamp(now, minutes(1)); },
       not_running},
      {State::kRunning, "Resume", [](Scheduler& s, Time) { return s.Resume(); },
       "scheduler s1 is not paused"},
      {State::kRunning, "Delay(0)", [](Scheduler& s, Time) { return s.Delay(Duration::zero()); },
       "delay duration must be greater than 0"},
      {State::kRunning, "Delay(-1s)", [](Scheduler& s, Time) { return s.Delay(-seconds(1)); },
       "delay duration must be greater than 0"},
      {State::kRunning, "ScheduleBasedOnTimestamp(0)",
       [](Scheduler& s, Time now) { return s.ScheduleBasedOnTimestamp(now, Duration::zero()); },
       "interval must be greater than 0"},
      {State::kPaused, "Pause", [](Scheduler& s, Time) { return s.Pause(); }, not_running},
      {State::kPaused, "RunNow", [](Scheduler& s, Time) { return s.RunNow(Context()); },
       not_running},
      {State::kPaused, "Delay", [](Scheduler& s, Time) { return s.Delay(seconds(1)); },
       not_running},
      {State::kStopped, "Stop", [](Scheduler& s, Time) { return s.Stop(); },
       "scheduler s1 is already stopped"},
      {State::kStopped, "Pause", [](Scheduler& s, Time) { return s.Pause(); }, not_running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Probe probe;
    auto s = Make(probe);
    // Paused and stopped are both reached through Start, so a stopped case has had a loop. The
    // idle cases skip all three steps.
    if (c.state != State::kIdle) {
      ASSERT_TRUE(s->Start(bg_, hours(1)).has_value());
    }
    if (c.state == State::kPaused) {
      ASSERT_TRUE(s->Pause().has_value());
    }
    if (c.state == State::kStopped) {
      ASSERT_TRUE(s->Stop().has_value());
    }
    SchedulerInfo before = s->GetInfo();
    auto status = c.call(*s, clock_.Now());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
    SchedulerInfo after = s->GetInfo();
    EXPECT_EQ(after.Status, before.Status);
    EXPECT_EQ(after.NextRunTime, before.NextRunTime);
    // The clock has not moved since Start, so a run here could come only from the refused call
    // itself.
    EXPECT_EQ(probe.started(), 0);
  }
}

// Start at 0 puts the first run at 60 min. Delay(5 min) at 10 min moves it to 15 min, and the run
// after that comes a full interval later, at 15 + 60 = 75 min, not at the old 60.
TEST_F(SchedulerTest, DelayRunsEarlyThenReturnsToTheInterval) {
  Probe probe;
  auto s = Make(probe);
  ASSERT_TRUE(s->Start(bg_, hours(1)).has_value());
  clock_.Advance(minutes(10));
  ASSERT_TRUE(s->Delay(minutes(5)).has_value());
  EXPECT_EQ(s->GetInfo().NextRunTime, T(minutes(15)));

  clock_.Advance(minutes(5) - seconds(1));
  EXPECT_EQ(probe.started(), 0);
  clock_.Advance(seconds(1));
  ASSERT_TRUE(probe.WaitForStarts(1));
  EXPECT_EQ(s->GetInfo().NextRunTime, T(minutes(75)));

  clock_.Advance(hours(1) - seconds(1));
  EXPECT_EQ(probe.started(), 1);
  clock_.Advance(seconds(1));
  ASSERT_TRUE(probe.WaitForStarts(2));
}

// With a 30 min argument, a timestamp 2 h ago gives now - 90 min, which has passed, so the run
// comes 1 ms from now. A timestamp 10 min ago gives now + 20 min, which is used as it is.
TEST_F(SchedulerTest, ScheduleBasedOnTimestampRetimesTheNextRunOnly) {
  struct Case {
    std::string name;
    Duration moment;  // relative to now
    Duration interval;
    Duration wait;  // from now to the re-timed run
  };
  const std::vector<Case> cases = {
      {"moment passed", -hours(2), minutes(30), milliseconds(1)},
      {"moment ahead", -minutes(10), minutes(30), minutes(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    auto s = Make(probe);
    ASSERT_TRUE(s->Start(bg_, hours(1)).has_value());
    // Taken anew in each case, because the cases share one clock and the first has already moved
    // it; T() would count from the fixture's start.
    Time now = clock_.Now();
    ASSERT_TRUE(s->ScheduleBasedOnTimestamp(now + c.moment, c.interval).has_value());
    EXPECT_EQ(s->GetInfo().NextRunTime, now + c.wait);
    EXPECT_EQ(s->GetInfo().Interval, hours(1));

    // Duration(1) is the smallest step of the type, so the run is pinned to its exact moment:
    // nothing one tick before, a run on the tick.
    clock_.Advance(c.wait - Duration(1));
    EXPECT_EQ(probe.started(), 0);
    clock_.Advance(Duration(1));
    ASSERT_TRUE(probe.WaitForStarts(1));
    // Later runs follow the scheduler's own interval.
    EXPECT_EQ(s->GetInfo().NextRunTime, now + c.wait + hours(1));
    ASSERT_TRUE(s->Stop().has_value());
  }
}

TEST_F(SchedulerTest, PausedSchedulerDoesNotRunUntilResumed) {
  Probe probe;
  auto s = Make(probe);
  ASSERT_TRUE(s->Start(bg_, hours(1)).has_value());
  clock_.Advance(minutes(30));
  ASSERT_TRUE(s->Pause().has_value());
  EXPECT_EQ(s->GetInfo().Status, StatusPaused);
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  clock_.Advance(hours(3));
  EXPECT_EQ(probe.started(), 0);

  ASSERT_TRUE(s->Resume().has_value());
  EXPECT_EQ(s->GetInfo().Status, StatusRunning);
  // Resume happens at 30 + 180 = 210 min, so the next run is due at 270 min. The 30 min that were
  // left at the pause are not carried over.
  EXPECT_EQ(s->GetInfo().NextRunTime, T(minutes(210) + hours(1)));
  clock_.Advance(hours(1));
  ASSERT_TRUE(probe.WaitForStarts(1));
}

TEST_F(SchedulerTest, RunNowRunsAtOnceAndKeepsTheTiming) {
  Probe probe;
  auto s = Make(probe);
  ASSERT_TRUE(s->Start(bg_, hours(1)).has_value());
  clock_.Advance(minutes(10));
  ASSERT_TRUE(s->RunNow(Context()).has_value());
  ASSERT_TRUE(probe.WaitForStarts(1));
  EXPECT_EQ(s->GetInfo().LastRunTime, T(minutes(10)));
  // The extra run at 10 min leaves the timer alone: the regular run still comes at 60 min, reached
  // by the 50 min step below.
  EXPECT_EQ(s->GetInfo().NextRunTime, T(hours(1)));
  clock_.Advance(minutes(50));
  ASSERT_TRUE(probe.WaitForStarts(2));
}

TEST_F(SchedulerTest, RunsLongerThanTheIntervalOverlap) {
  Probe probe(/*gated=*/true, /*honour_context=*/false);
  auto s = Make(probe);
  ASSERT_TRUE(s->Start(bg_, minutes(1)).has_value());
  clock_.Advance(minutes(1));
  ASSERT_TRUE(probe.WaitForStarts(1));
  clock_.Advance(minutes(1));
  ASSERT_TRUE(probe.WaitForStarts(2));
  // Neither run can return before Release, so the count is exactly 2 without a race.
  EXPECT_EQ(s->RunsInProgress(), 2u);
  probe.Release();
  EXPECT_TRUE(s->WaitForRuns(kWait));
}

TEST_F(SchedulerTest, AFailedRunLeavesLastSuccessfulUnchanged) {
  Probe probe;
  probe.FailRun(2);
  auto s = Make(probe);
  ASSERT_TRUE(s->Start(bg_, minutes(1)).has_value());
  clock_.Advance(minutes(1));
  ASSERT_TRUE(probe.WaitForStarts(1));
  ASSERT_TRUE(s->WaitForRuns(kWait));
  clock_.Advance(minutes(1));
  ASSERT_TRUE(probe.WaitForStarts(2));
  // The failed run must have returned first; before that, LastSuccessful would still be 1 min
  // whatever the scheduler did with the error.
  ASSERT_TRUE(s->WaitForRuns(kWait));
  SchedulerInfo info = s->GetInfo();
  EXPECT_EQ(info.LastRunTime, T(minutes(2)));
  EXPECT_EQ(info.LastSuccessful, T(minutes(1)));
}

// While running, a new interval counts from now: set to 10 min at 5 min, it gives 15, then 25.
// While paused the value is just stored, and Resume at 15 min applies it: 15 + 2 = 17.
TEST_F(SchedulerTest, SetIntervalRetimesOnlyARunningTimer) {
  Probe probe;
  auto s = Make(probe);
  ASSERT_TRUE(s->Start(bg_, hours(1)).has_value());

  s->SetInterval(Duration::zero());  // ignored
  s->SetInterval(-minutes(1));       // ignored
  EXPECT_EQ(s->GetInfo().Interval, hours(1));
  EXPECT_EQ(s->GetInfo().NextRunTime, T(hours(1)));

  clock_.Advance(minutes(5));
  s->SetInterval(minutes(10));
  EXPECT_EQ(s->GetInfo().NextRunTime, T(minutes(15)));
  clock_.Advance(minutes(10));
  ASSERT_TRUE(probe.WaitForStarts(1));
  EXPECT_EQ(s->GetInfo().NextRunTime, T(minutes(25)));

  ASSERT_TRUE(s->Pause().has_value());
  s->SetInterval(minutes(2));
  EXPECT_EQ(s->GetInfo().Interval, minutes(2));
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // still paused: no timer made
  ASSERT_TRUE(s->Resume().has_value());
  EXPECT_EQ(s->GetInfo().NextRunTime, T(minutes(17)));
  clock_.Advance(minutes(2));
  ASSERT_TRUE(probe.WaitForStarts(2));
}

TEST_F(SchedulerTest, TheEndOfTheContextStopsTheLoopAndReachesRuns) {
  Probe probe(/*gated=*/true);
  auto s = Make(probe);
  auto [ctx, cancel] = bg_.WithCancel();
  ASSERT_TRUE(s->Start(ctx, minutes(1)).has_value());
  clock_.Advance(minutes(1));
  ASSERT_TRUE(probe.WaitForStarts(1));

  cancel();
  // Read straight after cancel() with no wait, so the loop has to end before that call returns.
  EXPECT_EQ(s->GetInfo().Status, StatusStopped);
  ASSERT_TRUE(s->WaitForRuns(kWait));
  EXPECT_EQ(probe.cancelled(), 1);

  auto stop = s->Stop();  // no loop left to wait for
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().message(), "scheduler s1 is already stopped");
  clock_.Advance(hours(1));
  EXPECT_EQ(probe.started(), 1);

  // A context that had already ended stops the scheduler at once.
  Probe other;
  auto late = Make(other);
  // Start reports success even so; the ended context shows in the status, not in the result.
  ASSERT_TRUE(late->Start(ctx, minutes(1)).has_value());
  EXPECT_EQ(late->GetInfo().Status, StatusStopped);
}

// Stop's waits run in real time, as the fake clock is not advanced meanwhile. The cases use a long
// bound where the run should end first and 10 ms where the bound itself should expire.
TEST_F(SchedulerTest, StopWaitsForRunsThenCancelsThemWithinBounds) {
  struct Case {
    std::string name;
    bool honour_context;
    bool release_during_stop;
    SchedulerOptions options;
    size_t left_running;  // runs still under way when Stop returned
    int context_ended;    // runs whose context had ended when they returned
  };
  const std::vector<Case> cases = {
      {"run ends on its own within the grace", false, true, {nullptr, kWait, kWait}, 0, 0},
      {"run cancelled after the grace", true, false, {nullptr, milliseconds(10), kWait}, 0, 1},
      {"run ignoring its context is left",
       false,
       false,
       {nullptr, milliseconds(10), milliseconds(10)},
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Probe probe(/*gated=*/true, c.honour_context);
    auto s = Make(probe, c.options);
    ASSERT_TRUE(s->Start(bg_, minutes(1)).has_value());
    clock_.Advance(minutes(1));
    ASSERT_TRUE(probe.WaitForStarts(1));

    Status stopped = OkStatus();
    size_t left = 0;
    {
      // Stop blocks while it waits for the run, so it gets a task of its own and this thread stays
      // free to call Release. Join comes before stopped and left are read, so they need no lock.
      Task stopper = Task::Start("stopper", bg_, [&](const Context&) {
        stopped = s->Stop();
        left = s->RunsInProgress();
      });
      if (c.release_during_stop) probe.Release();
      stopper.Join();
    }
    EXPECT_TRUE(stopped.has_value());
    EXPECT_EQ(s->GetInfo().Status, StatusStopped);
    EXPECT_EQ(left, c.left_running);
    EXPECT_EQ(logs.Has("scheduler", "Scheduler s1 stopped with 1 run(s) still in progress"),
              c.left_running == 1)
        << logs.Dump();
    // Lets the run that outlasted Stop return. Its context was cancelled by then, so it adds to
    // saw_done although it never reacted.
    probe.Release();
    EXPECT_TRUE(s->WaitForRuns(kWait));
    EXPECT_EQ(probe.saw_done(), c.context_ended);
  }
}

// Stop is accepted before any Start. After the second Stop the clock goes from 1 to 6 min without
// a run, and a restart with 2 min puts the next one at 8 min.
TEST_F(SchedulerTest, StopOfAnIdleSchedulerAndRestartAfterStop) {
  Probe probe;
  auto s = Make(probe);
  ASSERT_TRUE(s->Stop().has_value());
  EXPECT_EQ(s->GetInfo().Status, StatusStopped);

  ASSERT_TRUE(s->Start(bg_, minutes(1)).has_value());
  clock_.Advance(minutes(1));
  ASSERT_TRUE(probe.WaitForStarts(1));
  ASSERT_TRUE(s->Stop().has_value());
  clock_.Advance(minutes(5));
  EXPECT_EQ(probe.started(), 1);

  ASSERT_TRUE(s->Start(bg_, minutes(2)).has_value());
  EXPECT_EQ(s->GetInfo().NextRunTime, T(minutes(8)));
  clock_.Advance(minutes(2));
  ASSERT_TRUE(probe.WaitForStarts(2));
}

TEST_F(SchedulerTest, StartingAPausedSchedulerMakesOneNewLoop) {
  Probe probe;
  auto s = Make(probe);
  ASSERT_TRUE(s->Start(bg_, hours(1)).has_value());
  ASSERT_TRUE(s->Pause().has_value());
  ASSERT_TRUE(s->Start(bg_, minutes(1)).has_value());
  EXPECT_EQ(s->GetInfo().Status, StatusRunning);
  // Exactly one timer: a second one left from the paused loop would lead to extra runs.
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  clock_.Advance(minutes(1));
  ASSERT_TRUE(probe.WaitForStarts(1));
  ASSERT_TRUE(s->WaitForRuns(kWait));
  EXPECT_EQ(probe.started(), 1);
}

TEST_F(SchedulerTest, DestroyingASchedulerCancelsAndJoinsItsRuns) {
  Probe probe(/*gated=*/true);
  auto s = Make(probe);
  ASSERT_TRUE(s->Start(bg_, minutes(1)).has_value());
  clock_.Advance(minutes(1));
  ASSERT_TRUE(probe.WaitForStarts(1));
  s.reset();
  // Checked without waiting: the destructor has joined the run by the time reset() returns, so its
  // count is already in.
  EXPECT_EQ(probe.cancelled(), 1);
  clock_.Advance(minutes(5));  // a timer left behind would find no scheduler
  EXPECT_EQ(probe.started(), 1);
}

TEST_F(SchedulerTest, AnEmptyIDIsGeneratedFromTheClock) {
  Probe probe;
  SchedulerOptions options;
  options.clock = &clock_;
  // Built without Make, which passes the fixed ID "s1". The expected number is the fake clock's
  // starting time in nanoseconds since the Unix epoch.
  auto s = NewBasicScheduler("", "Unnamed", probe.Task(), options);
  EXPECT_EQ(s->GetID(), "scheduler-1700000000000000000");
  EXPECT_EQ(s->GetInfo().Status, StatusIdle);
}

TEST_F(SchedulerTest, InfoJSON) {
  // Times are printed in local time, so the zone is fixed to make the text the same on any
  // machine.
  testing::ScopedTimeZone utc("UTC0");
  Probe probe;
  auto s = Make(probe);
  EXPECT_EQ(json::Marshal(ToJSON(s->GetInfo())),
            R"({"id":"s1","name":"Test","status":"idle",)"
            R"("next_run_time":"0001-01-01T00:00:00Z","last_run_time":"0001-01-01T00:00:00Z",)"
            R"("last_successful":"0001-01-01T00:00:00Z","interval":0})");
  ASSERT_TRUE(s->Start(bg_, minutes(1)).has_value());
  clock_.Advance(minutes(1));
  ASSERT_TRUE(probe.WaitForStarts(1));
  ASSERT_TRUE(s->WaitForRuns(kWait));
  // The fake clock starts at 22:13:20 UTC, so the run after 1 min is at 22:14:20 and the next at
  // 22:15:20; the interval of 60 s is 60000000000 ns.
  EXPECT_EQ(json::Marshal(ToJSON(s->GetInfo())),
            R"({"id":"s1","name":"Test","status":"running",)"
            R"("next_run_time":"2023-11-14T22:15:20Z","last_run_time":"2023-11-14T22:14:20Z",)"
            R"("last_successful":"2023-11-14T22:14:20Z","interval":60000000000})");
}

}  // namespace
}  // namespace tamblo::schedulers
