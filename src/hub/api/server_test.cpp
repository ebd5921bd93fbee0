#include "hub/api/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "hub/api/api_test_util.h"
#include "hub/api/controller_test_util.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/lockfile/lockfile.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/services/ws_hub.h"
#include "hub/session/notifier.h"
#include "hub/session/session.h"
#include "hub/ui/ui.h"
#include "platform/http/server.h"
#include "platform/http/test_clients.h"
#include "testing/log_capture.h"

namespace tamblo::api {
namespace {

using namespace std::chrono_literals;

constexpr char kCliToken[] =
    "zuvi_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The guard's answer to a request without a token.
constexpr char kNoToken[] = R"({"error":"Unauthorized: missing or malformed token"})";

// The origin of the development UI server (kDevUIURL).
constexpr char kDevOrigin[] = "http://localhost:5173";

// One request written byte for byte to 127.0.0.1:port (Host and every other header as given,
// nothing added but Content-Length for a body) and its reply; status 0 when none came.
platform::http::testing::RawReply Raw(int port, const std::string& request_line,
                                      const Headers& headers, const std::string& body = "") {
  platform::http::testing::RawConnection conn(static_cast<uint16_t>(port));
  EXPECT_TRUE(conn.connected());
  std::string out = request_line + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  EXPECT_TRUE(conn.Send(out));
  auto reply = conn.Read(request_line.starts_with("HEAD "));
  EXPECT_TRUE(reply) << reply.error();
  return reply ? *reply : platform::http::testing::RawReply{};
}

// The upgrade request header fields of a dashboard's push socket.
Headers UpgradeHeaders(const std::string& host, const std::optional<std::string>& origin) {
  Headers h = {{"Host", host},
               {"Connection", "Upgrade"},
               {"Upgrade", "websocket"},
               {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  if (origin) h.emplace_back("Origin", *origin);
  return h;
}

class ServerTest : public api_testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    auto lock = lockfile::Acquire(dir_.Sub("daemon"), buildinfo::kVersion);
    ASSERT_TRUE(lock) << lock.error();
    lock_ = std::move(*lock);
  }
  void TearDown() override {
    server_.reset();  // joins the delayed quit before the members it uses go
  }

  void StartServer(bool release, std::vector<std::string> binds = {"127.0.0.1:0"},
                   const platform::http::EmbeddedFiles* dashboard = nullptr,
                   std::string dev_ui_url = "") {
    server_ = NewServer({.cli_tokens = cli_tokens_,
                         .auths = auths_,
                         .files = files_,
                         .lock = lock_.get(),
                         .quit =
                             [this] {
                               std::lock_guard l(mu_);
                               ++quits_;
                               cv_.notify_all();
                             },
                         .release = release,
                         .bind_addresses = std::move(binds),
                         .dev_ui_url = std::move(dev_ui_url),
                         .dashboard = dashboard});
    ASSERT_TRUE(server_->Start());
    ASSERT_NE(server_->port(), 0);
  }

  int Quits() {
    std::lock_guard l(mu_);
    return quits_;
  }

  std::unique_ptr<lockfile::Lock> lock_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int quits_ = 0;
};

TEST_F(ServerTest, HealthAnswersWithoutATokenAndCarriesNoCacheHeaders) {
  StartServer(/*release=*/false);
  auto resp = Call(server_->port(), "GET", "/api/v1/health");
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto body = json::Value::parse(resp.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "version", "pid", "uptimeSeconds", "startedAt"}));
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["version"], buildinfo::kVersion);
  EXPECT_EQ(body["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_GE(body["uptimeSeconds"].get<int64_t>(), 0);
  EXPECT_TRUE(body["startedAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(resp.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(resp.Header("Pragma"), "no-cache");
  EXPECT_EQ(resp.Header("Expires"), "0");
}

TEST_F(ServerTest, ShutdownIsGuardedAndQuitsOnlyAfterAnswering) {
  StartServer(/*release=*/false);
  for (const std::optional<std::string>& header :
       {std::optional<std::string>{}, std::optional<std::string>{"Bearer wrong"}}) {
    auto refused = Call(server_->port(), "POST", "/api/v1/system/shutdown", header);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  }
  EXPECT_EQ(Quits(), 0);

  IssueCliToken(kCliToken);
  auto resp =
      Call(server_->port(), "POST", "/api/v1/system/shutdown", std::string("Bearer ") + kCliToken);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"message":"shutting down","status":"success"})");
  // The reply comes first; the quit follows about 200 ms later, once.
  EXPECT_EQ(Quits(), 0);
  std::unique_lock l(mu_);
  EXPECT_TRUE(cv_.wait_for(l, 5s, [this] { return quits_ == 1; }));
  l.unlock();
  Call(server_->port(), "POST", "/api/v1/system/shutdown", std::string("Bearer ") + kCliToken);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Quits(), 1);
}

