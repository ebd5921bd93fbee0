/*
 * Ties an flock lock to one owned descriptor. The members move together: fd_ is -1 when no file is
 * open, and locked_ is true only while fd_ is open. Unlock keeps the file open for another
 * TryLock, while after Close TryLock reports an error.
 */
#include "platform/filelock/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fs.h"

namespace tamblo::platform {

using tamblo::fs::SysError;

Result<FileLock> FileLock::Open(std::string path, mode_t mode) {
  // Read-only is enough for flock and works on a lock file we may not write.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("open", path, errno);
  return FileLock(std::move(path), fd);
}

// The source is left with -1, so its destructor closes nothing and the lock stays held here.
FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      locked_(std::exchange(other.locked_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this test a self-move would close its own file. Close must come before fd_ is
  // overwritten, or the old descriptor would leak.
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

FileLock::~FileLock() { (void)Close(); }

Result<bool> FileLock::TryLock() {
  if (fd_ < 0) return errors::New(fmt::format("lock {}: file is not open", path_));
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    locked_ = true;
    return true;
  }
  // With LOCK_NB this means another holder has the lock, which is an answer and not a failure.
  if (errno == EWOULDBLOCK) return false;
  return SysError("flock", path_, errno);
}

Status FileLock::Unlock() {
  if (fd_ < 0 || !locked_) return OkStatus();
  int rc;
  do {
    rc = ::flock(fd_, LOCK_UN);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return SysError("unlock", path_, errno);
  locked_ = false;
  return OkStatus();
}

Status FileLock::Close() {
  if (fd_ < 0) return OkStatus();
  // Cleared before close, so a later Close or the destructor cannot close a descriptor number that
  // has been reused.
  int fd = std::exchange(fd_, -1);
  locked_ = false;
  // The descriptor is gone after close(2) whatever it returns, so EINTR is not retried.
  if (::close(fd) != 0) return SysError("close", path_, errno);
  return OkStatus();
}

}  // namespace tamblo::platform
