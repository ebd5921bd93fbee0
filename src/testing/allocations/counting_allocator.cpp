// The counting allocator of a test executable (allocations.h): every operator new goes to
// malloc and is counted for the calling thread.
#include <cstdlib>
#include <new>

#include "testing/allocations/allocations.h"

static thread_local uint64_t allocations_of_this_thread = 0;

namespace tamblo::testing::allocations {

uint64_t OfThisThread() { return allocations_of_this_thread; }

}  // namespace tamblo::testing::allocations

void* operator new(size_t size) {
  ++allocations_of_this_thread;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  ++allocations_of_this_thread;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& nt) noexcept {
  return operator new(size, nt);
}
// The compiler cannot see that these frees pair with the mallocs above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
