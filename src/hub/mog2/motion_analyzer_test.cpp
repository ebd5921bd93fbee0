/*
 * Exercises the analyser and its maths helpers on generated images whose pixel counts are known in
 * advance. Most analyser tests first let Trained feed a still scene so that a background exists,
 * then analyse a changed frame and check score, boxes and reject counters. That changed frame is
 * compared with both the background and the last training frame, so newly painted pixels count as
 * movement; the lighting test needs a second, identical frame to show its effect. The remaining
 * tests cover configuration limits, history scaling, exclusion zones, refused input and the life
 * cycle.
 */
#include "hub/mog2/motion_analyzer.h"

#include <gtest/gtest.h>

#include <climits>
#include <opencv2/core.hpp>
#include <vector>

#include "hub/mog2/motion_math.h"

namespace tamblo::mog2 {
namespace {

// Equal to the default analysis size, so the images are not scaled and painted pixels map one to
// one. The expected counts below rest on 320 x 180 = 57600 pixels.
constexpr int kW = 320;
constexpr int kH = 180;

// Puts each limited field outside its range at once, so a forgotten limit shows up as its own
// failed line.
TEST(AnalyzerConfigTest, Clamped) {
  AnalyzerConfig in;
  in.AnalysisWidth = 0;
  in.AnalysisHeight = -3;
  in.GainCompensationMaxDelta = -1;
  in.History = 0;
  // An even side goes up to 5, while the 0 below is first raised to 1 and is then already odd.
  in.MaskCleanupKernelSize = 4;
  in.MaskMergeKernelSize = 0;
  in.GlobalLightChangedRatio = 1.5;
  in.StructureSearchRadius = -1;
  in.MaximumForegroundAreaRatio = -0.5;
  in.MinimumObjectAreaRatio = 2;
  in.MinimumObjectFillRatio = -1;
  in.CropPadding = -2;
  in.CropMinDimension = 0;
  in.BlobMotionPixelDelta = -5;
  in.BlobMotionPixelFraction = 3;
  in.LightingBlobStructureCorrelation = -0.1;
  in.VarThreshold = -7;                     // not clamped
  in.LightingBlobUniformOffsetStdDev = -1;  // not clamped
  const AnalyzerConfig c = in.Clamped();
  EXPECT_EQ(c.AnalysisWidth, 320);
  EXPECT_EQ(c.AnalysisHeight, 180);
  EXPECT_EQ(c.GainCompensationMaxDelta, 0);
  EXPECT_EQ(c.History, 1);
  EXPECT_EQ(c.MaskCleanupKernelSize, 5);
  EXPECT_EQ(c.MaskMergeKernelSize, 1);
  EXPECT_EQ(c.GlobalLightChangedRatio, 1);
  EXPECT_EQ(c.StructureSearchRadius, 0);
  EXPECT_EQ(c.MaximumForegroundAreaRatio, 0);
  EXPECT_EQ(c.MinimumObjectAreaRatio, 1);
  EXPECT_EQ(c.MinimumObjectFillRatio, 0);
  EXPECT_EQ(c.CropPadding, 0);
  EXPECT_EQ(c.CropMinDimension, 1);
  EXPECT_EQ(c.BlobMotionPixelDelta, 0);
  EXPECT_EQ(c.BlobMotionPixelFraction, 1);
  EXPECT_EQ(c.LightingBlobStructureCorrelation, 0);
  EXPECT_EQ(c.VarThreshold, -7);
  EXPECT_EQ(c.LightingBlobUniformOffsetStdDev, -1);
}

TEST(ScaleHistoryTest, Table) {
  struct Case {
    int history;
    double fps;
    int skip;
    int want;
  };
  // 60 at 2 frames a second scales to 40 and is raised to 50, and 500 at 30 lands exactly on the
  // upper limit of 5000. A skip of -4 gives the same 333 as no skip, and a history or rate of 0
  // comes back untouched.
  const Case cases[] = {
      {500, 2, 0, 333}, {500, 1, 0, 167}, {500, 2, 1, 167},  {500, 30, 0, 5000}, {60, 2, 0, 50},
      {500, 0, 0, 500}, {0, 2, 0, 0},     {500, 2, -4, 333}, {3, 3, 0, 50},      {4500, 3, 0, 4500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaleHistoryToSampleRate(c.history, c.fps, c.skip), c.want)
        << c.history << " at " << c.fps << " skip " << c.skip;
  }
}

TEST(MotionMathTest, MedianPearsonAndShifts) {
  // Frame uniformly 60 brighter than the background: median of background - frame is -60.
  std::vector<uint8_t> bg(100, 100), frame(100, 160);
  // The sign matters: CompensateGain adds this value to the frame, so a frame that is too bright
  // must give a negative one.
  EXPECT_EQ(MedianDifference(frame, bg), -60);
  EXPECT_EQ(MedianDifference({}, {}), 0);
  // 3 of 4 pixels differ by +2, one by -100: the median is +2.
  EXPECT_EQ(MedianDifference(std::vector<uint8_t>{10, 10, 10, 200},
                             std::vector<uint8_t>{12, 12, 12, 100}),
            2);

  // No samples at all give 0 instead of a division by zero.
  EXPECT_EQ(PearsonFromSums(0, 0, 0, 0, 0, 0, 0.001), 0);
  const std::vector<float> flat(16, 3.f),
      ramp{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // IsLightingBlob depends on this rule and checks for flat crops before it asks for the
  // correlation.
  EXPECT_EQ(PearsonF32(flat, flat, 0.001), 1);  // two flat fields match
  EXPECT_EQ(PearsonF32(flat, ramp, 0.001), 0);  // one flat field
  EXPECT_NEAR(PearsonF32(ramp, ramp, 0.001), 1, 1e-12);

  const std::vector<uint8_t> none(16, 0), all(16, 1);
  // An empty mask selects nothing, so even identical fields do not match.
  EXPECT_EQ(ShiftedMaskedPearsonBest(ramp, ramp, none, 0.001, 4, 4, 3), 0);
  EXPECT_EQ(ShiftedMaskedPearsonBest(flat, flat, all, 0.001, 4, 4, 3), 1);

  // b is a shifted by one column: the best shift finds a perfect match.
  const int w = 8, h = 6;
  std::vector<float> a(w * h), b(w * h);
  cv::RNG rng(7);
  for (auto& v : a) v = static_cast<float>(rng.uniform(0.0, 50.0));
  for (int y = 0; y < h; ++y) {
    // The column index is held at the last column, so the right edge repeats a value instead of
    // reading into the next row.
    for (int x = 0; x < w; ++x) b[y * w + x] = a[y * w + std::min(x + 1, w - 1)];
  }
  const std::vector<uint8_t> mask(w * h, 255);
  // Shows that the fields do not match in place, so the result below can come only from the shift
  // search.
  EXPECT_LT(PearsonF32(a, b, 0.001), 0.9);
  EXPECT_NEAR(ShiftedMaskedPearsonBest(a, b, mask, 0.001, w, h, 1), 1, 1e-9);

  // The 100 is masked out. The deviations 5 and -5 give sqrt(50 / 2) = 5, so the divisor is n;
  // with n - 1 it would be about 7.07.
  const auto m = MaskedMeanStdDev(std::vector<int16_t>{5, -5, 100}, std::vector<uint8_t>{1, 1, 0});
  EXPECT_EQ(m.n, 2);
  EXPECT_EQ(m.mean, 0);
  EXPECT_EQ(m.stddev, 5);
  EXPECT_EQ(MaskedMeanStdDev(std::vector<int16_t>{1}, std::vector<uint8_t>{0}).n, 0);
  // The 2 x 2 crop starts at column 1, row 1 of a 3-wide image and so picks 4, 5 and then 7, 8.
  EXPECT_EQ(CropBytes(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}, 3, 1, 1, 2, 2),
            (std::vector<uint8_t>{4, 5, 7, 8}));
}

// A fixed random texture, std ~ 23 around 100.
cv::Mat Texture(int w = kW, int h = kH) {
  cv::Mat m(h, w, CV_8UC1);
  // The fixed seed makes every call with the same size return the same pixels. Tests rely on this
  // when they train on one Texture() and analyse another.
  cv::RNG rng(1);
  rng.fill(m, cv::RNG::NORMAL, 100, 23);
  return m;
}

cv::Mat FlatFrame(uint8_t v = 60) { return cv::Mat(kH, kW, CV_8UC1, cv::Scalar(v)); }

// Feeds the same scene several times, as the first frame of a new model is foreground everywhere.
// The last one also stays behind as the previous frame, which decides how the lighting test treats
// the next frame.
std::unique_ptr<MotionAnalyzer> Trained(const AnalyzerConfig& cfg, const cv::Mat& scene,
                                        int frames = 10) {
  auto a = NewMotionAnalyzer(cfg);
  EXPECT_TRUE(a.has_value());
  for (int i = 0; i < frames; ++i) EXPECT_TRUE((*a)->Analyze(scene).has_value());
  return std::move(*a);
}

// Without morphology the mask is exactly the painted pixels.
AnalyzerConfig NoMorphology() {
  AnalyzerConfig c;
  // With a 1 x 1 element both opening and closing return their input.
  c.MaskCleanupKernelSize = 1;
  c.MaskMergeKernelSize = 1;
  return c;
}

TEST(MotionAnalyzerTest, FirstFrameHasNoBackground) {
  auto a = NewMotionAnalyzer(AnalyzerConfig{});
  ASSERT_TRUE(a.has_value());
  cv::Mat bright = Texture() + 60;
  auto r = (*a)->Analyze(bright);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Stats.GainDelta, 0);
  EXPECT_EQ(r->Stats.StructureCorr, 0);
  // The first frame is all foreground, far above the 0.3 limit, yet the global test cannot run
  // without a background to correlate with.
  EXPECT_FALSE(r->Stats.GlobalReject);
  EXPECT_EQ(r->Stats.RejectedLighting, 0);
}

TEST(MotionAnalyzerTest, GainCompensationIsLimited) {
  auto a = Trained(AnalyzerConfig{}, Texture());
  cv::Mat brighter = Texture() + 60;  // saturating add
  auto r = a->Analyze(brighter);
  ASSERT_TRUE(r.has_value());
  // The median difference is -60. The few pixels that saturate at 255 do not move it, and the
  // limit of 40 then applies.
  EXPECT_EQ(r->Stats.GainDelta, -40);

  // Within the limit the shift brings the frame back onto the background: no foreground.
  auto c = Trained(AnalyzerConfig{}, Texture());
  r = c->Analyze(Texture() + 30);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Stats.GainDelta, -30);
  EXPECT_LT(r->Stats.Foreground, 0.01);

