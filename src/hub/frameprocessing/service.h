// The frame processing service as the application sees it: the per-stream processors (motion
// detection) fed by frame capture, publishing their results to subscribers.
//
// Implementations are safe to use from any thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "hub/framecapture/capture_service.h"

namespace tamblo::frameprocessing {

struct FrameProcessorServiceConfig {
  int ChannelBufferSize = 0;       // capacity of each result subscriber queue
  int MaxProcessorsPerStream = 0;  // most processors per stream
  bool EnablePerformanceMonitoring = false;
};

// The settings the application starts from before the stored ones are applied.
inline constexpr FrameProcessorServiceConfig kStartupProcessingConfig{10, 3, true};

class FrameProcessingServiceInterface {
 public:
  virtual ~FrameProcessingServiceInterface() = default;

  // Replaces the global settings.
  virtual Status ApplyGlobalConfig(const FrameProcessorServiceConfig& config) = 0;
  // Starts the processing of every stream with processors over capture's frames; a stream whose
  // frames cannot be subscribed is logged and left without processing. Errors: "frame processing
  // service is already running", "frame processing service has been stopped", "frame capture
  // service cannot be nil". ctx is not used.
  virtual Status Start(const Context& ctx,
                       std::shared_ptr<framecapture::FrameCaptureService> capture) = 0;
  virtual Status Stop() = 0;
};

}  // namespace tamblo::frameprocessing