TEST_F(ServerTest, EntityAreasRunBehindTheGuardOverTheGivenServices) {
  auto devices = std::make_shared<api_testing::FakeDeviceService>();
  models::Device camera;
  camera.ID = "d1";
  camera.Name = "Door <front>";
  camera.URL = "rtsp://admin:pw1234@127.0.0.1:8554/live";
  camera.DeviceType = "stream";
  camera.Password = "pw1234";
  devices->devices = {camera};
  auto hubs = std::make_shared<api_testing::FakeHubService>();
  server_ = NewServer({.cli_tokens = cli_tokens_,
                       .auths = auths_,
                       .files = files_,
                       .release = false,
                       .bind_addresses = {"127.0.0.1:0"},
                       .device_service = devices,
                       .hub_service = hubs});
  ASSERT_TRUE(server_->Start());
  int port = server_->port();
  IssueCliToken(kCliToken);
  const std::string bearer = std::string("Bearer ") + kCliToken;

  EXPECT_EQ(Call(port, "GET", "/api/v1/devices").status, 401);
  auto list = Call(port, "GET", "/api/v1/devices", bearer);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(list.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_NE(list.body.find(R"("name":"Door \u003cfront\u003e")"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("pw1234"), std::string::npos) << list.body;

  auto none = Call(port, "GET", "/api/v1/hubs/current", bearer);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"message":"No hub found for this installation","status":"error"})");

  // Areas whose services this server was not given.
  for (const char* path : {"/api/v1/channels", "/api/v1/users/profile", "/api/v1/models"}) {
    EXPECT_EQ(Call(port, "GET", path).status, 401) << path;
    auto missing = Call(port, "GET", path, bearer);
    EXPECT_EQ(missing.status, 500) << path;
    EXPECT_EQ(missing.body, R"({"error":"Internal server error"})") << path;
  }
}

TEST_F(ServerTest, TheWorkflowAreaRunsBehindTheGuardOverTheGivenCollaborators) {
  const std::string workflow = "0f8e7d6c-5b4a-4938-8271-6a5b4c3d2e1f";
  auto hub_channels = repositories::NewHubChannelRepository(db_, session::NewStoreSession(db_),
                                                            session::NewChangeNotifier());
  models::HubChannel running;
  running.ID = "hc-1";
  running.Name = "Door";
  running.ExternalWorkflowId = workflow;
  ASSERT_TRUE(database::Insert(db_.WithContext(Context::Background()), running));
  auto platform = std::make_shared<api_testing::FakeWorkflowPlatform>();
  server_ = NewServer({.cli_tokens = cli_tokens_,
                       .auths = auths_,
                       .files = files_,
                       .release = false,
                       .bind_addresses = {"127.0.0.1:0"},
                       .ai_workflow_service = std::make_shared<api_testing::FakeAIWorkflows>(),
                       .workflow_client = platform,
                       .config_client = std::make_shared<api_testing::FakeWorkflowConfigs>(),
                       .hub_channels = hub_channels});
  ASSERT_TRUE(server_->Start());
  int port = server_->port();
  IssueCliToken(kCliToken);
  const std::string path = "/api/v1/workflows/" + workflow;

  EXPECT_EQ(Call(port, "DELETE", path).status, 401);
  EXPECT_TRUE(platform->calls.empty());
  auto deleted = Call(port, "DELETE", path, std::string("Bearer ") + kCliToken);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"message":"Workflow deleted","status":"success"})");
  EXPECT_EQ(platform->calls, std::vector<std::string>{"delete " + workflow});
  auto stored = hub_channels->GetByID(Context::Background(), "hc-1");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->ExternalWorkflowId, "");
}