  AnalyzerConfig off;
  off.GainCompensationEnabled = false;
  auto b = Trained(off, Texture());
  r = b->Analyze(brighter);
  ASSERT_TRUE(r.has_value());
  // Exactly 0, because the median is not even taken when compensation is off.
  EXPECT_EQ(r->Stats.GainDelta, 0);
}

TEST(MotionAnalyzerTest, StillSceneScoresZero) {
  auto a = Trained(AnalyzerConfig{}, Texture());
  auto r = a->Analyze(Texture());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Score, 0);
  EXPECT_EQ(r->Stats.Foreground, 0);
  EXPECT_EQ(r->Stats.Objects, 0);
  EXPECT_TRUE(r->Boxes.empty());
}

// Paints a shape of bright pixels onto a flat frame.
cv::Mat WithPixels(const std::vector<cv::Point>& points) {
  // Painted pixels are 180 levels above the flat 60. They cover far less than half the image, so
  // the median difference stays 0 and gain compensation leaves the frame alone.
  cv::Mat f = FlatFrame();
  for (const auto& p : points) f.at<uint8_t>(p) = 240;
  return f;
}

// Lists the pixels row by row with the top left one first; the far edges x + w and y + h are not
// included.
std::vector<cv::Point> Rect(int x, int y, int w, int h) {
  std::vector<cv::Point> pts;
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) pts.emplace_back(xx, yy);
  }
  return pts;
}

