#include "hub/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hub/buildinfo/buildinfo.h"
#include "hub/config/config.h"
#include "hub/logger/logger.h"
#include "testing/log_capture.h"
#include "testing/peers/cloud.h"
#include "testing/peers/peers.h"
#include "testing/testing.h"

namespace tamblo::app {
namespace {

using ::testing::HasSubstr;

// A data folder, log folder and working folder of the test's own, and the configuration of the
// local environment. Every test runs in a process of its own, so the process-wide configuration
// and working folder start fresh.
// Runs first: in a process where the configuration was never built, NewApp refuses to start.
TEST(AppNoConfigTest, RefusesToStartWithoutConfiguration) {
  // The configuration is process-wide and cannot be taken back here, so when an earlier test in
  // the same process has built it, the refusal can no longer be seen and the test is skipped
  // instead of failing.
  if (config::IsInitialized()) GTEST_SKIP() << "configuration built by an earlier test";
  testing::TempDir dir;
  testing::ScopedEnv data("TAMBLO_DATA_DIR", (dir.path() / "data").string());
  testing::ScopedEnv appdata("APPDATA", (dir.path() / "appdata").string());
  auto app = NewApp();
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message(),
            "core infrastructure initialization failed: config.Initialize must be called before "
            "NewApp()");
}

// The fixture's members are constructed before SetUp runs, so the folders and addresses are
// already in the environment when config::Initialize is called. A test that changes one of these
// variables later has to call config::Initialize again before MustNewApp.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working folder matters as well as the data folder: NewApp reads a .env file from it, so
    // a test's start must not pick up one from wherever the test binary was launched.
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    ASSERT_TRUE(config::Initialize("local", false, "", "text").has_value());
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time dir_ goes away.
  void TearDown() override { (void)::chdir("/"); }

  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one. A failed start therefore comes back as null, and the caller must check for
  // null before using the App.
  std::unique_ptr<App> MustNewApp() {
    auto app = NewApp();
    EXPECT_TRUE(app.has_value()) << app.error();
    return app ? std::move(*app) : nullptr;
  }

  // Members are initialised in the order of declaration: dir_ must stay ahead of the variables
  // whose values are built from its path. They are destroyed in reverse, so the environment is
  // restored before the folder object goes.
  testing::TempDir dir_;
  testing::ScopedEnv data_{"TAMBLO_DATA_DIR", (dir_.path() / "data").string()};
  testing::ScopedEnv appdata_{"APPDATA", (dir_.path() / "appdata").string()};
  testing::ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};
  // The local environment's cloud, update server and discovery target on a port where nothing
  // listens, not on the fixed ports that a `tools/run` beside the test may serve.
  testing::peers::ClosedLoopbackPort closed_;
  // Reads the port from closed_, so it has to be declared after it and before the variables below
  // that are built from it.
  const std::string closed_address_ = "127.0.0.1:" + std::to_string(closed_.port());
  testing::ScopedEnv backend_{"TAMBLO_LOCAL_BACKEND_URL", "https://" + closed_address_};
  testing::ScopedEnv platform_{"TAMBLO_LOCAL_PLATFORM_URL", "https://" + closed_address_};
  testing::ScopedEnv update_{"TAMBLO_UPDATE_BASE_URL", "https://" + closed_address_};
  testing::ScopedEnv discovery_{"TAMBLO_DISCOVERY_DESTINATION", closed_address_};
};

// Stands in for the media service behind the restart hooks and notes what they ask of it. A test
// puts it into App::MediaService after NewApp, so the hooks reach the fake while start-up itself
// has run with the real service.
class FakeMediaService final : public services::MediaService {
 public:
  void Close() override { ++closed; }
  Status UpdateEventRecordingManager(
      std::shared_ptr<eventmanager::RecordingManager> manager) override {
    updated_with = manager;
    return OkStatus();
  }
  Status LoadCurrentHubStreams(const Context&) override {
    ++reloads;
    return OkStatus();
  }
  Status RestartFramePipelines(bool restart_capture) override {
    // The flag is noted before the result is chosen, so a call that is told to fail still leaves
    // its entry in restarts.
    restarts.push_back(restart_capture);
    return fail_restart ? Status(errors::New("path a/b: boom")) : OkStatus();
  }
  Status ApplyHubChannelConfig(const Context&, const std::string& id) override {
    applied.push_back(id);
    return OkStatus();
  }

  int closed = 0;
  int reloads = 0;
  bool fail_restart = false;
  std::vector<bool> restarts;
  std::vector<std::string> applied;
  std::shared_ptr<eventmanager::RecordingManager> updated_with;
};

