#include "hub/streaming/counterdumper.h"

#include "base/task.h"

namespace tamblo::streaming {

void CounterDumper::Start() {
  counter_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    terminate_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void CounterDumper::Stop() {
  {
    std::lock_guard lock(mu_);
    terminate_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CounterDumper::Run() {
  SetThreadName("counterdumper");
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + period_;
  std::unique_lock lock(mu_);
  while (true) {
    if (cv_.wait_until(lock, next, [this] { return terminate_; })) return;
    lock.unlock();
    uint64_t n = counter_.exchange(0, std::memory_order_relaxed);
    if (n != 0 && OnReport) OnReport(n);
    // Like a ticker, ticks missed while a report ran are skipped, not caught up.
    next += period_;
    auto now = Clock::now();
    if (next <= now) next = now + period_;
    lock.lock();
  }
}

}  // namespace tamblo::streaming