TEST(MotionAnalyzerTest, BlobAreaAndFillLimits) {
  auto rect_minus_corner = Rect(100, 50, 5, 7);
  // Drops the top left pixel, leaving 34, one below the minimum of 35 (57600 x 0.0006 = 34.56,
  // rounded up).
  rect_minus_corner.erase(rect_minus_corner.begin());
  // An L of two 3-pixel bars in a 20 x 20 box: 111 pixels, fill 111 / 400.
  auto ell = Rect(200, 100, 3, 20);
  // The upright bar has 3 x 20 = 60 pixels and the foot 17 x 3 = 51. The foot starts at column 203
  // so that no pixel is listed twice.
  for (auto& p : Rect(203, 117, 17, 3)) ell.push_back(p);
  // The same division as in FilterBlobs, so the two doubles are equal and the case tests the limit
  // itself.
  const double ell_fill = 111.0 / 400.0;

  struct Case {
    const char* name;
    std::vector<cv::Point> pixels;
    double fill_ratio;
    int objects, small, sparse;
  };
  const Case cases[] = {
      {"35 pixels: the minimum area", Rect(100, 50, 5, 7), 0.08, 1, 0, 0},
      {"34 pixels", rect_minus_corner, 0.08, 0, 1, 0},
      {"fill exactly the minimum", ell, ell_fill, 1, 0, 0},
      {"fill just below the minimum", ell, ell_fill + 1e-9, 0, 0, 1},
  };
  for (const auto& c : cases) {
    AnalyzerConfig cfg = NoMorphology();
    cfg.MinimumObjectFillRatio = c.fill_ratio;
    // The previous frame is flat, so the painted pixels have just changed and the lighting test
    // lets the blob through.
    auto a = Trained(cfg, FlatFrame());
    auto r = a->Analyze(WithPixels(c.pixels));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->Stats.Objects, c.objects) << c.name;
    EXPECT_EQ(r->Stats.RejectedSmall, c.small) << c.name;
    EXPECT_EQ(r->Stats.RejectedSparse, c.sparse) << c.name;
    EXPECT_EQ(r->Boxes.size(), static_cast<size_t>(c.objects)) << c.name;
    const double area = static_cast<double>(c.pixels.size()) / (kW * kH);
    // Foreground is measured before the blobs are filtered, so a rejected shape still shows here
    // while its score is 0.
    EXPECT_DOUBLE_EQ(r->Stats.Foreground, area) << c.name;
    EXPECT_DOUBLE_EQ(r->Score, c.objects ? area : 0) << c.name;
  }
}

