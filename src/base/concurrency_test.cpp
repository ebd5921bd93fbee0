// Contexts, channels, events, tasks and timers: the behaviour other modules rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/task.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;

// The callback sits on the child while the parent is cancelled. The whole chain runs inside
// cancel_parent, so the counter can be read right after it without waiting.
TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  std::atomic<int> calls = 0;
  auto reg = child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  // A running context returns an error-free Status, which tests as true.
  EXPECT_TRUE(child.Err());
  cancel_parent();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(errors::Is(child.Err(), errors::Canceled));
  EXPECT_EQ(calls.load(), 1);
  // Both states are already done, so these two calls return early and the count stays at 1.
  cancel_parent();
  cancel_child();
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the end runs at once.
  auto late = child.OnDone([&] { ++calls; });
  // OnDone itself ran the late callback on this thread, taking the count from 1 to 2 before it
  // returned.
  EXPECT_EQ(calls.load(), 2);
  // A child of an ended context starts ended.
  auto [grandchild, cancel_grandchild] = child.WithCancel();
  EXPECT_TRUE(grandchild.Done());
  cancel_grandchild();
}

TEST(Context, DeadlineEndsWaitingTask) {
  auto [ctx, cancel] = Context::Background().WithTimeout(50ms);
  auto start = std::chrono::steady_clock::now();
  // The wait should end after about 50ms. The 5s bound leaves room for a slow machine yet stays
  // below the 10s limit, so passing it proves that the deadline ended the wait.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(errors::Is(ctx.Err(), errors::DeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto [child, cancel_child] = ctx.WithTimeout(1h);
  // The parent has already ended, so the child is cancelled while it is being created and the 1h
  // never counts.
  EXPECT_TRUE(child.Done());
  cancel_child();
  cancel();
}

TEST(Context, ValuesAreTypedAndInherited) {
  struct Origin {
    using type = std::string;
  };
  struct Count {
    using type = int;
  };
  Context base = Context::Background().WithValue<Origin>("user");
  auto [ctx, cancel] = base.WithCancel();
  // The second Origin hides the first for inner only; ctx keeps seeing "user", because lookups go
  // from a context up to its ancestors and never down.
  Context inner = ctx.WithValue<Count>(3).WithValue<Origin>("sync");
  ASSERT_NE(inner.Value<Origin>(), nullptr);
  EXPECT_EQ(*inner.Value<Origin>(), "sync");
  EXPECT_EQ(*ctx.Value<Origin>(), "user");
  EXPECT_EQ(ctx.Value<Count>(), nullptr);
  // The detached context keeps its link to the values but has no cancellation state, so the cancel
  // below ends inner and leaves it running with Count still 3.
  Context detached = inner.WithoutCancel();
  cancel();
  EXPECT_TRUE(inner.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value<Count>(), 3);
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  bool ran = false;
  {
    // The handle dies at the end of this block and takes the registration with it, before cancel
    // is called.
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Channel, TrySendDropsWhenFullOrClosed) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: the newest item is lost
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());  // close once
  EXPECT_FALSE(ch.TrySend(4));
  // Receivers drain what was queued, then see the close.
  EXPECT_EQ(ch.Receive(), 1);
  int v = 0;
  EXPECT_EQ(ch.ReceiveFor(&v, 1s), RecvStatus::kOk);
  EXPECT_EQ(v, 2);
  // A closed channel satisfies the wait at once, so the 1s timeout does not elapse here.
  EXPECT_EQ(ch.ReceiveFor(&v, 1s), RecvStatus::kClosed);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, CloseWakesWaitingReceiver) {
  Channel<int> ch(1);
  // -1 matches no RecvStatus, so a result that was never stored would fail the comparison.
  std::atomic<int> status = -1;
  std::thread receiver([&] {
    int v;
    status = static_cast<int>(ch.Receive(&v, Context::Background()));
  });
  // Gives the receiver time to block. If it is slower than this, it finds the channel closed and
  // empty, and the result is the same.
  std::this_thread::sleep_for(20ms);
  ch.Close();
  receiver.join();
  EXPECT_EQ(status.load(), static_cast<int>(RecvStatus::kClosed));
}

