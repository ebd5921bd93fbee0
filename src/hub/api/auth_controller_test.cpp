/*
 * Exercises login, password change and the creation and revocation of CLI tokens at two levels.
 * AuthApiTest sends requests to a running server with the real guard, throttle and token store;
 * AuthControllerTest calls the handlers directly, which lets it choose the client's address and
 * the headers already set. Both sign in against a fake service that knows a single account, and
 * both use a clock that moves only when a test advances it, so lockout times can be checked to the
 * second. Failed attempts add up within a test, so the order and number of its requests matter.
 */
#include "hub/api/auth_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hub/api/api_test_util.h"
#include "hub/api/auth_middleware.h"
#include "hub/api/controller_test_util.h"
#include "hub/api/server.h"
#include "hub/database/records.h"
#include "hub/utils/jwt.h"
#include "testing/log_capture.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// The one account the fake service is built with; both fixtures pass these two to it.
constexpr char kEmail[] = "owner@example.com";
constexpr char kPassword[] = "correct horse";
constexpr char kProfile[] = "/api/v1/users/profile";
constexpr char kLogin[] = "/api/v1/auth/login";
constexpr char kPasswordChange[] = "/api/v1/auth/password/change";
constexpr char kCliToken[] = "/api/v1/auth/cli-token";

// An empty name leaves the key out altogether, so the request names none. A single space is not
// empty and is sent.
std::string Credentials(const std::string& password, const std::string& name = "") {
  json::Value body{{"email", kEmail}, {"password", password}};
  if (!name.empty()) body["name"] = name;
  return json::Marshal(body);
}

// Serves for successes as well: the status is "error" unless the caller passes "success".
std::string Message(const std::string& message, const std::string& status = "error") {
  return json::Marshal(json::Value{{"message", message}, {"status", status}});
}

// The shape of the CLI-token route's failures, which carry an "error" title where the other routes
// carry a status.
std::string ErrorReply(const std::string& error, const std::string& message) {
  return json::Marshal(json::Value{{"error", error}, {"message", message}});
}

// The headers every login and CLI-token reply carries, failures included.
void ExpectNoCache(const http::Response& resp, const std::string& what) {
  EXPECT_EQ(resp.Header("Cache-Control"), "no-cache, no-store, must-revalidate") << what;
  EXPECT_EQ(resp.Header("Pragma"), "no-cache") << what;
  EXPECT_EQ(resp.Header("Expires"), "0") << what;
  // The header has to be absent, which has_value() tells apart from one that is present but empty.
  EXPECT_FALSE(resp.Header("Last-Modified").has_value()) << what;
}

// The auth routes served over 127.0.0.1 with the real request guard and token store, in front of
// a fake auth service whose sign-in stores a real local access token as the service does.
class AuthApiTest : public api_testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    auth_->issue_token = [this]() -> Result<std::string> {
      // The token is made with the clock that the server also gets, so both agree on the time. The
      // macros return early on an error, so a token that cannot be made or saved comes out as a
      // failed sign-in.
      TAMBLO_ASSIGN_OR_RETURN(std::string token,
                              utils::GenerateLocalJWT("user-1", DataDir(), clock_));
      models::Auth record;
      record.LocalAccessToken = token;
      TAMBLO_RETURN_IF_ERROR(auths_->Save(Context::Background(), record));
      return token;
    };
    // Port 0 lets the system pick a free port, which Send then asks the server for, so runs side
    // by side do not collide. The clock is passed as a pointer to the fixture's member, which is
    // how Advance moves the server's time.
    server_ = NewServer({.cli_tokens = cli_tokens_,
                         .auths = auths_,
                         .files = files_,
                         .release = false,
                         .bind_addresses = {"127.0.0.1:0"},
                         .clock = &clock_,
                         .auth_service = auth_,
                         .user_service = std::make_shared<api_testing::FakeUserService>()});
    ASSERT_TRUE(server_->Start());
  }
  // The server points to clock_, so it is taken down here, while the whole fixture still exists.
  void TearDown() override { server_.reset(); }

  http::Response Send(const std::string& method, const std::string& path, const std::string& body,
                      std::optional<std::string> authorization = std::nullopt) {
    return Call(server_->port(), method, path, std::move(authorization), body);
  }

  // Status of a guarded read with token: 200 when the guard admits it.
  int ProfileStatus(const std::string& token) {
    return Send("GET", kProfile, "", "Bearer " + token).status;
  }

  // Reads the rows straight from the database. A failed read is recorded as a test failure and
  // gives an empty list, so a test that expects no tokens cannot pass on it.
  std::vector<models::CliToken> StoredTokens() {
    auto rows = database::Find<models::CliToken>(db_.WithContext(Context::Background()));
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<models::CliToken>{};
  }

  // Everything the store wrote to disk so far.
  std::string StoreFiles() {
    // Fresh writes may sit in the write-ahead log ("-wal") before they reach the main file, so a
    // search of the main file alone could miss them.
    std::string out;
    for (const std::string& path : {db_.path(), db_.path() + "-wal"}) {
      if (std::filesystem::exists(path)) out += testing::ReadFile(path);
    }
    return out;
  }

  // Starts at the present time and then stands still, which is why several requests in a row can
  // expect exactly the same Retry-After.
  FakeClock clock_{SystemClock().Now()};
  std::shared_ptr<api_testing::FakeAuthService> auth_ =
      std::make_shared<api_testing::FakeAuthService>(kEmail, kPassword);
  std::unique_ptr<Server> server_;
};

