#include "hub/frameprocessing/motion_detection_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace tamblo::frameprocessing {
namespace {

using framecapture::Frame;
using framecapture::FramePtr;

TEST(MotionHysteresisTest, ScoreSequences) {
  // 'a' active (0.002, the threshold itself), 'q' quiet (below 0.001), 'h' hold (0.001, neither).
  const struct {
    const char* scores;
    const char* reporting;  // '1' reporting after that score
  } cases[] = {
      {"aaaqq", "00110"},      // the third active starts, the second quiet ends
      {"aahaaa", "000001"},    // a hold between resets the running active count
      {"aaaqhqq", "0011110"},  // ... and the quiet count while reporting
      {"aaahhhh", "0011111"},  // holds keep the state
      {"aaaqaqq", "0011110"},
  };
  for (const auto& c : cases) {
    MotionHysteresis h;
    std::string got;
    for (const char* s = c.scores; *s; ++s) {
      const double score = *s == 'a' ? 0.002 : *s == 'h' ? 0.001 : 0.0009;
      got += h.Update(score) ? '1' : '0';
    }
    EXPECT_EQ(got, c.reporting) << c.scores;
  }
}

constexpr int kW = 640;  // twice the analysis size
constexpr int kH = 360;

// A textured grey picture with, optionally, a bright square of side 80 at (x, y).
FramePtr MakeFrame(std::optional<std::pair<int, int>> square = std::nullopt, int w = kW,
                   int h = kH) {
  auto f = std::make_shared<Frame>();
  f->Width = w;
  f->Height = h;
  f->Pixels.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      f->Pixels[static_cast<size_t>(y) * w + x] =
          static_cast<uint8_t>(60 + ((x / 16 + y / 16) % 2) * 40);
    }
  }
  if (square) {
    for (int y = square->second; y < std::min(h, square->second + 80); ++y) {
      for (int x = square->first; x < std::min(w, square->first + 80); ++x) {
        f->Pixels[static_cast<size_t>(y) * w + x] = 250;
      }
    }
  }
  f->Timestamp = std::chrono::system_clock::now();
  f->StreamID = "hub1/p1";
  return f;
}

ProcessorConfig Config(AnyMap params = {}, int rate = 3, int skip = 0) {
  ProcessorConfig c;
  c.Parameters = std::move(params);
  c.FrameRate = rate;
  c.FrameSkipCount = skip;
  c.MaxProcessingTimeMs = 200;
  return c;
}

// Feeds still frames until the model has settled; the processor is then quiet.
void WarmUp(MotionDetectionProcessor& p, int frames = 15) {
  for (int i = 0; i < frames; ++i) {
    auto r = p.ProcessFrame(Context(), MakeFrame());
    ASSERT_TRUE(r.has_value()) << r.error();
  }
}

// Moves the square across at y = 140 from x0 by 40 pixels a frame; the reporting state per frame.
std::string Move(MotionDetectionProcessor& p, int x0, int frames,
                 std::vector<ProcessingResultPtr>* out = nullptr) {
  std::string got;
  for (int i = 0; i < frames; ++i) {
    auto r = p.ProcessFrame(Context(), MakeFrame(std::make_pair(x0 + 40 * i, 140)));
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r || !*r) return got + "?";
    got += (*r)->IsDetected ? '1' : '0';
    if (out) out->push_back(*r);
  }
  return got;
}

