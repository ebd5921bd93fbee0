#include "hub/services/auth_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <thread>

#include "hub/clients/core_api/core_api.gen.h"
#include "hub/clients/middleware/standard_headers.h"
#include "hub/clients/runtime/client.h"
#include "hub/models/errors.h"
#include "hub/repositories/auth_repository.h"
#include "hub/services/services_test_util.h"
#include "hub/utils/jwt.h"
#include "platform/httpclient/test_server.h"
#include "testing/log_capture.h"
#include "testing/peers/cloud.h"
#include "testing/testing.h"

namespace tamblo::services {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::peers::CloudAccount;
using testing::peers::CloudStandIn;
using testing::peers::RecordedRequest;
using testing::peers::ScriptedReply;

// Records what a sign-in announces on the bus.
struct Announcements {
  // Guards seen, which the bus handler appends to while a test may be polling it.
  std::mutex mu;
  std::vector<notifications::UserLoggedInPayload> seen;
  // Returns a copy made under the lock, so a caller can walk the list while further events arrive.
  std::vector<notifications::UserLoggedInPayload> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// A sync that counts its runs.
class CountingSync final : public SyncService {
 public:
  // Counts the runs asked for without force and fails each time, so a sign-in that succeeds with
  // this sync shows that a failed sync does not fail it.
  Status Sync(const Context&, bool force) override {
    if (!force) ++runs;
    return errors::New("offline");
  }
  void StartListeners(const Context&) override {}
  // Atomic because the service runs the sync in the background while the test thread reads the
  // count.
  std::atomic<int> runs{0};
};

// Accepts connections on 127.0.0.1 and closes each at once: a cloud that drops every call.
class DroppingServer {
 public:
  // Port 0 lets the system pick a free port, which is read back from the bound acceptor. The first
  // accept is queued before the thread starts, since io_.run() returns at once when it has no
  // work.
  DroppingServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::jthread([this] { io_.run(); });
  }
  // The accept loop re-arms itself, so run() would not return by itself; without stop() the join
  // in the thread's destructor would wait forever.
  ~DroppingServer() { io_.stop(); }
  int port() const { return port_; }

 private:
  void Accept() {
    // Each accepted socket is closed unread and the next accept queued. An error ends the chain,
    // after which run() has no more work.
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      s.close();
      Accept();
    });
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::jthread thread_;  // last: joined before the rest goes
};

