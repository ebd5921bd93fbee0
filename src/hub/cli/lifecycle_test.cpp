/*
 * Checks the daemon commands on three levels: the systemd decision with recording runners, the
 * process helpers against real child processes, and whole commands through RunCli against a local
 * HTTP server. In the command tests this process plays the daemon too: it holds the lock, so the
 * record carries its own process ID, and Handle answers the API. Plain members of the fixture
 * steer how that daemon behaves and collect what the commands did. Since the shutdown route frees
 * the lock, a test calls HoldLock again before the next command that needs a daemon.
 */
#include "hub/cli/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "hub/cli/helpers.h"
#include "hub/cli/helpers_test_util.h"
#include "hub/lockfile/lockfile.h"
#include "platform/httpclient/test_server.h"
#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo::cli {
namespace {

using platform::http::testing::ReceivedRequest;
using platform::http::testing::Reply;
using platform::http::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RunCli;
using namespace std::chrono_literals;

// Status tests true when ok, so EXPECT_TRUE(err) below means "no error". Both runners record their
// arguments, which shows when systemctl would have been reached.
TEST(SystemdRestartTest, Decisions) {
  std::vector<std::vector<std::string>> runs;
  auto ok = [&](const std::vector<std::string>& args) {
    runs.push_back(args);
    return std::pair<std::string, Status>("", OkStatus());
  };
  auto failing = [&](const std::vector<std::string>& args) {
    runs.push_back(args);
    return std::pair<std::string, Status>("\n Unit tamblo-hub.service not found. \n",
                                          errors::New("exit status 5"));
  };

  auto [handled, err] = SystemdRestartWith("", 0, ok);
  EXPECT_FALSE(handled);
  EXPECT_TRUE(err);

  std::tie(handled, err) = SystemdRestartWith("tamblo-hub", 1000, ok);
  EXPECT_TRUE(handled);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().SameAs(ErrSystemdNeedsRoot));
  // Still empty after two calls: neither an installation without a unit nor a user without root
  // gets as far as the runner.
  EXPECT_THAT(runs, IsEmpty());

  std::tie(handled, err) = SystemdRestartWith("tamblo-hub", 0, ok);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(err);
  EXPECT_THAT(runs, ElementsAre(std::vector<std::string>{"restart", "tamblo-hub"}));

  // The runner's text has spaces and line breaks at both ends; the message must quote it trimmed.
  std::tie(handled, err) = SystemdRestartWith("tamblo-hub", 0, failing);
  EXPECT_TRUE(handled);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "systemctl restart tamblo-hub failed: exit status 5: Unit tamblo-hub.service not "
            "found.");
}

// The flag goes in both its forms, bare and with "=value". A longer name that merely begins the
// same way stays, and so does the form with a single dash.
TEST(RestartArgsTest, DropsOnlyTheBrowserFlag) {
  EXPECT_THAT(RestartArgs({"serve", "--open-browser", "--log-level", "debug",
                           "--open-browser=false", "--open-browser-x", "-open-browser"}),
              ElementsAre("serve", "--log-level", "debug", "--open-browser-x", "-open-browser"));
}

