#include "hub/database/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <vector>

#include "hub/logger/sql_logger.h"
#include "hub/models/errors.h"

namespace tamblo::database {

namespace internal {

namespace {

Error BusyError() {
  return errors::Make(SQLiteError{SQLITE_BUSY, SQLITE_BUSY, "database is locked"},
                      "database is locked");
}

// SQLite folds the write-ahead log back into the file (a passive checkpoint) once it holds this
// many pages, as its own automatic checkpoint does; a log that readers keep in use is not
// restarted, though, and so grows for as long as reads overlap.
constexpr int kAutoCheckpointPages = 1000;
// Past this many pages (16 MiB at the default page size) the log is truncated while the
// readers wait.
constexpr int kTruncatePages = 4096;
// How long a truncation waits for the reads under way, and for readers of other processes.
constexpr auto kTruncateReaderWait = std::chrono::milliseconds(500);
constexpr auto kTruncateBusyWait = std::chrono::milliseconds(100);
// The page cache of a reader connection (SQLite's default is 2 MiB for each connection).
constexpr std::string_view kReaderCacheSize = "PRAGMA cache_size = -512";
// After a truncation that other processes' readers prevented, the next try waits this long.
constexpr auto kTruncateRetry = std::chrono::seconds(1);

}  // namespace

// Turns at a shared resource of this process (the writer, the reader connections), handed out
// in the order they were asked for, so that under load no operation waits behind others that
// came after it. Holds up to `capacity` turns at once; a turn may be given back by any thread
// (a transaction may end on another task than the one that began it). Waiting is bounded by the
// timeout and by the waiter's context.
class Turns {
 public:
  explicit Turns(int capacity) : free_(capacity) {}

  Status Acquire(const Context& ctx, std::chrono::milliseconds timeout) {
    Waiter self;
    auto wake = ctx.OnDone([this, &self] {
      std::lock_guard lock(mu_);
      self.cv.notify_one();
    });
    std::unique_lock lock(mu_);
    if (ctx.Done()) return ctx.Err();
    if (queue_.empty() && free_ > 0) {
      --free_;
      return OkStatus();
    }
    auto at = queue_.insert(queue_.end(), &self);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!self.granted && !ctx.Done()) {
      if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (self.granted && !ctx.Done()) return OkStatus();
    // Given up: a turn granted meanwhile, or one freed, goes to the next in line.
    if (self.granted) {
      ++free_;
    } else {
      queue_.erase(at);
    }
    GrantFront();
    if (ctx.Done()) return ctx.Err();
    return BusyError();
  }

  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    GrantFront();
  }

  // How many wait for a turn now.
  size_t Waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };

  // With mu_ held: free turns go to the longest waiting.
  void GrantFront() {
    while (free_ > 0 && !queue_.empty()) {
      Waiter* next = queue_.front();
      queue_.pop_front();
      --free_;
      next->granted = true;
      next->cv.notify_one();
    }
  }

  mutable std::mutex mu_;
  int free_;
  std::list<Waiter*> queue_;
};

struct Pool {
  explicit Pool(const Options& o)
      : options(o), reader_turns(std::max(1, o.readers)) {
    options.readers = std::max(1, o.readers);
  }

  std::string path;
  Options options;
  logger::SQLLogger sql_log;

  // The one connection that writes; guarded by writer_gate.
  std::unique_ptr<Conn> writer;
  Turns writer_gate{1};
  // Turns at the reader connections, one per connection.
  Turns reader_turns;

  // Reader connections not in use, and how many exist in all. While checkpointing is set no
  // reader is handed out.
  std::mutex readers_mu;
  std::condition_variable readers_cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int open_readers = 0;
  bool checkpointing = false;

  // Set by the writer's WAL hook once the log holds kTruncatePages; used with the writer held.
  std::atomic<bool> wal_large{false};
  std::chrono::steady_clock::time_point next_truncate;

  Clock& clock() const { return options.clock != nullptr ? *options.clock : SystemClock(); }