// The paths of requests, "METHOD /path".
std::vector<std::string> Calls(const std::vector<RecordedRequest>& requests) {
  // Keeps the order in which the requests were recorded, so that tests can compare whole call
  // sequences.
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

// The service over a fresh store, talking to one cloud stand-in shared by the suite (each test
// signs in with accounts of its own), or to a closed port for a cloud that cannot be reached.
class AuthServiceTest : public services_testing::ServicesStoreTest {
 protected:
  // A failed start returns from here with cloud_ still null; the check in SetUp then fails each
  // test before it uses the pointer.
  static void SetUpTestSuite() {
    auto started = CloudStandIn::Start();
    ASSERT_TRUE(started) << started.error();
    cloud_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    ServicesStoreTest::SetUp();
    ASSERT_NE(cloud_, nullptr);
    ASSERT_TRUE(cloud_->ClearRequests());
    ASSERT_TRUE(cloud_->ClearScript());
    auths_ = repositories::NewAuthRepository(db_);
    // Starts empty, so a test can read an empty string as "no cloud token held".
    tokens_ = clients::middleware::NewTokenStore("");
    bus_ = notifications::NewNotifier();
    // The handler captures the fixture, so the bus has to be closed before the fixture goes;
    // TearDown does that. The any_cast throws if the event carries another payload type.
    bus_->Subscribe({notifications::EventUserLoggedIn}, [this](const notifications::Event& e) {
      std::lock_guard lock(announced_.mu);
      announced_.seen.push_back(std::any_cast<notifications::UserLoggedInPayload>(e.Payload));
    });
    sync_ = std::make_shared<CountingSync>();
    // Comes after the repositories, token store, bus and sync, since Build copies those pointers
    // into the service as they are at that moment.
    service_ = Build(cloud_->core_url());
    // Every test signs in with an account of its own.
    static int n = 0;
    auto added = cloud_->AddAccount({.email = "owner" + std::to_string(++n) + "@example.com",
                                     .password = "correct horse",
                                     .name = "Owner"});
    ASSERT_TRUE(added) << added.error();
    owner_ = *added;
  }

  void TearDown() override {
    // The service goes before the bus: its destructor cancels and joins the background sync, so
    // none of its work is still running when the bus closes. The result of Close is dropped, as
    // some tests have already closed the bus themselves.
    service_.reset();
    if (bus_ != nullptr) (void)bus_->Close(std::chrono::seconds(5));
    ServicesStoreTest::TearDown();
  }

  // A service whose cloud clients talk to base_url, each call given timeout.
  std::shared_ptr<AuthService> Build(const std::string& base_url,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    namespace runtime = clients::runtime;
    auto core = clients::core_api::NewClientWithResponses(
        base_url, {runtime::WithHTTPClient(
                       runtime::NewHTTPSender({.ca_file = cloud_->ca_file(), .timeout = timeout})),
                   runtime::WithRequestEditorFn(clients::middleware::BearerTokenEditor(tokens_))});
    EXPECT_TRUE(core) << core.error();
    AuthServiceDeps deps;
    // Each service built here gets the same session, repositories, token store, bus and sync. That
    // is how a hub claimed through one service can be used through another with a different cloud
    // address.
    deps.session = session_;
    deps.auths = auths_;
    deps.users = users_;
    deps.client = clients::NewAuthClient(*core);
    deps.tokens = tokens_;
    deps.user_service = NewUserService(session_, users_, clients::NewUserClient(*core));
    deps.sync = sync_;
    deps.bus = bus_;
    deps.analytics = analytics_;
    deps.key_dir = keys_.path();
    // The service keeps a plain pointer, so clock_ has to outlive it; services made inside a test
    // end with the test body, and service_ is reset in TearDown.
    deps.clock = &clock_;
    return NewAuthService(std::move(deps));
  }

  // A service whose cloud cannot be reached (nothing listens on the port).
  std::shared_ptr<AuthService> BuildOffline() {
    int port = 0;
    {
      // The server is opened just to learn a free port. It closes at the end of the inner block,
      // before the address is used, so that connections to it are refused.
      platform::http::testing::TestServer closed;
      port = closed.port();
    }
    return Build("https://localhost:" + std::to_string(port));
  }

  // Gives nullopt both for a missing record and for a failed read, but a failed read also fails
  // the test. EXPECT is used because the ASSERT macros need a function that returns void.
  std::optional<models::Auth> StoredAuth() {
    auto got = auths_->Get(ctx_);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::nullopt;
  }

  // Signs the owner in for the first time.
  std::string Claim() {
    // Leaves behind what later steps build on: the user row with its password hash, the auth
    // record and the cloud token in tokens_. On failure the test is marked failed and goes on with
    // an empty token.
    auto token = service_->LocalLogin(ctx_, owner_.email, owner_.password);
    EXPECT_TRUE(token) << token.error();
    return token ? *token : "";
  }

  // Lists the requests since the last ClearRequests, so tests clear after Claim to leave out its
  // sign-in and profile read.
  std::vector<std::string> CoreCalls() {
    auto got = cloud_->Requests("core");
    EXPECT_TRUE(got) << got.error();
    return got ? Calls(*got) : std::vector<std::string>{};
  }

  static CloudStandIn* cloud_;
  Context ctx_;
  // Moves only when a test advances it, which fixes the issue times of the local tokens.
  FakeClock clock_;
  ::tamblo::testing::TempDir keys_{"auth_keys"};
  std::shared_ptr<repositories::AuthRepository> auths_;
  std::shared_ptr<clients::middleware::TokenStore> tokens_;
  std::shared_ptr<notifications::Notifier> bus_;
  std::shared_ptr<CountingSync> sync_;
  Announcements announced_;
  std::shared_ptr<AuthService> service_;
  CloudAccount owner_;
};

// A static data member that is not inline needs this one definition outside the class.
CloudStandIn* AuthServiceTest::cloud_ = nullptr;

TEST_F(AuthServiceTest, TheFirstSignInClaimsTheHubThroughTheCloud) {
  const std::string token = Claim();

  // The local token names the account and is the one the local API accepts.
  auto subject = utils::VerifyLocalJWT(token, keys_.path(), clock_);
  ASSERT_TRUE(subject) << subject.error();
  EXPECT_EQ(*subject, owner_.user_id);
  auto auth = StoredAuth();
  ASSERT_TRUE(auth.has_value());
  // The stored copy has to equal the returned token, because the local API accepts only the one in
  // the auth record.
  EXPECT_EQ(auth->LocalAccessToken, token);

  // The cloud tokens are the stand-in's live ones, also in the token store.
  auto state = cloud_->AccountState(owner_.email);
  ASSERT_TRUE(state) << state.error();
  // A fresh account with one sign-in has exactly one access token; the check also guards the index
  // 0 used next.
  ASSERT_EQ(state->access_tokens.size(), 1u);
  EXPECT_EQ(auth->AccessToken, state->access_tokens[0].token);
  EXPECT_EQ(auth->RefreshToken, state->refresh_tokens[0].token);
  EXPECT_EQ(tokens_->Get(), state->access_tokens[0].token);

  // The profile was fetched with that token and stored with a bcrypt hash of the password.
  EXPECT_THAT(CoreCalls(), ElementsAre("POST /api/auth/signin", "GET /api/users/profile"));
  auto profile = cloud_->Requests("core");
  // Guards the index 1 below, which is the profile read.
  ASSERT_TRUE(profile && profile->size() == 2);
  EXPECT_EQ((*profile)[1].Header("Authorization"), "Bearer " + state->access_tokens[0].token);
  auto user = users_->GetCurrentUser(ctx_);
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->ID, owner_.user_id);
  ASSERT_TRUE(user->Password.has_value());
  // The prefix names the bcrypt variant 2b and a cost of 10, which is kPasswordHashCost.
  EXPECT_THAT(*user->Password, ::testing::StartsWith("$2b$10$"));
  EXPECT_TRUE(repositories::CheckBcryptPassword(owner_.password, *user->Password));

  EXPECT_THAT(analytics_->Names(), ElementsAre("user_login"));
  EXPECT_EQ(analytics_->Events()[0].properties.at("login_mode"), "online");
  // Delivery on the bus is not tied to the return of the sign-in. Closing it first, with up to
  // five seconds to finish, lets the announcement arrive before it is counted.
  ASSERT_TRUE(bus_->Close(std::chrono::seconds(5)));
  auto seen = announced_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].UserID, owner_.user_id);
  EXPECT_EQ(seen[0].Email, owner_.email);
}

