/*
 * Tests the asset service and its presigned PUT at two levels. Lookup, workflow and error rules
 * run on a real entity store with fake platform clients, which record their calls and can be told
 * to fail. Uploads go over HTTP to a test server on loopback, so the checks see the headers and
 * bytes that were actually received. The fakes number assets and sessions from 1 within a test,
 * and many expectations rest on that order.
 */
#include "hub/services/workflow_asset_service.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "hub/models/errors.h"
#include "hub/repositories/entity_test_util.h"
#include "hub/services/platform_fakes_test_util.h"
#include "platform/httpclient/client.h"
#include "platform/httpclient/test_server.h"

namespace tamblo::services {
namespace {

namespace http = platform::http;
using repositories::entity_testing::MakeHubChannel;
using services_testing::FakeAssetClient;
using services_testing::FakeWorkflowClient;

// Holds quotes, commas and a space, so the tests show that metadata passes through unaltered, as
// an argument and as a header value.
constexpr char kMetadata[] = R"({"cameraId":"hc-1", "recordingStartTime":"2024-05-01T10:00:00Z"})";

// Sets up three hub channels: hc-1 with workflow wf-1, hc-2 with none, and hc-gone, which is
// stored and then marked deleted.
class WorkflowAssetServiceTest : public repositories::entity_testing::EntityStoreTest {
 protected:
  void SetUp() override {
    // Must come first: the store and hub_channels_ used below belong to the base fixture.
    EntityStoreTest::SetUp();
    auto with_workflow = MakeHubChannel("hc-1", "ch-1");
    with_workflow.ExternalWorkflowId = "wf-1";
    Put(with_workflow);
    Put(MakeHubChannel("hc-2", "ch-2"));
    Put(MakeHubChannel("hc-gone", "ch-3"));
    MarkDeleted<models::HubChannel>("hc-gone");
    // Upload options are left at their default, so each AnalyzeUpload makes its own HTTP client.
    service_ = NewWorkflowAssetService(hub_channels_, assets_, workflows_);
  }

  std::shared_ptr<FakeAssetClient> assets_ = std::make_shared<FakeAssetClient>();
  std::shared_ptr<FakeWorkflowClient> workflows_ = std::make_shared<FakeWorkflowClient>();
  std::shared_ptr<WorkflowAssetServiceInterface> service_;
};

TEST_F(WorkflowAssetServiceTest, GetUploadURLAnnouncesAVideoWithTheSizeUncut) {
  // The value is 5368709120; cut to 32 bits it would arrive as 1073741824. The operand is widened
  // before the shift, which would overflow an int.
  const int64_t five_gib = int64_t{5} << 30;  // past 32 bits
  // Uses the hub channel without a workflow, which shows that an upload address does not depend on
  // having one.
  auto got = service_->GetUploadURL(Context::Background(), "hc-2", "clip.mp4", kMetadata, five_gib);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->AssetID, "asset-1");
  auto announced = assets_->Announcements();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].file_name, "clip.mp4");
  EXPECT_EQ(announced[0].metadata, kMetadata);
  EXPECT_EQ(announced[0].type, clients::kAssetTypeVideo);
  EXPECT_EQ(announced[0].size, five_gib);
}

TEST_F(WorkflowAssetServiceTest, UnknownOrDeletedHubChannelsAreRefusedBeforeAnyPlatformCall) {
  // One ID was stored and deleted, the other never existed; both must give the same error.
  for (const char* id : {"hc-gone", "hc-none"}) {
    SCOPED_TRACE(id);
    auto url = service_->GetUploadURL(Context::Background(), id, "clip.mp4", kMetadata, 10);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(),
              std::string("getting hub channel ") + id + ": record not found");
    // The added prefix must not hide the cause from callers that test for it.
    EXPECT_TRUE(errors::Is(url.error(), models::ErrRecordNotFound));
    auto run = service_->ExecuteWorkflow(Context::Background(), id, {"asset-1"});
    ASSERT_FALSE(run);
    EXPECT_TRUE(errors::Is(run.error(), models::ErrRecordNotFound));
  }
  // Checked after the loop, so it covers both IDs and both methods.
  EXPECT_TRUE(assets_->Announcements().empty());
  EXPECT_TRUE(workflows_->Runs().empty());
}

TEST_F(WorkflowAssetServiceTest, ExecuteWorkflowRunsTheHubChannelsWorkflowOrNothing) {
  auto none = service_->ExecuteWorkflow(Context::Background(), "hc-2", {"asset-1"});
  ASSERT_TRUE(none) << none.error();
  // Success with an empty optional, as distinct from the failed Result of an unknown hub channel.
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(workflows_->Runs().empty());

  auto run = service_->ExecuteWorkflow(Context::Background(), "hc-1", {"asset-7"});
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->has_value());
  EXPECT_EQ((*run)->SessionID, "session-1");
  auto runs = workflows_->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].workflow_id, "wf-1");
  EXPECT_EQ(runs[0].asset_ids, std::vector<std::string>{"asset-7"});
}

