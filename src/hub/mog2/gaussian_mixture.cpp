/*
 * Learns a small mixture of weighted modes for each pixel and marks the samples that the
 * background modes do not explain. Apply checks the buffers, resets the model if needed and sets
 * the rate; UpdateBlocks then takes the whole blocks when AVX2 is in use, and UpdateScalar the
 * remaining pixels. Both work on the same planes in modes_ and the counts in used_, and move
 * strong modes to the front. The vector path also writes the background image; Background works
 * out the rest on demand, guided by background_stale_ and background_done_.
 */
#include "hub/mog2/gaussian_mixture.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <opencv2/core/saturate.hpp>
#include <utility>

namespace tamblo::mog2 {

namespace {

// The mixture settings: share of weight that makes up the background, the squared-distance
// factor for a sample to fit a mode, a new mode's variance and the variance limits, and the
// complexity reduction prior.
constexpr float kBackgroundRatio = 0.9f;
// Squared because it is compared with squared distances: at variance 15 the limit is 135, so a
// sample less than about 11.6 from the mean fits.
constexpr float kVarThresholdGen = 3.0f * 3.0f;
constexpr float kVarInit = 15.0f;
constexpr float kVarMin = 4.0f;
constexpr float kVarMax = 5.0f * kVarInit;
constexpr float kComplexityReduction = 0.05f;

constexpr int kModes = GaussianMixture::kModes;
constexpr int kLanes = GaussianMixture::kLanes;
constexpr int kBlockFloats = GaussianMixture::kBlockFloats;
// Offsets of the planes inside a block.
constexpr int kWeights = 0;
// Each plane stores the kLanes values of mode 0, then those of mode 1 and so on, so one vector
// load fetches one mode for a whole block.
constexpr int kVariances = kModes * kLanes;
constexpr int kMeans = 2 * kModes * kLanes;

// One pixel's modes inside its block (Float: float, or const float to read them only).
template <typename Float>
class PixelModes {
 public:
  // Starts at the pixel's own lane; steps of kLanes then reach its further modes.
  PixelModes(Float* block, size_t lane) : p_(block + lane) {}
  Float& Weight(int mode) const { return p_[kWeights + mode * kLanes]; }
  Float& Variance(int mode) const { return p_[kVariances + mode * kLanes]; }
  Float& Mean(int mode) const { return p_[kMeans + mode * kLanes]; }
  void Swap(int a, int b) const {
    std::swap(Weight(a), Weight(b));
    std::swap(Variance(a), Variance(b));
    std::swap(Mean(a), Mean(b));
  }

