#include "hub/api/routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hub/analytics/fake_analytics.h"
#include "hub/api/controller_test_util.h"
#include "hub/services/ws_hub.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

// The whole header value has to match; FakeGuard compares it without parsing the scheme.
constexpr char kGood[] = "Bearer good";
// Body a guarded route gives when its controller is null. Open routes give an empty body instead.
constexpr char kMissing[] = R"({"error":"Internal server error"})";
// Used both as the guard's reply and as the expected text. It is parsed and written out again on
// the way, so it must stay in the compact form the JSON writer produces.
constexpr char kRefused[] = R"({"error":"Unauthorized: missing or malformed token"})";

// Stands in for the request guard: only kGood passes; the rest get kRefused.
void FakeGuard(http::ServerRequest& req, http::ServerResponse& resp, const http::Next& next) {
  // A request without the header fails this comparison too, so missing and wrong tokens get the
  // same 401.
  if (req.Header("Authorization") != kGood) {
    return resp.JSON(401, json::Value::parse(kRefused));
  }
  // Calling next is what lets the request reach the route; the refusal above returns without it,
  // so no operation runs.
  next();
}

// Builds the expected error body as text. Message("boom") gives
// {"message":"boom","status":"error"}; Marshal adds the quotes and any escapes. The keys stand in
// the order the replies have them, since the tests compare strings and not parsed JSON.
std::string Message(const std::string& message) {
  return R"({"message":)" + json::Marshal(message) + R"(,"status":"error"})";
}

// Every controller of this build over services that fail every call, so each answer names the
// operation that gave it.
class RoutesTest : public ::testing::Test {
 protected:
  // The fakes are members with initializers, so they already exist when this body runs.
  // Controllers share them by pointer, and GoogleTest builds a new fixture for each test, so
  // failure settings and counted login failures do not carry over.
  RoutesTest() {
    Error boom = errors::New("boom");
    devices_->fail = hubs_->fail = channels_->fail = profiles_->fail = boom;
    hub_channels_->fail = hub_profiles_->fail = users_->fail = onvif_->fail = boom;
    // Fields not assigned below stay null: onvif, app_config, the pipeline and per-hub-channel
    // configs, configurations, analyze and ws_hub. Their rows in the table expect kMissing, or a
    // 500 for "/ws". The onvif_ fake is still in use through DevicesController, which is why
    // "devices/onvif/add" reports "boom" while "onvif/discover" answers as a fault.
    RouteControllers c;
    c.health = std::make_shared<HealthController>();
    // The table expects the shutdown route to succeed, so the callback is empty and the test
    // process has nothing to stop.
    c.system = std::make_shared<SystemController>([] {}, std::chrono::milliseconds(1));
    // The table's refused passwords stay below any lockout.
    c.auth = std::make_shared<AuthController>(
        auth_, cli_tokens_,
        std::make_shared<LoginThrottle>(SystemClock(),
                                        LoginThrottle::Limits{.free_failures = 100}));
    c.user = std::make_shared<UserController>(users_);
    c.devices = std::make_shared<DevicesController>(devices_, hubs_, onvif_, nullptr);
    c.channels = std::make_shared<ChannelsController>(channels_);
    c.hubs = std::make_shared<HubsController>(hubs_, nullptr);
    c.hub_channels = std::make_shared<HubChannelsController>(hub_channels_);
    c.hub_profiles = std::make_shared<HubProfilesController>(hub_profiles_);
    c.profiles = std::make_shared<ProfilesController>(profiles_);
    sync_->result = boom;
    c.sync = std::make_shared<SyncController>(sync_);
    reports_->result = boom;
    c.support = std::make_shared<SupportController>(reports_);
    results_->fail = assets_->fail = models_->fail = tools_->fail = boom;
    c.results = std::make_shared<ResultController>(results_, nullptr);
    c.assets = std::make_shared<AssetController>(assets_);
    c.models = std::make_shared<ModelsController>(models_);
    c.tools = std::make_shared<ToolsController>(tools_);
    ai_workflows_->fail = workflow_configs_->fail = boom;
    workflow_platform_->fail_list = workflow_platform_->fail_get = boom;
    // The table's workflow IDs are not UUIDs, so no route of the group reaches the store.
    c.workflows = std::make_shared<WorkflowController>(ai_workflows_, workflow_platform_,
                                                       workflow_configs_, nullptr);
    // This fake is not told to fail: the "{}" the table sends is already refused as an invalid
    // event with 400.
    c.analytics = std::make_shared<AnalyticsController>(
        std::make_shared<analytics::analytics_testing::FakeAnalytics>());
    // The push_origin argument is left at its empty default, so nothing extra stands in front of
    // "/ws".
    RegisterRoutes(router_, FakeGuard, c);
  }

