// Signing in as a user does: the real daemon and `tamblo` against the cloud stand-in over HTTPS,
// with what went over the wire, what the store kept and what the log shows checked afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hub/repositories/cli_token_repository.h"
#include "hub_processes.h"
#include "platform/httpclient/client.h"
#include "store_rows.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::peers::CloudAccount;

using e2e::StoreRows;

class AuthE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = hub_.StartCloud();
    ASSERT_NE(cloud_, nullptr);
    StartDaemon();
  }

  void TearDown() override { StopDaemon(); }

  void StartDaemon() {
    auto child = hub_.StartDaemon();
    ASSERT_TRUE(child) << child.error();
    daemon_.emplace(std::move(*child));
    port_ = hub_.WaitForPort();
    ASSERT_NE(port_, 0) << "the daemon recorded no port";
  }

  void StopDaemon() {
    e2e::HubProcesses::StopDaemon(daemon_);
    daemon_.reset();
  }

  platform::http::Response Call(const std::string& method, const std::string& path,
                                const std::string& token, const std::string& body = "") {
    return e2e::CallAPI(port_, method, path, token, body);
  }

  static std::string LoginBody(const CloudAccount& account) {
    return nlohmann::json{{"email", account.email}, {"password", account.password}}.dump();
  }

  std::string DB() const { return hub_.DataDir() + "/default.db"; }

  // Every file of the store (the database and its journal files) as one text.
  std::string StoreBytes() const {
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      all += tamblo::testing::ReadFile(DB() + suffix);
    }
    return all;
  }

  // Every secret the cloud issued to account, and the ones given.
  std::vector<std::string> Secrets(const CloudAccount& account,
                                   std::vector<std::string> more) const {
    auto state = cloud_->AccountState(account.email);
    EXPECT_TRUE(state) << state.error();
    if (state) {
      for (const auto& t : state->access_tokens) more.push_back(t.token);
      for (const auto& t : state->refresh_tokens) more.push_back(t.token);
    }
    more.push_back(account.password);
    return more;
  }

  e2e::HubProcesses hub_{"auth_e2e"};
  testing::peers::CloudStandIn* cloud_ = nullptr;
  std::optional<platform::process::Child> daemon_;
  int port_ = 0;
};

