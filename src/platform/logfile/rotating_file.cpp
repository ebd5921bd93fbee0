/*
 * Appends to a log file and, when a write would take it past max_bytes_, renames it to a
 * time-stamped backup and begins an empty one. Writing happens in the caller's thread under mu_;
 * deleting and compressing backups happens in a background task that RequestTidy starts when first
 * needed and wakes through bg_cv_. A tidy pass works from the directory alone, recognising backups
 * by the stamp in their names, so it needs no state from the writer. The task's first error waits
 * in bg_error_ for WaitIdle. bg_mu_ may be taken while mu_ is held, so code holding bg_mu_ must
 * not take mu_.
 */
#include "platform/logfile/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"

namespace tamblo::platform::logfile {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int kDefaultMaxSizeMB = 100;
constexpr std::string_view kCompressSuffix = ".gz";
// "2025-03-07T14-05-09.042"
constexpr size_t kStampLength = 23;

using tamblo::fs::SysError;

// Loops because write may accept only part of the data. The count grows with each part, so the
// caller's size_ matches the file even when a later part fails.
Status WriteAll(int fd, std::string_view data, const std::string& path, int64_t* written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    *written += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Copies src into a gzip file dst (mode 0600) and removes src once the copy is complete. A
// failed copy removes the partial dst and keeps src.
Status CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SysError("open", src, errno);
  // O_TRUNC discards a partial copy left by an interrupted run; its source still exists then and
  // is compressed afresh.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(in);
    return SysError("open", dst, err);
  }
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    ::unlink(dst.c_str());
    return errors::New(fmt::format("compress {}: cannot start gzip stream", dst));
  }
  std::optional<Error> failure;
  std::vector<char> buf(64 * 1024);
  while (!failure) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = SysError("read", src, errno);
      break;
    }
    if (n == 0) break;
    // n is at most 65536, so both casts keep its value. gzwrite returns 0 on an error, which never
    // equals n here.
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int zerr = 0;
      const char* msg = ::gzerror(gz, &zerr);
      failure = errors::New(fmt::format("compress {}: {}", dst, msg != nullptr ? msg : "error"));
    }
  }
  ::close(in);
  // Buffered data and the gzip trailer are written only now, so a full disk may first show here.
  // The source must not be removed before this result is known.
  int closed = ::gzclose(gz);  // also closes out
  if (!failure && closed != Z_OK) {
    failure = errors::New(fmt::format("compress {}: gzip close failed ({})", dst, closed));
  }
  if (failure) {
    ::unlink(dst.c_str());
    return *failure;
  }
  if (::unlink(src.c_str()) != 0) return SysError("remove", src, errno);
  return OkStatus();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

RotatingFile::RotatingFile(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock()),
      max_bytes_(int64_t{options_.MaxSizeMB > 0 ? options_.MaxSizeMB : kDefaultMaxSizeMB} * kMiB) {
  fs::path path(options_.Filename);
  // For "logs/app.log" this gives dir_ "logs", prefix_ "app-" and ext_ ".log"; a bare "app.log"
  // gives dir_ ".".
  dir_ = path.parent_path().string();
  if (dir_.empty()) dir_ = ".";
  prefix_ = path.stem().string() + "-";
  ext_ = path.extension().string();
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(mu_);
    (void)CloseLocked();
  }
  {
    std::lock_guard lock(bg_mu_);
    // Set under bg_mu_ so that TidyLoop cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  bg_cv_.notify_all();
  task_.Stop();
}

Status RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Also true after Close or a failed rotation, so the next Write simply opens the file again.
  if (fd_ < 0) TAMBLO_RETURN_IF_ERROR(OpenExistingOrNewLocked(data.size()));
  // An empty file is not rotated, so a piece larger than max_bytes_ goes whole into one file. With
  // a limit of 1048576 and size_ at 1048570, 6 more bytes still fit and 7 cause a rotation.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > max_bytes_) {
    TAMBLO_RETURN_IF_ERROR(RotateLocked());
  }
  return WriteAll(fd_, data, options_.Filename, &size_);
}

Status RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

Status RotatingFile::Close() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