TEST(MotionAnalyzerTest, BoxesAreInAnalysisPixelsWithExclusiveEdges) {
  auto a = Trained(AnalyzerConfig{}, FlatFrame());
  auto r = a->Analyze(WithPixels(Rect(40, 30, 20, 10)));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Boxes.size(), 1u);
  // Columns 40 to 59 and rows 30 to 39 are painted, so the exclusive edges are 60 and 40. A solid
  // rectangle passes through the default opening and closing unchanged.
  EXPECT_EQ(r->Boxes[0], (Box{40, 30, 60, 40}));
  EXPECT_DOUBLE_EQ(r->Score, 200.0 / (kW * kH));
  EXPECT_EQ(r->Stats.Intensity, r->Score);
  EXPECT_EQ(r->Stats.Accepted, r->Score);
  // A 2 x 2 speck does not survive the opening.
  auto b = Trained(AnalyzerConfig{}, FlatFrame());
  // The 3 x 3 opening element does not fit into the speck.
  r = b->Analyze(WithPixels(Rect(40, 30, 2, 2)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Stats.Foreground, 0);
}

TEST(MotionAnalyzerTest, LightingBlobs) {
  // A patch of the textured scene 30 levels brighter: real motion on the frame it appears, a
  // lighting blob on the next (no pixel moved, uniform offset).
  const cv::Mat scene = Texture();
  cv::Mat lit = scene.clone();
  // The sub-matrix shares its pixels with lit, so the addition changes lit itself. The patch is
  // 900 of 57600 pixels, too few to set off gain compensation or the global test.
  lit(cv::Rect(100, 60, 30, 30)) += 30;
  auto a = Trained(AnalyzerConfig{}, scene);
  auto first = a->Analyze(lit);
  ASSERT_TRUE(first.has_value());
  // All 900 pixels differ from the previous frame by 30, more than the 15 allowed, and 45 moving
  // ones would be enough.
  EXPECT_EQ(first->Stats.Objects, 1);
  EXPECT_EQ(first->Stats.RejectedLighting, 0);
  // Now the previous frame is identical, so no pixel moves and the offset from the background
  // decides.
  auto second = a->Analyze(lit);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Stats.Objects, 0);
  EXPECT_EQ(second->Stats.RejectedLighting, 1);
  EXPECT_EQ(second->Score, 0);

  // A solid object that appeared and stands still keeps counting.
  cv::Mat object = scene.clone();
  // The flat 250 hides the texture, so the differences from the background spread by about 23,
  // above the limit of 12. The edges of the texture are gone as well.
  object(cv::Rect(100, 60, 30, 30)).setTo(250);
  auto b = Trained(AnalyzerConfig{}, scene);
  ASSERT_TRUE(b->Analyze(object).has_value());
  auto still = b->Analyze(object);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->Stats.Objects, 1);
  EXPECT_EQ(still->Stats.RejectedLighting, 0);

  // With the test off, the lit patch counts.
  AnalyzerConfig off;
  off.LightingBlobRejectionEnabled = false;
  auto c = Trained(off, scene);
  ASSERT_TRUE(c->Analyze(lit).has_value());
  // The second frame is the one that counts here: with the test on, it is the frame where the
  // patch is rejected.
  auto counted = c->Analyze(lit);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->Stats.Objects, 1);
}

