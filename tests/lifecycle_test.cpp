// The lifecycle commands as users run them: the real executable as the daemon, with its own
// data folder, and the real executable again as `tamblo status`, `stop` and `reset`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "hub_processes.h"

namespace tamblo {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

class LifecycleTest : public ::testing::Test {
 protected:
  std::string DataDir() const { return hub_.DataDir(); }
  Result<platform::process::Child> StartDaemon() { return hub_.StartDaemon(); }
  int WaitForPort() { return hub_.WaitForPort(); }
  // Starts the daemon beside a cloud stand-in of the test's own.
  Result<platform::process::Child> StartSignedOut(std::vector<std::string> args = {"--env",
                                                                                    "local"}) {
    if (hub_.StartCloud() == nullptr) return errors::New("no cloud stand-in");
    return hub_.StartDaemon({}, std::move(args));
  }
  // `tamblo args...` with the test's folders and, when given, a token.
  platform::process::Output Cli(std::vector<std::string> args, const std::string& token = "") {
    return hub_.Tamblo(std::move(args), {{"TAMBLO_TOKEN", token}});
  }

  void ExpectExitedCleanly(platform::process::Child& daemon) {
    auto status = daemon.WaitFor(15s);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->has_value()) << "the daemon did not exit";
    EXPECT_EQ((*status)->code, 0) << (*status)->String();
    EXPECT_TRUE(lockfile::IsStale(DataDir()));
  }

  // A daemon that `restart` started is no child of ours: end it by the ID in its lock record.
  void TearDown() override {
    if (lockfile::IsStale(DataDir())) return;
    int pid = lockfile::Read(DataDir()).info.PID;
    if (pid > 0) (void)platform::process::KillPid(pid);
  }

  e2e::HubProcesses hub_{"lifecycle_test"};
  std::string token_;  // the CLI token of the signed-in command line
};

TEST_F(LifecycleTest, StatusAndStopOfTheRealDaemon) {
  auto none = Cli({"status"});
  EXPECT_EQ(none.status.code, 3);
  EXPECT_EQ(none.out, "Not running\n");
  EXPECT_EQ(none.err, "");

  auto daemon = StartSignedOut();
  ASSERT_TRUE(daemon) << daemon.error();
  int port = WaitForPort();
  ASSERT_NE(port, 0);
  token_ = hub_.SignIn();

  auto status = Cli({"status"});
  EXPECT_EQ(status.status.code, 0) << status.err;
  EXPECT_THAT(status.out,
              MatchesRegex("Running \\(pid " + std::to_string(daemon->pid()) + ", port " +
                           std::to_string(port) + ", version 0\\.9\\.1, up [0-9]+s\\)\n"));

  auto json = Cli({"status", "--json", "--verbose"}, token_);
  EXPECT_EQ(json.status.code, 0) << json.err;
  auto report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["running"], true);
  EXPECT_EQ(report["pid"], daemon->pid());
  EXPECT_EQ(report["port"], port);
  EXPECT_EQ(report["daemonVersion"], "0.9.1");
  EXPECT_FALSE(report.contains("versionSkew"));
  EXPECT_EQ(report["diagnostics"]["lockFile"], "ok");

  // Without a token the daemon refuses: exit code 4 with the login hint, and it keeps running.
  std::filesystem::remove(DataDir() + "/credentials.json");
  auto refused = Cli({"stop"});
  EXPECT_EQ(refused.status.code, 4);
  EXPECT_THAT(refused.err, HasSubstr("Error: API error 401: "));
  EXPECT_THAT(refused.err, HasSubstr("Hint: run 'tamblo auth login'\n"));
  EXPECT_FALSE(lockfile::IsStale(DataDir()));

  auto stop = Cli({"stop", "--wait"}, token_);
  EXPECT_EQ(stop.status.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "Shutdown requested.\n");
  // --wait returned only once the lock was free.
  EXPECT_TRUE(lockfile::IsStale(DataDir()));
  ExpectExitedCleanly(*daemon);

  auto after = Cli({"status", "-o", "json"});
  EXPECT_EQ(after.status.code, 3);
  EXPECT_EQ(after.out, "{\n  \"cliVersion\": \"0.9.1\",\n  \"running\": false\n}\n");

  auto stop_again = Cli({"stop"}, token_);
  EXPECT_EQ(stop_again.status.code, 3);
  EXPECT_EQ(stop_again.err,
            "Error: daemon is not running — start it with 'tamblo serve'\n"
            "Hint: start the hub with 'tamblo serve' (or check 'tamblo status')\n");
}

TEST_F(LifecycleTest, RestartStartsANewDaemonWithTheRecordedArguments) {
  auto daemon = StartSignedOut({"serve", "--env", "local", "--log-format", "json"});
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_NE(WaitForPort(), 0);
  token_ = hub_.SignIn();

  auto restart = Cli({"restart", "--wait"}, token_);
  EXPECT_EQ(restart.status.code, 0) << restart.err;
  EXPECT_EQ(restart.err, "Shutdown requested.\nDaemon is healthy.\n");
  auto ended = daemon->WaitFor(15s);
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->code, 0);

  // Another process holds the lock now, started with the same arguments.
  auto record = lockfile::Read(DataDir());
  ASSERT_TRUE(record.ok()) << record.status.error();
  EXPECT_NE(record.info.PID, daemon->pid());
  EXPECT_FALSE(lockfile::IsStale(DataDir()));
  EXPECT_EQ(record.info.Args,
            (std::vector<std::string>{"serve", "--env", "local", "--log-format", "json"}));
  auto status = Cli({"status"});
  EXPECT_EQ(status.status.code, 0) << status.err;

  auto stop = Cli({"stop", "--wait", "--quiet"}, token_);
  EXPECT_EQ(stop.status.code, 0) << stop.err;
  EXPECT_EQ(stop.err, "");
  EXPECT_TRUE(lockfile::IsStale(DataDir()));
}

TEST_F(LifecycleTest, ResetStopsTheRunningDaemonAndRemovesItsDatabase) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_NE(WaitForPort(), 0);
  const std::string db = DataDir() + "/default.db";
  ASSERT_TRUE(std::filesystem::exists(db));

  // Refused without --yes when no prompt can be shown (standard input is not a console).
  auto refused = Cli({"reset", "--json"});
  EXPECT_EQ(refused.status.code, 2);
  EXPECT_FALSE(lockfile::IsStale(DataDir()));

  auto reset = Cli({"reset", "--yes"});
  EXPECT_EQ(reset.status.code, 0) << reset.err;
  EXPECT_EQ(reset.err, "Stopping running Tamblo Hub instance (pid " +
                           std::to_string(daemon->pid()) +
                           ")...\nStopped running Tamblo Hub instance.\n");
  EXPECT_EQ(reset.out, "Database deleted: " + db +
                           "\nReset complete. Tamblo Hub has been reset to a clean state.\n");
  // The interrupt gave the daemon its orderly shutdown.
  ExpectExitedCleanly(*daemon);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(db + suffix)) << suffix;
  }
}

}  // namespace
}  // namespace tamblo
