/*
 * Tests the restart without replacing the test process: ExecRestart gets a fake exec that records
 * its calls and fails as often as the case says, on small files that stand for the builds in a
 * temporary folder. The RestartRequest tests count quits made by its background task, with short
 * delays where the quit must come and hour-long ones where it must not.
 */
#include "hub/app/restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hub/lockfile/lockfile.h"
#include "testing/testing.h"

namespace tamblo::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RestartTest, StartsTheExecutableWithTheRecordedArgumentsButNoBrowser) {
  // Both spellings of the browser flag are dropped, the bare one and the one with a value; the
  // other arguments keep their order.
  EXPECT_THAT(RestartArgv("/opt/hub/tamblo",
                          lockfile::RestartArgs({"serve", "--open-browser", "--log-level", "debug",
                                                 "--open-browser=true", "--env", "local"})),
              ElementsAre("/opt/hub/tamblo", "serve", "--log-level", "debug", "--env", "local"));
  EXPECT_THAT(RestartArgv("/opt/hub/tamblo", {}), ElementsAre("/opt/hub/tamblo"));
}

// Which build ExecRestart starts, with an exec that fails for the first n calls.
TEST(RestartTest, FallsBackToThePreviousBuildOnlyWhenTheNewOneDoesNotStart) {
  struct Case {
    std::string name;
    bool old_kept;      // "<exe>.old" exists
    int failing_execs;  // the first n exec calls fail
    int want_execs;
    bool want_ok;
    std::string want_exe;  // the content of exe afterwards
    // The old build stays after a good start, since ExecRestart moves it only after a failure; a
    // restore uses it up, even when the second exec fails too.
    bool want_old_left;
  };
  for (const Case& c : std::vector<Case>{
           {"new build starts", true, 0, 1, true, "new", true},
           {"new build fails, previous restored", true, 1, 2, true, "old", false},
           {"new build fails, nothing to restore", false, 1, 1, false, "new", false},
           {"both fail", true, 2, 2, false, "old", false},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string exe = tmp.Sub("tamblo");
    std::ofstream(exe) << "new";
    if (c.old_kept) std::ofstream(exe + ".old") << "old";

    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> started_contents;
    ExecFunc exec = [&](const std::vector<std::string>& argv) -> Status {
      calls.push_back(argv);
      // Both attempts use the same path, so the file has to be read during the call: only its
      // content tells which build was started.
      started_contents.push_back(Slurp(argv[0]));
      // calls already holds this call. With failing_execs 1, the first call fails (1 <= 1) and the
      // second succeeds (2 > 1).
      if (static_cast<int>(calls.size()) <= c.failing_execs) return errors::New("exec failed");
      return OkStatus();
    };
    Status s = ExecRestart(exe, {"serve", "--env", "local"}, exec);

    EXPECT_EQ(s.has_value(), c.want_ok);
    ASSERT_EQ(static_cast<int>(calls.size()), c.want_execs);
    for (const auto& argv : calls) EXPECT_THAT(argv, ElementsAre(exe, "serve", "--env", "local"));
    if (c.want_execs == 2) {
      // The second attempt must find the old build already renamed into place.
      EXPECT_EQ(started_contents[1], "old");
    }
    EXPECT_EQ(Slurp(exe), c.want_exe);
    EXPECT_EQ(fs::exists(exe + ".old"), c.want_old_left);
  }
}

TEST(RestartTest, RemovesThePreviousBuildWhenThereIsOne) {
  testing::TempDir tmp;
  const std::string exe = tmp.Sub("tamblo");
  std::ofstream(exe) << "new";
  std::ofstream(exe + ".old") << "old";
  ASSERT_TRUE(RemovePreviousBuild(exe).has_value());
  EXPECT_FALSE(fs::exists(exe + ".old"));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(RemovePreviousBuild(exe).has_value()) << "nothing to remove is no failure";
}

TEST(RestartRequestTest, QuitsOnceAfterTheDelay) {
  std::atomic<int> quits = 0;
  RestartRequest restart([&] { ++quits; }, std::chrono::milliseconds(20));
  restart.Request(Context::Background());
  restart.Request(Context::Background());
  // Polls for up to 500 * 20 ms = 10 s, so a slow machine does not fail the test, and ends soon
  // after the quit.
  for (int i = 0; i < 500 && quits.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Leaves time for a second quit, which the repeated request must not cause, to show up in the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(quits.load(), 1);
  EXPECT_TRUE(restart.quit_made());
}

TEST(RestartRequestTest, NoRestartWhenTheDaemonStopsFirst) {
  std::atomic<int> quits = 0;
  {
    // A signal's shutdown cancels the daemon's context before the delayed quit.
    auto [ctx, cancel] = Context::Background().WithCancel();
    // With an hour's delay the quit cannot come from the wait running out, so only the handling of
    // the cancel is tested.
    RestartRequest restart([&] { ++quits; }, std::chrono::hours(1));
    restart.Request(ctx);
    cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(restart.quit_made());
  }
  {
    // Here the context never ends; leaving the scope destroys the request with its quit pending,
    // which must neither call it nor wait out the hour.
    RestartRequest restart([&] { ++quits; }, std::chrono::hours(1));
    restart.Request(Context::Background());
  }
  EXPECT_EQ(quits.load(), 0);
}

}  // namespace
}  // namespace tamblo::app