// The other account is registered in the cloud with a valid password, so its refusal can only come
// from the hub. Pairing its address with the owner's password shows that the account is judged
// before the password.
TEST_F(AuthServiceTest, AClaimedHubRefusesOtherAccountsAndWrongPasswordsWithoutAskingTheCloud) {
  Claim();
  auto other = cloud_->AddAccount({.email = "intruder@example.net", .password = "valid too"});
  ASSERT_TRUE(other) << other.error();
  // Drops the two requests of the claim, so the empty list expected at the end covers just the
  // refused attempts.
  ASSERT_TRUE(cloud_->ClearRequests());

  struct Case {
    std::string email, password;
    // A reference, not a copy: SignInFailureOf returns a pointer to the shared failure object, and
    // the test compares that address with &c.want.
    const Error& want;
  } cases[] = {
      {other->email, other->password, ErrDifferentUser},  // valid in the cloud all the same
      {other->email, owner_.password, ErrDifferentUser},
      {owner_.email, "wrong password", ErrWrongCredentials},
      {owner_.email, "", ErrWrongCredentials},
  };
  for (const Case& c : cases) {
    auto token = service_->LocalLogin(ctx_, c.email, c.password);
    ASSERT_FALSE(token) << c.email;
    EXPECT_EQ(token.error().message(), c.want.message()) << c.email;
    auto verified = service_->VerifyCredentials(ctx_, c.email, c.password);
    ASSERT_FALSE(verified) << c.email;
    EXPECT_EQ(verified.error().message(), c.want.message()) << c.email;
    // Told apart by identity and kind, never by the text.
    for (const Error& err : {token.error(), verified.error()}) {
      EXPECT_EQ(SignInFailureOf(err), &c.want) << c.email;
      EXPECT_TRUE(errors::Is(err, ErrCredentialsRefused)) << c.email;
      EXPECT_EQ(errors::KindOf(err), errors::Kind::kUnauthenticated) << c.email;
    }
  }
  EXPECT_THAT(CoreCalls(), ::testing::IsEmpty());
  auto user = users_->GetCurrentUser(ctx_);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Email, owner_.email);
}

// The address in capitals does not match the stored one, so the sign-in takes the way of a first
// one, with both cloud calls, and yet is not turned away as a different user.
TEST_F(AuthServiceTest, AnEmailDifferingOnlyInCaseSignsInThroughTheCloud) {
  Claim();
  ASSERT_TRUE(cloud_->ClearRequests());
  std::string upper = owner_.email;
  // The cast through unsigned char is needed because toupper is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto token = service_->LocalLogin(ctx_, upper, owner_.password);
  ASSERT_TRUE(token) << token.error();
  EXPECT_THAT(CoreCalls(), ElementsAre("POST /api/auth/signin", "GET /api/users/profile"));
}