  // Sends one request through router_ and returns status, Content-Type and body. A null
  // authorization sends no such header, which is how the tests make an anonymous call. When
  // location is given it is overwritten on every call, with empty text if the reply has no
  // Location.
  api_testing::Reply Serve(const std::string& method, const std::string& target,
                           const std::string& body, const char* authorization,
                           std::string* location = nullptr) {
    auto req = http::ServerRequest::Make(method, target);
    // EXPECT and not ASSERT, because the fatal form returns without a value and so only compiles
    // in a void function.
    EXPECT_TRUE(req) << req.error();
    if (authorization != nullptr) req->headers().Set("Authorization", authorization);
    // An empty body goes out without a Content-Type. Any other body is labelled JSON, so the 415
    // check does not hide the reply under test.
    if (!body.empty()) req->headers().Set("Content-Type", "application/json");
    req->SetBody(body);
    http::ServerResponse resp;
    router_.Serve(*req, resp);
    if (location != nullptr) *location = std::string(resp.headers().Get("Location"));
    return {resp.status(), std::string(resp.headers().Get("Content-Type")), resp.body()};
  }

  // No request of the table carries the account's password.
  std::shared_ptr<api_testing::FakeAuthService> auth_ =
      std::make_shared<api_testing::FakeAuthService>("owner@example.com", "correct horse");
  // Takes its error on construction, so the fixture's constructor has no fail field to set here.
  std::shared_ptr<api_testing::FailingCliTokens> cli_tokens_ =
      std::make_shared<api_testing::FailingCliTokens>(errors::New("boom"));
  std::shared_ptr<api_testing::FakeDeviceService> devices_ =
      std::make_shared<api_testing::FakeDeviceService>();
  std::shared_ptr<api_testing::FakeHubService> hubs_ =
      std::make_shared<api_testing::FakeHubService>();
  std::shared_ptr<api_testing::FakeChannelService> channels_ =
      std::make_shared<api_testing::FakeChannelService>();
  std::shared_ptr<api_testing::FakeProfileService> profiles_ =
      std::make_shared<api_testing::FakeProfileService>();
  std::shared_ptr<api_testing::FakeHubChannelService> hub_channels_ =
      std::make_shared<api_testing::FakeHubChannelService>();
  std::shared_ptr<api_testing::FakeHubProfileService> hub_profiles_ =
      std::make_shared<api_testing::FakeHubProfileService>();
  std::shared_ptr<api_testing::FakeUserService> users_ =
      std::make_shared<api_testing::FakeUserService>();
  std::shared_ptr<api_testing::FakeOnvifService> onvif_ =
      std::make_shared<api_testing::FakeOnvifService>();
  std::shared_ptr<api_testing::FakeSyncService> sync_ =
      std::make_shared<api_testing::FakeSyncService>();
  std::shared_ptr<api_testing::FakeLogReports> reports_ =
      std::make_shared<api_testing::FakeLogReports>();
  std::shared_ptr<api_testing::FakeResults> results_ = std::make_shared<api_testing::FakeResults>();
  std::shared_ptr<api_testing::FakeAssets> assets_ = std::make_shared<api_testing::FakeAssets>();
  std::shared_ptr<api_testing::FakeModels> models_ = std::make_shared<api_testing::FakeModels>();
  std::shared_ptr<api_testing::FakeTools> tools_ = std::make_shared<api_testing::FakeTools>();
  std::shared_ptr<api_testing::FakeAIWorkflows> ai_workflows_ =
      std::make_shared<api_testing::FakeAIWorkflows>();
  std::shared_ptr<api_testing::FakeWorkflowPlatform> workflow_platform_ =
      std::make_shared<api_testing::FakeWorkflowPlatform>();
  std::shared_ptr<api_testing::FakeWorkflowConfigs> workflow_configs_ =
      std::make_shared<api_testing::FakeWorkflowConfigs>();
  http::Router router_;
};

