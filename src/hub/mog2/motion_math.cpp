#include "hub/mog2/motion_math.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

namespace {

// Two doubles side by side: the sums of two horizontal shifts advance together. Each lane is
// still one shift's own chain of additions in row order, so every sum has the bits of a
// shift-by-shift loop.
typedef double Double2 __attribute__((vector_size(16)));

// The sums of every horizontal shift for one vertical shift. Lane k holds the shift dx = radius -
// k, that is b is read at column x - radius + k for a at column x. One pair more than needed,
// so that two pairs can always be read together.
struct RowShiftSums {
  explicit RowShiftSums(int pairs)
      : n(2 * (pairs + 1)),
        sa(pairs + 1),
        sb(pairs + 1),
        saa(pairs + 1),
        sbb(pairs + 1),
        sab(pairs + 1) {}

  void Clear() {
    std::fill(n.begin(), n.end(), 0);
    for (auto* v : {&sa, &sb, &saa, &sbb, &sab}) std::fill(v->begin(), v->end(), Double2{0, 0});
  }

  std::vector<int64_t> n;
  std::vector<Double2> sa, sb, saa, sbb, sab;

  static double& Lane(std::vector<Double2>& v, int k) {
    return reinterpret_cast<double*>(v.data())[k];
  }

  // Adds the a-position with value va to the lanes [first, last].
  void AddScalar(double va, const float* b_row, int x, int radius, int first, int last) {
    for (int k = first; k <= last; ++k) {
      const double vb = b_row[x - radius + k];
      ++n[k];
      Lane(sa, k) += va;
      Lane(sb, k) += vb;
      Lane(saa, k) += va * va;
      Lane(sbb, k) += vb * vb;
      Lane(sab, k) += va * vb;
    }
  }
};

// Every sum of every shift summed directly, five per shift.
double DirectShiftedBest(std::span<const float> a, std::span<const float> b,
                         std::span<const uint8_t> mask, double flat_floor, int width, int height,
                         int radius) {
  double best = -1;
  // For one vertical shift, every a-position of a row adds to each horizontal shift that keeps
  // its b-position inside the row: the same positions, in the same order, as shift by shift (a
  // masked-out position adds nothing in either). Inside the row the shifts go through it two
  // pairs at a time, their sums held in registers; each shift still takes the row's positions
  // left to right.
  const int lanes = 2 * radius + 1;
  const int pairs = (lanes + 1) / 2;
  RowShiftSums sums(pairs);
  for (int dy = -radius; dy <= radius; ++dy) {
    const int overlap_h = height - std::abs(dy);
    if (overlap_h <= 0) continue;
    sums.Clear();
    const int ay = std::max(dy, 0), by = std::max(-dy, 0);
    // Columns whose shifts all stay in the row, padding lane included.
    const int inner_first = radius;
    const int inner_end = width - radius - (lanes % 2 == 1 ? 1 : 0);
    const bool has_inner = inner_first < inner_end;
    for (int y = 0; y < overlap_h; ++y) {
      const float* a_row = a.data() + static_cast<size_t>(y + ay) * width;
      const float* b_row = b.data() + static_cast<size_t>(y + by) * width;
      const uint8_t* m_row = mask.data() + static_cast<size_t>(y + ay) * width;
      const auto edge = [&](int from, int to) {
        for (int x = from; x < to; ++x) {
          if (m_row[x] == 0) continue;
          // Lane k reads column x - radius + k: keep those inside [0, width).
          const int first = std::max(0, radius - x);
          const int last = std::min(lanes - 1, width - 1 - x + radius);
          sums.AddScalar(a_row[x], b_row, x, radius, first, last);
        }
      };
      if (!has_inner) {
        edge(0, width);
        continue;
      }
      edge(0, inner_first);
      int64_t inner_count = 0;
      for (int x = inner_first; x < inner_end; ++x) inner_count += m_row[x] != 0 ? 1 : 0;
      for (int k = 0; k < lanes; ++k) sums.n[k] += inner_count;
      for (int p = 0; p < pairs; p += 2) {
        const bool two = p + 1 < pairs;
        Double2 sa0 = sums.sa[p], sb0 = sums.sb[p], saa0 = sums.saa[p], sbb0 = sums.sbb[p],
                sab0 = sums.sab[p];
        Double2 sa1 = sums.sa[p + 1], sb1 = sums.sb[p + 1], saa1 = sums.saa[p + 1],
                sbb1 = sums.sbb[p + 1], sab1 = sums.sab[p + 1];
        const float* bp = b_row - radius + 2 * p;
        for (int x = inner_first; x < inner_end; ++x) {
          if (m_row[x] == 0) continue;
          const double va = a_row[x];
          const Double2 va2 = {va, va};
          const Double2 vaa2 = va2 * va2;
          const Double2 vb0 = {static_cast<double>(bp[x]), static_cast<double>(bp[x + 1])};
          sa0 += va2;
          sb0 += vb0;
          saa0 += vaa2;
          sbb0 += vb0 * vb0;
          sab0 += va2 * vb0;
          if (two) {
            const Double2 vb1 = {static_cast<double>(bp[x + 2]), static_cast<double>(bp[x + 3])};
            sa1 += va2;
            sb1 += vb1;
            saa1 += vaa2;
            sbb1 += vb1 * vb1;
            sab1 += va2 * vb1;
          }
        }
        sums.sa[p] = sa0, sums.sb[p] = sb0, sums.saa[p] = saa0, sums.sbb[p] = sbb0;
        sums.sab[p] = sab0;
        if (two) {
          sums.sa[p + 1] = sa1, sums.sb[p + 1] = sb1, sums.saa[p + 1] = saa1;
          sums.sbb[p + 1] = sbb1, sums.sab[p + 1] = sab1;
        }
      }
      edge(inner_end, width);
    }
    for (int dx = -radius; dx <= radius; ++dx) {
      if (width - std::abs(dx) <= 0) continue;
      const int k = radius - dx;
      const double r = PearsonFromSums(sums.n[k], sums.Lane(sums.sa, k), sums.Lane(sums.sb, k),
                                       sums.Lane(sums.saa, k), sums.Lane(sums.sbb, k),
                                       sums.Lane(sums.sab, k), flat_floor);
      if (r > best) best = r;
    }
  }
  return best;
}

// Running totals over the masked positions of an image, row after row, for each horizontal shift
// dx in [-radius, radius] (lane radius - dx): the count and sum of the values in the columns the
// shift keeps, [max(dx, 0), width + min(dx, 0)). Each value is a whole multiple of 2^-23 (every
// non-zero gradient magnitude of 8-bit images is at least 1, so it is). While their magnitudes
// add up to at most 2^30, every partial sum of such values is a multiple of 2^-23 below 2^30,
// exact in double, in any order: a window's sum from the totals then has the bits of its
// positions added one by one.
class ShiftTotals {
 public:
  // False when a masked value is off the grid or the magnitudes add up past 2^30: the totals are
  // then unusable. No mask counts every position.
  bool Build(const float* values, const uint8_t* mask, int width, int height, int radius) {
    lanes_ = 2 * radius + 1;
    const size_t size = static_cast<size_t>(height + 1) * lanes_;
    count_.assign(size, 0);
    sum_.assign(size, 0);
    row_count_.assign(height, 0);
    // Per row: the count and sum of the first and of the last j columns, j <= radius.
    std::vector<int64_t> head_n(radius + 1), tail_n(radius + 1);
    std::vector<double> head_s(radius + 1), tail_s(radius + 1);
    double magnitude = 0;
    for (int y = 0; y < height; ++y) {
      const float* row = values + static_cast<size_t>(y) * width;
      const uint8_t* m_row = mask == nullptr ? nullptr : mask + static_cast<size_t>(y) * width;
      const auto kept = [&](int x) { return m_row == nullptr || m_row[x] != 0; };
      int64_t n = 0;
      double sum = 0;
      for (int x = 0; x < width; ++x) {
        if (!kept(x)) continue;
        const double v = row[x];
        if (!OnGrid(v)) return false;
        magnitude += std::abs(v);
        ++n;
        sum += v;
      }
      // Rounding keeps a sum past the bound past it, so checking once a row is enough.
      if (!(magnitude <= kMaxSum)) return false;
      for (int j = 1; j <= radius; ++j) {
        // Columns j - 1 and width - j join the first and the last j columns.
        head_n[j] = head_n[j - 1], head_s[j] = head_s[j - 1];
        tail_n[j] = tail_n[j - 1], tail_s[j] = tail_s[j - 1];
        if (j - 1 < width && kept(j - 1)) ++head_n[j], head_s[j] += row[j - 1];
        if (width - j >= 0 && kept(width - j)) ++tail_n[j], tail_s[j] += row[width - j];
      }
      row_count_[y] = n;
      const size_t above = static_cast<size_t>(y) * lanes_, here = above + lanes_;
      for (int k = 0; k < lanes_; ++k) {
        const int dx = radius - k;
        int64_t kn = 0;  // nothing of the row when the shift keeps no column
        double ks = 0;
        if (std::abs(dx) < width) {
          kn = n - (dx > 0 ? head_n[dx] : tail_n[-dx]);
          ks = sum - (dx > 0 ? head_s[dx] : tail_s[-dx]);
        }
        count_[here + k] = count_[above + k] + kn;
        sum_[here + k] = sum_[above + k] + ks;
      }
    }
    return true;
  }

