// Live view end to end: the real daemon signed in to the cloud stand-in, a GStreamer test camera
// added as a stream, and Chromium viewers (tests/viewer.h) that offer through the stand-in's
// signalling hub and decode what the hub's peers send, all on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "live_view_hub.h"
#include "testing/peers/camera.h"
#include "testing/testing.h"
#include "viewer.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::SizeIs;

class LiveViewE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Status started = live_.Start({.width = 640, .height = 360, .fps = 25});
    ASSERT_TRUE(started) << started.error() << "\n" << LogTail();
  }

  e2e::ViewerOptions Viewers(int n) const { return live_.Viewers(n); }

  std::string LogTail() const {
    const std::string log = tamblo::testing::ReadFile(hub_.LogFile());
    return log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
  }

  static void ExpectWatched(const e2e::ViewerResult& v) {
    SCOPED_TRACE(v.json);
    EXPECT_FALSE(v.refused);
    EXPECT_EQ(v.error, "");
    ASSERT_TRUE(v.first_frame_ms.has_value());
    EXPECT_EQ(v.video_width, 640);
    EXPECT_EQ(v.video_height, 360);
    ASSERT_FALSE(v.frames_decoded.empty());
    EXPECT_GT(v.FramesDecoded(), v.frames_decoded.front().second);
  }

  e2e::LiveViewHub live_{"live_view_e2e"};
  e2e::HubProcesses& hub_ = live_.hub;
  std::unique_ptr<testing::peers::RtspCamera>& camera_ = live_.camera;
  const std::string& profile_id_ = live_.profile_id;
  const e2e::Env& env_ = live_.env;
};

// A viewer sees the camera at its size, and its peer is freed once it leaves.
TEST_F(LiveViewE2ETest, AViewerSeesTheCameraAndItsPeerEndsWhenItLeaves) {
  auto run = e2e::RunViewers(Viewers(1));
  ASSERT_TRUE(run) << run.error();
  ASSERT_THAT(run->viewers, SizeIs(1));
  ExpectWatched(run->viewers[0]);
  const std::string key = run->viewers[0].peer_id + "/" + profile_id_;
  EXPECT_EQ(hub_.LogCount("Peer " + key + ": answered offer"), 1u) << LogTail();
  EXPECT_TRUE(tamblo::testing::Eventually(
      [&] { return hub_.LogCount("Peer " + key + ": closed") == 1; }, 90s))
      << LogTail();
}

