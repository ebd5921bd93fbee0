// The motion pipeline end to end, without the daemon: two GStreamer test cameras (one with a block
// that moves until the test has seen enough of it and then stands still, one with a still, noisy
// picture) pulled by the stream supervisor, captured from its loopback server by the frame
// capture service at its start-up rate and width, and analysed by the frame processing service's
// motion processor with the settings a hub channel without stored settings gets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/framecapture/capture_service.h"
#include "hub/frameprocessing/processing_service.h"
#include "hub/services/media/motion_processor_config.h"
#include "hub/streaming/supervisor.h"
#include "testing/log_capture.h"
#include "testing/peers/camera.h"
#include "testing/testing.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::peers::CameraOptions;
using testing::peers::RtspCamera;

// Capture delivers its first frame some 6 to 9 s after the path is ready (ffprobe's probe, then
// ffmpeg's own), far later on a busy machine, so the block moves until the moving stream has had
// this many results (about 8 s of motion at 2 fps), whenever they come.
constexpr size_t kMovingSamples = 16;
// Once the block stands still, results are collected for this long (on the camera's clock) and
// until there are this many more of the moving stream.
constexpr double kStillSeconds = 12;
constexpr size_t kStillSamples = 16;
// How long each of the two phases may take at most.
constexpr auto kPhaseLimit = std::chrono::seconds(120);

// A camera's clock as the hub receives it: the presentation time of the last unit its stream
// handed on. A busy machine runs the test cameras' encoders below real time, and the capture
// takes two frames per second of the stream, so rates and delays are measured on this clock.
class StreamClock {
 public:
  explicit StreamClock(std::shared_ptr<streaming::Stream> stream) : stream_(std::move(stream)) {
    const auto& media = stream_->desc.medias.front();
    const auto& format = media->formats.front();
    clock_rate_ = format->ClockRate();
    stream_->AddReader(this, media.get(), format.get(),
                       [this](const std::shared_ptr<const streaming::unit::Unit>& u) {
                         pts_.store(u->GetPTS());
                         received_.store(true);
                         return OkStatus();
                       });
    stream_->StartReader(this);
  }
  ~StreamClock() { stream_->RemoveReader(this); }
  StreamClock(const StreamClock&) = delete;
  StreamClock& operator=(const StreamClock&) = delete;

  // Whether a unit has come since the clock was made.
  bool Running() const { return received_.load(); }
  // The last unit's presentation time in seconds.
  double Seconds() const { return static_cast<double>(pts_.load()) / clock_rate_; }

 private:
  const std::shared_ptr<streaming::Stream> stream_;
  double clock_rate_ = 90000;
  std::atomic<int64_t> pts_{0};
  std::atomic<bool> received_{false};
};

struct Sample {
  double at = 0;  // seconds on the moving camera's clock since the paths became ready
  bool detected = false;
  double confidence = 0;
};

std::string Describe(const std::vector<Sample>& samples) {
  std::string out;
  for (const auto& s : samples) {
    out += fmt::format("  t={:.1f} detected={} score={:.4f}\n", s.at, s.detected, s.confidence);
  }
  return out;
}

