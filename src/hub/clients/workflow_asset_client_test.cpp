// The asset client against the cloud stand-in over HTTPS: what goes out, which statuses count
// as success, the error texts and the mapping of the replies.
#include "hub/clients/workflow_asset_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/clients/platform_clients_testing.h"

namespace tamblo::clients {
namespace {

using testing::kID;
using testing::kOtherID;

using WorkflowAssetClientTest = testing::ClientTestOf<NewWorkflowAssetClient>;

// Each row fixes the whole request text, so a change in key order, escaping or type mapping shows
// up.
TEST_F(WorkflowAssetClientTest, UploadURLRequestsCarryTheTypeAndTheMetadataAsGiven) {
  struct Case {
    AssetType type;
    std::string metadata;
    std::string body;
  };
  // The first row's metadata is JSON, but it travels as a string with its quotes escaped, not as a
  // nested object. The last row uses a type that is neither constant and expects "Video".
  const Case cases[] = {
      {kAssetTypeVideo, R"({"hubChannelId":"x"})",
       R"({"expectedSizeBytes":1234,"fileName":"a b.mp4","metadata":"{\"hubChannelId\":\"x\"}","type":"Video"})"},
      {kAssetTypeImage, "",
       R"({"expectedSizeBytes":1234,"fileName":"a b.mp4","metadata":"","type":"Image"})"},
      {2, "m", R"({"expectedSizeBytes":1234,"fileName":"a b.mp4","metadata":"m","type":"Video"})"},
  };
  // The asset ID is in upper case here while the expected result is kID, so the test also covers
  // the conversion to canonical text. The expiresAt field has no place in the result and is
  // ignored.
  const std::string reply = std::string(R"({"uploadUrl":"https://store/put?sig=1","assetId":")") +
                            "0F8FAD5B-D9CB-469F-A165-70867728950E" +
                            R"(","expiresAt":"2024-01-02T00:00:03Z"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer("POST", "/v1/api/assets/upload-url", 200, reply);
    auto got = client_->GetUploadURLForType(ctx_, "a b.mp4", c.metadata, c.type, 1234);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (AssetUploadInfo{kID, "https://store/put?sig=1"}));
    auto req = Received();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }

  // The short form takes no type, so its body must show that it asks for a video.
  Answer("POST", "/v1/api/assets/upload-url", 200, reply);
  auto video = client_->GetUploadURL(ctx_, "c.mp4", "", 1);
  ASSERT_TRUE(video) << video.error();
  EXPECT_THAT(Received().body, ::testing::HasSubstr(R"("type":"Video")"));
}

// Covers replies that arrive but cannot be used: a 200 lacking a field, and statuses other than
// 200.
TEST_F(WorkflowAssetClientTest, UploadURLFailures) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string error;
  };
  // The first two rows each leave out one of the two fields and get the same text, which names
  // both. The 500 row shows that a line break in the body is kept in the message.
  const Case cases[] = {
      {200, R"({"uploadUrl":"https://u"})", "application/json",
       "get upload URL response missing uploadUrl or assetId"},
      {200, std::string(R"({"assetId":")") + kID + "\"}", "application/json",
       "get upload URL response missing uploadUrl or assetId"},
      {200, R"({"uploadUrl":"https://u"})", "text/plain",
       "get upload URL response missing uploadUrl or assetId"},
      {201, "{}", "application/json", "get upload URL failed with status 201: {}"},
      {400, R"({"errorMessage":"too big"})", "application/json",
       R"(get upload URL failed with status 400: {"errorMessage":"too big"})"},
      {500, "oops\nline two", "text/plain",
       "get upload URL failed with status 500: oops\nline two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Answer("POST", "/v1/api/assets/upload-url", c.status, c.body, c.type);
    EXPECT_EQ(testing::ErrorText(client_->GetUploadURL(ctx_, "a.mp4", "", 1)), c.error);
  }

  // Broken JSON makes the platform call itself fail, so the error reads "request failed" and not
  // "response missing".
  Answer("POST", "/v1/api/assets/upload-url", 200, "{not json");
  auto malformed = client_->GetUploadURL(ctx_, "a.mp4", "", 1);
  ASSERT_FALSE(malformed);
  // Only the prefix is compared, as the rest is the parser's own wording.
  EXPECT_THAT(malformed.error().message(),
              ::testing::StartsWith("get upload URL request failed: "));
}

