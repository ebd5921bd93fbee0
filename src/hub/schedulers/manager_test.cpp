/*
 * Exercises the manager mostly with real BasicScheduler objects on a fake clock, so intervals of
 * minutes pass only when a test advances it. The tests cover refused registrations, the undoing of
 * a failed start, group operations over mixed statuses, removal, and cancellation reaching runs in
 * progress. They check both the returned error text and the state left behind in the table and in
 * the scheduler. The fixture gives each test a new manager.
 */
#include "hub/schedulers/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/channel.h"

namespace tamblo::schedulers {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::UnorderedElementsAre;

// Upper limit for waits that should end early through cancellation or a received value. It keeps a
// broken cancellation from hanging the test.
constexpr auto kWait = seconds(10);

// A scheduler whose ID is whatever the test says (BasicScheduler never has an empty one).
class FixedIDScheduler : public Scheduler {
 public:
  explicit FixedIDScheduler(SchedulerID id) : id_(std::move(id)) {}
  Status Delay(Duration) override { return OkStatus(); }
  SchedulerID GetID() const override { return id_; }
  // Reports idle whatever was called before, so the manager never counts this scheduler as active.
  SchedulerInfo GetInfo() const override { return SchedulerInfo{id_, "", StatusIdle}; }
  Status Pause() override { return OkStatus(); }
  Status Resume() override { return OkStatus(); }
  Status RunNow(const Context&) override { return OkStatus(); }
  Status ScheduleBasedOnTimestamp(Time, Duration) override { return OkStatus(); }
  void SetInterval(Duration) override {}
  Status Start(const Context&, Duration) override { return OkStatus(); }
  Status Stop() override { return OkStatus(); }
  bool WaitForRuns(Duration) override { return true; }

 private:
  SchedulerID id_;
};

class ManagerTest : public ::testing::Test {
 protected:
  // Without a task the scheduler gets one that succeeds at once. The clock is passed by address,
  // so the scheduler depends on the fixture's clock_ for its whole life.
  std::shared_ptr<BasicScheduler> Make(const SchedulerID& id, TaskFunc task = nullptr) {
    if (!task) task = [](const Context&) { return OkStatus(); };
    SchedulerOptions options;
    options.clock = &clock_;
    return NewBasicScheduler(id, id + " name", std::move(task), options);
  }
  // Looks the scheduler up through the manager, so the result also tells whether it is still
  // registered.
  std::string StatusOf(const SchedulerID& id) {
    auto s = manager_->GetScheduler(id);
    return s ? (*s)->GetInfo().Status : "missing";
  }

  // Must be declared before manager_: members are destroyed in reverse order, so the manager shuts
  // its schedulers down while the clock they point to still exists.
  FakeClock clock_;
  std::unique_ptr<DefaultSchedulerManager> manager_ = NewSchedulerManager();
};

// Each refusal is tried through both entry points, because RegisterAndStart must hand registration
// errors on without its own "failed to start" prefix.
TEST_F(ManagerTest, RegistrationRefusals) {
  struct Case {
    std::string name;
    std::shared_ptr<Scheduler> scheduler;
    std::string error;
  };
  ASSERT_TRUE(manager_->RegisterScheduler(Make("dup")).has_value());
  const std::vector<Case> cases = {
      {"empty ID", std::make_shared<FixedIDScheduler>(""), "scheduler ID cannot be empty"},
      {"null", nullptr, "scheduler must not be null"},
      {"duplicate", Make("dup"), "scheduler with ID dup is already registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registered = manager_->RegisterScheduler(c.scheduler);
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error().message(), c.error);
    auto started = manager_->RegisterAndStart(c.scheduler, minutes(1));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), c.error);
  }
  // Only the first "dup" is left, so none of the six refused calls changed the table.
  EXPECT_EQ(manager_->ListSchedulers().size(), 1u);
}

TEST_F(ManagerTest, RegisterAndStartOfADuplicateLeavesTheFirstRunning) {
  auto first = Make("sync-1");
  ASSERT_TRUE(manager_->RegisterAndStart(first, seconds(60)).has_value());
  auto second = Make("sync-1");
  auto status = manager_->RegisterAndStart(second, seconds(60));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "scheduler with ID sync-1 is already registered");
  EXPECT_EQ(first->GetInfo().Status, StatusRunning);
  // Still idle, because the registration error returns before Start is reached.
  EXPECT_EQ(second->GetInfo().Status, StatusIdle);
  auto got = manager_->GetScheduler("sync-1");
  ASSERT_TRUE(got.has_value());
  // Compares addresses, as both schedulers have the same ID and name.
  EXPECT_EQ(got->get(), first.get());
}

