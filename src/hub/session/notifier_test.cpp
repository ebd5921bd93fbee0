/*
 * Checks how a change notifier hands events to the bounded queues subscribed to it. The tests
 * subscribe queues under an object type and an origin, publish, then empty the queues with Drain
 * and compare what arrived and in what order. They count on delivery being finished when Publish
 * returns, so no test waits for an event. Whatever the notifier logs is checked by capturing
 * stderr around the calls in question.
 */
#include "hub/session/notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tamblo::session {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stops at the first empty TryReceive and never waits. The queue is left empty, so the next Drain
// shows just what was published in between.
std::vector<ChangeEvent> Drain(ChangeQueue& queue) {
  std::vector<ChangeEvent> out;
  while (auto e = queue.TryReceive()) out.push_back(*e);
  return out;
}

// The ID and the operation are fixed, so two events built here are equal exactly when type and
// origin match. The default type has to name the same kind as models::ObjectTypeHubChannel, which
// the subscriptions use.
ChangeEvent Event(const Origin& origin, const models::ObjectType& type = "hubChannel") {
  return ChangeEvent{"hc-1", type, OperationUpdate, origin};
}

TEST(ChangeNotifierTest, ExactOriginAndAnyOriginSubscribersReceive) {
  auto notifier = NewChangeNotifier();
  auto sync = std::make_shared<ChangeQueue>(50);
  auto media = std::make_shared<ChangeQueue>(50);
  auto recorder = std::make_shared<ChangeQueue>(50);
  auto other_kind = std::make_shared<ChangeQueue>(50);
  notifier->Subscribe(models::ObjectTypeHubChannel, OriginUser, sync);
  notifier->Subscribe(models::ObjectTypeHubChannel, OriginAny, media);
  // Same type and origin as media: each subscriber must get its own copy of both events instead of
  // sharing them.
  notifier->Subscribe(models::ObjectTypeHubChannel, OriginAny, recorder);
  // OriginAny widens the origin only; the type must still match, so this queue stays empty.
  notifier->Subscribe(models::ObjectTypeHubProfile, OriginAny, other_kind);

  notifier->Publish(Event(OriginUser));
  notifier->Publish(Event(OriginSync));
  EXPECT_EQ(Drain(*sync), std::vector<ChangeEvent>{Event(OriginUser)});
  const std::vector<ChangeEvent> both = {Event(OriginUser), Event(OriginSync)};
  EXPECT_EQ(Drain(*media), both);
  EXPECT_EQ(Drain(*recorder), both);
  EXPECT_TRUE(Drain(*other_kind).empty());
}

TEST(ChangeNotifierTest, AFullOrClosedQueueMissesTheEventWithAWarning) {
  auto notifier = NewChangeNotifier();
  auto full = std::make_shared<ChangeQueue>(1);
  // Fills the single slot, so the event published below finds no room.
  ASSERT_TRUE(full->TrySend(Event(OriginSync)));
  auto closed = std::make_shared<ChangeQueue>(5);
  closed->Close();
  auto healthy = std::make_shared<ChangeQueue>(5);
  notifier->Subscribe(models::ObjectTypeHubChannel, OriginUser, full);
  notifier->Subscribe(models::ObjectTypeHubChannel, OriginAny, closed);
  // Subscribed after the two queues that cannot take the event: their failed sends must not keep
  // it from this one.
  notifier->Subscribe(models::ObjectTypeHubChannel, OriginAny, healthy);

  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  notifier->Publish(Event(OriginUser));
  auto took = std::chrono::steady_clock::now() - start;
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_LT(took, std::chrono::milliseconds(500));  // never waits for a subscriber
  EXPECT_EQ(Drain(*healthy), std::vector<ChangeEvent>{Event(OriginUser)});
  EXPECT_EQ(Drain(*full), std::vector<ChangeEvent>{Event(OriginSync)});  // only the old one
  const std::string warning =
      "Failed to send event to subscriber for hubChannel (Origin: user): channel full or closed";
  // Two losses are expected, one for full and one for closed. The text gives the origin of the
  // event, so both read "user" although closed was subscribed with OriginAny. The second search
  // starts one past the first match so that it cannot find the same line again.
  size_t first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(warning, first + 1), std::string::npos) << log;  // once per lost delivery
  EXPECT_THAT(log, HasSubstr("tag=notifier"));
}

