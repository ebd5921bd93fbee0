// The refreshing sender in the stack the composition root builds, against the HTTPS cloud
// stand-in: the refresh sequence on a 401, what a failed refresh leaves behind, and two calls
// answered 401 at once.
#include "hub/clients/middleware/refresh_doer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/clients/middleware/middleware_test_util.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::clients::middleware {
namespace {

using ::tamblo::testing::LogCapture;
using ::tamblo::testing::peers::ScriptedReply;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kProfile[] = "/api/users/profile";
constexpr char kRefresh[] = "/api/auth/refresh-token";
constexpr char kInstallation[] = "/api/users/installation";

ScriptedReply Unauthorized(std::string method = "GET", std::string path = kProfile) {
  return {.method = std::move(method),
          .path = std::move(path),
          .status = 401,
          .body = R"({"errorMessage":"token expired"})"};
}
// Sets no status and so relies on the default of ScriptedReply, which the tests expect to arrive
// as 200. The body is left to the test because the tokens it carries, or lacks, decide what gets
// stored.
ScriptedReply Refreshed(std::string body) {
  return {.method = "POST", .path = kRefresh, .body = std::move(body)};
}
ScriptedReply Profile() {
  return {.method = "GET", .path = kProfile, .body = R"({"email":"ann@example.com"})"};
}

class RefreshDoerTest : public testing::StackTest {
 protected:
  // Reads the sign-in record, not the token store. The sender writes the two separately, record
  // first, so tests check tokens_->Get() beside this.
  std::string StoredAccess() { return sign_in_->Stored().access_token; }
  std::string StoredRefresh() { return sign_in_->Stored().refresh_token; }
};

TEST_F(RefreshDoerTest, A401RefreshesOnceStoresTheNewPairAndResendsWithTheNewToken) {
  installations_->stored = std::optional<models::Installation>(models::Installation{});
  Script({Unauthorized(), Refreshed(R"({"accessToken":"access-2","refreshToken":"refresh-2"})"),
          Profile()});
  LogCapture log;
  auto reply = api_->GetApiUsersProfileWithResponse(ctx_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->StatusCode(), 200);
  ASSERT_TRUE(reply->JSON200);
  EXPECT_EQ(reply->JSON200->Email, "ann@example.com");

  auto got = All();
  // Stops the test here on a wrong count, since the references below index the first three
  // entries.
  ASSERT_EQ(got.size(), 3u);
  const auto& first = got[0];
  const auto& refresh = got[1];
  const auto& retry = got[2];
  EXPECT_EQ(first.Header("Authorization"), "Bearer access-1");
  EXPECT_EQ(first.Header("X-Wkx-Access-Token"), "access-1");
  EXPECT_FALSE(first.Header("X-Retried"));

  // The refresh carries the stored pair and the token of the store, and no standard headers.
  EXPECT_EQ(refresh.method, "POST");
  EXPECT_EQ(refresh.path, kRefresh);
  EXPECT_EQ(refresh.body, R"({"accessToken":"access-1","refreshToken":"refresh-1"})");
  EXPECT_EQ(refresh.Header("Authorization"), "Bearer access-1");
  EXPECT_FALSE(refresh.Header("X-Wkx-Request-Id"));
  EXPECT_FALSE(refresh.Header("X-Wkx-Access-Token"));

  // The resend is the first request with the new token, not a request built anew.
  EXPECT_EQ(retry.path, kProfile);
  EXPECT_EQ(retry.Header("Authorization"), "Bearer access-2");
  EXPECT_EQ(retry.Header("X-Wkx-Access-Token"), "access-2");
  EXPECT_EQ(retry.Header("X-Retried"), "true");
  // Without this check the comparison below would also pass if both requests lacked the header, as
  // two empty optionals are equal.
  ASSERT_TRUE(first.Header("X-Wkx-Request-Id"));
  EXPECT_EQ(retry.Header("X-Wkx-Request-Id"), first.Header("X-Wkx-Request-Id"));
  EXPECT_EQ(retry.Header("X-Wkx-Platform"), tamblo::testing::ThisPlatform().os);

  EXPECT_EQ(StoredAccess(), "access-2");
  EXPECT_EQ(StoredRefresh(), "refresh-2");
  EXPECT_EQ(tokens_->Get(), "access-2");
  EXPECT_TRUE(log.Has("http_refresh", "Got 401, attempting token refresh..."));
  EXPECT_TRUE(log.Has("http_refresh", "Token refresh successful, retrying original request"));
  // The capture began before the call, so the dump covers the first attempt, the refresh and the
  // resend; neither the old pair nor the new one may show up in it.
  std::string dump = log.Dump();
  for (const std::string secret : {"access-1", "access-2", "refresh-1", "refresh-2"}) {
    EXPECT_THAT(dump, Not(HasSubstr(secret))) << secret;
  }
}

TEST_F(RefreshDoerTest, TheResendCarriesTheSameBodyBytes) {
  Script({Unauthorized("POST", kInstallation),
          Refreshed(R"({"accessToken":"access-2"})"),
          {.method = "POST", .path = kInstallation, .body = ""}});
  core_api::InstallationDto installation;
  installation.InstallationId = runtime::testing::SampleUUID();
  installation.Language = "en <&>";
  auto reply = api_->PostApiUsersInstallationWithResponse(ctx_, installation);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->StatusCode(), 200);
  auto got = All();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_THAT(got[0].body, HasSubstr(R"("language":"en \u003c\u0026\u003e")"));
  EXPECT_EQ(got[2].body, got[0].body);
  EXPECT_EQ(got[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[2].Header("X-Retried"), "true");
}

// An absent field, a null and an empty string all reach SignInTokens::Update as "": value_or("")
// turns the first two into it and the third already is. The record then keeps "refresh-1" while
// its access token moves to "access-2".
TEST_F(RefreshDoerTest, AReplyWithoutRefreshTokenKeepsTheStoredOne) {
  for (const std::string body :
       {R"({"accessToken":"access-2"})", R"({"accessToken":"access-2","refreshToken":null})",
        R"({"accessToken":"access-2","refreshToken":""})"}) {
    SCOPED_TRACE(body);
    // The previous pass left "access-2" in both places; without the reset the checks for
    // "access-2" would hold even if this pass stored nothing.
    sign_in_->Set("access-1", "refresh-1");
    tokens_->Set("access-1");
    ASSERT_TRUE(cloud_->ClearRequests());
    Script({Unauthorized(), Refreshed(body), Profile()});
    auto reply = api_->GetApiUsersProfileWithResponse(ctx_);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->StatusCode(), 200);
    EXPECT_EQ(StoredAccess(), "access-2");
    EXPECT_EQ(StoredRefresh(), "refresh-1");
    EXPECT_EQ(tokens_->Get(), "access-2");
    EXPECT_EQ(All().size(), 3u);
    // The sender passes no refresh token on, rather than one of its own making.
    auto updates = sign_in_->Updates();
    // The fake gathers updates across the passes, so the last entry is the one made by this pass.
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().access_token, "access-2");
    EXPECT_EQ(updates.back().refresh_token, "");
  }
}

