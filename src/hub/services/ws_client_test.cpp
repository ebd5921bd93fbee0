/*
 * Drives the command channel against an in-process WebSocket endpoint that plays the cloud, with
 * fakes for the token store, sync, sign-out and the dashboards' hub. The fixture builds an idle
 * client, a test starts it, waits for its connection, then writes records from the cloud's side
 * and watches the fakes' counters, the captured log lines and the connection state. Since the
 * client works in the background, effects are polled for with a time limit. Sessions and headers
 * pile up in the endpoint over a whole test, so later runs are told apart by session number. The
 * last test checks the retry delay as plain arithmetic.
 */
#include "hub/services/ws_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/test_tls.h"
#include "platform/http/websocket.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::services {
namespace {

namespace http = platform::http;
using ::tamblo::testing::Eventually;
using ::tamblo::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Compared with the whole first message, so key order, spacing and the closing 0x1E all count.
constexpr std::string_view kHandshake = "{\"protocol\":\"json\",\"version\":1}\x1e";

// The mutex is needed because the client's run reads the token while the test replaces it. A
// missing token is a successful result holding an empty optional, not an error, which is how a
// signed-out hub looks to the client.
class FakeAuthRepo final : public repositories::AuthRepository {
 public:
  void SetToken(std::optional<std::string> token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  // Leaves the locking to SetToken; taking mu_ here as well would lock a non-recursive mutex
  // twice.
  Status Delete(const Context&) override {
    SetToken(std::nullopt);
    return OkStatus();
  }
  Result<std::optional<models::Auth>> Get(const Context&) override {
    std::lock_guard lock(mu_);
    if (!token_) return std::optional<models::Auth>();
    models::Auth auth;
    auth.AccessToken = *token_;
    return std::optional<models::Auth>(auth);
  }
  Status Save(const Context&, models::Auth&) override { return OkStatus(); }

 private:
  std::mutex mu_;
  std::optional<std::string> token_;
};

class FakeInstallations final : public repositories::InstallationRepository {
 public:
  Status Delete(const Context&) override { return OkStatus(); }
  Result<std::optional<models::Installation>> Get(const Context&) override {
    return std::optional<models::Installation>();
  }
  Status Save(const Context&, models::Installation&) override { return OkStatus(); }
};

// The members are atomics because the handler changes them on the client's reading task while the
// test polls or sets them.
class FakeSync final : public SyncService {
 public:
  Status Sync(const Context&, bool force) override {
    // Counted before the failure check, so runs includes refused syncs.
    ++runs;
    // Stays true once a forced sync was seen, so one look at the end covers the runs before it.
    forced = forced || force;
    if (fail) return errors::New("sync refused");
    return OkStatus();
  }
  void StartListeners(const Context&) override {}
  std::atomic<int> runs{0};
  std::atomic<bool> forced{false};
  std::atomic<bool> fail{false};
};

class FakeAuth final : public AuthService {
 public:
  explicit FakeAuth(std::shared_ptr<FakeAuthRepo> repo) : repo_(std::move(repo)) {}
  Result<models::Auth> Login(const Context&, const std::string&, const std::string&) override {
    return errors::New("unused");
  }
  Status Logout(const Context& ctx) override {
    ++logouts;
    // With the token kept, an end to reconnecting can't be put down to an empty store, so it must
    // come from the command itself.
    if (keep_token) return OkStatus();
    return repo_->Delete(ctx);
  }
  void SetBeforeLogout(std::function<void()>) override {}
  // Fails on each call and leaves the stored token as it was, so an endpoint that answers 401
  // keeps the client in its refuse, refresh, retry cycle.
  Result<models::Auth> RefreshToken(const Context&) override {
    ++refreshes;
    return errors::New("refresh refused");
  }
  Result<std::string> LocalLogin(const Context&, const std::string&, const std::string&) override {
    return errors::New("unused");
  }
  Status VerifyCredentials(const Context&, const std::string&, const std::string&) override {
    return errors::New("unused");
  }
  Status ChangePassword(const Context&, const std::string&, const std::string&) override {
    return errors::New("unused");
  }
  std::atomic<int> logouts{0};
  std::atomic<int> refreshes{0};
  std::atomic<bool> keep_token{false};  // a sign-out that leaves the token in the store