TEST(MotionDetectionProcessorTest, MovingSquareIsDetectedAndBoxedInFramePixels) {
  MotionDetectionProcessor p("hub1/p1");
  ASSERT_TRUE(p.Initialize(Config()).has_value());
  WarmUp(p);
  std::vector<ProcessingResultPtr> results;
  EXPECT_EQ(Move(p, 40, 5, &results), "00111");
  const auto& r = *results.back();
  EXPECT_EQ(r.StreamID, "hub1/p1");
  EXPECT_EQ(r.ProcessorType, "motion_detection");
  EXPECT_GE(r.Confidence, 0.002);
  ASSERT_FALSE(r.BoundingBoxes.empty());
  // The square is at x 200..280, y 140..220 in frame pixels; boxes come back at frame scale.
  bool covers = false;
  for (const auto& b : r.BoundingBoxes) {
    EXPECT_EQ(b.Label, "motion");
    EXPECT_DOUBLE_EQ(b.Confidence, r.Confidence);
    covers |= b.X <= 204 && b.X + b.Width >= 276 && b.Y <= 144 && b.Y + b.Height >= 216;
  }
  EXPECT_TRUE(covers);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(results[i]->BoundingBoxes.empty());  // not reporting
  EXPECT_EQ(std::any_cast<int64_t>(r.DetectionData.at("frame_count")), 20);
  EXPECT_EQ(std::any_cast<int>(r.DetectionData.at("objects")),
            static_cast<int>(r.BoundingBoxes.size()));
  EXPECT_EQ(std::any_cast<int>(r.Metadata.at("history")), 500);
  EXPECT_FALSE(std::any_cast<bool>(r.Metadata.at("mask_enabled")));

  // The square leaves: two quiet frames end the episode.
  std::string after;
  for (int i = 0; i < 4; ++i) {
    auto q = p.ProcessFrame(Context(), MakeFrame());
    ASSERT_TRUE(q.has_value() && *q);
    after += (*q)->IsDetected ? '1' : '0';
  }
  EXPECT_EQ(after, "1000");
  auto stats = p.GetStats();
  EXPECT_EQ(std::any_cast<int64_t>(stats.at("frames_processed")), 24);
  EXPECT_EQ(std::any_cast<int64_t>(stats.at("detections_count")), 4);
}

TEST(MotionDetectionProcessorTest, ExclusionZonesHideMotion) {
  // Zone covering the left half of the grid; the square moves inside it.
  const AnyMap masked{{"mask_zones", std::vector<MaskZone>{{0, 0, 8, 16}}},
                      {"mask_grid_width", 16},
                      {"mask_grid_height", 16}};
  MotionDetectionProcessor p("hub1/p1");
  ASSERT_TRUE(p.Initialize(Config(masked)).has_value());
  EXPECT_EQ(p.GetMaskConfig()->Zones.size(), 1u);
  WarmUp(p);
  std::vector<ProcessingResultPtr> results;
  EXPECT_EQ(Move(p, 20, 5, &results), "00000");
  for (const auto& r : results) EXPECT_EQ(r->Confidence, 0);
  EXPECT_TRUE(std::any_cast<bool>(results[0]->Metadata.at("mask_enabled")));

  // An empty zone list in ApplyConfig clears the mask; history and threshold are unchanged, so
  // the background is kept and the next motion is seen at once.
  testing::LogCapture logs;
  ASSERT_TRUE(p.ApplyConfig(Config({{"mask_zones", std::vector<MaskZone>{}}})).has_value());
  EXPECT_TRUE(logs.Has(kMotionLogTag, "Updated mask for stream hub1/p1: 0 zones")) << logs.Dump();
  EXPECT_FALSE(logs.HasSubstring(kMotionLogTag, "Rebuilt background model"));
  EXPECT_TRUE(p.GetMaskConfig()->Zones.empty());
  WarmUp(p, 3);
  results.clear();
  EXPECT_EQ(Move(p, 20, 4, &results), "0011");
  EXPECT_FALSE(std::any_cast<bool>(results[0]->Metadata.at("mask_enabled")));

  // An empty list at Initialize leaves no mask.
  MotionDetectionProcessor q("hub1/p2");
  ASSERT_TRUE(q.Initialize(Config({{"mask_zones", std::vector<MaskZone>{}}})).has_value());
  EXPECT_TRUE(q.GetMaskConfig()->Zones.empty());
  // A grid that cannot be drawn is refused and the current mask stays.
  auto bad = std::make_shared<MaskConfig>(MaskConfig{{{0, 0, 1, 1}}, 0, 16});
  EXPECT_FALSE(q.UpdateMask(bad).has_value());
  EXPECT_TRUE(q.GetMaskConfig()->Zones.empty());
}