Status RotatingFile::CloseLocked() {
  if (fd_ < 0) return OkStatus();
  int fd = fd_;
  // Cleared before close, so a failed close is not repeated on a descriptor number that may by
  // then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return SysError("close", options_.Filename, errno);
  return OkStatus();
}

Status RotatingFile::RotateLocked() {
  TAMBLO_RETURN_IF_ERROR(CloseLocked());
  TAMBLO_RETURN_IF_ERROR(OpenNewLocked());
  RequestTidy();
  return OkStatus();
}

Status RotatingFile::OpenExistingOrNewLocked(size_t write_len) {
  // Asked for on opening too, so backups left by an earlier run are tidied even if this one never
  // rotates.
  RequestTidy();
  struct stat st;
  if (::stat(options_.Filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNewLocked();
    return SysError("stat", options_.Filename, errno);
  }
  // The same rule as in Write, applied to the size on disk. After a rotation size_ is 0, so Write
  // does not rotate a second time.
  if (st.st_size > 0 && st.st_size + static_cast<int64_t>(write_len) > max_bytes_) {
    return RotateLocked();
  }
  int fd = ::open(options_.Filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // The old file cannot be appended to: move it aside and begin a new one.
    return OpenNewLocked();
  }
  fd_ = fd;
  size_ = st.st_size;
  return OkStatus();
}

Status RotatingFile::OpenNewLocked() {
  TAMBLO_RETURN_IF_ERROR(tamblo::fs::MakeDirs(dir_, 0755));
  if (Exists(options_.Filename)) {
    Time t = clock_.Now();
    std::string backup = BackupName(t);
    // Stamps have millisecond precision, so two rotations can ask for the same name; 09.042 then
    // becomes 09.043. rename would silently replace an existing backup, and a taken .gz name would
    // be overwritten when this backup is compressed.
    while (Exists(backup) || Exists(backup + std::string(kCompressSuffix))) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(options_.Filename.c_str(), backup.c_str()) != 0) {
      return SysError("rename", options_.Filename, errno);
    }
  }
  int fd =
      ::open(options_.Filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", options_.Filename, errno);
  fd_ = fd;
  size_ = 0;
  return OkStatus();
}

// ParseBackupTime takes this pattern apart again; change both together, or existing backups are no
// longer found and tidied.
std::string RotatingFile::BackupName(Time t) const {
  return (fs::path(dir_) / (prefix_ + text::FormatFileStamp(t, options_.LocalTime) + ext_))
      .string();
}

void RotatingFile::RequestTidy() {
  if (options_.MaxBackups <= 0 && options_.MaxAgeDays <= 0 && !options_.Compress) return;
  {
    std::lock_guard lock(bg_mu_);
    if (stopping_) return;
    // A flag and not a count: requests made during a pass merge into one further pass.
    tidy_pending_ = true;
    // Started under bg_mu_, so concurrent callers cannot start two tasks, and the new loop sees
    // the request once the lock is free.
    if (!task_.Joinable()) {
      task_ = Task::Start("logfile-tidy", Context::Background(),
                          [this](const Context&) { TidyLoop(); });
    }
  }
  bg_cv_.notify_all();
}

Status RotatingFile::WaitIdle() {
  std::unique_lock lock(bg_mu_);
  bg_cv_.wait(lock, [&] { return !tidy_pending_ && !tidy_running_; });
  std::optional<Error> err = std::move(bg_error_);
  // Moving from an optional leaves it engaged, so without the reset the next WaitIdle would report
  // an emptied error.
  bg_error_.reset();
  if (err) return *err;
  return OkStatus();
}

void RotatingFile::TidyLoop() {
  std::unique_lock lock(bg_mu_);
  while (true) {
    // A request still pending at the stop is carried out first; the loop ends only when none is
    // left.
    bg_cv_.wait(lock, [&] { return tidy_pending_ || stopping_; });
    if (!tidy_pending_) return;  // stopping, nothing left to do
    tidy_pending_ = false;
    tidy_running_ = true;
    // The pass runs unlocked because Write calls RequestTidy while holding mu_; otherwise logging
    // would stall behind the compression of a large file.
    lock.unlock();
    Status status = TidyOnce();
    lock.lock();
    tidy_running_ = false;
    // Keeps the first error until WaitIdle collects it; later ones are dropped meanwhile.
    if (!status && !bg_error_) bg_error_ = status.error();
    bg_cv_.notify_all();
  }
}

std::optional<Time> RotatingFile::ParseBackupTime(std::string_view name) const {
  // "app-2025-03-07T14-05-09.042.log.gz" loses ".gz", then "app-" and ".log", which leaves the 23
  // characters of the stamp.
  if (text::HasSuffix(name, kCompressSuffix)) name.remove_suffix(kCompressSuffix.size());
  if (!text::HasPrefix(name, prefix_) || !text::HasSuffix(name, ext_)) return std::nullopt;
  name.remove_prefix(prefix_.size());
  name.remove_suffix(ext_.size());
  if (name.size() != kStampLength) return std::nullopt;
  // YYYY-MM-DDTHH-MM-SS.mmm
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLength; ++i) {
    char want = kShape[i];
    // Once this passes, num meets only digits at the positions it reads, so it needs no checks of
    // its own.
    if (want == 'd' ? (name[i] < '0' || name[i] > '9') : name[i] != want) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (name[i] - '0');
    return v;
  };
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2025-03 becomes 125 and 2.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // Lets mktime work out whether summer time applied at that local time.
  tm.tm_isdst = -1;
  std::time_t secs = options_.LocalTime ? ::mktime(&tm) : ::timegm(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return Time(std::chrono::seconds(secs)) + std::chrono::milliseconds(num(20, 3));
}

std::vector<RotatingFile::Backup> RotatingFile::ListBackups() const {
  std::vector<Backup> backups;
  std::error_code ec;
  // An error ends the listing with what was found so far, so an unreadable directory yields no
  // backups rather than a failed pass.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (auto t = ParseBackupTime(name)) {
      backups.push_back({it->path().string(), *t, text::HasSuffix(name, kCompressSuffix)});
    }
  }
  // Newest first; at equal times the compressed copy before the plain one.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.path > b.path;
  });
  return backups;
}

