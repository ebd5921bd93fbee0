/*
 * Tests the tray's labels, menu, sync, dashboard and exit behaviour without a desktop, and the
 * browser opener with real child processes. The fixture wires a HubTray to fakes and a fake clock,
 * so a test moves time itself and the refresher wakes only when told to. Since the tray works in
 * its own tasks, tests wait for a sign of progress, such as a read count, a sleeping refresher or
 * a cleared sync flag, before they check a title. Most fixture tests call OnReady and OnExit
 * directly; the last one goes through Run and Quit.
 */
#include "hub/tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "hub/tray/icon.h"
#include "platform/tray/pixmap.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::tray {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Real time, not the fake clock's. It only bounds how long a failing test hangs; a passing one
// goes on as soon as the event arrives.
constexpr auto kWait = seconds(10);

// Polls cond until it holds (the tray's tasks update items from their own threads).
using tamblo::testing::Eventually;

// Hands out a settable value and counts the reads. The count tells a test that the refresher has
// woken, even when the read fails and the label stays as it was. The lock is needed because the
// refresher reads while the test sets.
class FakeLastSync : public LastSyncSource {
 public:
  Result<int64_t> LastSyncMillis(const Context&) override {
    std::lock_guard lock(mu_);
    ++reads_;
    return value_;
  }
  void Set(Result<int64_t> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  Result<int64_t> value_ = int64_t{0};
  int reads_ = 0;
};

// Holds each sync until Release or the end of its context, then returns the set result.
class FakeSync : public SyncTrigger {
 public:
  // Announces the start before blocking, so a test can look at the tray in the middle of a sync.
  // The end of the context sets the same event as Release, and the check after the wait tells the
  // two apart: a cancelled sync returns the context's error, not the set result.
  Status SyncNow(const Context& ctx) override {
    calls_++;
    started_.Set();
    auto wake = ctx.OnDone([this] { release_.Set(); });
    release_.WaitFor(kWait);
    if (ctx.Done()) return ctx.Err();
    std::lock_guard lock(mu_);
    return result_;
  }
  void SetResult(Status s) {
    std::lock_guard lock(mu_);
    result_ = std::move(s);
  }
  // May be called before the sync starts; that sync then returns without blocking.
  void Release() { release_.Set(); }
  bool WaitStarted() { return started_.WaitFor(kWait); }
  int calls() const { return calls_; }