// Keeps the tracked events and drops everything else. Track appends without a lock, so a test
// should read events on the thread that made the report, after the call has returned.
class FakeAnalytics final : public analytics::AnalyticsService {
 public:
  void Identify(const Context&, const std::string&, const analytics::Properties&) override {}
  void Reset() override {}
  void SetEnabled(bool) override {}
  void SetSuperProperty(const std::string&, nlohmann::json) override {}
  void SetUserProperties(const Context&, const analytics::Properties&) override {}
  void Track(const Context&, std::string_view event, const analytics::Properties& p) override {
    events.emplace_back(std::string(event), p);
  }
  void Close(std::chrono::nanoseconds) override {}
  std::vector<std::pair<std::string, analytics::Properties>> events;
};

TEST_F(AppTest, StartsOnAnEmptyDataFolderAndClosesInOrder) {
  auto app = MustNewApp();
  ASSERT_NE(app, nullptr);
  EXPECT_NE(app->UserRepo, nullptr);
  EXPECT_NE(app->FrameProcessingConfigRepo, nullptr);
  // With no sign-in record in the new database, the store is left empty, which is also what
  // HasCloudCredentials reports as false.
  EXPECT_EQ(app->TokenStore->Get(), "");
  EXPECT_FALSE(app->HasCloudCredentials());
  EXPECT_FALSE(app->Ctx.Done());
  // The start-up report stored the running version as the last run's.
  auto config = app->ConfigRepo->GetConfig(app->Ctx);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->LastRunVersion, buildinfo::kVersion);

  std::vector<std::string> ids;
  for (const auto& info : app->SchedulerManager->ListSchedulers()) {
    ids.push_back(info.ID);
    EXPECT_EQ(info.Status, "running") << info.ID;
  }
  // The match ignores order but is exact in content: a scheduler that is added, removed or renamed
  // has to be changed here too.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("sync-1", "crash-report-1", "installation-1",
                                                   "update-1", "analytics-heartbeat"));

  // Created after start-up, so the lines NewApp writes do not mix with the shutdown steps compared
  // below.
  testing::LogCapture capture;
  app->Close();
  EXPECT_TRUE(app->Ctx.Done());
  std::vector<std::string> steps;
  for (const auto& line : capture.Lines()) {
    // Keeps info lines with the tag "app" only. Lines of the components themselves, and warnings
    // from a slow or failing step, do not disturb the comparison.
    if (line.tag == "app" && line.level == logger::kInfo) steps.push_back(line.message);
  }
  // Compared in order and in full, so this list pins the sequence of Close. The steps that write
  // no such line, among them cancelling the root context, stopping the heartbeat and closing the
  // analytics client, are not covered by it.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "P2P WebRTC service stopped", "Media service closed",
                       "Frame capture service stopped", "Frame processing service stopped",
                       "Discovery service stopped", "All schedulers stopped",
                       "Thumbnail service stopped", "WSClient stopped", "WSHub stopped",
                       "Event recording manager stopped", "App shutdown complete"}))
      << capture.Dump();
  // The manager still lists its schedulers after Close, with a changed status, so a caller that
  // holds the App can go on querying it.
  for (const auto& info : app->SchedulerManager->ListSchedulers()) {
    EXPECT_EQ(info.Status, "stopped") << info.ID;
  }
  app->Close();  // a second Close does nothing
}

TEST_F(AppTest, AnalyticsDeviceIDIsCreatedOnceAndKept) {
  std::string first;
  {
    auto app = MustNewApp();
    ASSERT_NE(app, nullptr);
    auto row = app->ConfigRepo->GetConfig(Context::Background());
    ASSERT_TRUE(row.has_value());
    first = row->AnalyticsDeviceID;
    // The length check also gives the comparison at the end its meaning: without it, two empty IDs
    // would count as an ID that was kept.
    EXPECT_EQ(first.size(), 36u);
    app->Close();
  }
  // The first App was closed and destroyed at the end of the block, so this start reads the ID
  // back from the database and not from anything left in memory.
  auto app = MustNewApp();
  ASSERT_NE(app, nullptr);
  auto row = app->ConfigRepo->GetConfig(Context::Background());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->AnalyticsDeviceID, first);
}