Status RotatingFile::TidyOnce() {
  std::vector<Backup> backups = ListBackups();
  std::vector<const Backup*> remove;
  std::vector<const Backup*> keep;

  if (options_.MaxBackups > 0) {
    // A file and its compressed copy count once.
    std::vector<std::string> seen;
    // Relies on the newest-first order. With MaxBackups 2 and the files C.gz, C, B, A, seen grows
    // to 1, 1, 2, 3, so only A is removed.
    for (const Backup& b : backups) {
      std::string base = b.path;
      if (b.compressed) base.resize(base.size() - kCompressSuffix.size());
      if (std::find(seen.begin(), seen.end(), base) == seen.end()) seen.push_back(base);
      (seen.size() > static_cast<size_t>(options_.MaxBackups) ? remove : keep).push_back(&b);
    }
  } else {
    for (const Backup& b : backups) keep.push_back(&b);
  }

  if (options_.MaxAgeDays > 0) {
    Time cutoff = clock_.Now() - std::chrono::hours(24) * options_.MaxAgeDays;
    std::vector<const Backup*> young;
    // Looks only at the files kept so far, so no file enters remove twice. With MaxAgeDays 7 the
    // cutoff lies 168 hours back, and a backup of exactly that age stays.
    for (const Backup* b : keep) (b->time < cutoff ? remove : young).push_back(b);
    keep = std::move(young);
  }

  // Failures are collected so that one stubborn file does not keep the others from being handled.
  errors::ErrorList failures;
  for (const Backup* b : remove) {
    if (auto removed = tamblo::fs::RemoveIfExists(b->path); !removed) failures.Add(removed.error());
  }
  // Follows the removal, so no work is spent compressing files that are about to go.
  if (options_.Compress) {
    for (const Backup* b : keep) {
      if (!b->compressed)
        failures.Add(CompressFile(b->path, b->path + std::string(kCompressSuffix)));
    }
  }
  return failures.ToStatus();
}

}  // namespace tamblo::platform::logfile