TEST(MotionPipelineTest, MovingBlockTurnsDetectionOnAndItsStopTurnsItOffWhileAStillSceneStaysOff) {
  tamblo::testing::LogCapture logs;
  CameraOptions moving_options{.width = 640, .height = 360, .fps = 15};
  moving_options.scene = "moving";  // until StopMoving
  CameraOptions still_options{.width = 640, .height = 360, .fps = 15};
  still_options.scene = "static";
  auto moving_cam = RtspCamera::Start(moving_options);
  ASSERT_TRUE(moving_cam) << moving_cam.error();
  auto still_cam = RtspCamera::Start(still_options);
  ASSERT_TRUE(still_cam) << still_cam.error();

  auto sup = streaming::NewStreamSupervisor();
  ASSERT_TRUE(sup) << sup.error();
  auto events = std::make_shared<Channel<streaming::StreamEvent>>(32);
  (*sup)->SubscribeEvents(events);
  const std::string moving = "hub/moving";
  const std::string still = "hub/still";
  streaming::StreamConfig moving_config;
  moving_config.source = platform::url::Parse((*moving_cam)->url()).value();
  streaming::StreamConfig still_config;
  still_config.source = platform::url::Parse((*still_cam)->url()).value();
  (*sup)->Load({{moving, moving_config}, {still, still_config}});

  // Both paths ready; the moving camera's block started moving at its first play.
  std::map<std::string, std::string> loopback;
  const auto ready_deadline = Clock::now() + 30s;
  while (loopback.size() < 2 && Clock::now() < ready_deadline) {
    streaming::StreamEvent event;
    if (events->ReceiveFor(&event, 1s) != RecvStatus::kOk) continue;
    if (event.operation != streaming::StreamEventOperation::kReady) continue;
    auto handle = (*sup)->GetHandle(event.path_name);
    ASSERT_NE(handle, nullptr);
    loopback[event.path_name] = handle->LocalRTSPURL();
  }
  ASSERT_EQ(loopback.size(), 2u) << logs.Dump();
  auto moving_stream = (*sup)->GetHandle(moving)->GetStream();
  ASSERT_NE(moving_stream, nullptr);
  std::optional<StreamClock> camera_clock(std::in_place, moving_stream);
  ASSERT_TRUE(tamblo::testing::Eventually([&] { return camera_clock->Running(); }, 30s));
  const double t0 = camera_clock->Seconds();

  auto capture =
      framecapture::NewFrameCaptureServiceWithConfig(framecapture::kStartupCaptureConfig);
  auto processing = frameprocessing::NewFrameProcessingServiceWithConfig(
      frameprocessing::kStartupProcessingConfig);
  for (const auto& [path, url] : loopback) {
    ASSERT_TRUE(capture->AddStream(path, framecapture::Source{url}));
    auto config = media::MotionProcessorConfig(nullptr, capture->GetStreamFrameRate(path));
    ASSERT_TRUE(processing->AddStreamProcessor(
        path, frameprocessing::FrameProcessorType::kMotionDetection, config));
  }
  auto frames = capture->Subscribe(moving);
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_TRUE(capture->Start(Context::Background()));
  ASSERT_TRUE(processing->Start(Context::Background(), capture));
  std::map<std::string, std::shared_ptr<frameprocessing::ResultChannel>> results;
  for (const auto& [path, url] : loopback) {
    auto queue = processing->Subscribe(path);
    ASSERT_TRUE(queue) << queue.error();
    results[path] = *queue;
  }

  std::map<std::string, std::vector<Sample>> samples;
  int frame_count = 0;
  double first_frame_at = -1;
  double last_frame_at = -1;
  const auto camera_seconds = [&] { return camera_clock->Seconds() - t0; };
  // Takes what the moving stream's frames and both streams' results hold now.
  const auto collect = [&] {
    framecapture::FramePtr frame;
    while ((*frames)->ReceiveFor(&frame, 20ms) == RecvStatus::kOk) {
      EXPECT_EQ(frame->Width, 320);
      EXPECT_EQ(frame->Height, 180);
      EXPECT_EQ(frame->Pixels.size(), 320u * 180u);
      EXPECT_EQ(frame->StreamID, moving);
      const double at = camera_seconds();
      if (first_frame_at < 0) first_frame_at = at;
      last_frame_at = at;
      ++frame_count;
    }
    for (auto& [path, queue] : results) {
      frameprocessing::ProcessingResultPtr result;
      while (queue->ReceiveFor(&result, 10ms) == RecvStatus::kOk) {
        EXPECT_EQ(result->ProcessorType, "motion_detection");
        samples[path].push_back({camera_seconds(), result->IsDetected, result->Confidence});
      }
    }
  };
  // Collect while the block moves, then stop it and collect until it has stood still long
  // enough for the model to take it in.
  const std::vector<Sample>& moving_samples = samples[moving];
  for (const auto limit = Clock::now() + kPhaseLimit;
       moving_samples.size() < kMovingSamples && Clock::now() < limit;) {
    collect();
  }
  ASSERT_GE(moving_samples.size(), kMovingSamples) << logs.Dump();
  ASSERT_TRUE((*moving_cam)->StopMoving());
  const double stopped_at = camera_seconds();
  const size_t samples_at_stop = moving_samples.size();
  for (const auto limit = Clock::now() + kPhaseLimit;
       (camera_seconds() < stopped_at + kStillSeconds ||
        moving_samples.size() < samples_at_stop + kStillSamples) &&
       Clock::now() < limit;) {
    collect();
  }
  ASSERT_TRUE(processing->Stop());
  ASSERT_TRUE(capture->Stop());
  camera_clock.reset();
  (*sup)->UnsubscribeEvents(events);
  (*sup)->Close();

  // Two frames a second of the camera's stream (the rate is measured loosely: the machine may be
  // busy).
  ASSERT_GE(frame_count, 10) << logs.Dump();
  const double rate = (frame_count - 1) / (last_frame_at - first_frame_at);
  EXPECT_GT(rate, 1.4) << frame_count << " frames";
  EXPECT_LT(rate, 2.6) << frame_count << " frames";

  if (std::getenv("MOTION_PIPELINE_VERBOSE") != nullptr) {
    std::printf("%s:\n%s%s:\n%s", moving.c_str(), Describe(samples[moving]).c_str(), still.c_str(),
                Describe(samples[still]).c_str());
  }

  const auto& m = samples[moving];
  ASSERT_GE(m.size(), 10u) << logs.Dump();
  bool on_while_moving = false;
  size_t last_on = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (!m[i].detected) continue;
    // The first samples of a new background model are left out: its first frame is all
    // foreground.
    if (i >= 3 && m[i].at < stopped_at) on_while_moving = true;
    last_on = i;
  }
  EXPECT_TRUE(on_while_moving) << "moving block never detected:\n" << Describe(m);
  // Off again once the block stands still, and off to the end.
  EXPECT_LT(last_on + 4, m.size()) << Describe(m);
  EXPECT_LT(m[last_on].at, stopped_at + 8) << Describe(m);

  const auto& s = samples[still];
  ASSERT_GE(s.size(), 10u) << logs.Dump();
  for (const auto& sample : s) {
    EXPECT_FALSE(sample.detected) << "still scene detected:\n" << Describe(s);
    if (sample.detected) break;
  }
}

}  // namespace
}  // namespace tamblo
