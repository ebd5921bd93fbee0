#include "hub/mog2/gaussian_mixture.h"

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
constexpr float kVarThresholdGen = 3.0f * 3.0f;
constexpr float kVarInit = 15.0f;
constexpr float kVarMin = 4.0f;
constexpr float kVarMax = 5.0f * kVarInit;
constexpr float kComplexityReduction = 0.05f;

}  // namespace

GaussianMixture::GaussianMixture(int history, double var_threshold)
    : history_(std::max(history, 1)), var_threshold_(static_cast<float>(var_threshold)) {}

void GaussianMixture::Clear() {
  width_ = height_ = 0;
  frames_ = 0;
  modes_.clear();
  used_.clear();
  background_.clear();
  background_stale_ = false;
}

void GaussianMixture::Initialize(int width, int height) {
  const size_t area = static_cast<size_t>(width) * static_cast<size_t>(height);
  width_ = width;
  height_ = height;
  frames_ = 0;
  modes_.assign(area * kModes, Mode{0, 0, 0});
  used_.assign(area, 0);
  background_.assign(area, 0);
  background_stale_ = false;
}

Status GaussianMixture::Apply(std::span<const uint8_t> frame, int width, int height,
                              double learning_rate, std::span<uint8_t> mask) {
  if (width <= 0 || height <= 0) return errors::New("mog2: buffer size mismatch");
  const size_t area = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (frame.size() != area || mask.size() != area) {
    return errors::New("mog2: buffer size mismatch");
  }
  if (frames_ == 0 || learning_rate >= 1 || width != width_ || height != height_) {
    Initialize(width, height);
  }
  ++frames_;
  const double rate = learning_rate >= 0 && frames_ > 1
                          ? learning_rate
                          : 1. / static_cast<double>(std::min<int64_t>(2 * frames_, history_));

  const float alpha = static_cast<float>(rate);
  const float alpha1 = 1.f - alpha;
  const float prune = static_cast<float>(-rate * kComplexityReduction);
  const float tb = var_threshold_;

  Mode* gmm = modes_.data();
  for (size_t p = 0; p < area; ++p, gmm += kModes) {
    const float value = static_cast<float>(frame[p]);
    bool background = false;
    bool fits = false;
    int nmodes = used_[p];
    float total_weight = 0.f;

    for (int mode = 0; mode < nmodes; ++mode) {
      float weight = alpha1 * gmm[mode].weight + prune;
      int swaps = 0;
      if (!fits) {
        const float var = gmm[mode].variance;
        const float diff = gmm[mode].mean - value;
        const float dist2 = diff * diff;
        if (total_weight < kBackgroundRatio && dist2 < tb * var) background = true;
        if (dist2 < kVarThresholdGen * var) {
          fits = true;
          weight += alpha;
          const float k = alpha / weight;
          gmm[mode].mean -= k * diff;
          float varnew = var + k * (dist2 - var);
          varnew = std::max(varnew, kVarMin);
          varnew = std::min(varnew, kVarMax);
          gmm[mode].variance = varnew;
          for (int i = mode; i > 0; --i) {
            if (weight < gmm[i - 1].weight) break;
            ++swaps;
            std::swap(gmm[i], gmm[i - 1]);
          }
        }
      }
      if (weight < -prune) {
        weight = 0.f;
        --nmodes;
      }
      gmm[mode - swaps].weight = weight;
      total_weight += weight;
    }

    float inv_weight = 0.f;
    if (std::abs(total_weight) > FLT_EPSILON) inv_weight = 1.f / total_weight;
    for (int mode = 0; mode < nmodes; ++mode) gmm[mode].weight *= inv_weight;

    if (!fits && alpha > 0.f) {
      const int mode = nmodes == kModes ? kModes - 1 : nmodes++;
      if (nmodes == 1) {
        gmm[mode].weight = 1.f;
      } else {
        gmm[mode].weight = alpha;
        for (int i = 0; i < nmodes - 1; ++i) gmm[i].weight *= alpha1;
      }
      gmm[mode].mean = value;
      gmm[mode].variance = kVarInit;
      for (int i = nmodes - 1; i > 0; --i) {
        if (alpha < gmm[i - 1].weight) break;
        std::swap(gmm[i], gmm[i - 1]);
      }
    }

    used_[p] = static_cast<uint8_t>(nmodes);
    mask[p] = background ? 0 : 255;
  }
  background_stale_ = true;
  return OkStatus();
}

std::span<const uint8_t> GaussianMixture::Background() const {
  if (!background_stale_) return background_;
  background_stale_ = false;
  // The weighted mean of the strongest modes up to the background share.
  const Mode* gmm = modes_.data();
  const size_t area = background_.size();
  for (size_t p = 0; p < area; ++p, gmm += kModes) {
    const int nmodes = used_[p];
    float mean = 0.f;
    float weight_sum = 0.f;
    for (int mode = 0; mode < nmodes; ++mode) {
      mean += gmm[mode].weight * gmm[mode].mean;
      weight_sum += gmm[mode].weight;
      if (weight_sum > kBackgroundRatio) break;
    }
    float inv_sum = 0.f;
    if (std::abs(weight_sum) > FLT_EPSILON) inv_sum = 1.f / weight_sum;
    background_[p] = cv::saturate_cast<uint8_t>(mean * inv_sum);
  }
  return background_;
}

}  // namespace tamblo::mog2
