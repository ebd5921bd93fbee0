// A log file that rotates itself by size.
//
//   logfile::RotatingFile file({.Filename = dir + "/app.log", .MaxSizeMB = 100,
//                               .MaxBackups = 30, .MaxAgeDays = 90,
//                               .LocalTime = true, .Compress = true});
//   file.Write(line);
//
// The file is opened on the first write (appending to what is there) and created with mode 0600
// when missing; its folder is created (0755) when needed. Before a write that would take it past
// MaxSizeMB mebibytes, the file is moved aside under a name made of the file's base name, "-",
// the time of the rotation and the file's extension:
//
//   app.log  ->  app-2025-03-07T14-05-09.042.log  (local time, or UTC without LocalTime)
//
// and a new file is begun. A single write larger than the limit goes whole into a fresh file
// (it is never split or refused). When two rotations fall in the same millisecond, the later
// name is moved on by whole milliseconds, so a rotated file is never overwritten.
//
// After every rotation, and once at the first open, a background task owned by the writer tidies
// the rotated files: beyond MaxBackups of them the oldest are removed, so is every one older than
// MaxAgeDays days (by the time in its name), and with Compress the remaining ones are gzipped to
// the same name plus ".gz" (the original is removed once its copy is complete). WaitIdle waits
// for that work; the destructor finishes it before it returns.
//
// Thread safety: every public function may be called from any thread; writes and rotations are
// serialised by the writer's own lock, so concurrent writes never interleave.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "platform/logfile/writer.h"

namespace tamblo::platform::logfile {

struct Options {
  std::string Filename;    // path of the live file, e.g. "/home/u/.local/state/x/app.log"
  int MaxSizeMB = 100;     // rotate before the file would grow past this many MiB; <= 0 means 100
  int MaxBackups = 0;      // rotated files kept; 0 keeps them all
  int MaxAgeDays = 0;      // rotated files older than this are removed; 0 keeps them all
  bool LocalTime = false;  // rotated names carry local time instead of UTC
  bool Compress = false;   // rotated files are gzipped in the background
  Clock* clock = nullptr;  // time of rotated names and of the age limit; SystemClock() when null
};

class RotatingFile final : public Writer {
 public:
  explicit RotatingFile(Options options);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  // Closes the file and finishes the background work already asked for.
  ~RotatingFile() override;

  // Appends data (opening or rotating the file first when needed).
  Status Write(std::string_view data) override;

  // Moves the current file aside now and begins a new one.
  Status Rotate();

  // Closes the file; a later Write opens it again.
  Status Close();

  // Blocks until the background work asked for so far is done; returns the first error that
  // work met since the previous call (a removal or compression that failed).
  Status WaitIdle();

  // The live file's path.
  const std::string& filename() const { return options_.Filename; }

  // The name a file rotated at t gets (without ".gz"), in the folder of the live file.
  std::string BackupName(Time t) const;

 private:
  struct Backup {
    std::string path;
    Time time;
    bool compressed;
  };

  Status OpenExistingOrNewLocked(size_t write_len);
  Status OpenNewLocked();
  Status RotateLocked();
  Status CloseLocked();
  void RequestTidy();

  // Background side.
  void TidyLoop();
  Status TidyOnce();
  std::vector<Backup> ListBackups() const;
  std::optional<Time> ParseBackupTime(std::string_view file_name) const;

  const Options options_;
  Clock& clock_;
  const int64_t max_bytes_;
  std::string dir_;     // folder of the live file
  std::string prefix_;  // base name without extension, followed by "-"
  std::string ext_;     // extension of the live file including its ".", or empty

  // Guards the open file.
  std::mutex mu_;
  int fd_ = -1;       // the live file, or -1 while closed
  int64_t size_ = 0;  // bytes in the live file

  // Guards the background task's state.
  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  bool tidy_pending_ = false;      // a tidy was asked for and has not started
  bool tidy_running_ = false;      // the task is tidying now
  bool stopping_ = false;          // the destructor runs; the task ends once nothing is pending
  std::optional<Error> bg_error_;  // first background failure since the last WaitIdle
  Task task_;                      // started on the first tidy request
};

}  // namespace tamblo::platform::logfile