// One row of the expected table. The status and reply hold for the fixture's failing services and
// null controllers; a change to the fixture's setup can change them.
struct RouteCase {
  std::string method;
  std::string target;
  // True when a call without a token must get the guard's 401 and kRefused.
  bool guarded;
  int status;         // with a token
  std::string reply;  // with a token; "*" for any
  // Sent with every method, GET and DELETE included. Rows that need a filled-in field to get as
  // far as the failing service give their own body.
  std::string body = "{}";
};

// The documented API routes, in the order of the route table.
std::vector<RouteCase> ApiRoutes() {
  const std::string m = kMissing;
  // Has the form of a UUID, because the asset rows expect the service's failure and not a refused
  // ID as the "w1" workflow rows do.
  const std::string asset = "1c6d0b8f-4a5e-4b3c-8d2f-9e8a7b6c5d4e";
  // Shared by the three tools routes and the workflow creation.
  const std::string tool = R"({"description":"a parcel"})";
  // The differing messages also prove which route matched: "/hubs/current" must answer "Failed to
  // get current hub" while "/hubs/h1" answers "Failed to get hub", so the fixed segment is not
  // taken for an ID. Rows that expect kMissing cannot tell two operations apart in this way.
  return {
      {"GET", "/api/v1/health", false, 200, "*"},
      {"POST", "/api/v1/auth/login", false, 401, Message("invalid credentials")},
      {"POST", "/api/v1/auth/password/change", false, 400,
       Message("Failed to change password: current password is incorrect")},
      {"POST", "/api/v1/auth/cli-token", false, 401,
       R"({"error":"Unauthorized","message":"invalid credentials"})"},
      {"DELETE", "/api/v1/auth/cli-token", true, 400,
       Message("only CLI tokens can be revoked here")},
      {"GET", "/api/v1/users/profile", true, 500, Message("Failed to get user profile")},
      {"PUT", "/api/v1/users/profile", true, 500, Message("Failed to get current user")},
      {"GET", "/api/v1/devices", true, 500, Message("Failed to get devices")},
      {"POST", "/api/v1/devices", true, 500, Message("Failed to assign device to hub")},
      {"GET", "/api/v1/devices/d1", true, 500, Message("Failed to get device")},
      {"PUT", "/api/v1/devices/d1", true, 500, Message("Failed to update device"),
       R"({"id":"d1"})"},
      {"DELETE", "/api/v1/devices/d1", true, 500, Message("Failed to delete device")},
      {"PUT", "/api/v1/devices/d1/assign", true, 404, Message("Device not found")},
      {"POST", "/api/v1/devices/onvif/add", true, 400,
       Message("Could not connect to device: boom")},
      {"GET", "/api/v1/channels", true, 500, Message("Failed to get channels")},
      {"GET", "/api/v1/channels/c1", true, 500, Message("Failed to get channel")},
      {"PUT", "/api/v1/channels/c1", true, 500, Message("Failed to update channel")},
      {"GET", "/api/v1/hubs", true, 500, Message("Failed to get hubs")},
      {"GET", "/api/v1/hubs/current", true, 500, Message("Failed to get current hub")},
      {"GET", "/api/v1/hubs/current/devices", true, 500,
       Message("Failed to get current hub devices")},
      {"PUT", "/api/v1/hubs/current", true, 500, Message("Failed to update hub")},
      {"POST", "/api/v1/hubs", true, 500, Message("Failed to create hub"), R"({"name":"Home"})"},
      {"GET", "/api/v1/hubs/h1", true, 500, Message("Failed to get hub")},
      {"GET", "/api/v1/hub-channels", true, 500, Message("Failed to get hub channels")},
      {"GET", "/api/v1/hub-channels/hc1", true, 500, Message("Failed to get hub channel")},
      {"PUT", "/api/v1/hub-channels/hc1", true, 500, Message("Failed to update hub channel")},
      {"GET", "/api/v1/hub-profiles", true, 500, Message("Failed to get hub profiles")},
      {"GET", "/api/v1/hub-profiles/hp1", true, 500, Message("Failed to get hub profile")},
      {"PUT", "/api/v1/hub-profiles/hp1", true, 500, Message("Failed to update hub profile")},
      {"GET", "/api/v1/profiles", true, 500, Message("Failed to get profiles")},
      {"GET", "/api/v1/profiles/p1", true, 500, Message("Failed to get profile")},
      {"PUT", "/api/v1/profiles/p1", true, 500, Message("Failed to update profile")},
      {"GET", "/api/v1/onvif/discover", true, 500, m},
      {"GET", "/api/v1/config/", true, 500, m},
      {"PUT", "/api/v1/config/", true, 500, m},
      {"GET", "/api/v1/config/update-channels", true, 500, m},
      {"POST", "/api/v1/config/reset-hub", true, 500, m},
      {"POST", "/api/v1/config/check-update", true, 500, m},
      {"POST", "/api/v1/config/download-update", true, 500, m},
      {"POST", "/api/v1/config/install-update", true, 500, m},
      {"GET", "/api/v1/config/update-status", true, 500, m},
      {"GET", "/api/v1/config/build-info", true, 500, m},
      {"POST", "/api/v1/sync", true, 500, Message("Failed to start synchronization")},
      {"GET", "/api/v1/config/frame-capture", true, 500, m},
      {"PUT", "/api/v1/config/frame-capture", true, 500, m},
      {"GET", "/api/v1/config/frame-processing", true, 500, m},
      {"PUT", "/api/v1/config/frame-processing", true, 500, m},
      {"GET", "/api/v1/config/event-recording", true, 500, m},
      {"PUT", "/api/v1/config/event-recording", true, 500, m},
      {"GET", "/api/v1/config/hub-channels", true, 500, m},
      {"GET", "/api/v1/config/hub-channels/hc1", true, 500, m},
      {"PUT", "/api/v1/config/hub-channels/hc1", true, 500, m},
      {"POST", "/api/v1/config/hub-channels/hc1/reset-motion-detection", true, 500, m},
      {"GET", "/api/v1/config/hub-channels/hc1/mask", true, 500, m},
      {"POST", "/api/v1/config/hub-channels/hc1/mask", true, 500, m},
      {"GET", "/api/v1/config/all", true, 500, m},
      {"GET", "/api/v1/results/paged?pageNumber=1&pageSize=20", true, 500,
       Message("Failed to get recordings")},
      {"GET", "/api/v1/assets/download-url?assetId=" + asset, true, 500,
       Message("Failed to get download URL")},
      {"DELETE", "/api/v1/assets/" + asset, true, 500, Message("Failed to delete asset")},
      {"GET", "/api/v1/models", true, 500, Message("Failed to get models")},
      {"POST", "/api/v1/tools/generate-prompt-and-schema", true, 500,
       Message("Failed to generate prompt and schema"), tool},
      {"POST", "/api/v1/tools/generate-schema", true, 500, Message("Failed to generate schema"),
       tool},
      {"POST", "/api/v1/tools/generate-user-prompt", true, 500,
       Message("Failed to generate user prompt"), tool},
      {"POST", "/api/v1/workflows", true, 500, Message("Failed to create workflow"), tool},
      {"GET", "/api/v1/workflows", true, 500, Message("Failed to get workflows")},
      {"GET", "/api/v1/workflows/w1", true, 400, Message("Invalid workflow ID format")},
      {"PUT", "/api/v1/workflows/w1", true, 400, Message("Invalid workflow ID format")},
      {"PATCH", "/api/v1/workflows/w1/generate", true, 400, Message("Invalid workflow ID format")},
      {"DELETE", "/api/v1/workflows/w1", true, 400, Message("Invalid workflow ID format")},
      {"POST", "/api/v1/workflows/w1/analyze", true, 500, m},
      {"POST", "/api/v1/configurations", true, 500, m},
      {"GET", "/api/v1/configurations", true, 500, m},
      {"GET", "/api/v1/configurations/k1", true, 500, m},
      {"PATCH", "/api/v1/configurations", true, 500, m},
      {"DELETE", "/api/v1/configurations/k1", true, 500, m},
      {"POST", "/api/v1/system/shutdown", true, 200,
       R"({"message":"shutting down","status":"success"})"},
      {"POST", "/api/v1/analytics/events", true, 400,
       R"({"error":"Bad Request","message":"invalid event"})"},
      {"POST", "/api/v1/support/logs", true, 502, R"({"error":"Bad Gateway","message":"boom"})"},
  };
}