 private:
  std::shared_ptr<FakeAuthRepo> repo_;
};

class FakeHub final : public WSHub {
 public:
  Status Start() override { return OkStatus(); }
  void Stop() override {}
  // Null data is recorded as the bare action, other data as the action, a space and its JSON. An
  // exact match with "sync" therefore also shows that no data was pushed along.
  void Broadcast(const std::string& action, const nlohmann::ordered_json& data) override {
    std::lock_guard lock(mu_);
    actions_.push_back(data.is_null() ? action : action + " " + data.dump());
  }
  void HandleUpgrade(http::ServerRequest&, http::ServerResponse&) override {}
  // Returns a copy made under the lock, so a test can compare it while the client goes on pushing.
  std::vector<std::string> actions() const {
    std::lock_guard lock(mu_);
    return actions_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> actions_;
};

// The cloud's side: the command endpoint behind TLS, keeping each connection for the test.
class WSClientTest : public ::testing::Test {
 protected:
  // Only builds the client; a test starts it itself, after changing the token or the endpoint's
  // answer if it needs to.
  void SetUp() override {
    repo_->SetToken("access-1");
    client_ = NewWSClient(Options());
  }
  // Ends the run while the endpoint and the fakes still exist. A test that put another client into
  // client_ gets that one stopped here.
  void TearDown() override {
    if (client_) client_->Stop();
    client_.reset();
  }

  static std::string Cert(std::string_view name) {
    return http::testing::Certificates::Get().Path(name);
  }
  // The short delays let several retries fit into a test: waits of 20, 40, 80 and then 100 ms. The
  // other limits keep their defaults. The header token store is always seeded with "access-1",
  // whatever repo_ holds, so a "Bearer access-2" seen by the endpoint comes from the repository.
  WSClientOptions Options() {
    return {.url = cloud_.Url(),
            .ca_file = Cert("ca.pem"),
            .auth_repo = repo_,
            .sync = sync_,
            .auth = auth_,
            .broadcaster = hub_,
            .standard_headers = std::make_shared<clients::middleware::StandardHeaders>(
                std::make_shared<FakeInstallations>(),
                clients::middleware::NewTokenStore("access-1"), "0.9.1"),
            .reconnect_delay = 20ms,
            .max_reconnect_delay = 100ms};
  }
  size_t SessionCount() { return cloud_.SessionCount(); }
  std::vector<std::string> Authorizations() const { return cloud_.HeaderValues("Authorization"); }
  // The server's connection after the client's handshake record arrived on it.
  std::shared_ptr<http::WebSocket> Connected(size_t n = 1) {
    // n counts from 1 over all sessions of the test, not per run, so the second run of a test asks
    // for 2.
    auto ws = cloud_.Session(n);
    if (ws == nullptr) return nullptr;
    // Takes the handshake off the connection, so a test's next Read returns the first record sent
    // after it.
    auto first = ws->Read(10s);
    EXPECT_TRUE(first) << first.error();
    if (!first) return nullptr;
    EXPECT_EQ(first->data, kHandshake);
    // The handshake reaching the server doesn't prove that the client already counts itself as
    // connected. Without this wait an alert sent right afterwards could be refused as not
    // connected.
    EXPECT_TRUE(Eventually([&] { return client_->ConnectionStatus().first; }));
    return ws;
  }

