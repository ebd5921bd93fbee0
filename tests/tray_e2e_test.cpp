// The daemon's tray on a desktop: a session bus of the test's own with a tray host of the test's
// own on it, the daemon given that bus, and the menu read and clicked as a panel does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "hub_processes.h"
#include "session_bus.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using e2e::TrayWatcher;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TrayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // xdg-open replaced by a script that records what it was asked to open.
    const std::string bin = hub_.Sub("bin");
    ASSERT_TRUE(fs::MakeDirs(bin, 0755));
    const std::string script = bin + "/xdg-open";
    testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + Opened() + "\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    path_ = bin + ":" + (path == nullptr ? "/usr/bin:/bin" : path);
  }
  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_); }

  void StartBus() {
    auto bus = e2e::PrivateSessionBus::Start(hub_.Sub("dbus"));
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(*bus);
  }
  void StartWatcher() {
    ASSERT_NE(bus_, nullptr);
    auto watcher = TrayWatcher::Start(bus_->address());
    ASSERT_TRUE(watcher) << watcher.error();
    watcher_ = std::move(*watcher);
  }
  // The daemon on the test's bus (when it runs) with the recording xdg-open; its API's port.
  int StartDaemon() {
    e2e::Env env = {{"PATH", path_}};
    if (bus_ != nullptr) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    auto child = hub_.StartDaemon(env);
    EXPECT_TRUE(child) << child.error();
    if (!child) return 0;
    daemon_.emplace(std::move(*child));
    const int port = hub_.WaitForPort(daemon_->pid());
    EXPECT_NE(port, 0) << "the daemon recorded no port";
    return port;
  }
  // Waits for the daemon to end by itself and checks that it shut down in order.
  void ExpectOrderlyEnd() {
    auto status = daemon_->WaitFor(30s);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->has_value()) << "the daemon did not exit";
    EXPECT_EQ((*status)->code, 0) << (*status)->String();
    EXPECT_EQ(hub_.LogCount("[INFO][tray]: System tray exiting"), 1u);
    EXPECT_EQ(hub_.LogCount("[INFO][main]: App shutdown complete"), 1u);
    EXPECT_TRUE(lockfile::IsStale(hub_.DataDir()));
  }

  // The menu's entries once cond holds for them (20 s at most); the last read otherwise.
  std::vector<TrayWatcher::Entry> WaitForLayout(
      const TrayWatcher::Registration& reg,
      const std::function<bool(const std::vector<TrayWatcher::Entry>&)>& cond) {
    std::vector<TrayWatcher::Entry> last;
    testing::Eventually(
        [&] {
          auto layout = watcher_->Layout(reg, "/MenuBar");
          if (!layout) return false;
          last = *layout;
          return cond(last);
        },
        20s);
    return last;
  }
  static std::string SyncLabel(const std::vector<TrayWatcher::Entry>& entries) {
    return entries.size() > 2 ? entries[2].label : "";
  }

  std::string Opened() const { return hub_.Sub("opened.txt"); }

  e2e::HubProcesses hub_{"tray_e2e"};
  std::string path_;
  std::unique_ptr<e2e::PrivateSessionBus> bus_;
  std::unique_ptr<TrayWatcher> watcher_;
  std::optional<platform::process::Child> daemon_;
};

