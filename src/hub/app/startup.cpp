/*
 * Handles what surrounds the single-instance lock at start-up. The service guard turns the lock's
 * state into a message and an exit code. Both browser paths, the second start's and the daemon's
 * own, poll the address file until the server behind it answers, build the login address and pass
 * it to the given open function. State is read afresh from the environment, the lock and the file.
 */
#include "hub/app/startup.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "hub/lockfile/lockfile.h"
#include "platform/httpclient/client.h"

namespace tamblo::app {

std::pair<std::string, int> ServiceRootGuardMessage(std::string_view unit, bool running, int pid) {
  if (running) {
    return {fmt::format("Tamblo Hub runs as the {} systemd service (pid {}). Use 'tamblo status', "
                        "or 'sudo systemctl restart {}'.",
                        unit, pid, unit),
            0};
  }
  return {fmt::format("Tamblo Hub runs as the {} systemd service, which is not running. Start it "
                      "with: sudo systemctl start {}",
                      unit, unit),
          3};
}

std::optional<int> RunServiceGuard(const std::string& daemon_dir, std::FILE* out) {
  const char* unit = std::getenv(kServiceUnitEnv);
  if (unit == nullptr || *unit == '\0') return std::nullopt;
  // A lock that is not stale counts as a running daemon.
  bool running = !lockfile::IsStale(daemon_dir);
  int pid = 0;
  if (running) {
    auto record = lockfile::Read(daemon_dir);
    // When the record cannot be read, pid stays 0 and the message says "pid 0", still with exit
    // code 0.
    if (record.ok()) pid = record.info.PID;
  }
  auto [message, code] = ServiceRootGuardMessage(unit, running, pid);
  fmt::print(out, "{}\n", message);
  return code;
}

bool IsServerReady(const std::string& url, const Context& ctx) {
  platform::http::Request req{
      .url = url,
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReadyProbeTimeout)};
  return platform::http::NewClient()->Do(ctx, req).has_value();
}

Result<std::string> WaitForUIURL(const utils::FileManager& files, Duration timeout,
                                 const Context& ctx) {
  auto dir = lockfile::DaemonDir(files);
  if (!dir) return errors::Errorf("get data path: {}", dir.error());
  const std::string path = (std::filesystem::path(*dir) / kUIURLFileName).string();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked only between rounds, so the wait can overrun by about one probe and
  // one pause, 500 + 200 ms. With a timeout of zero the file is never looked at.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto content = fs::ReadFile(path); content) {
      std::string address(text::TrimSpace(*content));
      // An address left by an earlier run does not end the wait while nothing answers there; the
      // file is read again each round, so a new address is picked up.
      if (!address.empty() && IsServerReady(address, ctx)) return address;
    }
    // WaitFor returns true when ctx ended during the pause.
    if (ctx.WaitFor(kUIURLPollInterval)) return ctx.Err().error();
  }
  return errors::New("timed out waiting for server to start");
}

std::string LoginURL(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address) + "/login";
}

int HandleAlreadyRunning(const Error& err, bool open_browser, const utils::FileManager& files,
                         Duration timeout, std::FILE* out, const OpenFunc& open) {
  if (open_browser) {
    // No context is passed, so only the timeout ends this wait; a failed one falls through to the
    // error below.
    if (auto address = WaitForUIURL(files, timeout); address) {
      // Null when err carries no such error; the message then shows pid 0.
      const auto* running = errors::As<lockfile::AlreadyRunningError>(err);
      std::string url = LoginURL(*address);
      fmt::print(out, "Already running (pid {}). Opening {} in your browser...\n",
                 running != nullptr ? running->info.PID : 0, url);
      (void)open(url);
      return 0;
    }
  }
  fmt::print(out, "Error: {} — did you mean 'tamblo status'?\n", err.message());
  return 1;
}

Status OpenBrowser(tray::BrowserOpener& opener, const std::string& url) {
  // WaitForUIURL accepts whatever address answers, so whether it is local is decided here.
  if (!tray::IsLocalDashboardURL(url)) {
    return errors::Errorf("refusing to open {} in the browser: not a local dashboard address",
                          text::Quote(url));
  }
  return opener.Open(url);
}

void OpenDashboardWhenReady(const Context& ctx, const utils::FileManager& files, Duration timeout,
                            std::FILE* out, const OpenFunc& open) {
  auto address = WaitForUIURL(files, timeout, ctx);
  // Checked before the error, so a shutdown prints no warning, and an address found just as ctx
  // ended is not opened.
  if (ctx.Done()) return;
  if (!address) {
    fmt::print(out, "Warning: could not determine server URL: {}\n", address.error());
    return;
  }
  std::string url = LoginURL(*address);
  fmt::print(out, "Opening {} in your browser...\n", url);
  (void)open(url);
}

}  // namespace tamblo::app