// Goes through the ways a refresh can fail after the cloud has answered it. Whatever the cause,
// the caller gets an error instead of the 401 reply, nothing is resent and both token places keep
// their values. Since no case changes the tokens, the passes need no reset.
TEST_F(RefreshDoerTest, AFailedRefreshEndsTheCallAndKeepsTheTokens) {
  struct Case {
    std::string name;
    ScriptedReply refresh;
    std::string error;  // the whole error text, or how it starts for decoding failures
    bool unauthorized;  // wraps ErrUnauthorized
    bool logged;        // "Token refresh failed: " and the error of the refresh call
  };
  // Sets the content type itself because Script fills in JSON only for replies without headers,
  // and some cases need plain text or HTML.
  auto reply = [](int status, std::string body, std::string type = "application/json") {
    ScriptedReply r{.method = "POST", .path = kRefresh, .status = status, .body = std::move(body)};
    r.headers = {{"Content-Type", std::move(type)}};
    return r;
  };
  // The order of checks in RefreshTokens decides the texts. A decode error is looked at before the
  // status, so the 400 with body "{" is reported as a failed request and its status is not
  // mentioned. The bad 200 bodies get past both checks and fail at the sender's own decode. The
  // last two cases decode well and fail afterwards in Do, on a path that returns without logging
  // "Token refresh failed: ".
  std::vector<Case> cases = {
      {"refused 401", reply(401, R"({"errorMessage":"revoked"})"),
       R"(failed to refresh access token: unauthorized: refresh failed with status 401: {"errorMessage":"revoked"})",
       true, true},
      {"refused 403", reply(403, "forbidden", "text/plain"),
       "failed to refresh access token: unauthorized: refresh failed with status 403: forbidden",
       true, true},
      {"server error", reply(500, "internal error", "text/plain"),
       "failed to refresh access token: refresh failed with status 500: internal error", false,
       true},
      {"malformed 200", reply(200, "<html>not json</html>", "text/html"),
       "failed to refresh access token: failed to decode refresh response: ", false, true},
      {"200 with a token of the wrong type", reply(200, R"({"accessToken":5})"),
       "failed to refresh access token: failed to decode refresh response: ", false, true},
      {"undecodable 400", reply(400, "{", "application/json"),
       "failed to refresh access token: refresh request failed: ", false, true},
      {"no access token", reply(200, R"({"refreshToken":"refresh-2"})"),
       "refresh token returned no access token", false, false},
      {"null access token", reply(200, R"({"accessToken":null})"),
       "refresh token returned no access token", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->ClearRequests());
    // Each pass uses up both replies, so the script needs no clearing between cases.
    Script({Unauthorized(), c.refresh});
    LogCapture log;
    auto got = api_->GetApiUsersProfileWithResponse(ctx_);
    ASSERT_FALSE(got);
    // The decoder's own words follow the texts given for the decoding failures.
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
    if (c.name.find("malformed") == std::string::npos &&
        c.name.find("wrong type") == std::string::npos &&
        c.name.find("undecodable") == std::string::npos) {
      EXPECT_EQ(got.error().message(), c.error);
    }
    // The sentinel has to be found through two layers of wrapping: the status failure wraps it,
    // and Do wraps that failure again.
    EXPECT_EQ(errors::Is(got.error(), ErrUnauthorized), c.unauthorized);
    EXPECT_EQ(log.HasSubstring("http_refresh", "Token refresh failed: "), c.logged) << log.Dump();
    EXPECT_EQ(StoredAccess(), "access-1");
    EXPECT_EQ(StoredRefresh(), "refresh-1");
    EXPECT_EQ(tokens_->Get(), "access-1");
    EXPECT_EQ(All().size(), 2u) << "the request was resent";
  }
}

