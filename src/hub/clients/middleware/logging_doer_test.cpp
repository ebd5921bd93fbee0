// What the logging sender writes to the process log for real HTTPS exchanges with the cloud
// stand-in, and that it hands requests and replies on unchanged.
#include "hub/clients/middleware/logging_doer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/clients/runtime/operations_testing.h"
#include "testing/log_capture.h"

namespace tamblo::clients::middleware {
namespace {

using ::tamblo::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;

class LoggingDoerTest : public runtime::testing::StandInTest {
 protected:
  LoggingDoerTest() : StandInTest("core") {}

  void SetUp() override {
    StandInTest::SetUp();
    doer_ = NewLoggingHTTPDoer({.ca_file = cloud_->ca_file()});
  }

  // Sends one request for a path with its query. No body and an empty body are different here:
  // nullopt sends none and sets no Content-Type, while "" counts as a body and is logged as one.
  Result<runtime::HttpResponse> Send(std::string method, std::string path_and_query,
                                     std::optional<std::string> body = std::nullopt) {
    runtime::Request request{.method = std::move(method),
                             .url = cloud_->core_url() + path_and_query,
                             .body = std::move(body)};
    if (request.body) request.headers = {{"Content-Type", "application/json"}};
    return doer_->Do(request);
  }

  std::shared_ptr<LoggingDoer> doer_;
};

TEST_F(LoggingDoerTest, NoSecretReachesTheLogWhileTheCallerGetsEverything) {
  // Every value is distinct, so a failure names the place that leaked: fields of the two JSON
  // bodies, one of them nested, the parameters of a presigned URL inside the reply, and the query
  // of the request itself.
  const std::vector<std::string> secrets = {
      "pw-Secret1",   "access-Secret2", "refresh-Secret3", "turn-Secret4",   "sig-Secret5",
      "cred-Secret6", "key-Secret7",    "query-Secret8",   "amzsig-Secret9", "goog-Secret10"};
  const std::string request_body =
      R"({"email":"a@b.c","password":"pw-Secret1","nested":{"accessToken":"access-Secret2"}})";
  const std::string reply_body =
      R"({"accessToken":"access-Secret2","refreshToken":"refresh-Secret3",)"
      R"("webRTC":{"iceServers":[{"urls":["turn:127.0.0.1:3478"],"username":"u",)"
      R"("credential":"turn-Secret4"}]},)"
      R"("uploadUrl":"https://127.0.0.1:9000/b/clip.mp4?X-Amz-Signature=sig-Secret5)"
      R"(&X-Amz-Credential=cred-Secret6&X-Amz-Date=20260101T000000Z",)"
      R"("apiKey":"key-Secret7"})";
  const std::string path = "/api/auth/signin";
  // The query is logged twice, in the request line and as parameters, and both have to be
  // redacted. page=2 is harmless and must survive.
  const std::string query =
      "token=query-Secret8&X-Amz-Signature=amzsig-Secret9&X-Goog-Signature=goog-Secret10&"
      "apiKey=key-Secret7&page=2";
  ASSERT_TRUE(cloud_->Script({.api = "core",
                              .method = "POST",
                              .path = path,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = reply_body}));
  // Created before the call, so that the capture holds the request lines as well as the reply's.
  LogCapture log;
  auto reply = Send("POST", path + "?" + query, request_body);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, reply_body);
  auto got = Received();
  EXPECT_EQ(got.body, request_body);
  EXPECT_EQ(got.query, query);

  std::string dump = log.Dump();
  for (const auto& secret : secrets) EXPECT_THAT(dump, Not(HasSubstr(secret))) << secret;
  // What is not secret is still there to read.
  for (const std::string text : {"a@b.c", "turn:127.0.0.1:3478", "X-Amz-Date", "page"}) {
    EXPECT_THAT(dump, HasSubstr(text));
  }
  // Shows that all three texts were really logged; otherwise the secrets would be absent simply
  // because nothing was written.
  EXPECT_TRUE(log.HasSubstring("http_request", "Request params: "));
  EXPECT_TRUE(log.HasSubstring("http_request", "Request body: "));
  EXPECT_TRUE(log.HasSubstring("http_request", "Response body: "));
  EXPECT_THAT(dump, HasSubstr("REDACTED"));
}