  // A reader connection: a turn at one (in order of asking), then an idle connection or a new
  // one once no truncation holds reads back.
  Result<std::unique_ptr<Conn>> AcquireReader(const Context& ctx) {
    TAMBLO_RETURN_IF_ERROR(reader_turns.Acquire(ctx, options.busy_timeout));
    Result<std::unique_ptr<Conn>> conn = OpenOrReuseReader(ctx);
    if (!conn) reader_turns.Release();
    return conn;
  }

  void ReleaseReader(std::unique_ptr<Conn> conn) {
    {
      std::lock_guard lock(readers_mu);
      idle.push_back(std::move(conn));
      // A truncation waits on this condition for every reader to come back.
      readers_cv.notify_all();
    }
    reader_turns.Release();
  }

  // With a reader turn held.
  Result<std::unique_ptr<Conn>> OpenOrReuseReader(const Context& ctx) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(readers_mu);
      readers_cv.notify_all();
    });
    std::unique_lock lock(readers_mu);
    const bool got = readers_cv.wait_for(lock, options.busy_timeout, [&] {
      return (!checkpointing && (!idle.empty() || open_readers < options.readers)) || ctx.Done();
    });
    if (ctx.Done()) return ctx.Err().error();
    if (!got) return BusyError();
    if (!idle.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle.back());
      idle.pop_back();
      return conn;
    }
    ++open_readers;
    lock.unlock();
    auto conn = Conn::Open(path, SQLITE_OPEN_READWRITE, options.busy_timeout);
    if (!conn) {
      lock.lock();
      --open_readers;
      return conn.error();
    }
    // Each reader keeps a page cache of its own beside the system's cache of the same file; a
    // small one serves single statements on a small store.
    (void)(*conn)->Exec(Context::Background(), kReaderCacheSize, {});
    return std::move(*conn);
  }

  // The writer's WAL hook: SQLite's passive checkpoint (which the hook replaces), and the mark
  // for a truncation once the log is large.
  static int OnWalCommit(void* arg, sqlite3* db, const char* name, int pages) {
    auto* pool = static_cast<Pool*>(arg);
    if (pages >= kAutoCheckpointPages) {
      (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    if (pages >= kTruncatePages) pool->wal_large = true;
    return SQLITE_OK;
  }

  // With the writer held and no transaction open: when the log has grown large, holds back new
  // reads, waits (bounded) for those under way, and checkpoints the whole log into the file and
  // truncates it. Reads of this process are all single statements, so the wait is short;
  // a reader of another process that holds the log makes the truncation fail, and it is tried
  // again after kTruncateRetry.
  void TruncateWalIfLarge() {
    if (!wal_large.load() || writer->InTransaction()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_truncate) return;
    wal_large = false;
    {
      std::unique_lock lock(readers_mu);
      checkpointing = true;
      readers_cv.wait_for(lock, kTruncateReaderWait,
                          [&] { return static_cast<int>(idle.size()) == open_readers; });
    }
    sqlite3_busy_timeout(writer->raw(), static_cast<int>(kTruncateBusyWait.count()));
    int log_pages = 0;
    int folded = 0;
    const int rc = sqlite3_wal_checkpoint_v2(writer->raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                             &log_pages, &folded);
    sqlite3_busy_timeout(writer->raw(), static_cast<int>(options.busy_timeout.count()));
    {
      std::lock_guard lock(readers_mu);
      checkpointing = false;
      readers_cv.notify_all();
    }
    if (rc != SQLITE_OK) {
      next_truncate = now + kTruncateRetry;
      wal_large = true;
    }
  }

  // Refuses a statement that left a transaction open on the writer outside Begin (a stray
  // BEGIN would otherwise make every later statement part of it).
  Status CheckAutocommit() {
    if (!writer->InTransaction()) return OkStatus();
    (void)writer->Exec(Context::Background(), "ROLLBACK", {});
    return errors::New("transaction statements are not allowed outside DB::Begin");
  }

  Result<int64_t> ExecOnWriter(const Context& ctx, std::string_view sql, const Params& params) {
    TAMBLO_RETURN_IF_ERROR(writer_gate.Acquire(ctx, options.busy_timeout));
    auto result = writer->Exec(ctx, sql, params);
    Status check = CheckAutocommit();
    TruncateWalIfLarge();
    writer_gate.Release();
    if (!check) return check.error();
    return result;
  }

  Status QueryOnPool(const Context& ctx, std::string_view sql, const Params& params,
                     const RowFn& fn) {
    TAMBLO_ASSIGN_OR_RETURN(std::unique_ptr<Conn> reader, AcquireReader(ctx));
    Result<bool> read_only = reader->IsReadOnly(sql);
    if (read_only && *read_only) {
      Status st = reader->Query(ctx, sql, params, fn);
      ReleaseReader(std::move(reader));
      return st;
    }
    ReleaseReader(std::move(reader));
    if (!read_only) return read_only.error();
    TAMBLO_RETURN_IF_ERROR(writer_gate.Acquire(ctx, options.busy_timeout));
    Status st = writer->Query(ctx, sql, params, fn);
    Status check = CheckAutocommit();
    TruncateWalIfLarge();
    writer_gate.Release();
    if (!check) return check;
    return st;
  }

  void Trace(const Context& ctx, Time begin, std::string_view sql, int64_t rows,
             const Status& st) const {
    sql_log.Trace(
        ctx, begin,
        [&] {
          return logger::SQLTrace{std::string(sql), rows};
        },
        st);
  }
};

}  // namespace internal

