// The three global pipeline settings of the hub (frame capture, frame processing, event
// recording), each one stored row, read and changed behind the request guard:
//
//   "/config/frame-capture"     GET GetConfig, PUT UpdateConfig  FrameCaptureConfigController
//   "/config/frame-processing"  GET GetConfig, PUT UpdateConfig  FrameProcessingConfigController
//   "/config/event-recording"   GET GetConfig, PUT UpdateConfig  EventRecordingConfigController
//   "/config/all"               GET HandleGetAll                 PipelineConfigsController
//
// A change binds the whole record (a missing member counts as 0 or false), checks every field
// against its range in record order (the first one outside answers 400 "VALIDATION_ERROR" with
// "<Field> must be between <low> and <high>", and nothing is stored), writes it into the stored
// row and saves it, answers 200 {"message"} and only then puts it into effect: one background
// task per change calls the application's restart hook, whose failure is only logged. A change
// whose values all equal the stored ones is stored and answered alike but runs no hook. Failures
// answer ErrorDTO {"error", "message"}: 400 "INVALID_REQUEST" with the decoder's text for a body
// that does not bind, 500 "CONFIG_ERROR" or "UPDATE_ERROR" with a fixed message when the store
// fails (the cause is logged under the controller's tag).
//
// The controllers keep no state between requests; any number of requests may run at once.
// Destroying a controller waits for the restarts it started.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "hub/services/pipeline_config_services.h"
#include "platform/http/message.h"

namespace tamblo::api {

// The application's hooks that put stored pipeline settings into effect. Each reads the
// settings back from the store and runs under the application's restart lock, so restarts run
// one at a time; safe to call from any thread.
class PipelineRestartHooks {
 public:
  virtual ~PipelineRestartHooks() = default;
  // Applies the capture settings and rebuilds every ready stream's pipeline with its capture.
  virtual Status RestartServicesForFrameCaptureConfig() = 0;
  // Applies the processing settings and rebuilds the pipelines, keeping running captures.
  virtual Status RestartServicesForFrameProcessingConfig() = 0;
  // Replaces the event recording manager by one with the new settings.
  virtual Status RestartServicesForEventRecordingConfig() = 0;
};

// The controller of one area, the area given by its service interface (the three aliases below
// name them). GetConfig answers 200 with the area's record or 500 "Failed to get <area>
// configuration"; UpdateConfig answers 200 {"message": "<Area> configuration updated
// successfully"}.
template <class Service>
class PipelineConfigController {
 public:
  // Both required; hooks must outlive the controller.
  PipelineConfigController(std::shared_ptr<Service> svc,
                           std::shared_ptr<PipelineRestartHooks> hooks);

  void GetConfig(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;
  void UpdateConfig(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<Service> service_;
  const std::shared_ptr<PipelineRestartHooks> hooks_;
  mutable TaskGroup restarts_;  // declared last: joined before the members above go
};

// Log tag "frame_capture_config_controller"; record FrameCaptureConfigDTO. Ranges:
// maxConcurrentStreams 1-50, circularBufferSize 1-100, channelBufferSize 1-1000,
// defaultFrameRate 1-60, defaultTargetWidth 1-4096.
using FrameCaptureConfigController =
    PipelineConfigController<services::FrameCaptureConfigServiceInterface>;

// Log tag "frame_processing_config_controller"; record FrameProcessingConfigDTO. Ranges:
// channelBufferSize 1-100, maxProcessorsPerStream 1-10; the two switches take any value.
using FrameProcessingConfigController =
    PipelineConfigController<services::FrameProcessingConfigServiceInterface>;

// Log tag "event_recording_config_controller"; record EventRecordingConfigDTO (whole seconds).
// Ranges (seconds): preBufferDurationSeconds and postBufferDurationSeconds 0-60,
// debounceTimeoutSeconds 1-300, minClipDurationSeconds 1-60, maxClipDurationSeconds 60-3600,
// segmentDurationSeconds 1-30; maxSegments 1-20; no check across fields. The read shows the clip
// folder in use as "outputPath"; a change never touches the stored output or upload paths.
using EventRecordingConfigController =
    PipelineConfigController<services::EventRecordingConfigServiceInterface>;

extern template class PipelineConfigController<services::FrameCaptureConfigServiceInterface>;
extern template class PipelineConfigController<services::FrameProcessingConfigServiceInterface>;
extern template class PipelineConfigController<services::EventRecordingConfigServiceInterface>;

// GET /api/v1/config/all: the three settings at once, each as its own read answers it.
class PipelineConfigsController {
 public:
  // All three required.
  PipelineConfigsController(
      std::shared_ptr<services::FrameCaptureConfigServiceInterface> capture,
      std::shared_ptr<services::FrameProcessingConfigServiceInterface> processing,
      std::shared_ptr<services::EventRecordingConfigServiceInterface> recording);

  // 200 {"frameCapture", "frameProcessing", "eventRecording"}; a read that fails is null under
  // its key (and is not logged).
  void HandleGetAll(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<services::FrameCaptureConfigServiceInterface> capture_;
  const std::shared_ptr<services::FrameProcessingConfigServiceInterface> processing_;
  const std::shared_ptr<services::EventRecordingConfigServiceInterface> recording_;
};

}  // namespace tamblo::api