TEST_F(ServerTest, ServesTheThumbnailFilesOnlyWithAccess) {
  auto snapshots = files_->GetSnapshotsPath("");
  ASSERT_TRUE(snapshots) << snapshots.error();
  const std::filesystem::path dir = std::filesystem::path(*snapshots) / "dev-1" / "ch-1";
  std::filesystem::create_directories(dir);
  testing::WriteFile(dir / "latest.jpg", "\xff\xd8\xff-picture");
  // A file beside the snapshots folder, which no request may reach.
  testing::WriteFile(std::filesystem::path(*snapshots).parent_path() / "secret.txt", "secret");
  StartServer(/*release=*/false);
  IssueCliToken(kCliToken);
  const std::string bearer = std::string("Bearer ") + kCliToken;

  // What a camera sees is for those who may use the API.
  for (const std::optional<std::string>& refused :
       {std::optional<std::string>{}, std::optional<std::string>{"Bearer wrong"}}) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + refused.value_or("without a token"));
      auto resp = Call(server_->port(), method, "/snapshots/dev-1/ch-1/latest.jpg", refused);
      EXPECT_EQ(resp.status, 401);
      EXPECT_EQ(resp.body.find("picture"), std::string::npos);
      EXPECT_FALSE(resp.Header("Access-Control-Allow-Origin").has_value());
    }
  }
  EXPECT_EQ(Call(server_->port(), "GET", "/snapshots/dev-1/ch-2/latest.jpg").status, 401);

  auto got = Call(server_->port(), "GET", "/snapshots/dev-1/ch-1/latest.jpg", bearer);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "\xff\xd8\xff-picture");
  EXPECT_EQ(got.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(Call(server_->port(), "HEAD", "/snapshots/dev-1/ch-1/latest.jpg", bearer).status, 200);
  for (const std::string path :
       {"/snapshots/dev-1/ch-2/latest.jpg", "/snapshots/dev-1/ch-1", "/snapshots/../secret.txt",
        "/snapshots/%2e%2e/secret.txt", "/snapshots/dev-1/%2e%2e/%2e%2e/secret.txt"}) {
    SCOPED_TRACE(path);
    auto missing = Call(server_->port(), "GET", path, bearer);
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body, "secret");
  }
  // Outside release mode a missing picture is a bare 404.
  EXPECT_EQ(Call(server_->port(), "GET", "/snapshots/dev-1/ch-2/latest.jpg", bearer).body, "");
}

TEST_F(ServerTest, RecordsThePortAndWritesTheDashboardAddress) {
  struct Case {
    bool release;
    std::string dev_ui_url;
    std::string expected_url;  // %d: the bound port
  } cases[] = {{true, "", "http://localhost:%d/"},
               {false, "", kDevUIURL},
               // A dev server of its own outside release mode only.
               {false, "http://127.0.0.1:4173/", "http://127.0.0.1:4173/"},
               {true, "http://127.0.0.1:4173/", "http://localhost:%d/"}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(DataDir());  // a missing data folder is created
    StartServer(c.release, {"127.0.0.1:0"}, nullptr, c.dev_ui_url);
    int port = server_->port();
    EXPECT_EQ(lockfile::Read(lock_->dir()).info.Port, port);
    std::string url = c.expected_url;
    if (auto at = url.find("%d"); at != std::string::npos) url.replace(at, 2, std::to_string(port));
    std::string file = DataDir() + "/" + kUIURLFileName;
    EXPECT_EQ(testing::ReadFile(file), url + "\n") << c.release;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    server_->Stop();
    server_.reset();
  }
}

