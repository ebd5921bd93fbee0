// The event clip recorder of one recorded stream: turns each motion episode into one or more
// rendered MP4 clips cut from the stream's segment files, and decides how long those files live.
//
//   auto rec = events::NewRecorder("hc/prof", segment_recorder, nullptr, pool, on_clip, config);
//   rec->Start();
//   rec->TriggerEvent("motion", {});   // from the motion result watcher
//   ...
//   rec->Stop();
//
// A run of motion events ended by a quiet spell of DebounceTimeout is one episode. Its clip
// window runs from the first motion minus the pre-buffer to the last motion plus the
// post-buffer. Once completed segments reach the window's end, the recorder builds a ClipPlan
// from its SegmentBuffer, hands a render job to the JobSubmitter (the render pool) and passes
// every rendered clip to the ClipReadyHandler. An episode longer than MaxClipDuration is cut
// into clips of that length: each piece is rendered as soon as segments cover it, and the
// episode goes on as a new one from the cut.
//
// Segment files: outside episodes only the newest few stay on disk (MaxSegments, raised so that
// the pre-buffer fits). During an episode, while waiting for coverage and while renders run,
// the recorder keeps in addition exactly the files that the open clip window and the renders
// handed out still need, and deletes the older ones as segments complete. A render job that
// fails, is refused or is dropped by the pool without running gives its files back. The
// recorder holds the segment recorder's files (segments::Recorder::HoldSegments) from Start
// until Stop and its last render handed out are done; then the segment recorder keeps its own
// newest few again.
//
// Threads: the recorder has none of its own. TriggerEvent queues the event (the queue holds 100
// events, a full queue drops the event) and, once started, handles the queued events in order on
// the calling thread, unless another caller is doing so already; handling one is a few field
// updates and a timer restart, never a clip cut. TriggerEvent, the debounce timer's expiry, the
// segment recorder's task (completion hook) and the render worker all enter through one mutex;
// rendering runs outside it. The ClipReadyHandler runs on the render worker with that mutex held:
// it must return quickly and must not call back into the same recorder. All methods are safe from
// any thread. The segment recorder must outlive Stop. Render jobs already handed out keep what they
// need alive, so a clip still reaches the handler after Stop and after the recorder is dropped.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "hub/recording/events/types.h"
#include "hub/recording/segments/recorder.h"

namespace tamblo::events {

enum class State : int {
  kIdle = 0,
  kWaitingForEvents = 1,
  kRecordingEvents = 2,
  kWaitingForCoverage = 3,
  kRenderingClip = 4,
};

// "idle", "waiting_for_events", "recording_events", "waiting_for_coverage", "rendering_clip";
// "unknown" for any other value.
std::string_view StateString(State state);

// How many segments stay on disk while idle: MaxSegments, raised to
// PreBufferDuration / SegmentDuration + 2 when both durations are positive and that is larger.
int IdleSegmentCount(const Config& config);

class Recorder : public EventRecorder {
 public:
  // Starts the recorder once: creates the clip folder, takes the hold on the segment
  // recorder's files, learns of (and trims) the segment files already on disk, hooks into the
  // segment recorder's completion callback and starts the event task. Fails with "event recorder
  // already started" on any later call, "event recorder requires a segment recorder for P" and
  // "failed to create event output directory: ...".
  Status Start() override = 0;
  // Stops the event task (waiting at most 5 s), the debounce timer and the hook, and gives the
  // segment recorder its previous callback and, once the renders handed out are done, its files
  // back. The open episode produces no clip; renders already handed out still run and deliver.
  // Always succeeds.
  Status Stop() override = 0;
  // Queues one motion event; its time is data["timestamp"] when that holds a Time, else now.
  void TriggerEvent(const std::string& type, std::map<std::string, std::any> data) override = 0;
  // Replaces the clip settings (the clip folder stays); they apply from the next debounce
  // restart, episode end and render.
  void ApplyConfig(const Config& config) override = 0;

  virtual State GetState() const = 0;
  // True while an episode is open (recording_events, waiting_for_coverage).
  virtual bool IsRecording() const = 0;
  // The number of buffered segments.
  virtual int GetSegmentCount() const = 0;
  // "streamID", "state", "outputDir" (text), "segmentCount" (int) and, while an episode is
  // open, "eventStartTime" and "lastEventTime" (Time).
  virtual std::map<std::string, std::any> GetRecordingInfo() const = 0;
  // The stream's clip folder: OutputPath joined with the stream path, "/" replaced by "_".
  virtual std::string OutputDir() const = 0;
};

// The file name of the clip of stream_id whose window starts at clip_start:
// "event_<clip_start in local time, as 2025-03-07_14-05-09>_<stream_id, "/" as "_">.mp4". The
// stream makes the name unique among the clips of every stream of the hub (its clip folder has
// the same name), so that clips of other streams starting in the same second never share it,
// on disk or in the platform's asset list, where the clip is announced under this name.
std::string ClipFileName(std::string_view stream_id, Time clip_start);

// A recorder in state idle. segment_recorder is shared: the recorder may be stopped after the
// stream's connection has closed it; renderer null means FFmpegRenderer;
// submitter null runs each render in a task of its own; handler may be null. clock gives "now"
// and runs the debounce timer.
std::shared_ptr<Recorder> NewRecorder(std::string stream_id,
                                      std::shared_ptr<segments::Recorder> segment_recorder,
                                      std::shared_ptr<Renderer> renderer,
                                      std::shared_ptr<JobSubmitter> submitter,
                                      ClipReadyHandler handler, Config config,
                                      Clock& clock = SystemClock());

}  // namespace tamblo::events
