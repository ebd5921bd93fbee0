// Context: cancellation, deadline and request-scoped values, passed down every call that may
// wait or that carries per-request facts (the change origin, the open unit of work, the
// analytics source).
//
//   auto [ctx, cancel] = parent.WithTimeout(std::chrono::seconds(10));
//   ... ctx.Wait(delay) ... if (ctx.Done()) return ctx.Err();
//   cancel();
//
// A Context is a cheap, copyable handle; copies share state. Derived contexts end when their
// parent ends. All operations are safe from any thread. Callbacks registered with OnDone run
// once, on the thread that cancels (or right away when the context has already ended), and must
// not block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace tamblo {

namespace errors {
// The error of a context ended by its cancel function: "context canceled".
extern const Error Canceled;
// The error of a context whose deadline passed: "context deadline exceeded".
extern const Error DeadlineExceeded;
}  // namespace errors

using CancelFunc = std::function<void()>;

namespace internal {
struct CancelState;
struct ContextNode;
}  // namespace internal

// Keeps an OnDone callback registered; destroying or resetting it unregisters the callback.
class ContextCallback {
 public:
  ContextCallback() = default;
  ContextCallback(ContextCallback&&) noexcept = default;
  ContextCallback& operator=(ContextCallback&& other) noexcept;
  ContextCallback(const ContextCallback&) = delete;
  ContextCallback& operator=(const ContextCallback&) = delete;
  ~ContextCallback() { Reset(); }

  // Unregisters the callback; returns true when it had not run yet (it never will now).
  bool Reset();

 private:
  friend class Context;
  ContextCallback(std::weak_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never ends, no values. A default-constructed Context is the same.
  Context();
  static Context Background() { return Context(); }

  // A child that ends when cancel is called or the parent ends.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that also ends at the deadline (or the parent's, when earlier).
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(std::chrono::nanoseconds timeout) const;
  // The same values, but it never ends (for work that must outlive a request).
  Context WithoutCancel() const;

  // A child carrying value under the key type K (a struct with `using type = ...;`).
  template <class K>
  Context WithValue(typename K::type value) const {
    return WithValueImpl(std::type_index(typeid(K)),
                         std::make_shared<const typename K::type>(std::move(value)));
  }
  // The nearest value stored under K, or nullptr.
  template <class K>
  const typename K::type* Value() const {
    return static_cast<const typename K::type*>(ValueImpl(std::type_index(typeid(K))));
  }

  // True once the context has ended.
  bool Done() const;
  // Why it ended (Canceled or DeadlineExceeded); an error-free Status while it runs.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or timeout passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Runs fn once when the context ends (at once when it already has). Never-ending contexts
  // never run it.
  [[nodiscard]] ContextCallback OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  Context WithValueImpl(std::type_index key, std::shared_ptr<const void> value) const;
  const void* ValueImpl(std::type_index key) const;
  std::pair<Context, CancelFunc> Derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

}  // namespace tamblo
