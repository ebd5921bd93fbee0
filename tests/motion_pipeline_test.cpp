// The motion pipeline end to end, without the daemon: two GStreamer test cameras (one with a block
// that moves for a while and then stands still, one with a still, noisy picture) pulled by the
// stream supervisor, captured from its loopback server by the frame capture service at its
// start-up rate and width, and analysed by the frame processing service's motion processor with
// the settings a hub channel without stored settings gets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "hub/framecapture/capture_service.h"
#include "hub/frameprocessing/processing_service.h"
#include "hub/services/media/motion_processor_config.h"
#include "hub/streaming/supervisor.h"
#include "testing/log_capture.h"
#include "testing/peers/camera.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::peers::CameraOptions;
using testing::peers::RtspCamera;

// The block moves this long from the camera's first play. Capture delivers its first frame some
// 6 to 9 s after the path is ready (ffprobe's probe, then ffmpeg's own), so this leaves about ten
// samples of motion.
constexpr double kMoveSeconds = 16;

struct Sample {
  double at = 0;  // seconds since the path became ready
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
  moving_options.scene = "moving";
  moving_options.move_seconds = kMoveSeconds;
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
  const auto t0 = Clock::now();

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

  // Collect until the block has stood still long enough for the model to take it in.
  std::map<std::string, std::vector<Sample>> samples;
  int frame_count = 0;
  double first_frame_at = -1;
  double last_frame_at = -1;
  const auto seconds_since = [&](Clock::time_point t) {
    return std::chrono::duration<double>(t - t0).count();
  };
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(kMoveSeconds + 12));
  while (Clock::now() < end) {
    framecapture::FramePtr frame;
    while ((*frames)->ReceiveFor(&frame, 20ms) == RecvStatus::kOk) {
      EXPECT_EQ(frame->Width, 320);
      EXPECT_EQ(frame->Height, 180);
      EXPECT_EQ(frame->Pixels.size(), 320u * 180u);
      EXPECT_EQ(frame->StreamID, moving);
      const double at = seconds_since(Clock::now());
      if (first_frame_at < 0) first_frame_at = at;
      last_frame_at = at;
      ++frame_count;
    }
    for (auto& [path, queue] : results) {
      frameprocessing::ProcessingResultPtr result;
      while (queue->ReceiveFor(&result, 10ms) == RecvStatus::kOk) {
        EXPECT_EQ(result->ProcessorType, "motion_detection");
        samples[path].push_back(
            {seconds_since(Clock::now()), result->IsDetected, result->Confidence});
      }
    }
  }
  ASSERT_TRUE(processing->Stop());
  ASSERT_TRUE(capture->Stop());
  (*sup)->UnsubscribeEvents(events);
  (*sup)->Close();

  // Two frames a second (the rate is measured loosely: the machine may be busy).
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
    if (i >= 3 && m[i].at < kMoveSeconds) on_while_moving = true;
    last_on = i;
  }
  EXPECT_TRUE(on_while_moving) << "moving block never detected:\n" << Describe(m);
  // Off again once the block stands still, and off to the end.
  EXPECT_LT(last_on + 4, m.size()) << Describe(m);
  EXPECT_LT(m[last_on].at, kMoveSeconds + 8) << Describe(m);

  const auto& s = samples[still];
  ASSERT_GE(s.size(), 10u) << logs.Dump();
  for (const auto& sample : s) {
    EXPECT_FALSE(sample.detected) << "still scene detected:\n" << Describe(s);
    if (sample.detected) break;
  }
}

}  // namespace
}  // namespace tamblo
