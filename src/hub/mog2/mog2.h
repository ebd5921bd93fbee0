// The background-subtraction bridge: OpenCV's MOG2 Gaussian-mixture background model behind plain
// byte buffers.
//
// Two levels:
//   - handle functions (Mog2_Create, Mog2_Apply, Mog2_Background, Mog2_Close) over an opaque
//     Mog2Handle; they never let an exception escape and report failures as a null handle or an
//     integer code. They trust the buffer sizes they are given.
//   - MOG2, the owning wrapper: it checks every buffer size before OpenCV sees it and turns the
//     codes into errors with fixed texts.
//
// Every image crossing this layer is 8-bit grey, width x height bytes, row-major, top row first,
// no row padding. A foreground mask byte is 0 (background) or 255 (foreground).
//
//   auto model = mog2::MOG2::New(500, /*detect_shadows=*/false, 16.0);
//   if (!model) return model.error();
//   TAMBLO_RETURN_IF_ERROR(model->Apply(frame, 320, 180, -1, mask));
//
// Thread safety: none. One MOG2 (or handle) is used by one caller at a time; different ones are
// independent and may be used from different threads at once.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace tamblo::mog2 {

// Opaque heap holder of one OpenCV BackgroundSubtractorMOG2. Freed only by Mog2_Close.
struct Mog2Holder;
using Mog2Handle = Mog2Holder*;

// Mog2_Apply codes.
inline constexpr int32_t kMog2Ok = 0;
inline constexpr int32_t kMog2NullArgument = -1;
inline constexpr int32_t kMog2BadMask = -2;  // OpenCV's mask is not 8-bit grey, height x width
inline constexpr int32_t kMog2Exception = -3;

// A new model, or null when allocation or OpenCV failed. The caller owns it until Mog2_Close.
Mog2Handle Mog2_Create(int32_t history, double varThreshold, int32_t detectShadows);
// Feeds one frame (width x height bytes) to the model with the given learning rate (-1: OpenCV
// chooses it from the history) and writes the foreground mask (width x height bytes). Returns
// one of the codes above; on -2 and -3 the mask is not written (or only partly, on -3).
int32_t Mog2_Apply(Mog2Handle handle, const uint8_t* frame, int32_t width, int32_t height,
                   double learningRate, uint8_t* mask);
// Copies the model's background estimate into dst (width x height bytes). 1 when dst was filled,
// 0 otherwise (null argument, no background yet, other size or type, OpenCV failure).
int32_t Mog2_Background(Mog2Handle handle, uint8_t* dst, int32_t width, int32_t height);
// Frees the model; null is ignored.
void Mog2_Close(Mog2Handle handle);

// Owning wrapper of one model. Movable, not copyable; destruction closes it.
class MOG2 {
 public:
  // A new open model, or "mog2: create failed".
  static Result<MOG2> New(int64_t history, bool detectShadows, double varThreshold);

  MOG2(MOG2&& other) noexcept : p(other.p) { other.p = nullptr; }
  MOG2& operator=(MOG2&& other) noexcept;
  MOG2(const MOG2&) = delete;
  MOG2& operator=(const MOG2&) = delete;
  ~MOG2() { Close(); }

  // Updates the model with frame and writes the foreground mask. Errors: "mog2: closed",
  // "mog2: buffer size mismatch" (checked before the model is touched), "mog2: apply failed".
  Status Apply(std::span<const uint8_t> frame, int64_t width, int64_t height, double learningRate,
               std::span<uint8_t> mask);
  // Fills dst with the background estimate: true when filled, false (no error) when the model has
  // none yet. Errors: "mog2: closed", "mog2: buffer size mismatch".
  Result<bool> Background(std::span<uint8_t> dst, int64_t width, int64_t height);
  // Frees the model. Idempotent; afterwards Apply and Background give "mog2: closed".
  void Close();
  // True until Close.
  bool IsOpen() const { return p != nullptr; }

 private:
  explicit MOG2(Mog2Handle handle) : p(handle) {}
  Mog2Handle p = nullptr;  // null once closed
};

}  // namespace tamblo::mog2
