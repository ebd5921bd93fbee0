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
//
// The fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) get the same block from
// InstallFatalSignalHandlers, with a panic value such as
//
//   signal SIGSEGV: segmentation violation at address 0x0 in thread 4242 (net-loop)
//
// and then "panic: " with that value on standard error, as after an uncaught exception. A
// signal handler may not allocate, lock or use stdio, so everything the handler needs is made at
// install time: crash.log is opened then (appended to with write(2), never rotated by the
// handler), a scratch memory file takes the symbolised frames (backtrace_symbols_fd) so that
// the 1 MiB limit holds, backtrace() is called once so that the unwinder is loaded, and the
// local time uses the zone's offset from UTC of that moment. The handler runs on the thread's
// alternate signal stack (base/signal_stack.h), so a stack overflow is reported too. One report
// is written per process: a second thread that faults meanwhile waits for the first to end the
// process, and a fault inside the handler ends it at once.
//
// After the report the handler puts back the action the signal had before it was installed and
// lets the signal take its course: a fault raised by the processor happens again when the
// handler returns, a signal that was sent (abort, kill) is raised again. The process thus ends
// as it would have without the handler (by the signal, with its core file when enabled). Under
// AddressSanitizer the action put back is the sanitizer's own handler (which allows ours to be
// installed over it, allow_user_segv_handler), so a sanitizer build writes both reports: ours,
// then the sanitizer's on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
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

// Installs the handlers of the fatal signals for the process, with the calling thread's
// alternate signal stack; the reports go to crash.log in folder (none when folder is empty:
// then only the "panic: " line is written, to standard error). Call once, at start-up, from
// the main thread; a second call changes nothing. Fails when crash.log cannot be opened or a
// handler cannot be installed (the handlers installed stay).
Status InstallFatalSignalHandlers(std::string_view folder);

namespace internal {
// "2025-03-07 15:05:09.042": the time unix_millis (milliseconds since the epoch) in the zone
// utc_offset_seconds east of UTC, written into out without allocating; returns the 23 bytes
// written.
size_t FormatCrashTime(int64_t unix_millis, int64_t utc_offset_seconds, std::span<char, 23> out);

// Fills buf with as much of a stack trace as fits and returns the bytes written.
using StackCapture = std::function<size_t(std::span<char> buf)>;

// The stack trace of the calling thread, one frame a line.
size_t CaptureStack(std::span<char> buf);

// The crash block for panic_value at now, with the stack from capture in a buffer of
// kCrashStackLimit bytes.
std::string CrashBlock(std::string_view panic_value, Time now, const StackCapture& capture);
}  // namespace internal

}  // namespace tamblo::logger