TEST_F(WorkflowAssetServiceTest, TheAssetClientsNotFoundBecomesTheServicesOwn) {
  const Error other = errors::New("get download URL failed with status 500: {}");
  struct Case {
    Error from_client;
    bool not_found;
  } cases[] = {
      {errors::Errorf("asset a-1 not found: {}", clients::ErrAssetNotFound), true},
      {other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from_client.message());
    // One setting makes both the download and the delete call of the fake fail.
    assets_->asset_error = c.from_client;
    auto url = service_->GetDownloadURL(Context::Background(), "a-1");
    auto deleted = service_->DeleteAsset(Context::Background(), "a-1");
    ASSERT_FALSE(url);
    ASSERT_FALSE(deleted);
    for (const Error& err : {url.error(), deleted.error()}) {
      EXPECT_EQ(errors::Is(err, ErrWorkflowAssetNotFound), c.not_found);
      // Holds in both cases: the not-found error has been replaced, and the other never contained
      // the sentinel.
      EXPECT_FALSE(errors::Is(err, clients::ErrAssetNotFound));
      if (!c.not_found) {
        EXPECT_TRUE(errors::Is(err, other));
      }
    }
  }
}

// AnalyzeUpload against a storage server on loopback.
class AnalyzeUploadTest : public WorkflowAssetServiceTest {
 protected:
  // Starts a server that gives every request the same answer and points the fake's upload
  // addresses at it. A second call replaces the server, and the requests recorded by the first go
  // with it, while the fakes keep their records and numbering.
  void Serve(int status, std::string body = "") {
    server_ = std::make_unique<http::testing::TestServer>(
        [status, body](const http::testing::ReceivedRequest&) {
          return http::testing::Reply{.status = status, .body = body};
        });
    assets_->upload_base = server_->URL() + "/objects";
  }

  Result<AnalyzeResult> Analyze(std::string_view content_type, const Context& ctx = {}) {
    // Each call needs a fresh stream, since an upload reads it to the end.
    std::istringstream body(payload_);
    return service_->AnalyzeUpload(ctx, "wf-9", "photo", content_type, "{}", body, payload_.size());
  }

  // Ten different characters, so lost or reordered bytes would show in the comparison.
  std::string payload_ = "0123456789";
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(AnalyzeUploadTest, TheContentTypeChoosesTheAssetTypeAndGoesOnThePut) {
  Serve(200);
  struct Case {
    const char* content_type;
    clients::AssetType type;
  } cases[] = {{"image/png", clients::kAssetTypeImage},
               {"video/mp4", clients::kAssetTypeVideo},
               {"application/octet-stream", clients::kAssetTypeVideo}};
  // Server and fakes live through the whole loop, so pass i finds its own records at index i,
  // while the IDs count from 1: pass 0 yields asset-1 and session-1.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].content_type);
    auto got = Analyze(cases[i].content_type);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->AssetID, "asset-" + std::to_string(i + 1));
    EXPECT_EQ(got->SessionID, "session-" + std::to_string(i + 1));
    EXPECT_EQ(got->Status, "Pending");
    EXPECT_EQ(assets_->Announcements().at(i).type, cases[i].type);
    auto put = server_->Requests().at(i);
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/objects/asset-" + std::to_string(i + 1));
    EXPECT_EQ(put.Header("Content-Type"), cases[i].content_type);
    EXPECT_EQ(put.body, payload_);
    EXPECT_EQ(workflows_->Runs().at(i).workflow_id, "wf-9");
  }
  // A successful analysis must leave its asset in place.
  EXPECT_TRUE(assets_->Deleted().empty());
}

TEST_F(AnalyzeUploadTest, AFailedPutOrRunDeletesTheNewAssetEvenWhenTheCallerGaveUp) {
  Serve(500, "storage broke");
  auto failed_put = Analyze("video/mp4");
  ASSERT_FALSE(failed_put);
  EXPECT_EQ(failed_put.error().message(),
            "uploading asset: upload failed with status 500: storage broke");
  // After a refused PUT the workflow must not be started on an asset without content.
  EXPECT_TRUE(workflows_->Runs().empty());

  // From here the PUT succeeds, so the failure comes from the run. The asset fake goes on
  // counting, which makes this one asset-2.
  Serve(200);
  auto [ctx, cancel] = Context::Background().WithCancel();
  workflows_->on_run = cancel;  // the request ends while the run is refused
  workflows_->run_error = errors::New("execute workflow failed with status 400: {}");
  auto failed_run = Analyze("video/mp4", ctx);
  ASSERT_FALSE(failed_run);
  EXPECT_EQ(failed_run.error().message(),
            "executing workflow: execute workflow failed with status 400: {}");
  // Each failure deletes just its own asset, once.
  EXPECT_EQ(assets_->Deleted(), (std::vector<std::string>{"asset-1", "asset-2"}));
  // Tells whether the context was already done when each delete arrived. The second value is the
  // telling one: the caller's context had been cancelled by then, but the delete's had not.
  EXPECT_EQ(assets_->DeleteContextsDone(), (std::vector<bool>{false, false}));
}