TEST(MotionAnalyzerTest, GlobalTestNeedsStrictlyMoreForeground) {
  const auto block = Rect(100, 50, 40, 40);
  // About 0.028 of the image. It is the same division as in Analyze, so the cases named equal hit
  // the limits exactly.
  const double fg = 1600.0 / (kW * kH);
  struct Case {
    const char* name;
    double ratio;
    double max_area;
    bool global;
    int objects;
  };
  const Case cases[] = {
      {"ratio equal to the foreground", fg, 1.0, false, 1},
      {"ratio just below", fg - 1e-6, 1.0, true, 0},
      {"test off", 0, 1.0, false, 1},
      {"maximum area below the foreground", 0, fg - 1e-6, false, 0},
      {"maximum area equal", 0, fg, false, 1},
  };
  for (const auto& c : cases) {
    AnalyzerConfig cfg;
    cfg.GlobalLightChangedRatio = c.ratio;
    cfg.MaximumForegroundAreaRatio = c.max_area;
    // Any correlation (0 against a flat background) is at least 0: the relearn triggers.
    cfg.LightingBlobStructureCorrelation = 0;
    // The correlation limit of 0 applies to the blob test too, but the block has just appeared, so
    // its motion keeps it before any correlation is computed.
    auto a = Trained(cfg, FlatFrame());
    auto r = a->Analyze(WithPixels(block));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->Stats.GlobalReject, c.global) << c.name;
    EXPECT_EQ(r->Stats.Objects, c.objects) << c.name;
    EXPECT_DOUBLE_EQ(r->Stats.Foreground, fg) << c.name;
    // A global reject and an exceeded maximum area both return before the blobs are labelled.
    if (c.objects == 0) {
      EXPECT_EQ(r->Score, 0) << c.name;
      EXPECT_TRUE(r->Boxes.empty()) << c.name;
    }
  }
}

