/*
 * Runs functions on named threads, singly through Task or as a set through TaskGroup. Each thread
 * body installs its signal stack, sets its name, runs the function and then raises a shared atomic
 * flag, which shows completion without a join. Task adds a context to cancel by; TaskGroup lists
 * its threads under a mutex and joins them outside it.
 */
#include "base/task.h"

#include <pthread.h>

#include "base/signal_stack.h"

namespace tamblo {

void SetThreadName(std::string_view name) {
  // Linux refuses names over 16 bytes including the terminator, which the copy supplies.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread calls std::terminate, so the current task is ended
    // first.
    Stop();
    thread_ = std::move(other.thread_);
    cancel_ = std::move(other.cancel_);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

Task Task::Start(std::string_view name, const Context& parent,
                 std::function<void(const Context&)> fn) {
  Task task;
  auto [ctx, cancel] = parent.WithCancel();
  task.cancel_ = std::move(cancel);
  task.finished_ = std::make_shared<std::atomic<bool>>(false);
  task.thread_ = std::thread([name = std::string(name), ctx = std::move(ctx), fn = std::move(fn),
                              finished = task.finished_] {
    ThreadSignalStack signal_stack;
    SetThreadName(name);
    fn(ctx);
    finished->store(true);
  });
  return task;
}

void Task::Cancel() {
  if (cancel_) cancel_();
}

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

void TaskGroup::Go(std::string_view name, std::function<void()> fn) {
  std::vector<std::thread> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Only threads whose flag is up are collected, so the joins below wait just for their last
      // steps.
      if (it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    entries_.push_back(Entry{std::thread([name = std::string(name), fn = std::move(fn), done] {
                               ThreadSignalStack signal_stack;
                               SetThreadName(name);
                               fn();
                               done->store(true);
                             }),
                             done});
  }
  for (auto& t : finished) t.join();
}

void TaskGroup::Wait() {
  // Loops because tasks may call Go while the joins run; the lock is free during them.
  for (;;) {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mu_);
      entries.swap(entries_);
    }
    if (entries.empty()) return;
    for (auto& e : entries) {
      if (e.thread.joinable()) e.thread.join();
    }
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& e : entries_) n += e.done->load() ? 0 : 1;
  return n;
}

}  // namespace tamblo