TEST_F(ServerTest, FallsBackToTheNextAddressWhenOneIsTaken) {
  platform::http::Router other;
  platform::http::Server taken(other);
  auto bound = taken.Listen({"127.0.0.1:0"});
  ASSERT_TRUE(bound);
  std::string busy = "127.0.0.1:" + std::to_string(bound->port);
  testing::LogCapture logs;
  StartServer(false, {busy, "127.0.0.1:0"});
  EXPECT_NE(server_->port(), bound->port);
  EXPECT_TRUE(logs.HasSubstring("api_server", "Failed to bind " + busy + ": ")) << logs.Dump();
  EXPECT_EQ(lockfile::Read(lock_->dir()).info.Port, server_->port());
}

TEST_F(ServerTest, StartFailsWhenNoAddressBinds) {
  platform::http::Router other;
  platform::http::Server taken(other);
  auto bound = taken.Listen({"127.0.0.1:0"});
  ASSERT_TRUE(bound);
  testing::LogCapture logs;
  auto server = NewServer({.cli_tokens = cli_tokens_,
                           .auths = auths_,
                           .files = files_,
                           .lock = lock_.get(),
                           .release = false,
                           .bind_addresses = {"127.0.0.1:" + std::to_string(bound->port)}});
  EXPECT_FALSE(server->Start());
  EXPECT_TRUE(logs.HasSubstring("api_server", "Failed to bind any port (80->8642->random): "));
  EXPECT_EQ(lockfile::Read(lock_->dir()).info.Port, 0);
  EXPECT_FALSE(std::filesystem::exists(DataDir() + "/" + kUIURLFileName));
}

