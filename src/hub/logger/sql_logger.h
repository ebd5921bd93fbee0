// The database layer's log: its own log calls and one trace line per statement, written to the
// process log under the tag "database".
//
//   SQLLogger sql = NewSQLLogger(database::ErrRecordNotFound);
//   auto begin = clock.Now();
//   Status st = RunStatement(...);
//   sql.Trace(ctx, begin, [&] { return SQLTrace{statement_text, rows_affected}; }, st);
//
// With the installed settings (LogLevel 2) only failed statements are logged. A SQLLogger is a
// small value: copies are independent, and a const one may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "hub/logger/logger.h"

namespace tamblo::logger {

// The tag of every line of the database log.
inline constexpr std::string_view kSQLTag = "database";

// What Trace asks of a statement: its text and the rows it affected (-1 when not known).
struct SQLTrace {
  std::string sql;
  int64_t rows = -1;
};

class SQLLogger {
 public:
  // The database layer's levels.
  static constexpr int kSilent = 1;
  static constexpr int kErrorLevel = 2;
  static constexpr int kWarnLevel = 3;
  static constexpr int kInfoLevel = 4;

  int LogLevel = kErrorLevel;
  Duration SlowThreshold = std::chrono::milliseconds(200);  // 0 turns slow-statement lines off
  bool Colorful = true;  // kept for the database layer; lines are never coloured
  bool IgnoreRecordNotFoundError = false;
  // The database layer's "record not found" error; a statement failing with it (at any depth)
  // is not logged when IgnoreRecordNotFoundError is set.
  std::optional<tamblo::Error> RecordNotFound;
  // Time source of the elapsed time; SystemClock() when null.
  Clock* clock = nullptr;

  // A copy with LogLevel set to level.
  SQLLogger LogMode(int level) const {
    SQLLogger copy = *this;
    copy.LogLevel = level;
    return copy;
  }

  // The database layer's own lines at info, warning and error level, written while LogLevel is
  // at least 4, 3 and 2 respectively.
  template <class... Args>
  void Info(const Context&, internal::FormatWithLocation<std::type_identity_t<Args>...> format,
            Args&&... args) const {
    if (LogLevel >= kInfoLevel)
      LogMsg<Args...>(kInfo, kSQLTag, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(const Context&, internal::FormatWithLocation<std::type_identity_t<Args>...> format,
            Args&&... args) const {
    if (LogLevel >= kWarnLevel) {
      LogMsg<Args...>(kWarning, kSQLTag, format, std::forward<Args>(args)...);
    }
  }
  template <class... Args>
  void Error(const Context&, internal::FormatWithLocation<std::type_identity_t<Args>...> format,
             Args&&... args) const {
    if (LogLevel >= kErrorLevel) {
      LogMsg<Args...>(kError, kSQLTag, format, std::forward<Args>(args)...);
    }
  }

  // One line about a finished statement that began at begin and ended with err, the first that
  // applies: an error line for a failed statement (LogLevel >= 2; a "record not found" failure
  // only without IgnoreRecordNotFoundError), a warning for a statement slower than SlowThreshold
  // (LogLevel >= 3), or an info line (LogLevel 4). Nothing at LogLevel 1 or below.
  void Trace(const Context& ctx, Time begin, const std::function<SQLTrace()>& statement,
             const Status& err,
             std::source_location location = std::source_location::current()) const;
};

// The bridge as the database layer installs it: LogLevel 2, SlowThreshold 200ms, Colorful on,
// IgnoreRecordNotFoundError off, recognising record_not_found as the "record not found" error.
SQLLogger NewSQLLogger(std::optional<tamblo::Error> record_not_found = std::nullopt);

}  // namespace tamblo::logger