TEST_F(TrayE2ETest, TheMenuShowsOnTheBusAndEachItemActs) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
  auto* cloud = hub_.StartCloud();
  ASSERT_NE(cloud, nullptr);
  const int port = StartDaemon();
  ASSERT_NE(port, 0);

  auto reg = watcher_->WaitForRegistration(60s);
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->service, "org.kde.StatusNotifierItem-" + std::to_string(daemon_->pid()) + "-1");
  EXPECT_EQ(watcher_->Registrations().size(), 1u);
  EXPECT_TRUE(testing::Eventually(
      [&] { return hub_.LogCount("[INFO][tray]: Tray icon shown on the desktop") == 1; }));

  auto item = watcher_->ReadItem(*reg);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->icon_width, 32);
  EXPECT_EQ(item->icon_height, 32);
  EXPECT_EQ(item->icon_bytes, 32u * 32u * 4u);
  EXPECT_EQ(item->tooltip_title, "Tamblo Hub");
  EXPECT_TRUE(item->item_is_menu);
  ASSERT_EQ(item->menu_path, "/MenuBar");

  auto layout = watcher_->Layout(*reg, "/MenuBar");
  ASSERT_TRUE(layout) << layout.error();
  std::vector<std::string> shown;
  for (const auto& e : *layout) {
    shown.push_back(std::to_string(e.id) + " " + e.type + " " + e.label + " " +
                    (e.enabled ? "enabled" : "disabled") + " " +
                    (e.visible ? "visible" : "hidden"));
  }
  EXPECT_THAT(
      shown,
      ElementsAre("1 standard Open Dashboard enabled visible", "2 separator  enabled visible",
                  "3 standard Last Sync: Never enabled visible", "4 separator  enabled visible",
                  "5 standard Quit enabled visible"));

  // "Open Dashboard" opens the address the API server wrote, with the opener.
  ASSERT_TRUE(testing::Eventually(
      [&] { return std::filesystem::exists(hub_.DataDir() + "/ui-url.txt"); }, 20s));
  const std::string url = testing::ReadFile(hub_.DataDir() + "/ui-url.txt");
  ASSERT_TRUE(watcher_->Click(*reg, "/MenuBar", 1));
  EXPECT_TRUE(testing::Eventually([&] { return fs::ReadFile(Opened()).value_or("") != ""; }, 20s));
  EXPECT_EQ(fs::ReadFile(Opened()).value_or(""), std::string(text::TrimSpace(url)) + "\n");

  // The sync item syncs with the cloud: signed in with a hub, its first sync done, a sync that
  // the cloud answers slowly and with a failure shows "Syncing..." (disabled), then the retry
  // title; the next click succeeds and the label tells the time of the sync.
  const std::string token = hub_.SignIn();
  ASSERT_FALSE(token.empty());
  auto created = hub_.TambloWithToken({"hub", "create", "--name", "Home Hub"}, token);
  ASSERT_EQ(created.status.code, 0) << created.err;
  std::string sync_path;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto seen = cloud->Requests("core");
        if (!seen) return false;
        for (const auto& r : *seen) {
          if (r.method == "POST" && r.path.ends_with("/sync")) sync_path = r.path;
        }
        return !sync_path.empty();
      },
      60s));
  ASSERT_TRUE(cloud->Script({.api = "core",
                             .method = "POST",
                             .path = sync_path,
                             .status = 500,
                             .body = R"({"message":"sync is down"})",
                             .delay = 1500ms,
                             .times = std::nullopt}));
  ASSERT_TRUE(cloud->ClearRequests());
  const int updates = watcher_->LayoutUpdates();
  ASSERT_TRUE(watcher_->Click(*reg, "/MenuBar", 3));
  auto syncing = WaitForLayout(*reg, [](const auto& entries) {
    return entries.size() == 5 && entries[2].label == "Syncing..." && !entries[2].enabled;
  });
  EXPECT_EQ(SyncLabel(syncing), "Syncing...");
  auto failed = WaitForLayout(*reg, [](const auto& entries) {
    return SyncLabel(entries) == "Sync failed \u2013 click to retry" && entries[2].enabled;
  });
  EXPECT_EQ(SyncLabel(failed), "Sync failed \u2013 click to retry");
  EXPECT_GE(hub_.LogCount("[WARN][tray]: Sync failed: "), 1u);
  auto seen = cloud->Requests("core");
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(std::any_of(seen->begin(), seen->end(), [&](const auto& r) {
    return r.method == "POST" && r.path == sync_path;
  })) << "the cloud saw no sync";
  // Both changes of the item (to "Syncing...", then to the retry title) were announced to the
  // panel; a signal may arrive after the read that already showed its change.
  EXPECT_TRUE(testing::Eventually([&] { return watcher_->LayoutUpdates() >= updates + 2; }))
      << watcher_->LayoutUpdates() - updates << " layout updates";

  ASSERT_TRUE(cloud->ClearScript());
  ASSERT_TRUE(watcher_->Click(*reg, "/MenuBar", 3));
  auto synced = WaitForLayout(
      *reg, [](const auto& entries) { return SyncLabel(entries) == "Last Sync: just now"; });
  EXPECT_EQ(SyncLabel(synced), "Last Sync: just now");

  // "Quit" ends the daemon in order.
  ASSERT_TRUE(watcher_->Click(*reg, "/MenuBar", 5));
  ExpectOrderlyEnd();
}

