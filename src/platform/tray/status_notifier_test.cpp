/*
 * Checks the tray's D-Bus side: the menu entries computed from a model without a bus, a notifier
 * whose address leads nowhere, and notifiers on a private bus, in one test with a watcher that
 * plays the panel. The model changes on the test's thread while on_state and menu clicks run on
 * the notifier's, so recorded states sit behind a mutex and the click count is atomic. What that
 * thread delivers is polled for with Eventually before it is checked.
 */
#include "platform/tray/status_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session_bus.h"
#include "testing/testing.h"

namespace tamblo::platform::tray {
namespace {

using ::testing::ElementsAre;

TEST(MenuEntriesTest, NumbersTheItemsInOrderWithTheirState) {
  Tray tray;
  tray.AddMenuItem("Open_Dashboard", "Open it");
  tray.AddSeparator();
  auto sync = tray.AddMenuItem("Syncing...", "Click to sync now");
  sync->Disable();
  // visible is left at its default of true; MenuEntry's defaulted comparison covers it too, so an
  // entry exported as hidden would fail the match.
  auto entry = [](int32_t id, std::string type, std::string label, std::string description,
                  bool enabled) {
    MenuEntry e;
    e.id = id;
    e.type = std::move(type);
    e.label = std::move(label);
    e.description = std::move(description);
    e.enabled = enabled;
    return e;
  };
  EXPECT_THAT(MenuEntries(tray),
              ElementsAre(entry(1, "standard", "Open__Dashboard", "Open it", true),
                          entry(2, "separator", "", "", true),
                          entry(3, "standard", "Syncing...", "Click to sync now", false)));
}

TEST(StatusNotifierTest, ABusThatCannotBeReachedIsReportedOnceAndClosesAtOnce) {
  testing::TempDir dir;
  Tray tray;
  std::mutex mu;
  std::vector<std::pair<StatusNotifier::State, std::string>> states;
  // Nothing in this test creates a socket at this path, so connecting has to fail.
  auto notifier = StatusNotifier::Start(
      tray, {.bus_address = "unix:path=" + dir.Sub("no-bus"),
             .id = "test",
             .on_state = [&](StatusNotifier::State state, const std::string& detail) {
               std::lock_guard lock(mu);
               states.emplace_back(state, detail);
             }});
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return !states.empty();
  }));
  // The model goes on changing without a bus to tell.
  tray.AddMenuItem("Quit", "")->SetTitle("Quit now");
  notifier->Close();
  notifier->Close();
  // Taken only after Close: Close joins the notifier's thread, which could be waiting for mu
  // inside on_state if the test held it. With that thread gone, the count of one is final.
  std::lock_guard lock(mu);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].first, StatusNotifier::State::kFailed);
  EXPECT_THAT(states[0].second, ::testing::HasSubstr("cannot reach the session bus"));
}

