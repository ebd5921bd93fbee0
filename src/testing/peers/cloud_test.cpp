#include "testing/peers/cloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/http/wsclient.h"
#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo::testing::peers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::SizeIs;
namespace http = platform::http;

using namespace std::chrono_literals;

// Sends req to base (a URL of cloud) + req.url, trusting cloud's CA.
Result<http::Response> SendTo(const CloudStandIn& cloud, const std::string& base,
                              http::Request req) {
  // base may be empty when req.url is already absolute, as the update test does for an artifact
  // announced with its full URL.
  req.url = base + req.url;
  if (req.timeout.count() == 0) req.timeout = 20s;
  req.ca_file = cloud.ca_file();
  return http::NewClient()->Do(Context(), req);
}

class CloudStandInTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can use
  // cloud_ without checking it for null.
  void SetUp() override {
    auto cloud = CloudStandIn::Start();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);
  }

  // A request to the core (or platform) API that trusts the stand-in's CA.
  Result<http::Response> Send(http::Request req, const std::string& api = "core") {
    // Only the exact name "core" picks the core port; any other value, a misspelt one included,
    // goes to the platform port.
    return SendTo(*cloud_, api == "core" ? cloud_->core_url() : cloud_->platform_url(),
                  std::move(req));
  }

  // Owned by the fixture and destroyed with it, after the test body. Threads that use it must be
  // joined before the body returns.
  std::unique_ptr<CloudStandIn> cloud_;
};

// Checks the life of a scripted reply. Two replies match the same request: the first has no times
// and so answers once, the second has times set to nullopt and answers until ClearScript.
TEST_F(CloudStandInTest, ScriptedRepliesAreSentAsGivenOnceOrUntilCleared) {
  // The body is given with its length, 6, because it holds a zero byte: built from the literal
  // alone, the string would end after "busy". The bytes above 0x7f are not valid UTF-8, which
  // shows that reason, headers and body pass through without being re-encoded.
  ASSERT_TRUE(cloud_->Script({
      {.method = "POST",
       .path = "/api/hubs",
       .status = 503,
       .reason = "Come Back L\xe4ter",
       .headers = {{"X-Rep", "1"}, {"Retry-After", "2"}, {"X-Rep", "\xe9t\xe9"}},
       .body = std::string("busy\0\xff", 6)},
      {.method = "POST",
       .path = "/api/hubs",
       .status = 201,
       .headers = {{"Content-Type", "application/json"}},
       .body = R"({"id":"h1"})",
       .times = std::nullopt},
  }));

  // This uses up the 503, the earlier of the two matching replies. The next request therefore
  // falls through to the 201.
  auto first = Send({.method = "POST", .url = "/api/hubs", .body = "{}"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->reason, "Come Back L\xe4ter");
  // Nothing is added but the length: no Content-Type, no Date, no Server.
  EXPECT_THAT(first->headers, ElementsAre(Pair("X-Rep", "1"), Pair("Retry-After", "2"),
                                          Pair("X-Rep", "\xe9t\xe9"), Pair("Content-Length", "6")));
  EXPECT_EQ(first->body, std::string("busy\0\xff", 6));

  // Several rounds show that the reply is kept, not just used second. No reason was scripted for
  // it, so the standard phrase for 201 is expected.
  for (int i = 0; i < 3; ++i) {
    auto kept = Send({.method = "POST", .url = "/api/hubs", .body = "{}"});
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->status, 201);
    EXPECT_EQ(kept->reason, "Created");
    EXPECT_EQ(kept->body, R"({"id":"h1"})");
  }

  ASSERT_TRUE(cloud_->ClearScript());
  auto cleared = Send({.method = "POST", .url = "/api/hubs", .body = "{}"});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->status, 404);
  EXPECT_EQ(cleared->Header("Content-Type"), "application/json");
  EXPECT_EQ(cleared->body, R"({"errorCode":404,"errorMessage":"no route"})");
}

// Sets up overlapping replies and then runs a table of requests against them. Where two replies
// match, the body tells which one answered, so the bodies must stay different from each other.
TEST_F(CloudStandInTest, ScriptedRepliesMatchMethodPathQueryAndAPI) {
  // Kept replies, so that every request below is judged against all of them.
  ASSERT_TRUE(cloud_->Script({
      {.method = "GET",
       .path = "/api/items",
       .query = "page=2&q=a%2Fb+c",
       .body = "page two",
       .times = std::nullopt},
      // After the one above: within one list the first match answers.
      {.method = "GET", .path = "/api/items", .body = "any query", .times = std::nullopt},
      {.api = "platform", .path = "/v1/api/items", .body = "platform only", .times = std::nullopt},
      {.method = "DELETE", .path = "/api/a%2Fb", .body = "encoded", .times = std::nullopt},
  }));
  // A later POST wins over an earlier one.
  ASSERT_TRUE(cloud_->Script(
      {.path = "/api/items", .query = "page=3", .body = "newer", .times = std::nullopt}));

  // One request and the answer expected for it. target is the path with its raw query, exactly as
  // it goes on the wire.
  struct Case {
    std::string api;
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // For example, "page=2&q=a%2Fb+c" equals the scripted query and gives "page two", while
  // "page=2&q=a/b%20c" means the same after decoding but differs as text, so it falls to the reply
  // without a query. The path follows the same rule: "/api/a%2Fb" matches and "/api/a/b" does not.
  const std::vector<Case> cases = {
      {"core", "GET", "/api/items", 200, "any query"},
      {"core", "GET", "/api/items?page=1", 200, "any query"},
      {"core", "GET", "/api/items?page=2&q=a%2Fb+c", 200, "page two"},
      // The raw query is compared as sent: the same values encoded otherwise do not match.
      {"core", "GET", "/api/items?page=2&q=a/b%20c", 200, "any query"},
      {"core", "GET", "/api/items?page=3", 200, "newer"},
      {"core", "POST", "/api/items", 404, ""},
      {"core", "GET", "/api/items/", 404, ""},
      {"core", "GET", "/v1/api/items", 404, ""},
      {"platform", "GET", "/v1/api/items", 200, "platform only"},
      // Either port when no API is named.
      {"platform", "GET", "/api/items", 200, "any query"},
      {"core", "DELETE", "/api/a%2Fb", 200, "encoded"},
      {"core", "DELETE", "/api/a/b", 404, ""},
  };
  for (const auto& c : cases) {
    // Adds the request to the failure messages of this round; the line number alone would not tell
    // which case failed.
    SCOPED_TRACE(c.api + " " + c.method + " " + c.target);
    auto res = Send({.method = c.method, .url = c.target}, c.api);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, c.status);
    // The table leaves the body empty for the 404 cases, so it is compared only where a scripted
    // reply answered.
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
    }
  }
}