// The other calls through which panels read and drive a menu: properties by name, groups of
// items, the menu about to open, and groups of events with the items that do not exist.
TEST_F(TrayE2ETest, ThePanelsOtherMenuCallsAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
  ASSERT_NE(StartDaemon(), 0);
  auto reg = watcher_->WaitForRegistration(60s);
  ASSERT_TRUE(reg) << reg.error();
  auto call = [&](const char* method, GVariant* params) {
    auto reply = watcher_->CallMenu(*reg, "/MenuBar", method, params);
    return reply ? *reply : "error: " + reply.error().message();
  };
  const char* label[] = {"label"};
  const char* label_enabled[] = {"label", "enabled"};
  EXPECT_EQ(call("GetLayout", g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(label, 1))),
            "(1, (0, {}, [<(1, {'label': <'Open Dashboard'>}, @av [])>, "
            "<(2, @a{sv} {}, @av [])>, <(3, {'label': <'Last Sync: Never'>}, @av [])>, "
            "<(4, @a{sv} {}, @av [])>, <(5, {'label': <'Quit'>}, @av [])>]))");
  EXPECT_EQ(call("GetLayout", g_variant_new("(ii@as)", 5, -1, g_variant_new_strv(nullptr, 0))),
            "(1, (5, {'type': <'standard'>, 'label': <'Quit'>, 'accessible-desc': "
            "<'Quit Tamblo Hub'>, 'enabled': <true>, 'visible': <true>}, []))");
  const gint32 ids[] = {1, 3, 77};
  EXPECT_EQ(
      call("GetGroupProperties",
           g_variant_new("(@ai@as)",
                         g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 3, sizeof(gint32)),
                         g_variant_new_strv(label_enabled, 2))),
      "([(1, {'label': <'Open Dashboard'>, 'enabled': <true>}), "
      "(3, {'label': <'Last Sync: Never'>, 'enabled': <true>})],)");
  EXPECT_EQ(call("GetProperty", g_variant_new("(is)", 3, "accessible-desc")),
            "(<'Click to sync now'>,)");
  EXPECT_THAT(call("GetProperty", g_variant_new("(is)", 2, "label")),
              HasSubstr("has no property label"));
  EXPECT_EQ(call("AboutToShow", g_variant_new("(i)", 0)), "(false,)");
  EXPECT_THAT(call("AboutToShow", g_variant_new("(i)", 6)), HasSubstr("No menu item 6"));
  const gint32 show[] = {0, 1, 99};
  EXPECT_EQ(call("AboutToShowGroup",
                 g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, show, 3,
                                                                  sizeof(gint32)))),
            "([], [99])");
  EXPECT_THAT(call("Event", g_variant_new("(isvu)", 42, "clicked", g_variant_new_int32(0), 0u)),
              HasSubstr("No menu item 42"));

  // A group of events: the dashboard's click acts, the unknown item is named in the reply.
  ASSERT_TRUE(testing::Eventually(
      [&] { return std::filesystem::exists(hub_.DataDir() + "/ui-url.txt"); }, 20s));
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", 1, "hovered", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 42, "clicked", g_variant_new_int32(0), 0u);
  EXPECT_EQ(call("EventGroup", g_variant_new("(@a(isvu))", g_variant_builder_end(&events))),
            "([42],)");
  EXPECT_TRUE(testing::Eventually([&] { return fs::ReadFile(Opened()).value_or("") != ""; }, 20s));
  const std::string opened = fs::ReadFile(Opened()).value_or("");
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 1) << opened;
}