 private:
  Float* p_;
};

// The weighted mean of the strongest modes up to the background share.
uint8_t BackgroundOf(PixelModes<const float> gmm, int nmodes) {
  float mean = 0.f;
  float weight_sum = 0.f;
  for (int mode = 0; mode < nmodes; ++mode) {
    mean += gmm.Weight(mode) * gmm.Mean(mode);
    weight_sum += gmm.Weight(mode);
    // Tested after adding, so the mode that crosses the share still counts: weights 0.7, 0.25 and
    // 0.05 stop at 0.95 and leave out the third.
    if (weight_sum > kBackgroundRatio) break;
  }
  float inv_sum = 0.f;
  // A pixel without modes has a sum of 0; the factor then stays 0 and the result is 0 instead of
  // NaN.
  if (std::abs(weight_sum) > FLT_EPSILON) inv_sum = 1.f / weight_sum;
  return cv::saturate_cast<uint8_t>(mean * inv_sum);
}

// Swaps the modes i and i - 1 of a plane in the lanes set in where.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void SwapPlanes(__m256* plane, int i,
                                                                              __m256 where) {
  // Kept aside because the next line overwrites this plane while its old values are still needed.
  const __m256 lower = plane[i - 1];
  plane[i - 1] = _mm256_blendv_ps(lower, plane[i], where);
  plane[i] = _mm256_blendv_ps(plane[i], lower, where);
}

// The AVX2 update of one block of pixels whose modes in use number fewer than kUsed, or five: per
// lane the scalar update's operations in its order, the per-pixel branches made masks. Reads and
// writes only the planes of the first kUsed modes, the only ones the update can change. Writes
// the mask and the background of each pixel.
template <int kUsed>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void UpdateBlock(
    const uint8_t* frame, float alpha, float prune, float tb, float* modes, uint8_t* used,
    uint8_t* mask, uint8_t* background) {
  const __m256 v_alpha = _mm256_set1_ps(alpha);
  const __m256 v_alpha1 = _mm256_set1_ps(1.f - alpha);
  const __m256 v_prune = _mm256_set1_ps(prune);
  const __m256 v_neg_prune = _mm256_set1_ps(-prune);
  const __m256 v_tb = _mm256_set1_ps(tb);
  const __m256 v_ratio = _mm256_set1_ps(kBackgroundRatio);
  const __m256 v_gen = _mm256_set1_ps(kVarThresholdGen);
  const __m256 v_var_min = _mm256_set1_ps(kVarMin);
  const __m256 v_var_max = _mm256_set1_ps(kVarMax);
  const __m256 v_var_init = _mm256_set1_ps(kVarInit);
  const __m256 v_one = _mm256_set1_ps(1.f);
  const __m256 v_zero = _mm256_setzero_ps();
  const __m256 v_eps = _mm256_set1_ps(FLT_EPSILON);
  // Clears the sign bit, which gives the absolute value of a float.
  const __m256 v_abs = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i i_one = _mm256_set1_epi32(1);
  const bool learn = alpha > 0.f;

  float* wp = modes + kWeights;
  float* vp = modes + kVariances;
  float* mp = modes + kMeans;
  __m256 w[kModes], var[kModes], mean[kModes];
  for (int m = 0; m < kUsed; ++m) {
    w[m] = _mm256_loadu_ps(wp + m * kLanes);
    var[m] = _mm256_loadu_ps(vp + m * kLanes);
    mean[m] = _mm256_loadu_ps(mp + m * kLanes);
  }
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame));
  const __m256 value = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
  __m256i nmodes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(used)));
  __m256 bg = v_zero;    // lanes whose sample is background
  __m256 fits = v_zero;  // lanes whose sample fitted a mode
  __m256 total = v_zero;

  for (int mode = 0; mode < kUsed; ++mode) {
    // Compared afresh in each round because pruning lowers nmodes inside the loop, just as the
    // scalar loop rechecks its condition.
    const __m256 active = _mm256_castsi256_ps(_mm256_cmpgt_epi32(nmodes, _mm256_set1_epi32(mode)));
    if (_mm256_movemask_ps(active) == 0) break;  // a lane's count only falls below mode
    // Every active mode decays, and prune is negative: with alpha 0.01 and prune -0.0005 a weight
    // of 0.5 becomes 0.495 - 0.0005 = 0.4945.
    __m256 weight = _mm256_add_ps(_mm256_mul_ps(v_alpha1, w[mode]), v_prune);
    // Lanes that still look for a mode; once a sample has fitted, later modes only decay.
    const __m256 open = _mm256_andnot_ps(fits, active);
    __m256i swaps = _mm256_setzero_si256();
    bool moved = false;
    if (_mm256_movemask_ps(open) != 0) {
      const __m256 v = var[mode];
      const __m256 diff = _mm256_sub_ps(mean[mode], value);
      const __m256 dist2 = _mm256_mul_ps(diff, diff);
      // At this point total holds only the modes before this one, so a mode counts as background
      // only while those in front of it sum to less than the background ratio.
      const __m256 is_bg = _mm256_and_ps(_mm256_cmp_ps(total, v_ratio, _CMP_LT_OQ),
                                         _mm256_cmp_ps(dist2, _mm256_mul_ps(v_tb, v), _CMP_LT_OQ));
      bg = _mm256_or_ps(bg, _mm256_and_ps(open, is_bg));
      const __m256 fit =
          _mm256_and_ps(open, _mm256_cmp_ps(dist2, _mm256_mul_ps(v_gen, v), _CMP_LT_OQ));
      if (_mm256_movemask_ps(fit) != 0) {
        fits = _mm256_or_ps(fits, fit);
        // The weight grows before k is taken from it; the other order would give a different step
        // for mean and variance.
        weight = _mm256_blendv_ps(weight, _mm256_add_ps(weight, v_alpha), fit);
        const __m256 k = _mm256_div_ps(v_alpha, weight);
        // Moves the mean towards the sample: mean 100, sample 104 and k 0.5 give a diff of -4 and
        // a new mean of 102.
        mean[mode] =
            _mm256_blendv_ps(mean[mode], _mm256_sub_ps(mean[mode], _mm256_mul_ps(k, diff)), fit);
        __m256 varnew = _mm256_add_ps(v, _mm256_mul_ps(k, _mm256_sub_ps(dist2, v)));
        // The operand order matters: these instructions return the second operand on a tie or NaN,
        // which is what the scalar std::max and std::min calls do with varnew.
        varnew = _mm256_max_ps(v_var_min, varnew);  // std::max(varnew, kVarMin)
        varnew = _mm256_min_ps(v_var_max, varnew);  // std::min(varnew, kVarMax)
        var[mode] = _mm256_blendv_ps(var[mode], varnew, fit);
        __m256 rising = fit;
        for (int i = mode; i > 0; --i) {
          // The climb compares the new weight, which is not yet in the planes; w still carries the
          // old one along. Only a strictly smaller weight stops it, so a tie moves up.
          rising = _mm256_andnot_ps(_mm256_cmp_ps(weight, w[i - 1], _CMP_LT_OQ), rising);
          if (_mm256_movemask_ps(rising) == 0) break;
          moved = true;
          // A set lane reads as the integer -1, so subtracting it counts one swap in that lane.
          swaps = _mm256_sub_epi32(swaps, _mm256_castps_si256(rising));
          SwapPlanes(w, i, rising);
          SwapPlanes(var, i, rising);
          SwapPlanes(mean, i, rising);
        }
      }
    }
    // The limit is the positive -prune. With alpha 0.01, a weight of 0.0009 decays to about
    // 0.00039, which is under 0.0005, so it is zeroed and the count drops by one.
    const __m256 pruned = _mm256_and_ps(active, _mm256_cmp_ps(weight, v_neg_prune, _CMP_LT_OQ));
    weight = _mm256_andnot_ps(pruned, weight);
    nmodes = _mm256_add_epi32(nmodes, _mm256_castps_si256(pruned));
    if (!moved) {
      w[mode] = _mm256_blendv_ps(w[mode], weight, active);
    } else {
      // Lanes may have climbed different distances, so each stores its weight where its mode now
      // stands: mode 3 after two swaps writes to w[1].
      const __m256i pos = _mm256_sub_epi32(_mm256_set1_epi32(mode), swaps);
      for (int j = 0; j <= mode; ++j) {
        const __m256 at = _mm256_and_ps(
            active, _mm256_castsi256_ps(_mm256_cmpeq_epi32(pos, _mm256_set1_epi32(j))));
        w[j] = _mm256_blendv_ps(w[j], weight, at);
      }
    }
    total = _mm256_blendv_ps(total, _mm256_add_ps(total, weight), active);
  }

  const __m256 big = _mm256_cmp_ps(_mm256_and_ps(total, v_abs), v_eps, _CMP_GT_OQ);
  // The division runs in every lane, also where total is 0; the mask then turns the infinity into
  // 0, the scalar default.
  const __m256 inv_weight = _mm256_and_ps(big, _mm256_div_ps(v_one, total));
  for (int mode = 0; mode < kUsed; ++mode) {
    const __m256 in = _mm256_castsi256_ps(_mm256_cmpgt_epi32(nmodes, _mm256_set1_epi32(mode)));
    w[mode] = _mm256_blendv_ps(w[mode], _mm256_mul_ps(w[mode], inv_weight), in);
  }

  const __m256 create = _mm256_andnot_ps(fits, _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
  if (learn && _mm256_movemask_ps(create) != 0) {
    const __m256i create_i = _mm256_castps_si256(create);
    const __m256i full = _mm256_cmpeq_epi32(nmodes, _mm256_set1_epi32(kModes));
    // The new mode's index: the last one when all are in use, else one more mode.
    const __m256i slot = _mm256_sub_epi32(nmodes, _mm256_and_si256(full, i_one));
    nmodes = _mm256_sub_epi32(nmodes, _mm256_andnot_si256(full, create_i));
    const __m256 first = _mm256_castsi256_ps(_mm256_cmpeq_epi32(nmodes, i_one));
    // A pixel's only mode carries the whole weight; any later one starts at alpha.
    const __m256 new_weight = _mm256_blendv_ps(v_alpha, v_one, first);
    for (int m = 0; m < kUsed; ++m) {
      const __m256i m_i = _mm256_set1_epi32(m);
      const __m256 here = _mm256_and_ps(create, _mm256_castsi256_ps(_mm256_cmpeq_epi32(slot, m_i)));
      // Modes below the new one lose their share (none when it is the only one).
      const __m256 below = _mm256_and_ps(
          create, _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_sub_epi32(nmodes, i_one), m_i)));
      // Must use the raised count from above, so that the modes in front of the slot shrink and
      // the slot itself does not.
      w[m] = _mm256_blendv_ps(w[m], _mm256_mul_ps(w[m], v_alpha1), below);
      w[m] = _mm256_blendv_ps(w[m], new_weight, here);
      mean[m] = _mm256_blendv_ps(mean[m], value, here);
      var[m] = _mm256_blendv_ps(var[m], v_var_init, here);
    }
    __m256 rising = create;
    // Lanes with fewer modes join later, when i reaches their own last mode. Until then in_range
    // keeps them from both swapping and being stopped.
    for (int i = kUsed - 1; i > 0; --i) {
      const __m256 in_range = _mm256_castsi256_ps(_mm256_cmpgt_epi32(nmodes, _mm256_set1_epi32(i)));
      const __m256 stop = _mm256_cmp_ps(v_alpha, w[i - 1], _CMP_LT_OQ);
      rising = _mm256_andnot_ps(_mm256_and_ps(in_range, stop), rising);
      const __m256 step = _mm256_and_ps(rising, in_range);
      // Not a break: a lane with a short list may have its first swap at a smaller i.
      if (_mm256_movemask_ps(step) == 0) continue;
      SwapPlanes(w, i, step);
      SwapPlanes(var, i, step);
      SwapPlanes(mean, i, step);
    }
  }

  // The background estimate, from the registers.
  __m256 bg_mean = v_zero;
  __m256 bg_sum = v_zero;
  __m256 summing = _mm256_castsi256_ps(_mm256_set1_epi32(-1));  // lanes still adding modes
  for (int mode = 0; mode < kUsed; ++mode) {
    summing = _mm256_and_ps(
        summing, _mm256_castsi256_ps(_mm256_cmpgt_epi32(nmodes, _mm256_set1_epi32(mode))));
    if (_mm256_movemask_ps(summing) == 0) break;
    bg_mean = _mm256_blendv_ps(bg_mean, _mm256_add_ps(bg_mean, _mm256_mul_ps(w[mode], mean[mode])),
                               summing);
    bg_sum = _mm256_blendv_ps(bg_sum, _mm256_add_ps(bg_sum, w[mode]), summing);
    // A lane leaves once its sum passes the share, after the crossing mode has been added, as in
    // BackgroundOf.
    summing = _mm256_andnot_ps(_mm256_cmp_ps(bg_sum, v_ratio, _CMP_GT_OQ), summing);
  }
  const __m256 bg_big = _mm256_cmp_ps(_mm256_and_ps(bg_sum, v_abs), v_eps, _CMP_GT_OQ);
  const __m256 inv_sum = _mm256_and_ps(bg_big, _mm256_div_ps(v_one, bg_sum));
  const __m256i rounded = _mm256_cvtps_epi32(_mm256_mul_ps(bg_mean, inv_sum));
  // The two halves are packed as 128-bit registers because the 256-bit pack works within each half
  // and would mix up the pixel order.
  const __m128i words =
      _mm_packs_epi32(_mm256_castsi256_si128(rounded), _mm256_extracti128_si256(rounded, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(background), _mm_packus_epi16(words, words));

  // Modes from kUsed upwards were not loaded, so they are left as they are in memory.
  for (int m = 0; m < kUsed; ++m) {
    _mm256_storeu_ps(wp + m * kLanes, w[m]);
    _mm256_storeu_ps(vp + m * kLanes, var[m]);
    _mm256_storeu_ps(mp + m * kLanes, mean[m]);
  }
  const __m128i counts =
      _mm_packs_epi32(_mm256_castsi256_si128(nmodes), _mm256_extracti128_si256(nmodes, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(used), _mm_packus_epi16(counts, counts));
  // Here 255 is an integer bit pattern in a float register; lanes with bg set are cleared to 0 and
  // the others keep 255.
  const __m256i fg =
      _mm256_castps_si256(_mm256_andnot_ps(bg, _mm256_castsi256_ps(_mm256_set1_epi32(255))));
  const __m128i fg_words =
      _mm_packs_epi32(_mm256_castsi256_si128(fg), _mm256_extracti128_si256(fg, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(mask), _mm_packus_epi16(fg_words, fg_words));
}

// UpdateBlock<kUsed> for the first kUsed that exceeds most, the largest count of modes in use
// (five at most).
template <int kUsed, typename... Args>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void UpdateBlockOf(int most,
                                                                                 Args... args) {
  if constexpr (kUsed < kModes) {
    // Climbs until kUsed is above most, leaving room for one new mode: counts of up to 2 run
    // UpdateBlock<3>, and an empty block runs UpdateBlock<1>.
    if (most >= kUsed) {
      UpdateBlockOf<kUsed + 1>(most, args...);
      return;
    }
  }
  UpdateBlock<kUsed>(args...);
}

// The AVX2 update of the blocks [0, blocks), each block reading only the modes it may change.
__attribute__((target("avx2"))) void UpdateBlocks(const uint8_t* frame, size_t blocks, float alpha,
                                                  float prune, float tb, float* modes,
                                                  uint8_t* used, uint8_t* mask,
                                                  uint8_t* background) {
  for (size_t b = 0; b < blocks; ++b, modes += kBlockFloats) {
    const size_t at = b * kLanes;
    // Folds the eight counts onto themselves by halves until the lowest byte holds the largest;
    // the bytes above it are leftovers, which the 0xff below removes.
    __m128i most = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(used + at));
    most = _mm_max_epu8(most, _mm_srli_epi64(most, 32));
    most = _mm_max_epu8(most, _mm_srli_epi64(most, 16));
    most = _mm_max_epu8(most, _mm_srli_epi64(most, 8));
    UpdateBlockOf<1>(_mm_cvtsi128_si32(most) & 0xff, frame + at, alpha, prune, tb, modes, used + at,
                     mask + at, background + at);
  }
}

}  // namespace

