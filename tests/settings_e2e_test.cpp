// The pipeline settings routes of a running daemon: a change is stored, answered, and then put
// into effect by the daemon's own restart; a refused one changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "hub_processes.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;

class SettingsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = hub_.StartSignedIn(daemon_, token_);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_); }

  platform::http::Response Call(const std::string& method, const std::string& path,
                                const std::string& body = "") {
    return e2e::CallAPI(port_, method, "/api/v1/config" + path, token_, body);
  }

  // Waits up to 30 s for text to appear n times in the daemon's log.
  bool WaitForLog(std::string_view text, size_t n) const {
    for (int i = 0; i < 300; ++i) {
      if (hub_.LogCount(text) >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  e2e::HubProcesses hub_{"settings_e2e"};
  std::optional<platform::process::Child> daemon_;
  std::string token_;
  int port_ = 0;
};

TEST_F(SettingsE2ETest, AStoredRecordingChangeRestartsTheRecordingAndARefusedOneChangesNothing) {
  EXPECT_EQ(e2e::CallAPI(port_, "GET", "/api/v1/config/event-recording").status, 401);

  auto read = Call("GET", "/event-recording");
  ASSERT_EQ(read.status, 200) << read.body;
  nlohmann::json settings = nlohmann::json::parse(read.body);
  EXPECT_EQ(settings["enabled"], true);
  EXPECT_EQ(settings["outputPath"], hub_.DataDir() + "/events");

  const size_t restarts = hub_.LogCount("EventRecordingManager restart completed");
  settings["enabled"] = false;
  settings["maxSegments"] = 12;
  settings["outputPath"] = "/tmp";
  auto changed = Call("PUT", "/event-recording", settings.dump());
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"message":"Event recording configuration updated successfully"})");
  EXPECT_TRUE(WaitForLog("EventRecordingManager restart completed", restarts + 1));

  settings["outputPath"] = hub_.DataDir() + "/events";
  const std::string stored = settings.dump();
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/event-recording").body).dump(), stored);

  nlohmann::json bad = settings;
  bad["maxClipDurationSeconds"] = 59;
  bad["maxSegments"] = 3;
  auto refused = Call("PUT", "/event-recording", bad.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(
      refused.body,
      R"({"error":"VALIDATION_ERROR","message":"MaxClipDurationSeconds must be between 60 and 3600"})");
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/event-recording").body).dump(), stored);

  auto all = Call("GET", "/all");
  ASSERT_EQ(all.status, 200) << all.body;
  nlohmann::json combined = nlohmann::json::parse(all.body);
  EXPECT_EQ(combined.size(), 3u);
  EXPECT_EQ(combined["eventRecording"].dump(), stored);
  EXPECT_EQ(combined["frameCapture"]["defaultTargetWidth"], 320);
  EXPECT_EQ(combined["frameProcessing"]["maxProcessorsPerStream"], 3);
}

}  // namespace
}  // namespace tamblo
