#include "platform/tray/status_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
  std::lock_guard lock(mu);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].first, StatusNotifier::State::kFailed);
  EXPECT_THAT(states[0].second, ::testing::HasSubstr("cannot reach the session bus"));
}

}  // namespace
}  // namespace tamblo::platform::tray