TEST(Channel, CancelReachesWaitingReceiverAndSender) {
  Channel<int> ch(1);
  // Fills the single slot, so that the Send of 2 below has to wait.
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Starts as true, so the false checked at the end must come from Send.
  std::atomic<bool> sent = true;
  // The thread gets its own copy of the handle; copies share the cancellation state, so cancel
  // still reaches it.
  std::thread sender([&, ctx = ctx] { sent = ch.Send(2, ctx); });
  Channel<int> empty(1);
  std::atomic<int> status = -1;
  std::thread receiver([&, ctx = ctx] {
    int v;
    status = static_cast<int>(empty.Receive(&v, ctx));
  });
  std::this_thread::sleep_for(20ms);
  cancel();
  sender.join();
  receiver.join();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(status.load(), static_cast<int>(RecvStatus::kCanceled));
  int v;
  // Cancelling ended the context and not the channel, which is still open and empty: a plain timed
  // receive reports a timeout.
  EXPECT_EQ(empty.ReceiveFor(&v, 10ms), RecvStatus::kTimeout);
}

TEST(Channel, ManyProducersOneConsumerLoseNothingWithRoom) {
  // Room for all 4 x 1000 items, so no TrySend may fail even if nothing is received until the
  // producers are done.
  Channel<int> ch(4000);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.TrySend(p * 1000 + i));
    });
  }
  for (auto& t : producers) t.join();
  // Without the close, the loop below would block after the last item instead of getting nullopt.
  ch.Close();
  long sum = 0;
  int n = 0;
  while (auto v = ch.Receive()) {
    sum += *v;
    ++n;
  }
  EXPECT_EQ(n, 4000);
  // The values p * 1000 + i cover 0 to 3999 once each, so the sum is 3999 * 4000 / 2 = 7998000; a
  // lost or doubled item would change the count or the sum.
  EXPECT_EQ(sum, 3999L * 4000 / 2);
}

TEST(Event, SetOnceReleasesAllWaiters) {
  Event ev;
  std::vector<std::thread> waiters;
  std::atomic<int> passed = 0;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      ev.Wait();
      ++passed;
    });
  }
  // Some threads may not have reached Wait yet; they pass as well, because the event stays set.
  EXPECT_TRUE(ev.Set());
  EXPECT_FALSE(ev.Set());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(passed.load(), 3);
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  Event never;
  // The context has already ended and the event is unset, so Wait returns false without blocking.
  EXPECT_FALSE(never.Wait(ctx));
  EXPECT_FALSE(never.WaitFor(5ms));
}

// A waiter gives the mutex up while it waits and holds it again when Wait returns: the
// producer can take it meanwhile, and the waiter's own unlock afterwards is its only one.
TEST(Mutex, WaitReleasesAndRetakesTheMutex) {
  Mutex mu;
  std::condition_variable cv;
  int stage = 0;  // guarded by mu
  // The producer may run all three rounds before the waiter looks again, so stage can jump from 0
  // to 3; the waiter therefore tests for the final value, not for each step.
  std::thread producer([&] {
    for (int i = 1; i <= 3; ++i) {
      MutexLock lock(mu);
      stage = i;
      cv.notify_all();
    }
  });
  {
    MutexLock lock(mu);
    while (stage < 3) mu.Wait(cv);
    EXPECT_EQ(stage, 3);
  }
  producer.join();
  // Held again after a wait that timed out; free once the holder is gone.
  auto try_elsewhere = [&] {
    bool taken = false;
    // The attempt is made from a second thread because the question is whether the calling thread
    // holds the mutex. The join makes the plain bool readable afterwards.
    std::thread other([&] {
      if (mu.TryLock()) {
        taken = true;
        mu.Unlock();
      }
    });
    other.join();
    return taken;
  };
  {
    MutexLock lock(mu);
    (void)mu.WaitFor(cv, std::chrono::milliseconds(1));
    EXPECT_FALSE(try_elsewhere());
  }
  EXPECT_TRUE(try_elsewhere());
}