// Sends three different requests and reads them back from the record. The values are chosen to
// break if anything decodes, merges, sorts or re-encodes them: escaped slashes, an empty
// parameter, a repeated one, raw bytes and a repeated header.
TEST_F(CloudStandInTest, RecordsEveryRequestByteExactInArrivalOrder) {
  // Seven bytes: a, zero, b, three bytes above 0x7f, and z. The explicit length keeps what follows
  // the zero byte, and the content-length check further down relies on it being 7.
  const std::string body("a\0b\xff\xfe\x80z", 7);
  auto res = Send({.method = "PUT",
                   .url = "/api/a%2Fb/c?x=%2F+y&empty=&x=2&raw=\xe9",
                   .headers = {{"X-Rep", "one"},
                               {"x-MiXed-Case", "caf\xe9 \xff"},
                               {"X-Rep", "two"},
                               {"Content-Type", "application/octet-stream"}},
                   .body = body});
  ASSERT_TRUE(res) << res.error();
  // The same bytes again, sent in chunks.
  res = Send({.method = "POST",
              .url = "/v1/api/upload",
              .headers = {{"Transfer-Encoding", "chunked"}},
              .body = body},
             "platform");
  ASSERT_TRUE(res) << res.error();
  res = Send({.url = "/jwks"});
  ASSERT_TRUE(res) << res.error();

  auto got = cloud_->Requests();
  ASSERT_TRUE(got) << got.error();
  // Fatal on purpose: the lines below index into the list and would read past its end if a request
  // were lacking.
  ASSERT_THAT(*got, SizeIs(3));
  const auto& put = (*got)[0];
  EXPECT_EQ(put.api, "core");
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/api/a%2Fb/c");
  EXPECT_EQ(put.query, "x=%2F+y&empty=&x=2&raw=\xe9");
  EXPECT_EQ(put.body, body);
  // The HTTP client adds headers of its own, such as Host, so only the X- ones are compared as a
  // list. Both spellings of the prefix are let through because one header was sent as
  // "x-MiXed-Case" and must come back with that spelling, in its place between the two X-Rep.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : put.headers) {
    if (h.first.starts_with("X-") || h.first.starts_with("x-")) ours.push_back(h);
  }
  EXPECT_THAT(ours, ElementsAre(Pair("X-Rep", "one"), Pair("x-MiXed-Case", "caf\xe9 \xff"),
                                Pair("X-Rep", "two")));
  EXPECT_EQ(put.Header("content-length"), "7");
  EXPECT_EQ(put.Header("Host"), cloud_->core_url().substr(std::string("https://").size()));

  const auto& chunked = (*got)[1];
  EXPECT_EQ(chunked.api, "platform");
  EXPECT_EQ(chunked.path, "/v1/api/upload");
  EXPECT_EQ(chunked.query, "");
  EXPECT_EQ(chunked.Header("Transfer-Encoding"), "chunked");
  // A chunked request states no length up front. The record shows the headers as they were sent,
  // so none is filled in, while the body is the joined content without the chunk framing.
  EXPECT_EQ(chunked.Header("Content-Length"), std::nullopt);
  EXPECT_EQ(chunked.body, body);

  EXPECT_EQ((*got)[2].method, "GET");
  EXPECT_EQ((*got)[2].path, "/jwks");
  EXPECT_EQ((*got)[2].body, "");

  // Naming an API filters the record: of the three requests only the chunked upload went to the
  // platform port.
  auto platform = cloud_->Requests("platform");
  ASSERT_TRUE(platform) << platform.error();
  ASSERT_THAT(*platform, SizeIs(1));
  EXPECT_EQ((*platform)[0].path, "/v1/api/upload");

  // Clearing empties the record, so a test can count afresh from a known point.
  ASSERT_TRUE(cloud_->ClearRequests());
  got = cloud_->Requests();
  ASSERT_TRUE(got) << got.error();
  EXPECT_THAT(*got, IsEmpty());
}

TEST_F(CloudStandInTest, WaitForRequestsReturnsOnceEnoughArrived) {
  // The requests come from a second thread after a pause, so that the wait below normally starts
  // before anything has arrived. The platform request goes first to show that it does not satisfy
  // a wait for the core API.
  std::thread sender([&] {
    std::this_thread::sleep_for(200ms);
    (void)Send({.url = "/api/late"}, "platform");
    (void)Send({.url = "/api/later"});
  });
  auto got = cloud_->WaitForRequests(1, 20s, "core");
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  sender.join();
  ASSERT_TRUE(got) << got.error();
  ASSERT_THAT(*got, SizeIs(1));
  EXPECT_EQ((*got)[0].path, "/api/later");

  // Without an API both requests count, so waiting for three gives up after 100ms with two. The
  // message must state both numbers, which tells a reader how far the wait got.
  auto short_of = cloud_->WaitForRequests(3, 100ms);
  ASSERT_FALSE(short_of);
  EXPECT_THAT(short_of.error().message(), HasSubstr("2 of 3 requests"));
}

TEST_F(CloudStandInTest, DelayedReplyHoldsTheAnswerBack) {
  // The delay is far longer than the client's 300ms, so the outcome does not hang on how fast the
  // machine is: an answer in time would mean that the delay was ignored.
  ASSERT_TRUE(cloud_->Script({.path = "/api/slow", .body = "late", .delay = 30s}));
  auto res = SendTo(*cloud_, cloud_->core_url(), {.url = "/api/slow", .timeout = 300ms});
  ASSERT_FALSE(res);
  // The kind of error matters: a refused connection or a TLS failure would also give no response,
  // but would say nothing about the delay.
  EXPECT_TRUE(errors::Is(res.error(), http::ErrTimeout));
}