TEST(MotionAnalyzerTest, ExclusionMask) {
  const auto block = WithPixels(Rect(40, 30, 20, 10));
  auto a = Trained(AnalyzerConfig{}, FlatFrame());
  // Any size: resized to the analysis size; the block's quarter of the image is excluded.
  cv::Mat mask(90, 160, CV_8UC1, cv::Scalar(1));
  // The mask is half the analysis size, so this area grows to 160 x 90 pixels and covers the block
  // at (40, 30). The rest holds 1, which shows that any non-zero value counts.
  mask(cv::Rect(0, 0, 80, 45)).setTo(0);
  ASSERT_TRUE(a->SetExclusionMask(mask).has_value());
  EXPECT_TRUE(a->HasExclusion());
  auto r = a->Analyze(block);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Stats.Foreground, 0);
  EXPECT_EQ(r->Score, 0);

  // The exclusion survives a reset.
  ASSERT_TRUE(a->Reset().has_value());
  EXPECT_TRUE(a->HasExclusion());

  // Refused types clear the exclusion.
  for (int type : {CV_32FC1, CV_8UC3, CV_16UC1}) {
    // Set again in each round, so that it is the refused matrix that clears it and not the round
    // before.
    ASSERT_TRUE(a->SetExclusionMask(mask).has_value());
    auto st = a->SetExclusionMask(cv::Mat(kH, kW, type, cv::Scalar(0)));
    ASSERT_FALSE(st.has_value()) << type;
    EXPECT_NE(st.error().message().find("8-bit single-channel"), std::string::npos);
    EXPECT_FALSE(a->HasExclusion()) << type;
  }
  ASSERT_TRUE(a->SetExclusionMask(mask).has_value());
  // An empty matrix is a valid way to clear the mask and gives no error.
  ASSERT_TRUE(a->SetExclusionMask(cv::Mat()).has_value());
  EXPECT_FALSE(a->HasExclusion());
}

TEST(MotionAnalyzerTest, FramesAndLifecycle) {
  auto a = NewMotionAnalyzer(AnalyzerConfig{});
  ASSERT_TRUE(a.has_value());
  auto& an = **a;
  // Frames of any size are resized; the first one of a model is all foreground.
  EXPECT_TRUE(an.Analyze(Texture(640, 360)).has_value());
  auto r = an.Analyze(Texture(kW, kH));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(an.Analyze(Texture(100, 50)).has_value());

  // OpenCV throws on an empty source, and Analyze turns the exception into an error value.
  auto empty = an.Analyze(cv::Mat());
  ASSERT_FALSE(empty.has_value());
  // Searching backwards from position 0 can only match at the start, so this tests the prefix.
  EXPECT_EQ(empty.error().message().rfind("resize: ", 0), 0u) << empty.error();
  // The size is right, so only the type can be at fault: the resize puts its output in a new
  // three-channel matrix, and Analyze notices that it left the working buffer.
  auto colour = an.Analyze(cv::Mat(kH, kW, CV_8UC3, cv::Scalar(1, 2, 3)));
  ASSERT_FALSE(colour.has_value());
  EXPECT_EQ(colour.error().message().rfind("frame data: ", 0), 0u) << colour.error();

  // Reset: a new model, whose first frame is foreground everywhere again.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(an.Analyze(Texture()).has_value());
  ASSERT_TRUE(an.Reset().has_value());
  r = an.Analyze(Texture());
  ASSERT_TRUE(r.has_value());
  // The model had learned this very texture, so a foreground of exactly 1 proves that nothing of
  // it is left.
  EXPECT_EQ(r->Stats.Foreground, 1);

  an.Close();
  auto closed = an.Analyze(Texture());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "mog2 apply: mog2: closed");
  // A second Close, with the destructor's call still to come, must do nothing.
  an.Close();
}

