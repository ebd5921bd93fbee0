#include "hub/mog2/motion_math.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace tamblo::mog2 {

MeanStdDev MaskedMeanStdDev(std::span<const int16_t> values, std::span<const uint8_t> mask) {
  const size_t n = std::min(values.size(), mask.size());
  int64_t count = 0;
  double sum = 0;
  double sum_sq = 0;
  for (size_t i = 0; i < n; ++i) {
    if (mask[i] == 0) continue;
    const double v = values[i];
    ++count;
    sum += v;
    sum_sq += v * v;
  }
  if (count == 0) return {};
  const double mean = sum / static_cast<double>(count);
  const double variance = std::max(0.0, sum_sq / static_cast<double>(count) - mean * mean);
  return {count, mean, std::sqrt(variance)};
}

double PearsonFromSums(int64_t n, double sum_a, double sum_b, double sum_aa, double sum_bb,
                       double sum_ab, double flat_floor) {
  if (n == 0) return 0;
  const double count = static_cast<double>(n);
  const double mean_a = sum_a / count;
  const double mean_b = sum_b / count;
  const double std_a = std::sqrt(std::max(0.0, sum_aa / count - mean_a * mean_a));
  const double std_b = std::sqrt(std::max(0.0, sum_bb / count - mean_b * mean_b));
  const bool flat_a = std_a < flat_floor;
  const bool flat_b = std_b < flat_floor;
  if (flat_a && flat_b) return 1;
  if (flat_a || flat_b) return 0;
  return (sum_ab / count - mean_a * mean_b) / (std_a * std_b);
}

double PearsonF32(std::span<const float> a, std::span<const float> b, double flat_floor) {
  const size_t n = std::min(a.size(), b.size());
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = a[i];
    const double y = b[i];
    sa += x;
    sb += y;
    saa += x * x;
    sbb += y * y;
    sab += x * y;
  }
  return PearsonFromSums(static_cast<int64_t>(n), sa, sb, saa, sbb, sab, flat_floor);
}

double ShiftedMaskedPearsonBest(std::span<const float> a, std::span<const float> b,
                                std::span<const uint8_t> mask, double flat_floor, int width,
                                int height, int radius) {
  double best = -1;
  if (width <= 0 || height <= 0) return best;
  const size_t area = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (a.size() < area || b.size() < area || mask.size() < area) return best;
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const int overlap_w = width - std::abs(dx);
      const int overlap_h = height - std::abs(dy);
      if (overlap_w <= 0 || overlap_h <= 0) continue;
      const int ax = std::max(dx, 0), ay = std::max(dy, 0);
      const int bx = std::max(-dx, 0), by = std::max(-dy, 0);
      int64_t n = 0;
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (int y = 0; y < overlap_h; ++y) {
        const size_t a_row = static_cast<size_t>(y + ay) * width + ax;
        const size_t b_row = static_cast<size_t>(y + by) * width + bx;
        for (int x = 0; x < overlap_w; ++x) {
          if (mask[a_row + x] == 0) continue;
          const double va = a[a_row + x];
          const double vb = b[b_row + x];
          ++n;
          sa += va;
          sb += vb;
          saa += va * va;
          sbb += vb * vb;
          sab += va * vb;
        }
      }
      const double r = PearsonFromSums(n, sa, sb, saa, sbb, sab, flat_floor);
      if (r > best) best = r;
    }
  }
  return best;
}

std::vector<uint8_t> CropBytes(std::span<const uint8_t> bytes, int stride, int left, int top,
                               int width, int height) {
  std::vector<uint8_t> out;
  if (width <= 0 || height <= 0) return out;
  out.reserve(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const auto start = bytes.begin() + static_cast<ptrdiff_t>(top + y) * stride + left;
    out.insert(out.end(), start, start + width);
  }
  return out;
}

double StdDevF32(std::span<const float> values) {
  if (values.empty()) return 0;
  double sum = 0, sum_sq = 0;
  for (float v : values) {
    sum += v;
    sum_sq += static_cast<double>(v) * v;
  }
  const double n = static_cast<double>(values.size());
  const double mean = sum / n;
  return std::sqrt(std::max(0.0, sum_sq / n - mean * mean));
}

int MedianDifference(std::span<const uint8_t> frame, std::span<const uint8_t> background) {
  const size_t n = std::min(frame.size(), background.size());
  if (n == 0) return 0;
  std::array<uint32_t, 511> bins{};
  for (size_t i = 0; i < n; ++i) ++bins[static_cast<int>(background[i]) - frame[i] + 255];
  uint64_t running = 0;
  for (int bin = 0; bin < 511; ++bin) {
    running += bins[bin];
    if (2 * running >= n) return bin - 255;
  }
  return 255;
}

}  // namespace tamblo::mog2
