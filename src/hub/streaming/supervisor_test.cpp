/*
 * Tests the supervisor from outside, against a test camera and with ffprobe and ffmpeg as local
 * readers. Most tests load a set of paths, then read the event queue in order, using each event as
 * the signal that the handle table and the loopback server have reached the state to be checked.
 * Quiet periods are tested by waiting for an event that must not come, and failed connections by
 * the captured log.
 */
#include "hub/streaming/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "testing/log_capture.h"
#include "testing/peers/camera.h"

namespace tamblo::streaming {
namespace {

using namespace std::chrono_literals;
using testing::peers::CameraOptions;
using testing::peers::Ffprobe;
using testing::peers::RtspCamera;

// Longer than the client's 10 s read time-out, which can be the moment a killed camera is first
// noticed.
constexpr auto kEventWait = 20s;

// ASSERT macros work only in functions returning void, so this helper records the failure with
// EXPECT and returns nullptr for the caller to assert on. MustCamera does the same.
std::unique_ptr<StreamSupervisor> MustSupervisor() {
  auto sup = NewStreamSupervisor();
  EXPECT_TRUE(sup) << sup.error();
  return sup ? std::move(*sup) : nullptr;
}

std::unique_ptr<RtspCamera> MustCamera(CameraOptions options = {}) {
  auto cam = RtspCamera::Start(options);
  EXPECT_TRUE(cam) << cam.error();
  return cam ? std::move(*cam) : nullptr;
}

// The next event of the queue, or nullopt after the wait.
std::optional<StreamEvent> NextEvent(const StreamEventQueue& queue,
                                     std::chrono::nanoseconds wait = kEventWait) {
  StreamEvent event;
  // A time-out is not told apart from any other status that is not kOk.
  if (queue->ReceiveFor(&event, wait) != RecvStatus::kOk) return std::nullopt;
  return event;
}

// The short interval fits several retries into the tests' waits of a second or two. It also takes
// part in the comparison of configurations, so passing another value is enough to make Load
// restart a path.
StreamConfig PathConfig(const std::string& url, std::chrono::nanoseconds reconnect = 300ms) {
  StreamConfig config;
  auto source = platform::url::Parse(url);
  EXPECT_TRUE(source) << source.error();
  if (source) config.source = std::move(*source);
  config.reconnect_interval = reconnect;
  return config;
}

// (codec_name, width, height) of the first video stream ffprobe finds at url.
struct Probe {
  std::string codec;
  int width = 0;
  int height = 0;
};
Result<Probe> ProbeVideo(const std::string& url) {
  TAMBLO_ASSIGN_OR_RETURN(std::string out, Ffprobe(url, {"-select_streams", "v:0"}));
  // With exceptions turned off, text that is not JSON gives a discarded value, which the next
  // check turns into an error along with a missing or empty stream list.
  auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded() || !json.contains("streams") || json["streams"].empty()) {
    return errors::Errorf("ffprobe printed no video stream: {}", out);
  }
  const auto& s = json["streams"][0];
  return Probe{s.value("codec_name", ""), s.value("width", 0), s.value("height", 0)};
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sup_ = MustSupervisor();
    ASSERT_NE(sup_, nullptr);
    // Subscribed before any Load, so a test's first "ready" cannot be missed.
    sup_->SubscribeEvents(events_);
  }
  void TearDown() override {
    if (sup_) {
      // Unsubscribed first, so the "removed" events that Close causes are not sent to this queue.
      sup_->UnsubscribeEvents(events_);
      sup_->Close();
    }
  }

  void ExpectEvent(const std::string& path, StreamEventOperation op,
                   std::chrono::nanoseconds wait = kEventWait) {
    auto event = NextEvent(events_, wait);
    // A failed ASSERT leaves only this helper; the calling test goes on. The log is dumped because
    // it usually tells why no event came.
    ASSERT_TRUE(event) << "no event, expected " << path << " " << OperationText(op) << "\n"
                       << logs_.Dump();
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*event, (StreamEvent{path, op})) << FormatStreamEvent(*event);
  }

  // Declared before sup_, so it captures the log from before the supervisor opens until after it
  // is destroyed.
  tamblo::testing::LogCapture logs_;
  // Room for 32 events, far more than a test here leaves unread, so none is dropped on this queue.
  StreamEventQueue events_ = std::make_shared<Channel<StreamEvent>>(32);
  std::unique_ptr<StreamSupervisor> sup_;
};

