// The SQLite pieces of the store: statement texts, bound values, result rows, and one RAII
// connection with its prepared-statement cache.
//
// Statement texts are `Sql` values, which can only be made from compile-time constants: every
// value that comes from outside is bound to a `?` parameter, never spliced into the text.
//
//   h.Exec("UPDATE devices SET deleted = 1, updated_at = ? WHERE id = ?", {h.Now(), id});
//
// A Conn is used by one thread at a time (the pool in db.h hands it out); Row is valid only
// inside the callback that receives it.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/models/array_string.h"
#include "hub/models/timestamp.h"

namespace tamblo::database {

// The text of one SQL statement (or of a fragment such as a WHERE condition). Only constants
// convert to it, so values cannot be spliced in; bind them as parameters instead.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}       // NOLINT: implicit by design
  consteval Sql(std::string_view text) : text_(text) {}  // NOLINT
  std::string_view text() const { return text_; }
  bool empty() const { return text_.empty(); }

  // For statements this module builds from the record descriptors; not for outside values.
  static Sql Trusted(std::string_view text) { return Sql(text, 0); }

 private:
  Sql(std::string_view text, int) : text_(text) {}
  std::string_view text_;
};

// Bytes bound as a BLOB.
struct Blob {
  std::string bytes;
};

// One bound parameter value: NULL, an integer, a real, a text or a blob; or a value the store
// refuses, which fails the statement it is bound to with its error.
class Value {
 public:
  // A value that cannot be stored, and why.
  struct Refused {
    Error error;
  };
  using Storage = std::variant<std::monostate, int64_t, double, std::string, Blob, Refused>;

  Value() = default;                         // NULL
  Value(std::nullptr_t) {}                   // NOLINT
  Value(std::nullopt_t) {}                   // NOLINT
  Value(bool v) : v_(int64_t{v ? 1 : 0}) {}  // NOLINT
  template <std::integral I>
  requires(!std::is_same_v<I, bool>) Value(I v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                                                      // NOLINT
  Value(const char* v) : v_(std::string(v)) {}                                    // NOLINT
  Value(std::string v) : v_(std::move(v)) {}                                      // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}                               // NOLINT
  Value(Blob v) : v_(std::move(v)) {}                                             // NOLINT
  // A time in its database text form, in UTC: with one offset for every stored time, text
  // order is time order, so ORDER BY and comparisons on datetime columns stay chronological
  // across daylight-saving changes. A time outside the years the store keeps is refused
  // (models::ErrTimeOutOfRange).
  Value(const models::Timestamp& v);  // NOLINT
  // A list as the BLOB of its JSON text.
  Value(const models::ArrayString& v) : v_(Blob{v.ToDatabaseBytes()}) {}  // NOLINT
  // An optional value: NULL when absent.
  template <class T>
  Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value()) {}  // NOLINT

  const Storage& storage() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Storage v_;
};

using Params = std::vector<Value>;

// The storage class of a column value in a result row.
enum class Kind { kNull, kInteger, kReal, kText, kBlob };
// "null", "integer", "real", "text", "blob".
std::string_view KindName(Kind kind);

// One row of a result, valid inside the row callback only.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int ColumnCount() const;
  std::string_view ColumnName(int col) const;
  Kind KindOf(int col) const;
  bool IsNull(int col) const { return KindOf(col) == Kind::kNull; }
  int64_t Int(int col) const;
  double Real(int col) const;
  // The value as text (numbers converted by SQLite); empty for NULL.
  std::string Text(int col) const;
  // The value's bytes; empty for NULL.
  std::string Bytes(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

// Called for every result row; returning an error stops the query with that error.
using RowFn = std::function<Status(const Row&)>;

// A failure reported by SQLite. Errors from statements carry it as their payload
// (errors::As<SQLiteError>), their text being SQLite's message, e.g.
// "UNIQUE constraint failed: cli_tokens.token_hash" or "database is locked".
struct SQLiteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code
  std::string message;
  std::string Message() const { return message; }
};

// True when err is a SQLite error with the given primary result code.
bool IsSQLiteCode(const Error& err, int code);
// True for constraint violations (unique index, primary key, ...).
inline bool IsConstraintViolation(const Error& err) { return IsSQLiteCode(err, SQLITE_CONSTRAINT); }
// True when a lock was not released within the busy timeout.
inline bool IsBusy(const Error& err) { return IsSQLiteCode(err, SQLITE_BUSY); }

// A statement was sent to a transaction that has ended:
// "transaction has already been committed or rolled back".
extern const Error ErrTxDone;
// SQLite ended a transaction by itself, undoing its statements, when one of them failed (an
// interrupted write, a full disk, an I/O error): "transaction was ended by the database". The
// errors of the transaction's later statements and of its Commit wrap it and the failure.
extern const Error ErrTxAborted;

// One open SQLite connection. Statements are prepared once and cached by their text.
class Conn {
 public:
  // Opens path (creating the file when flags allow it) with the given busy timeout, foreign-key
  // enforcement off and extended result codes on.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, int flags,
                                            std::chrono::milliseconds busy_timeout);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement, stepping through any rows it returns; the number of rows it changed
  // (0 for statements that only read). Stops with ctx.Err() when ctx ends.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params);
  // Runs one statement and calls fn for each row.
  Status Query(const Context& ctx, std::string_view sql, const Params& params, const RowFn& fn);
  // True when the statement only reads (decided by SQLite when it is prepared).
  Result<bool> IsReadOnly(std::string_view sql);
  // True while a transaction is open on this connection.
  bool InTransaction() const;

  sqlite3* raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> Prepare(std::string_view sql);
  Status Run(const Context& ctx, std::string_view sql, const Params& params, const RowFn* fn,
             int64_t* changes);
  Error LastError(int rc) const;

  sqlite3* db_;
  // Prepared statements by text. Bounded: when full it is emptied and refilled on demand.
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace tamblo::database