  http::testing::WebSocketHub cloud_{"/api/hub/commands"};
  std::shared_ptr<FakeAuthRepo> repo_ = std::make_shared<FakeAuthRepo>();
  std::shared_ptr<FakeSync> sync_ = std::make_shared<FakeSync>();
  // Built from repo_, so repo_ has to stay declared above it: members are initialised in
  // declaration order. Sharing the store is what lets a sign-out remove the token the client
  // reads.
  std::shared_ptr<FakeAuth> auth_ = std::make_shared<FakeAuth>(repo_);
  std::shared_ptr<FakeHub> hub_ = std::make_shared<FakeHub>();
  std::shared_ptr<CommandChannel> client_;
};

TEST_F(WSClientTest, ConnectsWithTheStoredTokenAndRunsTheCloudsCommands) {
  LogCapture logs;
  ASSERT_TRUE(client_->Start());
  auto ws = Connected();
  ASSERT_NE(ws, nullptr);
  // ElementsAre also fixes the count: exactly one upgrade request has carried the header so far.
  EXPECT_THAT(Authorizations(), ElementsAre("Bearer access-1"));
  EXPECT_THAT(cloud_.HeaderValues("x-wkx-platform"),
              ElementsAre(::tamblo::testing::ThisPlatform().os));
  EXPECT_FALSE(client_->Start()) << "a second Start while running";

  // The handshake answer, a ping, a completion each way, an unknown target, an undecodable
  // record: none ends the connection, and the Sync after them runs.
  ASSERT_TRUE(ws->WriteText("{}\x1e"));
  ASSERT_TRUE(ws->WriteText("{\"type\":6}\x1e"));
  ASSERT_TRUE(ws->WriteText("{\"type\":3,\"invocationId\":\"motionDetected-7\"}\x1e"));
  ASSERT_TRUE(ws->WriteText(
      "{\"type\":3,\"invocationId\":\"motionDetected-8\",\"error\":\"unknown device\"}\x1e"));
  ASSERT_TRUE(ws->WriteText("{\"type\":1,\"target\":\"Reboot\",\"arguments\":[]}\x1e"));
  // Undecodable twice over: the closing brace is missing, and the type is a string instead of a
  // number.
  ASSERT_TRUE(ws->WriteText("{\"type\":\"one\"\x1e"));
  ASSERT_TRUE(ws->WriteText("{\"type\":1,\"target\":\"Sync\",\"arguments\":[]}\x1e"));
  // Records are handled one after another on the reading task, so once this Sync has run, those
  // written before it are done. That is why the log checks below need no waiting of their own.
  ASSERT_TRUE(Eventually([&] { return sync_->runs.load() == 1; }));
  EXPECT_FALSE(sync_->forced.load());
  // The push follows the handler's success, so it can still be on its way when the run counter
  // already shows 1.
  EXPECT_TRUE(Eventually([&] { return hub_->actions() == std::vector<std::string>{"sync"}; }));

  EXPECT_TRUE(logs.Has("ws_client", "Backend accepted motionDetected-7"));
  EXPECT_TRUE(logs.Has("ws_client", "Backend rejected motionDetected-8: unknown device"));
  EXPECT_TRUE(logs.Has("ws_client", "No handler for target \"Reboot\""));
  // The quoted text ends before the 0x1E, because the separator is removed before a record is
  // decoded.
  EXPECT_TRUE(logs.HasSubstring("ws_client", "Failed to unmarshal message '{\"type\":\"one\"'"));
  EXPECT_TRUE(
      logs.Has("ws_client", "Received message with empty target, treating as heartbeat/status"));
  // Still a single session, so none of the odd records made the client drop the connection and
  // dial again.
  EXPECT_EQ(SessionCount(), 1u) << logs.Dump();

  // A failing command pushes nothing.
  sync_->fail = true;
  ASSERT_TRUE(ws->WriteText("{\"type\":1,\"target\":\"Sync\"}\x1e"));
  ASSERT_TRUE(Eventually([&] { return logs.Has("ws_client", "Failed to sync: sync refused"); }));
  // The one entry is the push of the earlier, successful sync.
  EXPECT_EQ(hub_->actions().size(), 1u);
}

TEST_F(WSClientTest, HandlesEveryRecordOfAMessage) {
  ASSERT_TRUE(client_->Start());
  auto ws = Connected();
  ASSERT_NE(ws, nullptr);
  // Splitting at 0x1E gives a Sync, a "{}" with white space before it, an empty record and a
  // second Sync. The white space is trimmed, the empty record skipped, and "{}" counts as a
  // heartbeat, which leaves two runs.
  ASSERT_TRUE(ws->WriteText(
      "{\"type\":1,\"target\":\"Sync\"}\x1e \n{}\x1e\x1e{\"type\":1,\"target\":\"Sync\"}\x1e"));
  EXPECT_TRUE(Eventually([&] { return sync_->runs.load() == 2; })) << sync_->runs.load();
  EXPECT_TRUE(Eventually([&] { return hub_->actions().size() == 2; }));
}

TEST_F(WSClientTest, SendsNumberedMotionAlertsOnlyWhileConnected) {
  // Offered before Start, this alert is dropped rather than queued: the reads below find dev-1 as
  // the first alert on the connection.
  EXPECT_TRUE(errors::Is(client_->SendMotionDetected("dev-0"), ErrNotConnected));
  ASSERT_TRUE(client_->Start());
  auto ws = Connected();
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(client_->SendMotionDetected("dev-1"));
  ASSERT_TRUE(client_->SendMotionDetected("dev-2"));
  for (std::string_view want :
       {"{\"arguments\":[\"dev-1\"],\"invocationId\":\"motionDetected-2\",\"target\":"
        "\"motionDetected\",\"type\":1}\x1e",
        "{\"arguments\":[\"dev-2\"],\"invocationId\":\"motionDetected-3\",\"target\":"
        "\"motionDetected\",\"type\":1}\x1e"}) {
    // Compared byte for byte: the keys come in alphabetical order, the ids rise by one from alert
    // to alert, and each alert is a text message of its own.
    auto got = ws->Read(10s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->data, want);
  }
}

TEST_F(WSClientTest, WithoutAStoredTokenItTriesOnceAndEndsItsRun) {
  repo_->SetToken(std::nullopt);
  LogCapture logs;
  ASSERT_TRUE(client_->Start());
  ASSERT_TRUE(Eventually([&] {
    return logs.Has("ws_client", "No valid access token available, stopping reconnection attempts");
  }));
  auto [connected, last] = client_->ConnectionStatus();
  EXPECT_FALSE(connected);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(errors::Is(*last, ErrNoAccessToken));
  // The run ends by itself after its wait, and a later Start begins afresh.
  repo_->SetToken("access-2");
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(client_->Start()); }));
  // This is session 1 although the client was started before: the attempt without a token ended
  // before it reached the endpoint. The single Authorization value below confirms it.
  auto ws = Connected();
  ASSERT_NE(ws, nullptr);
  EXPECT_THAT(Authorizations(), ElementsAre("Bearer access-2"));
}