TEST_F(ServerTest, CrossOriginHeadersOnlyOutsideRelease) {
  for (bool release : {false, true}) {
    StartServer(release);
    const Headers from_dev = {{"Origin", kDevOrigin}};
    auto options = Call(server_->port(), "OPTIONS", "/api/v1/system/shutdown", {}, "", from_dev);
    auto missing = Call(server_->port(), "GET", "/nowhere", {}, "", from_dev);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found");
    EXPECT_EQ(missing.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
    if (!release) {
      EXPECT_EQ(options.status, 204);  // answered before any guard
      EXPECT_EQ(options.Header("Access-Control-Allow-Origin"), kDevOrigin);
      EXPECT_EQ(options.Header("Access-Control-Allow-Headers"),
                "Content-Type, Authorization, X-Requested-With");
      EXPECT_EQ(missing.Header("Access-Control-Max-Age"), "86400");
    } else {
      EXPECT_EQ(options.status, 404);
      EXPECT_FALSE(missing.Header("Access-Control-Allow-Origin").has_value());
    }
    server_->Stop();
    server_.reset();
  }
}

TEST_F(ServerTest, ServesTheDashboardOnlyInRelease) {
  const std::string page = "<!doctype html><title>Hub</title>";
  const platform::http::EmbeddedFiles dashboard{{"index.html", {page, {}}},
                                                {"assets/app-1.js", {"run();", {}}},
                                                {"images/icon.svg", {"<svg/>", {}}}};
  auto snapshots = files_->GetSnapshotsPath("");
  ASSERT_TRUE(snapshots) << snapshots.error();
  IssueCliToken(kCliToken);
  const std::string bearer = std::string("Bearer ") + kCliToken;
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::optional<std::string> authorization = std::nullopt;
  };
  // Release: the page for every path without a route, also below /api/v1 and for a missing
  // thumbnail (to a caller with access); a missing asset is a plain 404.
  const std::vector<Case> release_cases = {
      {"GET", "/", 200, page},
      {"GET", "/settings", 200, page},
      {"DELETE", "/cameras", 200, page},
      {"OPTIONS", "/api/v1/devices", 200, page},
      {"GET", "/api/v1/nothing-here", 200, page},
      {"GET", "/assets/app-1.js", 200, "run();"},
      {"GET", "/assets/app-0.js", 404, ""},
      {"GET", "/images/icon.svg", 200, "<svg/>"},
      {"GET", "/snapshots/dev-1/ch-1/latest.jpg", 200, page, bearer},
      {"GET", "/snapshots/dev-1/ch-1/latest.jpg", 401, kNoToken},
  };
  // Development: the dashboard comes from the Vite dev server; nothing of the tree is served.
  const std::vector<Case> development_cases = {
      {"GET", "/", 404, "404 page not found"},
      {"GET", "/settings", 404, "404 page not found"},
      {"GET", "/assets/app-1.js", 404, "404 page not found"},
      {"GET", "/snapshots/dev-1/ch-1/latest.jpg", 404, "", bearer},
      {"GET", "/snapshots/dev-1/ch-1/latest.jpg", 401, kNoToken},
  };
  for (bool release : {true, false}) {
    SCOPED_TRACE(release ? "release" : "development");
    testing::LogCapture logs;
    StartServer(release, {"127.0.0.1:0"}, &dashboard);
    for (const Case& c : release ? release_cases : development_cases) {
      SCOPED_TRACE(c.method + " " + c.path);
      auto resp = Call(server_->port(), c.method, c.path, c.authorization);
      EXPECT_EQ(resp.status, c.status);
      EXPECT_EQ(resp.body, c.body);
      EXPECT_EQ(resp.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
    }
    EXPECT_EQ(Call(server_->port(), "GET", "/api/v1/health").status, 200);
    EXPECT_EQ(logs.HasSubstring("api_server", "Debug mode: embedded UI disabled"), !release);
    EXPECT_FALSE(logs.HasSubstring("api_server", "embedded UI unavailable"));
    server_->Stop();
    server_.reset();
  }
}

TEST_F(ServerTest, ReleaseWithoutADashboardLogsItAndServesTheAPI) {
  const platform::http::EmbeddedFiles without_index{{"assets/app-1.js", {"run();", {}}}};
  struct Case {
    std::string name;
    const platform::http::EmbeddedFiles* dashboard;
    std::string line;
  } cases[] = {
      {"no tree", nullptr, "embedded UI unavailable: failed to init embedded UI FS: "},
      {"no index.html", &without_index, "embedded UI unavailable: embedded UI missing index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    StartServer(/*release=*/true, {"127.0.0.1:0"}, c.dashboard);
    EXPECT_TRUE(logs.HasSubstring("api_server", c.line)) << logs.Dump();
    auto missing = Call(server_->port(), "GET", "/assets/app-1.js");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found");
    EXPECT_EQ(Call(server_->port(), "GET", "/api/v1/health").status, 200);
    server_->Stop();
    server_.reset();
  }
}

TEST_F(ServerTest, ServesTheApiDocumentWithoutAToken) {
  StartServer(/*release=*/false);
  auto doc = Call(server_->port(), "GET", "/swagger/doc.json");
  ASSERT_EQ(doc.status, 200) << doc.body;
  EXPECT_EQ(doc.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(doc.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  auto body = json::Value::parse(doc.body);
  EXPECT_EQ(body["host"], "localhost:3001");
  EXPECT_EQ(body["basePath"], "/api/v1");
  EXPECT_TRUE(body["paths"]["/devices/{id}"].contains("delete"));

  auto post = Call(server_->port(), "POST", "/swagger/doc.json");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  // The browser page is built with the dashboard's packages; it loads the document beside it.
  auto page = Call(server_->port(), "GET", "/swagger/index.html");
  if (ui::SwaggerPage() != nullptr) {
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("swagger-initializer.js"), std::string::npos);
    auto start = Call(server_->port(), "GET", "/swagger/swagger-initializer.js");
    EXPECT_NE(start.body.find("\"./doc.json\""), std::string::npos) << start.body;
    EXPECT_EQ(Call(server_->port(), "GET", "/swagger/swagger-ui-bundle.js").status, 200);
  } else {
    EXPECT_EQ(page.status, 404);
  }
  auto other = Call(server_->port(), "GET", "/swagger/petstore.json");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "Not Found");
}

TEST_F(ServerTest, ServesOnlyHostsThatNameThisMachine) {
  StartServer(/*release=*/false);
  const int port = server_->port();
  const std::string p = ":" + std::to_string(port);
  IssueCliToken(kCliToken);
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string host_name = name;
  const std::string label = host_name.substr(0, host_name.find('.'));

  std::vector<std::pair<std::string, bool>> hosts = {
      {"127.0.0.1" + p, true},
      {"127.0.0.1", true},
      {"localhost" + p, true},
      {"LOCALHOST" + p, true},
      {"[::1]" + p, true},
      {host_name + p, true},
      {label + ".local" + p, true},
      {"evil.example", false},
      {"evil.example" + p, false},
      {"localhost.evil.example" + p, false},
      {"127.0.0.1.evil.example" + p, false},
      {"localhost:abc", false},
      {"[::1" + p, false},
  };
  for (const InterfaceAddress& a : ListInterfaceAddresses()) {
    if (a.up && !a.ipv4.empty()) hosts.emplace_back(a.ipv4 + p, true);
  }
  for (const auto& [host, allowed] : hosts) {
    SCOPED_TRACE(host);
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/health"},
                                                          {"OPTIONS", "/api/v1/devices"},
                                                          {"POST", "/api/v1/system/nothing"}}) {
      auto reply = Raw(port, method + " " + target + " HTTP/1.1",
                       {{"Host", host}, {"Authorization", std::string("Bearer ") + kCliToken}});
      if (allowed) {
        EXPECT_NE(reply.status, 421) << method << " " << target;
      } else {
        EXPECT_EQ(reply.status, 421) << method << " " << target;
        EXPECT_EQ(reply.body, "Misdirected Request: unknown host\n");
        EXPECT_FALSE(reply.headers.Has("Access-Control-Allow-Origin"));
      }
    }
  }

  // A request without Host (HTTP/1.0) is served from loopback; two Host fields are refused.
  EXPECT_EQ(Raw(port, "GET /api/v1/health HTTP/1.0", {}).status, 200);
  EXPECT_EQ(Raw(port, "GET /api/v1/health HTTP/1.1", {{"Host", ""}}).status, 200);
  EXPECT_EQ(Raw(port, "GET /api/v1/health HTTP/1.1",
                {{"Host", "127.0.0.1" + p}, {"Host", "evil.example"}})
                .status,
            421);
  // A DNS-rebinding page gets nothing of the API, whatever token it has.
  auto devices = Raw(port, "GET /api/v1/system/shutdown HTTP/1.1",
                     {{"Host", "evil.example" + p}, {"Origin", "http://evil.example" + p}});
  EXPECT_EQ(devices.status, 421);
  EXPECT_EQ(Quits(), 0);
}

