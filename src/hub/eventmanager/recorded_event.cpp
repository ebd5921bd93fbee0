/*
 * Turns the details of a finished clip into an upload event marked pending, and extracts the clip
 * recorder settings from the runtime settings.
 */
#include "hub/eventmanager/recorded_event.h"

#include <utility>

#include "base/random.h"

namespace tamblo::eventmanager {

RecordedEvent NewRecordedEvent(std::string hub_channel_id, std::string stream_id,
                               std::string file_path, std::string file_name, Time start, Time end) {
  RecordedEvent event;
  event.ID = random::NewUUID();
  event.HubChannelID = std::move(hub_channel_id);
  event.StreamID = std::move(stream_id);
  event.FilePath = std::move(file_path);
  event.FileName = std::move(file_name);
  event.EventStartTime = start;
  event.EventEndTime = end;
  event.UploadStatus = kUploadPending;
  // Taken from the system clock, so it can differ from clip times that a caller took from another
  // clock.
  event.CreatedAt = SystemClock().Now();
  return event;
}

// Enabled and DeleteAfterUpload are not carried over. A setting added to both structs reaches the
// recorders only once it is copied here.
events::Config ClipConfig(const RuntimeEventRecordingConfig& config) {
  events::Config clip;
  clip.PreBufferDuration = config.PreBufferDuration;
  clip.PostBufferDuration = config.PostBufferDuration;
  clip.DebounceTimeout = config.DebounceTimeout;
  clip.MinClipDuration = config.MinClipDuration;
  clip.MaxClipDuration = config.MaxClipDuration;
  clip.OutputPath = config.OutputPath;
  clip.SegmentDuration = config.SegmentDuration;
  clip.MaxSegments = config.MaxSegments;
  return clip;
}

}  // namespace tamblo::eventmanager