TEST_F(AuthApiTest, ACliTokenIsShownOnceAndStoredOnlyAsItsDigest) {
  struct Case {
    std::string name;  // of the request; empty: none
    std::string stored_name;
  };
  // Starts before the first request, so that the search at the end covers everything logged while
  // tokens were issued.
  testing::LogCapture logs;
  std::vector<std::string> issued;
  // Only an empty name is replaced by "cli"; a name of one space is stored as it came, since the
  // controller does not trim it.
  for (const Case& c : std::vector<Case>{{"", "cli"}, {"laptop", "laptop"}, {" ", " "}}) {
    auto resp = Send("POST", kCliToken, Credentials(kPassword, c.name));
    ASSERT_EQ(resp.status, 200) << resp.body;
    ExpectNoCache(resp, c.name);
    auto body = json::Value::parse(resp.body);
    ASSERT_EQ(body.size(), 1u) << resp.body;
    const std::string token = body["token"].get<std::string>();
    EXPECT_THAT(token, MatchesRegex("zuvi_[0-9a-f]{64}"));
    // 5 characters of prefix and 64 hex digits, two for each of the 32 random bytes.
    EXPECT_EQ(token.size(), 69u);

    // The record is found by hashing the text the client got, so reply and store are known to
    // speak of the same token.
    auto stored = cli_tokens_->FindByHash(Context::Background(), repositories::HashCliToken(token));
    ASSERT_TRUE(stored && stored->has_value()) << c.name;
    EXPECT_EQ((*stored)->Name, c.stored_name);
    // The controller fills in only the digest and the name, so the user stays empty.
    EXPECT_EQ((*stored)->UserID, "");
    EXPECT_EQ(ProfileStatus(token), 200) << "the guard admits the new token";
    issued.push_back(token);
  }

  EXPECT_EQ(StoredTokens().size(), issued.size()) << "one record per token, all valid at once";
  const std::string on_disk = StoreFiles();
  // Without this, the searches below would succeed on files that were never read.
  ASSERT_FALSE(on_disk.empty());
  for (const std::string& token : issued) {
    EXPECT_EQ(on_disk.find(token), std::string::npos) << "the token text reached the store";
    // substr(5) cuts off "zuvi_", so the secret digits are found even if they were written without
    // their prefix.
    EXPECT_EQ(on_disk.find(token.substr(5)), std::string::npos);
    for (const auto& line : logs.Lines()) {
      EXPECT_EQ(line.message.find(token.substr(5)), std::string::npos)
          << "[" << line.tag << "] " << line.message;
    }
  }
}

