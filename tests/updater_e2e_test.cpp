// The self-updater of a running daemon against update servers on 127.0.0.1: the check at start
// finds a newer build and downloads it into the private folder, and a build that does not run
// is never installed; a real newer build of tamblo is installed by the command line's own update
// and by the daemon's update routes, and the daemon answers again on it; a tampered one is
// refused and the old build keeps running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "hub/buildinfo/platform.h"
#include "hub/lockfile/lockfile.h"
#include "hub/services/updater/updater.h"
#include "hub_processes.h"
#include "platform/httpclient/test_server.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::ReceivedRequest;
using platform::http::testing::Reply;
using platform::http::testing::TestServer;

// Runs a link of the build's executable of hub's own (bin/tamblo), so that an install replaces
// that and never the build's file.
bool UsePrivateExecutable(e2e::HubProcesses& hub) {
  std::error_code ec;
  const std::filesystem::path bin = hub.Sub("bin");
  std::filesystem::create_directories(bin, ec);
  const std::filesystem::path exe = bin / "tamblo";
  std::filesystem::create_hard_link(TAMBLO_EXECUTABLE, exe, ec);
  if (ec) std::filesystem::copy_file(TAMBLO_EXECUTABLE, exe, ec);
  EXPECT_FALSE(ec) << ec.message();
  hub.UseExecutable(exe.string());
  return !ec;
}

// The SHA-256 of the file at path.
std::string FileSHA256(const std::string& path) {
  auto out = platform::process::Run({"sha256sum", path}, 60s);
  EXPECT_TRUE(out && out->status.Success());
  return out ? out->out.substr(0, 64) : "";
}

// The daemon's version as its build-info route answers it, on the port its lock record names
// now, or "" when it does not answer.
std::string DaemonVersion(const e2e::HubProcesses& hub, const std::string& token) {
  auto read = lockfile::Read(hub.DataDir());
  if (!read.ok() || read.info.Port == 0) return "";
  // Between the old build's end and the new one's start the recorded port has no listener.
  auto res = e2e::TryCallAPI(read.info.Port, "GET", "/api/v1/config/build-info", token);
  if (!res || res->status != 200) return "";
  return nlohmann::json::parse(res->body, nullptr, false).value("version", "");
}

// Waits up to 60 s for the daemon to answer with version.
bool WaitForVersion(const e2e::HubProcesses& hub, const std::string& token,
                    const std::string& version) {
  for (int i = 0; i < 600; ++i) {
    if (DaemonVersion(hub, token) == version) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A signed-in daemon run from a private executable, with the stand-in's update server as its
// update server and tamblo_next published as the newer build of its channel.
class NewerBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UsePrivateExecutable(hub_));
    cloud_ = hub_.StartCloud();
    ASSERT_NE(cloud_, nullptr);
    env_ = {{"TAMBLO_UPDATE_BASE_URL", cloud_->update_url()},
            {"TMPDIR", (tmp_.path() / "daemon").string()}};
    std::filesystem::create_directories(tmp_.path() / "daemon");
    std::filesystem::create_directories(tmp_.path() / "cli");
    auto child = hub_.StartDaemon(env_);
    ASSERT_TRUE(child) << child.error();
    daemon_.emplace(std::move(*child));
    ASSERT_NE(hub_.WaitForPort(), 0);
    token_ = hub_.SignIn();
    env_.emplace_back("TAMBLO_TOKEN", token_);
    // The command line downloads into a private folder of its own.
    env_.emplace_back("TMPDIR", (tmp_.path() / "cli").string());
    old_sha256_ = FileSHA256(hub_.Executable());
  }
  void TearDown() override {
    // The daemon may have been restarted by a process other than this test's child: end the
    // one its lock record names, which is the one this test started (or its successor).
    auto read = lockfile::Read(hub_.DataDir());
    if (daemon_ && read.ok() && read.info.PID != 0 && read.info.PID != daemon_->pid()) {
      ::kill(read.info.PID, SIGTERM);
    }
    e2e::HubProcesses::StopDaemon(daemon_);
  }

  testing::peers::PublishedUpdate Publish(bool tampered) {
    auto published = cloud_->PublishUpdate({.version = "0.9.2",
                                            .commit_sha = "next",
                                            .released_at = "2026-12-27T00:00:00Z",
                                            .platform = buildinfo::PlatformKey(),
                                            .file = TAMBLO_NEXT_EXECUTABLE,
                                            .filename = "tamblo",
                                            .wrong_sha256 = tampered});
    EXPECT_TRUE(published) << published.error();
    return published ? *published : testing::peers::PublishedUpdate{};
  }

  platform::process::Output Tamblo(std::vector<std::string> args, std::string input = "") {
    return hub_.Tamblo(std::move(args), env_, std::move(input));
  }

  e2e::HubProcesses hub_{"newer_build"};
  testing::TempDir tmp_{"newer_build_tmp"};
  testing::peers::CloudStandIn* cloud_ = nullptr;
  e2e::Env env_;
  std::optional<platform::process::Child> daemon_;
  std::string token_;
  std::string old_sha256_;
};