TEST_F(ServerTest, ServesTheHostNamesASettingAdds) {
  server_ = NewServer({.cli_tokens = cli_tokens_,
                       .auths = auths_,
                       .files = files_,
                       .release = false,
                       .bind_addresses = {"127.0.0.1:0"},
                       .allowed_hosts = {"hub.lan", "cams.home.arpa"}});
  ASSERT_TRUE(server_->Start());
  const int port = server_->port();
  for (const auto& [host, status] :
       std::vector<std::pair<std::string, int>>{{"hub.lan", 200},
                                                {"HUB.LAN:" + std::to_string(port), 200},
                                                {"cams.home.arpa", 200},
                                                {"other.lan", 421},
                                                {"hub.lan.evil.example", 421}}) {
    EXPECT_EQ(Raw(port, "GET /api/v1/health HTTP/1.1", {{"Host", host}}).status, status) << host;
  }
}

TEST_F(ServerTest, CrossOriginHeadersOnlyForTheDevelopmentUIServer) {
  StartServer(/*release=*/false);
  const int port = server_->port();
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      {kDevOrigin, true},
      {"http://127.0.0.1:5173", true},
      {std::nullopt, false},
      {"http://evil.example", false},
      {"http://localhost:5174", false},
      {"https://localhost:5173", false},
      {"http://localhost:5173.evil.example", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.value_or("no origin"));
    Headers headers = {{"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "content-type"}};
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    auto preflight = Call(port, "OPTIONS", "/api/v1/auth/login", {}, "", headers);
    auto health = Call(port, "GET", "/api/v1/health", {}, "", headers);
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(health.status, 200);
    for (const auto* resp : {&preflight, &health}) {
      EXPECT_EQ(resp->Header("Vary"), "Origin");
      // The dashboard sends its token in a header: no origin is allowed credentials.
      EXPECT_FALSE(resp->Header("Access-Control-Allow-Credentials").has_value());
      if (c.allowed) {
        EXPECT_EQ(resp->Header("Access-Control-Allow-Origin"), *c.origin);
        EXPECT_EQ(resp->Header("Access-Control-Allow-Methods"),
                  "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      } else {
        for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                 "Access-Control-Allow-Headers", "Access-Control-Max-Age"}) {
          EXPECT_FALSE(resp->Header(name).has_value()) << name;
        }
      }
    }
  }
}