// A script is taken whole or not at all. Each case posts a valid reply together with one bad one
// and expects a 400.
TEST_F(CloudStandInTest, RefusesAnInvalidScriptWhole) {
  struct Case {
    std::string what;
    ScriptedReply bad;
  };
  // Each entry breaks one rule. times of 0 is refused, unlike nullopt, which means no limit;
  // status 99 lies below the three-digit HTTP codes; and the line break in a header value would
  // otherwise smuggle a second header, X-B, into the reply.
  const std::vector<Case> cases = {
      {"relative path", {.path = "api/x"}},
      {"no times left", {.path = "/api/x", .times = 0}},
      {"status out of range", {.path = "/api/x", .status = 99}},
      {"header name with a space", {.path = "/api/x", .headers = {{"X Bad", "v"}}}},
      {"line break in a header value", {.path = "/api/x", .headers = {{"X-A", "v\r\nX-B: w"}}}},
      {"unknown API", {.api = "billing", .path = "/api/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The valid reply before the bad one is not added either.
    auto st = cloud_->Script({{.path = "/api/x", .body = "added"}, c.bad});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("status 400"));
  }
  // If any of the valid replies had been kept, this request would get a 200 with "added". One
  // request after the loop covers all the cases, since they use the same path.
  auto res = Send({.url = "/api/x"});
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 404);
}

TEST_F(CloudStandInTest, KeepsConnectionsAlive) {
  // Debian's curl asks for two URLs over one connection when the server lets it.
  auto out = platform::process::Run(
      {"curl", "--silent", "--show-error", "--cacert", cloud_->ca_file(), "--write-out",
       "%{num_connects}\n", "--output", "/dev/null", cloud_->core_url() + "/api/one", "--output",
       "/dev/null", cloud_->core_url() + "/api/two"},
      30s);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.Success()) << out->err;
  // curl's num_connects is the number of new connections a transfer needed. The first transfer
  // opens one and the second reuses it, hence 1 and then 0; a server that closed after each answer
  // would give 1 twice.
  EXPECT_EQ(out->out, "1\n0\n");
  auto got = cloud_->Requests();
  ASSERT_TRUE(got) << got.error();
  EXPECT_THAT(*got, SizeIs(2));
}

// The token pair of a sign-in or refresh answer, or an error for anything else.
struct TokenPair {
  std::string access;
  std::string refresh;
};
// Turns the three ways a sign-in can go wrong into errors: no response, a status other than 200,
// and a body without both tokens. This lets the tests write EXPECT_FALSE(SignIn(...)) for a
// refusal.
Result<TokenPair> ParsePair(const Result<http::Response>& res) {
  if (!res) return res.error();
  if (res->status != 200) return errors::Errorf("status {}: {}", res->status, res->body);
  // With exceptions off, broken JSON gives a discarded value, which is not an object. The pair
  // then stays empty and is reported below together with the body.
  auto j = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  TokenPair pair;
  if (j.is_object()) pair = {j.value("accessToken", ""), j.value("refreshToken", "")};
  if (pair.access.empty() || pair.refresh.empty()) {
    return errors::Errorf("not a token pair: {}", res->body);
  }
  return pair;
}

// Adds the calls a signed-in client makes. They go through the public API, not the harness, so the
// tests see the effect of harness commands from the client's side.
class CloudAccountsTest : public CloudStandInTest {
 protected:
  Result<TokenPair> SignIn(const std::string& email, const std::string& password) {
    return ParsePair(
        Send({.method = "POST",
              .url = "/api/auth/signin",
              .headers = {{"Content-Type", "application/json"}},
              .body = nlohmann::json{{"email", email}, {"password", password}}.dump()}));
  }
  // Sends both tokens of the pair. The access token may already have expired, which is the usual
  // reason to refresh.
  Result<TokenPair> Refresh(const TokenPair& pair) {
    return ParsePair(Send(
        {.method = "POST",
         .url = "/api/auth/refresh-token",
         .headers = {{"Content-Type", "application/json"}},
         .body =
             nlohmann::json{{"accessToken", pair.access}, {"refreshToken", pair.refresh}}.dump()}));
  }
  // Gives back the raw response instead of an error for a refusal, because the tests look at the
  // 401 and its body.
  Result<http::Response> Profile(const std::string& access_token) {
    return Send(
        {.url = "/api/users/profile", .headers = {{"Authorization", "Bearer " + access_token}}});
  }
};

TEST_F(CloudAccountsTest, DemoAccountSignsInLosesItsAccessOnCommandAndRefreshes) {
  const CloudAccount& demo = cloud_->DemoAccount();
  ASSERT_FALSE(demo.email.empty());
  ASSERT_FALSE(demo.password.empty());
  auto pair = SignIn(demo.email, demo.password);
  ASSERT_TRUE(pair) << pair.error();

  auto profile = Profile(pair->access);
  ASSERT_TRUE(profile) << profile.error();
  ASSERT_EQ(profile->status, 200) << profile->body;
  auto user = nlohmann::json::parse(profile->body);
  EXPECT_EQ(user.value("id", ""), demo.user_id);
  EXPECT_EQ(user.value("email", ""), demo.email);

  auto expired = cloud_->ExpireAccessTokens(demo.email);
  ASSERT_TRUE(expired) << expired.error();
  // The count is the number of access tokens affected, one here after a single sign-in. A test can
  // use it to be sure that there was something to expire.
  EXPECT_EQ(*expired, 1);
  profile = Profile(pair->access);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->status, 401);
  EXPECT_EQ(nlohmann::json::parse(profile->body).value("errorCode", 0), 401);

  // Expiring the access token must leave the refresh token usable, or a client could not recover
  // without the password.
  auto renewed = Refresh(*pair);
  ASSERT_TRUE(renewed) << renewed.error();
  profile = Profile(renewed->access);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->status, 200) << profile->body;
  // The refresh token is used up.
  EXPECT_FALSE(Refresh(*pair));

  auto state = cloud_->AccountState(demo.email);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->account.user_id, demo.user_id);
  // The state does not give the password back; a test that needs it takes it from DemoAccount or
  // from what AddAccount returned.
  EXPECT_EQ(state->account.password, "");
  // Tokens are listed oldest first and stay listed once they are no longer valid, so index 0 is
  // the sign-in and index 1 the refresh. Only the valid flag tells them apart in use.
  ASSERT_THAT(state->access_tokens, SizeIs(2));
  EXPECT_EQ(state->access_tokens[0].token, pair->access);
  EXPECT_FALSE(state->access_tokens[0].valid);
  EXPECT_EQ(state->access_tokens[1].token, renewed->access);
  EXPECT_TRUE(state->access_tokens[1].valid);
  ASSERT_THAT(state->refresh_tokens, SizeIs(2));
  EXPECT_FALSE(state->refresh_tokens[0].valid);
  EXPECT_TRUE(state->refresh_tokens[1].valid);
}