bool GaussianMixture::HasVectorKernel() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// A history of at least 1 keeps the rate in Apply from dividing by zero. Asking for a vector
// kernel on a processor without AVX2 gives the scalar one.
GaussianMixture::GaussianMixture(int history, double var_threshold, Kernel kernel)
    : history_(std::max(history, 1)),
      var_threshold_(static_cast<float>(var_threshold)),
      vector_(kernel != Kernel::kScalar && HasVectorKernel()) {}

// With frames_ at 0 the next Apply sets the model up again, whatever its frame size.
void GaussianMixture::Clear() {
  width_ = height_ = 0;
  frames_ = 0;
  modes_.clear();
  used_.clear();
  background_.clear();
  background_stale_ = false;
  background_done_ = 0;
}

void GaussianMixture::Initialize(int width, int height) {
  const size_t area = static_cast<size_t>(width) * static_cast<size_t>(height);
  width_ = width;
  height_ = height;
  frames_ = 0;
  // Rounds up to whole blocks, so the last pixels have a full block even when they fill only part
  // of it: with 8 lanes, 10 pixels take 2 blocks.
  modes_.assign((area + kLanes - 1) / kLanes * kBlockFloats, 0.f);
  used_.assign(area, 0);
  background_.assign(area, 0);
  background_stale_ = false;
  background_done_ = 0;
}