// The sender builds two texts from one failure: the caller's error keeps the whole reply body,
// while the logged text passes the body through Redact. This test covers the logged one.
TEST_F(RefreshDoerTest, TheRefreshFailureLoggedKeepsTheReplysSecretsOut) {
  Script({Unauthorized(),
          {.method = "POST",
           .path = kRefresh,
           .status = 500,
           .body = R"({"refreshToken":"refresh-Echoed"})"}});
  LogCapture log;
  auto got = api_->GetApiUsersProfileWithResponse(ctx_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      log.HasSubstring("http_refresh", "Token refresh failed: refresh failed with status 500: "))
      << log.Dump();
  EXPECT_THAT(log.Dump(), Not(HasSubstr("refresh-Echoed")));
}

// A refresh is skipped only when both stored tokens are empty; one of them is enough to try, and
// the missing one is sent as an empty string.
TEST_F(RefreshDoerTest, WhichStoredTokensAreSentToTheRefresh) {
  struct Case {
    std::string access;
    std::string refresh;
    std::optional<std::string> refresh_body;  // none: no refresh is made
  };
  std::vector<Case> cases = {
      {"", "", std::nullopt},
      {"access-1", "", R"({"accessToken":"access-1","refreshToken":""})"},
      {"", "refresh-1", R"({"accessToken":"","refreshToken":"refresh-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refresh_body.value_or("no refresh"));
    ASSERT_TRUE(cloud_->ClearRequests());
    // The case with no tokens stops after the first 401 and leaves two replies in the script,
    // which the next case would otherwise be answered with.
    ASSERT_TRUE(cloud_->ClearScript());
    // Changes the record alone. In the last case the token store still holds "access-2" from the
    // pass before, yet the refresh body has an empty access token, which shows that the pair comes
    // from the record.
    sign_in_->Set(c.access, c.refresh);
    Script({Unauthorized(), Refreshed(R"({"accessToken":"access-2"})"), Profile()});
    auto got = api_->GetApiUsersProfileWithResponse(ctx_);
    auto requests = All();
    if (!c.refresh_body) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "unauthorized: 401 received and no tokens available for refresh");
      EXPECT_TRUE(errors::Is(got.error(), ErrUnauthorized));
      EXPECT_EQ(requests.size(), 1u);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->StatusCode(), 200);
      ASSERT_EQ(requests.size(), 3u);
      EXPECT_EQ(requests[1].body, *c.refresh_body);
    }
  }
}