// Covers what a test can do to an account of its own, and checks that the demo account does not
// notice.
TEST_F(CloudAccountsTest, AddedAccountsTakeNewPasswordsRevokedTokensAndInstallations) {
  auto added = cloud_->AddAccount({.email = "a+b@example.com", .name = "A B"});
  ASSERT_TRUE(added) << added.error();
  EXPECT_FALSE(added->password.empty());
  EXPECT_EQ(added->user_id.size(), 36u);
  // Differs from the account above only in the case of one letter and is still taken, so addresses
  // are compared without regard to case.
  auto taken = cloud_->AddAccount({.email = "A+B@example.com"});
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().message(), HasSubstr("status 409"));

  auto pair = SignIn(added->email, added->password);
  ASSERT_TRUE(pair) << pair.error();
  auto installed = Send({.method = "POST",
                         .url = "/api/users/installation",
                         .headers = {{"Authorization", "Bearer " + pair->access},
                                     {"Content-Type", "application/json"}},
                         .body = R"({"installationId":"6f1c1f5e-2a51-4f4b-9d63-0d6f3c9a9e01",)"
                                 R"("platform":"hub"})"});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->status, 200) << installed->body;

  // From here on the old password is refused and the new one accepted, without a restart or a new
  // account.
  ASSERT_TRUE(cloud_->SetPassword(added->email, "new password"));
  EXPECT_FALSE(SignIn(added->email, added->password));
  ASSERT_TRUE(SignIn(added->email, "new password"));
  auto revoked = cloud_->RevokeRefreshTokens(added->email);
  ASSERT_TRUE(revoked) << revoked.error();
  // One refresh token from each of the two sign-ins that succeeded. The attempt with the old
  // password was refused and added none.
  EXPECT_EQ(*revoked, 2);
  EXPECT_FALSE(Refresh(*pair));

  auto state = cloud_->AccountState(added->email);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->account.name, "A B");
  ASSERT_THAT(state->installations, SizeIs(1));
  EXPECT_EQ(state->installations[0].id, "6f1c1f5e-2a51-4f4b-9d63-0d6f3c9a9e01");
  EXPECT_THAT(state->installations[0].json, HasSubstr(R"("platform":"hub")"));
  // The demo account is apart.
  auto demo = cloud_->AccountState(cloud_->DemoAccount().email);
  ASSERT_TRUE(demo) << demo.error();
  EXPECT_THAT(demo->access_tokens, IsEmpty());

  // A generic lambda, because the three calls return different result types. An ASSERT inside it
  // leaves only the lambda, so the later calls are still checked.
  auto unknown = [](const auto& result) {
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr("status 404"));
  };
  unknown(cloud_->ExpireAccessTokens("nobody@example.com"));
  unknown(cloud_->SetPassword("nobody@example.com", "x"));
  unknown(cloud_->AccountState("nobody@example.com"));
}

// The records a test keeps on the cloud side reach a hub's sync, and what the hub sends is
// read back as it was sent, credentials included; a refusal set by the test comes back as a
// per-record error.
TEST_F(CloudAccountsTest, SyncRecordsAreChangedAndReadBackThroughTheHarness) {
  const CloudAccount& demo = cloud_->DemoAccount();
  auto pair = SignIn(demo.email, demo.password);
  ASSERT_TRUE(pair) << pair.error();
  // Plays the hub: posts body as one sync with the signed-in token and returns the parsed answer.
  // The return type is spelled out because the body returns both errors and JSON, which could not
  // be deduced as one type.
  auto sync = [&](const nlohmann::json& body) -> Result<nlohmann::json> {
    TAMBLO_ASSIGN_OR_RETURN(auto res, Send({.method = "POST",
                                            .url = "/api/v2/sync",
                                            .headers = {{"Authorization", "Bearer " + pair->access},
                                                        {"Content-Type", "application/json"}},
                                            .body = body.dump()}));
    if (res.status != 200) return errors::Errorf("status {}: {}", res.status, res.body);
    return nlohmann::json::parse(res.body);
  };
  const std::string device_id = "6f1c1f5e-2a51-4f4b-9d63-0d6f3c9a9e01";
  const std::string channel_id = "0b8e2a1c-52e7-4c1e-a5a4-3f0d7e6c2b10";

  // The ID is in upper case here, while the hub below sends it in lower case. Both must mean the
  // same device: the device list later holds one record, not two, under the lower-case ID.
  ASSERT_TRUE(cloud_->PutRecord(demo.email, "devices",
                                R"({"id":"6F1C1F5E-2A51-4F4B-9D63-0D6F3C9A9E01","name":"Porch"})"));
  // The extra pair of braces around each record matters: it makes a list holding one object, where
  // one pair fewer would make the object itself.
  auto first = sync({{"timestamp", 0},
                     {"channels", {{{"id", channel_id}, {"deviceId", device_id}}}},
                     {"devices", {{{"id", device_id}, {"name", "Porch"}, {"password", "pw 1"}}}}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["deviceIds"], nlohmann::json::array({device_id}));
  EXPECT_EQ((*first)["channelIds"], nlohmann::json::array({channel_id}));
  EXPECT_EQ((*first)["errors"], nlohmann::json::array());

  auto channels = cloud_->Records(demo.email, "channels");
  ASSERT_TRUE(channels) << channels.error();
  ASSERT_THAT(*channels, SizeIs(1));
  EXPECT_EQ((*channels)[0].id, channel_id);
  // Compared as parsed JSON, so the order of the keys does not count.
  EXPECT_EQ(nlohmann::json::parse((*channels)[0].json),
            nlohmann::json({{"id", channel_id}, {"deviceId", device_id}}));
  auto devices = cloud_->Records(demo.email, "devices");
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_THAT(*devices, SizeIs(1));
  EXPECT_EQ((*devices)[0].id, device_id);
  EXPECT_THAT((*devices)[0].json, HasSubstr(R"("password":"pw 1")"));

  ASSERT_TRUE(cloud_->DeleteRecord(demo.email, "devices", device_id));
  // The refusal is set before the second sync and concerns that one channel only. The sync as a
  // whole still answers 200 and carries the 409 in its errors list.
  ASSERT_TRUE(cloud_->RefuseRecord(demo.email, "channels", channel_id, 409, "in use"));
  auto second = sync({{"timestamp", (*first)["timestamp"]},
                      {"channels", {{{"id", channel_id}, {"name", "Main"}}}}});
  ASSERT_TRUE(second) << second.error();
  // The device was deleted on the cloud side since the first sync, so its ID is gone from the
  // answer.
  EXPECT_EQ((*second)["deviceIds"], nlohmann::json::array());
  ASSERT_EQ((*second)["errors"].size(), 1u) << second->dump();
  EXPECT_EQ((*second)["errors"][0].value("errorCode", 0), 409);
  EXPECT_EQ((*second)["errors"][0].value("errorMessage", ""), "in use");
  channels = cloud_->Records(demo.email, "channels");
  ASSERT_TRUE(channels) << channels.error();
  ASSERT_THAT(*channels, SizeIs(1));
  // A refused change must not be stored either: the channel is still there, without the new name.
  EXPECT_THAT((*channels)[0].json, Not(HasSubstr("Main")));
  ASSERT_TRUE(cloud_->ClearRefusal(demo.email, "channels", channel_id));

  auto fails = [](const auto& status, const char* what) {
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), HasSubstr(what));
  };
  // Unknown things give 404: a kind of record that does not exist, a device already deleted, a
  // refusal already cleared, an account nobody added. A record without an ID is a malformed
  // request and gives 400.
  fails(
      cloud_->PutRecord(demo.email, "cameras", R"({"id":"6f1c1f5e-2a51-4f4b-9d63-0d6f3c9a9e01"})"),
      "status 404");
  fails(cloud_->PutRecord(demo.email, "hubs", R"({"name":"no ID"})"), "status 400");
  fails(cloud_->DeleteRecord(demo.email, "devices", device_id), "status 404");
  fails(cloud_->ClearRefusal(demo.email, "channels", channel_id), "status 404");
  fails(cloud_->Records("nobody@example.com", "hubs"), "status 404");
}