TEST(MotionDetectionProcessorTest, ParametersOfTheWrongTypeAreIgnored) {
  const struct {
    const char* name;
    AnyMap params;
    int rate;
    int skip;
    int history;
    double threshold;
  } cases[] = {
      {"template", {}, 3, 0, 500, 16.0},
      {"scaled to 2 fps", {}, 2, 0, 333, 16.0},
      {"2 fps skipping every other", {}, 2, 1, 167, 16.0},
      {"no frame rate", {}, 0, 0, 500, 16.0},
      {"taken", {{"history", 300}, {"var_threshold", 25.5}}, 3, 0, 300, 25.5},
      {"wrong types", {{"history", 300.0}, {"var_threshold", 25}}, 3, 0, 500, 16.0},
      {"not positive", {{"history", 0}, {"var_threshold", -1.0}}, 3, 0, 500, 16.0},
  };
  for (const auto& c : cases) {
    MotionDetectionProcessor p("hub1/p1");
    ASSERT_TRUE(p.Initialize(Config(c.params, c.rate, c.skip)).has_value()) << c.name;
    auto r = p.ProcessFrame(Context(), MakeFrame());
    ASSERT_TRUE(r.has_value() && *r) << c.name;
    EXPECT_EQ(std::any_cast<int>((*r)->Metadata.at("history")), c.history) << c.name;
    EXPECT_DOUBLE_EQ(std::any_cast<double>((*r)->Metadata.at("var_threshold")), c.threshold)
        << c.name;
  }
}

TEST(MotionDetectionProcessorTest, FrameSkipping) {
  const struct {
    int skip;
    const char* analysed;  // per frame, '1' when a result came back
  } cases[] = {{1, "101010"}, {2, "100100"}, {0, "111111"}, {-3, "111111"}};
  for (const auto& c : cases) {
    MotionDetectionProcessor p("hub1/p1");
    ASSERT_TRUE(p.Initialize(Config({}, 3, c.skip)).has_value());
    std::string got;
    for (int i = 0; i < 6; ++i) {
      auto r = p.ProcessFrame(Context(), MakeFrame());
      ASSERT_TRUE(r.has_value()) << r.error();
      got += *r ? '1' : '0';
    }
    EXPECT_EQ(got, c.analysed) << c.skip;
    auto stats = p.GetStats();
    EXPECT_EQ(std::any_cast<int64_t>(stats.at("frames_processed")), 6);
    EXPECT_EQ(std::any_cast<int64_t>(stats.at("frames_skipped")),
              6 - static_cast<int64_t>(std::count(got.begin(), got.end(), '1')));
  }
}

TEST(MotionDetectionProcessorTest, LifecycleErrors) {
  MotionDetectionProcessor p("hub1/p1");
  auto frame = MakeFrame();
  EXPECT_EQ(p.ProcessFrame(Context(), frame).error().message(), "processor not ready");
  EXPECT_EQ(p.Reset().error().message(), "processor not initialized");
  EXPECT_EQ(p.UpdateMask(nullptr).error().message(), "processor not initialized");
  {
    // Settings before Initialize are stored; the mask part only logs.
    testing::LogCapture logs;
    EXPECT_TRUE(p.ApplyConfig(Config({{"mask_zones", std::vector<MaskZone>{}}})).has_value());
    EXPECT_TRUE(logs.Has(kMotionLogTag,
                         "Failed to update mask for stream hub1/p1: processor not initialized"))
        << logs.Dump();
  }
  ASSERT_TRUE(p.Initialize(Config()).has_value());
  EXPECT_EQ(p.Initialize(Config()).error().message(), "processor already initialized");

  auto empty = std::make_shared<Frame>();
  auto short_frame = std::make_shared<Frame>(*frame);
  short_frame->Pixels.resize(100);
  for (const FramePtr& f : {FramePtr(empty), FramePtr(short_frame)}) {
    auto r = p.ProcessFrame(Context(), f);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(
        "failed to convert frame to mat: failed to create Mat from frame data: "))
        << r.error();
  }
  EXPECT_EQ(std::any_cast<int64_t>(p.GetStats().at("frames_processed")), 0);

  ASSERT_TRUE(p.Close().has_value());
  ASSERT_TRUE(p.Close().has_value());
  EXPECT_FALSE(p.IsReady());
  EXPECT_EQ(p.ProcessFrame(Context(), frame).error().message(), "processor not ready");
  EXPECT_EQ(p.Reset().error().message(), "processor not initialized");
  ASSERT_TRUE(p.Initialize(Config()).has_value());  // a closed processor can start again
  EXPECT_TRUE(p.ProcessFrame(Context(), frame).has_value());
}