namespace {

const Error ErrNotOpen = errors::New("database is not open");

Status ToStatus(const Result<int64_t>& r) { return r ? OkStatus() : Status(r.error()); }

}  // namespace

// ---- Handle ----

Result<int64_t> Handle::Exec(Sql sql, const Params& params) const {
  if (!pool_) return ErrNotOpen;
  const Time begin = pool_->clock().Now();
  Result<int64_t> result =
      tx_ ? tx_->Exec(ctx_, sql.text(), params) : pool_->ExecOnWriter(ctx_, sql.text(), params);
  if (!result) pool_->Trace(ctx_, begin, sql.text(), -1, ToStatus(result));
  return result;
}

Status Handle::Query(Sql sql, const Params& params, const RowFn& fn) const {
  if (!pool_) return ErrNotOpen;
  const Time begin = pool_->clock().Now();
  Status st = tx_ ? tx_->Query(ctx_, sql.text(), params, fn)
                  : pool_->QueryOnPool(ctx_, sql.text(), params, fn);
  if (!st) pool_->Trace(ctx_, begin, sql.text(), -1, st);
  return st;
}

models::Timestamp Handle::Now() const {
  return models::Timestamp::FromTime(pool_ ? pool_->clock().Now() : SystemClock().Now());
}

void Handle::LogFailure(Time begin, std::string_view sql, int64_t rows, const Error& err) const {
  if (pool_) pool_->Trace(ctx_, begin, sql, rows, Status(err));
}

// ---- Tx ----

Tx::~Tx() {
  std::lock_guard lock(mu_);
  if (!open_) return;
  open_ = false;
  if (!aborted_) (void)pool_->writer->Exec(Context::Background(), "ROLLBACK", {});
  pool_->writer_gate.Release();
}

bool Tx::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

Handle Tx::WithContext(const Context& ctx) { return Handle(pool_, shared_from_this(), ctx); }

Status Tx::Usable() const {
  if (!open_) return ErrTxDone;
  if (aborted_) return *aborted_;
  return OkStatus();
}

Status Tx::AfterStatement(Status st) {
  if (pool_->writer->InTransaction()) return st;
  // Only a failure ends a transaction on its own; a statement that succeeded and ended it was a
  // COMMIT or ROLLBACK sent as a plain statement.
  const Error cause =
      st ? errors::New("transaction statements are not allowed inside DB::Begin") : st.error();
  aborted_ = errors::Errorf("{}: {}", ErrTxAborted, cause);
  return *aborted_;
}

Result<int64_t> Tx::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  std::lock_guard lock(mu_);
  TAMBLO_RETURN_IF_ERROR(Usable());
  Result<int64_t> result = pool_->writer->Exec(ctx, sql, params);
  TAMBLO_RETURN_IF_ERROR(AfterStatement(result ? OkStatus() : Status(result.error())));
  return result;
}

Status Tx::Query(const Context& ctx, std::string_view sql, const Params& params, const RowFn& fn) {
  std::lock_guard lock(mu_);
  TAMBLO_RETURN_IF_ERROR(Usable());
  return AfterStatement(pool_->writer->Query(ctx, sql, params, fn));
}