// The resend goes straight to the inner sender and not through Do again, so its 401 cannot start
// another refresh and comes back as an ordinary reply with its status and body.
TEST_F(RefreshDoerTest, ASecond401ReachesTheCallerAsAReply) {
  Script({Unauthorized(), Refreshed(R"({"accessToken":"access-2"})"), Unauthorized()});
  auto got = api_->GetApiUsersProfileWithResponse(ctx_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->StatusCode(), 401);
  EXPECT_EQ(got->Body, R"({"errorMessage":"token expired"})");
  auto requests = All();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, kRefresh);
  EXPECT_EQ(requests[2].Header("X-Retried"), "true");
}

// The marker is compared with "true" exactly. "TRUE" and "1" count as first attempts: they are
// refreshed, and the resend overwrites their value with "true".
TEST_F(RefreshDoerTest, OnlyARequestMarkedRetriedExactlyIsNotRefreshed) {
  struct Case {
    std::string value;
    bool refreshed;
  };
  for (const auto& c : std::vector<Case>{{"true", false}, {"TRUE", true}, {"1", true}}) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(cloud_->ClearRequests());
    // The pass marked "true" makes one request and leaves the refresh and profile replies in the
    // script.
    ASSERT_TRUE(cloud_->ClearScript());
    Script({Unauthorized(), Refreshed(R"({"accessToken":"access-2"})"), Profile()});
    auto mark = [&](const Context&, runtime::Request& request) -> Status {
      request.SetHeader("X-Retried", c.value);
      return {};
    };
    auto got = api_->GetApiUsersProfileWithResponse(ctx_, {mark});
    // Holds in the pass that is not refreshed too, because a 401 handed back unchanged is a reply
    // and not an error.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->StatusCode(), c.refreshed ? 200 : 401);
    EXPECT_EQ(All().size(), c.refreshed ? 3u : 1u);
  }
}

TEST_F(RefreshDoerTest, TransportErrorsAreReturnedAndNeverRefreshed) {
  // Port 9 of the loopback (discard) is not served here.
  auto refresh_only = core_api::NewClientWithResponses(
      "http://127.0.0.1:9", {runtime::WithHTTPClient(NewRefreshOnlyDoer(NewLoggingHTTPDoer({})))});
  ASSERT_TRUE(refresh_only) << refresh_only.error();
  auto doer = NewRefreshDoer(NewLoggingHTTPDoer({.ca_file = cloud_->ca_file()}), *refresh_only,
                             tokens_, sign_in_);

  auto first = doer->Do({.method = "GET", .url = "http://127.0.0.1:9/api/users/profile"});
  ASSERT_FALSE(first);
  EXPECT_FALSE(errors::Is(first.error(), ErrUnauthorized));
  EXPECT_THAT(first.error().message(), Not(HasSubstr("refresh")));

  Script({Unauthorized()});
  // Called without the client, so no editor adds an Authorization header. With no sent token to
  // compare, the sender cannot take the request as already overtaken by another refresh and goes
  // on to refresh.
  auto refresh = doer->Do({.method = "GET", .url = cloud_->core_url() + kProfile});
  ASSERT_FALSE(refresh);
  EXPECT_THAT(refresh.error().message(),
              ::testing::StartsWith("failed to refresh access token: refresh request failed: "));
  EXPECT_EQ(tokens_->Get(), "access-1");
  EXPECT_EQ(StoredRefresh(), "refresh-1");
}

