// Clocks and timers. Code that waits or reads the time takes a Clock& so that tests can pass a
// FakeClock and move time by hand; production code passes SystemClock().
//
// Timer callbacks run on a pool thread (the real clock) or on the thread that advances a
// FakeClock, never while a lock of the clock is held. A callback may stop or start timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/text.h"

namespace tamblo {

namespace internal {
struct TimerState;
}

// A pending AfterFunc call. Copies refer to the same timer; an empty Timer does nothing.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<internal::TimerState> state) : state_(std::move(state)) {}
  // Prevents the call; true when it had not run yet.
  bool Stop();
  // True once the callback has been started.
  bool Fired() const;

 private:
  std::shared_ptr<internal::TimerState> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual Time Now() const = 0;
  // Calls fn once after d.
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Waits for d; false when ctx ended first.
  virtual bool Sleep(Duration d, const Context& ctx) = 0;
  Duration Since(Time t) const { return Now() - t; }
};

// The real clock, shared by the whole process.
Clock& SystemClock();

// AfterFunc on the real clock.
Timer AfterFunc(Duration d, std::function<void()> fn);

// A clock that moves only when told. Timers due at or before the new time fire, in time order,
// inside Advance; Sleep returns once Advance has moved past its end.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1700000000)));
  Time Now() const override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;
  bool Sleep(Duration d, const Context& ctx) override;

  void Advance(Duration d);
  // Number of timers not yet fired or stopped.
  size_t PendingTimers() const;
  // Blocks until at least n timers or sleepers are pending (for tests that race a task).
  bool WaitForPending(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    Time due;
    uint64_t seq;
    std::shared_ptr<internal::TimerState> state;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  uint64_t seq_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace tamblo
