#include "hub/logger/sql_logger.h"

namespace tamblo::logger {

void SQLLogger::Trace(const Context&, Time begin, const std::function<SQLTrace()>& statement,
                      const Status& err, std::source_location location) const {
  if (LogLevel <= kSilent) return;
  Clock& c = clock != nullptr ? *clock : SystemClock();
  const Duration elapsed = c.Since(begin);
  const SQLTrace trace = statement ? statement() : SQLTrace{};
  const double ms = static_cast<double>(elapsed.count()) / 1e6;

  auto write = [&](Level level, std::string message) {
    if (Enabled(level)) internal::Write(level, kSQLTag, std::move(message), location);
  };

  const bool not_found = !err && RecordNotFound && errors::Is(err.error(), *RecordNotFound);
  if (!err && LogLevel >= kErrorLevel && (!not_found || !IgnoreRecordNotFoundError)) {
    if (trace.rows == -1) {
      write(kError,
            fmt::format("Error: {} | Elapsed: {:.3f}ms | SQL: {}", err.error(), ms, trace.sql));
    } else {
      write(kError, fmt::format("Error: {} | Elapsed: {:.3f}ms | Rows: {} | SQL: {}", err.error(),
                                ms, trace.rows, trace.sql));
    }
    return;
  }
  if (elapsed > SlowThreshold && SlowThreshold != Duration::zero() && LogLevel >= kWarnLevel) {
    std::string slow = fmt::format("SLOW SQL >= {}", text::FormatDuration(SlowThreshold));
    if (trace.rows == -1) {
      write(kWarning, fmt::format("{} | Elapsed: {:.3f}ms | SQL: {}", slow, ms, trace.sql));
    } else {
      write(kWarning, fmt::format("{} | Elapsed: {:.3f}ms | Rows: {} | SQL: {}", slow, ms,
                                  trace.rows, trace.sql));
    }
    return;
  }
  if (LogLevel == kInfoLevel) {
    if (trace.rows == -1) {
      write(kInfo, fmt::format("Elapsed: {:.3f}ms | SQL: {}", ms, trace.sql));
    } else {
      write(kInfo,
            fmt::format("Elapsed: {:.3f}ms | Rows: {} | SQL: {}", ms, trace.rows, trace.sql));
    }
  }
}

SQLLogger NewSQLLogger(std::optional<tamblo::Error> record_not_found) {
  SQLLogger logger;
  logger.RecordNotFound = std::move(record_not_found);
  return logger;
}

}  // namespace tamblo::logger
