/*
 * A context is a chain of nodes that do not change once built: a value node shares the
 * cancellation state of its parent, while a cancellable child gets its own state and registers a
 * callback with the parent's. Cancelling marks the state done, wakes the blocked waiters, then
 * runs the callbacks in order of registration, which carries the end and its reason down the tree.
 * Callbacks and timers refer to child states weakly, so neither a long-lived parent nor a distant
 * deadline keeps an abandoned child alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace tamblo {

namespace errors {
const Error Canceled = New("context canceled");
const Error DeadlineExceeded = New("context deadline exceeded");
}  // namespace errors

namespace internal {

// The cancellation state shared by a cancellable context and its value-only descendants.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  // Ids start at 1 because 0 stands for "not registered" and, in running_id, for "nothing
  // running".
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by Cancel, so that unregistering it waits for it to finish.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  Timer deadline_timer;
  ContextCallback parent_link;

  void Cancel(const Error& why) {
    std::unique_lock lock(mu);
    // The first reason wins. A later call returns at once, even while the first is still running
    // callbacks.
    if (done) return;
    done = true;
    err = why;
    cv.notify_all();
    // Starts again from the first entry each time, because the map can shrink while the lock is
    // released: if callback 1 resets the handle of callback 2, callback 2 never runs. Nothing can
    // be added once done is set.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      running_id = id;
      running_thread = std::this_thread::get_id();
      // Callbacks may query this context or reset their handles, which locks mu again.
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
    Timer timer = deadline_timer;
    lock.unlock();
    timer.Stop();
  }

  // Registers fn; returns 0 when the state has ended (fn was not registered).
  uint64_t Register(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (done) return 0;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  bool Unregister(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return true;
    // Waiting for the running callback lets the caller destroy whatever it captured as soon as
    // this returns. The thread that runs the callback must not wait, as it would be waiting for
    // itself.
    if (running_thread != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return running_id != id; });
    }
    return false;
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellation state; null: never ends
  std::optional<std::type_index> key;
  std::shared_ptr<const void> value;
};

}  // namespace internal

ContextCallback& ContextCallback::operator=(ContextCallback&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    // Leaves the source empty, so its destructor does not unregister the callback that now belongs
    // to this handle.
    other.id_ = 0;
  }
  return *this;
}

bool ContextCallback::Reset() {
  if (id_ == 0) return false;
  uint64_t id = id_;
  id_ = 0;
  auto state = state_.lock();
  state_.reset();
  return state && state->Unregister(id);
}

Context::Context() : node_(std::make_shared<const internal::ContextNode>()) {}

std::pair<Context, CancelFunc> Context::Derive(
    std::optional<Clock::time_point> deadline) const {
  auto state = std::make_shared<internal::CancelState>();
  const auto& parent_state = node_->cancel;
  if (parent_state) {
    std::lock_guard lock(parent_state->mu);
    // The earlier deadline wins: under a parent with 10s left, a child asking for 1h gets the 10s.
    if (parent_state->deadline && (!deadline || *parent_state->deadline < *deadline)) {
      deadline = parent_state->deadline;
    }
  }
  state->deadline = deadline;

  auto node = std::make_shared<internal::ContextNode>();
  node->parent = node_;
  node->cancel = state;
  Context child(std::move(node));

  std::weak_ptr<internal::CancelState> weak = state;
  if (parent_state) {
    std::weak_ptr<internal::CancelState> weak_parent = parent_state;
    // Holding the parent strongly here would make its state own itself through its callbacks. Its
    // err can be read without the lock, because this runs inside the parent's Cancel after err was
    // set, and err is not changed again.
    uint64_t id = parent_state->Register([weak, weak_parent] {
      auto s = weak.lock();
      auto p = weak_parent.lock();
      if (s && p) s->Cancel(p->err.value_or(errors::Canceled));
    });
    // The parent ended before the registration, so no callback will come; the child is ended here
    // with the parent's reason.
    if (id == 0) {
      std::optional<Error> why;
      {
        std::lock_guard lock(parent_state->mu);
        why = parent_state->err;
      }
      state->Cancel(why.value_or(errors::Canceled));
    } else {
      // Kept in the child's state, so that destroying the state also removes its callback from the
      // parent.
      state->parent_link = ContextCallback(parent_state, id);
    }
  }
  if (deadline && !child.Done()) {
    auto now = Clock::now();
    // A deadline that has already passed ends the child before it is returned, without starting a
    // timer.
    if (*deadline <= now) {
      state->Cancel(errors::DeadlineExceeded);
    } else {
      Timer timer = AfterFunc(*deadline - now, [weak] {
        if (auto s = weak.lock()) s->Cancel(errors::DeadlineExceeded);
      });
      std::lock_guard lock(state->mu);
      state->deadline_timer = timer;
    }
  }
  CancelFunc cancel = [state] {
    state->Cancel(errors::Canceled);
    // The link is moved out under the lock but reset after it. Reset may wait for the parent's
    // callback, which needs this same mutex to cancel the child, so resetting under the lock could
    // deadlock.
    ContextCallback link;
    {
      std::lock_guard lock(state->mu);
      link = std::move(state->parent_link);
    }
    link.Reset();
  };
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return Derive(std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  return Derive(deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return Derive(Clock::now() + timeout);
}

// Leaves the cancellation state null, while the parent pointer keeps the inherited values
// reachable.
Context Context::WithoutCancel() const {
  auto node = std::make_shared<internal::ContextNode>();
  node->parent = node_;
  return Context(std::move(node));
}

Context Context::WithValueImpl(std::type_index key, std::shared_ptr<const void> value) const {
  auto node = std::make_shared<internal::ContextNode>();
  node->parent = node_;
  node->cancel = node_->cancel;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

const void* Context::ValueImpl(std::type_index key) const {
  // Goes from this node towards the root, so the value set last on the path hides older ones under
  // the same key.
  for (const internal::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key && *n->key == key) return n->value.get();
  }
  return nullptr;
}

bool Context::Done() const {
  const auto& state = node_->cancel;
  if (!state) return false;
  std::lock_guard lock(state->mu);
  return state->done;
}

Status Context::Err() const {
  const auto& state = node_->cancel;
  if (!state) return OkStatus();
  std::lock_guard lock(state->mu);
  if (!state->err) return OkStatus();
  return *state->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  const auto& state = node_->cancel;
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mu);
  return state->deadline;
}

void Context::Wait() const {
  const auto& state = node_->cancel;
  if (!state) {
    // A context that never ends: block for good, as the caller asked.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  const auto& state = node_->cancel;
  if (!state) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state->mu);
  // Returns done as it stands when the wait ends, so a context that ends right at the timeout
  // still counts as ended.
  return state->cv.wait_for(lock, timeout, [&] { return state->done; });
}

ContextCallback Context::OnDone(std::function<void()> fn) const {
  const auto& state = node_->cancel;
  if (!state) return {};
  // fn is copied rather than moved because it is still needed when the state has already ended; it
  // then runs on the calling thread with no lock held.
  uint64_t id = state->Register(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return ContextCallback(state, id);
}

}  // namespace tamblo