// A hub dialling the command channel with the platform's client over verified TLS: refused
// without a valid token, answered on its handshake and its alert, reached by the commands the
// test sends, and what it sent read back.
TEST_F(CloudAccountsTest, CommandChannelCarriesCommandsBothWaysThroughTheHarness) {
  const CloudAccount& demo = cloud_->DemoAccount();
  auto pair = SignIn(demo.email, demo.password);
  ASSERT_TRUE(pair) << pair.error();
  // The command channel shares the core API's host and port; only the scheme changes from https to
  // wss.
  const std::string url = "wss://" +
                          cloud_->core_url().substr(std::string_view("https://").size()) +
                          "/api/hub/commands";
  auto dial = [&](const std::string& token) {
    http::DialOptions options{.ca_file = cloud_->ca_file(), .connect_timeout = 20s};
    options.headers.Add("Authorization", "Bearer " + token);
    return http::DialWebSocket(Context(), url, options);
  };
  auto refused = dial("not-a-token");
  ASSERT_FALSE(refused);
  // The refusal has to come as an HTTP answer to the WebSocket upgrade, with a status the hub can
  // act on. Other dial errors, such as a failed TLS check, do not have this type.
  const auto* answer = errors::As<http::HandshakeRefused>(refused.error());
  ASSERT_NE(answer, nullptr) << refused.error();
  EXPECT_EQ(answer->status, 401);
  EXPECT_FALSE(cloud_->SendCommand(demo.email, "Sync")) << "no hub is connected yet";

  auto ws = dial(pair->access);
  ASSERT_TRUE(ws) << ws.error();
  // Returns the next message that is not a type 6 record, since one of those may arrive between
  // two awaited answers. A failed read comes back as text, so it shows up in the comparison, and
  // the check after closing can look for it.
  auto next_record = [&]() -> std::string {
    for (;;) {
      auto msg = (*ws)->Read(20s);
      if (!msg) return "read failed: " + msg.error().message();
      if (msg->data != "{\"type\":6}\x1e") return msg->data;
    }
  };
  // The protocol handshake comes first and is answered with an empty object. Each record ends with
  // the byte 0x1e, which is part of the text compared here.
  ASSERT_TRUE((*ws)->WriteText("{\"protocol\":\"json\",\"version\":1}\x1e"));
  EXPECT_EQ(next_record(), "{}\x1e");
  ASSERT_TRUE(cloud_->WaitForCommandConnection(demo.email, 20s));

  auto sent = cloud_->SendCommand(demo.email, "Sync");
  ASSERT_TRUE(sent) << sent.error();
  // The number of connections the command was sent to. Without arguments the record carries an
  // empty list, as the next line shows.
  EXPECT_EQ(*sent, 1);
  EXPECT_EQ(next_record(), "{\"type\":1,\"target\":\"Sync\",\"arguments\":[]}\x1e");
  ASSERT_TRUE(cloud_->SendCommand(demo.email, "Other", R"(["a",2])"));
  EXPECT_EQ(next_record(), "{\"type\":1,\"target\":\"Other\",\"arguments\":[\"a\",2]}\x1e");
  EXPECT_FALSE(cloud_->SendCommand(demo.email, "Sync", "{}")) << "arguments are a list";

  const std::string alert =
      R"({"arguments":["cam-1"],"invocationId":"motionDetected-1","target":"motionDetected","type":1})";
  ASSERT_TRUE((*ws)->WriteText(alert + "\x1e"));
  // The alert carries an invocationId, and the answer repeats it so that the hub can tell which of
  // its calls was completed.
  EXPECT_EQ(next_record(), "{\"type\":3,\"invocationId\":\"motionDetected-1\"}\x1e");
  auto records = cloud_->CommandChannelRecords(demo.email);
  ASSERT_TRUE(records) << records.error();
  // Only what the hub sent is listed, in order and without the closing 0x1e. The commands sent to
  // it and the answers are not part of it.
  EXPECT_THAT(*records, ElementsAre(R"({"protocol":"json","version":1})", alert));

  auto closed = cloud_->CloseCommandConnections(demo.email);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, 1);
  EXPECT_THAT(next_record(), HasSubstr("read failed"));
  auto connections = cloud_->CommandConnections(demo.email);
  ASSERT_TRUE(connections) << connections.error();
  // A closed connection stays in the list with open set to false, while the dial refused with 401
  // never became one. The wait below counts open connections only and so runs out.
  ASSERT_THAT(*connections, SizeIs(1));
  EXPECT_FALSE((*connections)[0].open);
  EXPECT_FALSE(cloud_->WaitForCommandConnection(demo.email, 100ms));
}

