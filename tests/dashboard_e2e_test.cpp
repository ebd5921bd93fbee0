// The dashboard as a user meets it: the bundle the executable embeds, served beside the real
// daemon (signed in to the cloud stand-in, with a GStreamer test camera) and driven in headless
// Chromium (tests/dashboard.h), everything on 127.0.0.1. What the pages did is then read back
// through the daemon's API. The screenshots of every step go to <build>/dashboard-screenshots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dashboard.h"
#include "hub_processes.h"
#include "platform/httpclient/client.h"
#include "store_rows.h"
#include "testing/peers/camera.h"
#include "testing/testing.h"

namespace tamblo {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// True once the driver running in run has written file (a step "signal"), within 3 minutes;
// false when the driver ended first.
template <class T>
bool AwaitSignal(std::future<T>& run, const std::string& file) {
  for (int i = 0; i < 1800 && !fs::exists(file); ++i) {
    if (run.wait_for(100ms) == std::future_status::ready) return false;
  }
  return fs::exists(file);
}

constexpr char kCameraName[] = "Front Door";

// Fails the test with every step's line, so that a failed run shows how far it came.
std::string Lines(const std::vector<e2e::DashboardStep>& steps) {
  std::string out;
  for (const auto& s : steps) out += s.json + "\n";
  return out;
}

class DashboardE2ETest : public ::testing::Test {
 protected:
  void TearDown() override {
    preview_.reset();
    e2e::HubProcesses::StopDaemon(daemon_);
  }

  // The stand-in and the daemon, on api_address ("127.0.0.1:0": a free port), and the
  // dashboard served beside it.
  void StartHub(const std::string& api_address = "127.0.0.1:0") {
    cloud_ = hub_.StartCloud();
    ASSERT_NE(cloud_, nullptr);
    env_ = {{"TAMBLO_API_ADDRESSES", api_address}};
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    auto preview = e2e::DashboardPreview::Start(port_);
    ASSERT_TRUE(preview) << preview.error();
    preview_ = std::move(*preview);
  }

  void StartDaemon() {
    auto child = hub_.StartDaemon(env_);
    ASSERT_TRUE(child) << child.error();
    daemon_.emplace(std::move(*child));
    port_ = hub_.WaitForPort(daemon_->pid());
    ASSERT_NE(port_, 0) << "the daemon recorded no port";
  }

  // The plan of the driver with the demo account, the screenshots in a folder of their own.
  nlohmann::json Plan(const std::string& screenshots, nlohmann::json steps) const {
    const auto dir = fs::path(TAMBLO_SCREENSHOT_DIR) / screenshots;
    fs::remove_all(dir);
    return {{"base_url", preview_->url()},
            {"email", cloud_->DemoAccount().email},
            {"password", cloud_->DemoAccount().password},
            {"screenshots", dir.string()},
            {"timeout_ms", 90000},
            {"steps", std::move(steps)}};
  }

  // A hub that is set up: signed in, named, with one camera added through the API (its
  // address leads nowhere); the camera's hub channel ID.
  std::string SetUpHub(const std::string& token) {
    auto created = hub_.TambloWithToken({"hub", "create", "--name", "Home Hub"}, token);
    EXPECT_EQ(created.status.code, 0) << created.err;
    auto added = hub_.TambloWithToken({"cameras", "add", "stream", "--name", kCameraName, "--url",
                                       "rtsp://" + hub_.ClosedAddress() + "/front"},
                                      token);
    EXPECT_EQ(added.status.code, 0) << added.err;
    auto channels = Get(token, "/api/v1/hub-channels");
    EXPECT_TRUE(channels.is_array() && channels.size() == 1u) << channels;
    return channels.is_array() && channels.size() == 1u ? channels[0].value("id", "") : "";
  }