TEST_F(NewerBuildTest, UpdateCheckSeesItAndUpdateInstallsItUnderTheRunningDaemon) {
  const std::string next_sha256 = Publish(/*tampered=*/false).sha256;
  auto check = Tamblo({"update", "check", "--json"});
  ASSERT_EQ(check.status.code, 0) << check.err;
  auto info = nlohmann::json::parse(check.out, nullptr, false);
  EXPECT_EQ(info.value("status", ""), "available") << check.out;
  EXPECT_EQ(info.value("newVersion", ""), "0.9.2");

  // Both questions answered with an empty line, which counts as yes.
  auto update = Tamblo({"update"}, "\n\n");
  EXPECT_EQ(update.status.code, 0) << update.out << update.err;
  EXPECT_NE(update.out.find("Update available: 0.9.1 → 0.9.2 (released: 2026-12-27T00:00:00Z)"),
            std::string::npos)
      << update.out;
  EXPECT_NE(update.out.find("Verifying integrity... OK"), std::string::npos) << update.out;
  EXPECT_NE(update.out.find("The daemon runs 0.9.2."), std::string::npos) << update.out;
  EXPECT_EQ(FileSHA256(hub_.Executable()), next_sha256);
  EXPECT_TRUE(WaitForVersion(hub_, token_, "0.9.2"));
  // The daemon moved onto the new build in place, and dropped the old build once it served.
  EXPECT_EQ(lockfile::Read(hub_.DataDir()).info.PID, daemon_->pid());
  for (int i = 0; i < 100 && std::filesystem::exists(hub_.Executable() + ".old"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(std::filesystem::exists(hub_.Executable() + ".old"));
  auto version = Tamblo({"version", "--json"});
  EXPECT_EQ(nlohmann::json::parse(version.out, nullptr, false).value("version", ""), "0.9.2");
}

TEST_F(NewerBuildTest, ATamperedBuildIsRefusedAndTheDaemonInstallsAGoodOneItself) {
  Publish(/*tampered=*/true);
  auto update = Tamblo({"update"}, "y\ny\n");
  EXPECT_EQ(update.status.code, 1) << update.out << update.err;
  EXPECT_NE(update.err.find("Error: integrity check failed: hash mismatch: got "),
            std::string::npos)
      << update.err;
  EXPECT_EQ(update.err.find("--help"), std::string::npos) << "a failed update is no misuse";

  ASSERT_EQ(Tamblo({"update", "check"}).status.code, 0);
  auto download = Tamblo({"update", "download"});
  EXPECT_EQ(download.status.code, 1) << download.err;
  EXPECT_NE(download.err.find("Download failed: SHA-256 verification failed: hash mismatch"),
            std::string::npos)
      << download.err;
  EXPECT_EQ(FileSHA256(hub_.Executable()), old_sha256_);
  EXPECT_EQ(DaemonVersion(hub_, token_), "0.9.1");

  const std::string next_sha256 = Publish(/*tampered=*/false).sha256;
  ASSERT_EQ(Tamblo({"update", "check"}).status.code, 0);
  auto downloaded = Tamblo({"update", "download"});
  EXPECT_EQ(downloaded.out, "Update downloaded and ready to install\n") << downloaded.err;
  auto status = Tamblo({"update", "status", "--json"});
  EXPECT_EQ(nlohmann::json::parse(status.out, nullptr, false).value("status", ""), "ready");
  auto installed = Tamblo({"update", "install"});
  EXPECT_EQ(installed.out, "Update installation started\n") << installed.err;
  EXPECT_TRUE(WaitForVersion(hub_, token_, "0.9.2"));
  EXPECT_EQ(FileSHA256(hub_.Executable()), next_sha256);
  EXPECT_EQ(lockfile::Read(hub_.DataDir()).info.PID, daemon_->pid());
}

TEST(UpdaterE2ETest, StartupCheckDownloadsAndABuildThatDoesNotRunIsNotInstalled) {
  const std::string build(256 * 1024, 'b');
  TestServer server([&](const ReceivedRequest& req) -> Reply {
    if (req.target.ends_with("/latest/manifest.json")) {
      nlohmann::json manifest{{"version", "99.0.0"},
                              {"released_at", "2026-12-01T00:00:00Z"},
                              {"commit_sha", "e2e"},
                              {"platforms",
                               {{buildinfo::PlatformKey(),
                                 {{"filename", "tamblo-hub-99.bin"},
                                  {"url", "/files/tamblo-hub-99.bin"},
                                  {"sha256", updater::SHA256Hex(build)}}}}}};
      return {.body = manifest.dump()};
    }
    if (req.target == "/files/tamblo-hub-99.bin") return {.body = build};
    return {.status = 404};
  });

  e2e::HubProcesses hub("updater_e2e");
  ASSERT_TRUE(UsePrivateExecutable(hub));
  ASSERT_NE(hub.StartCloud(), nullptr);
  testing::TempDir tmp_dir("updater_e2e_tmp");
  const std::string tmp = tmp_dir.path().string();
  auto child = hub.StartDaemon({{"TAMBLO_UPDATE_BASE_URL", server.URL()}, {"TMPDIR", tmp}});
  ASSERT_TRUE(child) << child.error();
  std::optional<platform::process::Child> daemon(std::move(*child));
  const int port = hub.WaitForPort();
  ASSERT_NE(port, 0);
  const std::string token = hub.SignIn();

  auto status = [&] {
    auto res = e2e::CallAPI(port, "GET", "/api/v1/config/update-status", token);
    EXPECT_EQ(res.status, 200) << res.body;
    return nlohmann::json::parse(res.body, nullptr, false);
  };
  nlohmann::json info;
  for (int i = 0; i < 300; ++i) {
    info = status();
    if (info.value("status", "") == "ready") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(info.value("status", ""), "ready") << info.dump();
  EXPECT_EQ(info.value("newVersion", ""), "99.0.0");
  const std::string artifact =
      tmp + "/tamblo-hub-update-" + std::to_string(geteuid()) + "/tamblo-hub-99.bin";
  struct stat st {};
  ASSERT_EQ(stat(artifact.c_str(), &st), 0) << artifact;
  EXPECT_EQ(static_cast<size_t>(st.st_size), build.size());

  // The installer runs its copy before anything is replaced: these bytes are no program.
  auto install = e2e::CallAPI(port, "POST", "/api/v1/config/install-update", token);
  EXPECT_EQ(install.status, 500) << install.body;
  EXPECT_NE(install.body.find("Install failed: installation failed: running new build"),
            std::string::npos)
      << install.body;
  info = status();
  EXPECT_EQ(info.value("status", ""), "error");
  EXPECT_EQ(e2e::CallAPI(port, "GET", "/api/v1/health").status, 200);

  // A second check finds the same build and the download route reuses the verified file.
  auto check = e2e::CallAPI(port, "POST", "/api/v1/config/check-update", token);
  EXPECT_EQ(check.status, 200) << check.body;
  auto download = e2e::CallAPI(port, "POST", "/api/v1/config/download-update", token);
  EXPECT_EQ(download.status, 200) << download.body;
  size_t transfers = 0;
  for (const auto& r : server.Requests()) transfers += r.target.starts_with("/files/");
  EXPECT_EQ(transfers, 1u);
  e2e::HubProcesses::StopDaemon(daemon);
}

}  // namespace
}  // namespace tamblo
