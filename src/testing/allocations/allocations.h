// Allocations counted per thread, for tests that pin what a receive path allocates in steady
// state. A test executable linked with tamblo_testing_allocations has the global operator new and
// delete replaced (counting_allocator.cpp): every allocation through them on a thread adds one
// to that thread's count.
#pragma once

#include <cstdint>

namespace tamblo::testing::allocations {

// The allocations made so far on the calling thread.
uint64_t OfThisThread();

}  // namespace tamblo::testing::allocations