TEST_F(AuthApiTest, RefusedCliTokenRequestsStoreNothing) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::string unauthorized = ErrorReply("Unauthorized", "invalid credentials");
  const std::string bad = ErrorReply("Bad Request", "invalid request body");
  // A body that parses but names no e-mail or password is a refused credential, 401, while one
  // that cannot be bound is 400. Only the 401 cases can count as failures, and three are fewer
  // than the five that lock a source out, so no 429 comes in between.
  for (const Case& c : std::vector<Case>{
           {Credentials("wrong horse"), 401, unauthorized},
           {R"({"email":"someone@example.com","password":"correct horse"})", 401, unauthorized},
           {R"({"name":"laptop"})", 401, unauthorized},
           {R"({"email":"owner@example.com","password":"correct horse")", 400, bad},
           {"", 400, bad},
           {R"({"password":42})", 400, bad},
       }) {
    auto resp = Send("POST", kCliToken, c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(resp.body, c.reply) << c.body;
    ExpectNoCache(resp, c.body);
  }
  // Checked once at the end, because nothing in this test issues a token that would have to be
  // told apart.
  EXPECT_TRUE(StoredTokens().empty());
}

TEST_F(AuthApiTest, LoginHandsOutTheLocalTokenAndRepliesUncached) {
  testing::LogCapture logs;
  auto ok = Send("POST", kLogin, Credentials(kPassword));
  ASSERT_EQ(ok.status, 200) << ok.body;
  ExpectNoCache(ok, "success");
  auto body = json::Value::parse(ok.body);
  ASSERT_EQ(body.size(), 1u) << ok.body;
  const std::string token = body["accessToken"].get<std::string>();
  // The token from the reply must pass the real guard, which goes further than checking that it
  // looks like one.
  EXPECT_EQ(ProfileStatus(token), 200);
  EXPECT_TRUE(logs.Has("auth_controller",
                       "Login request received - Method: POST, Path: /api/v1/auth/login"));

  auto refused = Send("POST", kLogin, Credentials("wrong horse"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, Message("invalid credentials"));
  ExpectNoCache(refused, "refused");
  EXPECT_TRUE(logs.Has("auth_controller", "Login failed: invalid credentials")) << logs.Dump();

  auto malformed = Send("POST", kLogin, "{");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, Message("Invalid request body"));
  // The handler sets these headers before it binds the body, which is why even a request it cannot
  // read gets them.
  ExpectNoCache(malformed, "malformed");
  // Matched as a substring, since the detail of the parse error follows this text.
  EXPECT_TRUE(logs.HasSubstring("auth_controller", "Failed to bind login request: invalid JSON"))
      << logs.Dump();
}

TEST_F(AuthApiTest, RevokingACliTokenEndsItFromTheNextRequest) {
  // A second token that is never revoked. It shows that revocation removes the presented token and
  // not every stored one.
  const std::string kept = "zuvi_" + std::string(64, 'c');
  IssueCliToken(kept);
  for (const std::string& token :
       {"zuvi_" + std::string(64, 'a'), "lxpw_" + std::string(64, 'b')}) {
    IssueCliToken(token);
    // Without this check the 401 further down could come from a token that was never valid.
    ASSERT_EQ(ProfileStatus(token), 200) << token;
    auto resp = Send("DELETE", kCliToken, "", "Bearer " + token);
    EXPECT_EQ(resp.status, 200) << token;
    EXPECT_EQ(resp.body, Message("token revoked", "success"));
    auto next = Send("GET", kProfile, "", "Bearer " + token);
    EXPECT_EQ(next.status, 401) << token;
    // The answer comes from the guard, which no longer finds the token, so the handler behind it
    // is not involved.
    EXPECT_EQ(next.body, json::Marshal(json::Value{{"error", kErrInvalidCliToken}}));
  }
  EXPECT_EQ(ProfileStatus(kept), 200) << "another token stays valid";
  EXPECT_EQ(StoredTokens().size(), 1u);
}

TEST_F(AuthApiTest, RevokingWithTheDashboardTokenIsRefusedAndTheLoginStaysValid) {
  auto login = Send("POST", kLogin, Credentials(kPassword));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = json::Value::parse(login.body)["accessToken"].get<std::string>();

  auto resp = Send("DELETE", kCliToken, "", "Bearer " + token);
  // 400 and not 401: the guard admits the dashboard's token, and the controller then turns it down
  // because it lacks a CLI prefix.
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, Message("only CLI tokens can be revoked here"));
  // The refused revocation must not sign the dashboard out as a side effect.
  EXPECT_EQ(ProfileStatus(token), 200);

  // The guard stands in front: a scheme word in lower case never reaches the controller.
  auto lower = Send("DELETE", kCliToken, "", "bearer " + token);
  EXPECT_EQ(lower.status, 401);
  // The guard's own text proves that the request ended there, since the controller would have said
  // "missing bearer token".
  EXPECT_EQ(lower.body, json::Marshal(json::Value{{"error", kErrMissingToken}}));
}