TEST_F(AppTest, TokenStoreIsSeededAndTokenCallbacksKeepTheRefreshToken) {
  {
    auto app = MustNewApp();
    ASSERT_NE(app, nullptr);
    // The pair is (refresh token, access token), the reverse of the argument order of
    // TokenUpdater. Both are strings, so a mix-up would compile.
    EXPECT_EQ(app->TokenProvider(), (std::pair<std::string, std::string>{"", ""}));
    // The updater changes an existing record and does not create one: without a sign-in there is
    // nothing to refresh, and the call fails.
    auto none = app->TokenUpdater("a", "r");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "no existing auth record found");

    models::Auth auth;
    auth.AccessToken = "access-1";
    auth.RefreshToken = "refresh-1";
    // The record is saved through the repository because TokenUpdater would refuse. The token
    // store is filled from the record at start, which is why a second App is needed to see
    // "access-1" in it.
    ASSERT_TRUE(app->AuthRepo->Save(Context::Background(), auth).has_value());
    app->Close();
  }
  auto app = MustNewApp();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->TokenStore->Get(), "access-1");
  EXPECT_TRUE(app->HasCloudCredentials());
  EXPECT_EQ(app->TokenProvider(), (std::pair<std::string, std::string>{"refresh-1", "access-1"}));

  // An empty refresh token means "keep the stored one": the pair goes from (refresh-1, access-1)
  // to (refresh-1, access-2). Writing the empty string would lose the only means of getting
  // another access token. The next call passes both and replaces both.
  ASSERT_TRUE(app->TokenUpdater("access-2", "").has_value());
  EXPECT_EQ(app->TokenProvider(), (std::pair<std::string, std::string>{"refresh-1", "access-2"}));
  ASSERT_TRUE(app->TokenUpdater("access-3", "refresh-3").has_value());
  EXPECT_EQ(app->TokenProvider(), (std::pair<std::string, std::string>{"refresh-3", "access-3"}));
  // Live view sees the token stored a moment ago without a restart, so it is looked up when asked
  // for and not remembered from start-up.
  auto token = app->LiveViewToken(Context::Background());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "access-3");
}

// The folders of a hub in dir, and the cloud and update addresses of the local environment
// pointed at cloud, with discovery probing a closed loopback port.
struct StandInEnvironment {
  // The order of the members decides the order of initialisation, not this list. closed is
  // declared before discovery because the discovery address needs its port. An object of this type
  // has to exist before config::Initialize is called, as in both tests that use it.
  StandInEnvironment(const testing::TempDir& dir, testing::peers::CloudStandIn& cloud)
      : data("TAMBLO_DATA_DIR", (dir.path() / "data").string()),
        appdata("APPDATA", (dir.path() / "appdata").string()),
        local("LOCALAPPDATA", (dir.path() / "local").string()),
        backend("TAMBLO_LOCAL_BACKEND_URL", cloud.core_url()),
        platform("TAMBLO_LOCAL_PLATFORM_URL", cloud.platform_url()),
        ca("TAMBLO_CLOUD_CA_FILE", cloud.ca_file()),
        update("TAMBLO_UPDATE_BASE_URL", cloud.update_url()),
        discovery("TAMBLO_DISCOVERY_DESTINATION", "127.0.0.1:" + std::to_string(closed.port())) {}

  testing::ScopedEnv data, appdata, local, backend, platform, ca, update;
  testing::peers::ClosedLoopbackPort closed;
  testing::ScopedEnv discovery;
};