// A hub (token in the header) and a viewer (an issued token in the query, as a browser sends
// it) on the signalling hub over verified TLS: the offer relayed with its source, the hub
// waited for, configured and cut off, and what each sent read back.
TEST_F(CloudAccountsTest, SignalingHubRelaysBetweenPeersThroughTheHarness) {
  const CloudAccount& demo = cloud_->DemoAccount();
  auto pair = SignIn(demo.email, demo.password);
  ASSERT_TRUE(pair) << pair.error();
  // Issues a second token for the same account without another sign-in, so that hub and viewer can
  // be told apart by their tokens.
  auto viewer_token = cloud_->IssueAccessToken(demo.email);
  ASSERT_TRUE(viewer_token) << viewer_token.error();
  EXPECT_NE(*viewer_token, pair->access);
  EXPECT_FALSE(cloud_->IssueAccessToken("nobody@example.com"));

  const std::string handshake = "{\"protocol\":\"json\",\"version\":1}\x1e";
  // Dials, sends the handshake and registers under peer_id, without reading any answer. An empty
  // header_token leaves the Authorization header out, so that the token in the query is the only
  // one sent.
  auto peer = [&](const std::string& url, const std::string& header_token,
                  const std::string& peer_id) -> Result<std::shared_ptr<http::WebSocket>> {
    http::DialOptions options{.ca_file = cloud_->ca_file(), .connect_timeout = 20s};
    if (!header_token.empty()) options.headers.Add("Authorization", "Bearer " + header_token);
    TAMBLO_ASSIGN_OR_RETURN(auto ws, http::DialWebSocket(Context(), url, options));
    TAMBLO_RETURN_IF_ERROR(ws->WriteText(handshake));
    TAMBLO_RETURN_IF_ERROR(ws->WriteText(R"({"type":1,"target":"registerClient","arguments":[")" +
                                         peer_id + "\"]}\x1e"));
    return ws;
  };
  // Also skips the empty object that answers the handshake, because peer() does not read it.
  // Otherwise the first record expected from the hub would be that answer and not the offer.
  auto next_record = [](http::WebSocket& ws) -> std::string {
    for (;;) {
      auto msg = ws.Read(20s);
      if (!msg) return "read failed: " + msg.error().message();
      if (msg->data != "{\"type\":6}\x1e" && msg->data != "{}\x1e") return msg->data;
    }
  };

  EXPECT_FALSE(cloud_->WaitForSignalingPeer("hub-1", 100ms)) << "nobody registered yet";
  auto hub = peer(cloud_->signaling_url(), pair->access, "hub-1");
  ASSERT_TRUE(hub) << hub.error();
  // peer() returns as soon as the registration is written, not when it has been handled. The wait
  // closes that gap: an offer sent earlier could find nobody under "hub-1".
  auto registered = cloud_->WaitForSignalingPeer("hub-1", 20s);
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(registered->account, demo.email);
  EXPECT_FALSE(peer(cloud_->signaling_url() + "?access_token=nope", "", "viewer-1"));
  auto viewer = peer(cloud_->signaling_url() + "?access_token=" + *viewer_token, "", "viewer-1");
  ASSERT_TRUE(viewer) << viewer.error();
  ASSERT_TRUE(cloud_->WaitForSignalingPeer("viewer-1", 20s));

  const std::string offer =
      R"({"type":1,"target":"exchangeSdp","arguments":[{"targetPeerId":"hub-1",)"
      R"("channelId":"p-1","sdp":{"sdp":"v=0\r\n","type":"offer"}}]})";
  ASSERT_TRUE((*viewer)->WriteText(offer + "\x1e"));
  // The relay rewrites the envelope: targetPeerId is dropped and sourcePeerId names the sender, so
  // the hub knows whom to answer. The session description itself arrives unchanged, its escaped
  // line break included.
  EXPECT_EQ(next_record(**hub),
            R"({"type":1,"target":"exchangeSdp","arguments":[{"sdp":{"sdp":"v=0\r\n",)"
            R"("type":"offer"},"channelId":"p-1","sourcePeerId":"viewer-1"}]})"
            "\x1e");
  auto peers = cloud_->SignalingPeers();
  ASSERT_TRUE(peers) << peers.error();
  ASSERT_THAT(*peers, SizeIs(2));
  EXPECT_EQ((*peers)[0].peer_id, "hub-1");
  EXPECT_EQ((*peers)[1].peer_id, "viewer-1");
  EXPECT_EQ((*peers)[1].connection, 2);

  ASSERT_TRUE(cloud_->PushWebRTCConfig("hub-1", R"([{"urls":["stun:127.0.0.1:3478"]}])"));
  EXPECT_EQ(next_record(**hub),
            R"({"type":1,"target":"webRTCConfig","arguments":[{"iceServers":[{"urls":)"
            R"(["stun:127.0.0.1:3478"]}]}]})"
            "\x1e");
  EXPECT_FALSE(cloud_->PushWebRTCConfig("hub-1", R"([{"urls":["stun:192.0.2.1:3478"]}])"))
      << "only servers on this machine";
  EXPECT_FALSE(cloud_->PushWebRTCConfig("hub-1", "{}")) << "a list of servers";
  EXPECT_FALSE(cloud_->PushWebRTCConfig("nobody"));

  auto records = cloud_->SignalingRecords("viewer-1");
  ASSERT_TRUE(records) << records.error();
  // The records are kept without the closing 0x1e, which is why the last character of the
  // handshake is cut off here. The offer is listed as the viewer wrote it, not as it was relayed.
  EXPECT_THAT(
      *records,
      ElementsAre(handshake.substr(0, handshake.size() - 1),
                  R"({"type":1,"target":"registerClient","arguments":["viewer-1"]})", offer));

  const std::string servers =
      R"([{"credential":"c","urls":["turn:127.0.0.1:3478"],"username":"u"}])";
  ASSERT_TRUE(cloud_->SetICEServers(demo.email, servers));
  auto config =
      Send({.url = "/api/config", .headers = {{"Authorization", "Bearer " + pair->access}}});
  ASSERT_TRUE(config) << config.error();
  // Servers set for the account appear in the configuration that a client of this account fetches
  // over HTTPS, credentials included.
  EXPECT_EQ(nlohmann::json::parse(config->body)["webRTC"]["iceServers"],
            nlohmann::json::parse(servers));
  EXPECT_FALSE(cloud_->SetICEServers(demo.email, R"([{"urls":["stun:stun.example.com"]}])"));

  ASSERT_TRUE(cloud_->CloseSignalingPeer("hub-1"));
  EXPECT_THAT(next_record(**hub), HasSubstr("read failed"));
  EXPECT_FALSE(cloud_->CloseSignalingPeer("hub-1")) << "no longer registered";
  auto connections = cloud_->SignalingConnections();
  ASSERT_TRUE(connections) << connections.error();
  // As on the command channel, a connection that was cut off stays listed as not open. Closing one
  // peer leaves the other connected.
  ASSERT_THAT(*connections, SizeIs(2));
  EXPECT_EQ((*connections)[0].peer_id, "hub-1");
  EXPECT_FALSE((*connections)[0].open);
  EXPECT_TRUE((*connections)[1].open);
}

