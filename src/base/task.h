// Owned background tasks. Every thread of the program belongs to the service that started it and
// is joined when that service stops; nothing is detached.
//
//   task_ = Task::Start("analytics", ctx, [this](const Context& ctx) { Loop(ctx); });
//   ...
//   task_.Stop();  // cancels the task's context and joins it
//
// The threads of Task and TaskGroup each have an alternate signal stack (base/signal_stack.h),
// so that a stack overflow in one is still reported as a crash.
//
// A Task is move-only; destroying a running Task stops it. Start, Cancel, Stop and Join are to
// be called by the owner, not concurrently with each other.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"

namespace tamblo {

class Task {
 public:
  Task() = default;
  Task(Task&& other) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Stop(); }

  // Runs fn on a new thread named name (at most 15 characters show) with a child of parent that
  // ends when the task is cancelled.
  static Task Start(std::string_view name, const Context& parent,
                    std::function<void(const Context&)> fn);

  // Ends the task's context; the task returns when it notices.
  void Cancel();
  // Waits for the task to return.
  void Join();
  // Cancel, then Join.
  void Stop() {
    Cancel();
    Join();
  }
  // True between Start and Join.
  bool Joinable() const { return thread_.joinable(); }
  // True once fn has returned.
  bool Finished() const { return finished_ && finished_->load(); }

 private:
  std::thread thread_;
  CancelFunc cancel_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// A set of tasks started one by one and waited for together (one task per request, per run of a
// job, ...). Finished threads are joined as new ones start. Safe from any thread.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::string_view name, std::function<void()> fn);
  // Blocks until every task started so far has returned.
  void Wait();
  // Number of tasks not yet returned.
  size_t Running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Names the calling thread (shown by debuggers and `top -H`); longer names are cut to 15 bytes.
void SetThreadName(std::string_view name);

}  // namespace tamblo
