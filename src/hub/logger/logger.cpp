// Placeholder implementation until the full logger lands: lines go to standard error.
#include "hub/logger/logger.h"

#include <cstdio>

namespace tamblo::logger {
namespace internal {
std::atomic<int> g_min_level{kInfo};

void Write(Level level, std::string_view tag, std::string&& message,
           const std::source_location&) {
  fmt::print(stderr, "level={} tag={} msg={}\n", level, tag, message);
}
}  // namespace internal

Status Initialize(const LogOptions& options) {
  internal::g_min_level.store(options.Level);
  return OkStatus();
}

Level ParseLevel(std::string_view) { return kInfo; }
std::string LogFilePath() { return {}; }

}  // namespace tamblo::logger
