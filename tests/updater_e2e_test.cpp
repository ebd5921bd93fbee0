// The self-updater of a running daemon against an update server on 127.0.0.1: the check at
// start finds the newer build and downloads it into the private folder, the routes report it
// ready, and installing fails as this system has no installer yet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "hub/services/updater/updater.h"
#include "hub_processes.h"
#include "platform/httpclient/test_server.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::ReceivedRequest;
using platform::http::testing::Reply;
using platform::http::testing::TestServer;

TEST(UpdaterE2ETest, StartupCheckDownloadsAndInstallIsRefused) {
  const std::string build(256 * 1024, 'b');
  TestServer server([&](const ReceivedRequest& req) -> Reply {
    if (req.target.ends_with("/latest/manifest.json")) {
      nlohmann::json manifest{{"version", "99.0.0"},
                              {"released_at", "2026-12-01T00:00:00Z"},
                              {"commit_sha", "e2e"},
                              {"platforms",
                               {{updater::PlatformKey(),
                                 {{"filename", "tamblo-hub-99.bin"},
                                  {"url", "/files/tamblo-hub-99.bin"},
                                  {"sha256", updater::SHA256Hex(build)}}}}}};
      return {.body = manifest.dump()};
    }
    if (req.target == "/files/tamblo-hub-99.bin") return {.body = build};
    return {.status = 404};
  });

  e2e::HubProcesses hub("updater_e2e");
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

  auto install = e2e::CallAPI(port, "POST", "/api/v1/config/install-update", token);
  EXPECT_EQ(install.status, 500) << install.body;
  EXPECT_NE(install.body.find("installation is not available on this system"), std::string::npos)
      << install.body;
  info = status();
  EXPECT_EQ(info.value("status", ""), "error");
  EXPECT_EQ(info.value("error", ""), "installation is not available on this system");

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
