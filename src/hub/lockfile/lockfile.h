// The single-instance lock of the daemon.
//
// At most one daemon runs per daemon folder. The daemon holds an exclusive advisory lock on
// `hubd.lock` in that folder for as long as it runs and publishes who it is in `hubd.json`
// beside it: process ID, HTTP port, version, start time and launch arguments. The kernel drops
// the lock when the process ends, so a crashed daemon leaves a record but no lock behind.
//
//   auto lock = lockfile::Acquire(dir, buildinfo::kVersion);
//   if (!lock) { if (errors::As<lockfile::AlreadyRunningError>(lock.error())) ...; }
//   (*lock)->SetArgs(args);       // right after start-up
//   (*lock)->SetPort(port);       // once the API server has bound
//   (*lock)->Release();           // at shutdown
//
// `hubd.json` is only ever replaced as a whole (temporary file renamed over it), so readers in
// other processes see either the old or the new record, never a partial one.
//
// The daemon folder is the data folder unless TAMBLO_DAEMON_DIR moves it (DaemonDir): the
// daemon takes its lock there and the command line looks for it there.
//
// A Lock may be used from several threads; its methods serialise on a mutex of their own.
// Read, IsStale and DaemonDir are free functions safe from any thread and any process.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "hub/utils/file_manager.h"
#include "platform/filelock/file_lock.h"

namespace tamblo::lockfile {

inline constexpr char kLockFileName[] = "hubd.lock";
inline constexpr char kInfoFileName[] = "hubd.json";
// Moves the daemon folder away from the data folder.
inline constexpr char kDaemonDirEnv[] = "TAMBLO_DAEMON_DIR";

// The lock record, as stored in hubd.json (members in this order; "args" left out when empty).
struct Info {
  int PID = 0;                    // "pid": the daemon's process ID; 0 after a clean release
  int Port = 0;                   // "port": local HTTP API port; 0 until bound and after release
  std::string Version;            // "version": the daemon's version text
  Time StartedAt{};               // "startedAt": when the lock was taken (RFC 3339, UTC)
  std::vector<std::string> Args;  // "args": launch arguments without the program name

  bool operator==(const Info&) const = default;
};

// Returned by SetArgs and SetPort after Release: the record is no longer ours to write (another
// daemon may own the folder by now).
inline const Error ErrReleased = errors::New("lock already released");

// The error payload of Acquire when another process holds the lock; carries its record
// (all zero when that could not be read). Found with errors::As<AlreadyRunningError>.
struct AlreadyRunningError {
  Info info;
  // "another instance is running (pid %d, port %d)"
  std::string Message() const;
};

// A held lock. Destroying it without Release closes the lock file, which drops the lock but
// leaves the record as last written (as a crash would).
class Lock {
 public:
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Records the launch arguments (without the program name) and rewrites hubd.json; returns
  // the write error, or ErrReleased after Release.
  Status SetArgs(std::vector<std::string> args);
  // Records the bound port of the local HTTP API and rewrites hubd.json; returns the write
  // error, or ErrReleased after Release.
  Status SetPort(int port);
  // Writes the record with PID and port 0 and drops the lock. A second call does nothing.
  // Returns the unlock error when there is one, else the write error.
  Status Release();

  // The record last written.
  Info info() const;
  const std::string& dir() const { return dir_; }
  bool released() const;

 private:
  friend Result<std::unique_ptr<Lock>> Acquire(const std::string& dir, const std::string& version);
  Lock(platform::FileLock fl, std::string dir, Info info);

  mutable std::mutex mu_;  // guards everything below
  platform::FileLock fl_;  // the lock on hubd.lock
  const std::string dir_;  // the daemon folder
  Info info_;              // the record last written (or being written)
  bool released_ = false;
};

// Takes the lock of dir (created with its parents, mode 0755) and writes the first record
// (this process's ID, version, the current time, port 0, no arguments). Fails with an
// AlreadyRunningError when another open file holds the lock.
Result<std::unique_ptr<Lock>> Acquire(const std::string& dir, const std::string& version);

// What Read found. On failure `info` holds the members decoded before the fault (all zero when
// the file could not be read or parsed at all).
struct ReadResult {
  Info info;
  Status status;
  bool ok() const { return status.has_value(); }
};

// Reads hubd.json of dir, or hubd.lock when hubd.json does not exist. Content that does not
// decode fails with "corrupt lock info <path>: <cause>".
ReadResult Read(const std::string& dir);

// True when no process holds the lock of dir: hubd.lock does not exist, or a non-blocking
// exclusive lock on it can be taken (and is dropped at once). False when the file cannot be
// examined or locking it fails.
bool IsStale(const std::string& dir);

// The launch arguments for a new daemon from the recorded ones: args without "--open-browser"
// and "--open-browser=...", so that a restart does not open the dashboard again.
std::vector<std::string> RestartArgs(const std::vector<std::string>& args);

// The daemon folder: TAMBLO_DAEMON_DIR when non-empty, else the data folder of files (its error
// returned unchanged). Creates nothing.
Result<std::string> DaemonDir(const utils::FileManager& files);

}  // namespace tamblo::lockfile
