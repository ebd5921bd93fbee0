// Cost of the motion analyser per 320-pixel-wide frame against the floor set by OpenCV's own
// MOG2 apply on the same frames, on one core (OpenCV's threading off). At the end the run prints
// the ratio analyser / MOG2 for each scene and the frames per second one core analyses.
//
//   build/bench/motion_bench [--benchmark_min_time=2]
//
// Scenes (generated here, 64 frames cycled):
//   moving: a fixed texture with fresh sensor noise and a 32 x 32 block crossing it (the usual
//           path: blobs, lighting test);
//   light:  the same texture, 70 grey levels brighter from frame 8 on; each timed call is that
//           first brighter frame on a model that saw frames 0-7 (untimed), so every timed call
//           takes the global light-change path with its 49 shifted correlations.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>
#include <string>
#include <vector>

#include "hub/mog2/motion_analyzer.h"
#include "times_reporter.h"

namespace {

using tamblo::mog2::AnalyzerConfig;
using tamblo::mog2::NewMotionAnalyzer;

constexpr int kWidth = 320;
constexpr int kFrames = 64;

std::vector<cv::Mat> Scene(const std::string& name, int height) {
  cv::RNG rng(42);
  cv::Mat texture(height, kWidth, CV_8UC1);
  rng.fill(texture, cv::RNG::NORMAL, 110, 25);
  std::vector<cv::Mat> frames;
  for (int i = 0; i < kFrames; ++i) {
    cv::Mat noise(height, kWidth, CV_16SC1);
    rng.fill(noise, cv::RNG::NORMAL, 0, 4);
    cv::Mat frame;
    texture.convertTo(frame, CV_16SC1);
    frame += noise;
    if (name == "light" && i >= 8) frame += 70;
    frame.convertTo(frame, CV_8UC1);
    if (name == "moving") {
      const int x = (i * 9) % (kWidth - 32);
      frame(cv::Rect(x, height / 2 - 16, 32, 32)).setTo(240);
    }
    frames.push_back(frame);
  }
  return frames;
}

void BM_Mog2Apply(benchmark::State& state, const std::string& scene, int height) {
  const auto frames = Scene(scene, height);
  auto subtractor = cv::createBackgroundSubtractorMOG2(500, 16, false);
  cv::Mat mask;
  size_t i = 0;
  if (scene == "light") {
    for (auto _ : state) {
      state.PauseTiming();
      subtractor = cv::createBackgroundSubtractorMOG2(500, 16, false);
      for (int k = 0; k < 8; ++k) subtractor->apply(frames[k], mask, -1);
      state.ResumeTiming();
      subtractor->apply(frames[8], mask, -1);
      benchmark::DoNotOptimize(mask.data);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    return;
  }
  for (auto _ : state) {
    subtractor->apply(frames[i++ % frames.size()], mask, -1);
    benchmark::DoNotOptimize(mask.data);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Analyze(benchmark::State& state, const std::string& scene, int height) {
  const auto frames = Scene(scene, height);
  auto analyzer = NewMotionAnalyzer(AnalyzerConfig{});
  if (!analyzer) {
    state.SkipWithError(analyzer.error().message().c_str());
    return;
  }
  size_t i = 0;
  int64_t global = 0, objects = 0;
  const bool light = scene == "light";
  for (auto _ : state) {
    if (light) {
      state.PauseTiming();
      if (!(*analyzer)->Reset()) {
        state.SkipWithError("reset failed");
        return;
      }
      for (int k = 0; k < 8; ++k) (void)(*analyzer)->Analyze(frames[k]);
      state.ResumeTiming();
    }
    auto r = (*analyzer)->Analyze(light ? frames[8] : frames[i++ % frames.size()]);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    global += r->Stats.GlobalReject ? 1 : 0;
    objects += r->Stats.Objects;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["global_rejects"] =
      benchmark::Counter(static_cast<double>(global), benchmark::Counter::kAvgIterations);
  state.counters["objects"] =
      benchmark::Counter(static_cast<double>(objects), benchmark::Counter::kAvgIterations);
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(0);  // one core: OpenCV runs everything sequentially
  const std::vector<std::pair<std::string, int>> cases{
      {"moving", 180}, {"moving", 240}, {"light", 180}};
  for (const auto& [scene, height] : cases) {
    const std::string suffix = "/" + scene + "/320x" + std::to_string(height);
    benchmark::RegisterBenchmark(("Mog2Apply" + suffix).c_str(), BM_Mog2Apply, scene, height)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Analyze" + suffix).c_str(), BM_Analyze, scene, height)
        ->Unit(benchmark::kMicrosecond);
  }
  tamblo::bench::TimesReporter reporter;
  if (!tamblo::bench::RunBenchmarks(&argc, argv, reporter)) return 1;

  std::printf("\n%-24s %12s %12s %8s %14s\n", "scene", "mog2 us", "analyze us", "ratio",
              "frames/s/core");
  for (const auto& [scene, height] : cases) {
    const std::string suffix = "/" + scene + "/320x" + std::to_string(height);
    const auto mog = reporter.CPU("Mog2Apply" + suffix);
    const auto ana = reporter.CPU("Analyze" + suffix);
    if (!mog || !ana) continue;
    // Adjusted times are in the benchmarks' unit (microseconds).
    std::printf("%-24s %12.1f %12.1f %8.2f %14.0f\n", suffix.c_str() + 1, *mog, *ana, *ana / *mog,
                1e6 / *ana);
  }
  return 0;
}
