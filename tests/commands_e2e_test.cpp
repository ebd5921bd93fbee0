// The cloud's command channel end to end: the real daemon signed in to the cloud stand-in holds
// its command WebSocket, runs the commands the stand-in sends and tells a dashboard connected to
// its push socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hub_processes.h"
#include "platform/http/wsclient.h"
#include "testing/peers/camera.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace http = platform::http;

class CommandsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = hub_.StartSignedIn(daemon_, token_);
    cloud_ = hub_.cloud();
    ASSERT_NE(port_, 0);
    ASSERT_FALSE(token_.empty());
    // After the sign-in the hub opens the channel with the token the cloud issued to it.
    ASSERT_TRUE(cloud_->WaitForCommandConnection(email(), 60s)) << cloud_->Stderr();
  }

  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_); }

  const std::string& email() const { return cloud_->DemoAccount().email; }

  // A dashboard on the daemon's push socket.
  std::shared_ptr<http::WebSocket> Dashboard() const {
    auto ws = http::DialWebSocket(Context(), "ws://127.0.0.1:" + std::to_string(port_) + "/ws",
                                  {.connect_timeout = 20s});
    EXPECT_TRUE(ws) << ws.error();
    return ws ? *ws : nullptr;
  }

  // The next push the dashboard hears, or the read's failure.
  static std::string NextPush(http::WebSocket& ws) {
    auto msg = ws.Read(60s);
    return msg ? msg->data : "read failed: " + msg.error().message();
  }

  // The core requests the stand-in received of method and path.
  std::vector<testing::peers::RecordedRequest> CoreRequests(const std::string& method,
                                                            const std::string& path) const {
    std::vector<testing::peers::RecordedRequest> out;
    auto got = cloud_->Requests("core");
    EXPECT_TRUE(got) << got.error();
    if (!got) return out;
    for (auto& r : *got) {
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  e2e::HubProcesses hub_{"commands_e2e"};
  testing::peers::CloudStandIn* cloud_ = nullptr;
  std::optional<platform::process::Child> daemon_;
  int port_ = 0;
  std::string token_;
};

TEST_F(CommandsE2ETest, TheHubOpensTheChannelWithItsCloudTokenAndTheHandshake) {
  auto state = cloud_->AccountState(email());
  ASSERT_TRUE(state) << state.error();
  ASSERT_FALSE(state->access_tokens.empty());
  auto upgrades = CoreRequests("GET", "/api/hub/commands");
  ASSERT_FALSE(upgrades.empty());
  EXPECT_EQ(upgrades.back().Header("Authorization"), "Bearer " + state->access_tokens.back().token);
  auto records = cloud_->CommandChannelRecords(email());
  ASSERT_TRUE(records) << records.error();
  ASSERT_FALSE(records->empty());
  EXPECT_EQ(records->front(), R"({"protocol":"json","version":1})");
}

TEST_F(CommandsE2ETest, SyncCommandSyncsAndTellsTheDashboard) {
  auto dashboard = Dashboard();
  ASSERT_NE(dashboard, nullptr);
  // The sign-in's own sync went out before the channel was opened.
  const size_t before = CoreRequests("POST", "/api/v2/sync").size();
  ASSERT_GE(before, 1u);

  auto sent = cloud_->SendCommand(email(), "Sync");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 1);
  EXPECT_EQ(NextPush(*dashboard), R"({"action":"sync"})");
  auto syncs = CoreRequests("POST", "/api/v2/sync");
  EXPECT_GT(syncs.size(), before) << "the push came without a sync";
  auto state = cloud_->AccountState(email());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(syncs.back().Header("Authorization"), "Bearer " + state->access_tokens.back().token);
}

// A command that signs the hub out, and the push the dashboard hears of it.
struct SignOutCommand {
  const char* target;
  const char* push;
};

void PrintTo(const SignOutCommand& command, std::ostream* os) { *os << command.target; }

class SignOutCommandE2ETest : public CommandsE2ETest,
                              public ::testing::WithParamInterface<SignOutCommand> {};

// "Logout" stops the dial loop at once; "DeleteAccount" leaves it to the missing token. Either
// way nothing goes out with the old token after, and the channel is not opened again.
TEST_P(SignOutCommandE2ETest, SignsTheHubOutAndTellsTheDashboard) {
  auto dashboard = Dashboard();
  ASSERT_NE(dashboard, nullptr);
  // Signed in, a sync asked for locally reaches the cloud with the hub's token.
  ASSERT_TRUE(cloud_->ClearRequests());
  ASSERT_EQ(e2e::CallAPI(port_, "POST", "/api/v1/sync", token_).status, 200);
  ASSERT_TRUE(tamblo::testing::Eventually(
      [&] {
        auto syncs = CoreRequests("POST", "/api/v2/sync");
        return !syncs.empty() && syncs.back().Header("Authorization").has_value();
      },
      60s))
      << "no sync with a token before the command";

  ASSERT_TRUE(cloud_->SendCommand(email(), GetParam().target));
  EXPECT_EQ(NextPush(*dashboard), nlohmann::json({{"action", GetParam().push}}).dump());

  // Signed out, the same request sends nothing with a token, and a lost channel is not dialled
  // again.
  ASSERT_TRUE(cloud_->ClearRequests());
  ASSERT_TRUE(cloud_->CloseCommandConnections(email()));
  (void)e2e::CallAPI(port_, "POST", "/api/v1/sync", token_);
  std::this_thread::sleep_for(8s);  // past the sync's start and the first reconnect delay of 5 s
  auto sent = cloud_->Requests("core");
  ASSERT_TRUE(sent) << sent.error();
  for (const auto& r : *sent) {
    EXPECT_EQ(r.Header("Authorization"), std::nullopt) << r.method << " " << r.path;
    EXPECT_NE(r.path, "/api/hub/commands");
  }
  auto connections = cloud_->CommandConnections(email());
  ASSERT_TRUE(connections) << connections.error();
  for (const auto& c : *connections) EXPECT_FALSE(c.open);
}