TEST_F(ServerTest, JSONRoutesTakeOnlyJSONBodies) {
  auto auth = std::make_shared<api_testing::FakeAuthService>("user@example.test", "right-pw");
  server_ = NewServer({.cli_tokens = cli_tokens_,
                       .auths = auths_,
                       .files = files_,
                       .release = false,
                       .bind_addresses = {"127.0.0.1:0"},
                       .auth_service = auth});
  ASSERT_TRUE(server_->Start());
  const int port = server_->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto login = [&](std::optional<std::string> type, const std::string& password,
                   const std::string& origin = "") {
    Headers headers = {{"Host", host}};
    if (type) headers.emplace_back("Content-Type", *type);
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    return Raw(port, "POST /api/v1/auth/login HTTP/1.1", headers,
               R"({"email":"user@example.test","password":")" + password + R"("})");
  };

  // A page of another site posts what a browser sends without a preflight: each is refused
  // before the password is looked at, so none counts against the user.
  for (int i = 0; i < 6; ++i) {
    for (const char* type :
         {"text/plain", "text/plain;charset=UTF-8", "application/x-www-form-urlencoded",
          "multipart/form-data; boundary=x"}) {
      auto refused = login(type, "guess-" + std::to_string(i), "http://evil.example");
      EXPECT_EQ(refused.status, 415) << type;
      EXPECT_EQ(refused.body,
                R"({"message":"Content-Type must be application/json","status":"error"})");
    }
  }
  EXPECT_EQ(auth->calls(), 0);

  struct Case {
    std::optional<std::string> type;
    int status;
  } cases[] = {
      {"application/json", 200},
      {"application/json; charset=utf-8", 200},
      {"Application/JSON;charset=UTF-8", 200},
      {" application/json ", 200},
      {std::nullopt, 415},
      {"", 415},
      {"application/jsonp", 415},
      {"application/json-patch+json", 415},
      {"text/json", 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.value_or("no Content-Type"));
    EXPECT_EQ(login(c.type, "right-pw").status, c.status);
  }

  // A request without a body is no JSON body: it reaches the handler whatever its type says.
  IssueCliToken(kCliToken);
  auto bodiless = Raw(port, "POST /api/v1/system/shutdown HTTP/1.1",
                      {{"Host", host},
                       {"Content-Type", "text/plain"},
                       {"Authorization", std::string("Bearer ") + kCliToken}});
  EXPECT_EQ(bodiless.status, 200) << bodiless.body;
  // The analysis upload keeps its multipart form.
  auto upload =
      Raw(port, "POST /api/v1/workflows/w-1/analyze HTTP/1.1",
          {{"Host", host},
           {"Content-Type", "multipart/form-data; boundary=b"},
           {"Authorization", std::string("Bearer ") + kCliToken}},
          "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\n"
          "x\r\n--b--\r\n");
  EXPECT_NE(upload.status, 415) << upload.body;
}

