/*
 * Runs the tray menu and ties its items to the dashboard, the sync trigger and the quit step.
 * OnReady builds the items, publishes them under mu_ and starts the refresher task, which rewrites
 * the sync label from the last sync time. A click on the sync item starts a task that holds
 * syncing_ until its result is on the item. OnExit undoes this in order: desktop, refresher,
 * running sync, then the OnQuit callback. mu_ guards the flags and the item pointers and is not
 * held while a sync runs or a label is read.
 */
#include "hub/tray/tray.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>

#include "hub/logger/logger.h"
#include "hub/tray/icon.h"

namespace tamblo::tray {
namespace {

constexpr std::string_view kTag = "tray";
// Ends each log line that says the icon is not on the desktop.
constexpr std::string_view kHeadless = "running without a tray icon";
// The item's Id on the session bus.
constexpr std::string_view kStatusNotifierId = "tamblo-hub";

// Indexed by tm_mon, which counts from 0, so "Jan" must stay first.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatSyncLabel(int64_t last_sync_ms, Time now) {
  // Zero means no sync took place; without this case it would be shown as a date at the Unix
  // epoch.
  if (last_sync_ms == 0) return "Last Sync: Never";
  return "Last Sync: " + FormatRelativeTime(last_sync_ms, now);
}

// Each limit is checked from the smallest up, so a branch may rely on the ones above it. Integer
// division cuts the rest off: 59,900 ms gives "59s ago" and 61 minutes, 3,660,000 ms, gives "1h
// ago".
std::string FormatRelativeTime(int64_t ms, Time now) {
  int64_t diff_ms = text::UnixMillis(now) - ms;
  if (diff_ms < 5'000) return "just now";  // also a time in the future
  if (diff_ms < 60'000) return fmt::format("{}s ago", diff_ms / 1'000);
  if (diff_ms < 3'600'000) return fmt::format("{}m ago", diff_ms / 60'000);
  if (diff_ms < 86'400'000) return fmt::format("{}h ago", diff_ms / 3'600'000);
  return FormatUnixTime(ms);
}

std::string FormatUnixTime(int64_t ms) {
  // Rounds down for times before the epoch too, where plain division would round towards zero:
  // -1500 gives -1 - 1 = -2 s, while -2000 has no remainder and stays at -2 s.
  std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{} {}, {:02}:{:02}", kMonths[local.tm_mon], local.tm_mday, local.tm_hour,
                     local.tm_min);
}

// The clock and the browser are taken from config_, not from the parameter, which has been moved
// from by then. This relies on config_ being declared before them.
HubTray::HubTray(Config config)
    : config_(std::move(config)),
      clock_(config_.clock != nullptr ? config_.clock : &SystemClock()),
      browser_(config_.Browser ? config_.Browser : std::make_shared<XdgOpenBrowser>()) {
  std::tie(sync_ctx_, cancel_syncs_) = config_.Ctx.WithCancel();
}

// Also ends a tray whose OnExit never ran, and does not call OnQuit. After an OnExit, the wait at
// the end still joins the install task and a sync that outlasted kSyncStopWait.
HubTray::~HubTray() {
  desktop_.reset();
  refresher_.Stop();
  cancel_syncs_();
  tasks_.Wait();
}

void HubTray::Run() {
  tray_.Run([this] { OnReady(); }, [this] { OnExit(); });
}

void HubTray::Quit() { tray_.Quit(); }

void HubTray::OnReady() {
  auto icon = IconPNG();
  tray_.SetIcon({icon.begin(), icon.end()});
  tray_.SetTooltip(std::string(kIconTooltip));

  auto dashboard = tray_.AddMenuItem(std::string(kDashboardTitle), std::string(kDashboardTooltip));
  dashboard->OnClicked([this] { OpenDashboard(); });
  tray_.AddSeparator();
  // Shows "Last Sync: Never" until the refresher's first successful read replaces it.
  auto sync = tray_.AddMenuItem(FormatSyncLabel(0, clock_->Now()), std::string(kSyncTooltip));
  sync->OnClicked([this] { SyncNow(); });
  if (config_.OnInstallCLI) {
    auto install =
        tray_.AddMenuItem(std::string(kInstallCLITitle), std::string(kInstallCLITooltip));
    install->OnClicked([this] { tasks_.Go("tray-install", config_.OnInstallCLI); });
  }
  tray_.AddSeparator();
  auto quit = tray_.AddMenuItem(std::string(kQuitTitle), std::string(kQuitTooltip));
  quit->OnClicked([this] { Quit(); });
  {
    // The items must be stored before the refresher starts: RefreshSyncLabel skips the title when
    // sync_item() is null, and the label would then stay stale for a whole period.
    std::lock_guard lock(mu_);
    dashboard_item_ = dashboard;
    sync_item_ = sync;
    quit_item_ = quit;
  }

  ShowOnDesktop();

  // Refreshes once before the first sleep, so the label does not wait 30 s for its first value.
  // Sleep returning false, when the context has ended, is what leaves the loop.
  refresher_ = Task::Start("tray-label", config_.Ctx, [this](const Context& ctx) {
    RefreshSyncLabel(ctx);
    while (clock_->Sleep(kLabelRefreshPeriod, ctx)) RefreshSyncLabel(ctx);
  });
}

void HubTray::OnExit() {
  {
    std::lock_guard lock(mu_);
    // A second call returns here, which keeps OnQuit from running twice. SyncNow tests the same
    // flag, so no sync can start once the exit step has begun.
    if (exited_) return;
    exited_ = true;
  }
  logger::Info(kTag, "System tray exiting");
  desktop_.reset();
  refresher_.Stop();
  // Cancelling comes before the wait; otherwise a sync still under way could use up the full 5 s.
  cancel_syncs_();
  if (!WaitForSync(kSyncStopWait)) {
    logger::Warning(kTag, "Tray sync still running after {}", text::FormatDuration(kSyncStopWait));
  }
  if (config_.OnQuit) config_.OnQuit();
}

// An absent bus and an empty one differ: the first returns silently, the second logs that the tray
// is headless. In both cases desktop_ stays null and the menu still works through tray_.
void HubTray::ShowOnDesktop() {
  if (!config_.SessionBus) return;
  if (config_.SessionBus->empty()) {
    logger::Info(kTag, "No session bus (DBUS_SESSION_BUS_ADDRESS is not set): {}", kHeadless);
    return;
  }
  using State = platform::tray::StatusNotifier::State;
  desktop_ = platform::tray::StatusNotifier::Start(
      tray_, {.bus_address = *config_.SessionBus,
              .id = std::string(kStatusNotifierId),
              .on_state = [](State state, const std::string& detail) {
                switch (state) {
                  case State::kShown:
                    logger::Info(kTag, "Tray icon shown on the desktop");
                    break;
                  case State::kNoHost:
                    logger::Info(kTag,
                                 "No tray host (StatusNotifierWatcher) on the session bus: {} "
                                 "until one appears",
                                 kHeadless);
                    break;
                  case State::kFailed:
                    logger::Warning(kTag, "Tray icon not shown: {}: {}", detail, kHeadless);
                    break;
                }
              }});
}

// Called by the refresher with its own context and by a finished sync with sync_ctx_; ctx also
// decides whether a failed read is logged.
void HubTray::RefreshSyncLabel(const Context& ctx) {
  if (!config_.SyncState) return;
  auto last = config_.SyncState->LastSyncMillis(ctx);
  if (!last) {
    // A read cut short because the refresher or the tray is stopping is no failure to report.
    if (ctx.Done()) return;
    logger::Warning(kTag, "Failed to get sync state: {}", last.error());
    return;
  }
  if (auto item = sync_item()) item->SetTitle(FormatSyncLabel(*last, clock_->Now()));
}

void HubTray::SyncNow() {
  std::shared_ptr<platform::tray::MenuItem> item;
  {
    std::lock_guard lock(mu_);
    // Test and set of syncing_ happen under one lock, so of two clicks at the same moment only one
    // starts a sync. Before OnReady there is no item, and the call does nothing.
    if (!config_.OnSyncNow || syncing_ || exited_ || !sync_item_) return;
    syncing_ = true;
    item = sync_item_;
  }
  item->SetTitle(std::string(kSyncingTitle));
  item->Disable();
  tasks_.Go("tray-sync", [this, item] {
    if (auto status = config_.OnSyncNow->SyncNow(sync_ctx_); !status) {
      logger::Warning(kTag, "Sync failed: {}", status.error());
      item->SetTitle(std::string(kSyncFailedTitle));
    } else {
      // Puts the new time on the label at once instead of leaving "Syncing..." there until the
      // next periodic refresh.
      RefreshSyncLabel(sync_ctx_);
    }
    item->Enable();
    std::lock_guard lock(mu_);
    // Cleared last, so whoever sees Syncing() turn false finds the sync's title set and the item
    // enabled again.
    syncing_ = false;
    sync_done_.notify_all();
  });
}

void HubTray::OpenDashboard() {
  if (!config_.Dashboard) return;
  // Read anew at each click, so the address is the one in force now, not the one from when the
  // menu was built.
  auto address = config_.Dashboard->DashboardURL();
  if (!address) {
    logger::Warning(kTag, "{}", address.error());
    return;
  }
  if (!IsLocalDashboardURL(*address)) {
    logger::Warning(kTag, "Not opening dashboard address {}: only http addresses on this host",
                    text::Quote(*address));
    return;
  }
  logger::Info(kTag, "Opening dashboard: {}", *address);
  if (auto status = browser_->Open(*address); !status) {
    logger::Warning(kTag, "Failed to open browser: {}", status.error());
  }
}

std::shared_ptr<platform::tray::MenuItem> HubTray::dashboard_item() const {
  std::lock_guard lock(mu_);
  return dashboard_item_;
}

std::shared_ptr<platform::tray::MenuItem> HubTray::sync_item() const {
  std::lock_guard lock(mu_);
  return sync_item_;
}

std::shared_ptr<platform::tray::MenuItem> HubTray::quit_item() const {
  std::lock_guard lock(mu_);
  return quit_item_;
}

bool HubTray::Syncing() const {
  std::lock_guard lock(mu_);
  return syncing_;
}

bool HubTray::WaitForSync(Duration timeout) const {
  std::unique_lock lock(mu_);
  // Returns true at once when no sync runs, and false only when the timeout passes with syncing_
  // still set.
  return sync_done_.wait_for(lock, timeout, [&] { return !syncing_; });
}

}  // namespace tamblo::tray