  // A two-second clip of the account and a run of a workflow on it, as the clip upload leaves
  // them: the recordings page lists the run's result with the clip to play. H.264 by default;
  // with hevc H.265 (tagged "hvc1"), as the hub records.
  void AddRecording(bool hevc = false) {
    const std::string clip = hub_.Sub("clip.mp4");
    std::vector<std::string> argv = {
        "ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "2"};
    if (hevc) {
      argv.insert(argv.end(),
                  {"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1"});
    } else {
      argv.insert(argv.end(), {"-c:v", "libx264"});
    }
    argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-movflags", "+faststart", "-y", clip});
    auto made = platform::process::Run(argv, 60s);
    ASSERT_TRUE(made && made->status.Success()) << (made ? made->err : made.error().message());
    const std::string bytes = testing::ReadFile(clip);
    const std::string email = cloud_->DemoAccount().email;
    auto access = cloud_->IssueAccessToken(email);
    ASSERT_TRUE(access) << access.error();
    auto workflow = cloud_->AddWorkflow(email, "Porch watch");
    ASSERT_TRUE(workflow) << workflow.error();
    auto asset = e2e::CallPlatform(*cloud_, *access, "POST", "/v1/api/assets/upload-url",
                                   nlohmann::json{{"fileName", "clip.mp4"},
                                                  {"expectedSizeBytes", bytes.size()},
                                                  {"type", "Video"},
                                                  {"metadata", "porch"}}
                                       .dump());
    ASSERT_TRUE(asset.contains("uploadUrl")) << asset;
    auto put = platform::http::NewClient()->Do(
        Context::Background(),
        {.method = "PUT",
         .url = asset["uploadUrl"],
         .headers = {{"Content-Type", "video/mp4"}, {"x-amz-meta-asset-metadata", "porch"}},
         .body = bytes,
         .timeout = 30s,
         .ca_file = cloud_->ca_file()});
    ASSERT_TRUE(put) << put.error();
    ASSERT_EQ(put->status, 200) << put->body;
    auto run =
        e2e::CallPlatform(*cloud_, *access, "POST", "/v1/api/workflows/" + *workflow + "/execute",
                          nlohmann::json{{"assetIds", {asset["assetId"]}}}.dump());
    ASSERT_EQ(run["status"], "Pending") << run;
  }

  nlohmann::json Get(const std::string& token, const std::string& path) {
    auto resp = e2e::CallAPI(port_, "GET", path, token);
    EXPECT_EQ(resp.status, 200) << path << ": " << resp.body;
    return nlohmann::json::parse(resp.body, nullptr, false);
  }

  e2e::HubProcesses hub_{"dashboard_e2e"};
  testing::peers::CloudStandIn* cloud_ = nullptr;
  e2e::Env env_;
  std::optional<platform::process::Child> daemon_;
  std::unique_ptr<e2e::DashboardPreview> preview_;
  int port_ = 0;
};

TEST_F(DashboardE2ETest, AUserSetsUpTheHubConfiguresACameraPlaysAClipAndSignsOut) {
  auto camera = testing::peers::RtspCamera::Start();
  ASSERT_TRUE(camera) << camera.error();
  ASSERT_NO_FATAL_FAILURE(StartHub());
  ASSERT_NO_FATAL_FAILURE(AddRecording());
  const std::string camera_url = (*camera)->url();

  const fs::path certs = fs::path(cloud_->ca_file()).parent_path();
  auto plan =
      Plan("setup",
           {{{"step", "sign_in"}, {"expect_path", "/onboarding"}},
            {{"step", "onboard"},
             {"hub_name", "Home Hub"},
             {"camera_name", kCameraName},
             {"camera_url", camera_url}},
            {{"step", "cameras"}, {"camera_name", kCameraName}},
            {{"step", "mask"}, {"camera_name", kCameraName}, {"cells", {{1, 1}, {2, 1}, {16, 16}}}},
            {{"step", "recording"}},
            {{"step", "settings"}, {"time_format_label", "12-hour"}},
            {{"step", "sign_out"}}});
  plan["trust"] = {{"ca_file", cloud_->ca_file()}, {"cert_file", (certs / "server.pem").string()}};
  auto steps = e2e::RunDashboard(plan);
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_EQ(steps->size(), 7u) << Lines(*steps);
  for (const auto& s : *steps) {
    EXPECT_TRUE(s.ok) << s.json;
    EXPECT_THAT(s.page_errors, IsEmpty()) << s.json;
    // The camera has no thumbnail until the daemon made one; nothing else may fail.
    for (const auto& r : s.failed_requests) {
      EXPECT_THAT(r, StartsWith("404 GET /snapshots/")) << s.json;
    }
    EXPECT_TRUE(fs::exists(s.screenshot)) << s.json;
  }

  const auto& saw = [&](std::string_view step) { return e2e::Step(*steps, step).saw; };
  // Signed in, the browser keeps the token and the user record and nothing else of the user's.
  const std::set<std::string> kept = {"access_token", "language", "theme", "user"};
  EXPECT_THAT(saw("sign_in")["storage_keys"], Contains("access_token"));
  const auto signed_in_keys = saw("sign_in")["storage_keys"];
  for (const auto& key : signed_in_keys) {
    EXPECT_TRUE(kept.contains(key)) << key;
  }
  EXPECT_EQ(saw("sign_in")["stored_user"],
            nlohmann::json({{"email", cloud_->DemoAccount().email}}));
  EXPECT_EQ(saw("onboard")["camera_kind"], "Camera type: Stream address");
  EXPECT_EQ(saw("onboard")["added"], "1 camera(s) added");
  EXPECT_EQ(saw("cameras")["cameras"], nlohmann::json::array({kCameraName}));
  EXPECT_EQ(saw("mask")["count"], "3 of 256 cells ignored");
  EXPECT_EQ(saw("mask")["save_status"], 200);
  EXPECT_GE(saw("recording")["ready_state"], 2) << saw("recording");
  EXPECT_EQ(saw("recording")["video_width"], 320);
  EXPECT_EQ(saw("settings")["time_format"], "12h");
  EXPECT_EQ(saw("sign_out")["path"], "/login");
  const auto signed_out_keys = saw("sign_out")["storage_keys"];
  for (const auto& key : signed_out_keys) {
    EXPECT_NE(key, "access_token");
    EXPECT_NE(key, "user");
  }

  // What the pages did, as the daemon keeps it.
  const std::string token = hub_.SignIn(cloud_->DemoAccount());
  auto devices = Get(token, "/api/v1/devices");
  ASSERT_EQ(devices.size(), 1u) << devices;
  EXPECT_EQ(devices[0]["name"], kCameraName);
  EXPECT_EQ(devices[0]["deviceType"], "stream");
  auto channels = Get(token, "/api/v1/hub-channels");
  ASSERT_EQ(channels.size(), 1u) << channels;
  const std::string channel = channels[0]["id"];
  auto mask = Get(token, "/api/v1/config/hub-channels/" + channel + "/mask");
  EXPECT_EQ(mask["gridWidth"], 16);
  EXPECT_EQ(mask["gridHeight"], 16);
  EXPECT_THAT(mask["zones"],
              ElementsAre(nlohmann::json({{"x", 0}, {"y", 0}, {"width", 2}, {"height", 1}}),
                          nlohmann::json({{"x", 15}, {"y", 15}, {"width", 1}, {"height", 1}})))
      << mask;
  EXPECT_EQ(Get(token, "/api/v1/config/")["timeFormat"], "12h");
}

// The profile editor shows the stream address with its password as "xxxxx" and saves what the
// user leaves of it: a change of the path alone keeps the camera's password; the placeholder
// with another user name is refused on the form and leaves the stored address alone.
TEST_F(DashboardE2ETest, AProfileEditOfThePathKeepsTheCameraPassword) {
  ASSERT_NO_FATAL_FAILURE(StartHub());
  const std::string token = hub_.SignIn();
  auto created = hub_.TambloWithToken({"hub", "create", "--name", "Home Hub"}, token);
  ASSERT_EQ(created.status.code, 0) << created.err;
  const std::string password = "Pr0file-Pa55";
  const std::string url = "rtsp://admin:" + password + "@127.0.0.1:8554/cam";
  auto added = e2e::CallAPI(
      port_, "POST", "/api/v1/devices", token,
      nlohmann::json{{"name", kCameraName}, {"deviceType", "stream"}, {"url", url}}.dump());
  ASSERT_EQ(added.status, 201) << added.body;
  auto profiles = Get(token, "/api/v1/profiles");
  ASSERT_EQ(profiles.size(), 1u) << profiles;
  const std::string profile = profiles[0]["id"];
  const auto stored = [&] {
    auto rows = e2e::StoreRows(hub_.DataDir() + "/default.db",
                               "SELECT url FROM profiles WHERE id = '" + profile + "'");
    return rows.size() == 1 ? rows[0] : "";
  };

  // Signs in and edits the stream address once with replace; the edit's step.
  const std::string refused = "400 PUT /api/v1/profiles/" + profile;
  const auto edit = [&](const std::string& screenshots,
                        const nlohmann::json& replace) -> std::optional<e2e::DashboardStep> {
    auto steps = e2e::RunDashboard(
        Plan(screenshots,
             {{{"step", "sign_in"}, {"expect_path", "/cameras"}},
              {{"step", "profile_url"}, {"camera_name", kCameraName}, {"replace", replace}}}));
    EXPECT_TRUE(steps) << steps.error();
    if (!steps) return std::nullopt;
    EXPECT_EQ(steps->size(), 2u) << Lines(*steps);
    for (const auto& s : *steps) {
      EXPECT_TRUE(s.ok) << s.json;
      EXPECT_THAT(s.page_errors, IsEmpty()) << s.json;
      EXPECT_TRUE(fs::exists(s.screenshot)) << s.json;
      for (const auto& r : s.failed_requests) {
        if (r != refused) {
          EXPECT_THAT(r, StartsWith("404 GET /snapshots/")) << s.json;
        }
      }
    }
    if (steps->size() != 2u) return std::nullopt;
    return (*steps)[1];
  };

  auto path_edit = edit("profile-path", {"8554/cam", "8554/cam2"});
  ASSERT_TRUE(path_edit);
  EXPECT_EQ(path_edit->saw["shown"], "rtsp://admin:xxxxx@127.0.0.1:8554/cam") << path_edit->json;
  EXPECT_EQ(path_edit->saw["sent"], "rtsp://admin:xxxxx@127.0.0.1:8554/cam2") << path_edit->json;
  EXPECT_EQ(path_edit->saw["save_status"], 200) << path_edit->json;
  EXPECT_EQ(path_edit->saw["notice"], "Saved") << path_edit->json;
  EXPECT_EQ(stored(), "rtsp://admin:" + password + "@127.0.0.1:8554/cam2");

  auto user_edit = edit("profile-user", {"admin:", "viewer:"});
  ASSERT_TRUE(user_edit);
  EXPECT_EQ(user_edit->saw["sent"], "rtsp://viewer:xxxxx@127.0.0.1:8554/cam2") << user_edit->json;
  EXPECT_EQ(user_edit->saw["save_status"], 400) << user_edit->json;
  EXPECT_THAT(user_edit->saw["notice"].get<std::string>(), ::testing::HasSubstr("\"xxxxx\""))
      << user_edit->json;
  EXPECT_THAT(user_edit->failed_requests, Contains(refused));
  EXPECT_EQ(stored(), "rtsp://admin:" + password + "@127.0.0.1:8554/cam2");
}

TEST_F(DashboardE2ETest, ACamerasThumbnailShowsWithTheSignInAndOnlyWithIt) {
  ASSERT_NO_FATAL_FAILURE(StartHub());
  const std::string token = hub_.SignIn();
  auto created = hub_.TambloWithToken({"hub", "create", "--name", "Home Hub"}, token);
  ASSERT_EQ(created.status.code, 0) << created.err;
  auto added = hub_.TambloWithToken({"cameras", "add", "stream", "--name", kCameraName, "--url",
                                     "rtsp://" + hub_.ClosedAddress() + "/front"},
                                    token);
  ASSERT_EQ(added.status.code, 0) << added.err;
  auto devices = Get(token, "/api/v1/hubs/current/devices");
  ASSERT_TRUE(devices.is_array() && devices.size() == 1u && !devices[0]["channels"].empty())
      << devices;
  const std::string path = "/snapshots/" + devices[0]["id"].get<std::string>() + "/" +
                           devices[0]["channels"][0]["id"].get<std::string>() + "/latest.jpg";
  // A 640x480 picture where the daemon keeps the channel's thumbnail (its camera is not there).
  const fs::path file = fs::path(hub_.DataDir()) / path.substr(1);
  fs::create_directories(file.parent_path());
  auto made = platform::process::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                      "testsrc=size=640x480", "-frames:v", "1", "-y", file},
                                     60s);
  ASSERT_TRUE(made && made->status.Success()) << (made ? made->err : made.error().message());

