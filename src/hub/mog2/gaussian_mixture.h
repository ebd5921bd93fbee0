// The background model of the motion analyser: a per-pixel mixture of up to five Gaussians over
// 8-bit grey frames, updated frame by frame, giving a foreground mask and a background estimate.
//
// It computes exactly what OpenCV's MOG2 subtractor (no shadow detection, its default mixture
// settings) computes for single-channel 8-bit frames, the same single-precision operations in the
// same order, so its masks and background images are byte-for-byte OpenCV's. It is specialised
// to that one case, and works the background estimate out on request, once for each updated
// model.
//
// The modes are kept as planes per block of eight pixels (the eight weights of mode 0, then mode
// 1, ..., then the variances, then the means), so that on CPUs with AVX2 one vector step updates
// eight pixels; each lane runs the scalar operations in the scalar order, so both paths give the
// same bits.
//
//   GaussianMixture model(500, 16.0);
//   TAMBLO_RETURN_IF_ERROR(model.Apply(frame, 320, 180, -1, mask));
//   if (model.HasBackground()) Use(model.Background());
//
// Thread safety: none; one caller at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tamblo::mog2 {

class GaussianMixture {
 public:
  // The update code: the best the CPU runs, or one of them by name (kVector where the CPU lacks
  // AVX2 runs the scalar code).
  enum class Kernel { kBest, kScalar, kVector };

  // An empty model. history < 1 counts as 1.
  GaussianMixture(int history, double var_threshold, Kernel kernel = Kernel::kBest);

  // True when this CPU runs the vector update.
  static bool HasVectorKernel();

  // Updates the model with frame (width x height bytes, row-major, no padding) at the learning
  // rate (negative: 1 / min(2 x frames seen, history)) and writes the foreground mask (0 or 255
  // per pixel) into mask. A frame of another size than the previous one, or a rate of 1 or more,
  // starts the model afresh first. Error "mog2: buffer size mismatch" (nothing changed) when the
  // sizes are not positive or a buffer does not hold width x height bytes.
  Status Apply(std::span<const uint8_t> frame, int width, int height, double learning_rate,
               std::span<uint8_t> mask);

  // True once a frame was applied since construction or Clear.
  bool HasBackground() const { return frames_ > 0; }
  // The background estimate after the last Apply (width x height bytes); empty before the first.
  // Worked out on the first call after an Apply (a frame applied twice, as after a light change,
  // costs one estimate); valid until the next Apply or Clear.
  std::span<const uint8_t> Background() const;

  // Swaps the background estimate after the last Apply into into (which then holds width x height
  // bytes), without copying it. The model keeps into's old buffer and works its estimate out
  // afresh when asked before the next Apply.
  void TakeBackground(std::vector<uint8_t>& into);

  // Forgets every frame: the model is empty again.
  void Clear();

  // The model's state, for comparing two models: the mode planes (kBlockFloats per block of
  // eight pixels, the last block padded) and the modes in use per pixel.
  std::span<const float> ModeState() const { return modes_; }
  std::span<const uint8_t> ModesInUse() const { return used_; }

  static constexpr int kModes = 5;
  static constexpr int kLanes = 8;
  static constexpr int kBlockFloats = 3 * kModes * kLanes;

 private:
  void Initialize(int width, int height);
  // Updates the pixels [begin, end) one by one; false where a pixel's sample is foreground.
  void UpdateScalar(std::span<const uint8_t> frame, size_t begin, size_t end, float alpha,
                    float prune, std::span<uint8_t> mask);

  int history_;
  float var_threshold_;
  bool vector_;
  int width_ = 0;
  int height_ = 0;
  int64_t frames_ = 0;
  std::vector<float> modes_;   // kBlockFloats per block of kLanes pixels, strongest mode first
  std::vector<uint8_t> used_;  // modes in use per pixel
  mutable std::vector<uint8_t> background_;
  mutable bool background_stale_ = false;  // Apply ran since background_ was worked out
  size_t background_done_ = 0;  // pixels whose background the last Apply worked out in passing
};

}  // namespace tamblo::mog2
