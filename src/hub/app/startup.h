// The steps of the daemon's start-up around the single-instance lock (taken in the daemon folder
// of lockfile::DaemonDir): the guard for installs run by the service manager, what a second start
// does while a daemon runs, and opening the dashboard once the server answers.
//
//   auto dir = lockfile::DaemonDir(*files);       // "Error: cannot resolve data directory: %v"
//   if (auto code = RunServiceGuard(*dir, stderr)) return *code;
//   auto lock = lockfile::Acquire(*dir, buildinfo::kVersion);
//   if (!lock && errors::As<lockfile::AlreadyRunningError>(lock.error()))
//     return HandleAlreadyRunning(lock.error(), flags.open_browser, *files,
//                                 kAlreadyRunningWait, stderr, open);
//   ...
//   if (flags.open_browser)
//     opener_task = Task::Start("open-browser", ctx, [&](const Context& ctx) {
//       OpenDashboardWhenReady(ctx, *files, kOpenBrowserWait, stderr, open);
//     });
//
// where open is [&browser](const std::string& url) { return OpenBrowser(browser, url); } with a
// tray::XdgOpenBrowser that lives as long as the daemon.
//
// The server writes its address into ui-url.txt once it has bound its port; the waits here poll
// that file and probe the address before they trust it. The file is data: only an http address
// on this host is ever handed to the browser.
//
// Every function may be called from any thread; none keeps state.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "hub/tray/dashboard.h"
#include "hub/utils/file_manager.h"

namespace tamblo::app {

// Set by the service manager's unit: the process then only tells how to manage that service.
inline constexpr char kServiceUnitEnv[] = "TAMBLO_SERVICE_UNIT";
// The file in the daemon folder that holds the dashboard address.
inline constexpr char kUIURLFileName[] = "ui-url.txt";

// How long a second start with --open-browser waits for the running dashboard.
inline constexpr Duration kAlreadyRunningWait = std::chrono::seconds(2);
// How long the daemon's browser opener waits for its own server.
inline constexpr Duration kOpenBrowserWait = std::chrono::seconds(10);
// The limit of one readiness probe.
inline constexpr Duration kReadyProbeTimeout = std::chrono::milliseconds(500);
// The pause between two looks at ui-url.txt.
inline constexpr Duration kUIURLPollInterval = std::chrono::milliseconds(200);

// Opens an address in the browser; its error is reported by the caller (or ignored).
using OpenFunc = std::function<Status(const std::string& url)>;

// The guidance for a start by the service manager's unit, and the exit code: with running
// "Tamblo Hub runs as the <unit> systemd service (pid <pid>). Use 'tamblo status', or 'sudo
// systemctl restart <unit>'." and 0, else "Tamblo Hub runs as the <unit> systemd service, which
// is not running. Start it with: sudo systemctl start <unit>" and 3.
std::pair<std::string, int> ServiceRootGuardMessage(std::string_view unit, bool running, int pid);

// With TAMBLO_SERVICE_UNIT non-empty: asks whether the lock of daemon_dir is held (taking no
// lock and creating no file), writes the guidance line to out and returns its exit code.
// nullopt when the variable is unset or empty: the start goes on.
std::optional<int> RunServiceGuard(const std::string& daemon_dir, std::FILE* out);

// One GET of url with kReadyProbeTimeout in all: true for any HTTP answer, whatever its status;
// false when none arrived (or ctx ended).
bool IsServerReady(const std::string& url, const Context& ctx = Context());

// Polls ui-url.txt in the daemon folder (lockfile::DaemonDir) of files: at once, then every
// kUIURLPollInterval until timeout has passed. Returns the first trimmed, non-empty content that
// IsServerReady accepts. Fails with "get data path: <cause>", "timed out waiting for server to
// start", or ctx's error once ctx ends.
Result<std::string> WaitForUIURL(const utils::FileManager& files, Duration timeout,
                                 const Context& ctx = Context());

// The login page of a dashboard address: every trailing "/" removed, then "/login".
std::string LoginURL(std::string_view address);

// What a start does when another instance holds the lock (err carries its
// lockfile::AlreadyRunningError). With open_browser and the running dashboard answering within
// timeout: "Already running (pid <pid>). Opening <url>/login in your browser..." on out, the
// login page handed to open (its error ignored), and 0. Otherwise "Error: <err> — did you mean
// 'tamblo status'?" and 1.
int HandleAlreadyRunning(const Error& err, bool open_browser, const utils::FileManager& files,
                         Duration timeout, std::FILE* out, const OpenFunc& open);

// Opens url with opener when it is a dashboard address on this host (tray::IsLocalDashboardURL);
// any other address is refused with "refusing to open <url> in the browser: not a local
// dashboard address". Does not wait for the browser.
Status OpenBrowser(tray::BrowserOpener& opener, const std::string& url);

// The daemon's browser opener, to run as a task: waits up to timeout for the server's address
// (on failure "Warning: could not determine server URL: <cause>" on out, nothing when ctx ended),
// then "Opening <url>/login in your browser..." on out and hands the login page to open (its
// error ignored). Returns early once ctx ends.
void OpenDashboardWhenReady(const Context& ctx, const utils::FileManager& files, Duration timeout,
                            std::FILE* out, const OpenFunc& open);

}  // namespace tamblo::app