TEST_F(LoggingDoerTest, LogsTheRequestLineAndTheReplyLineWithItsStandardReason) {
  struct Case {
    int status;
    std::string line;
  };
  // The logged reason comes from the status code and not from the server, whose "Whatever" reaches
  // only the caller. 599 has no standard phrase, so its line ends with the space after the number.
  std::vector<Case> cases = {
      {200, "API Response: GET /api/config -> 200 OK"},
      {401, "API Response: GET /api/config -> 401 Unauthorized"},
      {599, "API Response: GET /api/config -> 599 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(cloud_->Script({.api = "core",
                                .method = "GET",
                                .path = "/api/config",
                                .status = c.status,
                                .reason = "Whatever",
                                .body = ""}));
    LogCapture log;
    auto reply = Send("GET", "/api/config?installationId=3");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->reason, "Whatever");
    EXPECT_TRUE(log.Has("http_request",
                        "API Request: GET " + cloud_->core_url() + "/api/config?installationId=3"))
        << log.Dump();
    // Each parameter is logged as a list, because a key may occur more than once in a query. One
    // value of 3 therefore gives an array holding "3".
    EXPECT_TRUE(
        log.Has("http_request", "Request params: {\n  \"installationId\": [\n    \"3\"\n  ]\n}"))
        << log.Dump();
    EXPECT_TRUE(log.Has("http_request", c.line)) << log.Dump();
    // No body either way: nothing logged for one.
    EXPECT_FALSE(log.HasSubstring("http_request", "body")) << log.Dump();
  }
}

TEST_F(LoggingDoerTest, JSONBodiesAreIndentedWholeAndOtherBodiesShortened) {
  // Key b stands before a so that a sorting parser would be noticed: the log has to keep the order
  // of the text. With 3000 letters it is well over the 1000-byte limit, which applies only to
  // bodies logged as text.
  std::string long_json = R"({"b":[1,2.5,"x"],"a":")" + std::string(3000, 'j') + R"("})";
  std::string long_json_logged = "{\n  \"b\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"a\": \"" +
                                 std::string(3000, 'j') + "\"\n}";
  // Nested deeper than is indented: logged as text, and the call still succeeds.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    std::string name;
    std::string body;
    std::string logged;
  };
  // The limit is inclusive: 1000 bytes are logged whole, while 1001 are cut to 1000 and marked.
  // The deep JSON passes the depth limit of 1000 during parsing, falls back to text and is cut
  // likewise, leaving 1000 opening brackets.
  std::vector<Case> cases = {
      {"long JSON", long_json, long_json_logged},
      {"text of 1000 bytes", std::string(1000, 't'), std::string(1000, 't')},
      {"text of 1001 bytes", std::string(1001, 't'), std::string(1000, 't') + "... (truncated)"},
      {"deep JSON", deep, deep.substr(0, 1000) + "... (truncated)"},
      {"empty JSON object", "{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is typed text/plain even when it holds JSON, since the logger goes by whether the
    // text parses and not by its type.
    ASSERT_TRUE(cloud_->Script({.api = "core",
                                .method = "POST",
                                .path = "/api/v2/sync",
                                .headers = {{"Content-Type", "text/plain"}},
                                .body = c.body}));
    LogCapture log;
    auto reply = Send("POST", "/api/v2/sync", c.body);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(Received().body, c.body);
    EXPECT_TRUE(log.Has("http_request", "Request body: " + c.logged));
    EXPECT_TRUE(log.Has("http_request", "Response body: " + c.logged));
  }
}

// The request body is an optional, so an empty one is present and gets a line with nothing after
// the label. A reply body is a plain string, and an empty one is skipped.
TEST_F(LoggingDoerTest, AnEmptyRequestBodyIsLoggedAndAnEmptyReplyBodyIsNot) {
  ASSERT_TRUE(cloud_->Script({.api = "core", .method = "POST", .path = "/api/v2/sync"}));
  LogCapture log;
  ASSERT_TRUE(Send("POST", "/api/v2/sync", ""));
  EXPECT_TRUE(log.Has("http_request", "Request body: ")) << log.Dump();
  EXPECT_FALSE(log.HasSubstring("http_request", "Response body")) << log.Dump();
}

TEST(LoggingDoerTransportTest, ATransportErrorIsReturnedAsItIsAndOnlyTheRequestIsLogged) {
  auto doer = NewLoggingHTTPDoer({});
  LogCapture log;
  // Port 9 of the loopback (discard) is not served here.
  auto reply = doer->Do({.method = "GET", .url = "http://127.0.0.1:9/api/config"});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(log.Has("http_request", "API Request: GET http://127.0.0.1:9/api/config"));
  EXPECT_FALSE(log.HasSubstring("http_request", "API Response")) << log.Dump();
}

}  // namespace
}  // namespace tamblo::clients::middleware