TEST_F(ServerTest, ThePushSocketOpensOnlyForTheDashboardsOrigins) {
  auto hub = services::NewWSHub();
  ASSERT_TRUE(hub->Start());
  server_ = NewServer({.cli_tokens = cli_tokens_,
                       .auths = auths_,
                       .files = files_,
                       .release = false,
                       .bind_addresses = {"127.0.0.1:0"},
                       .ws_hub = hub});
  ASSERT_TRUE(server_->Start());
  const int port = server_->port();
  const std::string p = ":" + std::to_string(port);
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {"127.0.0.1" + p, std::nullopt, 101},
      {"127.0.0.1" + p, "http://127.0.0.1" + p, 101},
      {"localhost" + p, "http://localhost" + p, 101},
      // The development UI server forwards the socket with its own Host.
      {"localhost:5173", kDevOrigin, 101},
      // A DNS-rebinding page: its origin matches what Host says, and the Host names no machine
      // of ours.
      {"evil.example" + p, "http://evil.example" + p, 421},
      {"127.0.0.1" + p, "http://evil.example", 403},
      {"localhost" + p, "http://localhost:8080", 403},  // another server of this machine
      {"127.0.0.1" + p, "null", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin.value_or("no origin"));
    EXPECT_EQ(Raw(port, "GET /ws HTTP/1.1", UpgradeHeaders(c.host, c.origin)).status, c.status);
  }
  hub->Stop();
}

TEST(BindAddressesTest, FollowTheMode) {
  EXPECT_EQ(BindAddresses(true),
            (std::vector<std::string>{"0.0.0.0:80", "0.0.0.0:8642", "0.0.0.0:0"}));
  EXPECT_EQ(BindAddresses(false),
            (std::vector<std::string>{"0.0.0.0:3001", "0.0.0.0:8642", "0.0.0.0:0"}));
}

TEST(CandidateURLsTest, KeepsDistinctUsableAddressesOfUpInterfaces) {
  std::vector<InterfaceAddress> addresses = {
      {true, "127.0.0.1"},    {true, "169.254.3.4"},
      {true, "192.168.1.20"}, {true, ""},  // fe80::1, no IPv4 form
      {true, "192.168.1.20"},              // the same address on a second interface
      {false, "10.0.0.7"},                 // interface down
      {true, "10.1.2.3"},
  };
  EXPECT_EQ(CandidateURLs(8642, addresses),
            (std::vector<std::string>{"http://localhost:8642/", "http://192.168.1.20:8642/",
                                      "http://10.1.2.3:8642/"}));
  EXPECT_EQ(CandidateURLs(80, {}), (std::vector<std::string>{"http://localhost:80/"}));
}

TEST(WriteUIURLFileTest, NeedsAFileManager) {
  auto st = WriteUIURLFile(nullptr, "http://localhost:1/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file manager is nil");
}

}  // namespace
}  // namespace tamblo::api
