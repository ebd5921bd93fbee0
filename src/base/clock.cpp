/*
 * Each timer owns one atomic state that leaves pending a single time, so when a stop and an expiry
 * race, the compare-and-exchange picks the winner. For real time, a scheduling thread sleeps until
 * the earliest due entry, marks it fired and passes its callback to a runner thread through a
 * second queue. Fake time has no threads: Advance picks the due entries one by one and runs them
 * on the calling thread, while Sleep is built from a timer and an event.
 */
#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "base/channel.h"
#include "base/task.h"

namespace tamblo {

namespace internal {
struct TimerState {
  enum : int { kPending = 0, kFired = 1, kStopped = 2 };
  std::atomic<int> state{kPending};
};
}  // namespace internal

// Succeeds for the one caller that moves the state out of pending; a second Stop, or a Stop after
// firing, returns false. It does not wait for a callback that is already running.
bool Timer::Stop() {
  if (!state_) return false;
  int expected = internal::TimerState::kPending;
  return state_->state.compare_exchange_strong(expected, internal::TimerState::kStopped);
}

bool Timer::Fired() const {
  return state_ && state_->state.load() == internal::TimerState::kFired;
}

namespace {

using Steady = std::chrono::steady_clock;

// Fires real timers: one scheduling thread, and a pool of runner threads that grows while every
// runner is busy, so that a slow callback never delays the others. The service lives for the
// whole process (it is never destroyed), so its threads end with the process.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService();
    return *service;
  }

  Timer Schedule(Duration d, std::function<void()> fn) {
    auto state = std::make_shared<internal::TimerState>();
    {
      // The lock ends before the notify. A negative delay counts as zero, so d = -5s is due at
      // once.
      std::lock_guard lock(mu_);
      queue_.emplace(Steady::now() + std::max(d, Duration::zero()),
                     Pending{state, std::move(fn)});
    }
    // The scheduler may be asleep until a later entry; with 10s to go and a new 1s timer, it must
    // wake to pick the earlier due time.
    cv_.notify_one();
    return Timer(state);
  }

 private:
  struct Pending {
    std::shared_ptr<internal::TimerState> state;
    std::function<void()> fn;
  };

  TimerService() {
    scheduler_ = std::thread([this] {
      SetThreadName("timers");
      Loop();
    });
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        // No predicate is needed, because a spurious wake-up just goes round the loop and looks at
        // the queue again.
        cv_.wait(lock);
        continue;
      }
      auto due = queue_.begin()->first;
      if (Steady::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      Pending p = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // A stopped timer stays queued, callback included, until its due time and is discarded here.
      int expected = internal::TimerState::kPending;
      if (!p.state->state.compare_exchange_strong(expected, internal::TimerState::kFired)) {
        continue;  // stopped
      }
      jobs_.push_back(std::move(p.fn));
      if (idle_runners_ == 0) {
        // A new runner needs no notification, since RunJobs looks at jobs_ before it first waits.
        runners_.emplace_back([this] {
          SetThreadName("timer-run");
          RunJobs();
        });
      } else {
        jobs_cv_.notify_one();
      }
    }
  }

  void RunJobs() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_runners_;
        jobs_cv_.wait(lock, [&] { return !jobs_.empty(); });
        --idle_runners_;
      }
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      // The callback may call Schedule, which locks mu_, so holding the lock across fn would
      // deadlock.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  // Guards both queues, the idle count and the list of runners.
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable jobs_cv_;
  std::multimap<Steady::time_point, Pending> queue_;
  std::deque<std::function<void()>> jobs_;
  int idle_runners_ = 0;
  std::thread scheduler_;
  std::vector<std::thread> runners_;
};

class RealClock : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    return TimerService::Get().Schedule(d, std::move(fn));
  }
  // WaitFor returns true when the context ended, the opposite of a completed sleep, hence the
  // negation.
  bool Sleep(Duration d, const Context& ctx) override { return !ctx.WaitFor(d); }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

Timer AfterFunc(Duration d, std::function<void()> fn) {
  return TimerService::Get().Schedule(d, std::move(fn));
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto state = std::make_shared<internal::TimerState>();
  {
    std::lock_guard lock(mu_);
    // seq_ breaks ties, so timers due at the same instant fire in the order they were added.
    entries_.push_back(Entry{now_ + std::max(d, Duration::zero()), seq_++, state, std::move(fn)});
  }
  cv_.notify_all();
  return Timer(state);
}

// Returns only after an Advance from another thread or the end of ctx; even a zero delay needs an
// Advance.
bool FakeClock::Sleep(Duration d, const Context& ctx) {
  Event woke;
  Timer t = AfterFunc(d, [&woke] { woke.Set(); });
  bool slept = woke.Wait(ctx);
  t.Stop();
  return slept;
}

// The target is fixed at the start, but entries are searched afresh after each callback. In an
// Advance of 5s, a callback at 1s that starts a 2s timer sees that one fire at 3s in the same
// call.
void FakeClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  for (;;) {
    Entry next;
    {
      std::lock_guard lock(mu_);
      std::erase_if(entries_, [](const Entry& e) {
        return e.state->state.load() != internal::TimerState::kPending;
      });
      auto it = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      if (it == entries_.end() || it->due > target) {
        now_ = target;
        return;
      }
      next = std::move(*it);
      entries_.erase(it);
      // Time steps to each due moment before its callback runs, so Now inside the callback gives
      // the due time, not the target.
      if (next.due > now_) now_ = next.due;
    }
    int expected = internal::TimerState::kPending;
    if (next.state->state.compare_exchange_strong(expected, internal::TimerState::kFired)) {
      next.fn();
    }
  }
}

// Stopped entries stay in the vector until the next Advance, so the states are counted rather than
// the entries.
size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) {
    return e.state->state.load() == internal::TimerState::kPending;
  });
}

// The timeout is measured in real time. AfterFunc notifies on every addition; stopping or firing
// can only lower the count, so it needs no wake-up.
bool FakeClock::WaitForPending(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = Steady::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    size_t pending = std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) {
      return e.state->state.load() == internal::TimerState::kPending;
    });
    if (pending >= n) return true;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

}  // namespace tamblo
