// The hub's tray icon and menu: open the dashboard, see when the last cloud sync happened and
// start one, and quit.
//
//   tray::HubTray hub_tray(config);
//   hub_tray.Run();          // on the main thread, until Quit; then the exit step
//   ...                      // elsewhere (signal watcher, API shutdown): hub_tray.Quit();
//
// Menu, top to bottom: "Open Dashboard", a separator, the sync item ("Last Sync: Never" at
// first, then the time of the last sync; a click syncs now), a separator, "Quit". On a Linux
// desktop the icon and the menu show in the panel's notification area through the session bus
// (Config::SessionBus); without a bus or a panel the daemon runs headless. The end of
// the loop is the daemon's one way to shut down in order: whatever calls Quit, the exit step
// logs "System tray exiting", ends the tray's own tasks, then runs Config::OnQuit.
//
// The menu's collaborators are small interfaces (dashboard address, last sync time, sync
// trigger, browser), so that every action can be run and checked without a window system:
// the actions are public methods, and the items are reachable through tray().
//
// Threads: Run holds the calling thread. The label refresher (every 30 s until Config::Ctx
// ends) and each tray sync run as tasks owned by the HubTray; they update the sync item from
// there. One tray sync runs at a time (syncs started elsewhere are not counted). Every method
// is safe from any thread; Quit is idempotent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "hub/tray/dashboard.h"
#include "platform/tray/status_notifier.h"
#include "platform/tray/tray.h"

namespace tamblo::tray {

// The time of the last cloud sync.
class LastSyncSource {
 public:
  virtual ~LastSyncSource() = default;
  // Milliseconds since the Unix epoch of the last sync; 0 when there was none.
  virtual Result<int64_t> LastSyncMillis(const Context& ctx) = 0;
};

// Starts one cloud sync and returns when it has ended.
class SyncTrigger {
 public:
  virtual ~SyncTrigger() = default;
  virtual Status SyncNow(const Context& ctx) = 0;
};

struct Config {
  // Ends the label refresher and is given to tray syncs; the daemon gives the root context.
  Context Ctx;
  // Read for the sync label; absent: the label is never refreshed.
  std::shared_ptr<LastSyncSource> SyncState;
  // The dashboard address; absent: the dashboard item does nothing.
  std::shared_ptr<DashboardURLSource> Dashboard;
  // Run after the loop has ended; may be absent.
  std::function<void()> OnQuit;
  // Run by the sync item; absent: the sync item does nothing.
  std::shared_ptr<SyncTrigger> OnSyncNow;
  // When given, an item "Install Command Line Tool…" follows the sync item and runs it in a
  // task of its own. The daemon gives none.
  std::function<void()> OnInstallCLI;
  // Opens the dashboard; absent: an XdgOpenBrowser.
  std::shared_ptr<BrowserOpener> Browser;
  // The time source of the label and its refresh period; null: SystemClock().
  Clock* clock = nullptr;
  // The session bus on which the icon and the menu are shown on the desktop (the daemon gives
  // DBUS_SESSION_BUS_ADDRESS); empty: no bus, the tray runs without an icon and says so once in
  // the log; absent: the menu is not shown anywhere and nothing is logged (tests of the menu).
  std::optional<std::string> SessionBus;
};

// Menu and icon texts.
inline constexpr std::string_view kIconTooltip = "Tamblo Hub";
inline constexpr std::string_view kDashboardTitle = "Open Dashboard";
inline constexpr std::string_view kDashboardTooltip =
    "Open the Tamblo Hub dashboard in your browser";
inline constexpr std::string_view kSyncTooltip = "Click to sync now";
inline constexpr std::string_view kSyncingTitle = "Syncing...";
inline constexpr std::string_view kSyncFailedTitle = "Sync failed \u2013 click to retry";
inline constexpr std::string_view kInstallCLITitle = "Install Command Line Tool\u2026";
inline constexpr std::string_view kInstallCLITooltip = "Add the tamblo command to /usr/local/bin";
inline constexpr std::string_view kQuitTitle = "Quit";
inline constexpr std::string_view kQuitTooltip = "Quit Tamblo Hub";

// How often the sync label is refreshed.
inline constexpr Duration kLabelRefreshPeriod = std::chrono::seconds(30);
// How long the exit step waits for a tray sync it has cancelled.
inline constexpr Duration kSyncStopWait = std::chrono::seconds(5);

// "Last Sync: Never" for 0, else "Last Sync: " and FormatRelativeTime.
std::string FormatSyncLabel(int64_t last_sync_ms, Time now);
// now minus the time: under 5 s or negative "just now"; under a minute "%ds ago"; under an
// hour "%dm ago"; under a day "%dh ago" (whole units, fractions cut off); else FormatUnixTime.
std::string FormatRelativeTime(int64_t ms, Time now);
// The time in the local time zone as "Mar 5, 14:07".
std::string FormatUnixTime(int64_t ms);

class HubTray {
 public:
  explicit HubTray(Config config);
  // Ends the tray's tasks (bounded for tasks that honour their context) and joins them.
  ~HubTray();
  HubTray(const HubTray&) = delete;
  HubTray& operator=(const HubTray&) = delete;