// Updates the pixels from begin to end one at a time. UpdateBlock repeats these operations in the
// same order, so a change to one must be made in the other, or pixels in whole blocks and those
// after them would be treated differently.
void GaussianMixture::UpdateScalar(std::span<const uint8_t> frame, size_t begin, size_t end,
                                   float alpha, float prune, std::span<uint8_t> mask) {
  const float alpha1 = 1.f - alpha;
  const float tb = var_threshold_;
  for (size_t p = begin; p < end; ++p) {
    const PixelModes<float> gmm(modes_.data() + p / kLanes * kBlockFloats, p % kLanes);
    const float value = static_cast<float>(frame[p]);
    bool background = false;
    bool fits = false;
    int nmodes = used_[p];
    float total_weight = 0.f;

    for (int mode = 0; mode < nmodes; ++mode) {
      float weight = alpha1 * gmm.Weight(mode) + prune;
      int swaps = 0;
      if (!fits) {
        const float var = gmm.Variance(mode);
        const float diff = gmm.Mean(mode) - value;
        const float dist2 = diff * diff;
        if (total_weight < kBackgroundRatio && dist2 < tb * var) background = true;
        if (dist2 < kVarThresholdGen * var) {
          fits = true;
          weight += alpha;
          const float k = alpha / weight;
          gmm.Mean(mode) -= k * diff;
          float varnew = var + k * (dist2 - var);
          varnew = std::max(varnew, kVarMin);
          varnew = std::min(varnew, kVarMax);
          gmm.Variance(mode) = varnew;
          for (int i = mode; i > 0; --i) {
            // Compares the local weight, since the plane still holds the one from before this
            // frame.
            if (weight < gmm.Weight(i - 1)) break;
            ++swaps;
            gmm.Swap(i, i - 1);
          }
        }
      }
      if (weight < -prune) {
        weight = 0.f;
        --nmodes;
      }
      // The mode may have climbed, so its new weight goes to the place it reached.
      gmm.Weight(mode - swaps) = weight;
      total_weight += weight;
    }

    float inv_weight = 0.f;
    if (std::abs(total_weight) > FLT_EPSILON) inv_weight = 1.f / total_weight;
    for (int mode = 0; mode < nmodes; ++mode) gmm.Weight(mode) *= inv_weight;

    if (!fits && alpha > 0.f) {
      // When all modes are in use the last one is replaced; otherwise the count grows and the new
      // mode takes the next free index.
      const int mode = nmodes == kModes ? kModes - 1 : nmodes++;
      if (nmodes == 1) {
        gmm.Weight(mode) = 1.f;
      } else {
        gmm.Weight(mode) = alpha;
        // Makes room for the new share: weights that sum to 1 shrink to 1 - alpha, and alpha
        // brings them back to 1.
        for (int i = 0; i < nmodes - 1; ++i) gmm.Weight(i) *= alpha1;
      }
      gmm.Mean(mode) = value;
      gmm.Variance(mode) = kVarInit;
      for (int i = nmodes - 1; i > 0; --i) {
        if (alpha < gmm.Weight(i - 1)) break;
        gmm.Swap(i, i - 1);
      }
    }

    used_[p] = static_cast<uint8_t>(nmodes);
    mask[p] = background ? 0 : 255;
  }
}

