/*
 * Compares GaussianMixture with OpenCV's subtractor, reached through MOG2, and its scalar update
 * with its vector update. Both models of a pair get the same generated frames at the same rates,
 * so the first differing mask, mode plane or background ends the test: later frames build on the
 * earlier state and would only repeat the difference. Scenes come from fixed random seeds, which
 * makes a failing frame number reproducible. The remaining tests cover handing out the background
 * buffer, starting afresh and refused sizes.
 */
#include "hub/mog2/gaussian_mixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "hub/mog2/mog2.h"

namespace tamblo::mog2 {
namespace {

// Frames of a textured scene with sensor noise, brightness steps, a moving block, a cut to pure
// noise and back: every kind of mode update (fit, new mode, replaced mode, pruning, reordering).
cv::Mat SceneFrame(cv::RNG& rng, const cv::Mat& texture, int i) {
  // Signed 16-bit sums keep negative noise and values above 255 until the final conversion
  // saturates them: 240 + 70 = 310 becomes 255 instead of wrapping to 54.
  cv::Mat noise(texture.size(), CV_16SC1);
  rng.fill(noise, cv::RNG::NORMAL, 0, 3 + i % 4);
  cv::Mat frame;
  texture.convertTo(frame, CV_16SC1);
  frame += noise;
  if (i >= 12 && i < 20) frame += 70;
  if (i % 9 == 4) frame += 9;
  // Frames 26 to 28 lose the texture entirely, so the learned modes stop fitting and must come
  // back afterwards.
  if (i >= 26 && i < 29) rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  cv::Mat out;
  frame.convertTo(out, CV_8UC1);
  // The block moves 5 pixels a frame, and the modulo keeps its 12 columns inside: with 64 columns,
  // frame 11 gives 55 % 52 = 3. The texture must therefore be wider than 12. Odd frames paint it
  // bright and even ones black.
  out(cv::Rect((i * 5) % (texture.cols - 12), texture.rows / 3, 12, 12)).setTo(i % 2 ? 250 : 0);
  return out;
}

TEST(GaussianMixtureTest, MatchesOpenCvMaskAndBackgroundEveryFrame) {
  struct Case {
    std::string name;
    int history;
    double var_threshold;
    int width, height;
    std::vector<double> rates;  // cycled, one per frame
    int frames;
    int background_every = 1;  // frames applied per look at the background
  };
  // The rate of 1.0 in "restart" comes up on each eighth frame and starts the model afresh in
  // mid-scene. 97 x 41 = 3977 pixels leaves one pixel beyond the 497 whole blocks of eight.
  const std::vector<Case> cases{
      {"default", 500, 16, 320, 180, {-1}, 60},
      {"relearn", 500, 16, 320, 180, {-1, -1, 0.02, -1, 0}, 60},
      {"short history", 7, 9, 97, 41, {-1}, 70},
      {"fixed rates", 50, 25, 64, 48, {0.5, 0.01, 0.2, 0, 0.9}, 50},
      {"restart", 500, 16, 64, 48, {-1, -1, -1, -1, -1, -1, -1, 1.0}, 40},
      {"relearn, background now and then", 500, 16, 320, 180, {-1, 0.02, -1, -1, 0.02}, 40, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shadow detection is off because GaussianMixture reproduces only the masks without shadows.
    auto reference = MOG2::New(c.history, false, c.var_threshold);
    ASSERT_TRUE(reference.has_value());
    GaussianMixture model(c.history, c.var_threshold);
    EXPECT_FALSE(model.HasBackground());
    cv::RNG rng(3);
    cv::Mat texture(c.height, c.width, CV_8UC1);
    rng.fill(texture, cv::RNG::NORMAL, 110, 30);
    const size_t area = static_cast<size_t>(c.width) * c.height;
    std::vector<uint8_t> want_mask(area), got_mask(area), want_bg(area);
    for (int i = 0; i < c.frames; ++i) {
      const cv::Mat frame = SceneFrame(rng, texture, i);
      // The span relies on a freshly allocated cv::Mat having no row padding, and on frame
      // outliving both Apply calls.
      const std::span<const uint8_t> bytes(frame.data, area);
      const double rate = c.rates[i % c.rates.size()];
      ASSERT_TRUE(reference->Apply(bytes, c.width, c.height, rate, want_mask));
      ASSERT_TRUE(model.Apply(bytes, c.width, c.height, rate, got_mask));
      ASSERT_EQ(got_mask, want_mask) << "mask of frame " << i;
      // With background_every = 3 only frames 2, 5, 8 and so on are looked at, so an estimate must
      // be right after several updates went by without one.
      if ((i + 1) % c.background_every != 0) continue;
      auto has = reference->Background(want_bg, c.width, c.height);
      // The outer value says that the call succeeded, the inner one that a background was there to
      // copy; want_bg is filled only when both hold.
      ASSERT_TRUE(has.has_value() && *has);
      ASSERT_TRUE(model.HasBackground());
      const std::vector<uint8_t> got_bg(model.Background().begin(), model.Background().end());
      ASSERT_EQ(got_bg, want_bg) << "background of frame " << i;
    }
  }
}

// A frame of one of the generated scenes: pure noise, a light change (a step up, a ramp down, a
// flicker), or blocks moving across a noisy texture.
cv::Mat GeneratedFrame(const std::string& scene, cv::RNG& rng, const cv::Mat& texture, int i) {
  // A scene name other than "noise", "light" or "moving" would give just the texture with sensor
  // noise.
  cv::Mat frame(texture.size(), CV_16SC1);
  if (scene == "noise") {
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  } else {
    rng.fill(frame, cv::RNG::NORMAL, 0, 2 + i % 5);
    cv::Mat base;
    texture.convertTo(base, CV_16SC1);
    frame += base;
    if (scene == "light") {
      if (i >= 10 && i < 25) frame += 60;
      // The ramp starts at 0 on frame 25, just as the step of 60 ends, and reaches 4 x 54 = 216 on
      // frame 79, which pushes most pixels to a saturated 0.
      if (i >= 25) frame -= 4 * (i - 25);
      if (i % 7 == 3) frame += 20;
    }
  }
  cv::Mat out;
  frame.convertTo(out, CV_8UC1);
  if (scene == "moving") {
    for (int b = 0; b < 3; ++b) {
      // The blocks are 5, 9 and 13 pixels wide and move 3, 5 and 7 pixels a frame. The modulo
      // keeps each one whole inside the frame: for b = 2, i = 10 and 64 columns, x is 104 % 51 =
      // 2. Both sides of the texture must exceed 13.
      const int size = 5 + 4 * b;
      const int x = (i * (3 + 2 * b) + 17 * b) % (texture.cols - size);
      const int y = (b * texture.rows / 3 + i) % (texture.rows - size);
      out(cv::Rect(x, y, size, size)).setTo(b == 1 ? 10 : 245);
    }
  }
  return out;
}

TEST(GaussianMixtureTest, ScalarAndVectorKernelsKeepTheSameBits) {
  // Without AVX2, kVector runs the scalar code, and the test would compare that code with itself.
  if (!GaussianMixture::HasVectorKernel()) GTEST_SKIP() << "no vector kernel on this CPU";
  struct Case {
    std::string scene;
    int width, height;          // areas that are and are not whole blocks of eight
    std::vector<double> rates;  // cycled, one per frame
    int frames;
    int background_every = 1;  // frames applied per look at the background
  };
  // The uneven sizes each leave one pixel after the whole blocks, such as 37 x 13 = 481 = 60 x 8 +
  // 1, so the end of the frame is covered as well as the eight-pixel step.
  const std::vector<Case> cases{
      {"noise", 320, 180, {-1}, 40},
      {"noise", 37, 13, {-1, 0.02, 0, 0.5}, 60},
      {"light", 320, 180, {-1, -1, 0.02, -1}, 60, 2},
      {"light", 61, 29, {-1, 0.02}, 80},
      {"moving", 320, 180, {-1}, 70},
      {"moving", 97, 41, {-1, -1, -1, 0.02, 0, 0.9, 0.01}, 70, 3},
      {"moving", 64, 48, {-1, -1, -1, -1, -1, 1.0}, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    GaussianMixture scalar(500, 16, GaussianMixture::Kernel::kScalar);
    GaussianMixture vector(500, 16, GaussianMixture::Kernel::kVector);
    cv::RNG rng(11);
    cv::Mat texture(c.height, c.width, CV_8UC1);
    rng.fill(texture, cv::RNG::NORMAL, 120, 35);
    const size_t area = static_cast<size_t>(c.width) * c.height;
    std::vector<uint8_t> scalar_mask(area), vector_mask(area);
    for (int i = 0; i < c.frames; ++i) {
      const cv::Mat frame = GeneratedFrame(c.scene, rng, texture, i);
      const std::span<const uint8_t> bytes(frame.data, area);
      const double rate = c.rates[i % c.rates.size()];
      ASSERT_TRUE(scalar.Apply(bytes, c.width, c.height, rate, scalar_mask));
      ASSERT_TRUE(vector.Apply(bytes, c.width, c.height, rate, vector_mask));
      ASSERT_EQ(vector_mask, scalar_mask) << "mask of frame " << i;
      // The spans view the models' own storage, so they are taken again after each Apply.
      const auto want = scalar.ModeState(), got = vector.ModeState();
      ASSERT_EQ(got.size(), want.size());
      // Comparing bytes is stricter than comparing floats, which would accept 0.0 for -0.0. It
      // also covers the padding lanes of the last block. The size check above keeps the read in
      // bounds.
      ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size_bytes()), 0)
          << "modes of frame " << i;
      ASSERT_TRUE(std::ranges::equal(vector.ModesInUse(), scalar.ModesInUse()))
          << "mode counts of frame " << i;
      if ((i + 1) % c.background_every != 0) continue;
      ASSERT_TRUE(std::ranges::equal(vector.Background(), scalar.Background()))
          << "background of frame " << i;
    }
  }
}

// Two models with the same kernel see the same frames; one gives its estimate away by swapping
// buffers, the other is only read. A trace of the swapped-in buffer would show as a difference
// between them.
TEST(GaussianMixtureTest, TakenBackgroundIsTheEstimateAndLeavesTheModelAsBefore) {
  // The buffer handed in changes between sizes and holds stale bytes: neither may reach the
  // estimate the model gives afterwards, nor its next updates.
  constexpr int kWidth = 61, kHeight = 29;
  constexpr size_t kArea = static_cast<size_t>(kWidth) * kHeight;
  for (const auto kernel : {GaussianMixture::Kernel::kScalar, GaussianMixture::Kernel::kVector}) {
    SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(kernel));
    GaussianMixture taking(500, 16, kernel), looking(500, 16, kernel);
    cv::RNG rng(3);
    cv::Mat texture(kHeight, kWidth, CV_8UC1);
    rng.fill(texture, cv::RNG::NORMAL, 120, 35);
    std::vector<uint8_t> taking_mask(kArea), looking_mask(kArea), taken;
    for (int i = 0; i < 40; ++i) {
      const cv::Mat frame = GeneratedFrame("light", rng, texture, i);
      const std::span<const uint8_t> bytes(frame.data, kArea);
      ASSERT_TRUE(taking.Apply(bytes, kWidth, kHeight, -1, taking_mask));
      ASSERT_TRUE(looking.Apply(bytes, kWidth, kHeight, -1, looking_mask));
      ASSERT_EQ(taking_mask, looking_mask) << "mask of frame " << i;
      if (i % 3 == 2) continue;  // some frames are applied without a look
      // Frames 0, 10 and 30 hand in 3 bytes, frames 15 and 25 hand in 1769 + 7 = 1776. On the
      // other frames that take, the buffer is the one the previous take swapped out of the model.
      if (i % 5 == 0) taken.assign(i % 2 ? kArea + 7 : 3, static_cast<uint8_t>(i));
      taking.TakeBackground(taken);
      ASSERT_TRUE(std::ranges::equal(taken, looking.Background())) << "taken at frame " << i;
      // The model now holds the handed-in buffer and must work the estimate out again. On the
      // other frames the next Apply follows the take directly, which covers that order too.
      if (i % 4 == 0) {
        ASSERT_TRUE(std::ranges::equal(taking.Background(), looking.Background()))
            << "background after the take at frame " << i;
      }
    }
  }
}

TEST(GaussianMixtureTest, SizeChangeAndClearStartAfresh) {
  GaussianMixture model(500, 16);
  std::vector<uint8_t> small(16 * 8, 100), mask(16 * 8);
  ASSERT_TRUE(model.Apply(small, 16, 8, -1, mask));
  ASSERT_TRUE(model.Apply(small, 16, 8, -1, mask));
  // The second identical frame fits the mode that the first one created, so no pixel is
  // foreground.
  EXPECT_EQ(mask, std::vector<uint8_t>(mask.size(), 0));
  std::vector<uint8_t> big(32 * 8, 100), big_mask(32 * 8);
  ASSERT_TRUE(model.Apply(big, 32, 8, -1, big_mask));
  EXPECT_EQ(big_mask, std::vector<uint8_t>(big_mask.size(), 255));  // a first frame again
  EXPECT_EQ(model.Background().size(), big.size());
  model.Clear();
  EXPECT_FALSE(model.HasBackground());
  EXPECT_TRUE(model.Background().empty());
  ASSERT_TRUE(model.Apply(big, 32, 8, -1, big_mask));
  EXPECT_EQ(big_mask, std::vector<uint8_t>(big_mask.size(), 255));
}

TEST(GaussianMixtureTest, RefusesWrongSizesWithoutChange) {
  GaussianMixture model(500, 16);
  std::vector<uint8_t> frame(8 * 4, 50), mask(8 * 4), short_mask(8 * 4 - 1);
  // In turn: a mask one byte short, a zero width, a negative height, and 7 x 4 = 28 pixels against
  // buffers of 32 bytes.
  for (auto [w, h, m] :
       {std::tuple{8, 4, &short_mask}, {0, 4, &mask}, {8, -1, &mask}, {7, 4, &mask}}) {
    auto st = model.Apply(frame, w, h, -1, *m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "mog2: buffer size mismatch");
  }
  // A refused call must not count as a frame, or the model would claim a background it never
  // learned.
  EXPECT_FALSE(model.HasBackground());
}

}  // namespace
}  // namespace tamblo::mog2
