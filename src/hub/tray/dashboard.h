// Where the tray finds the dashboard and how it opens it in the browser.
//
// The local API server writes its address into ui-url.txt in the data folder once it has bound
// its port; the tray's "Open Dashboard" item reads that file at each click (UIURLFile) and hands
// the address to a BrowserOpener. On this system the opener starts `xdg-open` with the address
// as its one argument (an argument vector, never a shell), and only addresses that pass
// IsLocalDashboardURL are opened at all: the file is data, not a command.
//
// All types here are safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "base/text.h"
#include "hub/utils/file_manager.h"
#include "platform/process/process.h"

namespace tamblo::tray {

// The address of the running dashboard.
class DashboardURLSource {
 public:
  virtual ~DashboardURLSource() = default;
  // The address, without surrounding white space. The error's text is the tray's warning
  // line as it is to be logged.
  virtual Result<std::string> DashboardURL() const = 0;
};

// Reads ui-url.txt in the data folder of file_manager. Fails with "Failed to get data path: %v",
// "Failed to read ui-url.txt: %v" or "ui-url.txt is empty" (also for white space only).
std::shared_ptr<DashboardURLSource> NewUIURLFile(std::shared_ptr<const utils::FileManager> files);

// True for an http:// address on this host: host 127.0.0.1 or localhost (any port, any path),
// no user information, and no white space, control characters or backslashes anywhere (which
// browsers and URL parsers read differently).
bool IsLocalDashboardURL(std::string_view address);

// Opens an address in the user's browser.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Starts opening address without waiting for the browser; fails only when that cannot start.
  virtual Status Open(const std::string& address) = 0;
};

// Starts `program address` (program "xdg-open" by default, looked up on PATH) as a child
// process without waiting for it. Each child is reaped by a task of the opener; Close (and the
// destructor) waits a bounded time for the children still running and kills those left.
class XdgOpenBrowser final : public BrowserOpener {
 public:
  explicit XdgOpenBrowser(std::string program = "xdg-open");
  ~XdgOpenBrowser() override;

  Status Open(const std::string& address) override;
  // Refuses further opens; waits at most timeout in all for the children, then kills the ones
  // still running and joins every reaper task.
  void Close(Duration timeout);

 private:
  const std::string program_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<platform::process::Child>> children_;  // not yet reaped
  TaskGroup reapers_;  // declared last: joined before the state above goes away
};

// How long the opener's destructor gives xdg-open to finish before killing it.
inline constexpr Duration kBrowserCloseTimeout = std::chrono::seconds(2);

}  // namespace tamblo::tray