TEST_F(AuthServiceTest, LaterSignInsRefreshTheCloudTokensAndReplaceTheLocalToken) {
  const std::string first = Claim();
  auto before = StoredAuth();
  ASSERT_TRUE(cloud_->ClearRequests());
  // The fake clock stands still otherwise, and two tokens for the same account with the same issue
  // time could come out identical, which would defeat the comparison below.
  clock_.Advance(std::chrono::seconds(5));

  auto second = service_->LocalLogin(ctx_, owner_.email, owner_.password);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, first);
  // The password was checked against the stored hash, so the cloud is asked just for new tokens:
  // no sign-in and no profile read.
  EXPECT_THAT(CoreCalls(), ElementsAre("POST /api/auth/refresh-token"));
  auto after = StoredAuth();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->LocalAccessToken, *second);
  EXPECT_NE(after->AccessToken, before->AccessToken);
  EXPECT_NE(after->RefreshToken, before->RefreshToken);
  EXPECT_EQ(tokens_->Get(), after->AccessToken);
  EXPECT_EQ(analytics_->Events().back().properties.at("login_mode"), "local");

  // With the refresh token revoked, the sign-in is repeated with the typed password.
  ASSERT_TRUE(cloud_->RevokeRefreshTokens(owner_.email));
  ASSERT_TRUE(cloud_->ClearRequests());
  clock_.Advance(std::chrono::seconds(5));
  auto third = service_->LocalLogin(ctx_, owner_.email, owner_.password);
  ASSERT_TRUE(third) << third.error();
  // The refresh is tried first and the cloud sign-in follows its refusal. The profile is not read
  // again, since the user row is already stored.
  EXPECT_THAT(CoreCalls(), ElementsAre("POST /api/auth/refresh-token", "POST /api/auth/signin"));
  auto relogged = StoredAuth();
  ASSERT_TRUE(relogged.has_value());
  // A cloud sign-in replaces the auth record and drops the local token in it, so the new local
  // token has to be stored after that step to be found here.
  EXPECT_EQ(relogged->LocalAccessToken, *third);
  auto state = cloud_->AccountState(owner_.email);
  ASSERT_TRUE(state);
  EXPECT_EQ(relogged->AccessToken, state->access_tokens.back().token);
  EXPECT_TRUE(state->access_tokens.back().valid);
}

TEST_F(AuthServiceTest, ASignedInHubSignsInLocallyWhenTheCloudCannotBeReached) {
  Claim();
  // Shares the stores of service_, so it finds the hub already claimed although its own cloud
  // address refuses connections.
  auto offline = BuildOffline();
  ::tamblo::testing::LogCapture log;
  clock_.Advance(std::chrono::seconds(5));
  auto token = offline->LocalLogin(ctx_, owner_.email, owner_.password);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(StoredAuth()->LocalAccessToken, *token);
  EXPECT_TRUE(log.HasSubstring("auth_service", "continuing in offline mode")) << log.Dump();
  EXPECT_EQ(analytics_->Events().back().properties.at("login_mode"), "local");
  // The background sync ran (and failed, which is only logged).
  offline.reset();
  // Resetting the service joined its background sync, so the count is final. Both services share
  // sync_, and the expected total of 1 means that the claim added no run without force.
  EXPECT_EQ(sync_->runs.load(), 1);
}