Status GaussianMixture::Apply(std::span<const uint8_t> frame, int width, int height,
                              double learning_rate, std::span<uint8_t> mask) {
  // Comes before the casts below, where a negative size would turn into a huge one.
  if (width <= 0 || height <= 0) return errors::New("mog2: buffer size mismatch");
  const size_t area = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (frame.size() != area || mask.size() != area) {
    return errors::New("mog2: buffer size mismatch");
  }
  // A rate of 1 or more, or a new frame size, discards all that was learned and starts again from
  // this frame.
  if (frames_ == 0 || learning_rate >= 1 || width != width_ || height != height_) {
    Initialize(width, height);
  }
  ++frames_;
  // A negative rate means automatic, and the first frame after a reset uses it too. With a history
  // of 500 the rate is 1/2 on frame 1, 1/20 on frame 10 and 1/500 from frame 250 on.
  const double rate = learning_rate >= 0 && frames_ > 1
                          ? learning_rate
                          : 1. / static_cast<double>(std::min<int64_t>(2 * frames_, history_));

  const float alpha = static_cast<float>(rate);
  const float prune = static_cast<float>(-rate * kComplexityReduction);

  size_t begin = 0;
  if (vector_) {
    const size_t blocks = area / kLanes;
    UpdateBlocks(frame.data(), blocks, alpha, prune, var_threshold_, modes_.data(), used_.data(),
                 mask.data(), background_.data());
    begin = blocks * kLanes;
  }
  UpdateScalar(frame, begin, area, alpha, prune, mask);
  // Pixels before begin already have their background from UpdateBlocks; with the scalar kernel
  // this is 0 and Background computes them all.
  background_done_ = begin;
  background_stale_ = true;
  return OkStatus();
}

// Fills in the missing pixels on the first call after a change and then returns the stored image.
// It writes background_ and the stale flag although it is const. The span views background_, so it
// should not be kept across a later Apply, Clear or TakeBackground.
std::span<const uint8_t> GaussianMixture::Background() const {
  if (!background_stale_) return background_;
  background_stale_ = false;
  const float* modes = modes_.data();
  for (size_t p = background_done_; p < background_.size(); ++p) {
    background_[p] = BackgroundOf({modes + p / kLanes * kBlockFloats, p % kLanes}, used_[p]);
  }
  return background_;
}

// Hands the finished image over by swapping buffers, without copying pixels; the caller's old
// storage becomes the next background.
void GaussianMixture::TakeBackground(std::vector<uint8_t>& into) {
  (void)Background();
  const size_t area = background_.size();
  into.swap(background_);
  // The swapped buffer may have another size, while UpdateBlocks writes into background_ without
  // checking it.
  background_.resize(area);
  // The buffer now holds the caller's old bytes, so all of it is marked as due; the modes are
  // untouched and can give the same image again.
  background_stale_ = true;
  background_done_ = 0;
}

}  // namespace tamblo::mog2
