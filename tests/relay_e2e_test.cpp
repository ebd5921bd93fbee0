// The cloud relay in the real daemon: a camera added through the command line is published to
// the ingest the cloud stand-in's platform names (a GStreamer RTSP server in record mode that
// takes only the user "jwt" with the account's access token); what it recorded reads as the
// camera's codec and size; the relay resumes after the ingest restarts; a hub channel whose
// remote access is turned off is not relayed; a relay the platform refused at first starts once
// the platform answers. The token appears in no log line.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hub_processes.h"
#include "testing/peers/camera.h"
#include "testing/peers/ingest.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using testing::peers::RtspCamera;
using testing::peers::RtspIngest;

class RelayE2ETest : public ::testing::Test {
 protected:
  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_, 20s); }

  platform::process::Output Tamblo(std::vector<std::string> args) {
    return hub_.Tamblo(std::move(args), {{"TAMBLO_TOKEN", token_}});
  }

  // "codec_name widthxheight" of the first video stream of a recording, once ffprobe reads one.
  static std::string Probe(const std::string& file) {
    auto out = platform::process::Run({"/usr/bin/ffprobe", "-v", "error", "-of", "json",
                                       "-show_streams", "-select_streams", "v:0", file},
                                      20s);
    if (!out || !out->status.Success()) return "";
    auto json = nlohmann::json::parse(out->out, nullptr, false);
    if (json.is_discarded() || json["streams"].empty()) return "";
    const auto& s = json["streams"][0];
    return s.value("codec_name", "") + " " + std::to_string(s.value("width", 0)) + "x" +
           std::to_string(s.value("height", 0));
  }

  // Waits until the ingest holds n recordings and the last reads as the camera's picture.
  void ExpectRecording(const RtspIngest& ingest, size_t n) {
    std::string probed;
    const bool recorded = tamblo::testing::Eventually(
        [&] {
          auto files = ingest.Recordings();
          if (files.size() < n) return false;
          probed = Probe(files[n - 1]);
          return probed == "h264 640x360";
        },
        60s);
    EXPECT_TRUE(recorded) << "recordings: " << ingest.Recordings().size() << ", probed \"" << probed
                          << "\"\n"
                          << Log();
  }

  std::string Log() const { return tamblo::testing::ReadFile(hub_.LogFile()); }

  // Starts the daemon signed in to its cloud stand-in; access_token is the account's latest
  // access token, the password the ingest takes from the relay.
  void StartSignedIn(std::string& access_token) {
    ASSERT_NE(hub_.StartSignedIn(daemon_, token_), 0);
    testing::peers::CloudStandIn& cloud = *hub_.cloud();
    auto state = cloud.AccountState(cloud.DemoAccount().email);
    ASSERT_TRUE(state && !state->access_tokens.empty());
    access_token = state->access_tokens.back().token;
  }

  // Creates the hub and adds the camera at url through the command line.
  void AddCamera(const std::string& url) {
    auto out = Tamblo({"hub", "create", "--name", "Home Hub"});
    ASSERT_EQ(out.status.code, 0) << out.err;
    out = Tamblo({"cameras", "add", "stream", "--name", "Front", "--url", url});
    ASSERT_EQ(out.status.code, 0) << out.err;
  }

  e2e::HubProcesses hub_{"relay_e2e"};
  std::string token_;
  std::optional<platform::process::Child> daemon_;
};