TEST_F(RoutesTest, EveryDocumentedRouteAnswersWithTheGuardWhereDocumented) {
  std::vector<RouteCase> routes = ApiRoutes();
  // Keyed by method and target, so a row copied over another one lowers the count instead of going
  // unnoticed.
  std::set<std::string> distinct;
  int guarded = 0;
  for (const RouteCase& r : routes) {
    distinct.insert(r.method + " " + r.target);
    guarded += r.guarded ? 1 : 0;
  }
  // Adding or removing a route means changing this number, and the next one too if the route is
  // guarded. A failed count ends the test before any request is sent.
  ASSERT_EQ(distinct.size(), 78u);
  // The 78 routes less the four open ones: health, login, password change and CLI-token issue.
  ASSERT_EQ(guarded, 74);

  for (const RouteCase& r : routes) {
    std::string name = r.method + " " + r.target;
    // Each route is served twice, first without a token. The three open routes that check a
    // password therefore add at most six refusals per test, far below the 100 free failures the
    // throttle is given.
    api_testing::Reply anonymous = Serve(r.method, r.target, r.body, nullptr);
    if (r.guarded) {
      EXPECT_EQ(anonymous.status, 401) << name;
      EXPECT_EQ(anonymous.body, kRefused) << name;
    } else {
      // An open route may refuse a password itself, but never with the guard's answer.
      EXPECT_NE(anonymous.body, kRefused) << name;
    }
    api_testing::Reply authorized = Serve(r.method, r.target, r.body, kGood);
    EXPECT_EQ(authorized.status, r.status) << name;
    // Only the health row uses "*"; its status is still checked above.
    if (r.reply != "*") {
      EXPECT_EQ(authorized.body, r.reply) << name;
    }
  }
}