TEST(ProcessTest, StopDaemonEndsAProcessThatIsNotOurs) {
  // A child that ignores the interrupt is killed after the first wait; its zombie, which only
  // its parent can remove, does not count as running.
  auto child =
      platform::process::Start({.argv = {"sh", "-c", "trap '' INT; while :; do sleep 0.1; done"}});
  ASSERT_TRUE(child) << child.error();
  // Without this pause the interrupt could arrive before the shell has set its trap, end it at
  // once and break the check on the minimum time.
  std::this_thread::sleep_for(200ms);  // the trap is set
  EXPECT_TRUE(ProcessAlive(child->pid()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(StopDaemon(child->pid()));
  // Taking at least the first wait shows that the interrupt alone did not end the child and that
  // the kill did.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kResetStopWait);
  // Nobody has waited for the child yet, so its process ID still exists and signal 0 would
  // succeed; the state letter is what makes this false.
  EXPECT_FALSE(ProcessAlive(child->pid()));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
  StopProcess(child->pid());  // gone: nothing happens

  auto polite = platform::process::Start({.argv = {"sleep", "30"}});
  ASSERT_TRUE(polite) << polite.error();
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(StopDaemon(polite->pid()));
  // Well below the five seconds of the first wait, so the exit was noticed by polling.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto status = polite->Wait();
  ASSERT_TRUE(status);
  // SIGINT and not SIGKILL: a process that obeys the interrupt is not killed. Waiting for the
  // child here also removes the zombie.
  EXPECT_EQ(status->signal, SIGINT);
}

// A fake daemon: a TestServer answering the API, the lock of a daemon folder held by this
// process, and the world outside (systemctl, start) replaced.
class LifecycleCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lifecycle() and ProcessTerminal() belong to the whole process. TearDown must put them back,
    // because the functions set here capture this fixture and would be left pointing at a
    // destroyed object.
    saved_system_ = Lifecycle();
    Lifecycle().systemctl = [this](const std::vector<std::string>& args) {
      systemctl_runs_.push_back(args);
      return systemctl_result_;
    };
    Lifecycle().euid = [this] { return euid_; };
    // Launches nothing and records the arguments. With restart_binds_ set it also takes the lock
    // and records the server's port, as a started daemon would, so that a following health check
    // finds it.
    Lifecycle().start_daemon = [this](const std::vector<std::string>& args) -> Status {
      started_.push_back(args);
      if (restart_binds_) HoldLock(server_.port());
      return OkStatus();
    };
    saved_terminal_ = ProcessTerminal();
    // Keeps the outcome independent of whether the tests themselves run in a terminal.
    ProcessTerminal().is_console = [] { return false; };
  }
  void TearDown() override {
    Lifecycle() = saved_system_;
    ProcessTerminal() = saved_terminal_;
    // Still set only when a test left before closing the file itself.
    if (terminal_in_ != nullptr) std::fclose(terminal_in_);
  }

  std::string DataDir() const { return dir_.Sub("data"); }
  std::string Database() const { return DataDir() + "/default.db"; }

  // Port 0 leaves the port unrecorded, like a daemon that is still starting. The mutex is needed
  // because ReleaseLock is called from the server's handler while the test runs a command. A
  // failing ASSERT leaves this function only, not the calling test.
  void HoldLock(int port, std::vector<std::string> args = {}) {
    std::lock_guard guard(mu_);
    auto lock = lockfile::Acquire(DataDir(), "0.9.0");
    ASSERT_TRUE(lock) << lock.error();
    lock_ = std::move(*lock);
    if (!args.empty()) {
      ASSERT_TRUE(lock_->SetArgs(args));
    }
    if (port != 0) {
      ASSERT_TRUE(lock_->SetPort(port));
    }
  }
  // Does nothing when no lock is held.
  void ReleaseLock() {
    std::lock_guard guard(mu_);
    if (lock_) (void)lock_->Release();
    lock_.reset();
  }

  Reply Handle(const ReceivedRequest& req) {
    if (req.target == "/api/v1/health") {
      // The pid of 1 is deliberately not the one in the lock record, so the ID that `status`
      // prints shows where it was taken from.
      return Reply{.status = 200,
                   .body = R"({"status":"ok","version":")" + daemon_version_ +
                           R"(","pid":1,"uptimeSeconds":12,"startedAt":"2025-01-01T00:00:00Z"})"};
    }
    if (req.target == "/api/v1/system/shutdown") {
      // A refused shutdown leaves the lock held.
      if (shutdown_status_ != 200) {
        return Reply{.status = shutdown_status_, .body = R"({"error":"Unauthorized: bad token"})"};
      }
      // The lock is freed before the reply goes out, so `stop --wait` finds it free at its first
      // look and does not sleep.
      if (shutdown_releases_) ReleaseLock();
      return Reply{.status = 200, .body = R"({"status":"success"})"};
    }
    if (req.target == "/api/v1/users/profile") {
      return Reply{.status = 401, .body = R"({"error":"Unauthorized: invalid token"})"};
    }
    return Reply{.status = 404};
  }

  // Usage events are left out: they accompany commands and would get in the way of comparing the
  // requests a command makes for its own work.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.target != "/api/v1/analytics/events") out.push_back(r.method + " " + r.target);
    }
    return out;
  }

  // Declared before the environment settings because the data folder's path is taken from it, and
  // members are initialised in this order.
  tamblo::testing::TempDir dir_{"lifecycle_test"};
  tamblo::testing::ScopedEnv data_{"TAMBLO_DATA_DIR", dir_.Sub("data")};
  tamblo::testing::ScopedEnv daemon_dir_{"TAMBLO_DAEMON_DIR", std::nullopt};
  tamblo::testing::ScopedEnv unit_{"TAMBLO_SERVICE_UNIT", std::nullopt};
  tamblo::testing::ScopedEnv token_{"TAMBLO_TOKEN", "zuvi_test"};
  std::mutex mu_;
  std::unique_ptr<lockfile::Lock> lock_;
  std::string daemon_version_ = "0.9.1";
  int shutdown_status_ = 200;
  bool shutdown_releases_ = true;
  bool restart_binds_ = false;
  // Comes after the state that Handle uses, so it is destroyed before it and no request can reach
  // a member that is already gone.
  TestServer server_{[this](const ReceivedRequest& req) { return Handle(req); }};

  LifecycleSystem saved_system_;
  Terminal saved_terminal_;
  std::FILE* terminal_in_ = nullptr;
  std::vector<std::vector<std::string>> systemctl_runs_;
  std::pair<std::string, Status> systemctl_result_{"", OkStatus()};
  uid_t euid_ = 1000;
  std::vector<std::vector<std::string>> started_;
};