// The App's cloud clients against the cloud stand-in: the bearer token and the standard
// headers on every call, and a refused token refreshed through the stored sign-in record.
TEST(AppCloudTest, CloudCallsCarryTheTokenAndRefreshItThroughTheSignInRecord) {
  auto cloud = testing::peers::CloudStandIn::Start();
  ASSERT_TRUE(cloud) << cloud.error();
  testing::TempDir dir;
  StandInEnvironment env(dir, **cloud);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ASSERT_TRUE(config::Initialize("local", false, "", "text").has_value());
  // Start-up reports the installation, syncs and dials the command channel in the background:
  // all answered at once without refusing the token, so that none refreshes on its own.
  for (const char* path : {"/api/users/installation", "/api/v2/sync"}) {
    // A reply with times set to nullopt goes on answering, however often start-up calls. The
    // replies scripted without it further down are used up one by one, which is what lets the same
    // path answer 401 first and 200 afterwards.
    ASSERT_TRUE((*cloud)->Script(testing::peers::ScriptedReply{
        .api = "core", .method = "POST", .path = path, .status = 200, .times = std::nullopt}));
  }
  for (const char* path : {"/api/hub/commands", "/api/hub/connect"}) {
    ASSERT_TRUE((*cloud)->Script(testing::peers::ScriptedReply{
        .api = "core", .method = "GET", .path = path, .status = 503, .times = std::nullopt}));
  }
  {
    // This first App exists only to store the sign-in record. The second one then starts with
    // "access-1" in its token store, as after an ordinary restart of a signed-in hub.
    auto made = NewApp();
    ASSERT_TRUE(made.has_value()) << made.error();
    models::Auth auth;
    auth.AccessToken = "access-1";
    auth.RefreshToken = "refresh-1";
    ASSERT_TRUE((*made)->AuthRepo->Save(Context::Background(), auth).has_value());
    (*made)->Close();
  }
  // Live view starts with the stored token and fetches its ICE servers once.
  ASSERT_TRUE((*cloud)->Script(testing::peers::ScriptedReply{
      .api = "core",
      .method = "GET",
      .path = "/api/config",
      .status = 200,
      .headers = {{"Content-Type", "application/json"}},
      .body = R"({"webRTC":{"iceServers":[]}})"}));
  auto made = NewApp();
  ASSERT_TRUE(made.has_value()) << made.error();
  auto& app = *made;
  // Live view's own fetch of /api/config has to use up its single scripted reply first. If the
  // test went on sooner, that background call could take the 401 meant for the call under test.
  // Clearing the requests afterwards keeps the fetch out of the count of three.
  ASSERT_TRUE(tamblo::testing::Eventually([&] {
    auto requests = (*cloud)->Requests("core");
    return requests && std::any_of(requests->begin(), requests->end(),
                                   [](const auto& r) { return r.path == "/api/config"; });
  }));
  ASSERT_TRUE((*cloud)->ClearRequests());
  ASSERT_NE(app->ConfigClient, nullptr);
  ASSERT_NE(app->ModelsClient, nullptr);

  using testing::peers::ScriptedReply;
  const platform::http::Headers json = {{"Content-Type", "application/json"}};
  // One exchange in three replies: the call is refused, the refresh hands out "access-2" without a
  // refresh token, and the resent call succeeds. The order matters for the two replies on
  // /api/config.
  ASSERT_TRUE((*cloud)->Script(
      std::vector<ScriptedReply>{{.api = "core",
                                  .method = "GET",
                                  .path = "/api/config",
                                  .status = 401,
                                  .headers = json,
                                  .body = R"({"errorMessage":"expired"})"},
                                 {.api = "core",
                                  .method = "POST",
                                  .path = "/api/auth/refresh-token",
                                  .status = 200,
                                  .headers = json,
                                  .body = R"({"accessToken":"access-2"})"},
                                 {.api = "core",
                                  .method = "GET",
                                  .path = "/api/config",
                                  .status = 200,
                                  .headers = json,
                                  .body = R"({"webRTC":{"iceServers":[{"urls":["stun:s"]}]}})"}}));
  auto servers = app->ConfigClient->GetICEServers(Context::Background());
  ASSERT_TRUE(servers) << servers.error();
  // The reply used by start-up had an empty server list, so a single server here can only come
  // from the resent call.
  ASSERT_EQ(servers->size(), 1u);

  auto all = (*cloud)->Requests("core");
  ASSERT_TRUE(all) << all.error();
  // Start-up also reports the installation, syncs and dials the command channel in the
  // background; only this call's requests.
  auto got = std::make_optional<std::vector<testing::peers::RecordedRequest>>();
  for (const auto& r : *all) {
    // Filters by path and keeps the order of arrival, so the indexes below follow the exchange:
    // refused call, refresh, resent call.
    if (r.path == "/api/config" || r.path == "/api/auth/refresh-token") got->push_back(r);
  }
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Header("Authorization"), "Bearer access-1");
  EXPECT_TRUE((*got)[0].Header("x-wkx-request-id"));
  EXPECT_EQ((*got)[0].Header("x-wkx-platform"), ::tamblo::testing::ThisPlatform().os);
  EXPECT_EQ((*got)[1].path, "/api/auth/refresh-token");
  // The refresh sends the refused access token together with the refresh token, both taken from
  // the stored record.
  EXPECT_EQ((*got)[1].body, R"({"accessToken":"access-1","refreshToken":"refresh-1"})");
  EXPECT_FALSE((*got)[1].Header("x-wkx-request-id"));  // the refresh call has no standard headers
  EXPECT_EQ((*got)[2].Header("Authorization"), "Bearer access-2");
  // The new access token is stored, the refresh token the reply left out is kept.
  EXPECT_EQ(app->TokenStore->Get(), "access-2");
  // The stored record and the token store are separate places, and a refresh must bring both up to
  // date: the store serves the next call, the record serves the next start.
  EXPECT_EQ(app->TokenProvider(), (std::pair<std::string, std::string>{"refresh-1", "access-2"}));

  // The platform client carries the same token and headers.
  ASSERT_TRUE((*cloud)->Script(ScriptedReply{.api = "platform",
                                             .method = "GET",
                                             .path = "/v1/api/models",
                                             .status = 200,
                                             .headers = json,
                                             .body = "[]"}));
  auto models = app->ModelsClient->GetModels(Context::Background());
  ASSERT_TRUE(models) << models.error();
  auto platform_requests = (*cloud)->Requests("platform");
  // The size is tested before front() is used, because front() on an empty vector is undefined. A
  // size of one also shows that the platform client needed no refresh of its own with "access-2".
  ASSERT_TRUE(platform_requests && platform_requests->size() == 1u);
  EXPECT_EQ(platform_requests->front().Header("Authorization"), "Bearer access-2");
  EXPECT_TRUE(platform_requests->front().Header("x-wkx-app-version"));

  // A refused sign-in is a wrong password, not an expired token: nothing is refreshed.
  ASSERT_TRUE((*cloud)->ClearRequests());
  ASSERT_TRUE((*cloud)->Script(ScriptedReply{.api = "core",
                                             .method = "POST",
                                             .path = "/api/auth/signin",
                                             .status = 401,
                                             .headers = json,
                                             .body = R"({"errorMessage":"wrong password"})"}));
  // Login must return the refusal to its caller. A refresh at this point would replace the stored
  // tokens because of a mistyped password, although they are still good.
  EXPECT_FALSE(app->AuthClient->Login(Context::Background(), "a@b.c", "wrong"));
  auto sign_in = (*cloud)->Requests("core");
  ASSERT_TRUE(sign_in) << sign_in.error();
  // Looks through all the requests instead of expecting exactly one, since background tasks of
  // start-up may still add theirs.
  for (const auto& r : *sign_in) EXPECT_NE(r.path, "/api/auth/refresh-token");
  EXPECT_EQ(app->TokenStore->Get(), "access-2");
  app->Close();
  (void)::chdir("/");
}

