/*
 * Counts events in an atomic that a shared ticker empties once a period, passing on what it found.
 */
#include "hub/streaming/counterdumper.h"

namespace tamblo::streaming {

void CounterDumper::Start() {
  counter_.store(0, std::memory_order_relaxed);
  tick_ = Ticker::Shared().Add(period_, [this] { Report(); });
}

void CounterDumper::Stop() {
  if (tick_ == 0) return;
  Ticker::Shared().Remove(tick_);
  tick_ = 0;
}

void CounterDumper::Report() {
  // Reading and resetting are one step, so an event counted meanwhile goes into this report or the
  // next.
  uint64_t n = counter_.exchange(0, std::memory_order_relaxed);
  if (n != 0 && OnReport) OnReport(n);
}

}  // namespace tamblo::streaming
