/*
 * Exercises the tray model alone, with no notifier or bus: the tests set values, click items
 * directly and read the results back. Most run on a single thread, where the listener and
 * callbacks have finished by the time the setter or Click returns, so plain variables are enough
 * to record them. The test of the blocking loop runs it in a Task and ends it from two threads.
 */
#include "platform/tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"

namespace tamblo::platform::tray {
namespace {

using ::testing::ElementsAre;

constexpr auto kWait = std::chrono::seconds(10);

TEST(TrayTest, MenuModelKeepsOrderAndUpdates) {
  Tray tray;
  tray.SetIcon({0x89, 'P', 'N', 'G'});
  tray.SetTooltip("Hub");
  auto open = tray.AddMenuItem("Open", "Open it");
  tray.AddSeparator();
  auto quit = tray.AddMenuItem("Quit", "Quit it");

  std::vector<std::string> titles;
  for (const auto& item : tray.Items()) {
    titles.push_back(item->IsSeparator() ? "---" : item->Title() + "|" + item->Tooltip());
  }
  EXPECT_THAT(titles, ElementsAre("Open|Open it", "---", "Quit|Quit it"));
  EXPECT_EQ(tray.Tooltip(), "Hub");
  EXPECT_EQ(tray.Icon().size(), 4u);

  // The handle and the entry in Items are the same object, so a change made through one is read
  // through the other.
  open->SetTitle("Opened");
  open->SetTooltip("Again");
  EXPECT_EQ(tray.Items()[0]->Title(), "Opened");
  EXPECT_EQ(tray.Items()[0]->Tooltip(), "Again");
}

TEST(TrayTest, TheListenerHearsOfEachRealChange) {
  Tray tray;
  std::vector<std::string> heard;
  tray.SetChangeListener(
      [&](Change change) { heard.push_back(change == Change::kIcon ? "icon" : "menu"); });
  tray.SetIcon({1});
  tray.SetTooltip("Hub");
  auto item = tray.AddMenuItem("Sync", "Sync it");
  tray.AddSeparator();
  item->SetTitle("Syncing...");
  item->SetTitle("Syncing...");  // the same again: no change
  item->SetTooltip("Sync it");   // likewise
  item->Disable();
  item->Disable();
  item->Enable();
  // Two for the icon and its tooltip, two for the added entries, then one each for the new title,
  // the first Disable and the Enable: seven in all, and the three repeats add none.
  EXPECT_THAT(heard, ElementsAre("icon", "icon", "menu", "menu", "menu", "menu", "menu"));

  tray.SetChangeListener(nullptr);
  item->SetTitle("Last Sync: just now");
  EXPECT_EQ(heard.size(), 7u);
}

TEST(TrayTest, ClicksReachOnlyEnabledItemsWithACallback) {
  Tray tray;
  int clicks = 0;
  auto item = tray.AddMenuItem("Sync", "");
  EXPECT_FALSE(item->Click());  // no callback yet
  item->OnClicked([&] { ++clicks; });
  EXPECT_TRUE(item->Click());
  item->Disable();
  EXPECT_TRUE(item->Disabled());
  EXPECT_FALSE(item->Click());
  item->Enable();
  EXPECT_TRUE(item->Click());
  EXPECT_EQ(clicks, 2);

  tray.AddSeparator();
  auto separator = tray.Items().back();
  // A callback is set so that the refusal comes from the separator check in Click and not from a
  // missing callback.
  separator->OnClicked([&] { ++clicks; });
  EXPECT_FALSE(separator->Click());
  EXPECT_EQ(clicks, 2);
}

TEST(TrayTest, RunBlocksUntilQuitThenRunsTheExitCallbackOnItsThread) {
  Tray tray;
  // Atomic because it is read while the loop still runs; the thread ids can be plain, as they are
  // read only after the loop is joined.
  std::atomic<bool> exited{false};
  std::thread::id run_thread, exit_thread;
  Task loop = Task::Start("tray", Context(), [&](const Context&) {
    run_thread = std::this_thread::get_id();
    tray.Run(
        [&] {
          auto quit = tray.AddMenuItem("Quit", "");
          quit->OnClicked([&] { tray.Quit(); });
        },
        [&] {
          exit_thread = std::this_thread::get_id();
          exited = true;
        });
  });
  // Succeeds only once on_ready has returned, so the Quit item is in the menu before
  // Items().back() is used below.
  ASSERT_TRUE(tray.WaitReady(kWait));
  EXPECT_FALSE(exited.load());
  EXPECT_FALSE(tray.Quitting());

  // Quit from a menu click and from another source at once: one exit.
  Task other = Task::Start("quitter", Context(), [&](const Context&) { tray.Quit(); });
  tray.Items().back()->Click();
  other.Join();
  loop.Join();
  EXPECT_TRUE(exited.load());
  EXPECT_EQ(exit_thread, run_thread);

  // The loop runs once: a second Run returns at once without callbacks.
  int calls = 0;
  tray.Run([&] { ++calls; }, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(TrayTest, AQuitBeforeRunIsNotLost) {
  Tray tray;
  tray.Quit();
  tray.Quit();
  std::vector<std::string> steps;
  // Both steps are expected: an early Quit shortens the wait but skips neither callback.
  tray.Run([&] { steps.push_back("ready"); }, [&] { steps.push_back("exit"); });
  EXPECT_THAT(steps, ElementsAre("ready", "exit"));
}

}  // namespace
}  // namespace tamblo::platform::tray