// Two ways for a first sign-in to fail, with the usage event telling them apart: "network" when no
// connection was made, "rejected" when the cloud turned the password down. Both must leave the hub
// unclaimed.
TEST_F(AuthServiceTest, AFirstSignInThatTheCloudRefusesOrCannotTakeStoresNothing) {
  struct Case {
    const char* name;
    bool offline;
    std::string password;
    const char* reason;
    const Error& kind;
  } cases[] = {
      {"unreachable", true, owner_.password, "network", ErrCloudUnreachable},
      {"wrong password", false, "not it", "rejected", ErrCredentialsRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = c.offline ? BuildOffline() : service_;
    // The analytics record is kept across the cases, so each one is measured against the count
    // before it.
    const size_t events = analytics_->Events().size();
    auto token = service->LocalLogin(ctx_, owner_.email, c.password);
    ASSERT_FALSE(token);
    EXPECT_TRUE(errors::Is(token.error(), c.kind)) << token.error();
    // A refusal shows the text of ErrWrongCredentials, while ErrCredentialsRefused is just wrapped
    // inside; an unreachable cloud shows the text of its own class.
    EXPECT_EQ(token.error().message(),
              c.offline ? ErrCloudUnreachable.message() : ErrWrongCredentials.message());
    ASSERT_EQ(analytics_->Events().size(), events + 1);
    EXPECT_EQ(analytics_->Events().back().event, "login_failed");
    EXPECT_EQ(analytics_->Events().back().properties.at("reason"), c.reason);
    EXPECT_TRUE(errors::Is(users_->GetCurrentUser(ctx_), models::ErrRecordNotFound));
    EXPECT_FALSE(StoredAuth().has_value());
    EXPECT_EQ(tokens_->Get(), "");
  }
}

// Runs a first sign-in against scripted cloud replies and checks the class of each failure.
// Statuses 401 and 403 on the sign-in count as refused credentials; 500, 503, a reply without a
// usable token and a failed profile read count as ErrCloudFailed; a late reply counts as
// ErrCloudTimeout.
TEST_F(AuthServiceTest, AFirstSignInTellsTheCloudsRefusalFromItsFailures) {
  const platform::http::Headers json = {{"Content-Type", "application/json"}};
  // Builds one scripted answer to the cloud sign-in, leaving the status, headers and body to the
  // case.
  auto signin = [&](int status, platform::http::Headers headers, std::string body) {
    return ScriptedReply{.api = "core",
                         .method = "POST",
                         .path = "/api/auth/signin",
                         .status = status,
                         .headers = std::move(headers),
                         .body = std::move(body)};
  };
  struct Case {
    const char* name;
    std::vector<ScriptedReply> script;
    const Error& kind;
    const char* logged;  // a part of the cause the log keeps
  } cases[] = {
      {"refused",
       {signin(401, json, R"({"errorMessage":"wrong e-mail or password"})")},
       ErrCredentialsRefused,
       "login failed with status 401"},
      {"forbidden",
       {signin(403, json, R"({"errorMessage":"account disabled"})")},
       ErrCredentialsRefused,
       "login failed with status 403"},
      {"500",
       {signin(500, json, R"({"errorMessage":"boom"})")},
       ErrCloudFailed,
       "login failed with status 500"},
      {"503 with an HTML page",
       {signin(503, {{"Content-Type", "text/html"}}, "<html>down</html>")},
       ErrCloudFailed,
       "login failed with status 503: <html>down</html>"},
      {"200 without tokens",
       {signin(200, json, "{}")},
       ErrCloudFailed,
       "login response missing access token"},
      {"200 with an empty access token",
       {signin(200, json, R"({"accessToken":""})")},
       ErrCloudFailed,
       "login response missing access token"},
      {"profile read fails",
       {{.api = "core", .method = "GET", .path = "/api/users/profile", .status = 502}},
       ErrCloudFailed,
       "Failed to fetch user profile after login"},
      {"no answer in time",
       {{.api = "core",
         .method = "POST",
         .path = "/api/auth/signin",
         .delay = std::chrono::seconds(5)}},
       ErrCloudTimeout,
       "Backend login failed: "},
  };
  // For the reply held back: calls given a second, so that one held back for five times out.
  auto impatient = Build(cloud_->core_url(), std::chrono::seconds(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->ClearScript());
    ASSERT_TRUE(cloud_->Script(c.script));
    ::tamblo::testing::LogCapture log;
    auto service = c.kind.SameAs(ErrCloudTimeout) ? impatient : service_;
    auto token = service->LocalLogin(ctx_, owner_.email, owner_.password);
    ASSERT_FALSE(token);
    EXPECT_TRUE(errors::Is(token.error(), c.kind)) << token.error();
    // The four classes exclude each other. A cloud failure that also wrapped ErrCredentialsRefused
    // would be counted as a password guess by a caller.
    for (const Error* other :
         {&ErrCredentialsRefused, &ErrCloudUnreachable, &ErrCloudTimeout, &ErrCloudFailed}) {
      if (!other->SameAs(c.kind)) {
        EXPECT_FALSE(errors::Is(token.error(), *other)) << *other;
      }
    }
    EXPECT_EQ(token.error().message(), c.kind.SameAs(ErrCredentialsRefused)
                                           ? ErrWrongCredentials.message()
                                           : c.kind.message());
    // The caller gets the fixed text, while the status or the reply behind it is found in the log.
    EXPECT_TRUE(log.HasSubstring("auth_service", c.logged)) << log.Dump();
    // The password went into the request, so this guards against a cause that repeats the request
    // in the log.
    EXPECT_EQ(log.Dump().find(owner_.password), std::string::npos) << log.Dump();
    EXPECT_FALSE(StoredAuth().has_value());
    EXPECT_TRUE(errors::Is(users_->GetCurrentUser(ctx_), models::ErrRecordNotFound));
  }

  // The command line's first sign-in gives the same answer.
  ASSERT_TRUE(cloud_->ClearScript());
  ASSERT_TRUE(cloud_->Script(signin(500, json, "")));
  // No user is stored yet, so VerifyCredentials runs the whole LocalLogin and has to pass on its
  // failure class.
  auto verified = service_->VerifyCredentials(ctx_, owner_.email, owner_.password);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(errors::Is(verified.error(), ErrCloudFailed)) << verified.error();
  auto offline = BuildOffline()->VerifyCredentials(ctx_, owner_.email, owner_.password);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(errors::Is(offline.error(), ErrCloudUnreachable)) << offline.error();

  // A cloud that drops the connection could not be reached either.
  DroppingServer dropping;
  // Here the connection is accepted and then closed before any answer, unlike BuildOffline, where
  // it is refused outright. Both have to end in the same class.
  auto dropped = Build("https://127.0.0.1:" + std::to_string(dropping.port()))
                     ->LocalLogin(ctx_, owner_.email, owner_.password);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(errors::Is(dropped.error(), ErrCloudUnreachable)) << dropped.error();
  EXPECT_FALSE(errors::Is(dropped.error(), ErrCredentialsRefused));
}

// Stops the first sign-in at successive points, from the cloud sign-in through the profile read to
// the write of the user row, and checks after each that no token stays in the record or the token
// store.
TEST_F(AuthServiceTest, AFirstSignInThatFailsHalfwayLeavesNoCloudTokensBehind) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> script;
    std::string want;
  } cases[] = {
      {"sign-in answers 500",
       {{.api = "core", .method = "POST", .path = "/api/auth/signin", .status = 500}},
       ErrCloudFailed.message()},
      {"sign-in answers malformed JSON",
       {{.api = "core",
         .method = "POST",
         .path = "/api/auth/signin",
         .headers = {{"Content-Type", "application/json"}},
         .body = R"({"accessToken": )"}},
       ErrCloudFailed.message()},
      {"profile answers 500",
       {{.api = "core", .method = "GET", .path = "/api/users/profile", .status = 500}},
       ErrCloudFailed.message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->Script(c.script));
    auto token = service_->LocalLogin(ctx_, owner_.email, owner_.password);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), c.want);
    EXPECT_FALSE(StoredAuth().has_value());
    // When the profile read fails, the sign-in before it has already yielded an access token,
    // which that read needs in the token store; it has to be taken out again.
    EXPECT_EQ(tokens_->Get(), "");
    EXPECT_TRUE(errors::Is(users_->GetCurrentUser(ctx_), models::ErrRecordNotFound));
  }

  // A store failure is answered with the fixed text, not the store's own.
  Refuse("no_user_updates", "UPDATE ON users");
  auto token = service_->LocalLogin(ctx_, owner_.email, owner_.password);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), ErrStoreUser.message());
  EXPECT_FALSE(StoredAuth().has_value());
  EXPECT_EQ(tokens_->Get(), "");
}

