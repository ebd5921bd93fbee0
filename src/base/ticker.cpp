#include "base/ticker.h"

#include <utility>

#include "base/task.h"

namespace tamblo {

Ticker& Ticker::Shared() {
  static Ticker ticker;
  return ticker;
}

Ticker::~Ticker() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    entries_.clear();
    thread = std::move(thread_);
  }
  changed_.notify_all();
  if (thread.joinable()) thread.join();
}

Ticker::Id Ticker::Add(std::chrono::nanoseconds period, std::function<void()> fn) {
  std::thread finished;
  Id id = 0;
  {
    MutexLock lock(mu_);
    id = ++last_id_;
    entries_.emplace(id, Entry{period, SteadyClock::now() + period, std::move(fn)});
    if (!running_ && !stopping_) {
      // The thread of an earlier run has left its loop (or never started): join it and start
      // a new one.
      finished = std::move(thread_);
      running_ = true;
      thread_ = std::thread([this] { Run(); });
      thread_id_ = thread_.get_id();
    }
  }
  changed_.notify_all();
  if (finished.joinable()) finished.join();
  return id;
}

void Ticker::Remove(Id id) {
  {
    MutexLock lock(mu_);
    entries_.erase(id);
    if (std::this_thread::get_id() != thread_id_) {
      while (calling_ == id) mu_.Wait(changed_);
    }
  }
  changed_.notify_all();
}

void Ticker::Run() {
  SetThreadName("ticker");
  MutexLock lock(mu_);
  while (!entries_.empty() && !stopping_) {
    auto now = SteadyClock::now();
    auto due = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.next < due->second.next) due = it;
    }
    if (due->second.next > now) {
      mu_.WaitFor(changed_, due->second.next - now);
      continue;
    }
    const Id id = due->first;
    calling_ = id;
    // Callbacks run without the lock so that they may add and remove; the entry is looked up
    // again afterwards since it may be gone.
    std::function<void()> fn = due->second.fn;
    mu_.Unlock();
    fn();
    mu_.Lock();
    calling_ = 0;
    changed_.notify_all();
    if (auto it = entries_.find(id); it != entries_.end()) {
      Entry& e = it->second;
      e.next += e.period;
      now = SteadyClock::now();
      if (e.next <= now) e.next = now + e.period;
    }
  }
  running_ = false;
  thread_id_ = std::thread::id();
}

}  // namespace tamblo
