// The daemon as users run it: the real executable with its own data folder, talked to over
// HTTP on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "hub/database/database.h"
#include "hub/lockfile/lockfile.h"
#include "hub/repositories/cli_token_repository.h"
#include "platform/httpclient/client.h"
#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;

class DaemonTest : public ::testing::Test {
 protected:
  std::string DataDir() const { return dir_.Sub("data"); }
  std::string LogFile() const { return dir_.Sub("xdg/TambloHub/logs/app.log"); }

  Result<platform::process::Child> StartDaemon(
      std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    platform::process::Options options;
    options.argv = {TAMBLO_EXECUTABLE, "--env", "local"};
    options.env = {{"TAMBLO_DATA_DIR", DataDir()},
                   {"XDG_DATA_HOME", dir_.Sub("xdg")},
                   {"TAMBLO_API_ADDRESSES", "127.0.0.1:0"},
                   {"JWT_SECRET", "test-secret"}};
    for (auto& kv : extra_env) options.env.push_back(std::move(kv));
    return platform::process::Start(options);
  }

  // The port the daemon recorded once its API server has bound, or 0.
  int WaitForPort() {
    for (int i = 0; i < 200; ++i) {
      auto read = lockfile::Read(DataDir());
      if (read.ok() && read.info.Port != 0) return read.info.Port;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  platform::http::Response Call(const std::string& method, int port, const std::string& path,
                                const std::string& token = "") {
    platform::http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.timeout = 5s;
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    auto resp = http_->Do(Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error();
    return resp ? *resp : platform::http::Response{};
  }

  void StoreCliToken(const std::string& token) {
    auto db = database::InitDB(DataDir() + "/default.db");
    ASSERT_TRUE(db) << db.error();
    models::CliToken record;
    record.TokenHash = repositories::HashCliToken(token);
    record.Name = "test";
    ASSERT_TRUE(repositories::NewCliTokenRepository(*db)->Create(Context::Background(), record));
  }

  void ExpectOrderlyEnd(platform::process::Child& child) {
    auto status = child.WaitFor(15s);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(status->has_value()) << "the daemon did not exit";
    EXPECT_EQ((*status)->code, 0) << (*status)->String();
    EXPECT_TRUE(lockfile::IsStale(DataDir()));
    auto read = lockfile::Read(DataDir());
    EXPECT_EQ(read.info.PID, 0);
    EXPECT_EQ(read.info.Port, 0);
    EXPECT_NE(testing::ReadFile(LogFile()).find("[INFO][main]: App shutdown complete"),
              std::string::npos);
  }

  testing::TempDir dir_{"daemon_test"};
  std::shared_ptr<platform::http::Client> http_ = platform::http::NewClient();
};

TEST_F(DaemonTest, ServesHealthGuardsShutdownAndQuitsInOrder) {
  auto child = StartDaemon();
  ASSERT_TRUE(child) << child.error();
  int port = WaitForPort();
  ASSERT_NE(port, 0) << "no port in hubd.json";

  auto health = Call("GET", port, "/api/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos) << health.body;

  auto refused = Call("POST", port, "/api/v1/system/shutdown");
  EXPECT_EQ(refused.status, 401);

  // A second daemon on the same data folder is refused while the first runs.
  platform::process::Options second;
  second.argv = {TAMBLO_EXECUTABLE, "--env", "local"};
  second.env = {{"TAMBLO_DATA_DIR", DataDir()}, {"XDG_DATA_HOME", dir_.Sub("xdg")}};
  auto other = platform::process::Start(second);
  ASSERT_TRUE(other) << other.error();
  auto other_status = other->WaitFor(15s);
  ASSERT_TRUE(other_status && other_status->has_value());
  EXPECT_EQ((*other_status)->code, 1);

  const std::string token = "zuvi_" + std::string(64, 'a');
  StoreCliToken(token);
  auto accepted = Call("POST", port, "/api/v1/system/shutdown", token);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  ExpectOrderlyEnd(*child);
}

TEST_F(DaemonTest, TerminationSignalShutsDownInOrder) {
  auto child = StartDaemon();
  ASSERT_TRUE(child) << child.error();
  ASSERT_NE(WaitForPort(), 0);
  ASSERT_TRUE(child->Terminate());
  ExpectOrderlyEnd(*child);
}

// xdg-open replaced by a script that records what it was asked to open.
class DaemonBrowserTest : public DaemonTest {
 protected:
  void SetUp() override {
    std::string bin = dir_.Sub("bin");
    ASSERT_TRUE(fs::MakeDirs(bin, 0755));
    std::string script = bin + "/xdg-open";
    testing::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + Opened() + "\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    path_ = bin + ":" + (path == nullptr ? "/usr/bin:/bin" : path);
  }
  std::string Opened() const { return dir_.Sub("opened.txt"); }
  // A development build names the dashboard's dev server, which does not run here: once the
  // daemon has written ui-url.txt, the API server itself is put there as the dashboard.
  std::string PointDashboardAtAPI(int port, std::string_view trailer) {
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_.Sub("data/ui-url.txt")); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    std::string url = "http://localhost:" + std::to_string(port);
    testing::WriteFile(dir_.Sub("data/ui-url.txt"), url + std::string(trailer));
    return url;
  }
  std::string WaitForOpened(size_t lines) {
    for (int i = 0; i < 200; ++i) {
      std::string text = fs::ReadFile(Opened()).value_or("");
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(50ms);
    }
    return fs::ReadFile(Opened()).value_or("");
  }
  std::string path_;
};

TEST_F(DaemonBrowserTest, OpensTheLoginPageOfItselfAndOfTheRunningInstance) {
  auto child = StartDaemon({{"PATH", path_}});
  ASSERT_TRUE(child) << child.error();
  platform::process::Child& daemon = *child;
  ASSERT_NE(WaitForPort(), 0);
  // The first daemon was started without --open-browser: nothing is opened.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fs::ReadFile(Opened()).value_or(""), "");
  std::string url = PointDashboardAtAPI(lockfile::Read(DataDir()).info.Port, "//\n");

  // A second start with --open-browser opens the running instance's login page and exits 0.
  platform::process::Options second;
  second.argv = {TAMBLO_EXECUTABLE, "--env", "local", "--open-browser"};
  second.env = {{"TAMBLO_DATA_DIR", DataDir()}, {"XDG_DATA_HOME", dir_.Sub("xdg")},
                {"PATH", path_}};
  auto out = platform::process::Run(Context::Background(), second, 20s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 0) << out->err;
  int pid = lockfile::Read(DataDir()).info.PID;
  EXPECT_NE(out->err.find("Already running (pid " + std::to_string(pid) + "). Opening " + url +
                          "/login in your browser..."),
            std::string::npos)
      << out->err;
  EXPECT_EQ(WaitForOpened(1), url + "/login\n");

  // With the service manager's unit named, a start only points at the running service.
  platform::process::Options guarded = second;
  guarded.env.emplace_back("TAMBLO_SERVICE_UNIT", "tamblo.service");
  out = platform::process::Run(Context::Background(), guarded, 20s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 0) << out->err;
  EXPECT_NE(out->err.find("Tamblo Hub runs as the tamblo.service systemd service (pid " +
                          std::to_string(pid) + ")."),
            std::string::npos)
      << out->err;

  ASSERT_TRUE(daemon.Terminate());
  ExpectOrderlyEnd(daemon);
}

TEST_F(DaemonBrowserTest, OpenBrowserFlagOpensTheDashboardOnceTheServerAnswers) {
  platform::process::Options options;
  options.argv = {TAMBLO_EXECUTABLE, "--env", "local", "--open-browser"};
  options.env = {{"TAMBLO_DATA_DIR", DataDir()}, {"XDG_DATA_HOME", dir_.Sub("xdg")},
                 {"TAMBLO_API_ADDRESSES", "127.0.0.1:0"}, {"PATH", path_}};
  auto daemon = platform::process::Start(options);
  ASSERT_TRUE(daemon) << daemon.error();
  int port = WaitForPort();
  ASSERT_NE(port, 0);
  std::string url = PointDashboardAtAPI(port, "/\n");
  EXPECT_EQ(WaitForOpened(1), url + "/login\n");
  EXPECT_NE(testing::ReadFile(dir_.Sub("xdg/TambloHub/logs/crash.log"))
                .find("Opening " + url + "/login in your browser..."),
            std::string::npos);
  ASSERT_TRUE(daemon->Terminate());
  ExpectOrderlyEnd(*daemon);
}

TEST_F(DaemonTest, AFaultWritesACrashReportAndExitsWithTwo) {
  auto child = StartDaemon({{"TAMBLO_TEST_PANIC", "test fault"}});
  ASSERT_TRUE(child) << child.error();
  auto status = child->WaitFor(15s);
  ASSERT_TRUE(status && status->has_value()) << "the daemon did not exit";
  EXPECT_EQ((*status)->code, 2) << (*status)->String();
  std::string crash = testing::ReadFile(dir_.Sub("xdg/TambloHub/logs/crash.log"));
  EXPECT_NE(crash.find("=== CRASH REPORT ==="), std::string::npos) << crash;
  EXPECT_NE(crash.find("Panic: test fault"), std::string::npos) << crash;
  EXPECT_NE(crash.find("=== END CRASH REPORT ==="), std::string::npos) << crash;
  EXPECT_NE(crash.find("\npanic: test fault\n"), std::string::npos) << crash;
  // The crashed daemon's lock is gone with its process.
  EXPECT_TRUE(lockfile::IsStale(DataDir()));
}

}  // namespace
}  // namespace tamblo