TEST_F(AuthServiceTest, ARefreshWithoutANewRefreshTokenKeepsTheStoredOne) {
  Claim();
  auto before = StoredAuth();
  ASSERT_TRUE(cloud_->Script(ScriptedReply{.api = "core",
                                           .method = "POST",
                                           .path = "/api/auth/refresh-token",
                                           .status = 200,
                                           .headers = {{"Content-Type", "application/json"}},
                                           .body = R"({"accessToken":"scripted-access"})"}));
  auto refreshed = service_->RefreshToken(ctx_);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->AccessToken, "scripted-access");
  EXPECT_EQ(refreshed->RefreshToken, before->RefreshToken);
  EXPECT_EQ(StoredAuth()->RefreshToken, before->RefreshToken);
  // A refresh renews just the cloud side; losing the local token here would sign the dashboard
  // out.
  EXPECT_EQ(StoredAuth()->LocalAccessToken, before->LocalAccessToken);
  EXPECT_EQ(tokens_->Get(), "scripted-access");

  // The kept refresh token is still what the next refresh sends.
  ASSERT_TRUE(cloud_->ClearRequests());
  auto next = service_->RefreshToken(ctx_);
  auto sent = cloud_->Requests("core");
  // Guards the index 0 below and shows that one refresh sends one request.
  ASSERT_TRUE(sent && sent->size() == 1);
  EXPECT_THAT((*sent)[0].body, HasSubstr(*before->RefreshToken));
}

TEST_F(AuthServiceTest, ARefreshNeedsBothStoredTokens) {
  auto none = service_->RefreshToken(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kErrNoAuthRecord);

  // A record with just a local token, as an offline sign-in leaves it: the record exists but there
  // is nothing to trade with the cloud.
  models::Auth local_only;
  local_only.LocalAccessToken = "local";
  ASSERT_TRUE(auths_->Save(ctx_, local_only));
  auto missing = service_->RefreshToken(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kErrNoTokensToRefresh);
  // Both failures are found in the stored state, before a request is sent.
  EXPECT_THAT(CoreCalls(), ::testing::IsEmpty());
}