// Not running is an answer and not an error: the text goes to standard output, standard error
// stays empty, and the exit code is 3.
TEST_F(LifecycleCommandTest, StatusWithoutADaemon) {
  auto run = RunCli({"status"});
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.out, "Not running\n");
  EXPECT_EQ(run.err, "");

  run = RunCli({"status", "--json"});
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.out, "{\n  \"cliVersion\": \"0.9.1\",\n  \"running\": false\n}\n");

  // Lock held, port not yet recorded.
  HoldLock(0);
  run = RunCli({"status"});
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.out, "Not running\n");
  // With no port recorded there is no address to ask, so not a single request goes out.
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(LifecycleCommandTest, StatusOfARunningDaemon) {
  // Tracking is shared by the whole process. Starting afresh lets this test see its usage event,
  // which the last check expects as the very first request.
  ResetCLICommandTrackingForTest();
  HoldLock(server_.port());
  auto run = RunCli({"status"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, fmt::format("Running (pid {}, port {}, version 0.9.1, up 12s)\n", ::getpid(),
                                 server_.port()));

  // Changes the version in the health reply. The lock record says 0.9.0 throughout, yet the first
  // run gave no warning, so the comparison uses the daemon's answer and not the record.
  daemon_version_ = "0.9.0";
  run = RunCli({"status", "--verbose"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, fmt::format("Running (pid {}, port {}, version 0.9.0, up 12s)\n"
                                 "Warning: daemon 0.9.0 != cli 0.9.1 — restart pending update?\n",
                                 ::getpid(), server_.port()));

  // Keys come out sorted, nested ones too, which is why the exact text can be compared. The 401 on
  // the profile route shows up under diagnostics and leaves the exit code at 0.
  run = RunCli({"status", "--verbose", "-o", "json"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(
      run.out,
      fmt::format("{{\n  \"cliVersion\": \"0.9.1\",\n  \"daemonVersion\": \"0.9.0\",\n"
                  "  \"diagnostics\": {{\n    \"auth\": \"failed: API error 401: "
                  "Unauthorized: invalid token\",\n    \"lockFile\": \"ok\"\n  }},\n"
                  "  \"pid\": {},\n  \"port\": {},\n  \"running\": true,\n"
                  "  \"uptimeSeconds\": 12,\n"
                  "  \"versionSkew\": \"daemon 0.9.0 != cli 0.9.1 — restart pending update?\"\n"
                  "}}\n",
                  ::getpid(), server_.port()));
  // The one usage event went out with the stored token.
  EXPECT_EQ(server_.Requests().front().target, "/api/v1/analytics/events");
  ResetCLICommandTrackingForTest();
}

TEST_F(LifecycleCommandTest, StopWithoutADaemonOrWhenRefused) {
  auto run = RunCli({"stop"});
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.err,
            "Error: daemon is not running — start it with 'tamblo serve'\n"
            "Hint: start the hub with 'tamblo serve' (or check 'tamblo status')\n");

  HoldLock(server_.port());
  // A refused token gives exit code 4 and a hint to log in, as opposed to 3 when there is no
  // daemon.
  shutdown_status_ = 401;
  run = RunCli({"stop"});
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(run.err,
            "Error: API error 401: Unauthorized: bad token\nHint: run 'tamblo auth login'\n");
}

TEST_F(LifecycleCommandTest, StopAndWait) {
  HoldLock(server_.port());
  auto run = RunCli({"stop", "--wait"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Shutdown requested.\n");
  // Waiting makes no further requests, since it watches the lock and not the API.
  EXPECT_THAT(Targets(), ElementsAre("POST /api/v1/system/shutdown"));

  // Quiet prints nothing at all; the service unit adds its own line otherwise.
  HoldLock(server_.port());
  run = RunCli({"stop", "-q"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out + run.err, "");

  HoldLock(server_.port());
  // Even with a unit set, `stop` goes through the API; the unit only adds the line on how to start
  // it again.
  unit_.Set("tamblo-hub");
  run = RunCli({"stop"});
  EXPECT_EQ(run.err,
            "Shutdown requested.\nStopped. Start it again with: sudo systemctl start tamblo-hub\n");
  ResetCLICommandTrackingForTest();
}

TEST_F(LifecycleCommandTest, StopGivesUpAfterItsLimit) {
  HoldLock(server_.port());
  // The daemon accepts the request but keeps its lock, which is how one that hangs on shutdown
  // looks from outside.
  shutdown_releases_ = false;
  auto start = std::chrono::steady_clock::now();
  auto run = RunCli({"stop", "--wait", "--timeout", "1s"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(run.code, 1);
  // "Shutdown requested." is not printed, because the command fails before it gets to its
  // messages.
  EXPECT_EQ(run.err, "Error: daemon did not exit within 1s\n");

  // Text that is no duration is refused while the flags are parsed, hence exit code 2 and not 1.
  run = RunCli({"stop", "--wait", "--timeout", "soon"});
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr("invalid duration"));
  ResetCLICommandTrackingForTest();
}

TEST_F(LifecycleCommandTest, RestartStopsAndStartsWithTheRecordedArguments) {
  // Without a daemon the stop fails, and with it the whole restart: nothing may be started.
  auto run = RunCli({"restart"});
  EXPECT_EQ(run.code, 3);
  EXPECT_THAT(started_, IsEmpty());

  HoldLock(server_.port(),
           {"serve", "--open-browser", "--log-level", "debug", "--open-browser=true"});
  // From here on, starting the daemon takes the lock again, which the health check after --wait
  // relies on.
  restart_binds_ = true;
  run = RunCli({"restart", "--wait"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(started_, ElementsAre(std::vector<std::string>{"serve", "--log-level", "debug"}));
  EXPECT_EQ(run.err, "Shutdown requested.\nDaemon is healthy.\n");
  // One health request is enough, because the replaced start function holds the lock with its port
  // before it returns.
  EXPECT_THAT(Targets(), ElementsAre("POST /api/v1/system/shutdown", "GET /api/v1/health"));
  ResetCLICommandTrackingForTest();
}

// Goes through the three outcomes for a service: no root, success, and a failing systemctl. They
// differ only in euid_ and systemctl_result_.
TEST_F(LifecycleCommandTest, RestartOfAServiceUnit) {
  HoldLock(server_.port());
  unit_.Set("tamblo-hub");
  auto run = RunCli({"restart"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "Error: tamblo-hub runs as a systemd service; run: sudo tamblo restart\n");
  EXPECT_THAT(systemctl_runs_, IsEmpty());

  euid_ = 0;
  run = RunCli({"restart"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(systemctl_runs_, ElementsAre(std::vector<std::string>{"restart", "tamblo-hub"}));

  systemctl_result_ = {"Job failed.\n", errors::New("exit status 1")};
  // With --json the error is printed as JSON as well, still on standard error, and the line break
  // after "Job failed." is trimmed.
  run = RunCli({"restart", "--json"});
  EXPECT_EQ(run.code, 1);
  EXPECT_THAT(run.err, HasSubstr("\"error\": \"systemctl restart tamblo-hub failed: exit status "
                                 "1: Job failed.\""));
  // The daemon was never asked to stop, nothing was started.
  EXPECT_THAT(Targets(), IsEmpty());
  EXPECT_THAT(started_, IsEmpty());
}

TEST_F(LifecycleCommandTest, ResetAsksFirstAndAnEmptyAnswerKeepsTheData) {
  std::filesystem::create_directories(DataDir());
  tamblo::testing::WriteFile(Database(), "db");

  // JSON output leaves no room for a question, so without --yes the command refuses and keeps the
  // database.
  auto run = RunCli({"reset", "--json"});
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr("requires confirmation: re-run with --yes"));
  EXPECT_TRUE(std::filesystem::exists(Database()));

  // No console: no prompt, exit 2.
  run = RunCli({"reset"});
  EXPECT_EQ(run.code, 2);

  // An empty line, a "no" and an unknown word all count as no, since only an explicit yes deletes
  // data. That is exit code 1, whereas being unable to ask gives 2.
  for (const char* answer : {"\n", "n\n", "whatever\n"}) {
    terminal_in_ = std::tmpfile();
    std::fputs(answer, terminal_in_);
    // Writing leaves the position at the end of the file; without going back, the command would
    // read end of input and not the answer.
    std::rewind(terminal_in_);
    ProcessTerminal().in = terminal_in_;
    ProcessTerminal().is_console = [] { return true; };
    run = RunCli({"reset"});
    EXPECT_EQ(run.code, 1) << answer;
    EXPECT_EQ(run.err,
              "This stops the hub and DELETES the database. Continue? [y/N]: Error: aborted\n");
    EXPECT_TRUE(std::filesystem::exists(Database()));
    std::fclose(terminal_in_);
    // Cleared so that TearDown does not close the same file a second time.
    terminal_in_ = nullptr;
  }
}

TEST_F(LifecycleCommandTest, ResetRemovesTheDatabaseWithItsCompanionFiles) {
  std::filesystem::create_directories(DataDir());
  // The empty suffix is the database itself. No "-journal" file is created, so the test also shows
  // that an absent companion does not stop the reset.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    tamblo::testing::WriteFile(Database() + suffix, "x");
  }
  tamblo::testing::WriteFile(DataDir() + "/keep.txt", "other data stays");
  auto run = RunCli({"reset", "--yes"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Database deleted: " + Database() +
                         "\nReset complete. Tamblo Hub has been reset to a clean state.\n");
  // Only the database files go; the folder and whatever else it holds stay.
  EXPECT_THAT(tamblo::testing::ListDir(DataDir()), ElementsAre("keep.txt"));

  // Repeating the reset succeeds and says that there was nothing left to delete.
  run = RunCli({"reset", "--yes"});
  EXPECT_EQ(run.out,
            "Database already removed.\nReset complete. Tamblo Hub has been reset to a clean "
            "state.\n");
  EXPECT_EQ(run.err, "");

  run = RunCli({"reset", "--yes", "--json"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out,
            "{\n  \"daemonStopped\": false,\n  \"databaseDeleted\": false,\n"
            "  \"databasePath\": \"" +
                Database() + "\"\n}\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(LifecycleCommandTest, ResetStopsTheDaemonButNeverItself) {
  // The lock record names this process: nothing is stopped.
  HoldLock(server_.port());
  auto run = RunCli({"reset", "--yes", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\"daemonStopped\": false"));

  // A record naming another process (held lock): that process is stopped first.
  auto daemon = platform::process::Start({.argv = {"sleep", "30"}});
  ASSERT_TRUE(daemon) << daemon.error();
  // Replaces the record while this process goes on holding the lock. The lock therefore counts as
  // held, but the process ID is that of the child, which is the combination RunningDaemonPID needs
  // to return it. The doubled braces are fmt's escape for literal ones.
  tamblo::testing::WriteFile(
      DataDir() + "/hubd.json",
      fmt::format(R"({{"pid":{},"port":{},"version":"0.9.1","startedAt":"2025-01-01T00:00:00Z"}})",
                  daemon->pid(), server_.port()));
  std::filesystem::create_directories(DataDir());
  tamblo::testing::WriteFile(Database(), "x");
  run = RunCli({"reset", "-y"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, fmt::format("Stopping running Tamblo Hub instance (pid {})...\n"
                                 "Stopped running Tamblo Hub instance.\n",
                                 daemon->pid()));
  EXPECT_FALSE(std::filesystem::exists(Database()));
  auto status = daemon->Wait();
  ASSERT_TRUE(status);
  // The interrupt was enough. Waiting for the child also collects the zombie that the reset left
  // behind.
  EXPECT_EQ(status->signal, SIGINT);
}

TEST_F(LifecycleCommandTest, ResetOfAServiceUnitOnlyExplains) {
  std::filesystem::create_directories(DataDir());
  tamblo::testing::WriteFile(Database(), "x");
  unit_.Set("tamblo-hub");
  auto run = RunCli({"reset", "--yes"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err,
            "Error: tamblo-hub runs as the tamblo-hub systemd service; reset it "
            "manually:\n  sudo systemctl stop tamblo-hub\n  sudo rm " +
                Database() + "\n  sudo systemctl start tamblo-hub\n");
  // --yes does not override the rule: for a service, the command leaves the files to the user.
  EXPECT_TRUE(std::filesystem::exists(Database()));
}

}  // namespace
}  // namespace tamblo::cli