  auto steps =
      e2e::RunDashboard(Plan("thumbnail", {{{"step", "sign_in"}, {"expect_path", "/cameras"}},
                                           {{"step", "thumbnail"}, {"camera_name", kCameraName}}}));
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_EQ(steps->size(), 2u) << Lines(*steps);
  for (const auto& s : *steps) {
    EXPECT_TRUE(s.ok) << s.json;
    EXPECT_THAT(s.page_errors, IsEmpty()) << s.json;
    EXPECT_THAT(s.failed_requests, IsEmpty()) << s.json;
  }
  // The page fetched the picture with its token and shows it from memory.
  const auto shown = e2e::Step(*steps, "thumbnail").saw;
  EXPECT_EQ(shown["src_scheme"], "blob:") << shown;
  EXPECT_EQ(shown["width"], 640) << shown;
  EXPECT_EQ(shown["height"], 480) << shown;
  // The same address without a token shows nothing.
  EXPECT_EQ(e2e::CallAPI(port_, "GET", path).status, 401);
  EXPECT_EQ(e2e::CallAPI(port_, "GET", path, token).body, testing::ReadFile(file.string()));
}

TEST_F(DashboardE2ETest, ThePushSocketReconnectsToARestartedDaemon) {
  // The same port for both runs of the daemon, so that the page's socket finds it again.
  auto fixed = testing::peers::FreeLoopbackPort();
  ASSERT_TRUE(fixed) << fixed.error();
  ASSERT_NO_FATAL_FAILURE(StartHub("127.0.0.1:" + std::to_string(*fixed)));
  ASSERT_EQ(port_, *fixed);
  const std::string token = hub_.SignIn();
  auto created = hub_.TambloWithToken({"hub", "create", "--name", "Home Hub"}, token);
  ASSERT_EQ(created.status.code, 0) << created.err;

  const std::string on_cameras = hub_.Sub("on-cameras");
  const std::string restarted = hub_.Sub("restarted");
  const std::string reconnected = hub_.Sub("reconnected");
  auto plan = Plan("reconnect", {{{"step", "sign_in"}, {"expect_path", "/cameras"}},
                                 {{"step", "socket_open"}},
                                 {{"step", "signal"}, {"file", on_cameras}},
                                 {{"step", "await_file"}, {"file", restarted}},
                                 {{"step", "socket_open"}},
                                 {{"step", "signal"}, {"file", reconnected}},
                                 {{"step", "push"}, {"action", "sync"}}});
  auto run = std::async(std::launch::async, [plan] { return e2e::RunDashboard(plan); });
  const auto wait_file = [&](const std::string& file) { return AwaitSignal(run, file); };

  const bool signed_in = wait_file(on_cameras);
  if (signed_in) {
    e2e::HubProcesses::StopDaemon(daemon_);
    daemon_.reset();
    StartDaemon();
    EXPECT_EQ(port_, *fixed);
    testing::WriteFile(restarted, "");
    // Once the page is connected again, the daemon tells it to reload after a sync the cloud
    // asked for.
    if (wait_file(reconnected)) {
      const std::string email = cloud_->DemoAccount().email;
      // The restarted daemon opens its command channel again in its own time.
      Result<int> sent = errors::New("not sent");
      for (int i = 0; i < 600 && !sent; ++i) {
        sent = cloud_->SendCommand(email, "Sync");
        if (!sent) std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(sent) << sent.error();
    }
  }
  auto steps = run.get();
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_TRUE(signed_in) << Lines(*steps);
  ASSERT_EQ(steps->size(), 7u) << Lines(*steps);
  for (const auto& s : *steps) EXPECT_TRUE(s.ok) << s.json;
  EXPECT_EQ(e2e::Step(*steps, "sign_in").saw["path"], "/cameras");
  // The page opened a socket of its own after the restart (the one before it closed).
  EXPECT_GE((*steps)[4].saw["sockets"], 2) << (*steps)[4].json;
  EXPECT_EQ(e2e::Step(*steps, "push").saw["action"], "sync");
}

// The two sizes the dashboard is met at: a laptop's screen and a phone's (touch input).
struct Screen {
  std::string name;
  int width;
  int height;
  bool touch;
};

std::ostream& operator<<(std::ostream& os, const Screen& s) { return os << s.name; }

class DashboardScreenTest : public DashboardE2ETest, public ::testing::WithParamInterface<Screen> {
 protected:
  nlohmann::json ScreenPlan(const std::string& screenshots, nlohmann::json steps) const {
    const Screen& screen = GetParam();
    auto plan = Plan(screenshots + "-" + screen.name, std::move(steps));
    plan["viewport"] = {
        {"width", screen.width}, {"height", screen.height}, {"touch", screen.touch}};
    return plan;
  }
};

INSTANTIATE_TEST_SUITE_P(Sizes, DashboardScreenTest,
                         ::testing::Values(Screen{"laptop", 1366, 768, false},
                                           Screen{"phone", 390, 844, true}),
                         [](const auto& info) { return info.param.name; });

// What a user meets on a hub that is set up: every tab of a camera's settings and of the
// settings page in sight and opening; a frame rate out of range refused beside its field alone;
// a mask whose cells are big enough for a finger; a wrong current password refused with a
// message that says so; one failed update check shown once; and an H.265 clip the browser cannot
// play offered for download.
TEST_P(DashboardScreenTest, EveryTabFieldErrorAndClipIsWithinReach) {
  ASSERT_NO_FATAL_FAILURE(StartHub());
  const std::string token = hub_.SignIn();
  const std::string channel = SetUpHub(token);
  ASSERT_FALSE(channel.empty());
  ASSERT_NO_FATAL_FAILURE(AddRecording(/*hevc=*/true));
  // The update address of the test leads nowhere (HubProcesses): the check fails, with a long
  // error that names the address.
  const fs::path certs = fs::path(cloud_->ca_file()).parent_path();
  auto plan = ScreenPlan(
      "reach",
      {{{"step", "sign_in"}, {"expect_path", "/cameras"}},
       {{"step", "tabs"}, {"camera_name", kCameraName}},
       {{"step", "motion_save"},
        {"camera_name", kCameraName},
        {"field", "Frames per second analysed"},
        {"value", 100}},
       {{"step", "mask"}, {"camera_name", kCameraName}, {"cells", {{1, 1}, {16, 16}}}},
       {{"step", "password_change"}, {"current", "not the password"}, {"next", "battery staple"}},
       {{"step", "update_check"}, {"expect_state", "error"}},
       {{"step", "clip_unplayable"}}});
  plan["trust"] = {{"ca_file", cloud_->ca_file()}, {"cert_file", (certs / "server.pem").string()}};
  auto steps = e2e::RunDashboard(plan);
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_EQ(steps->size(), 7u) << Lines(*steps);
  for (const auto& s : *steps) {
    EXPECT_TRUE(s.ok) << s.json;
    EXPECT_THAT(s.page_errors, IsEmpty()) << s.json;
    EXPECT_TRUE(fs::exists(s.screenshot)) << s.json;
  }
  const auto saw = [&](std::string_view step) { return e2e::Step(*steps, step).saw; };

  auto tabs = saw("tabs");
  const std::vector<std::string> camera_tabs = {"Recording",   "Motion",          "Motion mask",
                                                "AI workflow", "Stream profiles", "Remote access"};
  const std::vector<std::string> settings_tabs = {"Account", "Security", "Look and feel",
                                                  "System",  "Advanced", "Report a problem"};
  for (const auto& [bar, names] :
       {std::pair{"camera_tabs", camera_tabs}, std::pair{"settings_tabs", settings_tabs}}) {
    ASSERT_EQ(tabs[bar].size(), names.size()) << tabs;
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(tabs[bar][i]["name"], names[i]) << bar;
      EXPECT_EQ(tabs[bar][i]["in_view"], true) << bar << ": " << names[i];
    }
  }
  EXPECT_EQ(tabs["camera_opened"], nlohmann::json(camera_tabs));
  EXPECT_EQ(tabs["settings_opened"], nlohmann::json(settings_tabs));
  const int width = GetParam().width;
  EXPECT_LE(tabs["page_width"].get<int>(), width) << "the page scrolls sideways";

  auto motion = saw("motion_save");
  EXPECT_EQ(motion["save_status"], 400) << motion;
  EXPECT_EQ(motion["field_error"], "Must be between 1 and 60") << motion;
  EXPECT_EQ(motion["alerts"], nlohmann::json::array({"Must be between 1 and 60"})) << motion;

  auto mask = saw("mask");
  EXPECT_EQ(mask["count"], "2 of 256 cells ignored") << mask;
  EXPECT_EQ(mask["save_status"], 200) << mask;
  EXPECT_GE(mask["cell_px"]["width"].get<double>(), 24.0) << mask;
  EXPECT_GE(mask["cell_px"]["height"].get<double>(), 24.0) << mask;

  auto password = saw("password_change");
  EXPECT_EQ(password["status"], 400) << password;
  EXPECT_EQ(password["field_error"], "The current password is not right.") << password;
  EXPECT_EQ(password["alerts"], nlohmann::json::array({"The current password is not right."}))
      << password;

  auto update = saw("update_check");
  EXPECT_EQ(update["alerts"].size(), 1u) << update;
  // A long error (it names the update address) wraps rather than widen the page.
  EXPECT_LE(update["page_width"].get<int>(), width) << update;

  auto clip = saw("clip_unplayable");
  EXPECT_EQ(clip["can_play_hevc"], "") << clip;
  EXPECT_THAT(clip["notice"].get<std::string>(), ::testing::HasSubstr("H.265")) << clip;
  EXPECT_EQ(clip["download"], "Download clip") << clip;
  EXPECT_EQ(clip["download_href"], clip["player_src"]) << clip;

  // The refused changes changed nothing the daemon keeps.
  auto config = Get(token, "/api/v1/config/hub-channels/" + channel);
  EXPECT_NE(config["frameCapture"]["frameRate"], 100) << config;
  EXPECT_EQ(e2e::CallAPI(port_, "POST", "/api/v1/auth/login", "",
                         nlohmann::json{{"email", cloud_->DemoAccount().email},
                                        {"password", cloud_->DemoAccount().password}}
                             .dump())
                .status,
            200);
}

