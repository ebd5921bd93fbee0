#include "hub/api/login_throttle.h"

#include <algorithm>
#include <utility>

namespace tamblo::api {

std::string SourceIP(std::string_view remote_address) {
  if (remote_address.starts_with('[')) {
    size_t close = remote_address.find(']');
    if (close != std::string_view::npos) return std::string(remote_address.substr(1, close - 1));
    return std::string(remote_address);
  }
  size_t colon = remote_address.find(':');
  // More than one colon without brackets: an IPv6 address without a port.
  if (colon == std::string_view::npos || remote_address.find(':', colon + 1) != std::string::npos) {
    return std::string(remote_address);
  }
  return std::string(remote_address.substr(0, colon));
}

// ---- Attempt ----

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : admitted_(other.admitted_),
      throttle_(std::exchange(other.throttle_, nullptr)),
      source_(std::move(other.source_)),
      retry_after_(other.retry_after_) {}

LoginThrottle::Attempt::~Attempt() {
  if (throttle_ != nullptr) throttle_->Release(source_);
}

Duration LoginThrottle::Attempt::Failed() {
  if (throttle_ == nullptr) return Duration::zero();
  return std::exchange(throttle_, nullptr)->Fail(source_);
}

void LoginThrottle::Attempt::Succeeded() {
  if (throttle_ != nullptr) std::exchange(throttle_, nullptr)->Succeed(source_);
}

// ---- LoginThrottle ----

LoginThrottle::LoginThrottle(const Clock& clock) : LoginThrottle(clock, Limits()) {}

LoginThrottle::LoginThrottle(const Clock& clock, Limits limits)
    : clock_(clock), limits_(std::move(limits)) {}

LoginThrottle::Attempt LoginThrottle::Begin(const std::string& source) {
  MutexLock lock(mu_);
  const Time now = clock_.Now();
  ForgetIdle(now);
  if (auto it = Find(source, now); it != records_.end()) {
    const Record& r = it->second;
    if (now < r.locked_until) return Attempt(r.locked_until - now);
    const int left = std::max(limits_.free_failures - r.failures, 1);
    if (r.running >= left) return Attempt(limits_.busy_retry);
  }
  ++Held(source, now).running;
  return Attempt(this, source);
}

size_t LoginThrottle::size() const {
  MutexLock lock(mu_);
  return records_.size();
}

Duration LoginThrottle::Fail(const std::string& source) {
  MutexLock lock(mu_);
  const Time now = clock_.Now();
  // The record may have been dropped while the attempt ran; the failure then starts a new one.
  Record& r = Held(source, now);
  r.running = std::max(r.running - 1, 0);
  ++r.failures;
  Touch(r, now);
  if (r.failures < limits_.free_failures) return Duration::zero();
  r.lockout = r.failures == limits_.free_failures ? limits_.first_lockout
                                                  : std::min(2 * r.lockout, limits_.max_lockout);
  r.locked_until = now + r.lockout;
  return r.lockout;
}

void LoginThrottle::Succeed(const std::string& source) {
  MutexLock lock(mu_);
  if (auto it = records_.find(source); it != records_.end()) Forget(it);
}

void LoginThrottle::Release(const std::string& source) {
  MutexLock lock(mu_);
  auto it = Find(source, clock_.Now());
  if (it == records_.end()) return;
  Record& r = it->second;
  r.running = std::max(r.running - 1, 0);
  if (r.running == 0 && r.failures == 0) Forget(it);
}

LoginThrottle::Records::iterator LoginThrottle::Find(const std::string& source, Time now) {
  auto it = records_.find(source);
  if (it == records_.end() || !Idle(it->second, now)) return it;
  Forget(it);
  return records_.end();
}

LoginThrottle::Record& LoginThrottle::Held(const std::string& source, Time now) {
  if (auto it = Find(source, now); it != records_.end()) return it->second;
  ForgetIdle(now);
  while (!order_.empty() && records_.size() >= std::max<size_t>(limits_.max_sources, 1)) {
    Forget(records_.find(order_.front()));
  }
  Record& r = records_[source];
  r.place = order_.insert(order_.end(), source);
  r.touched = now;
  return r;
}

bool LoginThrottle::Idle(const Record& record, Time now) const {
  return now - std::max(record.touched, record.locked_until) >= limits_.forget_after;
}

void LoginThrottle::Touch(Record& record, Time now) {
  record.touched = now;
  order_.splice(order_.end(), order_, record.place);
}

void LoginThrottle::Forget(Records::iterator it) {
  order_.erase(it->second.place);
  records_.erase(it);
}

void LoginThrottle::ForgetIdle(Time now) {
  while (!order_.empty()) {
    auto it = records_.find(order_.front());
    if (!Idle(it->second, now)) return;
    Forget(it);
  }
}

}  // namespace tamblo::api