TEST_F(AuthApiTest, PasswordChangeIsOpenAndPassesNoReasonOn) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
    std::string logged;  // the error line, when one is due
  };
  // A refused password is the caller's fault: 400, the message saying what was refused.
  auto failed = [](const std::string& why) { return Message("Failed to change password: " + why); };
  auto body = [](const std::string& current, const std::string& next) {
    return json::Marshal(json::Value{{"currentPassword", current}, {"newPassword", next}});
  };
  testing::LogCapture logs;
  // Three of these are failed changes and count against the source; the unreadable "[" does not.
  // That leaves the source below five, so the correct change after the loop is still admitted.
  for (const Case& c : std::vector<Case>{
           {body(kPassword, "12345"), 400, failed("new password must be at least 6 characters long"),
            "Failed to change password: new password must be at least 6 characters long"},
           {body(kPassword, kPassword), 400,
            failed("new password cannot be the same as the current password"),
            "Failed to change password: new password cannot be the same as the current password"},
           {body("wrong horse", "battery staple"), 400, failed("current password is incorrect"),
            "Failed to change password: current password is incorrect"},
           {"[", 400, Message("Invalid request body"),
            "Failed to bind password change request: invalid JSON"},
       }) {
    // Sent without an Authorization header: the route lies outside the guard, and the current
    // password in the body is the credential.
    auto resp = Send("POST", kPasswordChange, c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(resp.body, c.reply) << c.body;
    EXPECT_TRUE(logs.HasSubstring("auth_controller", c.logged)) << c.logged << "\n" << logs.Dump();
    // Checked after each body, so that no refused change has replaced the password on its way to
    // the error.
    EXPECT_EQ(auth_->password(), kPassword) << c.body;
  }

  auto changed = Send("POST", kPasswordChange, body(kPassword, "battery staple"));
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, Message("Password changed successfully", "success"));
  // Asks the fake for the password it now holds, so the success message is not taken on its word.
  EXPECT_EQ(auth_->password(), "battery staple");
}

TEST_F(AuthApiTest, FiveFailuresLockTheSourceOutOfEveryPasswordRoute) {
  const std::string locked = "too many failed attempts, try again later";
  // The fifth failure brings the lockout but is itself still answered 401; the first 429 goes to
  // the request after it.
  for (int i = 0; i < 5; ++i) {
    auto refused = Send("POST", kLogin, Credentials("wrong horse"));
    ASSERT_EQ(refused.status, 401) << "failure " << i + 1 << " is answered as usual";
  }
  // The number of times the service has been asked so far. It must not move while the source is
  // locked out.
  const int checked = auth_->calls();

  // The right password does not help during the lockout; no password is checked.
  struct Case {
    std::string path, body, reply;
    bool no_cache;
  };
  const std::string change =
      json::Marshal(json::Value{{"currentPassword", kPassword}, {"newPassword", "battery staple"}});
  // Each route refuses in its own shape: login and password change with a status, token creation
  // with an error title. Only the first two bring the no-cache headers, because the password
  // change does not set them.
  for (const Case& c : std::vector<Case>{
           {kLogin, Credentials(kPassword), Message(locked), true},
           {kCliToken, Credentials(kPassword), ErrorReply("Too Many Requests", locked), true},
           {kPasswordChange, change, Message(locked), false},
       }) {
    auto resp = Send("POST", c.path, c.body);
    EXPECT_EQ(resp.status, 429) << c.path;
    EXPECT_EQ(resp.body, c.reply) << c.path;
    // The first lockout lasts 30 seconds. The clock does not move in this loop, so the same value
    // three times also shows that refused requests do not lengthen it.
    EXPECT_EQ(resp.Header("Retry-After"), "30") << c.path;
    if (c.no_cache) ExpectNoCache(resp, c.path);
  }
  EXPECT_EQ(auth_->calls(), checked);
  EXPECT_EQ(auth_->password(), kPassword);
  EXPECT_TRUE(StoredTokens().empty());

  // 29.5 of the 30 seconds have passed. The half second left is answered as 1, since rounding down
  // would invite a retry that is still refused.
  clock_.Advance(29s + 500ms);
  EXPECT_EQ(Send("POST", kLogin, Credentials(kPassword)).Header("Retry-After"), "1")
      << "whole seconds, rounded up";
  // The lockout ends exactly at 30 seconds, so the next attempt is checked again and gets 401.
  clock_.Advance(500ms);
  auto wrong = Send("POST", kLogin, Credentials("wrong horse"));
  EXPECT_EQ(wrong.status, 401);
  // After a lockout has run out, a single new failure is enough for the next one, and that lasts
  // twice as long.
  EXPECT_EQ(Send("POST", kCliToken, Credentials(kPassword)).Header("Retry-After"), "60");

  clock_.Advance(60s);
  // The failures were logins and this success is a token request, which shows that the routes
  // share one count and that a success on either clears it.
  ASSERT_EQ(Send("POST", kCliToken, Credentials(kPassword)).status, 200);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Send("POST", kLogin, Credentials("wrong horse")).status, 401)
        << "the success started the count afresh: " << i + 1;
  }
  // Back to 30 seconds and not on to 120, so the success reset the length of the lockout as well
  // as the count.
  EXPECT_EQ(Send("POST", kLogin, Credentials(kPassword)).Header("Retry-After"), "30");
}

