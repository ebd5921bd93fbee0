#include "hub/notifications/notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "testing/log_capture.h"

namespace tamblo::notifications {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr auto kWait = std::chrono::seconds(10);

// Records the events a handler saw, from any thread.
class Recorder {
 public:
  Handler Make(std::string name) {
    return [this, name](const Event& e) {
      std::lock_guard lock(mu_);
      seen_.push_back(name + ":" + e.Type);
    };
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(NotifierTest, PublishWithoutSubscribersOnlyLogsTheCount) {
  testing::LogCapture logs;
  auto bus = NewNotifier();
  bus->Publish({EventAppStarted, {}});
  EXPECT_TRUE(logs.Has("notifications", "Publishing event: app_started, handlers count: 0"))
      << logs.Dump();
  EXPECT_TRUE(bus->Close(kWait).has_value());
}

TEST(NotifierTest, EachSubscriptionRunsOncePerMatchingEvent) {
  testing::LogCapture logs;
  Recorder rec;
  auto bus = NewNotifier();
  Handler both = rec.Make("both");
  bus->Subscribe({EventAppStarted, EventUserLoggedIn}, both);
  bus->Subscribe({EventUserLoggedIn}, rec.Make("login"));
  bus->Subscribe({EventUserLoggedIn}, rec.Make("login"));  // the same handler twice runs twice
  bus->Subscribe({"other"}, rec.Make("other"));

  bus->Publish({EventAppStarted, {}});
  bus->Publish({EventUserLoggedIn, UserLoggedInPayload{"u1", "a@b.c"}});
  ASSERT_TRUE(bus->Close(kWait).has_value());

  EXPECT_THAT(rec.Seen(), UnorderedElementsAre("both:app_started", "both:user_logged_in",
                                               "login:user_logged_in", "login:user_logged_in"));
  EXPECT_TRUE(logs.Has("notifications", "Handler subscribed to event type: app_started"));
  EXPECT_TRUE(logs.Has("notifications", "Handler subscribed to event type: user_logged_in"));
  EXPECT_TRUE(logs.Has("notifications", "Publishing event: user_logged_in, handlers count: 3"));
}

TEST(NotifierTest, HandlersReceiveThePayload) {
  auto bus = NewNotifier();
  Channel<UserLoggedInPayload> got(1);
  bus->Subscribe({EventUserLoggedIn}, [&](const Event& e) {
    const auto* payload = std::any_cast<UserLoggedInPayload>(&e.Payload);
    got.TrySend(payload ? *payload : UserLoggedInPayload{"missing", ""});
  });
  bus->Publish({EventUserLoggedIn, UserLoggedInPayload{"user-7", "seven@example.com"}});
  UserLoggedInPayload payload;
  ASSERT_EQ(got.ReceiveFor(&payload, kWait), RecvStatus::kOk);
  EXPECT_EQ(payload.UserID, "user-7");
  EXPECT_EQ(payload.Email, "seven@example.com");
}

TEST(NotifierTest, AThrowingHandlerIsContained) {
  struct Case {
    std::string name;
    std::function<void()> thrower;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"std exception", [] { throw std::runtime_error("boom"); }, "Handler panic recovered: boom"},
      {"other value", [] { throw 42; }, "Handler panic recovered: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Recorder rec;
    auto bus = NewNotifier();
    bus->Subscribe({EventAppStarted}, [&c](const Event&) { c.thrower(); });
    bus->Subscribe({EventAppStarted}, rec.Make("second"));
    bus->Publish({EventAppStarted, {}});
    ASSERT_TRUE(bus->Close(kWait).has_value());
    EXPECT_THAT(rec.Seen(), ElementsAre("second:app_started"));
    EXPECT_TRUE(logs.Has("notifications", c.logged)) << logs.Dump();
    auto lines = logs.Lines();
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.message == c.logged; });
    ASSERT_NE(it, lines.end());
    EXPECT_EQ(it->level, logger::kError);
  }
}

TEST(NotifierTest, PublishDoesNotWaitForASlowHandler) {
  auto bus = NewNotifier();
  tamblo::Event started, release;
  std::atomic<bool> finished{false};
  bus->Subscribe({EventAppStarted}, [&](const Event&) {
    started.Set();
    release.WaitFor(kWait);
    finished = true;
  });
  bus->Publish({EventAppStarted, {}});
  // Publish has returned; the handler is running and cannot finish before it is released.
  ASSERT_TRUE(started.WaitFor(kWait));
  EXPECT_FALSE(finished.load());
  release.Set();
  ASSERT_TRUE(bus->Close(kWait).has_value());
  EXPECT_TRUE(finished.load());
}

TEST(NotifierTest, CloseIsBoundedAndLaterPublishesStartNothing) {
  testing::LogCapture logs;
  Recorder rec;
  auto bus = NewNotifier();
  tamblo::Event started, release;
  bus->Subscribe({EventAppStarted}, [&](const Event&) {
    started.Set();
    release.WaitFor(kWait);
  });
  bus->Subscribe({EventUserLoggedIn}, rec.Make("login"));
  bus->Publish({EventAppStarted, {}});
  ASSERT_TRUE(started.WaitFor(kWait));

  auto status = bus->Close(std::chrono::milliseconds(20));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "1 notification handler(s) still running after 20ms");