TEST_F(CloudStandInTest, UpdateServerAnswersThePublishedManifestAndArtifactUntilCleared) {
  TempDir dir("cloud_update");
  const auto file = dir.path() / "tamblo-hub_1.2.0_amd64.deb";
  WriteFile(file, "tamblo hub 1.2.0\n");
  // The SHA-256 of the 17 bytes written above. Changing the text of the file means changing this
  // value and the expected Content-Length too.
  constexpr char kDigest[] = "fa6ecca3fcc5de130a1c26b7c78f37d206b295a3da2d4672fd8d9f3a03e1dc1c";
  // Takes a path on the update server or a full URL, since a release can announce its artifact
  // either way.
  auto get = [&](const std::string& url) {
    return SendTo(*cloud_, url.starts_with("https://") ? "" : cloud_->update_url(), {.url = url});
  };
  const std::string manifest_path = "/updates/stable/latest/manifest.json";
  auto before = get(manifest_path);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->status, 404);

  // Channel, platform and filename are left out: the result is the stable channel, linux-amd64 and
  // the name of the file on disk, as the expected URL shows.
  auto published = cloud_->PublishUpdate({.version = "1.2.0",
                                          .commit_sha = std::string(40, 'c'),
                                          .released_at = "2026-12-01T10:00:00Z",
                                          .file = file.string()});
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->sha256, kDigest);
  EXPECT_EQ(published->announced_sha256, kDigest);
  EXPECT_EQ(published->url, "/artifacts/stable/1.2.0/linux-amd64/tamblo-hub_1.2.0_amd64.deb");
  auto manifest = get(manifest_path);
  ASSERT_TRUE(manifest) << manifest.error();
  ASSERT_EQ(manifest->status, 200) << manifest->body;
  EXPECT_EQ(nlohmann::json::parse(manifest->body),
            (nlohmann::json{{"version", "1.2.0"},
                            {"channel", "stable"},
                            {"released_at", "2026-12-01T10:00:00Z"},
                            {"commit_sha", std::string(40, 'c')},
                            {"platforms",
                             {{"linux-amd64",
                               {{"filename", "tamblo-hub_1.2.0_amd64.deb"},
                                {"url", published->url},
                                {"sha256", kDigest}}}}}}));
  // The harness returns the manifest it published, so a test can compare or sign it without
  // fetching it.
  EXPECT_EQ(nlohmann::json::parse(published->manifest_json), nlohmann::json::parse(manifest->body));
  auto artifact = get(published->url);
  ASSERT_TRUE(artifact) << artifact.error();
  EXPECT_EQ(artifact->status, 200);
  EXPECT_EQ(artifact->Header("Content-Length"), "17");
  EXPECT_EQ(artifact->body, "tamblo hub 1.2.0\n");

  // A tampered release on another platform, announced absolute, served without a length.
  auto tampered = cloud_->PublishUpdate({.version = "1.2.0",
                                         .platform = "linux-arm64",
                                         .file = file.string(),
                                         .filename = "hub.deb",
                                         .absolute_url = true,
                                         .wrong_sha256 = true,
                                         .content_length = false});
  ASSERT_TRUE(tampered) << tampered.error();
  EXPECT_EQ(tampered->sha256, kDigest);
  // sha256 stays the real digest of the file, while announced_sha256, the one a client is told,
  // differs. A test of a client's check can therefore use both values.
  EXPECT_NE(tampered->announced_sha256, kDigest);
  EXPECT_EQ(tampered->url, cloud_->update_url() + "/artifacts/stable/1.2.0/linux-arm64/hub.deb");
  auto unsized = get(tampered->url);
  ASSERT_TRUE(unsized) << unsized.error();
  // With content_length off, the client learns the end of the body some other way and must still
  // receive all of it.
  EXPECT_EQ(unsized->Header("Content-Length"), std::nullopt);
  EXPECT_EQ(unsized->body, "tamblo hub 1.2.0\n");

  auto recorded = cloud_->Requests("update");
  ASSERT_TRUE(recorded) << recorded.error();
  std::vector<std::string> paths;
  for (const auto& r : *recorded) paths.push_back(r.path);
  // The update server's requests are recorded like those of the APIs, under the name "update", and
  // the 404 before publishing counts too. The last entry is a path without the host, although it
  // was fetched by its full URL.
  EXPECT_THAT(paths, ElementsAre(manifest_path, manifest_path, published->url,
                                 "/artifacts/stable/1.2.0/linux-arm64/hub.deb"));

  // A file that does not exist makes publishing fail at once, instead of announcing a release that
  // could not be downloaded.
  EXPECT_FALSE(cloud_->PublishUpdate({.version = "1.3.0", .file = (dir.path() / "none").string()}));
  ASSERT_TRUE(cloud_->ClearUpdates());
  auto cleared = get(manifest_path);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->status, 404);
}

