// A finished clip on its way to the uploader, and the uploader as event recording sees it.
#pragma once

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "hub/eventmanager/recording_manager.h"

namespace tamblo::eventmanager {

// "pending" at creation; the uploader sets "uploading", then "completed" or "failed".
using RecordedEventUploadStatus = std::string;
inline const RecordedEventUploadStatus kUploadPending = "pending";

struct RecordedEvent {
  std::string ID;            // a new random UUID
  std::string HubChannelID;  // the stream path before its "/"
  std::string StreamID;      // the whole stream path
  std::string FilePath;
  std::string FileName;
  Time EventStartTime;
  Time EventEndTime;
  RecordedEventUploadStatus UploadStatus = kUploadPending;
  Time CreatedAt;
};

using RecordedEventQueue = Channel<std::shared_ptr<RecordedEvent>>;

RecordedEvent NewRecordedEvent(std::string hub_channel_id, std::string stream_id,
                               std::string file_path, std::string file_name, Time start, Time end);

// The clip uploader.
class EventUploaderInterface {
 public:
  virtual ~EventUploaderInterface() = default;
  virtual void ApplyConfig(const RuntimeEventRecordingConfig& config) = 0;
  virtual RuntimeEventRecordingConfig GetConfig() const = 0;
  // The upload queue (capacity 100); closed when the uploader stops.
  virtual std::shared_ptr<RecordedEventQueue> GetUploadQueue() = 0;
  virtual void SetHubID(const std::string& hub_id) = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

}  // namespace tamblo::eventmanager