TEST_F(WSClientTest, ARefusedTokenIsRefreshedOnEveryAttempt) {
  cloud_.Refuse(401);
  LogCapture logs;
  ASSERT_TRUE(client_->Start());
  // Three refreshes need three refused upgrades, so a failed refresh doesn't end the retrying.
  ASSERT_TRUE(Eventually([&] { return auth_->refreshes.load() >= 3; }));
  auto [connected, last] = client_->ConnectionStatus();
  EXPECT_FALSE(connected);
  ASSERT_TRUE(last.has_value());
  EXPECT_THAT(last->message(), HasSubstr("failed to dial WebSocket (HTTP 401): "));
  EXPECT_TRUE(
      logs.Has("ws_client", "Failed to refresh token: failed to refresh token: refresh refused"));
  EXPECT_TRUE(logs.Has("ws_client", "Will reconnect (attempt 3)"));

  // Another refusal is retried without a refresh.
  client_->Stop();
  // Read after Stop, as the baseline that the second run must not raise.
  const int refreshes = auth_->refreshes.load();
  cloud_.Refuse(503);
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(client_->Start()); }));
  // Refused upgrades leave their header value too, about one per refresh so far. With 3 refreshes
  // this waits for 6 values, so the 503 is met by several attempts before the refresh count is
  // compared.
  ASSERT_TRUE(
      Eventually([&] { return Authorizations().size() >= static_cast<size_t>(refreshes) + 3; }));
  EXPECT_EQ(auth_->refreshes.load(), refreshes);
}