// A token refresh whose reply comes once the shutdown has begun: the cloud has used the old
// refresh token up, so the new pair is stored all the same, and the next start goes on with it.
TEST(AppCloudTest, ARefreshAnsweredDuringTheShutdownIsStoredForTheNextStart) {
  auto cloud = testing::peers::CloudStandIn::Start();
  ASSERT_TRUE(cloud) << cloud.error();
  testing::TempDir dir;
  StandInEnvironment env(dir, **cloud);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ASSERT_TRUE(config::Initialize("local", false, "", "text").has_value());
  using testing::peers::ScriptedReply;
  const platform::http::Headers json = {{"Content-Type", "application/json"}};
  // What start-up sends in the background is answered without refusing the token, so that
  // only the call below refreshes.
  for (const char* path : {"/api/users/installation", "/api/v2/sync"}) {
    ASSERT_TRUE((*cloud)->Script(ScriptedReply{
        .api = "core", .method = "POST", .path = path, .status = 200, .times = std::nullopt}));
  }
  // Here the ICE server fetch is only background, so its reply is repeated without limit and the
  // test need not wait for it.
  ASSERT_TRUE((*cloud)->Script(ScriptedReply{.api = "core",
                                             .method = "GET",
                                             .path = "/api/config",
                                             .status = 200,
                                             .headers = json,
                                             .body = R"({"webRTC":{"iceServers":[]}})",
                                             .times = std::nullopt}));
  for (const char* path : {"/api/hub/commands", "/api/hub/connect"}) {
    ASSERT_TRUE((*cloud)->Script(ScriptedReply{
        .api = "core", .method = "GET", .path = path, .status = 503, .times = std::nullopt}));
  }
  {
    auto made = NewApp();
    ASSERT_TRUE(made.has_value()) << made.error();
    models::Auth auth;
    auth.AccessToken = "access-1";
    auth.RefreshToken = "refresh-1";
    ASSERT_TRUE((*made)->AuthRepo->Save(Context::Background(), auth).has_value());
    (*made)->Close();
  }
  auto made = NewApp();
  ASSERT_TRUE(made.has_value()) << made.error();
  // Moved out of the result so that the App can be destroyed with reset() before the next one
  // opens the same folder.
  auto app = std::move(*made);
  // The refused call is on the platform API while the refresh goes to the core API, so the wait
  // below can recognise the refresh by its path among the core requests.
  ASSERT_TRUE((*cloud)->Script(std::vector<ScriptedReply>{{.api = "platform",
                                                           .method = "GET",
                                                           .path = "/v1/api/models",
                                                           .status = 401,
                                                           .headers = json,
                                                           .body = R"({"errorMessage":"expired"})"},
                                                          {.api = "platform",
                                                           .method = "GET",
                                                           .path = "/v1/api/models",
                                                           .headers = json,
                                                           .body = "[]"}}));
  // The refresh is answered well after the shutdown has begun.
  ASSERT_TRUE((*cloud)->Script(
      ScriptedReply{.api = "core",
                    .method = "POST",
                    .path = "/api/auth/refresh-token",
                    .headers = json,
                    .body = R"({"accessToken":"access-2","refreshToken":"refresh-2"})",
                    .delay = std::chrono::seconds(3)}));
  // Starts as an error, so a call that never ran cannot pass for a success.
  Result<std::vector<clients::AIModel>> listed = errors::New("not called");
  // The call blocks until the delayed refresh is answered, so it needs a thread of its own while
  // this one closes the App. It runs on the background context and not on App::Ctx, which Close
  // cancels first.
  std::thread call([&] { listed = app->ModelsClient->GetModels(Context::Background()); });
  // Close must not begin before the refresh has reached the cloud. Once the request is seen, the
  // three-second delay of the reply leaves time for Close to start, and it is well within the 30
  // seconds that Close waits for the exchange.
  const bool refreshing = tamblo::testing::Eventually([&] {
    auto requests = (*cloud)->Requests("core");
    return requests && std::any_of(requests->begin(), requests->end(), [](const auto& r) {
             return r.path == "/api/auth/refresh-token";
           });
  });
  if (refreshing) app->Close();
  // Joined before the ASSERT below, because an ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  call.join();
  ASSERT_TRUE(refreshing) << "no refresh was asked for";
  EXPECT_TRUE(listed) << listed.error();
  // The repository can still be read after Close; the database stays usable until the App is
  // destroyed. Both halves of the pair are checked, since a new access token beside the used-up
  // refresh token would fail at the next refresh.
  auto stored = app->AuthRepo->Get(Context::Background());
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->AccessToken, "access-2");
  EXPECT_EQ((*stored)->RefreshToken, "refresh-2");
  app.reset();

  // Drops the requests of the first run, so the installation report awaited below has to come from
  // the new start.
  ASSERT_TRUE((*cloud)->ClearRequests());
  auto next = NewApp();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ((*next)->TokenStore->Get(), "access-2");
  EXPECT_EQ((*next)->TokenProvider(),
            (std::pair<std::string, std::string>{"refresh-2", "access-2"}));
  // Start-up reports the installation with the new token.
  EXPECT_TRUE(tamblo::testing::Eventually([&] {
    auto requests = (*cloud)->Requests("core");
    return requests && std::any_of(requests->begin(), requests->end(), [](const auto& r) {
             // Path and token must match in the same request; two different requests that each
             // meet one condition do not count.
             return r.path == "/api/users/installation" &&
                    r.Header("Authorization") == "Bearer access-2";
           });
  }));
  (*next)->Close();
  (void)::chdir("/");
}

