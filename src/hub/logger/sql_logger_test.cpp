#include "hub/logger/sql_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace tamblo::logger {
namespace {
using namespace std::chrono_literals;

struct Line {
  Level level;
  std::string tag;
  std::string message;
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) {
  *os << "{" << l.level << ", " << l.tag << ", \"" << l.message << "\"}";
}

class RecordingHandler : public Handler {
 public:
  Status Handle(const Record& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back({r.level, std::string(r.tag), std::string(r.message)});
    return OkStatus();
  }
  std::vector<Line> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

const tamblo::Error kNotFound = errors::New("record not found");

class SQLLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::g_min_level.store(kDebug);
    internal::ReplaceHandler(handler_);
  }
  void TearDown() override {
    internal::ReplaceHandler(nullptr);
    internal::g_min_level.store(kInfo);
  }

  // Traces a statement that took elapsed and ended with err.
  void Trace(const SQLLogger& sql, Duration elapsed, int64_t rows, const Status& err) {
    Time begin = clock_.Now();
    clock_.Advance(elapsed);
    SQLLogger copy = sql;
    copy.clock = &clock_;
    copy.Trace(
        Context(), begin,
        [&] {
          return SQLTrace{"SELECT * FROM `devices`", rows};
        },
        err);
  }

  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  FakeClock clock_;
};

TEST_F(SQLLoggerTest, NewSQLLoggerDefaults) {
  SQLLogger sql = NewSQLLogger(kNotFound);
  EXPECT_EQ(sql.LogLevel, 2);
  EXPECT_EQ(sql.SlowThreshold, 200ms);
  EXPECT_TRUE(sql.Colorful);
  EXPECT_FALSE(sql.IgnoreRecordNotFoundError);
  ASSERT_TRUE(sql.RecordNotFound.has_value());
  EXPECT_TRUE(sql.RecordNotFound->SameAs(kNotFound));

  SQLLogger info = sql.LogMode(4);
  EXPECT_EQ(info.LogLevel, 4);
  EXPECT_EQ(sql.LogLevel, 2);
  EXPECT_EQ(info.SlowThreshold, 200ms);
  EXPECT_TRUE(info.RecordNotFound->SameAs(kNotFound));
}

TEST_F(SQLLoggerTest, TraceTable) {
  const Status ok = OkStatus();
  const Status boom = errors::New("no such table: devices");
  const Status not_found = errors::Wrap(kNotFound, "get device");
  const std::string sql_text = "SELECT * FROM `devices`";
  struct Row {
    const char* name;
    int level;
    bool ignore_not_found;
    Duration threshold;
    Duration elapsed;
    int64_t rows;
    Status err;
    std::vector<Line> want;
  } rows[] = {
      {"error with rows",
       2,
       false,
       200ms,
       12345678ns,
       3,
       boom,
       {{kError, "database",
         "Error: no such table: devices | Elapsed: 12.346ms | Rows: 3 | SQL: " + sql_text}}},
      {"error without rows",
       2,
       false,
       200ms,
       1500us,
       -1,
       boom,
       {{kError, "database",
         "Error: no such table: devices | Elapsed: 1.500ms | SQL: " + sql_text}}},
      {"not found is logged by default",
       2,
       false,
       200ms,
       1ms,
       0,
       not_found,
       {{kError, "database",
         "Error: get device: record not found | Elapsed: 1.000ms | Rows: 0 | SQL: " + sql_text}}},
      {"not found ignored on request",
       4,
       true,
       200ms,
       1ms,
       0,
       not_found,
       {{kInfo, "database", "Elapsed: 1.000ms | Rows: 0 | SQL: " + sql_text}}},
      {"other errors not ignored",
       2,
       true,
       200ms,
       1ms,
       0,
       boom,
       {{kError, "database",
         "Error: no such table: devices | Elapsed: 1.000ms | Rows: 0 | SQL: " + sql_text}}},
      {"slow not reported at level 2", 2, false, 200ms, 1s, 1, ok, {}},
      {"slow at level 3",
       3,
       false,
       200ms,
       250ms,
       1,
       ok,
       {{kWarning, "database",
         "SLOW SQL >= 200ms | Elapsed: 250.000ms | Rows: 1 | SQL: " + sql_text}}},
      {"slow without rows",
       3,
       false,
       1500ms,
       2s,
       -1,
       ok,
       {{kWarning, "database", "SLOW SQL >= 1.5s | Elapsed: 2000.000ms | SQL: " + sql_text}}},
      {"at the threshold is not slow", 3, false, 200ms, 200ms, 1, ok, {}},
      {"threshold 0 turns slow lines off", 3, false, 0ms, 10s, 1, ok, {}},
      {"error wins over slow",
       4,
       false,
       200ms,
       1s,
       1,
       boom,
       {{kError, "database",
         "Error: no such table: devices | Elapsed: 1000.000ms | Rows: 1 | SQL: " + sql_text}}},
      {"info at level 4",
       4,
       false,
       200ms,
       2ms,
       2,
       ok,
       {{kInfo, "database", "Elapsed: 2.000ms | Rows: 2 | SQL: " + sql_text}}},
      {"info without rows",
       4,
       false,
       200ms,
       2ms,
       -1,
       ok,
       {{kInfo, "database", "Elapsed: 2.000ms | SQL: " + sql_text}}},
      {"fast and fine at level 3", 3, false, 200ms, 2ms, 2, ok, {}},
      {"silent", 1, false, 200ms, 1s, 1, boom, {}},
  };
  for (const Row& r : rows) {
    handler_ = std::make_shared<RecordingHandler>();
    internal::ReplaceHandler(handler_);
    SQLLogger sql = NewSQLLogger(kNotFound).LogMode(r.level);
    sql.IgnoreRecordNotFoundError = r.ignore_not_found;
    sql.SlowThreshold = r.threshold;
    Trace(sql, r.elapsed, r.rows, r.err);
    EXPECT_EQ(handler_->lines(), r.want) << r.name;
  }
}

TEST_F(SQLLoggerTest, SilentTraceDoesNotRenderTheStatement) {
  bool rendered = false;
  NewSQLLogger()
      .LogMode(SQLLogger::kSilent)
      .Trace(
          Context(), clock_.Now(),
          [&] {
            rendered = true;
            return SQLTrace{};
          },
          errors::New("x"));
  EXPECT_FALSE(rendered);
  EXPECT_TRUE(handler_->lines().empty());
}

TEST_F(SQLLoggerTest, OwnLinesAreGatedByLogLevel) {
  for (int level = 1; level <= 4; ++level) {
    handler_ = std::make_shared<RecordingHandler>();
    internal::ReplaceHandler(handler_);
    SQLLogger sql = NewSQLLogger().LogMode(level);
    sql.Info(Context(), "opened {}", "tamblo.db");
    sql.Warn(Context(), "busy {}ms", 5000);
    sql.Error(Context(), "failed: {}", "disk I/O error");
    std::vector<Line> want;
    if (level >= 4) want.push_back({kInfo, "database", "opened tamblo.db"});
    if (level >= 3) want.push_back({kWarning, "database", "busy 5000ms"});
    if (level >= 2) want.push_back({kError, "database", "failed: disk I/O error"});
    EXPECT_EQ(handler_->lines(), want) << "LogLevel " << level;
  }
}

}  // namespace
}  // namespace tamblo::logger
