// EventUploaderService: the last step of a motion event. It takes finished clips from its
// queue, announces each as a new video asset of its hub channel, PUTs the file to the presigned
// address the platform returns, and starts the hub channel's analysis workflow on the new asset.
//
//   auto uploader = NewEventUploaderService(asset_service, run_lookup, "", settings, {});
//   uploader->Start();
//   uploader->GetUploadQueue()->Send(event, ctx);  // the recording manager's hand-off
//   ...
//   uploader->Stop();
//
// A clip is kept until the platform confirmed it. Beside every clip it works on, the uploader
// keeps a small journal ("<clip>.upload.json") with the event's record, the new asset's ID and
// how far the upload got; a failed attempt is tried again after a growing delay (bounded in
// attempts), and Start picks up the clips an earlier run left in the events folder. Each step is
// made so that a retry, also one after a reply that never came, leaves the platform with one
// asset and one workflow run per clip:
//   - the asset ID is journalled as soon as the platform handed it out; the presigned address
//     is a credential and is kept in memory only. A PUT is repeated to the same address (a PUT
//     of the same bytes to the same object replaces it). An address the storage refuses, or one
//     lost with a restart, is never replaced by a second asset beside the first: that asset is
//     deleted first, and only then is a new one announced;
//   - an announcement whose reply was lost is followed, before the next one, by a look for
//     assets the platform made of this clip (same file name and metadata), which are deleted;
//   - a workflow run whose reply was lost is looked up (results of the asset) before it is
//     started again.
// Clips waiting for a retry count against a disk budget: past it the oldest are given up first,
// with a warning. A clip whose upload was confirmed is removed with its journal when the
// settings' DeleteAfterUpload is on; with it off the clip stays and its journal says it is done,
// so that it is never uploaded again.
//
// Thread safety: every operation may be called from any thread. Log lines carry the tag
// "event_uploader_service".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hub/clients/core_clients.h"
#include "hub/eventmanager/recorded_event.h"
#include "hub/services/result_service.h"
#include "hub/services/workflow_asset_service.h"

namespace tamblo::services {

inline const eventmanager::RecordedEventUploadStatus kUploadUploading = "uploading";
inline const eventmanager::RecordedEventUploadStatus kUploadCompleted = "completed";
inline const eventmanager::RecordedEventUploadStatus kUploadFailed = "failed";

// What the uploader asks the platform to tell whether a step whose reply was lost took place.
class UploadLookupInterface {
 public:
  virtual ~UploadLookupInterface() = default;
  // True when the platform holds a workflow run (a result) of the hub channel's workflow on
  // the asset.
  virtual Result<bool> HasWorkflowRun(const Context& ctx, const std::string& hub_channel_id,
                                      const std::string& asset_id) = 0;
  // The IDs of the assets the platform made for a file of that name and metadata text; an
  // asset the platform lists without metadata, or with other metadata, is none of them.
  virtual Result<std::vector<std::string>> FindAssets(const Context& ctx,
                                                      const std::string& file_name,
                                                      const std::string& metadata) = 0;
};

// How the uploader retries and what it may keep; the defaults are the product's.
struct EventUploaderOptions {
  int workers = 5;
  size_t queue_capacity = 100;
  // The delay before the second attempt; each further one doubles it, up to max_retry_delay.
  Duration first_retry_delay = std::chrono::seconds(15);
  Duration max_retry_delay = std::chrono::minutes(10);
  // Attempts of one clip before it is given up (its file stays; see the header comment).
  int max_attempts = 40;
  // Bytes of clips waiting for their upload (given-up ones included) kept at most.
  uint64_t max_backlog_bytes = uint64_t{8} << 30;
  // Scanned by Start for clips of earlier runs; empty: the settings' OutputPath.
  std::string events_path;
  clients::UploadOptions uploads;  // how the presigned PUTs are sent
  Duration stop_timeout = std::chrono::seconds(10);
};

class EventUploaderService : public eventmanager::EventUploaderInterface {
 public:
  // A copy of the events being processed now, by event ID.
  virtual std::map<std::string, eventmanager::RecordedEvent> GetActiveUploads() const = 0;
  // Events waiting in the queue.
  virtual size_t GetQueueLength() const = 0;
  // Clips kept for a later attempt (not counting those being processed).
  virtual size_t GetRetryCount() const = 0;
};

// The asset metadata text of a clip, exactly
// {"cameraId":"<hub channel ID>", "recordingStartTime":"<start, UTC, whole seconds>Z"}.
std::string ClipAssetMetadata(const eventmanager::RecordedEvent& event);

// The uploader over the workflow asset service; lookup answers what a lost reply did.
std::shared_ptr<EventUploaderService> NewEventUploaderService(
    std::shared_ptr<WorkflowAssetServiceInterface> assets,
    std::shared_ptr<UploadLookupInterface> lookup, std::string hub_id,
    eventmanager::RuntimeEventRecordingConfig config, EventUploaderOptions options = {});

}  // namespace tamblo::services
