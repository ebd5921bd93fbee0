// The sink that log lines are written to.
//
// A Writer takes whole chunks of bytes (one log line, one crash block) and writes each one
// completely or reports why it could not. Implementations say in their own header whether they
// may be shared between threads; every writer in this folder may.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tamblo::platform::logfile {

class Writer {
 public:
  virtual ~Writer() = default;

  // Writes all of data, or returns the error that stopped it.
  virtual Status Write(std::string_view data) = 0;
};

}  // namespace tamblo::platform::logfile