// Logs out twice and then signs in again, to show what a logout removes and what it leaves for the
// next local check.
TEST_F(AuthServiceTest, LogoutLeavesNoTokenUsableAndKeepsTheLocalSignIn) {
  Claim();
  int hook_runs = 0;
  service_->SetBeforeLogout([&] { ++hook_runs; });
  ASSERT_TRUE(service_->Logout(ctx_));
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(tokens_->Get(), "");
  EXPECT_FALSE(StoredAuth().has_value());
  EXPECT_EQ(analytics_->Names().back(), "user_logout");

  // A second logout finds nothing to delete: the hook still runs, nothing is tracked.
  const size_t events = analytics_->Events().size();
  auto again = service_->Logout(ctx_);
  ASSERT_FALSE(again);
  // The hook and the emptying of the token store do not depend on a record; its absence shows up
  // as this error from the delete.
  EXPECT_TRUE(errors::Is(again.error(), repositories::ErrAuthNotFound));
  EXPECT_EQ(hook_runs, 2);
  EXPECT_EQ(analytics_->Events().size(), events);

  // The owner's hash stayed: the next sign-in is local (refresh fails, the cloud sign-in works).
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(cloud_->ClearRequests());
  auto token = service_->LocalLogin(ctx_, owner_.email, owner_.password);
  ASSERT_TRUE(token) << token.error();
  // The refresh token went with the auth record, so the refresh fails before it sends anything and
  // just the cloud sign-in is seen.
  EXPECT_THAT(CoreCalls(), ElementsAre("POST /api/auth/signin"));
  EXPECT_NE(tokens_->Get(), "");
}

TEST_F(AuthServiceTest, VerifyCredentialsChecksTheStoredHashOrSignsInTheFirstTime) {
  // A first use is a whole first sign-in.
  ASSERT_TRUE(service_->VerifyCredentials(ctx_, owner_.email, owner_.password));
  auto auth = StoredAuth();
  ASSERT_TRUE(auth.has_value());
  // The first use runs LocalLogin, so a local token is issued and stored even though
  // VerifyCredentials returns no token.
  EXPECT_TRUE(auth->LocalAccessToken.has_value());
  ASSERT_TRUE(cloud_->ClearRequests());

  ASSERT_TRUE(service_->VerifyCredentials(ctx_, owner_.email, owner_.password));
  EXPECT_EQ(analytics_->Events().back().properties.at("login_mode"), "cli_token");
  // The hub holds a cloud access token from the first call, so the stored hash alone decides.
  EXPECT_THAT(CoreCalls(), ::testing::IsEmpty());
}

// The command line's sign-in on a hub signed out of the cloud (by the cloud's "Logout", or
// after an offline sign-in) signs the hub in to the cloud again and announces it, so that the
// cloud channel, the sync and the uploads come back; the dashboard's local token is kept. With
// the cloud unreachable the sign-in still succeeds, against the stored hash.
TEST_F(AuthServiceTest, ACommandLineSignInOnASignedOutHubSignsItInToTheCloudAgain) {
  const std::string local_token = Claim();
  struct Case {
    const char* name;
    bool dashboard_token_stored;  // else: no auth record at all
  } cases[] = {{"after a logout", false}, {"after an offline sign-in", true}};
  // Grows by one per case, so the claim and the two cases make 3 at the end.
  size_t announced = 1;  // the claim's
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_->Logout(ctx_));
    if (c.dashboard_token_stored) {
      models::Auth row;
      row.LocalAccessToken = local_token;
      ASSERT_TRUE(auths_->Save(ctx_, row));
    }
    // Waits for the announcements so far, so that the next increase can be put down to the sign-in
    // below.
    ASSERT_TRUE(
        ::tamblo::testing::Eventually([&] { return announced_.Seen().size() == announced; }));
    ASSERT_TRUE(cloud_->ClearRequests());
    ASSERT_TRUE(service_->VerifyCredentials(ctx_, owner_.email, owner_.password));
    // Neither case has a refresh token, so the hub goes straight to the cloud sign-in with the
    // password just checked.
    EXPECT_THAT(CoreCalls(), ElementsAre("POST /api/auth/signin"));
    auto auth = StoredAuth();
    ASSERT_TRUE(auth.has_value());
    ASSERT_FALSE(auth->AccessToken.value_or("").empty());
    EXPECT_FALSE(auth->RefreshToken.value_or("").empty());
    EXPECT_EQ(tokens_->Get(), *auth->AccessToken);
    if (c.dashboard_token_stored) {
      // A plain cloud sign-in drops the local token from the record, so keeping it here takes
      // extra care: without it a command line sign-in would sign the dashboard out.
      EXPECT_EQ(auth->LocalAccessToken, local_token);
    } else {
      // With no dashboard token to keep, this check issues none of its own.
      EXPECT_FALSE(auth->LocalAccessToken.has_value());
    }
    ++announced;
    ASSERT_TRUE(
        ::tamblo::testing::Eventually([&] { return announced_.Seen().size() == announced; }));
    EXPECT_EQ(announced_.Seen().back().Email, owner_.email);

    // Signed in again, the next one stays local and announces nothing.
    ASSERT_TRUE(cloud_->ClearRequests());
    ASSERT_TRUE(service_->VerifyCredentials(ctx_, owner_.email, owner_.password));
    EXPECT_THAT(CoreCalls(), ::testing::IsEmpty());
  }
  // Closing the bus delivers what is pending, so an unwanted extra announcement from the last
  // local check would show in the count.
  ASSERT_TRUE(bus_->Close(std::chrono::seconds(5)));
  EXPECT_EQ(announced_.Seen().size(), announced);

  ASSERT_TRUE(service_->Logout(ctx_));
  service_ = BuildOffline();
  EXPECT_TRUE(service_->VerifyCredentials(ctx_, owner_.email, owner_.password));
  EXPECT_FALSE(service_->VerifyCredentials(ctx_, owner_.email, "wrong password"));
  // The failed cloud sign-in must not create a record, even though the password check itself
  // succeeded.
  EXPECT_FALSE(StoredAuth().has_value());
}

