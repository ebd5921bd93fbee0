// An alternate signal stack for the calling thread, so that the handler of a fatal signal can
// still run when the thread has overflowed its own stack (the crash report of a stack overflow).
//
//   std::thread([] {
//     ThreadSignalStack signal_stack;  // first thing in the thread's body
//     ...
//   });
//
// A thread starts without one; the threads of base/task.h and the network loop make theirs. A
// thread that has one already (the main thread after the fatal-signal handlers were installed,
// or one a sanitizer runtime gave it) keeps it, and the object does nothing. The stack is mapped
// memory with a guard page below it, not heap memory, and is unmapped when the object ends.
// Made and destroyed on the thread it serves; not to be shared.
#pragma once

#include <cstddef>

namespace tamblo {

class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  // Whether this object installed the thread's signal stack (false when the thread had one, or
  // the memory could not be mapped).
  bool installed() const { return mapping_ != nullptr; }

 private:
  void* mapping_ = nullptr;  // the guard page and the stack above it; null when not installed
  size_t mapping_size_ = 0;
};

}  // namespace tamblo
