/*
 * Tests how start-up deals with a hub that already runs and how the dashboard gets opened. Most
 * tests share a fixture whose temporary folder is the daemon folder, so the URL file and the lock
 * they write are what the tested functions find. In-process HTTP servers give the answers and a
 * recording opener takes the browser's place, so a test can compare exit codes, exact output and
 * opened addresses. The checks on elapsed time are loose on purpose: they tell an early end from a
 * full timeout and do not measure speed.
 */
#include "hub/app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "hub/lockfile/lockfile.h"
#include "platform/httpclient/test_server.h"
#include "testing/testing.h"

namespace tamblo::app {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::Reply;
using platform::http::testing::TestServer;
using tamblo::testing::ScopedEnv;
using tamblo::testing::TempDir;

// A stream for the functions' output, read back as text.
class Output {
 public:
  // The C library deletes this unnamed file when it is closed, and it never shows up in the daemon
  // folder, which one test expects to be empty.
  Output() : f_(std::tmpfile()) {}
  ~Output() { std::fclose(f_); }
  std::FILE* get() { return f_; }
  std::string Text() { return tamblo::testing::ReadStream(f_); }

 private:
  // Owned from constructor to destructor, so the pointer from get() must not be used after this
  // object is gone.
  std::FILE* f_;
};

// Records what the start-up asks the browser to open.
class FakeOpener {
 public:
  // The same result is returned for each call; the address is recorded even when that result is an
  // error.
  explicit FakeOpener(Status result = OkStatus()) : result_(std::move(result)) {}
  OpenFunc Func() {
    // The function captures this object, so the opener must outlive whatever still holds the
    // function.
    return [this](const std::string& url) {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      return result_;
    };
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  // Guards opened_, since the function may run on a task's thread while the test reads the list.
  std::mutex mu_;
  Status result_;
  std::vector<std::string> opened_;
};

// A daemon folder of its own (TAMBLO_DAEMON_DIR) and the file manager that finds it.
class StartupTest : public ::testing::Test {
 protected:
  // Writes the text exactly as given, so a test decides about the blanks, line ends and slashes
  // the reader has to cope with.
  void WriteUIURL(const std::string& content) {
    tamblo::testing::WriteFile(dir_.path() / kUIURLFileName, content);
  }
  // Pid 42 and port 8080 reappear in the expected messages; no such process has to exist.
  Error AlreadyRunning() const {
    return errors::Make(lockfile::AlreadyRunningError{lockfile::Info{.PID = 42, .Port = 8080}});
  }