TEST_F(AppTest, AnUnreadableCloudCABundleIsSaidOnceAtStart) {
  testing::ScopedEnv ca("TAMBLO_CLOUD_CA_FILE", (dir_.path() / "missing.pem").string());
  // SetUp has already built the configuration without this variable, so it is built again to take
  // up the missing bundle. The start must still succeed: the unreadable file leads to a log line,
  // not to an error from NewApp.
  ASSERT_TRUE(config::Initialize("local", false, "", "text").has_value());
  auto app = MustNewApp();  // sets up logging itself: the line is read back from the log file
  ASSERT_NE(app, nullptr);
  auto logs = app->FileManager->GetLogPath();
  ASSERT_TRUE(logs) << logs.error();
  std::ifstream file(std::filesystem::path(*logs) / "app.log");
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("Cannot read the cloud CA bundle"));
  app->Close();
}

// The updater is not stopped by Close, and may be kept by others: a state it reports once the
// App is gone (as its background check may, still running at shutdown) reaches nothing of the
// App.
TEST_F(AppTest, TheUpdatersReportsAfterTheAppIsGoneReachNothingOfIt) {
  testing::ScopedEnv update("TAMBLO_UPDATE_BASE_URL", "https://127.0.0.1:1");  // refused
  ASSERT_TRUE(config::Initialize("local", false, "", "text").has_value());
  auto app = MustNewApp();
  ASSERT_NE(app, nullptr);
  // This second owner keeps the updater alive after app.reset(), so the check below reports its
  // states when there is no App left to receive them.
  std::shared_ptr<updater::UpdaterService> updater = app->UpdaterService;
  ASSERT_NE(updater, nullptr);
  app->Close();
  app.reset();
  // The check reports "checking", then the refused fetch.
  EXPECT_FALSE(updater->CheckForUpdate(Context::Background(), ""));
  // The final state shows that the check ran through to the refused fetch, so its reports were
  // really made with the App gone.
  EXPECT_EQ(updater->GetStatus().Status, "error");
}

TEST_F(AppTest, LiveViewCallbacks) {
  auto app = MustNewApp();
  ASSERT_NE(app, nullptr);
  Context ctx = Context::Background();
  // The start-up tasks stored the installation record; its ID is the peer ID.
  auto installation = app->InstallationRepo->Get(ctx);
  ASSERT_TRUE(installation.has_value() && installation->has_value());
  auto peer = app->LiveViewPeerID(ctx);
  ASSERT_TRUE(peer.has_value()) << peer.error();
  EXPECT_EQ(*peer, (*installation)->ID);
  auto token = app->LiveViewToken(ctx);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "no valid access token available");

  // The peer ID is read from the record on each call, so deleting the record takes effect at once,
  // and the callback returns an error instead of an empty ID.
  ASSERT_TRUE(app->InstallationRepo->Delete(ctx).has_value());
  peer = app->LiveViewPeerID(ctx);
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error().message(), "installation id not available");
  EXPECT_EQ(app->LiveViewerCount(), 0);

  auto fake = std::make_shared<FakeAnalytics>();
  // Replacing the field is enough, because the report looks up AnalyticsService when it runs and
  // holds no earlier copy.
  app->AnalyticsService = fake;
  // 2900 ms is reported as 2 seconds: the duration is cut to whole seconds, where rounding would
  // give 3. The comparison of the properties is exact, so an additional property would fail it
  // too.
  webrtc::LiveViewSession session{"hp-1", true, std::chrono::milliseconds(2900), "relay"};
  app->ReportLiveViewSession(session);
  ASSERT_EQ(fake->events.size(), 1u);
  EXPECT_EQ(fake->events[0].first, "live_view_ended");
  analytics::Properties want{{"hub_profile_id", "hp-1"},
                             {"connected", true},
                             {"duration_seconds", 2},
                             {"candidate_type", "relay"}};
  EXPECT_EQ(fake->events[0].second, want);
}

