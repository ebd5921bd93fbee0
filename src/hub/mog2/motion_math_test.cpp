#include "hub/mog2/motion_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <vector>

namespace tamblo::mog2 {
namespace {

// The best shifted correlation the plain way: one shift after another, each summing the masked
// positions in row order.
double ReferenceShiftedBest(const std::vector<float>& a, const std::vector<float>& b,
                            const std::vector<uint8_t>& mask, double floor, int width, int height,
                            int radius) {
  double best = -1;
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const int ow = width - std::abs(dx), oh = height - std::abs(dy);
      if (ow <= 0 || oh <= 0) continue;
      int64_t n = 0;
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
          const size_t ai = static_cast<size_t>(y + std::max(dy, 0)) * width + x + std::max(dx, 0);
          const size_t bi =
              static_cast<size_t>(y + std::max(-dy, 0)) * width + x + std::max(-dx, 0);
          if (mask[ai] == 0) continue;
          const double va = a[ai], vb = b[bi];
          ++n;
          sa += va;
          sb += vb;
          saa += va * va;
          sbb += vb * vb;
          sab += va * vb;
        }
      }
      best = std::max(best, PearsonFromSums(n, sa, sb, saa, sbb, sab, floor));
    }
  }
  return best;
}

// Every path of the shifted sums against the shift-by-shift loop: the window sums of a taken
// from running totals (gradient-like values, each a multiple of 2^-23), the direct sums where
// running totals would not be exact (values off that grid, or totals past 2^53 of its steps), and
// the wide and the portable vector code for the products.
TEST(ShiftedMaskedPearsonBestTest, SameBitsAsShiftByShiftSums) {
  enum class Values { kGradient, kFine, kHuge };
  struct Case {
    int width, height, radius;
    double mask_share;  // of non-zero mask bytes
    bool related;       // b is a shifted, scaled copy of a
    Values values = Values::kGradient;
  };
  const std::vector<Case> cases{
      {320, 180, 3, 1.0, true},
      {320, 180, 3, 0.6, true},
      {320, 180, 3, 0.3, false},
      {97, 41, 2, 0.8, true},
      {7, 5, 3, 1.0, true},
      {4, 9, 6, 0.5, false},
      {1, 1, 0, 1.0, true},
      {33, 2, 1, 0.9, true},
      {40, 30, 0, 0.7, true},
      {60, 50, 9, 0.9, true},
      {19, 11, 4, 0.8, true},
      {320, 180, 3, 0.9, true, Values::kFine},
      {41, 23, 2, 0.7, false, Values::kFine},
      {64, 48, 3, 1.0, true, Values::kHuge},
  };
  std::vector<internal::ShiftSumCode> codes{internal::ShiftSumCode::kPortable};
  if (internal::HasWideShiftSums()) codes.push_back(internal::ShiftSumCode::kWidest);
  cv::RNG rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " r" << c.radius << " values "
                                    << static_cast<int>(c.values));
    const size_t area = static_cast<size_t>(c.width) * c.height;
    std::vector<float> a(area), b(area);
    std::vector<uint8_t> mask(area);
    for (size_t i = 0; i < area; ++i) {
      // Gradient-like values: 0 or a square root of an integer sum of squares.
      const int gx = rng.uniform(-300, 300), gy = rng.uniform(-300, 300);
      a[i] = rng.uniform(0, 10) == 0 ? 0.f : std::sqrt(static_cast<float>(gx * gx + gy * gy));
      // Off the grid: fine values among coarse ones; past the bound: huge among small ones. Both
      // make the order of the additions show in the sums' last bits.
      if (c.values == Values::kFine && i % 3 == 0) a[i] *= 1e-6f;
      if (c.values == Values::kHuge && i % 2 == 0) a[i] *= 0x1p+40f;
      mask[i] =
          rng.uniform(0.0, 1.0) < c.mask_share ? static_cast<uint8_t>(rng.uniform(1, 256)) : 0;
    }
    for (size_t i = 0; i < area; ++i) {
      const size_t from = (i + 1 + c.width) % area;
      b[i] = c.related ? a[from] * 1.7f + static_cast<float>(rng.uniform(0, 3))
                       : static_cast<float>(rng.uniform(0.0, 900.0));
    }
    const double want = ReferenceShiftedBest(a, b, mask, 0.001, c.width, c.height, c.radius);
    EXPECT_EQ(ShiftedMaskedPearsonBest(a, b, mask, 0.001, c.width, c.height, c.radius), want);
    for (const auto code : codes) {
      EXPECT_EQ(internal::ShiftedMaskedPearsonBestWith(code, a, b, mask, 0.001, c.width, c.height,
                                                       c.radius),
                want)
          << "code " << static_cast<int>(code);
    }
  }
}

TEST(AddSaturatedTest, EveryShiftAndLengthCutAtBothEnds) {
  cv::RNG rng(9);
  for (size_t n : {0, 1, 15, 16, 17, 33, 1000}) {
    std::vector<uint8_t> start(n);
    for (auto& px : start) px = static_cast<uint8_t>(rng.uniform(0, 256));
    if (n > 2) start[0] = 0, start[1] = 255;
    for (int shift : {0, 1, -1, 40, -40, 254, -254, 255, -255, 256, -256, 1000, -1000}) {
      SCOPED_TRACE(testing::Message() << n << " pixels, shift " << shift);
      std::vector<uint8_t> want(start);
      for (auto& px : want) px = static_cast<uint8_t>(std::clamp(px + shift, 0, 255));
      std::vector<uint8_t> got(start);
      AddSaturated(got, shift);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(MedianDifferenceTest, LowerMedianOfEveryLengthAndSpread) {
  cv::RNG rng(5);
  for (size_t n : {1, 2, 3, 4, 5, 6, 7, 9, 64, 1001, 57600}) {
    for (int spread : {0, 3, 255}) {
      SCOPED_TRACE(testing::Message() << n << " pixels, spread " << spread);
      std::vector<uint8_t> frame(n), background(n);
      std::vector<int> diffs(n);
      for (size_t i = 0; i < n; ++i) {
        frame[i] = static_cast<uint8_t>(rng.uniform(0, 256));
        const int d = rng.uniform(-spread, spread + 1) + (spread == 255 ? 0 : 40);
        background[i] = static_cast<uint8_t>(std::clamp(frame[i] + d, 0, 255));
        diffs[i] = static_cast<int>(background[i]) - frame[i];
      }
      std::sort(diffs.begin(), diffs.end());
      EXPECT_EQ(MedianDifference(frame, background), diffs[(n - 1) / 2]);
    }
  }
}

}  // namespace
}  // namespace tamblo::mog2
