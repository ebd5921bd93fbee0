#include "hub/app/closable_starter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tamblo::app {
namespace {

// A service that runs between a start and a stop.
struct FakeService {
  std::atomic<bool> running{false};
  std::atomic<int> starts{0};
};

TEST(ClosableStarterTest, StartsUntilClosedAndNeverAfter) {
  FakeService service;
  ClosableStarter starter(
      [&] {
        service.running = true, ++service.starts;
        return OkStatus();
      },
      [&] { service.running = false; });
  ASSERT_TRUE(starter.Start(Context::Background()).has_value());
  EXPECT_TRUE(service.running);

  starter.Close();
  EXPECT_FALSE(service.running);
  auto again = starter.Start(Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "application is shutting down");
  EXPECT_FALSE(service.running);
  EXPECT_EQ(service.starts, 1);
}

// The shutdown cancels the application's context first and reaches the services' close only
// after other services have stopped: a start asked for in between (a sign-in handled as the
// application ends) must not begin, or it acts on the cloud while nothing will keep its result.
TEST(ClosableStarterTest, AStartUnderACancelledContextIsRefused) {
  FakeService service;
  ClosableStarter starter(
      [&] {
        service.running = true, ++service.starts;
        return OkStatus();
      },
      [&] { service.running = false; });
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto started = starter.Start(ctx);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "application is shutting down");
  EXPECT_EQ(service.starts, 0);
}

// A start already under way when the application closes would leave the service running after
// the close stopped it: it is stopped again once the start returns.
TEST(ClosableStarterTest, AStartThatRacesTheCloseIsUndone) {
  FakeService service;
  std::promise<void> entered;
  std::promise<void> proceed;
  auto go_on = proceed.get_future().share();
  ClosableStarter starter(
      [&] {
        entered.set_value();
        go_on.wait();
        service.running = true;
        return OkStatus();
      },
      [&] { service.running = false; });
  std::thread start([&] { (void)starter.Start(Context::Background()); });
  entered.get_future().wait();
  starter.Close();
  proceed.set_value();
  start.join();
  EXPECT_FALSE(service.running);
}

}  // namespace
}  // namespace tamblo::app