TEST(ExclusionMaskFromZonesTest, DrawsCellsWithTheFarCorner) {
  // Cells are 20 x 11.25 pixels. The first zone runs from (0, 0) to (20, 11). The second starts at
  // (300, 168), from 168.75 cut down, and would end at column 360, beyond the image.
  const std::vector<ExclusionZone> zones{{0, 0, 1, 1}, {15, 15, 3, 3}};
  auto mask = ExclusionMaskFromZones(zones, 16, 16, kW, kH);
  ASSERT_TRUE(mask.has_value()) << mask.error();
  ASSERT_EQ(mask->type(), CV_8UC1);
  ASSERT_EQ(mask->size(), cv::Size(kW, kH));
  // The loops include row 11 and column 20, since the far corner is drawn too.
  for (int y = 0; y <= 11; ++y) {
    for (int x = 0; x <= 20; ++x) EXPECT_EQ(mask->at<uint8_t>(y, x), 0) << x << "," << y;
  }
  EXPECT_EQ(mask->at<uint8_t>(5, 30), 255);
  EXPECT_EQ(mask->at<uint8_t>(20, 5), 255);
  // The zone past the grid's edge is cut at the image.
  EXPECT_EQ(mask->at<uint8_t>(kH - 1, kW - 1), 0);
  // Just inside the second zone, while the next check lies just outside it.
  EXPECT_EQ(mask->at<uint8_t>(170, 301), 0);
  EXPECT_EQ(mask->at<uint8_t>(150, 290), 255);

  auto none = ExclusionMaskFromZones({}, 16, 16, kW, kH);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(cv::countNonZero(*none), kW * kH);
}

TEST(ExclusionMaskFromZonesTest, RefusesOutOfRange) {
  struct Case {
    const char* name;
    std::vector<ExclusionZone> zones;
    int grid_w, grid_h, w, h;
  };
  // The first three cases have no zones, so only the size checks can refuse them. The others fail
  // on the scaled corners: INT_MAX x 20 does not fit, and 1 + INT_MAX would already overflow as an
  // int.
  const Case cases[] = {
      {"grid width 0", {}, 0, 16, kW, kH},
      {"negative grid height", {}, 16, -1, kW, kH},
      {"mask width 0", {}, 16, 16, 0, kH},
      {"zone x beyond 32-bit pixels", {{INT_MAX, 0, 1, 1}}, 16, 16, kW, kH},
      {"zone width overflowing", {{1, 0, INT_MAX, 1}}, 16, 16, kW, kH},
      {"zone far above", {{0, INT_MIN, 1, 1}}, 16, 16, kW, kH},
  };
  for (const auto& c : cases) {
    auto mask = ExclusionMaskFromZones(c.zones, c.grid_w, c.grid_h, c.w, c.h);
    ASSERT_FALSE(mask.has_value()) << c.name;
    EXPECT_NE(mask.error().message().find("out of range"), std::string::npos) << c.name;
  }
  // Inside 32-bit coordinates, far-away zones are simply cut away.
  auto far =
      ExclusionMaskFromZones(std::vector<ExclusionZone>{{-1000, -1000, 10, 10}}, 16, 16, kW, kH);
  // The corner at -1000 x 20 = -20000 fits in an int. After cutting at the image nothing is left,
  // so the zone is skipped without an error.
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(cv::countNonZero(*far), kW * kH);
}

}  // namespace
}  // namespace tamblo::mog2
