// The process log: one leveled, component-tagged log that every module writes through.
//
//   logger::Info("config", "Configuration initialized with:{}", table);
//
// Formats are fmt format strings checked at compile time; a disabled level costs one atomic
// comparison and formats nothing. Before Initialize, lines go to standard error in a plain form
// ("2025-03-07 14:05:09.042 INFO message tag=config"). Initialize runs once during start-up and
// chooses the line format (handler.h) and the outputs (standard output, the rotating app.log in
// the log folder, both, or none); afterwards any thread may log at any time, and lines from
// different threads never interleave. Logging never fails its caller: a line that cannot be
// written is dropped.
//
// The same folder holds the database layer's log bridge (sql_logger.h), the redaction of secrets
// before they are logged (redact.h) and the crash report writer (crash.h).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "hub/logger/handler.h"

namespace tamblo::logger {

using Level = int;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarning = 4;
inline constexpr Level kError = 8;

struct LogOptions {
  bool Console = false;         // write to standard output
  bool File = false;            // write to the rotating app.log in Dir
  std::string Dir;              // log folder
  int MaxSizeMB = 100;          // app.log is rotated before it would grow past this size
  int MaxBackups = 30;          // rotated files kept
  int MaxAgeDays = 90;          // rotated files older than this are removed
  logger::Level Level = kInfo;  // minimum level written
  bool LocalTime = true;        // rotated file names carry local time instead of UTC
  bool Compress = true;         // rotated files are gzip-compressed
  bool JSON = false;            // one JSON record per line instead of text lines
};

// Sets up the process log; fails only when the log folder cannot be created
// ("failed to create log directory: ..."), leaving the log as it was. With File set it prints
// "Log file: PATH" to standard output. With Console and File both set, a line that cannot be
// written to the console still goes to app.log.
Status Initialize(const LogOptions& options);

// "debug", "info", "warning", "error" in any letter case; anything else (also "warn") is info.
Level ParseLevel(std::string_view name);

// The path of app.log chosen by the last successful Initialize with File set, else empty.
std::string LogFilePath();

namespace internal {
extern std::atomic<int> g_min_level;

// A format string together with the location of the logging call.
template <class... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> format;
  std::source_location location;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatWithLocation(const S& s,  // NOLINT: implicit by design
                               std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
};

void Write(Level level, std::string_view tag, std::string&& message,
           const std::source_location& location);

// Makes handler the process log's handler and returns the previous one (nullptr: the default
// standard-error form). For tests that read what was logged; production code uses Initialize.
std::shared_ptr<Handler> ReplaceHandler(std::shared_ptr<Handler> handler);
}  // namespace internal

// True when a line of this level would be written.
inline bool Enabled(Level level) {
  return level >= internal::g_min_level.load(std::memory_order_relaxed);
}

// The single entry point; the level wrappers below pass through to it.
template <class... Args>
void LogMsg(Level level, std::string_view tag,
            internal::FormatWithLocation<std::type_identity_t<Args>...> format, Args&&... args) {
  if (!Enabled(level)) return;
  internal::Write(level, tag, fmt::format(format.format, std::forward<Args>(args)...),
                  format.location);
}

template <class... Args>
void Debug(std::string_view tag, internal::FormatWithLocation<std::type_identity_t<Args>...> format,
           Args&&... args) {
  LogMsg<Args...>(kDebug, tag, format, std::forward<Args>(args)...);
}
template <class... Args>
void Info(std::string_view tag, internal::FormatWithLocation<std::type_identity_t<Args>...> format,
          Args&&... args) {
  LogMsg<Args...>(kInfo, tag, format, std::forward<Args>(args)...);
}
template <class... Args>
void Warning(std::string_view tag,
             internal::FormatWithLocation<std::type_identity_t<Args>...> format, Args&&... args) {
  LogMsg<Args...>(kWarning, tag, format, std::forward<Args>(args)...);
}
template <class... Args>
void Error(std::string_view tag, internal::FormatWithLocation<std::type_identity_t<Args>...> format,
           Args&&... args) {
  LogMsg<Args...>(kError, tag, format, std::forward<Args>(args)...);
}

}  // namespace tamblo::logger
