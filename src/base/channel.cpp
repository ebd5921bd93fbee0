#include "base/channel.h"

namespace tamblo {

bool Event::Set() {
  // Notifying under the lock lets a waiter destroy the event as soon as it wakes.
  std::lock_guard lock(mu_);
  if (set_) return false;
  set_ = true;
  cv_.notify_all();
  return true;
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool Event::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

bool Event::Wait(const Context& ctx) const {
  auto wake = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_ || ctx.Done(); });
  return set_;
}

}  // namespace tamblo