INSTANTIATE_TEST_SUITE_P(Commands, SignOutCommandE2ETest,
                         ::testing::Values(SignOutCommand{"Logout", "logout"},
                                           SignOutCommand{"DeleteAccount", "deleteAccount"}),
                         [](const auto& info) { return std::string(info.param.target); });

// After the cloud's "Logout" the hub signs in again from the command line: it opens the channel
// again, on a new connection with the token of the new sign-in, and obeys the cloud's commands
// on it.
TEST_F(CommandsE2ETest, ASignInAfterTheLogoutCommandBringsTheChannelBack) {
  auto dashboard = Dashboard();
  ASSERT_NE(dashboard, nullptr);
  ASSERT_TRUE(cloud_->SendCommand(email(), "Logout"));
  ASSERT_EQ(NextPush(*dashboard), R"({"action":"logout"})");
  auto before = cloud_->CommandConnections(email());
  ASSERT_TRUE(before) << before.error();
  const size_t connections = before->size();

  const std::string cli_token = hub_.SignIn();
  ASSERT_FALSE(cli_token.empty());
  // One connection is open, a new one that has sent its handshake.
  ASSERT_TRUE(tamblo::testing::Eventually(
      [&] {
        auto now = cloud_->CommandConnections(email());
        if (!now || now->size() <= connections || now->back().records.empty()) return false;
        return std::count_if(now->begin(), now->end(), [](const auto& c) { return c.open; }) == 1 &&
               now->back().open;
      },
      60s))
      << "the channel was not opened again";
  auto state = cloud_->AccountState(email());
  ASSERT_TRUE(state) << state.error();
  auto upgrades = CoreRequests("GET", "/api/hub/commands");
  ASSERT_FALSE(upgrades.empty());
  EXPECT_EQ(upgrades.back().Header("Authorization"), "Bearer " + state->access_tokens.back().token);

  auto sent = cloud_->SendCommand(email(), "Sync");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 1);
  EXPECT_EQ(NextPush(*dashboard), R"({"action":"sync"})");
}

// A free TCP port of 127.0.0.1 at the time of the call.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

TEST_F(CommandsE2ETest, OneMotionEpisodeSendsOneMotionAlert) {
  // The camera's block moves from its first PLAY, so the hub is given the camera before it
  // listens: the channel's notifications are on before anything can be detected.
  const int camera_port = FreePort();
  ASSERT_NE(camera_port, 0);
  const std::string camera_url = "rtsp://127.0.0.1:" + std::to_string(camera_port) + "/stream";
  const e2e::Env env = {{"TAMBLO_TOKEN", token_}};
  auto out = hub_.Tamblo({"hub", "create", "--name", "Home Hub"}, env);
  ASSERT_EQ(out.status.code, 0) << out.err;
  out = hub_.Tamblo({"cameras", "add", "stream", "--name", "Yard", "--url", camera_url}, env);
  ASSERT_EQ(out.status.code, 0) << out.err;
  out =
      hub_.Tamblo({"hub", "channels", "update", "Yard", "--motion", "--motion-notifications"}, env);
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;

  out = hub_.Tamblo({"cameras", "list", "--json"}, env);
  ASSERT_EQ(out.status.code, 0) << out.err;
  auto cameras = nlohmann::json::parse(out.out, nullptr, false);
  ASSERT_TRUE(cameras.is_array() && cameras.size() == 1) << out.out;
  const std::string device_id = cameras[0].value("id", "");
  ASSERT_FALSE(device_id.empty()) << out.out;

  testing::peers::CameraOptions options{.width = 640, .height = 360, .fps = 10};
  options.port = camera_port;
  options.scene = "moving";
  options.move_seconds = 15;
  auto camera = testing::peers::RtspCamera::Start(options);
  ASSERT_TRUE(camera) << camera.error();

  auto alerts = [&] {
    std::vector<std::string> out;
    auto records = cloud_->CommandChannelRecords(email());
    EXPECT_TRUE(records) << records.error();
    if (!records) return out;
    for (auto& r : *records) {
      if (r.find("motionDetected") != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  };
  ASSERT_TRUE(tamblo::testing::Eventually([&] { return !alerts().empty(); }, 120s))
      << "no motion alert; the log's end:\n"
      << [&] {
           const std::string log = tamblo::testing::ReadFile(hub_.LogFile());
           return log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
         }();

  // The block stands still after its time; the episode has ended once nothing more is
  // detected for a while.
  auto detections = [&] {
    return hub_.LogCount("[event_recording_manager]: Motion detected on stream");
  };
  size_t seen = detections();
  int quiet = 0;
  for (int waited = 0; quiet < 10 && waited < 120; ++waited) {
    std::this_thread::sleep_for(1s);
    const size_t now = detections();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  ASSERT_EQ(quiet, 10) << "motion was still detected 2 minutes on";
  EXPECT_GT(seen, 1u) << "the episode was one detection only";

  // One alert for the episode, in the record of an invocation, the first of the process.
  EXPECT_THAT(alerts(), ::testing::ElementsAre(
                            nlohmann::json({{"arguments", nlohmann::json::array({device_id})},
                                            {"invocationId", "motionDetected-1"},
                                            {"target", "motionDetected"},
                                            {"type", 1}})
                                .dump()));
  // The cloud's completion of it came back.
  EXPECT_EQ(hub_.LogCount("Backend accepted motionDetected-1"), 1u);
}

}  // namespace
}  // namespace tamblo
