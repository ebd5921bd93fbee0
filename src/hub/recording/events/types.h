// What the event clip recorder, the segment buffer, the clip renderer and the render pool
// share, and the clip recorder as the recording manager sees it.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hub/recording/segments/types.h"

namespace tamblo::events {

using segments::SegmentInfo;

// What a clip is rendered from: the buffered segments that overlap the clip window, in start
// order, and where the window lies within them once joined.
struct ClipPlan {
  std::vector<SegmentInfo> Segments;
  Time ClipStart;
  Time ClipEnd;
  tamblo::Duration SourceOffset{0};  // ClipStart - Segments.front().StartTime
  tamblo::Duration Duration{0};      // ClipEnd - ClipStart
};

// Renders a plan into one MP4 file at output_path.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual Status Render(const Context& ctx, const ClipPlan& plan,
                        const std::string& output_path) = 0;
};

// A render job; ctx is the pool's, cancelled when the pool stops.
using Job = std::function<void(const Context& ctx)>;

// Takes render jobs without blocking; false when the job was not accepted.
class JobSubmitter {
 public:
  virtual ~JobSubmitter() = default;
  virtual bool Submit(Job job) = 0;
};

// One rendered clip.
struct CompletedClip {
  std::string FilePath;  // full path of the MP4 file
  std::string FileName;  // its base name
  Time EventStart;       // the plan's ClipStart
  Time EventEnd;         // the plan's ClipEnd
};

using ClipReadyHandler = std::function<void(const CompletedClip& clip)>;

// One queued motion trigger; only Timestamp drives the state machine.
struct Event {
  std::string Type;
  Time Timestamp;
  std::map<std::string, std::any> Data;
};

// The clip settings of one recorder.
struct Config {
  Duration PreBufferDuration{0};
  Duration PostBufferDuration{0};
  Duration DebounceTimeout{0};
  Duration MinClipDuration{0};  // 0 or less: off
  Duration MaxClipDuration{0};  // 0 or less: off
  std::string OutputPath;       // the folder under which each stream's clip folder lies
  Duration SegmentDuration{0};  // nominal segment length, for the idle segment count
  int MaxSegments = 0;          // lower bound of the idle segment count
};

// The event clip recorder of one recorded stream path, as the recording manager registers it.
// Implementations are safe to use from any thread.
class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  // Takes new clip settings.
  virtual void ApplyConfig(const Config& config) = 0;
  virtual Status Start() = 0;
  // Stops the recorder and waits (boundedly) for its tasks.
  virtual Status Stop() = 0;
  // Queues one motion trigger without blocking (a full queue drops it).
  virtual void TriggerEvent(const std::string& type, std::map<std::string, std::any> data) = 0;
};

}  // namespace tamblo::events
