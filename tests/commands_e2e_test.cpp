// The cloud's command channel end to end: the real daemon signed in to the cloud stand-in holds
// its command WebSocket, runs the commands the stand-in sends and tells a dashboard connected to
// its push socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub_processes.h"
#include "platform/http/wsclient.h"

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

TEST_F(CommandsE2ETest, LogoutCommandSignsTheHubOutAndTellsTheDashboard) {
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
      << "no sync with a token before the logout";

  ASSERT_TRUE(cloud_->SendCommand(email(), "Logout"));
  EXPECT_EQ(NextPush(*dashboard), R"({"action":"logout"})");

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

}  // namespace
}  // namespace tamblo