// The 415 has to come before the operation and before the null-controller fault, since rows that
// otherwise expect kMissing must give it as well. It holds for GET and DELETE too when they carry
// a body.
TEST_F(RoutesTest, EveryRouteButTheUploadRefusesABodyThatIsNotJSON) {
  for (const RouteCase& r : ApiRoutes()) {
    const std::string name = r.method + " " + r.target;
    // One row ends this way, the workflow analyze route, which takes the multipart upload.
    const bool multipart = r.target.ends_with("/analyze");
    // Two cases per route: a wrong type, and no Content-Type header at all.
    for (const std::optional<std::string>& type :
         {std::optional<std::string>{"text/plain"}, std::optional<std::string>{}}) {
      // Built by hand because Serve would label the body as JSON. The token is valid and the body
      // is well-formed JSON, so the type is the only ground left for a refusal.
      auto req = http::ServerRequest::Make(r.method, r.target);
      ASSERT_TRUE(req) << req.error();
      req->headers().Set("Authorization", kGood);
      if (type) req->headers().Set("Content-Type", *type);
      req->SetBody(R"({"id":"x"})");
      http::ServerResponse resp;
      router_.Serve(*req, resp);
      if (multipart) {
        // Only the absence of 415 is checked: the analyze controller is null in this fixture, so
        // the route answers as a fault.
        EXPECT_NE(resp.status(), 415) << name;
      } else {
        EXPECT_EQ(resp.status(), 415) << name << " " << type.value_or("without Content-Type");
      }
    }
  }
}

