/*
 * Checks the guard end to end through HTTP calls to a live server, and the plain source tagger
 * through a router without one. The fixture mounts the guard before two probe routes: one echoes
 * the source tag, the other throws. Tests first put tokens into the repositories that the guard
 * shares with the fixture, then call a probe and compare status and body. Because the guard reads
 * those repositories per request, a test can change the stored token between two calls.
 */
#include "hub/api/auth_middleware.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "hub/analytics/analytics.h"
#include "hub/api/api_test_util.h"
#include "hub/utils/jwt.h"
#include "platform/http/server.h"
#include "testing/log_capture.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

constexpr char kCliToken[] =
    "zuvi_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kOldCliToken[] =
    "lxpw_fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A real server on 127.0.0.1 with one guarded probe route that answers the request's source.
class AuthMiddlewareTest : public api_testing::ApiTest {
 protected:
  // The routes are registered before the server is built and started. No clock is given to the
  // guard, so expiry is judged by the system clock, and the tests make old tokens by backdating
  // their issue instead.
  void SetUp() override {
    ApiTest::SetUp();
    std::filesystem::create_directories(DataDir());
    auto group = router_.Group("/api/v1/probe");
    group.Use(AuthMiddleware({.cli_tokens = cli_tokens_, .auths = auths_, .files = files_}));
    group.Get("", [](http::ServerRequest& req, http::ServerResponse& resp) {
      resp.JSON(200, json::Value{{"source", analytics::SourceFromContext(req.context())}});
    });
    group.Get("/throw", [](http::ServerRequest&, http::ServerResponse&) {
      throw std::runtime_error("boom");
    });
    // Err() converts to true when registration went well; otherwise it carries the error text.
    ASSERT_TRUE(router_.Err()) << router_.Err().error();
    server_ = std::make_unique<http::Server>(router_);
    // Port 0 lets the system choose a free port, so the real one has to be taken from the result.
    auto bound = server_->Listen({"127.0.0.1:0"});
    ASSERT_TRUE(bound) << bound.error();
    port_ = bound->port;
    ASSERT_TRUE(server_->Start());
  }
  // Stops the server while the router and repositories it uses still exist.
  void TearDown() override { server_->Stop(); }

  // Signs with the key of the same data folder the guard checks against; clock sets the time of
  // issue. A failure is reported with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::string Jwt(const Clock& clock = SystemClock()) {
    auto token = utils::GenerateLocalJWT("user-1", DataDir(), clock);
    EXPECT_TRUE(token) << token.error();
    return token ? *token : "";
  }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

TEST_F(AuthMiddlewareTest, AcceptsStoredTokensAndTagsTheirSource) {
  IssueCliToken(kCliToken);
  IssueCliToken(kOldCliToken);
  std::string jwt = Jwt();
  StoreLocalToken(jwt);

  struct Case {
    std::string token;
    std::string source;
  } cases[] = {{kCliToken, "cli"}, {kOldCliToken, "cli"}, {jwt, "ui"}};
  for (const Case& c : cases) {
    auto resp = Call(port_, "GET", "/api/v1/probe", "Bearer " + c.token);
    EXPECT_EQ(resp.status, 200) << c.token << " " << resp.body;
    EXPECT_EQ(resp.body, R"({"source":")" + c.source + R"("})") << c.token;
  }
}

TEST_F(AuthMiddlewareTest, RefusesWithTheFixedTexts) {
  IssueCliToken(kCliToken);
  std::string stored = Jwt();
  StoreLocalToken(stored);
  // Issued two hours back, the token has already expired by the system clock; the one issued a
  // minute back below has not.
  FakeClock two_hours_ago(SystemClock().Now() - std::chrono::hours(2));
  std::string expired = Jwt(two_hours_ago);
  FakeClock a_minute_ago(SystemClock().Now() - std::chrono::minutes(1));
  std::string valid_not_stored = Jwt(a_minute_ago);  // signed and unexpired, but not the stored one
  std::string tampered = stored;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';

  // The rows follow the order of the guard's checks: header form, CLI lookup, JWT verification,
  // stored copy. In "cli two spaces" the token starts with the second space, so it misses the CLI
  // prefix and fails as a JWT instead.
  struct Case {
    const char* name;
    std::optional<std::string> header;
    const char* message;
  } cases[] = {
      {"no header", std::nullopt, kErrMissingToken},
      {"word only", "Bearer", kErrMissingToken},
      {"no space", "Bearer" + stored, kErrMissingToken},
      {"lower case", "bearer " + stored, kErrMissingToken},
      {"empty token", "Bearer ", kErrMissingToken},
      {"other scheme", "Basic dXNlcjpwYXNz", kErrMissingToken},
      {"cli never issued", "Bearer zuvi_" + std::string(64, 'a'), kErrInvalidCliToken},
      {"cli two spaces", std::string("Bearer  ") + kCliToken, kErrInvalidToken},
      {"garbage", "Bearer not-a-token", kErrInvalidToken},
      {"bad signature", "Bearer " + tampered, kErrInvalidToken},
      {"expired", "Bearer " + expired, kErrInvalidToken},
      {"valid but not stored", "Bearer " + valid_not_stored, kErrTokenNotFound},
  };
  for (const Case& c : cases) {
    auto resp = Call(port_, "GET", "/api/v1/probe", c.header);
    EXPECT_EQ(resp.status, 401) << c.name;
    EXPECT_EQ(resp.body, json::Marshal(json::Value{{"error", c.message}})) << c.name;
  }
}