TEST(ChangeNotifierTest, SubscribeAndUnsubscribeByOccurrence) {
  auto notifier = NewChangeNotifier();
  auto queue = std::make_shared<ChangeQueue>(10);
  auto stranger = std::make_shared<ChangeQueue>(10);
  notifier->Subscribe(models::ObjectTypeDevice, OriginUser, queue);
  notifier->Subscribe(models::ObjectTypeDevice, OriginUser, queue);
  const ChangeEvent e = Event(OriginUser, models::ObjectTypeDevice);

  notifier->Publish(e);
  EXPECT_EQ(Drain(*queue).size(), 2u);  // subscribed twice: delivered twice

  testing::internal::CaptureStderr();
  // Neither call matches a subscription: stranger was never subscribed, and queue is not
  // subscribed to layouts.
  notifier->Unsubscribe(models::ObjectTypeDevice, OriginUser, stranger);
  notifier->Unsubscribe(models::ObjectTypeLayout, OriginAny, queue);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing changed, nothing logged

  // Takes away one of the two subscriptions, not both, so the deliveries per event go from 2 to 1
  // and then to 0.
  notifier->Unsubscribe(models::ObjectTypeDevice, OriginUser, queue);
  notifier->Publish(e);
  EXPECT_EQ(Drain(*queue).size(), 1u);
  notifier->Unsubscribe(models::ObjectTypeDevice, OriginUser, queue);
  notifier->Publish(e);
  EXPECT_TRUE(Drain(*queue).empty());
  EXPECT_FALSE(queue->Closed());  // the subscriber owns and closes its queue
}

TEST(ChangeNotifierTest, AnEventWithoutSubscribersIsDroppedSilently) {
  auto notifier = NewChangeNotifier();
  // A subscriber for another type, so the notifier is not empty and the event is dropped for want
  // of a match.
  notifier->Subscribe(models::ObjectTypeDevice, OriginAny, std::make_shared<ChangeQueue>(1));
  testing::internal::CaptureStderr();
  notifier->Publish(Event(OriginUser, models::ObjectTypeLayout));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("notifier")));
}

TEST(ChangeNotifierTest, ConcurrentPublishersAndSubscribers) {
  auto notifier = NewChangeNotifier();
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  // Room for all 8 * 500 = 4000 events: nothing is read until the end, and a full queue would lose
  // some.
  auto all = std::make_shared<ChangeQueue>(kThreads * kEach);
  notifier->Subscribe(models::ObjectTypeHub, OriginAny, all);

  std::atomic<bool> stop{false};
  // Keeps changing the subscribers of the published type while events go out, which must not cost
  // the queue all a single event.
  std::thread churn([&] {
    while (!stop.load()) {
      auto q = std::make_shared<ChangeQueue>(kThreads * kEach);
      notifier->Subscribe(models::ObjectTypeHub, OriginUser, q);
      notifier->Unsubscribe(models::ObjectTypeHub, OriginUser, q);
    }
  });
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        notifier->Publish(
            ChangeEvent{std::to_string(t), models::ObjectTypeHub, OperationCreate, OriginUser});
      }
    });
  }
  // The publishers are joined before churn is told to stop, so subscriptions keep changing until
  // the last event is out.
  for (auto& p : publishers) p.join();
  stop = true;
  churn.join();
  EXPECT_EQ(all->Size(), static_cast<size_t>(kThreads * kEach));
}

TEST(ChangeEventTest, PrintsWithFieldNames) {
  EXPECT_EQ(FormatChangeEvent(ChangeEvent{"d-1", "device", OperationCreate, OriginUser}),
            "{ObjectID:d-1 ObjectType:device Operation:CREATE Origin:user}");
}

}  // namespace
}  // namespace tamblo::session
