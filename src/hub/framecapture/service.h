// The frame capture service as the application sees it: one decoder per captured stream,
// delivering small grey frames at the stream's rate and width to subscribers.
//
// Implementations are safe to use from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tamblo::framecapture {

struct FrameCaptureServiceConfig {
  int MaxConcurrentStreams = 0;  // most streams captured at once
  int CircularBufferSize = 0;    // ring size of each capturer
  int ChannelBufferSize = 0;     // capacity of each subscriber queue
  int DefaultFrameRate = 0;      // frames per second of streams without an override
  int DefaultTargetWidth = 0;    // output width of streams without an override
};

// The settings the application starts from before the stored ones are applied.
inline constexpr FrameCaptureServiceConfig kStartupCaptureConfig{10, 10, 50, 2, 320};

class FrameCaptureServiceInterface {
 public:
  virtual ~FrameCaptureServiceInterface() = default;

  // Replaces the global settings.
  virtual Status ApplyGlobalConfig(const FrameCaptureServiceConfig& config) = 0;
  // Sets the stream's own frame rate and width; an absent value keeps the global one.
  virtual Status ApplyStreamConfig(const std::string& stream_id, std::optional<int> frame_rate,
                                   std::optional<int> target_width) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop() = 0;
};

}  // namespace tamblo::framecapture