// The record is updated before the token store, and a failed update returns in between. The store
// therefore keeps "access-1" and no resend is made, which leaves two requests: the first attempt
// and the refresh.
TEST_F(RefreshDoerTest, TokensThatCannotBeSavedAreNotUsed) {
  sign_in_->FailUpdates(errors::New("database is locked"));
  Script({Unauthorized(), Refreshed(R"({"accessToken":"access-2"})")});
  LogCapture log;
  auto got = api_->GetApiUsersProfileWithResponse(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to persist refreshed tokens: database is locked");
  EXPECT_EQ(tokens_->Get(), "access-1");
  EXPECT_EQ(StoredAccess(), "access-1");
  EXPECT_EQ(All().size(), 2u);
}

// Holds each first attempt until both have their reply, so that both are answered 401 before
// either refreshes.
class BothFirstAttemptsAnswered : public runtime::HttpRequestDoer {
 public:
  explicit BothFirstAttemptsAnswered(std::shared_ptr<runtime::HttpRequestDoer> inner)
      : inner_(std::move(inner)) {}
  Result<runtime::HttpResponse> Do(const runtime::Request& request) override {
    auto reply = inner_->Do(request);
    // Resends carry the marker and pass straight through; only first attempts are counted and
    // held. The refresh does not come through here, since Build gives its client a sender of its
    // own.
    if (!request.Header("X-Retried")) {
      std::unique_lock lock(mu_);
      ++answered_;
      cv_.notify_all();
      // The predicate lets the second arrival go on at once, as it has already raised the count to
      // 2, and covers a wake-up sent before the wait began. The time limit lets the test fail on
      // its checks instead of hanging if a second attempt does not come.
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return answered_ >= 2; });
    }
    return reply;
  }

 private:
  const std::shared_ptr<runtime::HttpRequestDoer> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int answered_ = 0;
};

TEST_F(RefreshDoerTest, TwoCallsAnswered401AtOnceShareOneRefresh) {
  // A refresh token is used up by its refresh: a second refresh with it would be refused, and
  // its call would fail although the first refresh already got a good pair.
  Build(std::make_shared<BothFirstAttemptsAnswered>(
      NewLoggingHTTPDoer({.ca_file = cloud_->ca_file()})));
  auto twice = [](ScriptedReply r) {
    r.times = 2;
    return r;
  };
  // Both first attempts send "Bearer access-1" and get 401. One takes the refresh lock and stores
  // "access-A"; the other then finds a store token that differs from the one it sent and resends
  // with it. The scripted 401 for the refresh path would answer a second refresh, so a sender that
  // made one would fail here.
  Script({twice(Unauthorized()),
          Refreshed(R"({"accessToken":"access-A","refreshToken":"refresh-A"})"),
          {.method = "POST", .path = kRefresh, .status = 401, .body = R"({"error":"used up"})"},
          twice(Profile())});
  // Starts as errors, so a call that did not run is caught by the check on its result.
  std::vector<Result<core_api::GetApiUsersProfileResponse>> results(2, errors::New("not called"));
  {
    // The threads join when this block ends, so the results are complete before they are read.
    // Each thread writes its own element of the vector, which is not resized meanwhile.
    std::vector<std::jthread> calls;
    for (auto& result : results) {
      calls.emplace_back([&] { result = api_->GetApiUsersProfileWithResponse(ctx_); });
    }
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->StatusCode(), 200);
  }
  auto got = All();
  // Two first attempts, one refresh and two resends.
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::string> refresh_bodies;
  std::vector<std::optional<std::string>> resent_with;
  for (const auto& request : got) {
    if (request.path == kRefresh) refresh_bodies.push_back(request.body);
    if (request.Header("X-Retried")) resent_with.push_back(request.Header("Authorization"));
  }
  EXPECT_EQ(refresh_bodies.size(), 1u);
  // Both entries are the same, so the check does not depend on which call was resent first.
  EXPECT_THAT(resent_with, ::testing::ElementsAre("Bearer access-A", "Bearer access-A"));
  EXPECT_EQ(tokens_->Get(), "access-A");
  EXPECT_EQ(StoredAccess(), "access-A");
  EXPECT_EQ(StoredRefresh(), "refresh-A");
}

}  // namespace
}  // namespace tamblo::clients::middleware
