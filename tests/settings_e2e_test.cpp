// The pipeline settings routes of a running daemon: a change is stored, answered, and then put
// into effect by the daemon's own restart; a refused one changes nothing. The motion settings
// of one hub channel reach the stream the daemon runs for a camera on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "hub_processes.h"
#include "testing/peers/camera.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;

// Starts a signed-in daemon for each test, then changes its settings through the HTTP routes or
// the `tamblo` commands and reads them back. SetUp fills the port and token that the other helpers
// use, so nothing may be called before it. A reply only shows that a change was taken; its effect
// on the recording is looked for in the daemon's log. The log keeps growing, so a test counts a
// line before its change and then waits for one more.
class SettingsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = hub_.StartSignedIn(daemon_, token_);
    // A fatal failure here makes gtest skip the test body, while TearDown still runs.
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_); }

  platform::http::Response Call(const std::string& method, const std::string& path,
                                const std::string& body = "") {
    // The token goes with every call made here, so the 401 checks call e2e::CallAPI directly
    // without one.
    return e2e::CallAPI(port_, method, "/api/v1/config" + path, token_, body);
  }

  // Waits up to 30 s for text to appear n times in the daemon's log.
  bool WaitForLog(std::string_view text, size_t n) const {
    for (int i = 0; i < 300; ++i) {
      // At least n is enough, so extra lines go unnoticed; a test that needs an exact number
      // compares LogCount itself afterwards.
      if (hub_.LogCount(text) >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  e2e::HubProcesses hub_{"settings_e2e"};
  std::optional<platform::process::Child> daemon_;
  std::string token_;
  // 0 until the daemon is up, and also what SetUp takes as a failed start.
  int port_ = 0;
};

TEST_F(SettingsE2ETest, AStoredRecordingChangeRestartsTheRecordingAndARefusedOneChangesNothing) {
  EXPECT_EQ(e2e::CallAPI(port_, "GET", "/api/v1/config/event-recording").status, 401);

  auto read = Call("GET", "/event-recording");
  ASSERT_EQ(read.status, 200) << read.body;
  nlohmann::json settings = nlohmann::json::parse(read.body);
  EXPECT_EQ(settings["enabled"], true);
  EXPECT_EQ(settings["outputPath"], hub_.DataDir() + "/events");

  // Must be counted before the PUT: the restart may be logged before the reply is looked at, and a
  // later count would then wait for a second one.
  const size_t restarts = hub_.LogCount("EventRecordingManager restart completed");
  settings["enabled"] = false;
  settings["maxSegments"] = 12;
  // Asks for another folder, which the daemon answers with 200 but does not store.
  settings["outputPath"] = "/tmp";
  auto changed = Call("PUT", "/event-recording", settings.dump());
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"message":"Event recording configuration updated successfully"})");
  EXPECT_TRUE(WaitForLog("EventRecordingManager restart completed", restarts + 1));

  // The expected state is what was sent, with outputPath put back to the daemon's own folder.
  // Objects in nlohmann::json keep their keys sorted, so parsing and dumping the reply gives
  // comparable text whatever order its keys came in.
  settings["outputPath"] = hub_.DataDir() + "/events";
  const std::string stored = settings.dump();
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/event-recording").body).dump(), stored);

  nlohmann::json bad = settings;
  // 59 is just under the lower limit of 60. The changed maxSegments beside it would show a partly
  // stored request: the read below must still give 12, not 3.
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

TEST_F(SettingsE2ETest, TheMotionSettingsOfACameraAreStoredAndReachItsRunningStream) {
  EXPECT_EQ(e2e::CallAPI(port_, "GET", "/api/v1/config/hub-channels").status, 401);
  auto empty = Call("GET", "/hub-channels");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  const e2e::Env env = {{"TAMBLO_TOKEN", token_}};
  ASSERT_EQ(hub_.Tamblo({"hub", "create", "--name", "Home Hub"}, env).status.code, 0);
  // Kept in a local until the test ends, so that the stream has its source while the settings are
  // changed.
  auto camera = testing::peers::RtspCamera::Start({.width = 640, .height = 360});
  ASSERT_TRUE(camera) << camera.error();
  auto added =
      hub_.Tamblo({"cameras", "add", "stream", "--name", "Yard", "--url", (*camera)->url()}, env);
  ASSERT_EQ(added.status.code, 0) << added.err;

  auto listed = Call("GET", "/hub-channels");
  ASSERT_EQ(listed.status, 200) << listed.body;
  nlohmann::json list = nlohmann::json::parse(listed.body);
  ASSERT_EQ(list.size(), 1u) << listed.body;
  const std::string id = list[0]["hubChannelId"];
  EXPECT_EQ(list[0]["motionDetection"]["history"], 500);

  // The stream comes up on its own; once its detector runs, a reset reaches it.
  nlohmann::json reset;
  // Up to 600 tries 100 ms apart, so about a minute. Until the detector runs, the route must still
  // answer 200, just with another count; the last answer is kept for the check after the loop.
  for (int i = 0; i < 600; ++i) {
    auto r = Call("POST", "/hub-channels/" + id + "/reset-motion-detection");
    ASSERT_EQ(r.status, 200) << r.body;
    reset = nlohmann::json::parse(r.body);
    if (reset["streamsReset"] == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reset["streamsReset"], 1) << reset.dump();

  // Only history is sent; maxProcessingTimeMs, left out here, must still read 200 below.
  auto changed = Call("PUT", "/hub-channels/" + id, R"({"motionDetection":{"history":300}})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  // 20 is under the minimum of 50, so the 300 stored just before has to survive.
  auto refused = Call("PUT", "/hub-channels/" + id, R"({"motionDetection":{"history":20}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"error":"INVALID_REQUEST","message":"history must be between 50 and 1000"})");
  nlohmann::json stored = nlohmann::json::parse(Call("GET", "/hub-channels/" + id).body);
  EXPECT_EQ(stored["motionDetection"]["history"], 300);
  EXPECT_EQ(stored["motionDetection"]["maxProcessingTimeMs"], 200);

  auto masked = Call("POST", "/hub-channels/" + id + "/mask",
                     R"({"zones":[{"x":0,"y":0,"width":4,"height":4}]})");
  EXPECT_EQ(masked.status, 200) << masked.body;
  nlohmann::json mask = nlohmann::json::parse(Call("GET", "/hub-channels/" + id + "/mask").body);
  EXPECT_EQ(mask["zones"].size(), 1u);
  // The request held only zones; the frame size and the snapshot path come from the daemon.
  EXPECT_GT(mask["frameWidth"].get<int>(), 0) << mask.dump();
  EXPECT_GT(mask["frameHeight"].get<int>(), 0) << mask.dump();
  EXPECT_TRUE(mask["snapshotUrl"].get<std::string>().starts_with("/snapshots/")) << mask.dump();

  // Both changes were applied to the running stream without a failure.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(hub_.LogCount("Failed to apply config of hub channel"), 0u);
}

TEST_F(SettingsE2ETest, TheCommandsWriteBackWhatTheyReadAndOnlyAChangedValueRestarts) {
  const std::string saved =
      "Event recording configuration saved. Recording services will restart to apply the "
      "change.\n";
  // Counted before both writes, so that a restart caused by either one shows in the final count.
  const size_t restarts = hub_.LogCount("EventRecordingManager restart completed");
  // Written back as read: answered like any change, but nothing to restart.
  auto untouched = hub_.TambloWithToken({"processing", "events", "set"}, token_);
  EXPECT_EQ(untouched.status.code, 0) << untouched.err;
  EXPECT_EQ(untouched.err, saved);
  auto changed = hub_.TambloWithToken(
      {"processing", "events", "set", "--max-segments", "13", "--json"}, token_);
  EXPECT_EQ(changed.status.code, 0) << changed.err;
  EXPECT_EQ(nlohmann::json::parse(changed.out)["maxSegments"], 13);
  EXPECT_TRUE(WaitForLog("EventRecordingManager restart completed", restarts + 1));
  // Restarts run one at a time in the order asked: one for the unchanged write would have come
  // first. The short grace only lets a slow one show.
  std::this_thread::sleep_for(1s);
  // WaitForLog would also accept more. Starting from 0, a restart for the unchanged write would
  // make this 2 instead of 1.
  EXPECT_EQ(hub_.LogCount("EventRecordingManager restart completed"), restarts + 1);

  auto listed = hub_.TambloWithToken({"processing", "get"}, token_);
  EXPECT_EQ(listed.status.code, 0) << listed.err;
  // The newline belongs to the match: without it, a value such as 130 would pass too.
  EXPECT_NE(listed.out.find("  maxSegments:                 13\n"), std::string::npos)
      << listed.out;
  auto refused = hub_.TambloWithToken(
      {"processing", "frames", "set", "--max-processors-per-stream", "50"}, token_);
  // A value refused by the daemon, here 50 with a maximum of 10, ends the command with exit code 6
  // and the reason on its error output.
  EXPECT_EQ(refused.status.code, 6);
  EXPECT_NE(refused.err.find("MaxProcessorsPerStream must be between 1 and 10"), std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace tamblo
