// The recording manager: the one owner of event recording in the running program. It keeps the
// event clip recorder of every recorded stream under its stream path, feeds each the motion
// results of its stream, sends one motion alert per motion episode and hub channel, turns every
// finished clip into a RecordedEvent on the uploader's queue, follows hub channel changes, and
// owns the render pool (2 workers, 100 queued renders).
//
//   auto manager = NewRecordingManager(std::move(deps));
//   TAMBLO_RETURN_IF_ERROR(manager->Start());       // when event recording is on
//   ... the media service adds and removes recorders ...
//   manager->Stop();                                 // not started again afterwards
//
// Thread safety: every operation may be called from any thread. Alerts run in tasks of their
// own, and finished clips wait for room on the upload queue in a bounded list that one hand-off
// task works off in order, so neither a slow command channel nor a full upload queue holds up
// motion processing. A clip that finds the list full is not queued for upload: the log names
// it, and its file stays in the clip folder.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "hub/eventmanager/recorded_event.h"
#include "hub/eventmanager/recording_manager.h"
#include "hub/frameprocessing/processing_service.h"
#include "hub/models/records.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/session/notifier.h"

namespace tamblo::eventmanager {

// The log component of the manager.
inline constexpr std::string_view kManagerLogTag = "event_recording_manager";

struct RecordingManagerDeps {
  RuntimeEventRecordingConfig config;
  std::shared_ptr<frameprocessing::FrameProcessingService> frame_processing;  // may be null
  std::shared_ptr<session::ChangeNotifier> notifier;                          // may be null
  std::shared_ptr<repositories::HubChannelsRepository> hub_channels;          // may be null
  std::shared_ptr<EventUploaderInterface> uploader;                           // may be null
  // The current hub (GetCurrentHub of the hub service); may be null.
  std::function<Result<std::optional<models::Hub>>(const Context&)> current_hub;
  // The render pool; null: the manager makes its own of 2 workers and 100 queued jobs.
  std::shared_ptr<events::JobSubmitter> pool;
  std::function<void()> stop_pool;  // stops `pool` when one is given
  Clock* clock = nullptr;           // motion episode times; null: the system clock
  // How long a clip hand-off waits for room on the upload queue before it warns.
  Duration handoff_timeout = std::chrono::seconds(30);
  // How many finished clips may wait for room on the upload queue (at least 1).
  size_t handoff_backlog = 100;
};

std::shared_ptr<RecordingManager> NewRecordingManager(RecordingManagerDeps deps);

}  // namespace tamblo::eventmanager