// The answer Chromium applies names the video "video" in the stream "hub", and gives H.264 the
// constrained baseline profile with packetisation mode 1, on the payload type the browser
// offered for exactly that; the browser sees the track in the stream "hub".
TEST_F(LiveViewE2ETest, TheAnswerNamesTheTrackAndItsH264Profile) {
  auto run = e2e::RunViewers(Viewers(1));
  ASSERT_TRUE(run) << run.error();
  ASSERT_THAT(run->viewers, SizeIs(1));
  const auto& v = run->viewers[0];
  ExpectWatched(v);
  EXPECT_THAT(v.video_stream_ids, ::testing::ElementsAre("hub")) << v.json;
  const std::string& sdp = v.answer_sdp;
  ASSERT_NE(sdp, "") << v.json;
  EXPECT_THAT(sdp, HasSubstr("\r\na=msid:hub video\r\n")) << sdp;
  // The video m-line's first format is the H.264 payload type.
  const std::regex video_line("m=video [0-9]+ [A-Z/]+ ([0-9]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sdp, m, video_line)) << sdp;
  const std::string pt = m[1].str();
  EXPECT_THAT(sdp, HasSubstr("\r\na=rtpmap:" + pt + " H264/90000\r\n")) << sdp;
  EXPECT_THAT(sdp, HasSubstr("\r\na=fmtp:" + pt +
                             " level-asymmetry-allowed=1;packetization-mode=1;"
                             "profile-level-id=42e01f\r\n"))
      << sdp;
}

// A page reloaded again and again, more often than there are slots, is never refused: each
// reload ends the view before it at once. Once the page is closed, its last peer is gone within
// 5 s.
TEST_F(LiveViewE2ETest, ReloadsOfAPageNeverRunOutOfSlots) {
  auto options = Viewers(1);
  options.runs = 20;
  options.watch = 1s;
  auto run = e2e::RunViewers(options);
  ASSERT_TRUE(run) << run.error();
  ASSERT_THAT(run->viewers, SizeIs(20));
  for (const auto& v : run->viewers) {
    SCOPED_TRACE(v.run);
    EXPECT_FALSE(v.refused) << v.json;
    EXPECT_TRUE(v.first_frame_ms.has_value()) << v.json;
  }
  EXPECT_EQ(hub_.LogCount("rejected: peer limit 16 reached"), 0u) << LogTail();
  const std::string last = "Peer " + run->viewers.back().peer_id + "/" + profile_id_;
  EXPECT_TRUE(
      tamblo::testing::Eventually([&] { return hub_.LogCount(last + ": closed") == 1; }, 5s))
      << LogTail();
  for (const auto& v : run->viewers) {
    EXPECT_EQ(hub_.LogCount("Peer " + v.peer_id + "/" + profile_id_ + ": closed"), 1u)
        << v.peer_id << "\n"
        << LogTail();
  }
}

// Sixteen viewers are let in; the seventeenth gets no answer and the hub says why.
TEST_F(LiveViewE2ETest, TheSeventeenthViewerIsRefused) {
  auto options = Viewers(17);
  options.watch = 2s;
  auto run = e2e::RunViewers(options);
  ASSERT_TRUE(run) << run.error();
  ASSERT_THAT(run->viewers, SizeIs(17));
  int refused = 0;
  for (const auto& v : run->viewers) {
    if (v.refused) {
      ++refused;
    } else {
      EXPECT_TRUE(v.first_frame_ms.has_value()) << v.json;
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(hub_.LogCount("rejected: peer limit 16 reached"), 1u) << LogTail();
}

// The camera going away ends the view; once it is back, a new offer is answered again.
TEST_F(LiveViewE2ETest, TheCameraStoppingEndsTheViewAndANewOfferWorksOnceItIsBack) {
  auto first = e2e::RunViewers(Viewers(1));
  ASSERT_TRUE(first) << first.error();
  ExpectWatched(first->viewers[0]);

  // That viewer's peer ended as it left. The camera stops while another viewer watches: the
  // stream ending closes its peer.
  auto watching = Viewers(1);
  watching.watch = 20s;
  auto viewing = std::async(std::launch::async, [&] { return e2e::RunViewers(watching); });
  EXPECT_TRUE(
      tamblo::testing::Eventually([&] { return hub_.LogCount(": reading the stream") == 2; }, 60s))
      << LogTail();
  const int camera_port = camera_->port();
  camera_.reset();
  EXPECT_TRUE(tamblo::testing::Eventually(
      [&] { return hub_.LogCount("Closed 1 peer(s) whose stream ended") == 1; }, 40s))
      << LogTail();
  auto second = viewing.get();
  ASSERT_TRUE(second) << second.error();
  ASSERT_THAT(second->viewers, SizeIs(1));
  EXPECT_TRUE(second->viewers[0].first_frame_ms.has_value()) << second->viewers[0].json;

  testing::peers::CameraOptions options{.width = 640, .height = 360, .fps = 25};
  options.port = camera_port;
  auto camera = testing::peers::RtspCamera::Start(options);
  ASSERT_TRUE(camera) << camera.error();
  camera_ = std::move(*camera);
  // The stream comes back by the supervisor's own retries (offers are refused until then); once
  // the hub's loopback server serves it again, a new offer is answered.
  const std::string loopback = live_.LoopbackURL();
  ASSERT_NE(loopback, "") << LogTail();
  ASSERT_TRUE(tamblo::testing::Eventually(
      [&] {
        if (testing::peers::Ffprobe(loopback, {}, 10s)) return true;
        std::this_thread::sleep_for(200ms);  // a few probes a second, not a thousand
        return false;
      },
      90s))
      << LogTail();
  auto again = e2e::RunViewers(Viewers(1));
  ASSERT_TRUE(again) << again.error();
  ExpectWatched(again->viewers[0]);
}

// A channel whose remote access is off is not shown to viewers.
TEST_F(LiveViewE2ETest, AChannelWithRemoteAccessOffIsRefused) {
  auto out = hub_.Tamblo({"hub", "channels", "update", "Yard", "--remote-access=false"}, env_);
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  auto options = Viewers(1);
  options.answer_timeout = 8s;
  auto run = e2e::RunViewers(options);
  ASSERT_TRUE(run) << run.error();
  ASSERT_THAT(run->viewers, SizeIs(1));
  EXPECT_TRUE(run->viewers[0].refused) << run->viewers[0].json;
  EXPECT_GE(hub_.LogCount("for channel " + profile_id_ + " rejected"), 1u) << LogTail();
}

}  // namespace
}  // namespace tamblo
