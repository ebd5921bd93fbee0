/*
 * Runs OpenCV's MOG2 behind handle functions that turn exceptions into codes, with the owning
 * class MOG2 on top. A frame passes the closed check and SizesMatch, then Mog2_Apply wraps the
 * caller's memory in cv::Mat headers without copying it, and the finished mask is copied out. The
 * size check has to come first, because the handle functions cannot tell how long a buffer is.
 */
#include "hub/mog2/mog2.h"

#include <new>
#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

namespace tamblo::mog2 {

struct Mog2Holder {
  cv::Ptr<cv::BackgroundSubtractorMOG2> subtractor;
};

Mog2Handle Mog2_Create(int32_t history, double varThreshold, int32_t detectShadows) {
  // The allocation sits outside the try block, so the nothrow form is what turns running out of
  // memory into a null handle.
  auto* holder = new (std::nothrow) Mog2Holder();
  if (holder == nullptr) return nullptr;
  try {
    holder->subtractor =
        cv::createBackgroundSubtractorMOG2(history, varThreshold, detectShadows != 0);
    if (holder->subtractor.empty()) {
      delete holder;
      return nullptr;
    }
  } catch (...) {
    delete holder;
    return nullptr;
  }
  return holder;
}

int32_t Mog2_Apply(Mog2Handle handle, const uint8_t* frame, int32_t width, int32_t height,
                   double learningRate, uint8_t* mask) {
  if (handle == nullptr || frame == nullptr || mask == nullptr) return kMog2NullArgument;
  try {
    // OpenCV only reads the input; the const_cast is for its constructor's signature.
    const cv::Mat input(height, width, CV_8UC1, const_cast<uint8_t*>(frame));
    cv::Mat output;
    handle->subtractor->apply(input, output, learningRate);
    // The shape is checked before the copy because copyTo reallocates a destination of another
    // size or type; the result would then land in new memory and the caller's mask would stay
    // unwritten.
    if (output.type() != CV_8UC1 || output.rows != height || output.cols != width) {
      return kMog2BadMask;
    }
    cv::Mat dst(height, width, CV_8UC1, mask);
    output.copyTo(dst);
    return kMog2Ok;
  } catch (...) {
    return kMog2Exception;
  }
}

int32_t Mog2_Background(Mog2Handle handle, uint8_t* dst, int32_t width, int32_t height) {
  if (handle == nullptr || dst == nullptr) return 0;
  try {
    cv::Mat background;
    handle->subtractor->getBackgroundImage(background);
    // An empty image means there is no estimate yet. The other checks keep copyTo writing into dst
    // itself.
    if (background.empty() || background.type() != CV_8UC1 || background.rows != height ||
        background.cols != width) {
      return 0;
    }
    cv::Mat out(height, width, CV_8UC1, dst);
    background.copyTo(out);
    return 1;
  } catch (...) {
    return 0;
  }
}

void Mog2_Close(Mog2Handle handle) {
  if (handle == nullptr) return;
  handle->subtractor.reset();
  delete handle;
}

namespace {

// True when width and height are positive and both buffers hold exactly width x height bytes.
bool SizesMatch(int64_t width, int64_t height, size_t a, size_t b) {
  // The upper limit makes the later casts to int32_t lossless; a width of 2^32 would otherwise
  // become 0.
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return false;
  // Both factors are positive here, so the unsigned 128-bit product is exact and compares directly
  // with size_t.
  const auto area = static_cast<unsigned __int128>(width) * static_cast<uint64_t>(height);
  return area == a && area == b;
}

}  // namespace

Result<MOG2> MOG2::New(int64_t history, bool detectShadows, double varThreshold) {
  Mog2Handle handle =
      Mog2_Create(static_cast<int32_t>(history), varThreshold, detectShadows ? 1 : 0);
  if (handle == nullptr) return errors::New("mog2: create failed");
  return MOG2(handle);
}

MOG2& MOG2::operator=(MOG2&& other) noexcept {
  if (this != &other) {
    // The model held so far is freed before the handle is replaced, or it would leak. The self
    // check above stops an assignment to itself from freeing the model it should keep.
    Close();
    p = other.p;
    other.p = nullptr;
  }
  return *this;
}

Status MOG2::Apply(std::span<const uint8_t> frame, int64_t width, int64_t height,
                   double learningRate, std::span<uint8_t> mask) {
  if (p == nullptr) return errors::New("mog2: closed");
  if (!SizesMatch(width, height, frame.size(), mask.size())) {
    return errors::New("mog2: buffer size mismatch");
  }
  if (Mog2_Apply(p, frame.data(), static_cast<int32_t>(width), static_cast<int32_t>(height),
                 learningRate, mask.data()) != kMog2Ok) {
    return errors::New("mog2: apply failed");
  }
  return OkStatus();
}

Result<bool> MOG2::Background(std::span<uint8_t> dst, int64_t width, int64_t height) {
  if (p == nullptr) return errors::New("mog2: closed");
  // There is only one buffer here, so its size stands in for both.
  if (!SizesMatch(width, height, dst.size(), dst.size())) {
    return errors::New("mog2: buffer size mismatch");
  }
  return Mog2_Background(p, dst.data(), static_cast<int32_t>(width),
                         static_cast<int32_t>(height)) == 1;
}

void MOG2::Close() {
  if (p != nullptr) {
    Mog2_Close(p);
    // The null handle makes a second Close do nothing and lets Apply and Background report "mog2:
    // closed".
    p = nullptr;
  }
}

}  // namespace tamblo::mog2
