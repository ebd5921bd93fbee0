// The recordings of a hub as `tamblo recordings` shows them: the real daemon, signed in to the
// cloud stand-in, pages through the platform's results of a workflow run, hands out an asset's
// presigned address and deletes the asset once the command is confirmed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hub_processes.h"
#include "platform/httpclient/client.h"

namespace tamblo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class RecordingsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = hub_.StartSignedInWithHub(daemon_, token_);
    ASSERT_NE(port_, 0);
    cloud_ = hub_.cloud();
    const std::string email = cloud_->DemoAccount().email;
    auto access = cloud_->IssueAccessToken(email);
    ASSERT_TRUE(access) << access.error();
    auto workflow = cloud_->AddWorkflow(email, "Van watch");
    ASSERT_TRUE(workflow) << workflow.error();

    // An asset of the account and a run of the workflow on it, as a clip upload leaves them.
    auto asset = Platform(*access, "POST", "/v1/api/assets/upload-url",
                          R"({"fileName":"clip.mp4","expectedSizeBytes":4,"type":"Video"})");
    ASSERT_TRUE(asset.contains("assetId")) << asset;
    asset_ = asset["assetId"];
    auto run = Platform(*access, "POST", "/v1/api/workflows/" + *workflow + "/execute",
                        nlohmann::json{{"assetIds", {asset_}}}.dump());
    ASSERT_EQ(run["status"], "Pending") << run;
  }

  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_); }

  // The JSON reply of the cloud stand-in's platform API to method path.
  nlohmann::json Platform(const std::string& access, const std::string& method,
                          const std::string& path, const std::string& body) {
    return e2e::CallPlatform(*cloud_, access, method, path, body);
  }

  bool AssetDeleted() {
    auto assets = cloud_->Assets(cloud_->DemoAccount().email);
    EXPECT_TRUE(assets) << assets.error();
    for (const auto& a : assets ? *assets : std::vector<testing::peers::StoredAsset>{}) {
      if (a.asset_id == asset_) return a.deleted;
    }
    ADD_FAILURE() << "no asset " << asset_;
    return false;
  }

  e2e::HubProcesses hub_{"recordings_e2e"};
  std::optional<platform::process::Child> daemon_;
  testing::peers::CloudStandIn* cloud_ = nullptr;
  std::string token_;
  std::string asset_;
  int port_ = 0;
};

TEST_F(RecordingsE2ETest, ListURLAndDeleteGoThroughTheDaemonToThePlatform) {
  auto out = hub_.TambloWithToken({"recordings", "list"}, token_);
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("WHEN "));
  EXPECT_THAT(out.out, HasSubstr("just now             Van watch                Pending    " +
                                 asset_ + "   -\n"));

  out = hub_.TambloWithToken({"recordings", "ls", "--all", "--contains", "VAN", "--json"}, token_);
  ASSERT_EQ(out.status.code, 0) << out.err;
  auto listed = nlohmann::json::parse(out.out, nullptr, false);
  ASSERT_EQ(listed["totalItems"], 1) << out.out;
  EXPECT_EQ(listed["items"][0]["assetIds"][0], asset_);
  out = hub_.TambloWithToken({"recordings", "list", "--contains", "truck"}, token_);
  EXPECT_EQ(out.out, "No recordings.\n");

  out = hub_.TambloWithToken({"recordings", "url", asset_}, token_);
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_THAT(out.out, ::testing::StartsWith("https://localhost:"));
  EXPECT_THAT(out.out, HasSubstr("/objects/" + asset_ + "?"));

  // The object store's certificate comes from the stand-in's own CA: without the cloud's
  // authorities setting the command line does not trust it, and the transfer fails and leaves
  // no file behind. With it, the store answers that the asset holds no bytes yet.
  const fs::path dest = hub_.Sub("clip.mp4");
  out = hub_.Tamblo({"recordings", "download", asset_, "-o", dest.string()},
                    {{"TAMBLO_TOKEN", token_}, {"TAMBLO_CLOUD_CA_FILE", ""}});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.err, HasSubstr("download failed: "));
  EXPECT_THAT(out.err, HasSubstr("certificate"));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".tmp"));
  out = hub_.TambloWithToken({"recordings", "download", asset_, "-o", dest.string()}, token_);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.err, HasSubstr("download returned HTTP 404"));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".tmp"));

  out = hub_.TambloWithToken({"recordings", "url", "not-a-uuid"}, token_);
  EXPECT_EQ(out.status.code, 6) << out.err;

  out = hub_.TambloWithToken({"recordings", "delete", asset_, "--json"}, token_);
  EXPECT_EQ(out.status.code, 2);
  EXPECT_FALSE(AssetDeleted());

  out = hub_.TambloWithToken({"recordings", "rm", asset_, "--yes"}, token_);
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "Asset deleted successfully\n");
  EXPECT_TRUE(AssetDeleted());

  out = hub_.TambloWithToken({"recordings", "url", asset_}, token_);
  EXPECT_EQ(out.status.code, 5) << out.err;
}

}  // namespace
}  // namespace tamblo