// The notifier on a bus of the test's own with a tray host of the test's own: the item
// registers, the menu follows the model, clicks reach enabled items only, a host that quits and
// comes back gets the item again, and Close leaves the bus.
TEST(StatusNotifierTest, ServesTheMenuOnABusAndFollowsTheModel) {
  testing::TempDir dir;
  auto bus = e2e::PrivateSessionBus::Start(dir.Sub("bus"));
  ASSERT_TRUE(bus) << bus.error();
  auto watcher = e2e::TrayWatcher::Start((*bus)->address());
  ASSERT_TRUE(watcher) << watcher.error();

  Tray tray;
  tray.SetTooltip("Hub");
  std::atomic<int> clicks{0};
  tray.AddMenuItem("Open_It", "Opens it")->OnClicked([&] { ++clicks; });
  tray.AddSeparator();
  auto sync = tray.AddMenuItem("Sync", "Syncs");
  sync->OnClicked([&] { clicks += 10; });

  // Declared before the notifier and so destroyed after it: on_state uses both until the
  // notifier's destructor has closed it, also when an ASSERT returns early.
  std::mutex mu;
  std::vector<StatusNotifier::State> states;
  // Counts reports instead of comparing the latest one, because kShown comes both first and third.
  auto seen = [&](size_t n) {
    return testing::Eventually([&] {
      std::lock_guard lock(mu);
      return states.size() >= n;
    });
  };
  auto notifier = StatusNotifier::Start(
      tray, {.bus_address = (*bus)->address(),
             .id = "test",
             .on_state = [&](StatusNotifier::State state, const std::string&) {
               std::lock_guard lock(mu);
               states.push_back(state);
             }});
  auto reg = (*watcher)->WaitForRegistration(std::chrono::seconds(30));
  ASSERT_TRUE(reg) << reg.error();
  ASSERT_TRUE(seen(1));
  auto item = (*watcher)->ReadItem(*reg);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->tooltip_title, "Hub");
  EXPECT_EQ(item->icon_bytes, 0u);  // no icon set: no pixmap

  auto labels = [&] {
    std::vector<std::string> out;
    auto layout = (*watcher)->Layout(*reg, "/MenuBar");
    if (!layout) return out;
    for (const auto& e : *layout) out.push_back(e.label + (e.enabled ? "" : " (disabled)"));
    return out;
  };
  EXPECT_THAT(labels(), ElementsAre("Open__It", "", "Sync"));

  ASSERT_TRUE((*watcher)->Click(*reg, "/MenuBar", 1));
  ASSERT_TRUE(testing::Eventually([&] { return clicks.load() == 1; }));

  // The two changes below may share one LayoutUpdated, so the test waits for a count above this
  // one, not for two more.
  const int updates = (*watcher)->LayoutUpdates();
  sync->SetTitle("Syncing...");
  sync->Disable();
  ASSERT_TRUE(testing::Eventually([&] { return (*watcher)->LayoutUpdates() > updates; }));
  EXPECT_THAT(labels(), ElementsAre("Open__It", "", "Syncing... (disabled)"));
  // Sent before the click on item 1 so that a wrongly delivered click shows: the total goes from 1
  // to 2 when only item 1 counts, and would end at 12 if Sync's ten were added.
  ASSERT_TRUE((*watcher)->Click(*reg, "/MenuBar", 3));
  ASSERT_TRUE((*watcher)->Click(*reg, "/MenuBar", 1));
  ASSERT_TRUE(testing::Eventually([&] { return clicks.load() == 2; }));  // the disabled one: none

  // The host quits and a new one starts.
  watcher->reset();
  // Waiting for this report before starting the next watcher keeps the loss and the return of the
  // host as two separate states.
  ASSERT_TRUE(seen(2));
  auto again = e2e::TrayWatcher::Start((*bus)->address());
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE((*again)->WaitForRegistration(std::chrono::seconds(30)));
  ASSERT_TRUE(seen(3));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(states, ElementsAre(StatusNotifier::State::kShown, StatusNotifier::State::kNoHost,
                                    StatusNotifier::State::kShown));
  }

  notifier->Close();
  auto reg2 = (*again)->Registrations().front();
  // The second watcher is still running, so a failing Layout points to the departed item and not
  // to a missing host.
  EXPECT_FALSE((*again)->Layout(reg2, "/MenuBar")) << "the item is still on the bus";
  sync->SetTitle("Last Sync: just now");  // a change after Close reaches nothing
}

// Closing at once, while the connection is still being made, neither hangs nor leaks.
TEST(StatusNotifierTest, ClosesWhileConnecting) {
  testing::TempDir dir;
  auto bus = e2e::PrivateSessionBus::Start(dir.Sub("bus"));
  ASSERT_TRUE(bus) << bus.error();
  Tray tray;
  tray.AddMenuItem("Quit", "");
  for (int i = 0; i < 20; ++i) {
    auto notifier = StatusNotifier::Start(tray, {.bus_address = (*bus)->address(), .id = "t"});
    // Each odd round's title is new ("Quit 1", "Quit 3", ...), so SetTitle gets past its equality
    // check and notifies while the notifier may still be connecting.
    if (i % 2 == 1) tray.Items()[0]->SetTitle("Quit " + std::to_string(i));
    notifier->Close();
  }
}

}  // namespace
}  // namespace tamblo::platform::tray
