// The three stored pipeline settings (event recording, frame capture, frame processing): each
// service creates its row with defaults when there is none, hands out the stored row, saves
// changes, and converts the row into the runtime form the pipelines use.
//
// No state beyond the repository (and the file manager); safe to use from any thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "hub/eventmanager/recording_manager.h"
#include "hub/models/records.h"
#include "hub/repositories/event_recording_config_repository.h"
#include "hub/repositories/frame_capture_config_repository.h"
#include "hub/repositories/frame_processing_config_repository.h"
#include "hub/utils/file_manager.h"

namespace tamblo::services {

struct RuntimeFrameCaptureConfig {
  int MaxConcurrentStreams = 0;
  int CircularBufferSize = 0;
  int ChannelBufferSize = 0;
  int DefaultFrameRate = 0;
  int DefaultTargetWidth = 0;
};

struct RuntimeFrameProcessingConfig {
  int ChannelBufferSize = 0;
  int MaxProcessorsPerStream = 0;
  bool EnablePerformanceMonitoring = false;
  bool UseGPU = false;
};

class EventRecordingConfigServiceInterface {
 public:
  virtual ~EventRecordingConfigServiceInterface() = default;
  // The stored row (created when missing) in runtime form; the clip folder is the file
  // manager's events folder when it can be had, else the stored path.
  virtual Result<eventmanager::RuntimeEventRecordingConfig> GetConfig(const Context& ctx) = 0;
  // The stored row, created when missing.
  virtual Result<models::EventRecordingConfig> GetModelConfig(const Context& ctx) = 0;
  // Saves every column; a row without an ID overwrites the stored one.
  virtual Status UpdateConfig(const Context& ctx, models::EventRecordingConfig& config) = 0;
};

class FrameCaptureConfigServiceInterface {
 public:
  virtual ~FrameCaptureConfigServiceInterface() = default;
  virtual Result<RuntimeFrameCaptureConfig> GetConfig(const Context& ctx) = 0;
  virtual Result<models::FrameCaptureConfig> GetModelConfig(const Context& ctx) = 0;
  virtual Status UpdateConfig(const Context& ctx, models::FrameCaptureConfig& config) = 0;
};

class FrameProcessingConfigServiceInterface {
 public:
  virtual ~FrameProcessingConfigServiceInterface() = default;
  virtual Result<RuntimeFrameProcessingConfig> GetConfig(const Context& ctx) = 0;
  virtual Result<models::FrameProcessingConfig> GetModelConfig(const Context& ctx) = 0;
  virtual Status UpdateConfig(const Context& ctx, models::FrameProcessingConfig& config) = 0;
};

std::shared_ptr<EventRecordingConfigServiceInterface> NewEventRecordingConfigService(
    std::shared_ptr<repositories::EventRecordingConfigRepository> repo,
    std::shared_ptr<const utils::FileManager> files);
std::shared_ptr<FrameCaptureConfigServiceInterface> NewFrameCaptureConfigService(
    std::shared_ptr<repositories::FrameCaptureConfigRepository> repo);
std::shared_ptr<FrameProcessingConfigServiceInterface> NewFrameProcessingConfigService(
    std::shared_ptr<repositories::FrameProcessingConfigRepository> repo);

}  // namespace tamblo::services
