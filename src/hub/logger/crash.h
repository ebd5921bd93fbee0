// Crash reports: the block the daemon's panic handler appends to crash.log.
//
//   auto out = logger::NewCrashLogWriter(crash_folder);
//   logger::WriteCrashReport(*out, what);
//   out->Close();
//
// A block reads
//
//   === CRASH REPORT ===
//   Time:  2025-03-07 14:05:09.042
//   Panic: <the panic value>
//
//   --- stack trace of the crashing thread ---
//   <at most 1 MiB of stack trace>
//   === END CRASH REPORT ===
//
// followed by an empty line. The crash scan looks for the first marker, so the markers and the
// "Time:  " and "Panic: " lines are fixed. The stack is that of the calling thread, captured
// before anything is written; a longer trace is cut at 1,048,576 bytes. Write errors are
// ignored: a crash report never fails its caller. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/logfile/rotating_file.h"
#include "platform/logfile/writer.h"

namespace tamblo::logger {

// The first line of a crash block, which the crash scan looks for.
inline constexpr std::string_view kCrashReportMarker = "=== CRASH REPORT ===";

// The most stack trace bytes a crash report holds.
inline constexpr size_t kCrashStackLimit = 1024 * 1024;

// Writes one crash block for panic_value to out, as one write.
void WriteCrashReport(platform::logfile::Writer& out, std::string_view panic_value);
void WriteCrashReport(std::ostream& out, std::string_view panic_value);

// The rotating writer of crash.log in folder: rotated at 100 MB, 30 rotated files kept for at
// most 90 days, local-time names ("crash-2025-03-07T14-05-09.042.log"), rotated files gzipped.
std::unique_ptr<platform::logfile::RotatingFile> NewCrashLogWriter(std::string_view folder);

namespace internal {
// Fills buf with as much of a stack trace as fits and returns the bytes written.
using StackCapture = std::function<size_t(std::span<char> buf)>;

// The stack trace of the calling thread, one frame a line.
size_t CaptureStack(std::span<char> buf);

// The crash block for panic_value at now, with the stack from capture in a buffer of
// kCrashStackLimit bytes.
std::string CrashBlock(std::string_view panic_value, Time now, const StackCapture& capture);
}  // namespace internal

}  // namespace tamblo::logger