  // Over the rows [y0, y1), in the columns lane k keeps.
  int64_t Count(int k, int y0, int y1) const { return At(count_, k, y1) - At(count_, k, y0); }
  double Sum(int k, int y0, int y1) const { return At(sum_, k, y1) - At(sum_, k, y0); }
  // Masked positions of row y, every column.
  int64_t RowCount(int y) const { return row_count_[y]; }

 private:
  static constexpr double kMaxSum = 0x1p30;

  // A whole multiple of 2^-23: 0, any magnitude from 1 on, or a smaller one that scales to a
  // whole number.
  static bool OnGrid(double v) {
    const double magnitude = std::abs(v);
    if (v == 0 || magnitude >= 1) return true;
    if (!(magnitude < 1)) return false;  // not a number
    const double scaled = v * 0x1p23;
    return static_cast<double>(static_cast<int64_t>(scaled)) == scaled;
  }

  template <typename T>
  T At(const std::vector<T>& t, int k, int y) const {
    return t[static_cast<size_t>(y) * lanes_ + k];
  }

  int lanes_ = 0;
  std::vector<int64_t> count_;
  std::vector<double> sum_;
  std::vector<int64_t> row_count_;
};

// The sums of a vertical shift's horizontal shifts that pair a with b, lane k for dx = radius -
// k: sum of a^2, b, b^2 and a * b over the masked a-positions. `padded` lanes (a multiple of 2 x
// W, the lanes from 2 * radius + 1 on unused) are read and written.
struct ShiftProducts {
  double* saa;
  double* sb;
  double* sbb;
  double* sab;
};

// W doubles, and as many floats, side by side.
template <int W>
struct VectorsOf;
template <>
struct VectorsOf<2> {
  typedef double Lanes __attribute__((vector_size(16)));
  // The W floats from p, each made a double.
  static void Load(const float* p, Lanes* out) {
    typedef float Floats __attribute__((vector_size(8)));
    Floats f;
    std::memcpy(&f, p, sizeof f);
    *out = __builtin_convertvector(f, Lanes);
  }
};
template <>
struct VectorsOf<4> {
  typedef double Lanes __attribute__((vector_size(32)));
  // One conversion of four floats (the generic conversion takes them two by two). Inlined into
  // the AVX2 code only.
  __attribute__((target("avx2"))) static void Load(const float* p, Lanes* out) {
    *out = _mm256_cvtps_pd(_mm_loadu_ps(p));
  }
};

// Adds the rows [ay, ay + rows) of a, paired with the rows from by of b, to the sums (to the sums
// of b only with kSumB: otherwise they come from running totals). Inside a row the lanes go W at
// a time, two vectors of W per pass across the row; each lane still adds the row's positions left
// to right, one after another, as a shift-by-shift loop would.
template <int W, bool kSumB>
[[gnu::always_inline]] inline void AddShiftProducts(const float* a, const float* b,
                                                    const uint8_t* mask, int width, int rows,
                                                    int ay, int by, int radius, int padded,
                                                    ShiftProducts sums) {
  using Lanes = typename VectorsOf<W>::Lanes;
  const int lanes = 2 * radius + 1;
  // Columns whose padded lanes all read inside the row.
  const int inner_first = radius;
  const int inner_end = width + radius - padded + 1;
  const bool has_inner = inner_first < inner_end;
  for (int y = 0; y < rows; ++y) {
    const float* a_row = a + static_cast<size_t>(y + ay) * width;
    const float* b_row = b + static_cast<size_t>(y + by) * width;
    const uint8_t* m_row = mask + static_cast<size_t>(y + ay) * width;
    const auto edge = [&](int from, int to) {
      for (int x = from; x < to; ++x) {
        if (m_row[x] == 0) continue;
        const double va = a_row[x];
        // Lane k reads column x - radius + k: keep those inside [0, width).
        const int first = std::max(0, radius - x);
        const int last = std::min(lanes - 1, width - 1 - x + radius);
        for (int k = first; k <= last; ++k) {
          const double vb = b_row[x - radius + k];
          sums.saa[k] += va * va;
          if constexpr (kSumB) sums.sb[k] += vb;
          sums.sbb[k] += vb * vb;
          sums.sab[k] += va * vb;
        }
      }
    };
    if (!has_inner) {
      edge(0, width);
      continue;
    }
    edge(0, inner_first);
    for (int p = 0; p < padded; p += 2 * W) {
      Lanes saa0, sb0, sbb0, sab0, saa1, sb1, sbb1, sab1;
      std::memcpy(&saa0, sums.saa + p, sizeof saa0),
          std::memcpy(&saa1, sums.saa + p + W, sizeof saa1);
      std::memcpy(&sb0, sums.sb + p, sizeof sb0), std::memcpy(&sb1, sums.sb + p + W, sizeof sb1);
      std::memcpy(&sbb0, sums.sbb + p, sizeof sbb0),
          std::memcpy(&sbb1, sums.sbb + p + W, sizeof sbb1);
      std::memcpy(&sab0, sums.sab + p, sizeof sab0),
          std::memcpy(&sab1, sums.sab + p + W, sizeof sab1);
      const float* bp = b_row - radius + p;
      for (int x = inner_first; x < inner_end; ++x) {
        if (m_row[x] == 0) continue;
        const double va = a_row[x];
        const double vaa = va * va;
        Lanes vb0, vb1;
        VectorsOf<W>::Load(bp + x, &vb0);
        VectorsOf<W>::Load(bp + x + W, &vb1);
        saa0 += vaa;
        if constexpr (kSumB) sb0 += vb0;
        sbb0 += vb0 * vb0;
        sab0 += va * vb0;
        saa1 += vaa;
        if constexpr (kSumB) sb1 += vb1;
        sbb1 += vb1 * vb1;
        sab1 += va * vb1;
      }
      std::memcpy(sums.saa + p, &saa0, sizeof saa0),
          std::memcpy(sums.saa + p + W, &saa1, sizeof saa1);
      std::memcpy(sums.sb + p, &sb0, sizeof sb0), std::memcpy(sums.sb + p + W, &sb1, sizeof sb1);
      std::memcpy(sums.sbb + p, &sbb0, sizeof sbb0),
          std::memcpy(sums.sbb + p + W, &sbb1, sizeof sbb1);
      std::memcpy(sums.sab + p, &sab0, sizeof sab0),
          std::memcpy(sums.sab + p + W, &sab1, sizeof sab1);
    }
    edge(inner_end, width);
  }
}

// Two doubles per vector, which every x86-64 processor has.
constexpr int kPortableWidth = 2;
template <bool kSumB>
void AddShiftProductsPortable(const float* a, const float* b, const uint8_t* mask, int width,
                              int rows, int ay, int by, int radius, int padded,
                              ShiftProducts sums) {
  AddShiftProducts<kPortableWidth, kSumB>(a, b, mask, width, rows, ay, by, radius, padded, sums);
}

// Four doubles per vector. AVX2 brings no fused multiply-add, and the file is built without
// contracting a multiply and an add, so every product and sum is rounded as in the portable code.
constexpr int kWideWidth = 4;
template <bool kSumB>
__attribute__((target("avx2"))) void AddShiftProductsWide(const float* a, const float* b,
                                                          const uint8_t* mask, int width, int rows,
                                                          int ay, int by, int radius, int padded,
                                                          ShiftProducts sums) {
  AddShiftProducts<kWideWidth, kSumB>(a, b, mask, width, rows, ay, by, radius, padded, sums);
}

// The sum of b over the b-positions paired with masked a-positions, per lane.
// Exact in any order (b_totals holds, over every position of b), so it goes through whichever
// positions are fewer: the masked ones, adding, or the others, taking them off the total of the
// b-window. Rows with nothing to go through are skipped.
void PairedSumsOfB(const ShiftTotals& a_totals, const ShiftTotals& b_totals, const float* b,
                   std::span<const uint8_t> mask, int width, int rows, int ay, int by, int radius,
                   std::span<double> out) {
  const int lanes = 2 * radius + 1;
  const int64_t masked = a_totals.Count(radius, ay, ay + rows);  // lane of dx = 0: every column
  const bool add_masked = 2 * masked <= static_cast<int64_t>(rows) * width;
  std::fill(out.begin(), out.end(), 0);
  for (int y = 0; y < rows; ++y) {
    const int64_t in_row = a_totals.RowCount(y + ay);
    if (in_row == (add_masked ? 0 : width)) continue;
    const uint8_t* m_row = mask.data() + static_cast<size_t>(y + ay) * width;
    const float* b_row = b + static_cast<size_t>(y + by) * width;
    for (int x = 0; x < width; ++x) {
      if ((m_row[x] != 0) != add_masked) continue;
      // Lane k reads column x - radius + k: keep those inside [0, width).
      const int first = std::max(0, radius - x);
      const int last = std::min(lanes - 1, width - 1 - x + radius);
      for (int k = first; k <= last; ++k) out[k] += b_row[x - radius + k];
    }
  }
  if (add_masked) return;
  // The b-window of dx is the a-window of -dx.
  for (int k = 0; k < lanes; ++k) out[k] = b_totals.Sum(lanes - 1 - k, by, by + rows) - out[k];
}

// The plain sums of a (and of b, when b_totals is there) from running totals, the sums that pair
// a with b directly.
double WindowedShiftedBest(bool wide, const ShiftTotals& totals, const ShiftTotals* b_totals,
                           std::span<const float> a, std::span<const float> b,
                           std::span<const uint8_t> mask, double flat_floor, int width, int height,
                           int radius) {
  const int width_lanes = wide ? kWideWidth : kPortableWidth;
  const int lanes = 2 * radius + 1;
  const int padded = (lanes + 2 * width_lanes - 1) / (2 * width_lanes) * (2 * width_lanes);
  std::vector<double> store(4 * static_cast<size_t>(padded));

  const ShiftProducts sums{store.data(), store.data() + padded, store.data() + 2 * padded,
                           store.data() + 3 * padded};
  const auto add = b_totals != nullptr
                       ? (wide ? AddShiftProductsWide<false> : AddShiftProductsPortable<false>)
                       : (wide ? AddShiftProductsWide<true> : AddShiftProductsPortable<true>);
  double best = -1;
  for (int dy = -radius; dy <= radius; ++dy) {
    const int overlap_h = height - std::abs(dy);
    if (overlap_h <= 0) continue;
    std::fill(store.begin(), store.end(), 0.0);
    const int ay = std::max(dy, 0), by = std::max(-dy, 0);
    add(a.data(), b.data(), mask.data(), width, overlap_h, ay, by, radius, padded, sums);
    if (b_totals != nullptr) {
      PairedSumsOfB(totals, *b_totals, b.data(), mask, width, overlap_h, ay, by, radius,
                    std::span(sums.sb, lanes));
    }
    for (int dx = -radius; dx <= radius; ++dx) {
      const int overlap_w = width - std::abs(dx);
      if (overlap_w <= 0) continue;
      const int k = radius - dx;
      const int64_t n = totals.Count(k, ay, ay + overlap_h);
      const double sa = totals.Sum(k, ay, ay + overlap_h);
      const double r =
          PearsonFromSums(n, sa, sums.sb[k], sums.saa[k], sums.sbb[k], sums.sab[k], flat_floor);
      if (r > best) best = r;
    }
  }
  return best;
}

bool CpuHasWideVectors() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

namespace internal {

bool HasWideShiftSums() { return CpuHasWideVectors(); }

double ShiftedMaskedPearsonBestWith(ShiftSumCode code, std::span<const float> a,
                                    std::span<const float> b, std::span<const uint8_t> mask,
                                    double flat_floor, int width, int height, int radius) {
  if (width <= 0 || height <= 0) return -1;
  const size_t area = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (a.size() < area || b.size() < area || mask.size() < area) return -1;
  ShiftTotals totals;
  if (!totals.Build(a.data(), mask.data(), width, height, radius)) {
    return DirectShiftedBest(a, b, mask, flat_floor, width, height, radius);
  }
  ShiftTotals b_totals;
  const bool b_exact = b_totals.Build(b.data(), nullptr, width, height, radius);
  const bool wide = code == ShiftSumCode::kWidest && CpuHasWideVectors();
  return WindowedShiftedBest(wide, totals, b_exact ? &b_totals : nullptr, a, b, mask, flat_floor,
                             width, height, radius);
}

}  // namespace internal

double ShiftedMaskedPearsonBest(std::span<const float> a, std::span<const float> b,
                                std::span<const uint8_t> mask, double flat_floor, int width,
                                int height, int radius) {
  return internal::ShiftedMaskedPearsonBestWith(internal::ShiftSumCode::kWidest, a, b, mask,
                                                flat_floor, width, height, radius);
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

void AddSaturated(std::span<uint8_t> pixels, int shift) {
  if (shift == 0) return;
  // A step of 255 or more takes every pixel to the end it moves towards, as a step of 255 does.
  const auto step = static_cast<uint8_t>(std::min(std::abs(shift), 255));
  const __m128i steps = _mm_set1_epi8(static_cast<char>(step));
  const size_t n = pixels.size();
  uint8_t* p = pixels.data();
  size_t i = 0;
  if (shift > 0) {
    for (; i + 16 <= n; i += 16) {
      auto* at = reinterpret_cast<__m128i*>(p + i);
      _mm_storeu_si128(at, _mm_adds_epu8(_mm_loadu_si128(at), steps));
    }
    for (; i < n; ++i) p[i] = static_cast<uint8_t>(std::min(p[i] + step, 255));
  } else {
    for (; i + 16 <= n; i += 16) {
      auto* at = reinterpret_cast<__m128i*>(p + i);
      _mm_storeu_si128(at, _mm_subs_epu8(_mm_loadu_si128(at), steps));
    }
    for (; i < n; ++i) p[i] = static_cast<uint8_t>(std::max(p[i] - step, 0));
  }
}

int MedianDifference(std::span<const uint8_t> frame, std::span<const uint8_t> background) {
  const size_t n = std::min(frame.size(), background.size());
  if (n == 0) return 0;
  // The bins (background - frame + 255) of 16 pixels at a time come from one vector
  // subtraction; the counting then only loads a bin and adds one. Eight histograms are filled
  // side by side (neighbouring pixels mostly fall into the same bin, and one histogram would
  // make every increment wait for the previous one), then added up.
  constexpr size_t kParts = 8;
  std::array<std::array<uint32_t, 511>, kParts> parts{};
  const __m128i zero = _mm_setzero_si128();
  const __m128i offset = _mm_set1_epi16(255);
  alignas(16) std::array<uint16_t, 16> bin_of;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(background.data() + i));
    const __m128i lo = _mm_add_epi16(
        _mm_sub_epi16(_mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(f, zero)), offset);
    const __m128i hi = _mm_add_epi16(
        _mm_sub_epi16(_mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(f, zero)), offset);
    _mm_store_si128(reinterpret_cast<__m128i*>(bin_of.data()), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(bin_of.data() + 8), hi);
#pragma GCC unroll 16
    for (size_t k = 0; k < 16; ++k) ++parts[k % kParts][bin_of[k]];
  }
  for (; i < n; ++i) ++parts[i % kParts][static_cast<int>(background[i]) - frame[i] + 255];
  uint64_t running = 0;
  for (int bin = 0; bin < 511; ++bin) {
    for (const auto& part : parts) running += part[bin];
    if (2 * running >= n) return bin - 255;
  }
  return 255;
}

}  // namespace tamblo::mog2
