// Allocations counted per thread, for tests that pin what a receive path allocates in steady
// state. The test binary replaces the global operator new and delete (allocations_test.cpp):
// every allocation through them on a thread adds one to that thread's count.
#pragma once

#include <cstdint>

namespace tamblo::platform::rtsp::testing_allocations {

// The allocations made so far on the calling thread.
uint64_t OfThisThread();

}  // namespace tamblo::platform::rtsp::testing_allocations