TEST_F(RelayE2ETest, ACameraIsRelayedToThePlatformsIngestWhileRemoteAccessIsAllowed) {
  auto camera = RtspCamera::Start({.width = 640, .height = 360, .fps = 10});
  ASSERT_TRUE(camera) << camera.error();
  std::string access_token;
  ASSERT_NO_FATAL_FAILURE(StartSignedIn(access_token));
  testing::peers::CloudStandIn& cloud = *hub_.cloud();

  tamblo::testing::TempDir recordings("relay_e2e_ingest");
  const testing::peers::IngestOptions options{.password = access_token,
                                              .out_dir = recordings.Sub("")};
  auto ingest = RtspIngest::Start(options);
  ASSERT_TRUE(ingest) << ingest.error();
  ASSERT_TRUE(cloud.SetIngestPort((*ingest)->port()));

  ASSERT_NO_FATAL_FAILURE(AddCamera((*camera)->url()));
  ExpectRecording(**ingest, 1);

  // The ingest restarts: the relay reconnects and records again.
  testing::peers::IngestOptions again = options;
  again.port = (*ingest)->port();
  ingest->reset();
  auto restarted = RtspIngest::Start(again);
  ASSERT_TRUE(restarted) << restarted.error();
  ExpectRecording(**restarted, 2);

  // Remote access off: the relay stops, and a fresh ingest gets nothing.
  auto out = Tamblo({"hub", "channels", "list", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  auto channels = nlohmann::json::parse(out.out, nullptr, false);
  ASSERT_TRUE(channels.is_array() && channels.size() == 1) << out.out;
  const std::string channel = channels[0].value("id", "");
  out = Tamblo({"hub", "channels", "update", channel, "--remote-access=false"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_TRUE(tamblo::testing::Eventually(
      [&] { return Log().find(" state changed to stopped") != std::string::npos; }, 30s))
      << Log();
  restarted->reset();
  auto quiet = RtspIngest::Start(again);
  ASSERT_TRUE(quiet) << quiet.error();
  // Longer than the relay's reconnect interval (5 s): a relay left running would be back.
  std::this_thread::sleep_for(8s);
  EXPECT_EQ((*quiet)->Recordings().size(), 2u) << Log();

  const std::string log = Log();
  EXPECT_EQ(log.find(access_token), std::string::npos) << "the access token reached the log";
  EXPECT_NE(log.find("(basic_auth_token_attached=true)"), std::string::npos) << log;
}

// The platform refuses the relay's endpoint when the camera's stream becomes ready: the daemon
// tries again after its first retry delay (5 s) and the camera is relayed, with no reconnect of
// the camera and no change of its hub channel.
TEST_F(RelayE2ETest, ACameraThePlatformRefusedAtFirstIsRelayedOnceThePlatformAnswers) {
  auto camera = RtspCamera::Start({.width = 640, .height = 360, .fps = 10});
  ASSERT_TRUE(camera) << camera.error();
  std::string access_token;
  ASSERT_NO_FATAL_FAILURE(StartSignedIn(access_token));
  testing::peers::CloudStandIn& cloud = *hub_.cloud();
  tamblo::testing::TempDir recordings("relay_e2e_refused");
  auto ingest = RtspIngest::Start({.password = access_token, .out_dir = recordings.Sub("")});
  ASSERT_TRUE(ingest) << ingest.error();
  ASSERT_TRUE(cloud.SetIngestPort((*ingest)->port()));
  ASSERT_TRUE(cloud.Script({.api = "platform",
                            .method = "POST",
                            .path = "/v1/api/streams",
                            .status = 503,
                            .body = R"({"errorCode":503,"errorMessage":"unavailable"})"}));

  ASSERT_NO_FATAL_FAILURE(AddCamera((*camera)->url()));
  ExpectRecording(**ingest, 1);
  const std::string log = Log();
  EXPECT_NE(log.find("Failed to start backend relay for "), std::string::npos) << log;
  EXPECT_NE(log.find("Retrying the relay of "), std::string::npos) << log;
  EXPECT_NE(log.find(" in 5s"), std::string::npos) << log;
  auto asked = cloud.Requests("platform");
  ASSERT_TRUE(asked) << asked.error();
  size_t creations = 0;
  for (const auto& r : *asked) creations += r.method == "POST" && r.path == "/v1/api/streams";
  EXPECT_EQ(creations, 2u);  // the refused one and the retry
}

}  // namespace
}  // namespace tamblo
