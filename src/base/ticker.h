// Ticker: one thread that runs the periodic callbacks of many owners, so that work done once a
// period (counters reported once a second, ...) costs one thread for the whole program rather
// than one per owner.
//
//   Ticker::Id id = Ticker::Shared().Add(std::chrono::seconds(1), [this] { Report(); });
//   ...
//   Ticker::Shared().Remove(id);  // no call of id runs after this returns
//
// Each callback keeps its own period, counted from Add; ticks missed while callbacks ran are
// skipped, not caught up. Callbacks run one at a time on the ticker's thread, so they must be
// short: a slow one delays the others.
//
// The thread runs only while the ticker has callbacks; it ends by itself when the last one is
// removed and is joined by the next Add or by the destructor, so nothing is left detached.
//
// Thread safety: Add and Remove may be called from any thread, also from inside a callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>

#include "base/mutex.h"

namespace tamblo {

class Ticker {
 public:
  using Id = uint64_t;

  Ticker() = default;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Drops the callbacks left and joins the thread.
  ~Ticker();

  // The program's shared ticker.
  static Ticker& Shared();

  // Runs fn every period on the ticker's thread, the first time one period from now. Returns
  // the id that Remove takes.
  Id Add(std::chrono::nanoseconds period, std::function<void()> fn) EXCLUDES(mu_);
  // Ends the calls of id. Outside the ticker's thread it returns after a running call of id has
  // returned; inside a callback it does not wait. An unknown id does nothing.
  void Remove(Id id) EXCLUDES(mu_);

 private:
  using SteadyClock = std::chrono::steady_clock;
  struct Entry {
    std::chrono::nanoseconds period;
    SteadyClock::time_point next;
    std::function<void()> fn;
  };

  void Run() EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable changed_;  // an entry was added or removed, or a call returned
  std::map<Id, Entry> entries_ GUARDED_BY(mu_);
  Id last_id_ GUARDED_BY(mu_) = 0;
  Id calling_ GUARDED_BY(mu_) = 0;         // the id whose callback runs now, or 0
  bool running_ GUARDED_BY(mu_) = false;   // the thread runs and will see new entries
  bool stopping_ GUARDED_BY(mu_) = false;  // set by the destructor
  std::thread thread_ GUARDED_BY(mu_);
  std::thread::id thread_id_ GUARDED_BY(mu_);
};

}  // namespace tamblo