  // Runs the tray loop on the calling thread: OnReady, then wait for Quit, then OnExit.
  void Run();
  // Ends the loop; only the first call, from whichever source, has an effect.
  void Quit();

  // Builds the icon and the menu, shows them on the session bus when Config::SessionBus names
  // one, and starts the label refresher (the loop's ready step).
  void OnReady();
  // Logs "System tray exiting", takes the icon off the desktop, ends the refresher and any tray
  // sync, then runs OnQuit (the loop's exit step). Runs once.
  void OnExit();

  // The sync item's click: starts one tray sync unless one is running or no trigger is set.
  void SyncNow();
  // The dashboard item's click: reads the address and opens it when it is a local one.
  void OpenDashboard();
  // Sets the sync label from the last sync time (a read failure keeps the label, and is logged
  // unless ctx has ended).
  void RefreshSyncLabel(const Context& ctx);

  // The facility holding the icon and the menu.
  platform::tray::Tray& tray() { return tray_; }
  // The items OnReady made; null before.
  std::shared_ptr<platform::tray::MenuItem> dashboard_item() const;
  std::shared_ptr<platform::tray::MenuItem> sync_item() const;
  std::shared_ptr<platform::tray::MenuItem> quit_item() const;
  // True while a tray sync runs.
  bool Syncing() const;

 private:
  // Starts desktop_ on Config::SessionBus, or logs why there is none.
  void ShowOnDesktop();
  // Waits at most timeout for the running tray sync, if any, to end.
  bool WaitForSync(Duration timeout) const;

  const Config config_;
  Clock* const clock_;
  const std::shared_ptr<BrowserOpener> browser_;
  platform::tray::Tray tray_;

  // The context of tray syncs: a child of Config::Ctx that the exit step ends.
  Context sync_ctx_;
  CancelFunc cancel_syncs_;

  mutable std::mutex mu_;
  mutable std::condition_variable sync_done_;
  bool syncing_ = false;  // the in-progress flag: one tray sync at a time
  bool exited_ = false;
  std::shared_ptr<platform::tray::MenuItem> dashboard_item_;
  std::shared_ptr<platform::tray::MenuItem> sync_item_;
  std::shared_ptr<platform::tray::MenuItem> quit_item_;

  // Shows the menu on the desktop while the loop runs (Config::SessionBus); owned by whoever
  // calls OnReady and OnExit (the loop's thread), like the refresher.
  std::unique_ptr<platform::tray::StatusNotifier> desktop_;
  Task refresher_;   // owned by whoever calls OnReady and OnExit (the loop's thread)
  TaskGroup tasks_;  // tray syncs and the install item; declared last, joined first
};

}  // namespace tamblo::tray