TEST_F(AuthMiddlewareTest, LocalTokenMustBeTheCurrentlyStoredOne) {
  std::string jwt = Jwt();
  auto header = "Bearer " + jwt;
  // Before any sign-in there is no record.
  EXPECT_EQ(Call(port_, "GET", "/api/v1/probe", header).status, 401);
  // The same header now passes, so the first refusal was due to the missing record and not to the
  // token.
  StoreLocalToken(jwt);
  EXPECT_EQ(Call(port_, "GET", "/api/v1/probe", header).status, 200);
  // Sign-out clears the token: the same token is refused from the next request on.
  StoreLocalToken(std::nullopt);
  auto resp = Call(port_, "GET", "/api/v1/probe", header);
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.body, R"({"error":"Unauthorized: token not found in system"})");
}

TEST_F(AuthMiddlewareTest, ChangedSecretRefusesTokensOfTheOldKey) {
  // Set before the token is made, so that signing and the first check both use this key.
  testing::ScopedEnv secret("JWT_SECRET", "first-key");
  std::string jwt = Jwt();
  StoreLocalToken(jwt);
  EXPECT_EQ(Call(port_, "GET", "/api/v1/probe", "Bearer " + jwt).status, 200);
  secret.Set("second-key");
  auto resp = Call(port_, "GET", "/api/v1/probe", "Bearer " + jwt);
  EXPECT_EQ(resp.status, 401);
  // The stored copy still equals the token, so this text shows that the signature check refuses it
  // before the record is read.
  EXPECT_EQ(resp.body, R"({"error":"Unauthorized: invalid token"})");
}

TEST_F(AuthMiddlewareTest, NeverLogsTheToken) {
  testing::LogCapture logs;
  std::string jwt = Jwt();
  // A token with another issue time is stored, so jwt verifies but fails the comparison; this
  // reaches the mismatch log line. The CLI token below was never issued and takes the other
  // refusal path.
  StoreLocalToken(Jwt(FakeClock(SystemClock().Now() - std::chrono::minutes(1))));
  Call(port_, "GET", "/api/v1/probe", "Bearer " + jwt);
  Call(port_, "GET", "/api/v1/probe", std::string("Bearer ") + kCliToken);
  EXPECT_TRUE(logs.Has("auth_middleware", "Token mismatch with stored token")) << logs.Dump();
  EXPECT_EQ(logs.Dump().find(jwt), std::string::npos);
  EXPECT_EQ(logs.Dump().find(kCliToken), std::string::npos);
}

TEST_F(AuthMiddlewareTest, StopsAnExceptionBehindTheGuard) {
  IssueCliToken(kCliToken);
  testing::LogCapture logs;
  // The token must be valid here, or the guard would answer 401 and the throwing handler would
  // never run.
  auto resp = Call(port_, "GET", "/api/v1/probe/throw", std::string("Bearer ") + kCliToken);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, R"({"error":"Internal server error"})");
  EXPECT_TRUE(logs.Has("auth_middleware", "Middleware panicked: boom")) << logs.Dump();
}

// The request carries no Authorization header, yet the handler runs and sees the tag.
TEST(AnalyticsSourceTest, TagsWithoutAnyCheck) {
  http::Router router;
  std::string seen;
  router.Post("/login",
              [&](http::ServerRequest& req, http::ServerResponse&) {
                seen = analytics::SourceFromContext(req.context());
              },
              {AnalyticsSource("ui")});
  ASSERT_TRUE(router.Err());
  auto req = http::ServerRequest::Make("POST", "/login");
  ASSERT_TRUE(req);
  http::ServerResponse resp;
  // Serve runs the chain directly in this thread, so seen can be read right after it.
  router.Serve(*req, resp);
  EXPECT_EQ(seen, "ui");
}

}  // namespace
}  // namespace tamblo::api