TEST(Task, StopCancelsAndJoins) {
  std::atomic<bool> saw_cancel = false;
  Task task = Task::Start("waiter", Context::Background(), [&](const Context& ctx) {
    ctx.Wait();
    saw_cancel = true;
  });
  EXPECT_TRUE(task.Joinable());
  // The body blocks until its context ends, so the task cannot have finished before Stop.
  EXPECT_FALSE(task.Finished());
  task.Stop();
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_TRUE(task.Finished());
  EXPECT_FALSE(task.Joinable());
  task.Stop();  // stopping again is harmless
}

TEST(Task, ParentCancellationReachesTask) {
  auto [parent, cancel] = Context::Background().WithCancel();
  Event started;
  Task task = Task::Start("child", parent, [&](const Context& ctx) {
    started.Set();
    ctx.Wait();
  });
  // Makes sure the body is running before the cancel. Join is used rather than Stop, so the
  // parent's cancellation is what ends the task.
  started.Wait();
  cancel();
  task.Join();
  EXPECT_TRUE(task.Finished());
}

TEST(TaskGroup, WaitsForEveryTask) {
  std::atomic<int> done = 0;
  TaskGroup group;
  for (int i = 0; i < 20; ++i) {
    group.Go("job", [&] {
      std::this_thread::sleep_for(1ms);
      ++done;
    });
  }
  // The jobs refer to the local counter, so they must all have finished before it is read or goes
  // out of scope.
  group.Wait();
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(Timer, AfterFuncFiresUnlessStopped) {
  Event fired;
  Timer t = AfterFunc(10ms, [&] { fired.Set(); });
  EXPECT_TRUE(fired.WaitFor(5s));
  // The state turns to fired before the callback starts, so once the event is seen, Fired is true
  // and Stop comes too late.
  EXPECT_TRUE(t.Fired());
  EXPECT_FALSE(t.Stop());

  std::atomic<bool> ran = false;
  Timer stopped = AfterFunc(30ms, [&] { ran = true; });
  EXPECT_TRUE(stopped.Stop());
  // Waits well past the 30ms due time, so a callback that was not stopped would have shown itself.
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(ran.load());
}

TEST(Timer, SlowCallbackDoesNotDelayOthers) {
  // The callbacks may outlive the test body, so they own what they touch.
  auto release = std::make_shared<Event>();
  auto quick = std::make_shared<Event>();
  // Occupies a runner for up to 5s. The quick timer must fire within 2s, which it could not do by
  // waiting for this one. Dropping the returned Timer does not stop the call.
  AfterFunc(0ms, [release] { release->WaitFor(5s); });
  AfterFunc(5ms, [quick] { quick->Set(); });
  EXPECT_TRUE(quick->WaitFor(2s));
  release->Set();
}

TEST(FakeClock, AdvanceFiresDueTimersInOrder) {
  FakeClock clock;
  Time start = clock.Now();
  std::vector<int> order;
  clock.AfterFunc(2s, [&] { order.push_back(2); });
  clock.AfterFunc(1s, [&] { order.push_back(1); });
  Timer stopped = clock.AfterFunc(1500ms, [&] { order.push_back(99); });
  stopped.Stop();
  clock.AfterFunc(10s, [&] { order.push_back(10); });
  // Fires 1s and then 2s although they were added the other way round, and skips the stopped 1.5s
  // timer. The clock ends at 5s, not at the last firing, and the 10s timer stays pending.
  clock.Advance(5s);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.Now() - start, 5s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(FakeClock, SleepEndsWhenAdvancedOrCancelled) {
  FakeClock clock;
  std::atomic<bool> slept = false;
  std::thread sleeper([&] { slept = clock.Sleep(1min, Context::Background()); });
  // Advancing before the sleeper has registered would put its end at 2min on the fake clock, and
  // the join would hang.
  ASSERT_TRUE(clock.WaitForPending(1, 5s));
  clock.Advance(1min);
  sleeper.join();
  EXPECT_TRUE(slept.load());

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread cancelled([&, ctx = ctx] { slept = clock.Sleep(1min, ctx); });
  // The first sleeper's timer has fired and no longer counts, so one pending timer means that the
  // second sleeper is waiting.
  ASSERT_TRUE(clock.WaitForPending(1, 5s));
  cancel();
  cancelled.join();
  EXPECT_FALSE(slept.load());
}

}  // namespace
}  // namespace tamblo
