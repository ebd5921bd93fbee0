// The shared database handle: one SQLite file in write-ahead-log mode behind a small pool.
//
// Connections: one writer and a few readers (Options::readers, 4 by default), all with a
// 5000 ms busy timeout and foreign-key enforcement off. Statements that change the file run on
// the writer, one at a time; statements that only read run on a reader, so reads never wait on a
// write (WAL). A transaction (Tx) holds the writer from Begin to Commit or Rollback; a writer
// that cannot be had within the busy timeout fails with SQLite's busy error ("database is
// locked"), the same error a lock held by another process gives.
//
// The file (and SQLite's -wal and -shm files, which take its mode) is created owner-only (0600):
// it holds cloud tokens and camera credentials.
//
//   TAMBLO_ASSIGN_OR_RETURN(database::DB db, database::InitDB(path));
//   database::Handle h = db.WithContext(ctx);        // or session::DB(ctx, db) in repositories
//   TAMBLO_ASSIGN_OR_RETURN(int64_t n, h.Exec("DELETE FROM cli_tokens WHERE user_id = ?", {id}));
//
// DB, Handle and Tx are cheap handles to shared state and are safe to use from any thread. The
// row callback of Query must not itself use the store.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hub/database/sqlite.h"
#include "hub/models/timestamp.h"

namespace tamblo::database {

namespace internal {
struct Pool;
}

struct Options {
  // Reader connections open at most at once.
  int readers = 4;
  // How long a statement waits for a lock: SQLite's busy timeout, and the wait for a turn at the
  // writer or a reader connection of this process. Turns go in the order they are asked for, so
  // under load the wait is that of the operations ahead; it is long enough for a busy hub's
  // queue to drain rather than fail requests that it could serve.
  std::chrono::milliseconds busy_timeout{30000};
  // Time source of the record times the store writes; SystemClock() when null.
  Clock* clock = nullptr;
};

class Tx;

// Where a repository runs its statements: the pool, or the caller's open transaction, bound to
// the operation's context (a context that ends interrupts the statement with ctx.Err()).
class Handle {
 public:
  // Runs one statement; the number of rows it changed. Failed statements are logged (text with
  // placeholders only, never the bound values).
  Result<int64_t> Exec(Sql sql, const Params& params = {}) const;
  // Runs one query and calls fn for every row.
  Status Query(Sql sql, const Params& params, const RowFn& fn) const;

  // The context statements are bound to.
  const Context& context() const { return ctx_; }
  // True when statements join an open transaction.
  bool InTransaction() const { return tx_ != nullptr; }
  // The current time as the store stamps it.
  models::Timestamp Now() const;
  // Logs a statement that failed (for reads that report "record not found" themselves).
  void LogFailure(Time begin, std::string_view sql, int64_t rows, const Error& err) const;

 private:
  friend class DB;
  friend class Tx;
  Handle(std::shared_ptr<internal::Pool> pool, std::shared_ptr<Tx> tx, Context ctx)
      : pool_(std::move(pool)), tx_(std::move(tx)), ctx_(std::move(ctx)) {}

  std::shared_ptr<internal::Pool> pool_;
  std::shared_ptr<Tx> tx_;  // null outside a transaction
  Context ctx_;
};

// An open transaction on the writer connection. It ends with Commit or Rollback; one still open
// when its last reference goes is rolled back.
//
// SQLite rolls a transaction back by itself when some statements fail (an interrupted write, a
// full disk, an I/O error); what follows would then run outside any transaction, each statement
// committed on its own. The transaction checks for that after every statement: once SQLite has
// ended it, that statement, every later one and Commit fail with an error wrapping ErrTxAborted
// and the failure, and Rollback has nothing left to do.
class Tx : public std::enable_shared_from_this<Tx> {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Commits; on failure the transaction is rolled back. ErrTxDone once ended; the ErrTxAborted
  // error when SQLite ended it.
  Status Commit();
  // Rolls back (succeeding at once when SQLite ended it). ErrTxDone once ended.
  Status Rollback();
  // True until Commit or Rollback.
  bool Open() const;
  // A handle whose statements run in this transaction, bound to ctx.
  Handle WithContext(const Context& ctx);

 private:
  friend class DB;
  friend class Handle;
  explicit Tx(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}
  Status End(bool commit);
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params);
  Status Query(const Context& ctx, std::string_view sql, const Params& params, const RowFn& fn);
  // Why a statement may not run now (ErrTxDone, the abort); OkStatus while it may. With mu_ held.
  Status Usable() const;
  // Called with mu_ held after each statement, whose result is st: when the writer is no longer
  // in a transaction, records the abort and returns it; st otherwise.
  Status AfterStatement(Status st);

  std::shared_ptr<internal::Pool> pool_;
  mutable std::mutex mu_;  // serialises statements of the transaction and its end
  bool open_ = true;
  // Set when SQLite ended the transaction while it was open: the error its statements and its
  // Commit return from then on.
  std::optional<Error> aborted_;
};

class DB {
 public:
  // An empty handle; every call on it fails until a DB from Open is assigned.
  DB() = default;

  // Opens (creating owner-only when missing) the database file at path, checks that it is a
  // SQLite database, and switches it to WAL. Does not migrate (InitDB does).
  static Result<DB> Open(const std::string& path, const Options& options = {});

  explicit operator bool() const { return pool_ != nullptr; }
  const std::string& path() const;

  // A handle on the pool bound to ctx.
  Handle WithContext(const Context& ctx) const;
  // Begins a transaction on the writer (BEGIN IMMEDIATE: the write lock is taken at once).
  Result<std::shared_ptr<Tx>> Begin(const Context& ctx) const;

  // Writes a consistent copy of the database to dest (VACUUM INTO), created owner-only. dest
  // must not exist yet.
  Status Snapshot(const Context& ctx, const std::string& dest) const;

  // The current time as the store stamps it.
  models::Timestamp Now() const;

  // How many operations of this process wait their turn at the writer or at a reader now.
  size_t Waiting() const;

 private:
  explicit DB(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<internal::Pool> pool_;
};

}  // namespace tamblo::database