TEST_F(AuthApiTest, RefusedPasswordsOfAnyRouteCountButMalformedRequestsDoNot) {
  // Thirty unreadable requests in all. The password change begins its attempt before it binds the
  // body, but returns without counting it.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Send("POST", kLogin, "{").status, 400);
    ASSERT_EQ(Send("POST", kCliToken, "").status, 400);
    ASSERT_EQ(Send("POST", kPasswordChange, "[").status, 400);
  }
  const std::string change =
      json::Marshal(json::Value{{"currentPassword", "wrong horse"}, {"newPassword", "a1b2c3d4"}});
  // The count to five runs across the routes: two password changes here, then one token request
  // and one login make four, and the change that is too short is the fifth.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Send("POST", kPasswordChange, change).status, 400);
  EXPECT_EQ(Send("POST", kCliToken, Credentials("wrong horse")).status, 401);
  EXPECT_EQ(Send("POST", kLogin, Credentials("wrong horse")).status, 401);
  // A password that the service refuses as too short is a failed change as well.
  const std::string too_short =
      json::Marshal(json::Value{{"currentPassword", kPassword}, {"newPassword", "12345"}});
  EXPECT_EQ(Send("POST", kPasswordChange, too_short).status, 400);
  // The right password meets the lockout, which shows that each of the five was counted.
  EXPECT_EQ(Send("POST", kLogin, Credentials(kPassword)).status, 429);
}

TEST_F(AuthApiTest, ACloudThatCannotTakeASignInIsAnsweredByItsCauseAndCountsNoGuess) {
  struct Case {
    // A reference to the service's own error value, because the controller tells the classes apart
    // with errors::Is and not by their text.
    const Error& cause_class;
    int status;
    std::string error;
  };
  testing::LogCapture logs;
  for (const Case& c : std::vector<Case>{
           {services::ErrCloudUnreachable, 503, "Service Unavailable"},
           {services::ErrCloudTimeout, 504, "Gateway Timeout"},
           {services::ErrCloudFailed, 502, "Bad Gateway"},
       }) {
    SCOPED_TRACE(c.error);
    // Built so that the message is the class's text while the class itself sits in the joined
    // cause. The controller therefore has to find it by searching the chain, and the detail "the
    // cause" must not show in a reply.
    auth_->FailSignIns(errors::WithCause(
        c.cause_class.message(),
        errors::Join({errors::New("login request failed: the cause"), c.cause_class}).error()));
    // More than the five failures that lock a source out.
    for (int i = 0; i < 3; ++i) {
      // Two requests in each round make six for a cause and eighteen for the test, all from the
      // same address.
      auto login = Send("POST", kLogin, Credentials(kPassword));
      EXPECT_EQ(login.status, c.status) << login.body;
      EXPECT_EQ(login.body, Message(c.cause_class.message()));
      ExpectNoCache(login, "login");
      auto token = Send("POST", kCliToken, Credentials(kPassword));
      EXPECT_EQ(token.status, c.status) << token.body;
      EXPECT_EQ(token.body, ErrorReply(c.error, c.cause_class.message()));
      ExpectNoCache(token, "cli token");
    }
    EXPECT_TRUE(logs.Has("auth_controller", "Login failed: " + c.cause_class.message()))
        << logs.Dump();
  }
  EXPECT_TRUE(StoredTokens().empty());
  // This line is logged when a counted failure brings a lockout, so its absence shows that none
  // did.
  EXPECT_FALSE(logs.HasSubstring("auth_controller", "Too many failed attempts")) << logs.Dump();

  // With the fault lifted, the same source signs in at once on both routes, without a wait or a
  // 429.
  auth_->FailSignIns(std::nullopt);
  EXPECT_EQ(Send("POST", kLogin, Credentials(kPassword)).status, 200);
  EXPECT_EQ(Send("POST", kCliToken, Credentials(kPassword)).status, 200);
}

