// The stream client against the cloud stand-in over HTTPS.
#include "hub/clients/stream_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/clients/platform_clients_testing.h"

namespace tamblo::clients {
namespace {

using testing::kID;

using StreamClientTest = testing::ClientTestOf<NewStreamClient>;

TEST_F(StreamClientTest, CreatesAStreamAndMapsItsPublishURLs) {
  struct Case {
    std::optional<std::string> metadata;
    std::string request;
    std::string reply;
    StreamInfo want;
  };
  const std::string id = std::string("\"") + "0F8FAD5B-D9CB-469F-A165-70867728950E" + "\"";
  const Case cases[] = {
      {R"({"cameraId":"c","tags":["live"]})",
       R"({"metadata":"{\"cameraId\":\"c\",\"tags\":[\"live\"]}","name":"chan"})",
       R"({"streamId":)" + id +
           R"(,"publishUrls":{"webRtc":"https://w","rtsp":"rtsp://r","hls":"https://h","rtmp":"rtmp://x"},)"
           R"("playbackUrls":{"hls":"https://play"}})",
       {kID, {"https://w", "rtsp://r", "https://h"}}},
      {std::nullopt, R"({"metadata":null,"name":"chan"})", R"({"streamId":)" + id + "}", {kID, {}}},
      {"",
       R"({"metadata":"","name":"chan"})",
       R"({"publishUrls":{"rtsp":"rtsp://r"}})",
       {"", {"", "rtsp://r", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Answer("POST", "/v1/api/streams", 201, c.reply);
    auto got = client_->CreateStream(ctx_, "chan", c.metadata);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
    auto req = Received();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, c.request);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }
}

TEST_F(StreamClientTest, OnlyACreatedStreamWithABodySucceeds) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string error;
  };
  const Case cases[] = {
      {200, R"({"streamId":null})", "application/json",
       R"(create stream failed with status 200: {"streamId":null})"},
      {201, "{}", "text/plain", "create stream response missing body"},
      {400, R"({"errorMessage":"name taken"})", "application/json",
       R"(create stream failed with status 400: {"errorMessage":"name taken"})"},
      {502, "<html>bad gateway</html>", "text/html",
       "create stream failed with status 502: <html>bad gateway</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Answer("POST", "/v1/api/streams", c.status, c.body, c.type);
    EXPECT_EQ(testing::ErrorText(client_->CreateStream(ctx_, "chan", std::nullopt)), c.error);
  }

  auto unreachable = NewStreamClient(testing::UnreachablePlatform());
  testing::ExpectRequestErrors(
      {{"create stream", testing::ErrorOf(unreachable->CreateStream(ctx_, "chan", std::nullopt))}});
}

}  // namespace
}  // namespace tamblo::clients