TEST_F(AppTest, AFreshStartHasAnInstallationSoTheCurrentHubCanBeCreated) {
  auto app = MustNewApp();
  ASSERT_NE(app, nullptr);
  Context ctx = Context::Background();
  auto installation = app->InstallationRepo->Get(ctx);
  ASSERT_TRUE(installation.has_value()) << installation.error();
  ASSERT_TRUE(installation->has_value());
  EXPECT_EQ((*installation)->Platform, ::tamblo::testing::ThisPlatform().os);
  // value_or turns a missing UDID into an empty string, which fails the length check instead of
  // reading an empty optional.
  EXPECT_EQ((*installation)->UDID.value_or("").size(), 32u);

  auto none = app->HubService->GetCurrentHub(ctx);
  ASSERT_TRUE(none.has_value()) << none.error();
  // Having no hub yet is a success with an empty optional, not an error; callers have to check
  // both levels.
  EXPECT_FALSE(none->has_value());
  auto hub = app->HubService->CreateHub(ctx, "Home");
  ASSERT_TRUE(hub.has_value()) << hub.error();
  // The hub takes over the installation's ID, so creating it depends on the installation record
  // that start-up stores.
  EXPECT_EQ(hub->ID, (*installation)->ID);
  auto current = app->HubService->GetCurrentHub(ctx);
  ASSERT_TRUE(current.has_value() && current->has_value());
  EXPECT_EQ((*current)->Name, "Home");

  EXPECT_NE(app->DeviceService, nullptr);
  EXPECT_NE(app->ChannelService, nullptr);
  EXPECT_NE(app->ProfileService, nullptr);
  EXPECT_NE(app->HubChannelService, nullptr);
  EXPECT_NE(app->HubProfileService, nullptr);
  app->Close();
}

TEST_F(AppTest, FrameSettingHooksApplyTheStoredSettingsAndRebuildPipelines) {
  auto app = MustNewApp();
  ASSERT_NE(app, nullptr);
  auto media = std::make_shared<FakeMediaService>();
  // From here on the hooks reach the fake, so the flags they pass can be checked without
  // rebuilding real pipelines.
  app->MediaService = media;
  Context ctx = Context::Background();

  auto row = app->FrameCaptureConfigRepo->GetOrCreate(ctx);
  ASSERT_TRUE(row.has_value());
  row->DefaultFrameRate = 5;
  row->DefaultTargetWidth = 640;
  ASSERT_TRUE(app->FrameCaptureConfigRepo->Update(ctx, *row).has_value());
  ASSERT_TRUE(app->RestartServicesForFrameCaptureConfig().has_value());
  auto capture = app->FrameCaptureService->GetConfiguration();
  EXPECT_EQ(capture.DefaultFrameRate, 5);
  EXPECT_EQ(capture.DefaultTargetWidth, 640);
  // The test did not set this value: it shows that changing two fields of the row leaves the other
  // settings as they were.
  EXPECT_EQ(capture.MaxConcurrentStreams, 10);

  auto prow = app->FrameProcessingConfigRepo->GetOrCreate(ctx);
  ASSERT_TRUE(prow.has_value());
  prow->MaxProcessorsPerStream = 2;
  ASSERT_TRUE(app->FrameProcessingConfigRepo->Update(ctx, *prow).has_value());
  ASSERT_TRUE(app->RestartServicesForFrameProcessingConfig().has_value());
  EXPECT_EQ(app->FrameProcessorService->GetConfiguration().MaxProcessorsPerStream, 2);
  // The capture hook asks for the captures to be restarted (true), while the processing hook
  // leaves them running (false). Passing true for both would interrupt every stream for a change
  // that concerns the processors only.
  EXPECT_EQ(media->restarts, (std::vector<bool>{true, false}));

  media->fail_restart = true;
  auto failed = app->RestartServicesForFrameCaptureConfig();
  ASSERT_FALSE(failed.has_value());
  // The hook puts its own prefix before the cause and passes the cause on unchanged, slash
  // included.
  EXPECT_EQ(failed.error().message(), "rebuilding frame pipelines: path a/b: boom");

  // No channel "hc-1" was created: the hook hands the ID on to the media service, which is left to
  // resolve it.
  ASSERT_TRUE(app->ApplyHubChannelConfig("hc-1").has_value());
  EXPECT_EQ(media->applied, (std::vector<std::string>{"hc-1"}));
}

