// The media service: turns the current hub's stored hub channels and hub profiles into stream
// supervisor paths, and keeps every path's downstream work (frame capture, motion detection,
// event recording) in step with the path's availability and its channel's settings.
//
//   auto media = NewMediaService(std::move(deps));   // listeners run from here on
//   TAMBLO_RETURN_IF_ERROR(media->LoadCurrentHubStreams(ctx));
//   ...
//   media->Close();
//
// Every stream is a models::StreamPath; its text "<hub channel ID>/<profile ID>" is the
// supervisor's path, the loopback URL's path, and the stream ID of capture, processing and the
// event recorders. Hub channels and hub profiles whose IDs cannot form one are skipped.
//
// Stream events are drained from the supervisor as they come and handled one at a time, in
// order, by one task; while a path waits to be handled only its newest event is kept, so a
// burst of events for many paths is never lost. All pipeline work of all paths is serialised by
// one lock. A change of a hub channel or hub profile reloads the stream table (the supervisor
// restarts only the paths whose configuration changed) and rebuilds the pipelines of the ready
// paths of a changed hub channel. Reloads run one at a time, each reading the store and loading
// what it read as one step, so the table last loaded is the one last read.
//
// Every ready path of a hub channel that allows remote access is also relayed to the cloud: one
// MediaPublisher (publisher.h) per path and publisher name records the path's Stream to the RTSP
// URL the platform gave for the hub channel. The hub profile's stored URL is used only when the
// platform named its endpoint in this process (PublishService::IsPlatformEndpoint); otherwise
// the platform is asked afresh. A path's relays start before its pipelines when it becomes ready
// and stop after them when it goes away, whatever the name of its hub profile is by then (or
// when the hub profile is gone); a change of the channel's remote access starts or stops the
// relays of its ready paths. A relay that cannot be started (the platform cannot be reached or
// refuses the endpoint) is tried again while its path stays ready, after a delay that doubles
// from RelayRetryDelays::first up to RelayRetryDelays::max; a success forgets the delay, and the
// path going away, a change of its hub channel or Close cancels the pending retry (the change
// tries at once itself). An endpoint the platform gives without an RTSP URL is not asked for
// again until the path is next ready or its hub channel changes.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/eventmanager/recording_manager.h"
#include "hub/framecapture/capture_service.h"
#include "hub/frameprocessing/processing_service.h"
#include "hub/recording/events/types.h"
#include "hub/repositories/auth_repository.h"
#include "hub/repositories/hub_channel_config_repository.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/repositories/hub_profile_repository.h"
#include "hub/services/hub_service.h"
#include "hub/services/hub_services.h"
#include "hub/services/media/publish_service.h"
#include "hub/services/media/publisher.h"
#include "hub/session/notifier.h"
#include "hub/streaming/stream.h"
#include "hub/streaming/supervisor.h"
#include "hub/utils/file_manager.h"

namespace tamblo::media {

// Closes every live-view viewer of a stream (the live-view service).
class P2PStreamCloser {
 public:
  virtual ~P2PStreamCloser() = default;
  virtual void CloseStream(const std::shared_ptr<streaming::Stream>& stream) = 0;
};

// Makes (not yet started) the event clip recorder of a recorded path over its segment recorder,
// with the manager's render pool, clip hand-off and clip settings.
using EventRecorderFactory = std::function<Result<std::shared_ptr<events::EventRecorder>>(
    const std::string& path, const std::shared_ptr<streaming::SegmentRecorder>& segments,
    eventmanager::RecordingManager& manager,
    const eventmanager::RuntimeEventRecordingConfig& settings)>;

// The back-off of the retries of a relay that could not be started.
struct RelayRetryDelays {
  Duration first = std::chrono::seconds(5);
  Duration max = std::chrono::minutes(5);
};

struct MediaServiceDeps {
  std::shared_ptr<streaming::StreamSupervisor> supervisor;            // required; closed by Close
  std::shared_ptr<session::ChangeNotifier> notifier;                  // null: no change listeners
  std::shared_ptr<repositories::HubChannelsRepository> hub_channels;  // required
  std::shared_ptr<repositories::HubChannelConfigRepository> hub_channel_configs;  // may be null
  std::shared_ptr<repositories::HubProfilesRepository> hub_profiles;              // required
  std::shared_ptr<services::CurrentHubProvider> hub_service;                      // required
  std::shared_ptr<const utils::FileManager> file_manager;                         // may be null
  std::shared_ptr<framecapture::FrameCaptureService> frame_capture;           // null: no capture
  std::shared_ptr<frameprocessing::FrameProcessingService> frame_processing;  // null: none
  std::shared_ptr<eventmanager::RecordingManager> recording_manager;  // null: no event recorders
  EventRecorderFactory new_event_recorder;  // null: recorded paths get no event recorder
  Clock* clock = nullptr;  // time and timers of capture restarts and relay retries; null: system
  // The cloud relay: the platform's publish endpoints; null: no path is relayed.
  std::shared_ptr<PublishService> publish_service;
  // The stored sign-in record whose access token the relays publish with; null: no token.
  std::shared_ptr<repositories::AuthRepository> auth_repo;
  // "stream_published" and "stream_publishing_error"; null: no events.
  std::shared_ptr<analytics::AnalyticsServiceInterface> analytics;
  RelayRetryDelays relay_retry;
};

class MediaService : public services::MediaService {
 public:
  // The live-view service whose viewers of a path are closed when the path stops.
  virtual void SetStreamCloser(std::shared_ptr<P2PStreamCloser> closer) = 0;
  // The live Stream of a hub profile, for live view. Errors: "hub profile X: ...", "hub profile
  // X not found", "stream P is not ready".
  virtual Result<std::shared_ptr<streaming::Stream>> ResolveStream(
      const Context& ctx, const std::string& hub_profile_id) = 0;
  // The same as LoadCurrentHubStreams.
  virtual Status RecreateEventRecorderWrappers() = 0;

  // --- the cloud relay ---
  // Starts a publisher of the path's current Stream under the key path, "-", name ("default"
  // when empty); a ConnectTimeout or ReconnectInterval that is not positive becomes 10 s and
  // 5 s. A publisher that has ended by itself, or reads an earlier connection's Stream, is
  // replaced. Errors: "empty path name not allowed", "empty RTSP URL not allowed", "stream P is
  // not ready", "already publishing stream P to N".
  virtual Status PublishStream(const std::string& path, RemotePublishConfig config) = 0;
  // Signals the publisher of path and name to stop; "no publisher found for stream P to N".
  virtual Status StopPublishing(const std::string& path, const std::string& name) = 0;
  // Signals every publisher to stop and forgets them.
  virtual void StopAllPublishing() = 0;
  // Relay key -> "idle", "connecting", "connected", "reconnecting" or "stopped".
  virtual std::map<std::string, std::string> GetPublishersStatus() const = 0;
  // True while a publisher of path and name is registered, also one that has stopped by itself.
  virtual bool IsPublisherActive(const std::string& path, const std::string& name) const = 0;
};

// Builds the service, subscribes it to the supervisor's events and to the capture service's
// capture-ended callback, and starts its listeners. It loads no streams.
std::shared_ptr<MediaService> NewMediaService(MediaServiceDeps deps);

}  // namespace tamblo::media
