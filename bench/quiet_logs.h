// The log level of the benchmarks that run the hub's own services and repositories.
#pragma once

#include "hub/logger/logger.h"

namespace tamblo::bench {

// From the first call on, only warnings and errors (a dropped event, a failed statement) reach
// the console, so that the benchmark's table stays readable. Safe to call from every benchmark.
inline void QuietLogs() {
  static const bool once = [] {
    (void)logger::Initialize({.Console = true, .Level = logger::kWarning});
    return true;
  }();
  (void)once;
}

}  // namespace tamblo::bench