Status Tx::End(bool commit) {
  std::lock_guard lock(mu_);
  if (!open_) return ErrTxDone;
  open_ = false;
  if (aborted_) {
    // SQLite has undone the statements already; there is nothing to commit or roll back.
    pool_->writer_gate.Release();
    return commit ? Status(*aborted_) : OkStatus();
  }
  const std::string_view statement = commit ? "COMMIT" : "ROLLBACK";
  const Time begin = pool_->clock().Now();
  Result<int64_t> result = pool_->writer->Exec(Context::Background(), statement, {});
  if (!result && pool_->writer->InTransaction()) {
    (void)pool_->writer->Exec(Context::Background(), "ROLLBACK", {});
  }
  pool_->TruncateWalIfLarge();
  pool_->writer_gate.Release();
  if (!result) pool_->Trace(Context::Background(), begin, statement, -1, ToStatus(result));
  return ToStatus(result);
}

Status Tx::Commit() { return End(true); }
Status Tx::Rollback() { return End(false); }

// ---- DB ----

Result<DB> DB::Open(const std::string& path, const Options& options) {
  // Create the file owner-only before SQLite sees it; SQLite gives its -wal and -shm files the
  // same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  } else if (errno != EEXIST) {
    return errors::New(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
  }

  auto pool = std::make_shared<internal::Pool>(options);
  pool->path = path;
  pool->sql_log = logger::NewSQLLogger(models::ErrRecordNotFound);
  pool->sql_log.clock = options.clock;

  TAMBLO_ASSIGN_OR_RETURN(pool->writer, Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                                   pool->options.busy_timeout));
  // Opening is lazy in SQLite; reading the schema shows a file that is not a database now.
  TAMBLO_RETURN_IF_ERROR(
      pool->writer->Exec(Context::Background(), "SELECT count(*) FROM sqlite_master", {}));
  // The journal mode is a property of the file; its result is not needed.
  (void)pool->writer->Exec(Context::Background(), "PRAGMA journal_mode = WAL;", {});
  sqlite3_wal_hook(pool->writer->raw(), &internal::Pool::OnWalCommit, pool.get());
  return DB(std::move(pool));
}

const std::string& DB::path() const {
  static const std::string kEmpty;
  return pool_ ? pool_->path : kEmpty;
}

Handle DB::WithContext(const Context& ctx) const { return Handle(pool_, nullptr, ctx); }

Result<std::shared_ptr<Tx>> DB::Begin(const Context& ctx) const {
  if (!pool_) return ErrNotOpen;
  const Time begin = pool_->clock().Now();
  TAMBLO_RETURN_IF_ERROR(pool_->writer_gate.Acquire(ctx, pool_->options.busy_timeout));
  Result<int64_t> started = pool_->writer->Exec(ctx, "BEGIN IMMEDIATE", {});
  if (!started) {
    pool_->writer_gate.Release();
    pool_->Trace(ctx, begin, "BEGIN IMMEDIATE", -1, ToStatus(started));
    return started.error();
  }
  return std::shared_ptr<Tx>(new Tx(pool_));
}

Status DB::Snapshot(const Context& ctx, const std::string& dest) const {
  if (!pool_) return ErrNotOpen;
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errors::New(fmt::format("cannot create snapshot {}: {}", dest, std::strerror(errno)));
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  const Time begin = pool_->clock().Now();
  auto reader = pool_->AcquireReader(ctx);
  Status st = reader ? Status(OkStatus()) : Status(reader.error());
  if (reader) {
    st = ToStatus((*reader)->Exec(ctx, "VACUUM INTO ?", {dest}));
    pool_->ReleaseReader(std::move(*reader));
  }
  if (!st) {
    ::unlink(dest.c_str());
    pool_->Trace(ctx, begin, "VACUUM INTO ?", -1, st);
  }
  return st;
}

size_t DB::Waiting() const {
  return pool_ ? pool_->writer_gate.Waiting() + pool_->reader_turns.Waiting() : 0;
}

models::Timestamp DB::Now() const {
  return models::Timestamp::FromTime(pool_ ? pool_->clock().Now() : SystemClock().Now());
}

}  // namespace tamblo::database