 private:
  std::atomic<int> calls_{0};
  tamblo::Event started_;
  tamblo::Event release_;
  std::mutex mu_;
  Status result_ = OkStatus();
};

class FakeBrowser : public BrowserOpener {
 public:
  // Records the address before returning the result, so a failing open is still listed in
  // opened().
  Status Open(const std::string& address) override {
    std::lock_guard lock(mu_);
    opened_.push_back(address);
    return result_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Set by a test before the tray is made; unlike opened_, it has no lock of its own around the
  // write.
  Status result_ = OkStatus();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

class FakeDashboard : public DashboardURLSource {
 public:
  explicit FakeDashboard(Result<std::string> url) : url_(std::move(url)) {}
  Result<std::string> DashboardURL() const override { return url_; }

 private:
  Result<std::string> url_;
};

class HubTrayTest : public ::testing::Test {
 protected:
  // Leaves Dashboard, OnQuit, OnInstallCLI and SessionBus unset, so nothing reaches a real desktop
  // and a test adds just the part it is about.
  Config MakeConfig() {
    Config config;
    config.Ctx = ctx_;
    config.SyncState = last_sync_;
    config.OnSyncNow = sync_;
    config.Browser = browser_;
    config.clock = &clock_;
    return config;
  }
  // A sync time relative to the fake clock's present. It is fixed once computed, so a later
  // Advance makes that sync older.
  int64_t AgoMs(Duration d) const { return text::UnixMillis(clock_.Now() - d); }
  // Waits until the label refresher sleeps again after a refresh.
  void WaitRefresherAsleep() { ASSERT_TRUE(clock_.WaitForPending(1, milliseconds(10000))); }

  FakeClock clock_;
  std::pair<Context, CancelFunc> root_ = Context().WithCancel();
  Context ctx_ = root_.first;
  std::shared_ptr<FakeLastSync> last_sync_ = std::make_shared<FakeLastSync>();
  std::shared_ptr<FakeSync> sync_ = std::make_shared<FakeSync>();
  std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
};

TEST(FormatTest, RelativeTimesAndLabels) {
  // This POSIX zone is one hour ahead of UTC with no summer time, so the expected clock times do
  // not depend on the machine.
  testing::ScopedTimeZone tz("CET-1");
  // The base second is March 5, 13:07 UTC, or 14:07 in the zone above. Now lies 25 hours after it,
  // so the case of 25 hours leads back to exactly "Mar 5, 14:07".
  const Time now = text::FromUnixMillis(int64_t{1741180020} * 1000 + 25LL * 3600 * 1000);
  auto ago = [&](Duration d) { return text::UnixMillis(now - d); };
  struct Case {
    Duration ago;
    std::string text;
  };
  // Pairs sit on both sides of the limits: 4 s and 5 s, 59.9 s and 60 s, 59m59s and 61 min. 59.9 s
  // must give 59, which shows that fractions are cut and not rounded.
  const std::vector<Case> cases = {
      {seconds(4), "just now"},    {-seconds(30), "just now"},  // clock skew: a sync in the future
      {seconds(5), "5s ago"},      {milliseconds(59900), "59s ago"},
      {seconds(60), "1m ago"},     {minutes(59) + seconds(59), "59m ago"},
      {minutes(61), "1h ago"},     {hours(23) + minutes(59), "23h ago"},
      {hours(25), "Mar 5, 14:07"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRelativeTime(ago(c.ago), now), c.text) << text::FormatDuration(c.ago);
  }
  EXPECT_EQ(FormatSyncLabel(0, now), "Last Sync: Never");
  EXPECT_EQ(FormatSyncLabel(ago(seconds(4)), now), "Last Sync: just now");
  // 08:05 UTC becomes 09:05 here; the expected text also pins the leading zeros of hour and
  // minute.
  EXPECT_EQ(FormatUnixTime(int64_t{1735632300} * 1000), "Dec 31, 09:05");
}

TEST_F(HubTrayTest, ReadyBuildsTheIconAndTheMenu) {
  // The install item must appear only when its callback is given, and must not move the other
  // items.
  for (bool with_install : {false, true}) {
    SCOPED_TRACE(with_install ? "with install item" : "daemon menu");
    Config config = MakeConfig();
    if (with_install) config.OnInstallCLI = [] {};
    HubTray hub(config);
    hub.OnReady();

    std::vector<std::string> menu;
    // The fake's last sync time is 0, so the label reads "Never" whether or not the refresher has
    // already run; no wait is needed before the titles are compared.
    for (const auto& item : hub.tray().Items()) {
      menu.push_back(item->IsSeparator() ? "---" : item->Title() + " | " + item->Tooltip());
    }
    std::vector<std::string> want = {
        "Open Dashboard | Open the Tamblo Hub dashboard in your browser", "---",
        "Last Sync: Never | Click to sync now"};
    if (with_install) {
      want.push_back("Install Command Line Tool\u2026 | Add the tamblo command to /usr/local/bin");
    }
    want.insert(want.end(), {"---", "Quit | Quit Tamblo Hub"});
    EXPECT_THAT(menu, ElementsAreArray(want));
    EXPECT_EQ(hub.tray().Tooltip(), "Tamblo Hub");
    auto icon = IconPNG();
    EXPECT_EQ(hub.tray().Icon(), std::vector<uint8_t>(icon.begin(), icon.end()));
    hub.OnExit();
  }
}

TEST(IconTest, IsA32By32PNG) {
  auto png = IconPNG();
  // The furthest byte read below is number 23, the last of the height, so this check keeps the
  // fixed offsets in range.
  ASSERT_GT(png.size(), 24u);
  const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  // PNG stores its integers with the highest byte first. The width starts at byte 16 and the
  // height at byte 20, right after the IHDR type that ends at byte 15.
  auto be32 = [&](size_t at) {
    return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
  };
  EXPECT_EQ(be32(16), 32);
  EXPECT_EQ(be32(20), 32);
}

// What the desktop's panel is given: the icon decodes to 32 by 32 ARGB pixels, transparent in
// the corners and opaque in the middle.
TEST(IconTest, DecodesIntoThePixmapThePanelShows) {
  auto pixmap = platform::tray::PixmapFromPNG(IconPNG());
  ASSERT_TRUE(pixmap) << pixmap.error();
  EXPECT_EQ(pixmap->width, 32);
  EXPECT_EQ(pixmap->height, 32);
  // Four bytes per pixel, 4096 in all. It has to stop the test on failure, because the lookups
  // below index into this buffer.
  ASSERT_EQ(pixmap->argb.size(), 32u * 32u * 4u);
  // Rows follow one another from the top, alpha first in each pixel: (16, 4) starts at (4 * 32 +
  // 16) * 4 = 576. The top byte of the result is thus the opacity, 00 in the corner and ff in the
  // middle.
  auto pixel = [&](int x, int y) {
    const uint8_t* p = &pixmap->argb[(y * 32 + x) * 4];
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  EXPECT_EQ(pixel(0, 0), 0x00000000u);
  EXPECT_EQ(pixel(16, 16), 0xff141e28u);
  EXPECT_EQ(pixel(16, 4), 0xff008080u);
}

TEST_F(HubTrayTest, TheLabelIsRefreshedAtOnceThenEvery30Seconds) {
  testing::LogCapture logs;
  // Set before OnReady, because the refresher reads once right away, before its first sleep.
  last_sync_->Set(AgoMs(seconds(4)));
  HubTray hub(MakeConfig());
  hub.OnReady();
  WaitRefresherAsleep();
  EXPECT_EQ(hub.sync_item()->Title(), "Last Sync: just now");

  last_sync_->Set(AgoMs(minutes(3)));
  // One second short of the period: the refresher must still be asleep, so the new value is not on
  // the label yet.
  clock_.Advance(seconds(29));
  EXPECT_EQ(hub.sync_item()->Title(), "Last Sync: just now");
  clock_.Advance(seconds(1));
  // The count rises before the title is set, so it alone is not enough; waiting for the next sleep
  // makes sure the whole refresh is over. By then the sync is 3 min 30 s old, which is cut to "3m
  // ago".
  ASSERT_TRUE(Eventually([&] { return last_sync_->reads() == 2; }));
  WaitRefresherAsleep();
  EXPECT_EQ(hub.sync_item()->Title(), "Last Sync: 3m ago");

  // A read failure keeps the label.
  last_sync_->Set(errors::New("database is locked"));
  clock_.Advance(seconds(30));
  ASSERT_TRUE(Eventually([&] { return last_sync_->reads() == 3; }));
  WaitRefresherAsleep();
  EXPECT_EQ(hub.sync_item()->Title(), "Last Sync: 3m ago");
  EXPECT_TRUE(logs.Has("tray", "Failed to get sync state: database is locked")) << logs.Dump();

  // The end of the context ends the refresher.
  root_.second();
  // No pending timer means the refresher has left its sleep. Only then does moving the clock by
  // ten periods prove that it reads no more.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 0; }));
  clock_.Advance(minutes(5));
  EXPECT_EQ(last_sync_->reads(), 3);
  hub.OnExit();
}

// The exit step stops the refresher while it may be reading: the read it cut short is no
// failure of the sync state and leaves no warning, while the same error on a live context does.
TEST_F(HubTrayTest, AReadCutShortByTheExitIsNoWarning) {
  testing::LogCapture logs;
  HubTray hub(MakeConfig());
  hub.OnReady();
  WaitRefresherAsleep();
  // Set while the refresher sleeps, and the clock is not moved afterwards, so only the two direct
  // calls below see this error.
  last_sync_->Set(errors::Canceled);
  // A context of its own, so that ctx_ stays live for the second call, where the same error must
  // be logged.
  auto [ended, cancel] = Context().WithCancel();
  cancel();
  hub.RefreshSyncLabel(ended);
  EXPECT_FALSE(logs.HasSubstring("tray", "Failed to get sync state")) << logs.Dump();
  hub.RefreshSyncLabel(ctx_);
  EXPECT_TRUE(logs.HasSubstring("tray", "Failed to get sync state")) << logs.Dump();
  EXPECT_EQ(hub.sync_item()->Title(), "Last Sync: Never");
  hub.OnExit();
}

TEST_F(HubTrayTest, OneTraySyncAtATimeThenTheLabelOrTheRetryTitle) {
  testing::LogCapture logs;
  HubTray hub(MakeConfig());
  hub.OnReady();
  WaitRefresherAsleep();
  auto item = hub.sync_item();

  EXPECT_TRUE(item->Click());
  // The click only starts a task. Waiting for the trigger to be entered makes the call count below
  // certain.
  ASSERT_TRUE(sync_->WaitStarted());
  EXPECT_EQ(item->Title(), "Syncing...");
  EXPECT_TRUE(item->Disabled());
  EXPECT_TRUE(hub.Syncing());
  EXPECT_FALSE(item->Click());  // a disabled item takes no click
  hub.SyncNow();                // and a second start is refused by the in-progress flag
  EXPECT_EQ(sync_->calls(), 1);

  // Must come before Release: the sync task reads this value as soon as the trigger returns
  // success.
  last_sync_->Set(AgoMs(seconds(1)));
  sync_->Release();
  // The flag is cleared after the title and the item's state are set, so the checks below need no
  // polling.
  ASSERT_TRUE(Eventually([&] { return !hub.Syncing(); }));
  EXPECT_EQ(item->Title(), "Last Sync: just now");
  EXPECT_FALSE(item->Disabled());
  // Stops this tray's refresher, so that the wait for one sleeping timer further down can only be
  // met by the second tray.
  hub.OnExit();

  // A failure leaves the retry title until the next refresh.
  auto failing = std::make_shared<FakeSync>();
  failing->SetResult(errors::New("network down"));
  // Released in advance, so the sync fails at once and the test need not step in.
  failing->Release();
  Config config = MakeConfig();
  config.OnSyncNow = failing;
  HubTray retry(config);
  retry.OnReady();
  WaitRefresherAsleep();
  ASSERT_TRUE(retry.sync_item()->Click());
  ASSERT_TRUE(Eventually([&] { return !retry.Syncing(); }));
  EXPECT_EQ(retry.sync_item()->Title(), "Sync failed \u2013 click to retry");
  EXPECT_FALSE(retry.sync_item()->Disabled());
  EXPECT_TRUE(logs.Has("tray", "Sync failed: network down")) << logs.Dump();
  // Both trays share the fake source, so the test waits for a rise over the present count, not for
  // a fixed number.
  int reads = last_sync_->reads();
  clock_.Advance(kLabelRefreshPeriod);
  ASSERT_TRUE(Eventually([&] { return last_sync_->reads() > reads; }));
  WaitRefresherAsleep();
  // The sync time was set to 1 s ago and the clock has moved 30 s since, which makes 31 s.
  EXPECT_EQ(retry.sync_item()->Title(), "Last Sync: 31s ago");
  retry.OnExit();
}

TEST_F(HubTrayTest, WithoutTriggerTheSyncItemDoesNothing) {
  Config config = MakeConfig();
  config.OnSyncNow = nullptr;
  HubTray hub(config);
  hub.OnReady();
  // The click itself is accepted, since the item is enabled; SyncNow then returns before it
  // touches the flag, the title or the enabled state.
  EXPECT_TRUE(hub.sync_item()->Click());
  EXPECT_FALSE(hub.Syncing());
  EXPECT_FALSE(hub.sync_item()->Disabled());
  EXPECT_EQ(hub.sync_item()->Title(), "Last Sync: Never");
  hub.OnExit();
}

TEST(DashboardTest, OnlyHttpAddressesOnThisHostAreLocal) {
  // Port and path are free, and the host is compared without regard to case.
  for (const char* ok : {"http://127.0.0.1:8080", "http://127.0.0.1:8080/login",
                         "http://localhost:3000/", "http://LOCALHOST:3000", "http://127.0.0.1"}) {
    EXPECT_TRUE(IsLocalDashboardURL(ok)) << ok;
  }
  for (const char* bad :
       {"", "https://127.0.0.1:8080", "http://example.com", "http://127.0.0.1.example.com/",
        "http://user@127.0.0.1:8080", "http://evil.example\\@127.0.0.1/",
        "http://127.0.0.1:8080/ x", "http://127.0.0.1:8080/\n--help", "file:///etc/passwd",
        "javascript:alert(1)", "http:127.0.0.1", "-http://127.0.0.1", "http://[::1]:8080",
        "127.0.0.1:8080"}) {
    EXPECT_FALSE(IsLocalDashboardURL(bad)) << text::Quote(bad);
  }
}

TEST_F(HubTrayTest, OpenDashboard) {
  struct Case {
    std::string name;
    Result<std::string> address;
    Status browser_result;
    std::vector<std::string> opened;
    std::string logged;  // a line of tag "tray"
  };
  // One case for each way out of OpenDashboard. The opened list is empty where the address must
  // not reach the browser; the failing browser still lists it, because it was asked.
  const std::vector<Case> cases = {
      {"local address",
       std::string("http://127.0.0.1:8080"),
       OkStatus(),
       {"http://127.0.0.1:8080"},
       "Opening dashboard: http://127.0.0.1:8080"},
      {"file missing",
       errors::New("Failed to read ui-url.txt: open x: no such file"),
       OkStatus(),
       {},
       "Failed to read ui-url.txt: open x: no such file"},
      {"not on this host",
       std::string("http://example.com/$(reboot)"),
       OkStatus(),
       {},
       "Not opening dashboard address \"http://example.com/$(reboot)\": only http addresses on "
       "this host"},
      {"browser fails",
       std::string("http://localhost:9000"),
       errors::New("executable file not found"),
       {"http://localhost:9000"},
       "Failed to open browser: executable file not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so a line logged by an earlier case cannot satisfy a later check.
    testing::LogCapture logs;
    auto browser = std::make_shared<FakeBrowser>();
    browser->result_ = c.browser_result;
    Config config = MakeConfig();
    config.Dashboard = std::make_shared<FakeDashboard>(c.address);
    config.Browser = browser;
    HubTray hub(config);
    hub.OnReady();
    EXPECT_TRUE(hub.dashboard_item()->Click());
    // Checked without waiting, since OpenDashboard does its work within the click and starts no
    // task.
    EXPECT_EQ(browser->opened(), c.opened);
    EXPECT_TRUE(logs.Has("tray", c.logged)) << logs.Dump();
    hub.OnExit();
  }
}

TEST(UIURLFileTest, ReadsTheTrimmedAddressOrSaysWhy) {
  testing::TempDir dir;
  testing::ScopedEnv data("TAMBLO_DATA_DIR", dir.path().string());
  // The same source object serves every step below, which shows that both the folder and the file
  // are looked up at each call.
  auto source = NewUIURLFile(utils::NewFileManager());
  const std::string file = dir.Sub("ui-url.txt");

  auto missing = source->DashboardURL();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Failed to read ui-url.txt: open " + file + ": No such file or directory");

  testing::WriteFile(file, " \n\t ");
  auto empty = source->DashboardURL();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "ui-url.txt is empty");

  // Space in front and a newline behind are trimmed, while the slash at the end belongs to the
  // address and stays.
  testing::WriteFile(file, "  http://127.0.0.1:5000/\n");
  auto address = source->DashboardURL();
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, "http://127.0.0.1:5000/");

  // Clears every variable set or named here that could lead to a data folder, so the lookup itself
  // fails and its message is passed on behind the source's prefix.
  testing::ScopedEnv no_data("TAMBLO_DATA_DIR", std::nullopt);
  testing::ScopedEnv no_legacy("WKX_HUB_DATA_DIR", std::nullopt);
  testing::ScopedEnv no_appdata("APPDATA", std::nullopt);
  testing::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv no_home("HOME", std::nullopt);
  auto no_folder = source->DashboardURL();
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().message(),
            "Failed to get data path: APPDATA environment variable is not set");
}

TEST(XdgOpenBrowserTest, TheAddressIsOneArgumentAndNoShellSeesIt) {
  testing::TempDir dir;
  const std::string script = dir.Sub("fake-xdg-open");
  const std::string out = dir.Sub("args.txt");
  // The script writes its argument count and its first argument, one per line. An address split
  // into several arguments would change the count.
  testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + out + "'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  // Full of characters that a shell would act on. Had one read the address, the touch commands
  // would leave extra files in the folder, which the directory listing below would show.
  const std::string address = "http://127.0.0.1:1/a;touch '" + dir.Sub("pwned") + "';$(touch " +
                              dir.Sub("pwned2") + ")&b=`id`";
  XdgOpenBrowser browser(script);
  ASSERT_TRUE(browser.Open(address).has_value());
  // Waits for the script to end, so its output file is complete before it is read.
  browser.Close(kWait);
  EXPECT_EQ(testing::ReadFile(out), "1\n" + address + "\n");
  EXPECT_THAT(testing::ListDir(dir.path()), ElementsAre("args.txt", "fake-xdg-open"));

  auto closed = browser.Open(address);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "browser opener is closed");
}

TEST(XdgOpenBrowserTest, AMissingProgramFailsAndAHangingOneIsKilledAtClose) {
  XdgOpenBrowser missing("/nonexistent/xdg-open");
  // Open reports a program that cannot be started itself, before any child is listed or any reaper
  // started.
  EXPECT_FALSE(missing.Open("http://127.0.0.1:1").has_value());

  testing::TempDir dir;
  const std::string script = dir.Sub("slow-open");
  // exec replaces the shell by sleep in the same process, so the kill reaches the sleeping program
  // itself and leaves no process behind it.
  testing::WriteFile(script, "#!/bin/sh\nexec sleep 30\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  XdgOpenBrowser slow(script);
  ASSERT_TRUE(slow.Open("http://127.0.0.1:1").has_value());
  slow.Close(milliseconds(20));  // returns: the child was killed and reaped
}

// Goes through the real loop on a second thread. The sync is never released, so only the exit
// step's cancel can end it in time: the tray waits 5 s, while the fake would hold on for 10 s, and
// a missing cancel would leave Syncing() true.
TEST_F(HubTrayTest, QuitEndsTheLoopOnceAndTheExitStepEndsTheTraySync) {
  testing::LogCapture logs;
  std::mutex mu;
  std::vector<std::string> steps;
  Config config = MakeConfig();
  config.OnQuit = [&] {
    std::lock_guard lock(mu);
    steps.push_back(sync_->calls() == 1 ? "quit after sync ended" : "quit");
  };
  HubTray hub(config);
  Task loop = Task::Start("tray-loop", Context(), [&](const Context&) { hub.Run(); });
  // The items are null until OnReady has run on the loop's thread, so the clicks must wait for it.
  ASSERT_TRUE(hub.tray().WaitReady(kWait));
  hub.sync_item()->Click();
  ASSERT_TRUE(sync_->WaitStarted());

  hub.quit_item()->Click();
  hub.Quit();  // a signal arriving as well changes nothing
  // Returns after OnExit has finished, which makes it valid to read steps below without the lock.
  loop.Join();
  EXPECT_FALSE(hub.Syncing());  // the exit step cancelled it and waited
  EXPECT_THAT(steps, ElementsAre("quit after sync ended"));
  EXPECT_TRUE(logs.Has("tray", "System tray exiting"));
  hub.Quit();
  // A direct second call must stop at the exited flag, so OnQuit adds no second step.
  hub.OnExit();
  EXPECT_EQ(steps.size(), 1u);
}

}  // namespace
}  // namespace tamblo::tray