// Pins the order of the checks: the same password, then the length, then the current password
// against the stored hash, and the cloud last. The pair "12345", "12345" breaks both of the first
// two rules and is reported as the same password.
TEST_F(AuthServiceTest, ChangePasswordChecksTheCurrentPasswordBeforeTheCloud) {
  Claim();
  ASSERT_TRUE(cloud_->ClearRequests());
  struct Case {
    std::string current, next, want;
  } refused[] = {
      {owner_.password, owner_.password, kErrSamePassword},
      {"12345", "12345", kErrSamePassword},  // the same text is named first
      {owner_.password, "12345", kErrPasswordTooShort},
      {"not the password", "a new password", kErrWrongCurrentPassword},
  };
  for (const Case& c : refused) {
    auto s = service_->ChangePassword(ctx_, c.current, c.next);
    ASSERT_FALSE(s) << c.next;
    EXPECT_EQ(s.error().message(), c.want);
    // The caller's input, answered by the local API as such (400), not as a fault of the hub.
    EXPECT_TRUE(errors::Is(s.error(), models::ErrInvalidInput)) << c.want;
  }
  // Covers all four refusals: a caller who does not know the current password cannot make the hub
  // contact the cloud.
  EXPECT_THAT(CoreCalls(), ::testing::IsEmpty());

  // The cloud refuses: its error is returned and the local hash stays.
  const std::string old_hash = *users_->GetCurrentUser(ctx_)->Password;
  // A scripted reply is used up by one request, so the same change succeeds at the second attempt
  // below.
  ASSERT_TRUE(cloud_->Script(ScriptedReply{.api = "core",
                                           .method = "POST",
                                           .path = "/api/auth/password/change",
                                           .status = 400,
                                           .body = "no"}));
  ASSERT_FALSE(service_->ChangePassword(ctx_, owner_.password, "a new password"));
  // The hash is replaced after the cloud has agreed; storing it earlier would leave the hub with a
  // password that the cloud does not know.
  EXPECT_EQ(*users_->GetCurrentUser(ctx_)->Password, old_hash);

  ASSERT_TRUE(service_->ChangePassword(ctx_, owner_.password, "a new password"));
  auto user = users_->GetCurrentUser(ctx_);
  ASSERT_TRUE(user);
  EXPECT_TRUE(repositories::CheckBcryptPassword("a new password", *user->Password));
  EXPECT_FALSE(repositories::CheckBcryptPassword(owner_.password, *user->Password));
  // The cloud account took it too.
  auto again = service_->Login(ctx_, owner_.email, "a new password");
  EXPECT_TRUE(again) << again.error();
}

// The two passwords differ and have nine characters each, so they pass the first two checks and
// the missing user is what fails.
TEST_F(AuthServiceTest, ChangePasswordWithoutASignedInUserFails) {
  auto s = service_->ChangePassword(ctx_, "whatever1", "whatever2");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kErrNoUserSignedIn);
}

}  // namespace
}  // namespace tamblo::services