// Four spellings of one UUID are accepted: canonical, without hyphens, in braces, and with a URN
// prefix; the last two also use upper case.
TEST_F(WorkflowAssetClientTest, DownloadURLAndDeletionSendTheCanonicalID) {
  const std::string bare = "0f8fad5bd9cb469fa16570867728950e";
  for (const std::string& id :
       std::vector<std::string>{kID, bare, "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
                                "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    SCOPED_TRACE(id);
    // The answer is set for the canonical path whichever spelling the loop uses, so an ID passed
    // on as written would ask for a different path.
    Answer("GET", std::string("/v1/api/assets/") + kID + "/download-url", 200,
           R"({"url":"https://store/get?sig=2","expiresAt":"2024-01-02T00:00:03Z"})");
    auto url = client_->GetDownloadURL(ctx_, id);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, "https://store/get?sig=2");
    EXPECT_EQ(Received().method, "GET");

    // A 204 without body or content type must be enough for a deletion to succeed.
    Answer("DELETE", std::string("/v1/api/assets/") + kID, 204, "", "");
    ASSERT_TRUE(client_->DeleteAsset(ctx_, id));
    auto req = Received();
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.body, "");
  }
}

// The bad IDs are an empty text, a short word, a UUID whose last group has 11 digits instead of
// 12, and one ending in "g", which is no hex digit.
TEST_F(WorkflowAssetClientTest, BadAssetIDsSendNothing) {
  for (const std::string& id :
       std::vector<std::string>{"", "abc", "0f8fad5b-d9cb-469f-a165-70867728950",
                                "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
    SCOPED_TRACE(id);
    // The message quotes the ID as given, so an empty one still shows, as invalid asset ID "".
    EXPECT_EQ(testing::ErrorText(client_->GetDownloadURL(ctx_, id)),
              "invalid asset ID \"" + id + "\"");
    EXPECT_EQ(testing::ErrorText(client_->DeleteAsset(ctx_, id)),
              "invalid asset ID \"" + id + "\"");
    // Comes after both calls, so it proves that neither the download nor the deletion reached the
    // platform.
    EXPECT_TRUE(NothingSent());
  }
}

TEST_F(WorkflowAssetClientTest, DeletionStatuses) {
  const std::string path = std::string("/v1/api/assets/") + kOtherID;
  // 200 and 299 are the two ends of the accepted range.
  for (int status : {200, 202, 204, 299}) {
    SCOPED_TRACE(status);
    Answer("DELETE", path, status, "", "");
    EXPECT_TRUE(client_->DeleteAsset(ctx_, kOtherID));
  }
  struct Case {
    int status;
    std::string error;
  };
  // The 404 text leaves out the reply's body, while the other rows repeat it. The 302 row shows
  // that a redirect status is a failure, not a success.
  const Case failures[] = {
      {404, std::string("asset ") + kOtherID + " not found: asset not found"},
      {400, R"(delete asset failed with status 400: {"errorMessage":"no"})"},
      {500, R"(delete asset failed with status 500: {"errorMessage":"no"})"},
      {302, R"(delete asset failed with status 302: {"errorMessage":"no"})"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.status);
    Answer("DELETE", path, c.status, R"({"errorMessage":"no"})");
    auto got = client_->DeleteAsset(ctx_, kOtherID);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    // Compares two truth values, so it fails both when a 404 does not match the sentinel and when
    // another status does.
    EXPECT_EQ(errors::Is(got, ErrAssetNotFound), c.status == 404);
  }
}

TEST_F(WorkflowAssetClientTest, DownloadURLFailures) {
  const std::string path = std::string("/v1/api/assets/") + kID + "/download-url";
  // The not-found error names the ID as the caller gave it.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The answer sits on the canonical lower-case path, yet the error must show the upper-case ID:
  // the request and the message use different forms.
  Answer("GET", path, 404, R"({"errorMessage":"gone"})");
  auto gone = client_->GetDownloadURL(ctx_, upper);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "asset " + upper + " not found: asset not found");
  EXPECT_TRUE(errors::Is(gone, ErrAssetNotFound));

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // A url that is absent and one that is null are treated alike. With an empty body the 503 text
  // simply ends after the colon and space.
  const Case cases[] = {
      {200, "{}", "get download URL response missing url"},
      {200, R"({"url":null})", "get download URL response missing url"},
      {401, R"({"errorCode":7})", R"(get download URL failed with status 401: {"errorCode":7})"},
      {503, "", "get download URL failed with status 503: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Answer("GET", path, c.status, c.body);
    auto got = client_->GetDownloadURL(ctx_, kID);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_FALSE(errors::Is(got, ErrAssetNotFound));
  }
}

TEST(WorkflowAssetClientSendTest, ASendFailureIsWrappedInEachOperationsWords) {
  auto assets = NewWorkflowAssetClient(testing::UnreachablePlatform());
  Context ctx;
  // The IDs must be valid here; a malformed one would be refused before sending and give a
  // different error.
  testing::ExpectRequestErrors({
      {"get upload URL", testing::ErrorOf(assets->GetUploadURL(ctx, "a.mp4", "", 1))},
      {"get download URL", testing::ErrorOf(assets->GetDownloadURL(ctx, kID))},
      {"delete asset", testing::ErrorOf(assets->DeleteAsset(ctx, kID))},
  });
}

}  // namespace
}  // namespace tamblo::clients