  bus->Publish({EventUserLoggedIn, {}});
  EXPECT_TRUE(logs.Has("notifications", "Notifier closed, event not delivered: user_logged_in"));
  release.Set();
  EXPECT_TRUE(bus->Close(kWait).has_value());
  EXPECT_TRUE(rec.Seen().empty());
}

// What a handler holds is let go at Close, so that an object holding the bus which a handler
// holds in turn does not keep both alive for good.
TEST(NotifierTest, CloseLetsGoOfTheHandlers) {
  auto bus = NewNotifier();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  bus->Subscribe({EventAppStarted}, [held = std::move(held)](const Event&) {});
  ASSERT_FALSE(watch.expired());
  ASSERT_TRUE(bus->Close(std::chrono::seconds(5)));
  EXPECT_TRUE(watch.expired());
  bus->Publish({EventAppStarted, {}});  // nothing left to run, nothing fails
}

// The handlers of the application reach the bus again through the services they hold. Once
// Close has seen every handler return, no task of the bus still holds what its handler was
// given: the last reference is dropped by Close's caller, not on a task of the bus, whose
// destruction there would have it join itself.
TEST(NotifierTest, AHandlerLetsGoOfWhatItHoldsBeforeCloseReturns) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> released_on_a_task{false};
  tamblo::Event released;
  std::shared_ptr<Notifier> bus(NewNotifier().release(), [&](Notifier* n) {
    // Destroyed on a task of its own the bus would join that task: it is left alone then.
    if (std::this_thread::get_id() != caller) {
      released_on_a_task = true;
    } else {
      delete n;
    }
    released.Set();
  });
  tamblo::Event caller_let_go;
  // Holds the bus, as a service reached from a handler does.
  struct Holder {
    std::shared_ptr<Notifier> bus;
    tamblo::Event* caller_let_go;
    ~Holder() {
      // Let go of while its handler still counts as running, it keeps Close waiting and the
      // caller's reference with it. Let go of only once Close could return, it waits for the
      // caller to drop its reference, so that this task drops the last one.
      if (!bus->Close(Duration::zero())) return;
      (void)caller_let_go->WaitFor(kWait);
    }
  };
  bus->Subscribe({EventAppStarted}, [](const Event&) {});
  {
    // Only the event the handler's task was given holds the holder after the publish.
    std::shared_ptr<Holder> holder(new Holder{bus, &caller_let_go});
    bus->Publish({EventAppStarted, holder});
  }
  ASSERT_TRUE(bus->Close(kWait));
  bus.reset();
  caller_let_go.Set();
  ASSERT_TRUE(released.WaitFor(kWait));
  EXPECT_FALSE(released_on_a_task.load());
}

}  // namespace
}  // namespace tamblo::notifications