// The loopback URL of a camera's path is read by ffprobe and ffmpeg as the camera itself.
TEST_F(SupervisorTest, ServesCameraOnLoopback) {
  struct Case {
    std::string codec;
    std::string ffprobe_codec;
  };
  // ffprobe reports H.265 under the name "hevc", hence the separate expected name.
  for (const Case& c : std::vector<Case>{{"h264", "h264"}, {"h265", "hevc"}}) {
    SCOPED_TRACE(c.codec);
    auto cam = MustCamera({.codec = c.codec, .width = 640, .height = 360});
    ASSERT_NE(cam, nullptr);
    const std::string path = "hubch-" + c.codec + "/profile-1";
    sup_->Load({{path, PathConfig(cam->url())}});
    ExpectEvent(path, StreamEventOperation::kReady);

    auto handle = sup_->GetHandle(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->PathName(), path);
    EXPECT_EQ(handle->LocalRTSPURL(), sup_->LocalBaseURL() + "/" + path);
    EXPECT_THAT(handle->LocalRTSPURL(), ::testing::StartsWith("rtsp://127.0.0.1:"));
    EXPECT_EQ(handle->Recorder(), nullptr);

    auto probe = ProbeVideo(handle->LocalRTSPURL());
    ASSERT_TRUE(probe) << probe.error() << "\n" << logs_.Dump();
    EXPECT_EQ(probe->codec, c.ffprobe_codec);
    EXPECT_EQ(probe->width, 640);
    EXPECT_EQ(probe->height, 360);

    // A path that is not connected is not found.
    EXPECT_FALSE(ProbeVideo(sup_->LocalBaseURL() + "/hubch-x/profile-1"));

    sup_->Load({});
    ExpectEvent(path, StreamEventOperation::kRemoved);
    EXPECT_EQ(sup_->GetHandle(path), nullptr);
    // The test's own handle still gives the old URL text, but the path has left the table, so the
    // server answers 404.
    EXPECT_FALSE(ProbeVideo(handle->LocalRTSPURL()));
  }
}

TEST_F(SupervisorTest, FfmpegDecodesTenSeconds) {
  auto cam = MustCamera({.codec = "h264", .width = 1280, .height = 720});
  ASSERT_NE(cam, nullptr);
  sup_->Load({{"ch/main", PathConfig(cam->url())}});
  ExpectEvent("ch/main", StreamEventOperation::kReady);
  auto handle = sup_->GetHandle("ch/main");
  ASSERT_NE(handle, nullptr);

  auto out =
      platform::process::Run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport",
                              "tcp", "-i", handle->LocalRTSPURL(), "-t", "10", "-f", "null", "-"},
                             60s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.Success()) << out->status.String() << "\n" << out->err;
  // At log level "error" ffmpeg prints nothing but errors, so empty output means that ten seconds
  // were decoded without one. The 60 s limit leaves room for starting up and reading in real time.
  EXPECT_EQ(out->err, "");
}

// A camera that goes away is announced, retried every interval, and comes back by itself.
TEST_F(SupervisorTest, CameraRestartRecovers) {
  // The port is chosen beforehand because the second camera must listen on the same one: the
  // path's configuration is not loaded again, so its URL stays as it is.
  auto port = testing::peers::FreeLoopbackPort();
  ASSERT_TRUE(port) << port.error();
  auto cam = MustCamera({.port = *port});
  ASSERT_NE(cam, nullptr);
  sup_->Load({{"ch/main", PathConfig(cam->url())}});
  ExpectEvent("ch/main", StreamEventOperation::kReady);

  cam->Kill();
  // The connection ends (camera gone; at the latest after the client's read time-out).
  ExpectEvent("ch/main", StreamEventOperation::kNotReady);
  // No wait is needed, as the worker clears the handle before it publishes "not_ready".
  EXPECT_EQ(sup_->GetHandle("ch/main"), nullptr);
  EXPECT_TRUE(logs_.HasSubstring("stream_supervisor", "Stream ch/main became unavailable: "))
      << logs_.Dump();

  // While the camera is down, attempts fail quietly: warnings, no events.
  EXPECT_FALSE(NextEvent(events_, 1s));
  // With a 300 ms interval the quiet second above covers about three attempts, at roughly 300, 600
  // and 900 ms.
  EXPECT_TRUE(logs_.HasSubstring("stream_supervisor", "Failed to connect stream ch/main: "))
      << logs_.Dump();

  auto again = MustCamera({.port = *port});
  ASSERT_NE(again, nullptr);
  ExpectEvent("ch/main", StreamEventOperation::kReady);
  auto handle = sup_->GetHandle("ch/main");
  ASSERT_NE(handle, nullptr);
  auto probe = ProbeVideo(handle->LocalRTSPURL());
  EXPECT_TRUE(probe) << probe.error();
}

