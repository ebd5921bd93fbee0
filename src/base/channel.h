// Channel<T>: a bounded, thread-safe queue between tasks.
//
// Producers that must never wait use TrySend, which drops the item when the queue is full (the
// fan-out rule of the whole program). Receivers block with a context or a timeout. Close is
// idempotent: the first call wins, later calls return false; receivers drain what is queued and
// then see kClosed. Capacity is at least 1; a signal without data is an Event.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace tamblo {

enum class RecvStatus {
  kOk,        // an item was received
  kClosed,    // the channel is closed and drained
  kTimeout,   // the timeout passed first
  kCanceled,  // the context ended first
};

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues item unless the channel is full or closed; never waits. Returns whether it was queued.
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for room until ctx ends or the channel closes. Returns whether it was queued.
  bool Send(T item, const Context& ctx) {
    auto wake = ctx.OnDone([this] { WakeAll(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for room at most timeout. Returns whether it was queued.
  bool SendFor(T item, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    not_full_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Blocks for the next item; nullopt once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked(lock);
  }

  // Blocks for the next item until ctx ends.
  RecvStatus Receive(T* out, const Context& ctx) {
    auto wake = ctx.OnDone([this] { WakeAll(); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Done(); });
    if (!items_.empty()) return Deliver(out, lock);
    return closed_ ? RecvStatus::kClosed : RecvStatus::kCanceled;
  }

  // Blocks for the next item at most timeout.
  RecvStatus ReceiveFor(T* out, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    if (!items_.empty()) return Deliver(out, lock);
    return closed_ ? RecvStatus::kClosed : RecvStatus::kTimeout;
  }

  // The next item when one is queued; never waits.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked(lock);
  }

  // Closes the channel; returns true for the call that closed it.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // Wakes every waiter so it re-checks its context. Notifying under the lock orders the wake-up
  // after a waiter's predicate check and keeps the channel alive until the call returns.
  void WakeAll() {
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  std::optional<T> PopLocked(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }
  RecvStatus Deliver(T* out, std::unique_lock<std::mutex>&) {
    *out = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return RecvStatus::kOk;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A one-shot signal: Set once, then every waiter (present and future) passes.
class Event {
 public:
  // Sets the event; returns true for the call that set it.
  bool Set();
  bool IsSet() const;
  void Wait() const;
  // True when set within timeout.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // True when set before ctx ended.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace tamblo
