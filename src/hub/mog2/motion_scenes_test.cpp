// The analyser on generated video with known ground truth: a moving block (motion), a global light
// change (rejected) and a static noisy scene (nothing). ffmpeg renders each scene to raw grey
// frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "hub/mog2/motion_analyzer.h"
#include "platform/process/process.h"

namespace tamblo::mog2 {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kRate = 4;

// Renders `seconds` of the lavfi graph to raw grey frames of kWidth x kHeight.
std::vector<std::string> Render(const std::string& graph, int seconds) {
  auto out = platform::process::Run(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", graph, "-t",
       std::to_string(seconds), "-f", "rawvideo", "-pix_fmt", "gray", "-"},
      std::chrono::seconds(60));
  EXPECT_TRUE(out.has_value()) << out.error();
  if (!out) return {};
  EXPECT_TRUE(out->status.Success()) << out->err;
  const size_t frame_size = static_cast<size_t>(kWidth) * kHeight;
  std::vector<std::string> frames;
  for (size_t at = 0; at + frame_size <= out->out.size(); at += frame_size) {
    frames.push_back(out->out.substr(at, frame_size));
  }
  EXPECT_EQ(frames.size(), static_cast<size_t>(seconds * kRate));
  return frames;
}

// Frame 0 is left out of the checks: a new model counts its whole first frame as foreground.
std::vector<MotionResult> AnalyzeAll(std::vector<std::string>& frames) {
  auto analyzer = NewMotionAnalyzer(AnalyzerConfig{});
  EXPECT_TRUE(analyzer.has_value());
  std::vector<MotionResult> results;
  for (auto& f : frames) {
    const cv::Mat mat(kHeight, kWidth, CV_8UC1, f.data());
    auto r = (*analyzer)->Analyze(mat);
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) break;
    if (std::getenv("MOTION_SCENES_VERBOSE") != nullptr) {
      const auto& s = r->Stats;
      std::printf(
          "%2zu score=%.4f fg=%.4f obj=%d small=%d sparse=%d light=%d global=%d gain=%.1f "
          "corr=%.3f\n",
          results.size(), r->Score, s.Foreground, s.Objects, s.RejectedSmall, s.RejectedSparse,
          s.RejectedLighting, s.GlobalReject, s.GainDelta, s.StructureCorr);
    }
    results.push_back(*r);
  }
  return results;
}

// A textured, static scene (a fixed noise pattern) with fresh sensor noise in every frame.
const std::string kScene = "color=c=0x606060:s=320x240:r=4,noise=alls=40,noise=alls=6:allf=t";

TEST(MotionScenesTest, MovingBlockIsDetectedWhereItIs) {
  // A 32 x 32 white block moving right by 12 pixels a frame from x = 20 after 2 s.
  auto frames = Render(kScene +
                           "[bg];color=c=white:s=32x32:r=4[block];"
                           "[bg][block]overlay=x='if(lt(t,2),-100,20+(t-2)*48)':y=104",
                       8);
  auto results = AnalyzeAll(frames);
  ASSERT_EQ(results.size(), frames.size());
  int detected = 0;
  for (size_t i = 1; i < results.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    if (t < 2) {
      EXPECT_EQ(results[i].Score, 0) << "frame " << i;
      continue;
    }
    if (results[i].Score >= 0.002) ++detected;
    // The block spans rows 104..136 of 240, i.e. 78..102 of 180; every box must touch it.
    const int block_left = 20 + static_cast<int>((t - 2) * 48);
    for (const auto& box : results[i].Boxes) {
      EXPECT_LE(box.Left, block_left + 32) << "frame " << i;
      EXPECT_GE(box.Right, block_left) << "frame " << i;
      EXPECT_LT(box.Top, 103) << "frame " << i;
      EXPECT_GT(box.Bottom, 77) << "frame " << i;
    }
  }
  EXPECT_GE(detected, 20);
}

TEST(MotionScenesTest, GlobalLightChangeIsRejected) {
  // At 3 s the whole picture gets about 60 grey levels brighter.
  auto frames = Render(kScene + ",eq=brightness='if(lt(t,3),0,0.24)':eval=frame", 8);
  auto results = AnalyzeAll(frames);
  ASSERT_EQ(results.size(), frames.size());
  int global_rejects = 0;
  for (size_t i = 1; i < results.size(); ++i) {
    EXPECT_LT(results[i].Score, 0.002) << "frame " << i;
    if (results[i].Stats.GlobalReject) ++global_rejects;
  }
  EXPECT_GE(global_rejects, 1);
}

TEST(MotionScenesTest, StaticNoisySceneHasNoMotion) {
  auto frames = Render(kScene, 8);
  auto results = AnalyzeAll(frames);
  ASSERT_EQ(results.size(), frames.size());
  for (size_t i = 1; i < results.size(); ++i) {
    EXPECT_LT(results[i].Score, 0.002) << "frame " << i;
    EXPECT_TRUE(results[i].Boxes.empty()) << "frame " << i;
  }
}

}  // namespace
}  // namespace tamblo::mog2
