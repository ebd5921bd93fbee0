// An advisory whole-file lock over flock(2).
//
//   auto fl = platform::FileLock::Open("/var/lib/x/hubd.lock", 0644);
//   auto taken = fl->TryLock();   // true: ours; false: another open file holds it
//   ...
//   fl->Unlock();
//
// The lock belongs to the open file description: it is dropped when the file is closed (also by
// the kernel when the process ends), and a second Open of the same path, even in this process,
// conflicts with it. Locks are advisory: they only keep out other lockers, not readers or
// writers. The descriptor is close-on-exec, so child processes never inherit the lock.
//
// A FileLock is a move-only owner of its descriptor; one object is not to be used from several
// threads at once.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tamblo::platform {

class FileLock {
 public:
  // Opens path, creating it with mode (less the umask) when missing. Takes no lock.
  static Result<FileLock> Open(std::string path, mode_t mode);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closes the file, which drops a lock still held.
  ~FileLock();

  // Tries to take the exclusive lock without waiting. Returns true when it is held through this
  // object (also when it already was), false when another open file holds it, and an error when
  // the attempt itself failed.
  Result<bool> TryLock();
  // Drops the lock; the file stays open. Fine when no lock is held.
  Status Unlock();
  // Closes the file (dropping any lock). Fine when already closed.
  Status Close();

  bool is_open() const { return fd_ >= 0; }
  // True between a successful TryLock and Unlock or Close.
  bool locked() const { return locked_; }
  const std::string& path() const { return path_; }

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;          // open descriptor, or -1
  bool locked_ = false;  // whether TryLock took the lock through fd_
};

}  // namespace tamblo::platform
