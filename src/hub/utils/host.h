// Process helpers of the host: finding the media tools shipped beside the executable, sending
// standard error into the crash log, and attaching a terminal for debugging.
//
// Child processes themselves are started with platform/process (argument vectors, never a
// shell; process::StartWithContext binds a child to a context). On this system no console
// window has to be suppressed, so media tools need nothing more than that.
//
// All functions may be called from any thread. RedirectStderrToFile and AttachConsole replace
// process-wide descriptors and are meant for start-up.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tamblo::utils {

// The suffix of executable files on this system ("" here; ".exe" on Windows).
#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr std::string_view kExecutableSuffix = "";
#endif

// The path of the media tools by ToolPath.
std::string GetFFmpegPath();
std::string GetFFprobePath();

// The program called name beside our own executable when a file is there, else name itself,
// so that the process starter searches PATH.
std::string ToolPath(std::string_view name);

// The lookup of ToolPath with the executable's path and the executable suffix given: name
// (with suffix appended unless it already ends in it) in the folder of exe_path when a file
// exists there; otherwise name unchanged. An empty exe_path (unknown) gives name.
std::string LookupTool(std::string_view exe_path, std::string_view name, std::string_view suffix);

// The path of our own executable with symbolic links resolved (unresolved when resolving
// fails, "" when unknown), determined once per process.
const std::string& ExecutablePath();

// Opens path for appending (created with mode 0600 when missing) and makes it the process's
// standard error (descriptor 2, so also stderr and std::cerr, and whatever the runtime writes
// there on a fatal error). Returns the opened descriptor, which stays open for the life of the
// process.
Result<int> RedirectStderrToFile(const std::string& path);

// Makes the controlling terminal (/dev/tty) standard output and standard error and prints
// "Console attached for debugging." on it. Without a terminal it returns and changes nothing.
void AttachConsole();

}  // namespace tamblo::utils
