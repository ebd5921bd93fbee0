#include "hub/database/sqlite.h"

#include <fmt/format.h>

namespace tamblo::database {

const Error ErrTxDone = errors::New("transaction has already been committed or rolled back");
const Error ErrTxAborted = errors::New("transaction was ended by the database");

namespace {

// Prepared statements kept per connection before the cache is emptied.
constexpr size_t kStatementCacheSize = 128;
// Virtual-machine steps between two checks of the statement's context.
constexpr int kProgressSteps = 1000;

int ProgressHandler(void* arg) {
  const auto* ctx = static_cast<const Context*>(arg);
  return ctx->Done() ? 1 : 0;
}

// Resets a cached statement and removes its bindings and the context check when a run ends.
class StatementScope {
 public:
  StatementScope(sqlite3* db, sqlite3_stmt* stmt, const Context* ctx) : db_(db), stmt_(stmt) {
    sqlite3_progress_handler(db_, kProgressSteps, &ProgressHandler,
                             const_cast<void*>(static_cast<const void*>(ctx)));
  }
  ~StatementScope() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

bool OnlySpaceOrSemicolons(const char* p) {
  for (; p != nullptr && *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

}  // namespace

Value::Value(const models::Timestamp& v) {
  const models::Timestamp utc = v.UTC();
  if (utc.InDatabaseRange()) {
    v_ = utc.ToDatabaseText();
  } else {
    v_ = Refused{errors::Errorf("cannot store time {}: {}", utc.ToDatabaseText(),
                                models::ErrTimeOutOfRange)};
  }
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kInteger:
      return "integer";
    case Kind::kReal:
      return "real";
    case Kind::kText:
      return "text";
    case Kind::kBlob:
      return "blob";
  }
  return "unknown";
}

int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string_view Row::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

Kind Row::KindOf(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return Kind::kInteger;
    case SQLITE_FLOAT:
      return Kind::kReal;
    case SQLITE_TEXT:
      return Kind::kText;
    case SQLITE_BLOB:
      return Kind::kBlob;
    default:
      return Kind::kNull;
  }
}

int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Row::Real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Row::Bytes(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool IsSQLiteCode(const Error& err, int code) {
  const SQLiteError* e = errors::As<SQLiteError>(err);
  return e != nullptr && e->code == code;
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, int flags,
                                         std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SQLiteError e{rc & 0xff, rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    std::string message = e.message;
    return errors::Make(std::move(e), std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  std::unique_ptr<Conn> conn(new Conn(db));
  // Relations are declared as references, but deleting a row never touches the rows that refer
  // to it: enforcement stays off on every connection.
  auto fk = conn->Exec(Context::Background(), "PRAGMA foreign_keys = OFF", {});
  if (!fk) return fk.error();
  return conn;
}

Conn::~Conn() {
  for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Error Conn::LastError(int rc) const {
  SQLiteError e{rc & 0xff, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
  if (e.message.empty() || e.message == "not an error") e.message = sqlite3_errstr(rc);
  std::string message = e.message;
  return errors::Make(std::move(e), std::move(message));
}

Result<sqlite3_stmt*> Conn::Prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return LastError(rc);
  if (stmt == nullptr) return errors::New("empty statement");
  if (tail != nullptr && tail < sql.data() + sql.size() &&
      !OnlySpaceOrSemicolons(std::string(tail, sql.data() + sql.size() - tail).c_str())) {
    sqlite3_finalize(stmt);
    return errors::New("only one statement may be run at a time");
  }
  if (cache_.size() >= kStatementCacheSize) {
    for (auto& [text, cached] : cache_) sqlite3_finalize(cached);
    cache_.clear();
  }
  cache_.emplace(std::move(key), stmt);
  return stmt;
}

Result<bool> Conn::IsReadOnly(std::string_view sql) {
  TAMBLO_ASSIGN_OR_RETURN(sqlite3_stmt * stmt, Prepare(sql));
  return sqlite3_stmt_readonly(stmt) != 0;
}

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Status Conn::Run(const Context& ctx, std::string_view sql, const Params& params, const RowFn* fn,
                 int64_t* changes) {
  if (ctx.Done()) return ctx.Err();
  TAMBLO_ASSIGN_OR_RETURN(sqlite3_stmt * stmt, Prepare(sql));
  StatementScope scope(db_, stmt, &ctx);

  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<int>(params.size()) != expected) {
    return errors::New(
        fmt::format("statement takes {} parameters, {} given", expected, params.size()));
  }
  for (int i = 0; i < expected; ++i) {
    const int idx = i + 1;
    if (const auto* refused = std::get_if<Value::Refused>(&params[i].storage())) {
      return errors::Wrap(refused->error, fmt::format("parameter {}", idx));
    }
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
          } else if constexpr (std::is_same_v<T, Blob>) {
            return sqlite3_bind_blob64(stmt, idx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
          } else {
            return SQLITE_MISUSE;  // refused values were turned away above
          }
        },
        params[i].storage());
    if (rc != SQLITE_OK) return LastError(rc);
  }

  const bool read_only = sqlite3_stmt_readonly(stmt) != 0;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      if (fn != nullptr && *fn) {
        Row row(stmt);
        TAMBLO_RETURN_IF_ERROR((*fn)(row));
      }
      continue;
    }
    if (rc == SQLITE_DONE) break;
    if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
    return LastError(rc);
  }
  if (changes != nullptr) *changes = read_only ? 0 : sqlite3_changes64(db_);
  return OkStatus();
}

Result<int64_t> Conn::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  int64_t changes = 0;
  TAMBLO_RETURN_IF_ERROR(Run(ctx, sql, params, nullptr, &changes));
  return changes;
}

Status Conn::Query(const Context& ctx, std::string_view sql, const Params& params,
                   const RowFn& fn) {
  return Run(ctx, sql, params, &fn, nullptr);
}

}  // namespace tamblo::database
