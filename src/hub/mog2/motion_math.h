// Numeric helpers of the motion analyser (all sums in double precision). Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tamblo::mog2 {

struct MeanStdDev {
  int64_t n = 0;
  double mean = 0;
  double stddev = 0;  // population
};

// Count, mean and population standard deviation of values where mask is non-zero (over the
// shorter of the two lengths). No such position gives (0, 0, 0).
MeanStdDev MaskedMeanStdDev(std::span<const int16_t> values, std::span<const uint8_t> mask);

// Pearson correlation from sums. 0 for n = 0; 1 when both deviations are below flat_floor, 0
// when exactly one is.
double PearsonFromSums(int64_t n, double sum_a, double sum_b, double sum_aa, double sum_bb,
                       double sum_ab, double flat_floor);

// Pearson correlation of the first min(len) elements.
double PearsonF32(std::span<const float> a, std::span<const float> b, double flat_floor);

// Best correlation of a against b (both width x height) over every shift in [-radius, radius] on
// each axis, counting positions where mask (at the a-position) is non-zero. Starts from -1.
double ShiftedMaskedPearsonBest(std::span<const float> a, std::span<const float> b,
                                std::span<const uint8_t> mask, double flat_floor, int width,
                                int height, int radius);

namespace internal {

// The vector code ShiftedMaskedPearsonBest sums the shifts with: the widest this processor runs,
// or the portable one every x86-64 processor runs. Both give the same bits.
enum class ShiftSumCode { kWidest, kPortable };

// ShiftedMaskedPearsonBest through the given code.
double ShiftedMaskedPearsonBestWith(ShiftSumCode code, std::span<const float> a,
                                    std::span<const float> b, std::span<const uint8_t> mask,
                                    double flat_floor, int width, int height, int radius);

// True when kWidest is wider than kPortable on this processor.
bool HasWideShiftSums();

}  // namespace internal

// The rows of the rectangle (left, top, width x height) of an image with the given row stride.
std::vector<uint8_t> CropBytes(std::span<const uint8_t> bytes, int stride, int left, int top,
                               int width, int height);

// Population standard deviation; 0 for an empty list.
double StdDevF32(std::span<const float> values);

// Adds shift to every pixel, each sum cut to [0, 255].
void AddSaturated(std::span<uint8_t> pixels, int shift);

// Median of (background - frame) over the pixels via a 511-bin histogram; 0 for no pixels. The
// lower of the two middle values for an even count.
int MedianDifference(std::span<const uint8_t> frame, std::span<const uint8_t> background);

}  // namespace tamblo::mog2
