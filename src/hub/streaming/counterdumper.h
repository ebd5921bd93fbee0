// CounterDumper: counts events that happen too often to log one by one (packets a processor
// refused, units dropped for a slow reader) and reports the count once a period (1 s), only
// while there is something to report.
//
//   CounterDumper errors;
//   errors.OnReport = [](uint64_t n) { logger::Warning("stream", "{} processing errors", n); };
//   errors.Start();
//   ... errors.Increase(); ...
//   errors.Stop();
//
// Thread safety: Increase and Add may be called from any thread once Start has run, also after
// Stop (counts made after Stop are never reported); they never block. OnReport runs on the
// program's shared ticker thread (base/ticker.h), which serves every dumper, so it must be short
// (a log line). Start and Stop are called by the owner, once each; Stop returns after a running
// OnReport has returned, so no OnReport call happens after it (called from inside an OnReport, it
// does not wait). Destroying a started dumper stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "base/ticker.h"

namespace tamblo::streaming {

class CounterDumper {
 public:
  // period: time between reports; one second outside tests.
  explicit CounterDumper(std::chrono::nanoseconds period = std::chrono::seconds(1))
      : period_(period) {}
  CounterDumper(const CounterDumper&) = delete;
  CounterDumper& operator=(const CounterDumper&) = delete;
  ~CounterDumper() { Stop(); }

  // Called with the count of the last period when it is not zero. Set before Start.
  std::function<void(uint64_t)> OnReport;

  // Resets the count and starts reporting.
  void Start();
  // Ends the reports and waits for a running one; counts since the last report are dropped.
  // Does nothing when not started or already stopped.
  void Stop();
  // Adds 1 to the count.
  void Increase() { counter_.fetch_add(1, std::memory_order_relaxed); }
  // Adds n to the count.
  void Add(uint64_t n) { counter_.fetch_add(n, std::memory_order_relaxed); }

 private:
  void Report();

  const std::chrono::nanoseconds period_;
  std::atomic<uint64_t> counter_{0};  // events since the last report
  Ticker::Id tick_ = 0;               // the ticker's call of Report while started, else 0
};

}  // namespace tamblo::streaming
