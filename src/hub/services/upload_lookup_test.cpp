// The uploader's look-ups against the cloud stand-in, through the real platform clients.
#include "hub/services/upload_lookup.h"

#include <gtest/gtest.h>

#include "hub/clients/platform_clients_testing.h"
#include "hub/clients/result_client.h"
#include "hub/clients/workflow_asset_client.h"
#include "hub/clients/workflow_client.h"
#include "hub/repositories/entity_test_util.h"
#include "testing/peers/cloud.h"

namespace tamblo::services {
namespace {

using repositories::entity_testing::MakeHubChannel;
using ::tamblo::testing::peers::CloudStandIn;

constexpr char kMetadata[] = R"({"cameraId":"hc-1", "recordingStartTime":"2024-05-01T10:00:00Z"})";

class UploadLookupTest : public repositories::entity_testing::EntityStoreTest {
 protected:
  static void SetUpTestSuite() {
    auto cloud = CloudStandIn::Start();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = cloud->release();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    EntityStoreTest::SetUp();
    ASSERT_NE(cloud_, nullptr);
    platform_ = clients::testing::SignedInPlatform(*cloud_);
    ASSERT_NE(platform_, nullptr);
    assets_ = clients::NewWorkflowAssetClient(platform_);
    workflows_ = clients::NewWorkflowClient(platform_);
    lookup_ = NewPlatformUploadLookup(
        NewResultService(std::make_shared<clients::ResultClient>(platform_), hub_channels_),
        platform_);
  }

  static CloudStandIn* cloud_;
  std::shared_ptr<const clients::platform_api::ClientWithResponses> platform_;
  std::unique_ptr<clients::WorkflowAssetClientInterface> assets_;
  std::shared_ptr<clients::WorkflowClient> workflows_;
  std::shared_ptr<UploadLookupInterface> lookup_;
};
CloudStandIn* UploadLookupTest::cloud_ = nullptr;

TEST_F(UploadLookupTest, FindsTheAssetsOfOneClipOnly) {
  const Context ctx;
  auto mine = assets_->GetUploadURL(ctx, "event_lookup.mp4", kMetadata, 10);
  ASSERT_TRUE(mine) << mine.error();
  for (auto [name, metadata] : {std::pair{"event_lookup.mp4", "{\"cameraId\":\"other\"}"},
                                std::pair{"event_other.mp4", kMetadata}}) {
    ASSERT_TRUE(assets_->GetUploadURL(ctx, name, metadata, 10));
  }
  auto found = lookup_->FindAssets(ctx, "event_lookup.mp4", kMetadata);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::vector<std::string>{mine->AssetID});

  ASSERT_TRUE(assets_->DeleteAsset(ctx, mine->AssetID));
  found = lookup_->FindAssets(ctx, "event_lookup.mp4", kMetadata);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
}

// Only an asset that carries the clip's metadata is taken for the clip's: one of the same name
// that the platform lists without metadata (made by anyone else) is left alone.
TEST_F(UploadLookupTest, AnAssetOfTheSameNameListedWithoutMetadataIsNotTheClips) {
  const Context ctx;
  auto bare = assets_->GetUploadURL(ctx, "event_bare.mp4", "", 10);
  ASSERT_TRUE(bare) << bare.error();
  auto found = lookup_->FindAssets(ctx, "event_bare.mp4", kMetadata);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty()) << ::testing::PrintToString(*found);
}

TEST_F(UploadLookupTest, TellsWhetherTheHubChannelsWorkflowRanOnTheAsset) {
  const Context ctx;
  auto workflow = cloud_->AddWorkflow(cloud_->DemoAccount().email);
  ASSERT_TRUE(workflow) << workflow.error();
  auto hub_channel = MakeHubChannel("hc-1", "ch-1");
  hub_channel.ExternalWorkflowId = *workflow;
  Put(hub_channel);
  auto ran = assets_->GetUploadURL(ctx, "ran.mp4", kMetadata, 1);
  auto idle = assets_->GetUploadURL(ctx, "idle.mp4", kMetadata, 1);
  ASSERT_TRUE(ran && idle);
  ASSERT_TRUE(workflows_->ExecuteWorkflow(ctx, *workflow, {ran->AssetID}));
  for (auto [asset, want] : {std::pair{ran->AssetID, true}, std::pair{idle->AssetID, false}}) {
    auto got = lookup_->HasWorkflowRun(ctx, "hc-1", asset);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want) << asset;
  }
}

}  // namespace
}  // namespace tamblo::services