// ---- the handlers on hand-built requests ----

class AuthControllerTest : public ::testing::Test {
 protected:
  using Op = void (AuthController::*)(http::ServerRequest&, http::ServerResponse&) const;

  // Holds copies of the reply, since the response object ends with Serve.
  struct Served {
    int status = 0;
    std::string body;
    http::HeaderMap headers;
  };

  // Runs op on a request from remote with body and authorization, answered into a response
  // that already carries a Last-Modified header.
  Served Serve(Op op, const std::string& body, const std::string& authorization = "",
               const std::string& remote = "10.0.0.1:40000") {
    // The method and path are placeholders. No routing takes place, and of the handlers only the
    // login reads them, for its log line.
    auto req = http::ServerRequest::Make("POST", "/api/v1/auth/op");
    EXPECT_TRUE(req) << req.error();
    req->SetRemoteAddress(remote);
    req->SetBody(body);
    // An empty authorization sets no header at all, which is how the case without one is made.
    if (!authorization.empty()) req->headers().Set("Authorization", authorization);
    http::ServerResponse resp;
    resp.SetHeader("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
    (controller_.*op)(*req, resp);
    return {resp.status(), resp.body(), resp.headers()};
  }

  std::shared_ptr<api_testing::FakeAuthService> auth_ =
      std::make_shared<api_testing::FakeAuthService>(kEmail, kPassword);
  // A token store that fails with "disk full", so in this fixture even the right password ends a
  // token request in 500.
  std::shared_ptr<api_testing::FailingCliTokens> broken_ =
      std::make_shared<api_testing::FailingCliTokens>(errors::New("disk full"));
  FakeClock clock_;
  // Declared last because its initializer uses the members above. The throttle lives as long as
  // the controller, so failures add up over all the Serve calls of one test.
  AuthController controller_{auth_, broken_, std::make_shared<LoginThrottle>(clock_)};
};

TEST_F(AuthControllerTest, LoginAndTokenCreationDropALastModifiedHeader) {
  for (Op op : {&AuthController::HandleLogin, &AuthController::HandleCreateCliToken}) {
    for (const std::string& body : {Credentials(kPassword), Credentials("wrong"), std::string()}) {
      // The three bodies take each handler through a checked password, a refused one and an
      // unreadable request. With the failing store, token creation answers 500 for the first, so
      // that path is covered too.
      Served got = Serve(op, body);
      EXPECT_FALSE(got.headers.Has("Last-Modified")) << got.status << " " << got.body;
      EXPECT_EQ(got.headers.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
    }
  }
  // The other two leave the headers alone.
  Served changed = Serve(&AuthController::HandlePasswordChange, "{");
  EXPECT_TRUE(changed.headers.Has("Last-Modified"));
  EXPECT_FALSE(changed.headers.Has("Cache-Control"));
}

TEST_F(AuthControllerTest, ARefusedLoginShowsOnlyTheServicesOwnTexts) {
  struct Case {
    Error error;  // of the service
    std::string shown;
  };
  testing::LogCapture logs;
  int source = 0;  // each case from a source of its own, so that no lockout comes between
  // The first four are error values of the service itself and are shown word for word. The rest
  // are made here, and the client gets "invalid credentials" for each of them, even where the
  // words equal those of a service error.
  for (const Case& c : std::vector<Case>{
           {services::ErrWrongCredentials, "invalid credentials"},
           {services::ErrDifferentUser, "unauthorized: this hub is registered to a different user"},
           {services::ErrStoreUser, "internal error: could not store user"},
           {services::ErrGenerateToken, "internal error: could not generate token"},
           // Anything else may carry what the client must not see: a cloud address, a record.
           {errors::New("Post \"https://127.0.0.1:9990/v1/auth/login\": connection refused"),
            "invalid credentials"},
           {errors::New("invalid credentials: no local user owner@example.com"),
            "invalid credentials"},
           {errors::New("Internal error: disk full"), "invalid credentials"},
           {errors::New("sign-in is not available in this build"), "invalid credentials"},
           {errors::New(""), "invalid credentials"},
           // The service's failures are told by identity: the same words from elsewhere are not
           // shown.
           {errors::New("unauthorized: this hub is registered to a different user"),
            "invalid credentials"},
           {errors::New("internal error: failed to store the local token at /var/lib/x"),
            "invalid credentials"},
       }) {
    auth_->login_error = c.error;
    Served got = Serve(&AuthController::HandleLogin, Credentials("wrong horse"), "",
                       "10.0.1." + std::to_string(++source) + ":40000");
    EXPECT_EQ(got.status, 401) << c.error;
    EXPECT_EQ(got.body, Message(c.shown)) << c.error;
    // The log keeps the full text that the client does not get, so the real cause can still be
    // looked up.
    EXPECT_TRUE(logs.Has("auth_controller", "Login failed: " + c.error.message())) << logs.Dump();
  }
}

TEST_F(AuthControllerTest, ASourceIsTheClientsAddressWhateverItsPort) {
  // Five failures from five ports of one address. If the port were part of the source, each would
  // stand alone and none would lead to a lockout.
  for (int port = 40000; port < 40005; ++port) {
    EXPECT_EQ(Serve(&AuthController::HandleLogin, Credentials("wrong horse"), "",
                    "10.0.0.1:" + std::to_string(port))
                  .status,
              401);
  }
  // Started after the fifth failure, so the line that reports the lockout itself lies before the
  // capture.
  testing::LogCapture logs;
  struct Case {
    std::string remote;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.1:1", 429},
           {"10.0.0.2:40000", 401},
           {"[::1]:40000", 401},
           {"[::ffff:10.0.0.1]:40000", 401},
       }) {
    Served got =
        Serve(&AuthController::HandleCreateCliToken, Credentials("wrong horse"), "", c.remote);
    EXPECT_EQ(got.status, c.status) << c.remote;
  }
  EXPECT_EQ(Serve(&AuthController::HandleLogin, Credentials(kPassword), "", "10.0.0.1:2").status,
            429);
  EXPECT_FALSE(logs.HasSubstring("auth_controller", "Too many failed attempts"))
      << "a refusal is not logged again: " << logs.Dump();
}

TEST_F(AuthControllerTest, ALockoutIsLoggedWithTheSourceOnce) {
  testing::LogCapture logs;
  for (int i = 0; i < 5; ++i) Serve(&AuthController::HandleCreateCliToken, Credentials("wrong"));
  // The source appears without its port, since the throttle counts by address. The first four
  // failures bring no lockout and so no such line.
  EXPECT_TRUE(
      logs.Has("auth_controller", "Too many failed attempts from 10.0.0.1: refused for 30s"))
      << logs.Dump();
}

TEST_F(AuthControllerTest, RevocationTakesOnlyABearerCliToken) {
  const std::string missing = Message("missing bearer token");
  const std::string not_cli = Message("only CLI tokens can be revoked here");
  struct Case {
    std::string authorization;
    std::string reply;
  };
  // The replies separate two steps. Without the exact word Bearer, a space and some text there is
  // no token to look at; with them, the text must begin with a known prefix in the right case.
  // "Bearer zuvi" fails the second step because the underscore is missing.
  for (const Case& c : std::vector<Case>{
           {"", missing},
           {"Bearer", missing},
           {"Bearer ", missing},
           {"bearer zuvi_" + std::string(64, 'a'), missing},
           {"BEARER zuvi_" + std::string(64, 'a'), missing},
           {"Basic dXNlcjpwYXNz", missing},
           {"Bearer zuvi", not_cli},
           {"Bearer abc", not_cli},
           {"Bearer  zuvi_" + std::string(64, 'a'), not_cli},  // the text is taken untrimmed
           {"Bearer ZUVI_" + std::string(64, 'a'), not_cli},
           {"Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", not_cli},
       }) {
    Served got = Serve(&AuthController::HandleRevokeCliToken, "", c.authorization);
    // The store of this fixture fails, so a request that got as far as deleting would answer 500;
    // the 400 shows that it stopped before.
    EXPECT_EQ(got.status, 400) << c.authorization;
    EXPECT_EQ(got.body, c.reply) << c.authorization;
  }
}

TEST_F(AuthControllerTest, StoreFailuresAreAnsweredAsFaults) {
  testing::LogCapture logs;
  // The password is right, so the request passes the credential check and fails only when the
  // token is stored.
  Served created = Serve(&AuthController::HandleCreateCliToken, Credentials(kPassword));
  EXPECT_EQ(created.status, 500);
  EXPECT_EQ(created.body, ErrorReply("Internal", "failed to store token"));

  // The "lxpw_" form is accepted for revocation, so this reaches the store as well.
  Served revoked =
      Serve(&AuthController::HandleRevokeCliToken, "", "Bearer lxpw_" + std::string(64, 'd'));
  EXPECT_EQ(revoked.status, 500);
  EXPECT_EQ(revoked.body, Message("failed to revoke token"));
  // The cause "disk full" goes to the log, while the reply says only that the revocation failed.
  EXPECT_TRUE(logs.Has("auth_controller", "Failed to revoke CLI token: disk full")) << logs.Dump();
}

TEST_F(AuthControllerTest, GuessesFromElsewhereCostTheUserNothingAndFreeNoLockedOutAddress) {
  const std::string attacker = "10.0.0.1:40000";
  auto login = [&](const std::string& remote, const char* password) {
    return Serve(&AuthController::HandleLogin, Credentials(password), "", remote).status;
  };
  // Six wrong guesses from one address lock that address out, and only that one: the right
  // password from an address that never failed signs in.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login(attacker, "wrong horse"), 401) << i;
  EXPECT_EQ(login(attacker, "wrong horse"), 429);
  EXPECT_EQ(login("10.0.0.2:40000", kPassword), 200);
  EXPECT_EQ(login(attacker, kPassword), 429) << "the other address's success frees nobody";

  // The attacker keeps trying as soon as it may, and its lockout grows to two minutes.
  for (Duration lockout : {30s, 60s}) {
    // Each wait is exactly as long as the lockout in force, so the next guess is checked again and
    // fails. The lockouts thus run 30, 60 and then 120 seconds.
    clock_.Advance(lockout);
    ASSERT_EQ(login(attacker, "wrong horse"), 401);
  }
  ASSERT_EQ(login(attacker, kPassword), 429);

  // Then one guess from each of 4,200 addresses, about 115 a second, all on the user's account.
  const int checked_before = auth_->calls();
  int refused = 0;
  for (int i = 0; i < 4200; ++i) {
    const std::string remote =
        "10." + std::to_string(1 + i / 256) + ".0." + std::to_string(i % 256) + ":40000";
    if (login(remote, "wrong horse") == 429) ++refused;
    // One second for each 115 guesses. 4,200 guesses hold 36 full groups, so the clock moves 36
    // seconds in the loop.
    if (i % 115 == 114) clock_.Advance(1s);
  }
  // No more than 20 checks a second (after a first 40) reached the service; the rest waited.
  const int checked = auth_->calls() - checked_before;
  // 40 + 20 * 37 = 780 checks at most. The loop takes 36 seconds, so the bound leaves one second
  // of room.
  EXPECT_LE(checked, 40 + 20 * 37);
  // Each guess was either checked by the service or answered 429, so the two counts must add up to
  // 4,200, and at least 3,420 were turned away.
  EXPECT_EQ(refused, 4200 - checked);

  Served locked = Serve(&AuthController::HandleLogin, Credentials(kPassword), "", attacker);
  EXPECT_EQ(locked.status, 429) << "not dropped for the newcomers";
  // 120 seconds of lockout less the 36 that passed in the loop leave 84. The exact number shows
  // that the entry was neither dropped nor renewed while thousands of other addresses came in.
  EXPECT_EQ(locked.headers.Get("Retry-After"), "84");
  // The user's device signs in at once, and a device that never failed does after a second.
  EXPECT_EQ(login("10.0.0.2:40001", kPassword), 200);
  clock_.Advance(1s);
  EXPECT_EQ(login("10.0.0.3:40000", kPassword), 200);
}

}  // namespace
}  // namespace tamblo::api