TEST(MotionDetectionProcessorTest, ApplyConfigRebuildsOnlyWhenTheModelChanges) {
  MotionDetectionProcessor p("hub1/p1");
  ASSERT_TRUE(p.Initialize(Config({}, 3)).has_value());
  WarmUp(p);
  EXPECT_EQ(Move(p, 40, 3), "001");

  testing::LogCapture logs;
  ASSERT_TRUE(p.ApplyConfig(Config({}, 3, 0)).has_value());  // same model: state kept
  EXPECT_FALSE(logs.HasSubstring(kMotionLogTag, "Rebuilt"));
  EXPECT_EQ(Move(p, 160, 1), "1");

  // 2 fps scales the history to 333: a new model, quiet hysteresis.
  ASSERT_TRUE(p.ApplyConfig(Config({}, 2, 0)).has_value());
  EXPECT_TRUE(logs.Has(kMotionLogTag,
                       "Rebuilt background model for stream hub1/p1 (history 500 -> 333, "
                       "var_threshold 16.0 -> 16.0)"))
      << logs.Dump();
  EXPECT_TRUE(logs.Has(kMotionLogTag, "Updated config for stream hub1/p1"));
  auto r = p.ProcessFrame(Context(), MakeFrame());
  ASSERT_TRUE(r.has_value() && *r);
  EXPECT_FALSE((*r)->IsDetected);
  EXPECT_EQ(std::any_cast<int>((*r)->Metadata.at("history")), 333);

  // Reset: frame counts and statistics start again.
  ASSERT_TRUE(p.Reset().has_value());
  EXPECT_EQ(std::any_cast<int64_t>(p.GetStats().at("frames_processed")), 0);
  r = p.ProcessFrame(Context(), MakeFrame());
  ASSERT_TRUE(r.has_value() && *r);
  EXPECT_EQ(std::any_cast<int64_t>((*r)->DetectionData.at("frame_count")), 1);
}

TEST(MotionDetectionProcessorTest, StartProcessingLoop) {
  auto p = std::make_shared<MotionDetectionProcessor>("hub1/p1");
  ASSERT_TRUE(p->Initialize(Config({}, 3, 1)).has_value());
  auto frames = std::make_shared<framecapture::FrameChannel>(10);
  auto results = std::make_shared<ResultChannel>(2);
  for (int i = 0; i < 8; ++i) frames->TrySend(MakeFrame());
  frames->TrySend(std::make_shared<Frame>());  // index 8, analysed: an error, logged
  frames->Close();
  testing::LogCapture logs;
  p->StartProcessing(Context(), frames, results);  // returns on the closed queue, no line
  EXPECT_EQ(results->Size(), 2u);                  // 4 results, the full queue dropped 2
  EXPECT_TRUE(
      logs.HasSubstring(kMotionLogTag, "Processing error for stream hub1/p1: failed to convert"));
  EXPECT_FALSE(logs.HasSubstring(kMotionLogTag, "Stopping motion detection"));

  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  p->StartProcessing(ctx, std::make_shared<framecapture::FrameChannel>(1), results);
  EXPECT_TRUE(logs.Has(kMotionLogTag, "Stopping motion detection for stream hub1/p1"));
}

// Settings, resets and mask changes from another task while the loop runs: no deadlock, no
// result without a frame.
TEST(MotionDetectionProcessorTest, ControlCallsWhileProcessing) {
  auto p = std::make_shared<MotionDetectionProcessor>("hub1/p1");
  ASSERT_TRUE(p->Initialize(Config()).has_value());
  auto frames = std::make_shared<framecapture::FrameChannel>(4);
  auto results = std::make_shared<ResultChannel>(1000);
  std::thread loop([&] { p->StartProcessing(Context(), frames, results); });
  const auto frame = MakeFrame(std::make_pair(100, 100));
  for (int i = 0; i < 60; ++i) {
    frames->Send(frame, Context());
    switch (i % 4) {
      case 0:
        (void)p->ApplyConfig(
            Config({{"mask_zones", std::vector<MaskZone>{{1, 1, 2, 2}}}}, i % 8 == 0 ? 2 : 3));
        break;
      case 1:
        (void)p->Reset();
        break;
      case 2:
        (void)p->UpdateMask(nullptr);
        break;
      default:
        (void)p->GetStats();
    }
  }
  frames->Close();
  loop.join();
  EXPECT_GT(results->Size(), 0u);
  EXPECT_TRUE(p->Close().has_value());
}

}  // namespace
}  // namespace tamblo::frameprocessing