TEST(CloudStandInSideBySideTest, TwoStandInsHaveTheirOwnPortsCAsAndRecords) {
  auto a = CloudStandIn::Start();
  ASSERT_TRUE(a) << a.error();
  auto b = CloudStandIn::Start();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE((*a)->core_url(), (*b)->core_url());
  EXPECT_NE((*a)->platform_url(), (*b)->platform_url());
  EXPECT_NE((*a)->admin_url(), (*b)->admin_url());
  EXPECT_NE(ReadFile((*a)->ca_file()), ReadFile((*b)->ca_file()));

  for (auto* cloud : {a->get(), b->get()}) {
    auto res =
        SendTo(*cloud, cloud->platform_url(), {.url = "/v1/api/" + std::to_string(cloud->pid())});
    ASSERT_TRUE(res) << res.error();
  }
  for (auto* cloud : {a->get(), b->get()}) {
    auto got = cloud->Requests();
    ASSERT_TRUE(got) << got.error();
    ASSERT_THAT(*got, SizeIs(1));
    EXPECT_EQ((*got)[0].path, "/v1/api/" + std::to_string(cloud->pid()));
  }

  const std::string dir = (*a)->state_dir();
  (*a)->Stop();
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The other one still answers.
  auto res = SendTo(**b, (*b)->core_url(), {.url = "/api/still"});
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 404);
}

// Uses one folder for three starts: the first creates the CA, the second must find it again, and
// the third meets a damaged file.
TEST(CloudStandInStateTest, ReusesValidCertificatesAndReplacesBrokenOnes) {
  TempDir dir("cloud_state");
  std::string first_ca;
  {
    auto cloud = CloudStandIn::Start({.state_dir = dir.path().string()});
    ASSERT_TRUE(cloud) << cloud.error();
    first_ca = ReadFile((*cloud)->ca_file());
  }
  ASSERT_FALSE(first_ca.empty());
  // A clean stop keeps the folder but takes its ready.json away.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ready.json"));
  {
    auto cloud = CloudStandIn::Start({.state_dir = dir.path().string()});
    ASSERT_TRUE(cloud) << cloud.error();
    EXPECT_EQ(ReadFile((*cloud)->ca_file()), first_ca);
  }
  WriteFile(dir.path() / "server.pem", "not a certificate");
  auto cloud = CloudStandIn::Start({.state_dir = dir.path().string()});
  ASSERT_TRUE(cloud) << cloud.error();
  // One damaged file replaces the whole set, the CA included. The request below then proves that
  // the new CA and the new server certificate belong together, since it verifies one with the
  // other.
  EXPECT_NE(ReadFile((*cloud)->ca_file()), first_ca);
  auto res = SendTo(**cloud, (*cloud)->core_url(), {.url = "/api/x"});
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 404);
}

// Covers a restart in the middle of a test: a client that holds a URL and a token must be able to
// carry on as if the service had only been away.
TEST(CloudStandInStateTest, StartedAgainOnItsFolderAndPortsItKnowsTheAccountsOfBefore) {
  TempDir dir("cloud_state");
  auto cloud = CloudStandIn::Start({.state_dir = dir.path().string()});
  ASSERT_TRUE(cloud) << cloud.error();
  // A copy, not a reference as in the other tests, so that the values from before the restart can
  // be compared with those after it.
  const CloudAccount demo = (*cloud)->DemoAccount();
  auto signed_in =
      SendTo(**cloud, (*cloud)->core_url(),
             {.method = "POST",
              .url = "/api/auth/signin",
              .headers = {{"Content-Type", "application/json"}},
              .body = nlohmann::json{{"email", demo.email}, {"password", demo.password}}.dump()});
  ASSERT_TRUE(signed_in) << signed_in.error();
  const std::string token =
      nlohmann::json::parse(signed_in->body, nullptr, false).value("accessToken", "");
  ASSERT_FALSE(token.empty()) << signed_in->body;
  constexpr char kPorch[] = R"({"id":"6f1c1f5e-2a51-4f4b-9d63-0d6f3c9a9e01","name":"Porch"})";
  ASSERT_TRUE((*cloud)->PutRecord(demo.email, "devices", kPorch));
  const std::string core_url = (*cloud)->core_url();
  const std::string admin_url = (*cloud)->admin_url();
  const std::string update_url = (*cloud)->update_url();
  (*cloud)->Stop();

  // Restarting gives the options for a start on the same folder and ports. It is called after
  // Stop, when the ports are free to be bound again.
  auto again = CloudStandIn::Start((*cloud)->Restarting());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->core_url(), core_url);
  EXPECT_EQ((*again)->admin_url(), admin_url);
  EXPECT_EQ((*again)->update_url(), update_url);
  EXPECT_EQ((*again)->DemoAccount().user_id, demo.user_id);
  EXPECT_EQ((*again)->DemoAccount().password, demo.password);
  // The token was issued before the restart and no new sign-in took place, so a 200 shows that
  // sessions are kept as well as accounts.
  auto profile =
      SendTo(**again, (*again)->core_url(),
             {.url = "/api/users/profile", .headers = {{"Authorization", "Bearer " + token}}});
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->status, 200) << profile->body;
  auto records = (*again)->Records(demo.email, "devices");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  // The record put in before the restart is still there with the same content; the order of its
  // keys does not matter.
  EXPECT_EQ(nlohmann::json::parse((*records)[0].json), nlohmann::json::parse(kPorch));
}

TEST(CloudStandInStartTest, AFailedStartReportsTheProgramsStderr) {
  TempDir dir("cloud_state");
  // A state folder that is a file: the program cannot keep its certificates there.
  const std::string file = dir.Sub("file");
  // An empty file takes the place of the folder, so the program cannot create anything below that
  // path and exits.
  WriteFile(file, "");
  auto cloud = CloudStandIn::Start({.state_dir = file});
  ASSERT_FALSE(cloud);
  // The error must carry both the exit status and what the program wrote to stderr. Without the
  // second part, a failed start would give no hint of its cause.
  EXPECT_THAT(cloud.error().message(), HasSubstr("exited (exit status 1)"));
  EXPECT_THAT(cloud.error().message(), HasSubstr("its stderr: \"cloud stand-in: "));
}

}  // namespace
}  // namespace tamblo::testing::peers
