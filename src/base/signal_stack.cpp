#include "base/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace tamblo {
namespace {

// Room for a crash handler's frames, the unwinder's and a sanitizer runtime's.
constexpr size_t kSignalStackSize = 64 * 1024;

}  // namespace

ThreadSignalStack::ThreadSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t usable = (std::max<size_t>(kSignalStackSize, SIGSTKSZ) + page - 1) / page * page;
  void* mapping = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // The lowest page stays unusable, so that a handler overflowing the signal stack faults
  // instead of writing over whatever lies below it.
  ::mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = usable;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, usable + page);
    return;
  }
  mapping_ = mapping;
  mapping_size_ = usable + page;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (mapping_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(mapping_, mapping_size_);
}

}  // namespace tamblo