// Load restarts only the paths whose configuration changed, and a full subscriber queue loses
// events with a warning.
TEST_F(SupervisorTest, LoadRestartsChangedPathsAndDropsEventsForSlowSubscribers) {
  auto cam = MustCamera();
  ASSERT_NE(cam, nullptr);
  sup_->Load({{"a/1", PathConfig(cam->url())}});
  ExpectEvent("a/1", StreamEventOperation::kReady);
  auto handle = sup_->GetHandle("a/1");
  ASSERT_NE(handle, nullptr);
  // The same configuration again: the connection goes on untouched.
  sup_->Load({{"a/1", PathConfig(cam->url())}});
  EXPECT_FALSE(NextEvent(events_, 1s));
  // A reconnect would have made a new handle, so the same pointer shows that the connection was
  // kept.
  EXPECT_EQ(sup_->GetHandle("a/1"), handle);
  // A changed configuration restarts the path.
  sup_->Load({{"a/1", PathConfig(cam->url(), 400ms)}});
  // 400 ms instead of 300 makes the configurations unequal; Load waits for the old worker's
  // "removed" before it starts the one that sends "ready".
  ExpectEvent("a/1", StreamEventOperation::kRemoved);
  ExpectEvent("a/1", StreamEventOperation::kReady);

  // Paths whose camera refuses connections produce no event until they are removed.
  auto closed_port = testing::peers::FreeLoopbackPort();
  ASSERT_TRUE(closed_port);
  const std::string dead = "rtsp://127.0.0.1:" + std::to_string(*closed_port) + "/x";
  // With a capacity of one, the first event fills this queue, and as nobody reads it, later ones
  // find it full.
  auto slow = std::make_shared<Channel<StreamEvent>>(1);
  sup_->SubscribeEvents(slow);
  sup_->Load({{"d/1", PathConfig(dead)}, {"d/2", PathConfig(dead)}, {"d/3", PathConfig(dead)}});
  ExpectEvent("a/1", StreamEventOperation::kRemoved);
  EXPECT_FALSE(NextEvent(events_, 1s));
  sup_->Load({});
  // The order is fixed: Load collects the workers in the map's key order and waits for each to
  // announce "removed" before stopping the next.
  for (const char* path : {"d/1", "d/2", "d/3"}) ExpectEvent(path, StreamEventOperation::kRemoved);
  sup_->UnsubscribeEvents(slow);
  // The slow queue held one event (a/1 removed); the three others were dropped.
  EXPECT_TRUE(logs_.Has("stream_supervisor",
                        "Dropping stream event {PathName:d/1 Operation:removed} due to slow "
                        "subscriber"))
      << logs_.Dump();
  // No wait, since the event has been in the queue since a/1 was removed.
  auto first = NextEvent(slow, 0s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path_name, "a/1");
}

// A refused login and a URL no RTSP client can open are logged without the password and
// retried.
TEST_F(SupervisorTest, ConnectFailuresAreLoggedWithoutPassword) {
  auto cam = MustCamera({.user = "admin", .password = "s3cret-pw"});
  ASSERT_NE(cam, nullptr);
  sup_->Load({{"auth/1", PathConfig(cam->url_with("admin", "wrong-pw"))},
              {"bad/1", PathConfig("http://127.0.0.1:9/live")}});
  // Neither path ever plays, so no "ready" comes, and without a "ready" there is no "not_ready"
  // either.
  EXPECT_FALSE(NextEvent(events_, 2s));
  EXPECT_TRUE(logs_.HasSubstring("stream_supervisor", "Failed to connect stream auth/1: "))
      << logs_.Dump();
  EXPECT_TRUE(logs_.HasSubstring("stream_supervisor",
                                 "Failed to connect stream bad/1: unsupported scheme \"http\""))
      << logs_.Dump();
  EXPECT_THAT(logs_.Dump(), ::testing::Not(::testing::HasSubstr("wrong-pw")));

  // The right password connects.
  sup_->Load({{"auth/1", PathConfig(cam->url())}});
  // auth/1 has changed and bad/1 is gone, so both old workers are stopped, in key order, before
  // the new auth/1 worker starts. That is why both "removed" events come ahead of "ready".
  ExpectEvent("auth/1", StreamEventOperation::kRemoved);
  ExpectEvent("bad/1", StreamEventOperation::kRemoved);
  ExpectEvent("auth/1", StreamEventOperation::kReady);
}

// Plain functions under test, so no fixture and no loopback server are needed.
TEST(StreamEventText, Formats) {
  EXPECT_EQ(FormatStreamEvent({"a/b", StreamEventOperation::kNotReady}),
            "{PathName:a/b Operation:not_ready}");
  EXPECT_EQ(OperationText(StreamEventOperation::kReady), "ready");
  EXPECT_EQ(OperationText(StreamEventOperation::kRemoved), "removed");
}

}  // namespace
}  // namespace tamblo::streaming
