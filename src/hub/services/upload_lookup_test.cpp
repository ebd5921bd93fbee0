// The uploader's look-ups against the cloud stand-in, through the real platform clients.
#include "hub/services/upload_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "hub/clients/platform_clients_testing.h"
#include "hub/clients/result_client.h"
#include "hub/clients/workflow_asset_client.h"
#include "hub/clients/workflow_client.h"
#include "hub/recording/events/recorder.h"
#include "hub/repositories/entity_test_util.h"
#include "hub/services/workflow_asset_service.h"
#include "platform/httpclient/client.h"
#include "testing/peers/cloud.h"
#include "testing/testing.h"

namespace tamblo::services {
namespace {

using namespace std::chrono_literals;
using repositories::entity_testing::MakeHubChannel;
using ::tamblo::testing::Eventually;
using ::tamblo::testing::peers::CloudStandIn;
using ::tamblo::testing::peers::StoredAsset;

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

// The asset service over the stand-in, keeping the asset IDs the platform handed out in order;
// once armed, the reply to the next announcement is lost after the platform made the asset, as
// when the connection drops on the way back.
class LosingAssetService final : public WorkflowAssetServiceInterface {
 public:
  explicit LosingAssetService(std::shared_ptr<WorkflowAssetServiceInterface> inner)
      : inner_(std::move(inner)) {}

  Result<AnalyzeResult> AnalyzeUpload(const Context& ctx, std::string_view workflow_id,
                                      std::string_view file_name, std::string_view content_type,
                                      std::string_view metadata, std::istream& body,
                                      uint64_t size) override {
    return inner_->AnalyzeUpload(ctx, workflow_id, file_name, content_type, metadata, body, size);
  }
  Status DeleteAsset(const Context& ctx, std::string_view asset_id) override {
    return inner_->DeleteAsset(ctx, asset_id);
  }
  Result<std::optional<clients::ExecuteWorkflowResult>> ExecuteWorkflow(
      const Context& ctx, std::string_view hub_channel_id,
      const std::vector<std::string>& asset_ids) override {
    return inner_->ExecuteWorkflow(ctx, hub_channel_id, asset_ids);
  }
  Result<std::string> GetDownloadURL(const Context& ctx, std::string_view asset_id) override {
    return inner_->GetDownloadURL(ctx, asset_id);
  }
  Result<clients::AssetUploadInfo> GetUploadURL(const Context& ctx, std::string_view hub_channel_id,
                                                std::string_view file_name,
                                                std::string_view metadata, int64_t size) override {
    auto reply = inner_->GetUploadURL(ctx, hub_channel_id, file_name, metadata, size);
    if (!reply) return reply;
    std::lock_guard lock(mu_);
    made_.push_back(reply->AssetID);
    if (lose_next_) {
      lose_next_ = false;
      return errors::Errorf("request failed: {}", platform::http::ErrNetwork);
    }
    return reply;
  }

  void LoseNext() {
    std::lock_guard lock(mu_);
    lose_next_ = true;
  }
  std::vector<std::string> Made() {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  const std::shared_ptr<WorkflowAssetServiceInterface> inner_;
  std::mutex mu_;
  bool lose_next_ = false;
  std::vector<std::string> made_;
};

// Two profiles of one hub channel record the same motion: their clips start in the same second
// and carry the same metadata. The reply to the second clip's announcement is lost, so the
// uploader looks for what that announcement made before it announces again: it must find the
// second clip's asset only, and leave the first clip's, uploaded already, as it is.
TEST_F(UploadLookupTest, ALostAnnouncementCostsNoOtherClipItsAsset) {
  Put(MakeHubChannel("hc-1", "ch-1"));
  tamblo::testing::TempDir events("upload_lookup_events");
  const Time start = Time(std::chrono::seconds(1714557600));
  auto clip = [&](const std::string& stream) {
    const std::string name = events::ClipFileName(stream, start);
    std::string folder = stream;
    std::replace(folder.begin(), folder.end(), '/', '_');
    std::filesystem::create_directories(events.Sub(folder));
    const std::string path = events.Sub(folder + "/" + name);
    std::ofstream(path, std::ios::binary) << std::string(100, 'v') << stream;
    return std::make_shared<eventmanager::RecordedEvent>(
        eventmanager::NewRecordedEvent("hc-1", stream, path, name, start, start + 10s));
  };
  auto service = std::make_shared<LosingAssetService>(
      NewWorkflowAssetService(hub_channels_, std::shared_ptr(std::move(assets_)), workflows_,
                              {.ca_file = cloud_->ca_file()}));
  eventmanager::RuntimeEventRecordingConfig config;
  config.DeleteAfterUpload = true;
  auto uploader = NewEventUploaderService(service, lookup_, "", config,
                                          {.first_retry_delay = 20ms,
                                           .max_retry_delay = 80ms,
                                           .events_path = events.Sub(""),
                                           .uploads = {.ca_file = cloud_->ca_file()}});
  ASSERT_TRUE(uploader->Start());

  // Each clip is rendered only now, so that the uploader takes it from its queue.
  auto first = clip("hc-1/p1");
  ASSERT_TRUE(uploader->GetUploadQueue()->TrySend(first));
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(first->FilePath); }, 30s));
  service->LoseNext();
  auto second = clip("hc-1/p2");
  ASSERT_TRUE(uploader->GetUploadQueue()->TrySend(second));
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(second->FilePath); }, 30s));
  ASSERT_TRUE(uploader->Stop());

  // The first clip's asset, the one of the lost reply, and the second clip's own.
  const std::vector<std::string> made = service->Made();
  ASSERT_EQ(made.size(), 3u);
  auto all = cloud_->Assets(cloud_->DemoAccount().email);
  ASSERT_TRUE(all) << all.error();
  std::map<std::string, StoredAsset> by_id;
  for (const StoredAsset& a : *all) by_id[a.asset_id] = a;
  struct Want {
    const char* what;
    std::string file_name;
    bool deleted, stored;
  } wants[] = {{"the first clip's", first->FileName, false, true},
               {"the lost announcement's", second->FileName, true, false},
               {"the second clip's", second->FileName, false, true}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(wants[i].what);
    ASSERT_TRUE(by_id.contains(made[i]));
    const StoredAsset& a = by_id[made[i]];
    EXPECT_EQ(a.file_name, wants[i].file_name);
    EXPECT_EQ(a.deleted, wants[i].deleted);
    EXPECT_EQ(a.stored, wants[i].stored);
  }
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