TEST_F(ManagerTest, AFailedStartIsWrappedAndUnregistered) {
  auto s = Make("bad");
  // Registration succeeds here; it is the zero interval that makes Start fail, which leads into
  // the path that removes the entry again.
  auto status = manager_->RegisterAndStart(s, Duration::zero());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "failed to start scheduler: interval must be greater than 0");
  // The error from Start is kept as a cause and not only copied into the message.
  ASSERT_EQ(status.error().causes().size(), 1u);
  auto got = manager_->GetScheduler("bad");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "scheduler with ID bad is not registered");

  // A scheduler that was already running elsewhere is left running, only not registered.
  auto busy = Make("busy");
  // Started outside the manager with a context of its own, so the manager's later Start is refused
  // for a reason other than the interval.
  ASSERT_TRUE(busy->Start(Context(), minutes(1)).has_value());
  auto again = manager_->RegisterAndStart(busy, minutes(1));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "failed to start scheduler: scheduler busy is already running");
  EXPECT_EQ(busy->GetInfo().Status, StatusRunning);
  EXPECT_TRUE(manager_->ListSchedulers().empty());
}

TEST_F(ManagerTest, GroupOperationsActOnTheMatchingStatusOnly) {
  ASSERT_TRUE(manager_->RegisterAndStart(Make("a"), minutes(1)).has_value());
  ASSERT_TRUE(manager_->RegisterAndStart(Make("b"), minutes(1)).has_value());
  ASSERT_TRUE(manager_->RegisterScheduler(Make("idle")).has_value());

  ASSERT_TRUE(manager_->PauseAll().has_value());
  EXPECT_EQ(StatusOf("a"), StatusPaused);
  EXPECT_EQ(StatusOf("b"), StatusPaused);
  EXPECT_EQ(StatusOf("idle"), StatusIdle);

  // With "b" already running, ResumeAll has to skip it: calling Resume on it would give a "not
  // paused" error and fail the next check.
  ASSERT_TRUE((*manager_->GetScheduler("b"))->Resume().has_value());
  ASSERT_TRUE(manager_->ResumeAll().has_value());
  EXPECT_EQ(StatusOf("a"), StatusRunning);
  EXPECT_EQ(StatusOf("b"), StatusRunning);

  // Leaves "a" running and "b" paused, so that StopAll meets both statuses it must act on, beside
  // one idle scheduler it must leave alone.
  ASSERT_TRUE((*manager_->GetScheduler("b"))->Pause().has_value());
  ASSERT_TRUE(manager_->StopAll().has_value());
  EXPECT_EQ(StatusOf("a"), StatusStopped);
  EXPECT_EQ(StatusOf("b"), StatusStopped);
  EXPECT_EQ(StatusOf("idle"), StatusIdle);

  // Shows that a second Stop is an error, so the successful StopAll below must come from skipping
  // stopped schedulers.
  auto again = (*manager_->GetScheduler("a"))->Stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "scheduler a is already stopped");
  EXPECT_TRUE(manager_->StopAll().has_value());  // nothing left to stop

  std::vector<std::string> ids;
  for (const auto& info : manager_->ListSchedulers()) ids.push_back(info.ID + "=" + info.Status);
  EXPECT_THAT(ids, UnorderedElementsAre("a=stopped", "b=stopped", "idle=idle"));
}

TEST_F(ManagerTest, UnregisterStopsAndRemoves) {
  auto s = Make("x");
  ASSERT_TRUE(manager_->RegisterAndStart(s, minutes(1)).has_value());
  ASSERT_TRUE(manager_->UnregisterScheduler("x").has_value());
  EXPECT_EQ(s->GetInfo().Status, StatusStopped);
  EXPECT_FALSE(manager_->GetScheduler("x").has_value());

  // The second case repeats the removal of "x", which fails now that the entry is gone.
  for (const auto& [id, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "scheduler ID cannot be empty"}, {"x", "scheduler with ID x is not registered"}}) {
    auto status = manager_->UnregisterScheduler(id);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), error);
  }
}

TEST_F(ManagerTest, RunsUseTheManagersContextSoShutdownReachesThem) {
  // The task captures these locals by reference, so its runs must be over before the test returns.
  // Shutdown below waits for them.
  Channel<bool> ended(4);
  std::atomic<int> started{0};
  auto s = Make("job", [&](const Context& ctx) {
    ++started;
    // Sends true when the context ended the wait and false when the full time passed.
    ended.TrySend(ctx.WaitFor(kWait));
    return OkStatus();
  });
  ASSERT_TRUE(manager_->RegisterAndStart(s, minutes(10)).has_value());
  // The context given to RunNow is not the one the run gets.
  ASSERT_TRUE(s->RunNow(Context()).has_value());
  // Reaches the interval exactly once, which starts a second run beside the one from RunNow; hence
  // the count of 2 below.
  clock_.Advance(minutes(10));

  ASSERT_TRUE(manager_->Shutdown().has_value());
  EXPECT_EQ(s->GetInfo().Status, StatusStopped);
  // Holds right after Shutdown because it waits for the runs and does not merely signal them.
  EXPECT_EQ(s->RunsInProgress(), 0u);
  EXPECT_EQ(started.load(), 2);
  for (int i = 0; i < 2; ++i) {
    bool cancelled = false;
    ASSERT_EQ(ended.ReceiveFor(&cancelled, kWait), RecvStatus::kOk);
    EXPECT_TRUE(cancelled);
  }
}

}  // namespace
}  // namespace tamblo::schedulers