// No request here carries a token, yet none expects 401: redirects and 404s are given without
// passing the guard. The redirect goes to whichever form is registered, with the slash for
// "config/" and without it for "devices". GET gets 301, while PUT gets 307, which obliges the
// client to repeat the same method and body. A known path with an unregistered method is a 404,
// not a 405.
TEST_F(RoutesTest, PathsOutsideTheTable) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/v1/config", 301, "/api/v1/config/"},
           {"PUT", "/api/v1/config", 307, "/api/v1/config/"},
           {"GET", "/api/v1/devices/", 301, "/api/v1/devices"},
           {"DELETE", "/api/v1/sync", 404, ""},
           {"PATCH", "/api/v1/configurations/k1", 404, ""},
           {"POST", "/api/v1/hubs/current", 404, ""},
           {"GET", "/api/v1/nothing", 404, ""},
           // The push socket is open; without its hub it answers as a fault.
           {"GET", "/ws", 500, ""},
       }) {
    std::string location;
    api_testing::Reply r = Serve(c.method, c.target, "", nullptr, &location);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(location, c.location) << c.method << " " << c.target;
  }
}

TEST_F(RoutesTest, AreasWithoutAControllerAnswerAsAFault) {
  // A router of its own, since the fixture's router_ already has the same paths with controllers
  // behind them.
  http::Router bare;
  RouteControllers none;
  RegisterRoutes(bare, FakeGuard, none);
  // Err() tests true when registration went well; its error() is read only for the failure
  // message.
  ASSERT_TRUE(bare.Err()) << bare.Err().error();
  for (const RouteCase& r : ApiRoutes()) {
    auto req = http::ServerRequest::Make(r.method, r.target);
    ASSERT_TRUE(req);
    req->headers().Set("Authorization", kGood);
    // No body is set, so the Content-Type check does not answer first and the fault reply can be
    // seen.
    http::ServerResponse resp;
    bare.Serve(*req, resp);
    EXPECT_EQ(resp.status(), 500) << r.method << " " << r.target;
    EXPECT_EQ(resp.body(), r.guarded ? kMissing : "") << r.method << " " << r.target;
  }
}

// Uses a real push hub and not the fixture. The requests have no Authorization header although
// FakeGuard is passed in, so a 101 shows that the guard does not stand in front of "/ws".
TEST(WebSocketRouteTest, HandsTheRequestToThePushHubWithoutAToken) {
  auto hub = services::NewWSHub();
  ASSERT_TRUE(hub->Start());
  http::Router router;
  // The other controllers stay null, which is enough because only "/ws" is called. With no
  // push_origin passed either, the 403 below is not the work of that middleware.
  RegisterRoutes(router, FakeGuard, RouteControllers{.ws_hub = hub});
  struct Case {
    std::string origin;  // empty: none
    int status;
  };
  // Without an Origin the upgrade succeeds, as it does when the Origin names the same host and
  // port as the Host header set below. An Origin of another host is refused with 403.
  for (const Case& c :
       {Case{"", 101}, Case{"http://127.0.0.1:3001", 101}, Case{"http://evil.example", 403}}) {
    auto req = http::ServerRequest::Make("GET", "/ws");
    ASSERT_TRUE(req);
    req->headers().Set("Host", "127.0.0.1:3001");
    // This header and the three after it make the request a WebSocket handshake; a plain GET could
    // not be answered with 101.
    req->headers().Set("Connection", "Upgrade");
    req->headers().Set("Upgrade", "websocket");
    req->headers().Set("Sec-WebSocket-Version", "13");
    req->headers().Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    if (!c.origin.empty()) req->headers().Set("Origin", c.origin);
    http::ServerResponse resp;
    router.Serve(*req, resp);
    EXPECT_EQ(resp.status(), c.status) << c.origin;
    // The response must be marked for upgrade exactly when the status is 101, so a refused request
    // stays an ordinary HTTP reply.
    EXPECT_EQ(resp.upgrading(), c.status == 101) << c.origin;
  }
  hub->Stop();
}

}  // namespace
}  // namespace tamblo::api