  // The order of these members matters: daemon_dir_ reads dir_.path() while it is constructed, and
  // files_ is created when the variable is already set.
  TempDir dir_{"startup_test"};
  ScopedEnv daemon_dir_{lockfile::kDaemonDirEnv, dir_.path().string()};
  std::unique_ptr<utils::FileManager> files_ = utils::NewFileManager();
};

// Exit code 0 goes with a running service and 3 with a stopped one; the pid appears only in the
// first text.
TEST(ServiceGuardTest, MessagesAndExitCodes) {
  EXPECT_EQ(
      ServiceRootGuardMessage("tamblo-hub", true, 42),
      std::make_pair(std::string("Tamblo Hub runs as the tamblo-hub systemd service (pid 42). "
                                 "Use 'tamblo status', or 'sudo systemctl restart "
                                 "tamblo-hub'."),
                     0));
  EXPECT_EQ(ServiceRootGuardMessage("tamblo-hub", false, 0),
            std::make_pair(std::string("Tamblo Hub runs as the tamblo-hub systemd service, which "
                                       "is not running. Start it with: sudo systemctl start "
                                       "tamblo-hub"),
                           3));
}

TEST_F(StartupTest, ServiceGuardOnlyWithTheUnitVariable) {
  // An unset variable and an empty one count the same: the guard gives no exit code and prints
  // nothing.
  for (const std::optional<std::string>& unit :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env(kServiceUnitEnv, unit);
    Output out;
    EXPECT_EQ(RunServiceGuard(dir_.path().string(), out.get()), std::nullopt);
    EXPECT_EQ(out.Text(), "");
  }
}

TEST_F(StartupTest, ServiceGuardWithoutARunningDaemonTakesNoLock) {
  ScopedEnv env(kServiceUnitEnv, "tamblo-hub");
  Output out;
  EXPECT_EQ(RunServiceGuard(dir_.path().string(), out.get()), 3);
  EXPECT_EQ(out.Text(), ServiceRootGuardMessage("tamblo-hub", false, 0).first + "\n");
  // A lock file left behind would show that the guard had taken the lock merely to find out
  // whether somebody holds it.
  EXPECT_TRUE(tamblo::testing::ListDir(dir_.path()).empty());
}

TEST_F(StartupTest, ServiceGuardNamesThePidOfTheRunningDaemon) {
  ScopedEnv env(kServiceUnitEnv, "tamblo-hub");
  // The test process holds the lock itself, hence getpid() below, and keeps it until the test
  // ends, so the second half still sees a running daemon.
  auto lock = lockfile::Acquire(dir_.path().string(), "0.9.1");
  ASSERT_TRUE(lock) << lock.error();
  Output out;
  EXPECT_EQ(RunServiceGuard(dir_.path().string(), out.get()), 0);
  EXPECT_EQ(out.Text(), ServiceRootGuardMessage("tamblo-hub", true, ::getpid()).first + "\n");

  // A held lock whose record cannot be read names pid 0.
  tamblo::testing::WriteFile(dir_.path() / lockfile::kInfoFileName, "{not json");
  Output unreadable;
  // Still 0: the held lock decides that the daemon runs, and the record only supplies the pid.
  EXPECT_EQ(RunServiceGuard(dir_.path().string(), unreadable.get()), 0);
  EXPECT_EQ(unreadable.Text(), ServiceRootGuardMessage("tamblo-hub", true, 0).first + "\n");
}

TEST(LoginURLTest, ExactlyOneSlashBeforeLogin) {
  // None, one or three trailing slashes all give the same login address.
  for (const char* address :
       {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "http://127.0.0.1:8080///"}) {
    EXPECT_EQ(LoginURL(address), "http://127.0.0.1:8080/login") << address;
  }
}

TEST(IsServerReadyTest, AnyHTTPAnswerIsReady) {
  // The probe asks whether something answers, not whether the answer is good, so 500 and 503 count
  // too.
  for (int status : {200, 204, 301, 404, 500, 503}) {
    TestServer server([status](const auto&) { return Reply{.status = status}; });
    EXPECT_TRUE(IsServerReady(server.URL() + "/")) << status;
  }
}

TEST(IsServerReadyTest, NoAnswerIsNotReady) {
  std::string closed;
  {
    // Destroying the server at the end of the block leaves a well-formed address where nothing
    // listens.
    TestServer gone;
    closed = gone.URL();
  }
  EXPECT_FALSE(IsServerReady(closed));
  EXPECT_FALSE(IsServerReady("not a url"));

  // Takes the request but holds the answer back for 5 s. The probe must return within 4 s, so it
  // has to end by its own limit and not through the late reply. The handler may refer to the
  // server it is passed to, since it runs only on a request.
  TestServer hanging([&hanging](const auto&) {
    hanging.Hold(5s);
    return Reply{};
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsServerReady(hanging.URL()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the probe waits for its limit only";
}

TEST_F(StartupTest, WaitForUIURLReturnsTheTrimmedAddressOfAnAnsweringServer) {
  TestServer server([](const auto&) { return Reply{.status = 404}; });
  WriteUIURL("  " + server.URL() + "\n");
  auto url = WaitForUIURL(*files_, 5s);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, server.URL());
  // A single request shows that the wait ends with the first answer.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(StartupTest, WaitForUIURLPollsAgainUntilTheFileIsUsable) {
  TestServer server;
  // On the second pass this write also replaces the good address left by the first one.
  for (const std::string initial : {"", " \n\t "}) {
    WriteUIURL(initial);
    std::thread writer([&] {
      std::this_thread::sleep_for(500ms);
      WriteUIURL(server.URL() + "\n");
    });
    auto url = WaitForUIURL(*files_, 10s);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    writer.join();
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, server.URL());
  }
}

TEST_F(StartupTest, WaitForUIURLTimesOut) {
  std::string closed;
  {
    TestServer gone;
    closed = gone.URL();
  }
  // No file, and a file naming an address where nothing answers.
  for (const std::optional<std::string>& content :
       {std::optional<std::string>(), std::optional<std::string>(closed)}) {
    if (content) WriteUIURL(*content);
    auto url = WaitForUIURL(*files_, 300ms);
    ASSERT_FALSE(url);
    // Both causes end in the same message; the caller is not told which one it was.
    EXPECT_EQ(url.error().message(), "timed out waiting for server to start");
  }
}

TEST_F(StartupTest, WaitForUIURLWithoutADataFolder) {
  // Keeps the variables unset until the test ends. The fixture's own daemon folder variable is
  // among them, so the path must be looked up at the time of the wait and not when files_ was
  // created.
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const char* name : {lockfile::kDaemonDirEnv, "TAMBLO_DATA_DIR", "WKX_HUB_DATA_DIR",
                           "APPDATA", "XDG_DATA_HOME", "HOME"}) {
    unset.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  auto url = WaitForUIURL(*files_, 5s);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "get data path: APPDATA environment variable is not set");
  // The added "get data path" text must not hide the original error from errors::Is.
  EXPECT_TRUE(errors::Is(url.error(), utils::ErrAppDataNotSet));
}

TEST_F(StartupTest, WaitForUIURLEndsWithItsContext) {
  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto url = WaitForUIURL(*files_, 60s, ctx);
  canceller.join();
  ASSERT_FALSE(url);
  EXPECT_TRUE(errors::Is(url.error(), errors::Canceled)) << url.error();
  // The limit is 60 s and the cancel comes after 200 ms, so anything below 30 s shows that the
  // context ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(StartupTest, AlreadyRunningWithoutOpenBrowserPointsToStatus) {
  // An address is at hand, yet without the open-browser flag it must be neither printed nor
  // opened.
  WriteUIURL("http://127.0.0.1:1");
  FakeOpener opener;
  Output out;
  EXPECT_EQ(HandleAlreadyRunning(AlreadyRunning(), false, *files_, 2s, out.get(), opener.Func()),
            1);
  EXPECT_EQ(out.Text(),
            "Error: another instance is running (pid 42, port 8080) — did you mean 'tamblo "
            "status'?\n");
  EXPECT_TRUE(opener.Opened().empty());
}

TEST_F(StartupTest, AlreadyRunningOpensTheRunningDashboard) {
  // Status 500 still counts as an answering dashboard, and the two slashes written below must not
  // reach the login address.
  TestServer server([](const auto&) { return Reply{.status = 500}; });
  WriteUIURL(server.URL() + "//\n");
  // The opener's failure changes nothing: the other instance runs and was asked for.
  FakeOpener opener(errors::New("no browser"));
  Output out;
  EXPECT_EQ(HandleAlreadyRunning(AlreadyRunning(), true, *files_, 2s, out.get(), opener.Func()), 0);
  std::string login = server.URL() + "/login";
  EXPECT_EQ(out.Text(), "Already running (pid 42). Opening " + login + " in your browser...\n");
  EXPECT_EQ(opener.Opened(), std::vector<std::string>{login});
}

TEST_F(StartupTest, AlreadyRunningWithoutAnAnsweringDashboardIsTheError) {
  FakeOpener opener;
  Output out;
  // With no URL file the wait runs out after 300 ms, and the result is the same message and code
  // as without the flag.
  EXPECT_EQ(HandleAlreadyRunning(AlreadyRunning(), true, *files_, 300ms, out.get(), opener.Func()),
            1);
  EXPECT_EQ(out.Text(),
            "Error: another instance is running (pid 42, port 8080) — did you mean 'tamblo "
            "status'?\n");
  EXPECT_TRUE(opener.Opened().empty());
}

// Sits behind the address check, so its list holds just the addresses that passed.
class RecordingBrowser : public tray::BrowserOpener {
 public:
  Status Open(const std::string& address) override {
    opened.push_back(address);
    return OkStatus();
  }
  std::vector<std::string> opened;
};

TEST(OpenBrowserTest, OnlyLocalDashboardAddressesReachTheBrowser) {
  RecordingBrowser browser;
  ASSERT_TRUE(OpenBrowser(browser, "http://127.0.0.1:8080/login"));
  ASSERT_TRUE(OpenBrowser(browser, "http://localhost:8080/login"));
  // Each address breaks the accepted form in some way: a foreign host, another scheme, an option
  // after a blank, a leading dash, or a user part before the loopback host.
  for (const char* refused :
       {"https://example.com/login", "http://example.com/login", "file:///etc/passwd",
        "http://127.0.0.1:8080/login --new-window", "-new-window", "http://user@127.0.0.1/login"}) {
    auto s = OpenBrowser(browser, refused);
    ASSERT_FALSE(s) << refused;
    EXPECT_EQ(s.error().message(), "refusing to open " + text::Quote(refused) +
                                       " in the browser: not a local dashboard address");
  }
  EXPECT_EQ(browser.opened, (std::vector<std::string>{"http://127.0.0.1:8080/login",
                                                      "http://localhost:8080/login"}));
}

TEST_F(StartupTest, TheDaemonsOpenerOpensTheLoginPageOnceTheServerAnswers) {
  TestServer server;
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    WriteUIURL(server.URL() + "/");
  });
  FakeOpener opener;
  Output out;
  OpenDashboardWhenReady(Context(), *files_, 10s, out.get(), opener.Func());
  writer.join();
  EXPECT_EQ(out.Text(), "Opening " + server.URL() + "/login in your browser...\n");
  EXPECT_EQ(opener.Opened(), std::vector<std::string>{server.URL() + "/login"});
}

TEST_F(StartupTest, TheDaemonsOpenerWarnsWhenNoAddressComes) {
  FakeOpener opener;
  Output out;
  OpenDashboardWhenReady(Context(), *files_, 300ms, out.get(), opener.Func());
  // The warning carries the error text of the wait after its own prefix.
  EXPECT_EQ(out.Text(),
            "Warning: could not determine server URL: timed out waiting for server to start\n");
  EXPECT_TRUE(opener.Opened().empty());
}

TEST_F(StartupTest, TheDaemonsOpenerStopsQuietlyWithItsTask) {
  FakeOpener opener;
  Output out;
  Task task = Task::Start("open-browser", Context(), [&](const Context& ctx) {
    OpenDashboardWhenReady(ctx, *files_, 60s, out.get(), opener.Func());
  });
  // Lets the task get into its wait, so that Stop has something to interrupt.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  task.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // A cancelled wait must not print the warning that a timeout gives.
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(opener.Opened().empty());
}

}  // namespace
}  // namespace tamblo::app