// A reload while the daemon is down says that the hub cannot be reached, never offers
// onboarding to a hub that is set up, and the page comes back by itself once the daemon does.
TEST_P(DashboardScreenTest, AReloadWhileTheHubIsDownWaitsForItInsteadOfOnboarding) {
  // The same port for both runs of the daemon, which the dashboard's server forwards to.
  auto fixed = testing::peers::FreeLoopbackPort();
  ASSERT_TRUE(fixed) << fixed.error();
  ASSERT_NO_FATAL_FAILURE(StartHub("127.0.0.1:" + std::to_string(*fixed)));
  const std::string token = hub_.SignIn();
  ASSERT_FALSE(SetUpHub(token).empty());

  const std::string loaded = hub_.Sub("loaded");
  const std::string stopped = hub_.Sub("stopped");
  const std::string shown = hub_.Sub("shown");
  auto plan = ScreenPlan("unreachable", {{{"step", "sign_in"}, {"expect_path", "/cameras"}},
                                         {{"step", "signal"}, {"file", loaded}},
                                         {{"step", "await_file"}, {"file", stopped}},
                                         {{"step", "reload_unreachable"}},
                                         {{"step", "signal"}, {"file", shown}},
                                         {{"step", "recovers"}, {"expect_path", "/cameras"}}});
  auto run = std::async(std::launch::async, [plan] { return e2e::RunDashboard(plan); });
  const auto wait_file = [&](const std::string& file) { return AwaitSignal(run, file); };
  const bool was_loaded = wait_file(loaded);
  if (was_loaded) {
    e2e::HubProcesses::StopDaemon(daemon_);
    daemon_.reset();
    testing::WriteFile(stopped, "");
    if (wait_file(shown)) {
      StartDaemon();
      EXPECT_EQ(port_, *fixed);
    }
  }
  auto steps = run.get();
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_TRUE(was_loaded) << Lines(*steps);
  ASSERT_EQ(steps->size(), 6u) << Lines(*steps);
  for (const auto& s : *steps) {
    EXPECT_TRUE(s.ok) << s.json;
    // While the daemon is down the browser says its push socket could not connect; the page
    // itself reports nothing.
    for (const auto& e : s.page_errors) {
      EXPECT_THAT(e, StartsWith("console: WebSocket connection to ")) << s.json;
    }
    EXPECT_TRUE(fs::exists(s.screenshot)) << s.json;
  }
  auto down = e2e::Step(*steps, "reload_unreachable").saw;
  EXPECT_EQ(down["heading"], "The hub cannot be reached") << down;
  EXPECT_EQ(down["onboarding"], false) << down;
  EXPECT_EQ(down["path"], "/cameras") << down;
  EXPECT_EQ(down["retry"], 1) << down;
  auto back = e2e::Step(*steps, "recovers").saw;
  EXPECT_EQ(back["heading"], "Cameras") << back;
  EXPECT_EQ(back["onboarding"], false) << back;
}

}  // namespace
}  // namespace tamblo