// The daemon says once each time that no panel is there (at start, and after the panel quit)
// and registers with each panel that appears.
TEST_F(TrayE2ETest, WithoutAHostTheDaemonSaysSoAndRegistersWithEachHostThatAppears) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NE(StartDaemon(), 0);
  const std::string no_host =
      "[INFO][tray]: No tray host (StatusNotifierWatcher) on the session "
      "bus: running without a tray icon until one appears";
  ASSERT_TRUE(testing::Eventually([&] { return hub_.LogCount(no_host) == 1; }, 20s));

  // A panel started after the daemon gets its item.
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
  auto reg = watcher_->WaitForRegistration(30s);
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_TRUE(testing::Eventually(
      [&] { return hub_.LogCount("[INFO][tray]: Tray icon shown on the desktop") == 1; }));
  auto layout = watcher_->Layout(*reg, "/MenuBar");
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->size(), 5u);
  EXPECT_EQ(hub_.LogCount("running without a tray icon"), 1u);

  // The panel goes away (the daemon says so once more) and comes back: the item is registered
  // with the new one.
  watcher_.reset();
  ASSERT_TRUE(testing::Eventually([&] { return hub_.LogCount(no_host) == 2; }, 20s));
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
  reg = watcher_->WaitForRegistration(30s);
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_TRUE(testing::Eventually(
      [&] { return hub_.LogCount("[INFO][tray]: Tray icon shown on the desktop") == 2; }));
  EXPECT_EQ(hub_.LogCount("running without a tray icon"), 2u);

  ASSERT_TRUE(daemon_->Terminate());
  ExpectOrderlyEnd();
}

TEST_F(TrayE2ETest, WithoutASessionBusTheDaemonRunsHeadlessAndSaysSoOnce) {
  ASSERT_NE(StartDaemon(), 0);  // no bus: DBUS_SESSION_BUS_ADDRESS is empty for every child
  ASSERT_TRUE(testing::Eventually([&] {
    return hub_.LogCount(
               "[INFO][tray]: No session bus (DBUS_SESSION_BUS_ADDRESS is not set): "
               "running without a tray icon") == 1;
  }));
  ASSERT_TRUE(daemon_->Terminate());
  ExpectOrderlyEnd();
  EXPECT_EQ(hub_.LogCount("running without a tray icon"), 1u);
  EXPECT_EQ(hub_.LogCount("[WARN][tray]"), 0u) << testing::ReadFile(hub_.LogFile());
}

TEST_F(TrayE2ETest, ABusThatCannotBeReachedIsOneWarningAndNoCrash) {
  const std::string gone = "unix:path=" + hub_.Sub("no-such-bus");
  auto child = hub_.StartDaemon({{"DBUS_SESSION_BUS_ADDRESS", gone}});
  ASSERT_TRUE(child) << child.error();
  daemon_.emplace(std::move(*child));
  ASSERT_NE(hub_.WaitForPort(daemon_->pid()), 0);
  ASSERT_TRUE(testing::Eventually([&] {
    return hub_.LogCount("[WARN][tray]: Tray icon not shown: cannot reach the session bus") == 1;
  }));
  ASSERT_TRUE(daemon_->Terminate());
  ExpectOrderlyEnd();
  EXPECT_EQ(hub_.LogCount("running without a tray icon"), 1u);
}

}  // namespace
}  // namespace tamblo
