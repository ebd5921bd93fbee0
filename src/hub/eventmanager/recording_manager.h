// The event recording manager as the rest of the program sees it: the runtime settings of event
// recording, the sender of motion alerts, and the manager's lifecycle.
//
// The manager is built by the application once at start-up and again on every change of the
// event recording settings (the old one is stopped first). It feeds motion results into the
// per-stream clip recorders (events::EventRecorder, recording/events/types.h) and hands every
// finished clip to the clip uploader.
//
// Implementations are safe to use from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "hub/recording/events/types.h"

namespace tamblo::eventmanager {

// The event recording settings in the form the recorders use.
struct RuntimeEventRecordingConfig {
  bool Enabled = false;
  Duration PreBufferDuration{};
  Duration PostBufferDuration{};
  Duration DebounceTimeout{};
  Duration MinClipDuration{};
  Duration MaxClipDuration{};
  std::string OutputPath;  // the clip folder
  Duration SegmentDuration{};
  int MaxSegments = 0;
  bool DeleteAfterUpload = false;
};

// Sends one motion alert per episode to the cloud (the cloud command client).
class MotionAlertSender {
 public:
  virtual ~MotionAlertSender() = default;
  virtual Status SendMotionDetected(const std::string& device_id) = 0;
};

// The eight clip settings of the runtime settings.
events::Config ClipConfig(const RuntimeEventRecordingConfig& config);

class RecordingManager {
 public:
  virtual ~RecordingManager() = default;

  // Starts the clip uploader and the hub channel listener when recording is enabled; logs
  // "Event recording is disabled" and does nothing otherwise.
  virtual Status Start() = 0;
  // Stops the uploader, every per-stream recorder and the render pool.
  virtual Status Stop() = 0;
  // Motion alerts go through sender from now on.
  virtual void SetMotionAlertSender(std::shared_ptr<MotionAlertSender> sender) = 0;
  // A copy of the settings the manager was built with.
  virtual RuntimeEventRecordingConfig GetConfiguration() const = 0;
  // Registers the started recorder of a path; nothing when recording is disabled. Error: "event
  // recorder wrapper for stream P already exists".
  virtual Status AddEventRecorderWrapper(const std::string& path,
                                         std::shared_ptr<events::EventRecorder> recorder) = 0;
  // Stops and forgets the path's recorder and its result watcher; a path without one is not an
  // error.
  virtual Status RemoveEventRecorderWrapper(const std::string& path) = 0;
  // Watches the path's motion results for motion alerts only (a path whose channel sends
  // alerts but records no clips); removed by RemoveEventRecorderWrapper. Error: "failed to
  // subscribe to processing results for P: ...".
  virtual Status WatchMotionAlerts(const std::string& path) = 0;
  // The render pool every clip recorder submits its renders to.
  virtual std::shared_ptr<events::JobSubmitter> GetTranscodingPool() = 0;
  // The handler that hands the path's finished clips to the uploader.
  virtual events::ClipReadyHandler BuildClipReadyHandler(const std::string& path) = 0;
};

}  // namespace tamblo::eventmanager