TEST_F(WSClientTest, LogoutAndDeleteAccountSignOutAndEndReconnecting) {
  struct Case {
    const char* command;
    const char* push;
    bool keep_token;  // Logout ends reconnecting by itself, DeleteAccount through the token
  } cases[] = {{"Logout", "logout", true}, {"DeleteAccount", "deleteAccount", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    LogCapture logs;
    repo_->SetToken("access-1");
    auth_->keep_token = c.keep_token;
    // The endpoint lives through both cases, so sessions are counted from here: the first case
    // connects as session 1, the second as session 2.
    const size_t before = SessionCount();
    const size_t pushed = hub_->actions().size();
    ASSERT_TRUE(Eventually([&] { return static_cast<bool>(client_->Start()); }));
    auto ws = Connected(before + 1);
    ASSERT_NE(ws, nullptr);
    // The doubled braces are fmt's escapes; for the first case the record reads
    // {"type":1,"target":"Logout"} plus the separator.
    ASSERT_TRUE(ws->WriteText(fmt::format("{{\"type\":1,\"target\":\"{}\"}}\x1e", c.command)));
    ASSERT_TRUE(Eventually([&] { return hub_->actions().size() > pushed; }));
    EXPECT_EQ(hub_->actions().back(), c.push);
    EXPECT_TRUE(client_->ConnectionStatus().first) << "the connection stays until it is lost";
    // Once the cloud drops the connection the run ends without reconnecting.
    ASSERT_TRUE(ws->Close());
    ASSERT_TRUE(Eventually(
        [&] { return logs.Has("ws_client", "Connection lost, attempting to reconnect..."); }));
    // That nothing happens can only be shown by waiting. The first retry would be due after 20 ms,
    // so 300 ms leaves ample room for an unwanted reconnect to show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(SessionCount(), before + 1) << logs.Dump();
    repo_->SetToken(std::nullopt);  // the run that tells it ended must not connect
    EXPECT_TRUE(Eventually([&] { return static_cast<bool>(client_->Start()); }));
    client_->Stop();
  }
  // One sign-out per case: DeleteAccount goes through Logout as well.
  EXPECT_EQ(auth_->logouts.load(), 2);
}

TEST_F(WSClientTest, StopThenStartBeginsANewRun) {
  ASSERT_TRUE(client_->Start());
  ASSERT_NE(Connected(1), nullptr);
  client_->Stop();
  // Checked without polling, so the connection must already count as down when Stop returns.
  EXPECT_FALSE(client_->ConnectionStatus().first);
  EXPECT_TRUE(errors::Is(client_->SendMotionDetected("dev"), ErrNotConnected));
  ASSERT_TRUE(client_->Start());
  ASSERT_NE(Connected(2), nullptr);
  EXPECT_TRUE(client_->SendMotionDetected("dev"));
}

// Sets its event when destroyed, so that a command held on it never outlives the test.
struct SetAtExit {
  std::shared_ptr<Event> event;
  ~SetAtExit() { event->Set(); }
};

// The loop of a stopped run may still be in a command while the next run connects: once it
// gets out, it handles the end of its own connection only, and the new run's connection keeps
// carrying commands and alerts.
TEST_F(WSClientTest, TheLoopOfAStoppedRunLeavesTheNextRunsConnectionAlone) {
  auto entered = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  // If an assertion ends the test early, this local is destroyed before TearDown runs, so the held
  // handler is let go before the client is stopped there.
  SetAtExit released{release};
  // The events are captured by value as shared pointers, which keeps them alive for a loop that
  // leaves the handler late.
  client_->RegisterHandler("Hold", [entered, release](const Context&) {
    entered->Set();
    release->Wait();
    return OkStatus();
  });
  LogCapture logs;
  ASSERT_TRUE(client_->Start());
  auto first = Connected(1);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->WriteText("{\"type\":1,\"target\":\"Hold\"}\x1e"));
  // Makes sure the first run's loop is inside the handler before Stop; otherwise it might leave
  // early and the overlap of two runs would not be tested.
  ASSERT_TRUE(entered->WaitFor(10s));

  // The handler is released only further down, so Stop has to return without waiting for the loop
  // that is still in it.
  client_->Stop();
  ASSERT_TRUE(client_->Start());
  auto second = Connected(2);
  ASSERT_NE(second, nullptr);
  release->Set();
  // The first run's loop has handled the end of its connection once it says it would
  // reconnect (it does not: its run has ended).
  ASSERT_TRUE(Eventually([&] { return logs.Has("ws_client", "Will reconnect (attempt 1)"); }))
      << logs.Dump();

  // A late loop that reset state shared between runs would show here as a lost connection.
  EXPECT_TRUE(client_->ConnectionStatus().first) << logs.Dump();
  ASSERT_TRUE(second->WriteText("{\"type\":1,\"target\":\"Sync\"}\x1e"));
  EXPECT_TRUE(Eventually([&] { return sync_->runs.load() == 1; })) << logs.Dump();
  ASSERT_TRUE(client_->SendMotionDetected("dev-1"));
  auto alert = second->Read(10s);
  ASSERT_TRUE(alert) << alert.error();
  EXPECT_THAT(alert->data, HasSubstr("\"arguments\":[\"dev-1\"]"));
  // Two sessions, one per run: the old loop did not dial a third.
  EXPECT_EQ(SessionCount(), 2u) << logs.Dump();
}