TEST_F(AppTest, RecordingRestartReplacesTheManagerAndKeepsRecordedFiles) {
  auto app = MustNewApp();
  ASSERT_NE(app, nullptr);
  auto media = std::make_shared<FakeMediaService>();
  app->MediaService = media;
  auto segments = app->FileManager->GetSegmentsPath("cam/1");
  auto events = app->FileManager->GetEventsPath("");
  ASSERT_TRUE(segments.has_value() && events.has_value());
  testing::WriteFile(std::filesystem::path(*segments) / "seg.mp4", "segment");
  testing::WriteFile(std::filesystem::path(*events) / "clip.mp4", "clip not uploaded yet");

  Context ctx = Context::Background();
  auto row = app->EventRecordingConfigRepo->GetOrCreate(ctx);
  ASSERT_TRUE(row.has_value());
  // With recording switched off, the restart still builds and installs a new manager but does not
  // start it.
  row->Enabled = false;
  ASSERT_TRUE(app->EventRecordingConfigRepo->Update(ctx, *row).has_value());

  // Holding the old manager keeps its memory in use, so the new one cannot get the same address
  // and the comparison of the pointers is reliable.
  auto old_manager = app->CurrentEventRecordingManager();
  ASSERT_TRUE(app->RestartServicesForEventRecordingConfig().has_value());
  auto manager = app->CurrentEventRecordingManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_NE(manager, old_manager);
  EXPECT_FALSE(manager->GetConfiguration().Enabled);
  EXPECT_EQ(manager->GetConfiguration().OutputPath, *events);
  // The media service must get the very instance the App now returns; with another one, the
  // streams would feed a manager that nobody else sees.
  EXPECT_EQ(media->updated_with, manager);
  EXPECT_EQ(media->reloads, 1);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*segments) / "seg.mp4"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*events) / "clip.mp4"));

  // A second restart replaces the manager the first one installed.
  ASSERT_TRUE(app->RestartEventRecordingManager().has_value());
  EXPECT_NE(app->CurrentEventRecordingManager(), manager);
}

TEST_F(AppTest, HubChannelsGetTheirSettingsRowAtStart) {
  std::string hub_channel_id;
  {
    auto app = MustNewApp();
    ASSERT_NE(app, nullptr);
    models::HubChannel channel;
    channel.Name = "front door";
    // Create fills in the ID of the channel passed to it, which is read on the next line. The
    // channel is stored after this start has made its pass over the hub channels, so the settings
    // row is left to the second start.
    ASSERT_TRUE(app->HubChannelRepo->Create(Context::Background(), channel).has_value());
    hub_channel_id = channel.ID;
    app->Close();
  }
  auto app = MustNewApp();
  ASSERT_NE(app, nullptr);
  auto config = app->HubChannelConfigRepo->GetByHubChannelID(Context::Background(), hub_channel_id);
  ASSERT_TRUE(config.has_value()) << config.error();
  // An empty frame rate means the channel has no value of its own, which differs from a stored
  // zero.
  EXPECT_FALSE(config->FrameRate.has_value());
  EXPECT_TRUE(config->MotionDetectionEnabled);
}

TEST_F(AppTest, DotEnvFillsOnlyUnsetVariables) {
  testing::WriteFile(dir_.path() / ".env", "APP_TEST_FROM_FILE=file\nAPP_TEST_SET=file\n");
  testing::ScopedEnv set("APP_TEST_SET", "env");
  // nullopt removes the variable for the duration of the test, so a value inherited from the shell
  // cannot hide the one from the file.
  testing::ScopedEnv unset("APP_TEST_FROM_FILE", std::nullopt);
  auto app = MustNewApp();
  ASSERT_NE(app, nullptr);
  EXPECT_STREQ(std::getenv("APP_TEST_FROM_FILE"), "file");
  EXPECT_STREQ(std::getenv("APP_TEST_SET"), "env");
}

TEST(LogLevelTest, FollowsBuildModeAndFlag) {
  struct Case {
    std::string_view mode, level;
    logger::Level want;
  };
  // "warn" is not among the known names, so it gives info even in a debug build: any non-empty
  // name overrides the build mode. "WARNING" and "Debug" show that the letter case does not
  // matter.
  for (const Case& c : std::initializer_list<Case>{{"debug", "", logger::kDebug},
                                                   {"release", "", logger::kInfo},
                                                   {"debug", "warn", logger::kInfo},
                                                   {"debug", "WARNING", 4},
                                                   {"release", "Debug", logger::kDebug},
                                                   {"debug", "error", 8},
                                                   {"debug", "info", logger::kInfo}}) {
    EXPECT_EQ(LogLevelFor(c.mode, c.level), c.want) << c.mode << " " << c.level;
  }
}

}  // namespace
}  // namespace tamblo::app