TEST_F(AnalyzeUploadTest, AFailedAnnouncementSendsNothing) {
  Serve(200);
  assets_->upload_error = errors::New("get upload URL failed with status 400: {}");
  auto got = Analyze("image/jpeg");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "getting upload URL: get upload URL failed with status 400: {}");
  EXPECT_TRUE(server_->Requests().empty());
  // With no asset announced, there must be no attempt to delete one.
  EXPECT_TRUE(assets_->Deleted().empty());
}

// The presigned PUT itself.
TEST(UploadReaderToURLTest, SendsTheDeclaredLengthWithTheMetadataAndNoCredentials) {
  // Answers 204 to show that success is not limited to status 200.
  http::testing::TestServer server(
      [](const http::testing::ReceivedRequest&) { return http::testing::Reply{.status = 204}; });
  for (const std::string& metadata : {std::string(kMetadata), std::string()}) {
    SCOPED_TRACE(metadata);
    // The stream holds 20 bytes more than the declared size; they must not be sent.
    std::istringstream body(std::string(100000, 'x') + "tail beyond the size");
    auto st = UploadReaderToURL(Context::Background(), {}, server.URL() + "/o/1?X-Amz-Signature=s",
                                "video/mp4", metadata, 100000, body);
    ASSERT_TRUE(st) << st.error();
  }
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    // The query carries the signature of a presigned address, so it has to reach the storage
    // unchanged.
    EXPECT_EQ(got[i].target, "/o/1?X-Amz-Signature=s");
    EXPECT_EQ(got[i].body, std::string(100000, 'x'));
    EXPECT_EQ(got[i].Header("Content-Length"), "100000");
    // A body sent in chunks would carry this header in place of a length. An absent header reads
    // as nullopt, unlike the empty metadata header below, which reads as an empty string.
    EXPECT_EQ(got[i].Header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(got[i].Header("Authorization"), std::nullopt);
    EXPECT_EQ(got[i].Header("x-wkx-request-id"), std::nullopt);
  }
  EXPECT_EQ(got[0].Header("x-amz-meta-asset-metadata"), kMetadata);
  EXPECT_EQ(got[1].Header("x-amz-meta-asset-metadata"), "");
}

TEST(UploadReaderToURLTest, RefusalsCarryStatusAndBodyAndTransportFailuresTheirCause) {
  const std::string xml =
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>Request has expired"
      "</Message></Error>";
  http::testing::TestServer server([&](const http::testing::ReceivedRequest&) {
    return http::testing::Reply{.status = 403, .body = xml};
  });
  // Three bytes for a declared size of 3, so only the status can make this upload fail.
  std::istringstream body("abc");
  auto refused = UploadReaderToURL(Context::Background(), {}, server.URL() + "/o?sig=secret",
                                   "video/mp4", "{}", 3, body);
  ASSERT_FALSE(refused);
  // The storage's XML is kept whole in the message, where it tells why the upload was refused.
  EXPECT_EQ(refused.error().message(), "upload failed with status 403: " + xml);

  // Nothing listens on port 1 of loopback.
  std::istringstream again("abc");
  auto unreachable = UploadReaderToURL(Context::Background(), {}, "http://127.0.0.1:1/o?sig=secret",
                                       "video/mp4", "{}", 3, again);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("upload: ")) << unreachable.error();
  EXPECT_TRUE(errors::Is(unreachable.error(), http::ErrNetwork)) << unreachable.error();
  // The query of the address must not show up in an error that callers may log.
  EXPECT_EQ(unreachable.error().message().find("secret"), std::string::npos);
}

TEST(UploadReaderToURLTest, ABodyShorterThanItsSizeFails) {
  // The server would accept the upload, so the failure can only come from the body running out.
  http::testing::TestServer server(
      [](const http::testing::ReceivedRequest&) { return http::testing::Reply{.status = 200}; });
  std::istringstream body("short");
  auto st = UploadReaderToURL(Context::Background(), {}, server.URL() + "/o", "video/mp4", "{}",
                              100, body);
  ASSERT_FALSE(st);
  // Searched for within the message, because UploadReaderToURL and the HTTP client may put their
  // own text around it.
  EXPECT_NE(st.error().message().find("upload body ended after 5 of 100 bytes"), std::string::npos)
      << st.error();
}

}  // namespace
}  // namespace tamblo::services