// A run that is only waiting to end (after the cloud's "Logout", or once no access token was
// stored) takes a Start at once: a sign-in brings the channel back on a new connection with
// the new token, and the signed-out run's connection is closed.
TEST_F(WSClientTest, AStartAfterTheRunStoppedReconnectingOpensTheChannelAgain) {
  struct Case {
    const char* name;
    bool logout_command;  // else: started without a stored token
  } cases[] = {{"Logout command", true}, {"no access token", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // A long wait after the failed attempt: the run that stopped reconnecting is still in it.
    WSClientOptions options = Options();
    // With a ten-minute wait the old run cannot end by itself during the test, so the new
    // connection has to come from Start cutting that wait short.
    options.reconnect_delay = options.max_reconnect_delay = 10min;
    auto client = NewWSClient(options);
    const size_t before = SessionCount();
    std::shared_ptr<http::WebSocket> old_ws;
    if (c.logout_command) {
      repo_->SetToken("access-1");
      auth_->keep_token = false;
      ASSERT_TRUE(client->Start());
      // Asks the endpoint directly, because Connected() polls client_, while this test uses a
      // client of its own.
      old_ws = cloud_.Session(before + 1);
      ASSERT_NE(old_ws, nullptr);
      ASSERT_TRUE(old_ws->Read(10s));  // the handshake
      const size_t pushed = hub_->actions().size();
      ASSERT_TRUE(old_ws->WriteText("{\"type\":1,\"target\":\"Logout\"}\x1e"));
      // The push comes after the command succeeded, so by now the run has been told to sign out,
      // though its connection is still open.
      ASSERT_TRUE(Eventually([&] { return hub_->actions().size() > pushed; }));
    } else {
      repo_->SetToken(std::nullopt);
      ASSERT_TRUE(client->Start());
      ASSERT_TRUE(Eventually([&] {
        return logs.Has("ws_client",
                        "No valid access token available, stopping reconnection attempts");
      }));
    }

    repo_->SetToken("access-2");  // a new sign-in
    auto started = client->Start();
    ASSERT_TRUE(started) << started.error();
    // The Logout case has used one session already, so the new one is before + 2; the case without
    // a token never reached the endpoint, so it is before + 1.
    const size_t next = before + (c.logout_command ? 2 : 1);
    auto ws = cloud_.Session(next);
    ASSERT_NE(ws, nullptr) << logs.Dump();
    auto handshake = ws->Read(10s);
    ASSERT_TRUE(handshake) << handshake.error();
    EXPECT_EQ(handshake->data, kHandshake);
    EXPECT_EQ(Authorizations().back(), "Bearer access-2");
    ASSERT_TRUE(Eventually([&] { return client->ConnectionStatus().first; }));
    if (old_ws != nullptr) {
      // Closed by the hub, not merely quiet.
      auto closed = old_ws->Read(10s);
      ASSERT_FALSE(closed);
      // A deadline error would only mean ten silent seconds; another error shows that the
      // connection really ended.
      EXPECT_FALSE(errors::Is(closed.error(), errors::DeadlineExceeded)) << closed.error();
    }
    // The sync fake is shared by both cases, so its count is compared with the value just before.
    const int syncs = sync_->runs.load();
    ASSERT_TRUE(ws->WriteText("{\"type\":1,\"target\":\"Sync\"}\x1e"));
    EXPECT_TRUE(Eventually([&] { return sync_->runs.load() == syncs + 1; }));
    EXPECT_TRUE(client->SendMotionDetected("dev-1"));
    client->Stop();
  }
}

TEST_F(WSClientTest, SendsTheTokenOverTlsOnly) {
  WSClientOptions options = Options();
  options.url = cloud_.PlainUrl();
  // Replaces the client from SetUp, which was never started.
  client_ = NewWSClient(options);
  ASSERT_TRUE(client_->Start());
  ASSERT_TRUE(Eventually([&] { return client_->ConnectionStatus().second.has_value(); }));
  EXPECT_THAT(client_->ConnectionStatus().second->message(), HasSubstr("over TLS only"));
  // The refusal has to come before the upgrade request: a check made after sending it would
  // already have put the token on the wire in plain text.
  EXPECT_TRUE(Authorizations().empty());
}

// With a base of 5 s, attempt 4 gives 5 * 8 = 40 s and attempt 5 would give 80 s, cut to 60 s.
// Zero attempts count like one. The 1000 case guards against overflow: doubling 999 times without
// stopping at the limit would leave the range of Duration.
TEST(ReconnectDelayTest, DoublesFromTheBaseUpToTheLimit) {
  struct Case {
    int attempts;
    Duration want;
  } cases[] = {{0, 5s}, {1, 5s}, {2, 10s}, {3, 20s}, {4, 40s}, {5, 60s}, {17, 60s}, {1000, 60s}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReconnectDelay(c.attempts, 5s, 60s), c.want) << c.attempts;
  }
}

}  // namespace
}  // namespace tamblo::services