TEST_F(AuthE2ETest, TheCommandLineSignsInUsesItsTokenAndSignsOut) {
  const CloudAccount& demo = cloud_->DemoAccount();
  auto out = hub_.Tamblo({"cameras", "list"});
  EXPECT_EQ(out.status.code, 4) << out.err;  // not signed in yet

  out = hub_.Tamblo(
      {"auth", "login", "--email", demo.email, "--password-stdin", "--hub-name", "Home Hub"}, {},
      demo.password + "\n");
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "Logged in as " + demo.email + ". Token stored.\nCreated hub \"Home Hub\".\n");
  const std::string token = hub_.StoredToken();
  struct stat st {};
  ASSERT_EQ(::stat((hub_.DataDir() + "/credentials.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The hub signed in to the cloud with the password and fetched the profile with its token.
  auto sent = cloud_->Requests("core");
  ASSERT_TRUE(sent) << sent.error();
  auto state = cloud_->AccountState(demo.email);
  ASSERT_TRUE(state && !state->access_tokens.empty());
  bool signed_in = false;
  bool fetched = false;
  for (const auto& r : *sent) {
    if (r.method == "POST" && r.path == "/api/auth/signin") {
      signed_in = true;
      EXPECT_EQ(nlohmann::json::parse(r.body).value("email", ""), demo.email);
    }
    if (r.method == "GET" && r.path == "/api/users/profile") {
      fetched = true;
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + state->access_tokens[0].token);
    }
  }
  EXPECT_TRUE(signed_in && fetched);

  out = hub_.Tamblo({"hub", "get"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("Home Hub"));
  out = hub_.Tamblo({"cameras", "add", "stream", "--name", "Porch", "--url",
                     "rtsp://" + hub_.ClosedAddress() + "/porch"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  out = hub_.Tamblo({"cameras", "list"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("Porch"));
  out = hub_.Tamblo({"auth", "whoami"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "Logged in as " + demo.email + "\n");

  // The store holds a bcrypt hash of the password and the digest of the CLI token only.
  auto users = StoreRows(DB(), "SELECT email, password FROM users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_THAT(users[0], ::testing::StartsWith(demo.email + "|$2"));
  EXPECT_EQ(StoreRows(DB(), "SELECT token_hash FROM cli_tokens"),
            std::vector<std::string>{repositories::HashCliToken(token)});

  out = hub_.Tamblo({"auth", "logout"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out. Stored CLI token removed.\n");
  EXPECT_FALSE(std::filesystem::exists(hub_.DataDir() + "/credentials.json"));
  EXPECT_TRUE(StoreRows(DB(), "SELECT token_hash FROM cli_tokens").empty());
  out = hub_.Tamblo({"cameras", "list"});
  EXPECT_EQ(out.status.code, 4) << out.err;
  out = hub_.Tamblo({"auth", "whoami"}, {{"TAMBLO_TOKEN", token}});
  EXPECT_EQ(out.status.code, 4) << out.err;
  EXPECT_THAT(out.err, HasSubstr("Hint: run 'tamblo auth login'\n"));
  // The revoked token itself is refused too.
  EXPECT_EQ(Call("GET", "/api/v1/devices", token).status, 401);

  StopDaemon();
  const std::string store = StoreBytes();
  const std::string log = tamblo::testing::ReadFile(hub_.LogFile());
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(store, Not(HasSubstr(demo.password)));
  EXPECT_THAT(store, Not(HasSubstr(token)));
  for (const std::string& secret : Secrets(demo, {token})) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

TEST_F(AuthE2ETest, TheDashboardLoginGivesATokenTheGuardAcceptsAndRefusesOthers) {
  const CloudAccount& demo = cloud_->DemoAccount();
  auto login = Call("POST", "/api/v1/auth/login", "", LoginBody(demo));
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  const std::string token = nlohmann::json::parse(login.body).value("accessToken", "");
  ASSERT_FALSE(token.empty()) << login.body;
  auto profile = Call("GET", "/api/v1/users/profile", token);
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(nlohmann::json::parse(profile.body).value("email", ""), demo.email);

  // The hub belongs to the demo account now: another valid cloud account is refused.
  auto other = cloud_->AddAccount({.email = "neighbour@example.org", .password = "theirs-123"});
  ASSERT_TRUE(other) << other.error();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"other account", LoginBody(*other), 401,
       "unauthorized: this hub is registered to a different user"},
      {"wrong password", LoginBody({.email = demo.email, .password = "nope"}), 401,
       "invalid credentials"},
      {"malformed body", "{\"email\":", 400, "Invalid request body"},
  };
  for (const Case& c : cases) {
    auto resp = Call("POST", "/api/v1/auth/login", "", c.body);
    EXPECT_EQ(resp.status, c.status) << c.name << ": " << resp.body;
    auto body = nlohmann::json::parse(resp.body, nullptr, false);
    EXPECT_EQ(body.value("message", ""), c.message) << c.name;
  }
  // A second login replaces the first token: only the newest one is accepted.
  std::this_thread::sleep_for(1100ms);  // tokens are issued to the second
  auto again = Call("POST", "/api/v1/auth/login", "", LoginBody(demo));
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string newer = nlohmann::json::parse(again.body).value("accessToken", "");
  EXPECT_EQ(Call("GET", "/api/v1/users/profile", token).status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/users/profile", newer).status, 200);
}

TEST_F(AuthE2ETest, ACloudFailingAtTheFirstSignInIsNoWrongPassword) {
  using testing::peers::ScriptedReply;
  const CloudAccount& demo = cloud_->DemoAccount();
  const std::string failed =
      "cloud error: Tamblo cloud failed or sent an answer that cannot be used";
  auto signin = [](int status, platform::http::Headers headers, std::string body) {
    return ScriptedReply{.api = "core",
                         .method = "POST",
                         .path = "/api/auth/signin",
                         .status = status,
                         .headers = std::move(headers),
                         .body = std::move(body)};
  };
  const platform::http::Headers json = {{"Content-Type", "application/json"}};
  struct Case {
    const char* name;
    ScriptedReply reply;
  } cases[] = {
      {"500", signin(500, json, R"({"errorCode":500,"errorMessage":"boom"})")},
      {"503 with an HTML page", signin(503, {{"Content-Type", "text/html"}},
                                       "<html><body>Service Unavailable</body></html>")},
      {"200 without tokens", signin(200, json, "{}")},
      {"profile read fails",
       {.api = "core",
        .method = "GET",
        .path = "/api/users/profile",
        .status = 500,
        .headers = json,
        .body = R"({"errorCode":500,"errorMessage":"boom"})"}},
      {"500 again", signin(500, json, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->Script(c.reply));
    auto resp = Call("POST", "/api/v1/auth/login", "", LoginBody(demo));
    EXPECT_EQ(resp.status, 502) << resp.body;
    EXPECT_EQ(nlohmann::json::parse(resp.body, nullptr, false).value("message", ""), failed);
  }

  // The command line says what failed, with an exit code of its own.
  ASSERT_TRUE(cloud_->Script(signin(500, json, "")));
  auto out = hub_.Tamblo({"auth", "login", "--email", demo.email, "--password-stdin"}, {},
                         demo.password + "\n");
  EXPECT_EQ(out.status.code, 7) << out.err;
  EXPECT_THAT(out.err, HasSubstr("Error: API error 502: " + failed + "\n"));
  EXPECT_THAT(out.err, Not(HasSubstr("tamblo auth login")));

  // Six failures of the cloud cost the user nothing: the right password signs in.
  auto login = Call("POST", "/api/v1/auth/login", "", LoginBody(demo));
  EXPECT_EQ(login.status, 200) << login.body;

  StopDaemon();
  const std::string log = tamblo::testing::ReadFile(hub_.LogFile());
  EXPECT_THAT(log, HasSubstr("login failed with status 503: <html>"));
  EXPECT_THAT(log, HasSubstr("login response missing access token"));
  EXPECT_THAT(log, HasSubstr("Failed to fetch user profile after login: "));
  EXPECT_THAT(log, Not(HasSubstr(demo.password)));
}

TEST_F(AuthE2ETest, AnAccessTokenExpiringAtTheCloudIsRefreshedUnseen) {
  const CloudAccount& demo = cloud_->DemoAccount();
  hub_.SignIn(demo);
  // The tokens expire while the daemon is stopped, so that it cannot refresh them before.
  StopDaemon();
  auto expired = cloud_->ExpireAccessTokens(demo.email);
  ASSERT_TRUE(expired) << expired.error();
  ASSERT_GE(*expired, 1);

  // At start the daemon reports its installation and syncs with the stored token: both are
  // refused, one refresh with the stored refresh token serves both, and both are sent again.
  ASSERT_TRUE(cloud_->ClearRequests());
  StartDaemon();
  std::vector<testing::peers::RecordedRequest> sent;
  for (int i = 0; i < 300; ++i) {
    auto got = cloud_->Requests("core");
    ASSERT_TRUE(got) << got.error();
    sent = *got;
    int retried = 0;
    for (const auto& r : sent) retried += r.Header("X-Retried") == "true" ? 1 : 0;
    if (retried >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  auto state = cloud_->AccountState(demo.email);
  ASSERT_TRUE(state);
  int refreshes = 0;
  std::vector<std::string> retried;
  for (const auto& r : sent) {
    if (r.path == "/api/auth/refresh-token") ++refreshes;
    if (r.Header("X-Retried") == "true") retried.push_back(r.method + " " + r.path);
  }
  // The command channel may refresh on its own as well, one after the other.
  EXPECT_GE(refreshes, 1);
  EXPECT_THAT(retried,
              ::testing::UnorderedElementsAre("POST /api/users/installation", "POST /api/v2/sync"));
  EXPECT_EQ(state->installations.size(), 1u);
  const std::string fresh = state->access_tokens.back().token;
  EXPECT_TRUE(state->access_tokens.back().valid);
  // The newest pair is what the store keeps for the next run.
  auto stored_is_newest = [&] {
    auto now = cloud_->AccountState(demo.email);
    auto stored = e2e::StoreRows(DB(), "SELECT access_token FROM auths");
    return now && stored.size() == 1 && stored[0] == now->access_tokens.back().token &&
           now->access_tokens.back().valid;
  };
  EXPECT_TRUE(tamblo::testing::Eventually(stored_is_newest, 30s));
  EXPECT_NE(fresh, "");
  // Nothing of it reached the user: the command line goes on with its token.
  auto out = hub_.Tamblo({"auth", "whoami"});
  EXPECT_EQ(out.status.code, 0) << out.err;
}

// A hub started before its first sign-in (as tools/run starts it) cannot register its
// installation at start, without a token; once signed in it registers it with the account.
TEST_F(AuthE2ETest, ASignInRegistersTheInstallationOfAHubStartedSignedOut) {
  const CloudAccount& demo = cloud_->DemoAccount();
  hub_.SignIn(demo);
  // The record names the signed-in user once the sign-in is handled, and the account has it.
  std::vector<std::string> stored;
  std::vector<testing::peers::StoredInstallation> registered;
  ASSERT_TRUE(tamblo::testing::Eventually(
      [&] {
        stored = e2e::StoreRows(DB(), "SELECT id, ud_id, user_id FROM installations");
        auto state = cloud_->AccountState(demo.email);
        if (!state) return false;
        registered = state->installations;
        return stored.size() == 1 && stored[0].ends_with("|" + demo.user_id) && !registered.empty();
      },
      60s))
      << "the account never learnt the installation of the signed-in user: "
      << ::testing::PrintToString(stored);
  ASSERT_EQ(registered.size(), 1u);
  const std::string id = stored[0].substr(0, stored[0].find('|'));
  EXPECT_EQ(registered[0].id, id);
  auto dto = nlohmann::json::parse(registered[0].json, nullptr, false);
  ASSERT_TRUE(dto.is_object()) << registered[0].json;
  EXPECT_EQ(id + "|" + dto.value("udId", "") + "|" + demo.user_id, stored[0]);
}

TEST_F(AuthE2ETest, ASignedInHubStillSignsInWithTheCloudStopped) {
  const CloudAccount demo = cloud_->DemoAccount();
  ASSERT_EQ(Call("POST", "/api/v1/auth/login", "", LoginBody(demo)).status, 200);
  StopDaemon();
  cloud_->Stop();
  StartDaemon();

  auto login = Call("POST", "/api/v1/auth/login", "", LoginBody(demo));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = nlohmann::json::parse(login.body).value("accessToken", "");
  EXPECT_EQ(Call("GET", "/api/v1/users/profile", token).status, 200);
  // The command line too: its token is issued against the stored hash.
  auto out = hub_.Tamblo({"auth", "login", "--email", demo.email, "--password-stdin"}, {},
                         demo.password + "\n");
  EXPECT_EQ(out.status.code, 0) << out.err;
  out = hub_.Tamblo({"auth", "whoami"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  // A wrong password is still refused.
  EXPECT_EQ(
      Call("POST", "/api/v1/auth/login", "", LoginBody({.email = demo.email, .password = "x"}))
          .status,
      401);
}

// Without a daemon: a login stores nothing, and a logout still forgets the stored token.
TEST(AuthWithoutDaemonE2ETest, LoginWritesNothingAndLogoutStillForgets) {
  e2e::HubProcesses hub("auth_no_daemon_e2e");
  const std::string credentials = hub.DataDir() + "/credentials.json";
  auto login =
      hub.Tamblo({"auth", "login", "--email", "ada@example.com", "--password-stdin"}, {}, "pw\n");
  EXPECT_EQ(login.status.code, 3) << login.err;
  EXPECT_EQ(login.err,
            "Error: daemon is not running — start it with 'tamblo serve'\n"
            "Hint: start the hub with 'tamblo serve' (or check 'tamblo status')\n");
  EXPECT_FALSE(std::filesystem::exists(credentials));

  // Standard input is empty: the password is missing before the daemon matters.
  auto no_password =
      hub.Tamblo({"auth", "login", "--email", "ada@example.com", "--password-stdin"});
  EXPECT_EQ(no_password.status.code, 2);
  EXPECT_EQ(no_password.err, "Error: read password from stdin: EOF\n");

  std::filesystem::create_directories(hub.DataDir());
  tamblo::testing::WriteFile(
      credentials, R"({"token":"zuvi_)" + std::string(64, 'c') + R"(","email":"ada@example.com"})");
  auto logout = hub.Tamblo({"auth", "logout"});
  EXPECT_EQ(logout.status.code, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out. Stored CLI token removed.\n");
  EXPECT_THAT(logout.err,
              HasSubstr("Warning: could not revoke token server-side: daemon is not running"));
  EXPECT_FALSE(std::filesystem::exists(credentials));
}

}  // namespace
}  // namespace tamblo
