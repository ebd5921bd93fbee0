// The stream supervisor: one camera RTSP connection per configured stream path, kept alive for
// as long as the path is configured, and the loopback RTSP server that re-serves every
// connected path to local readers.
//
// Each path has a worker thread that connects to the camera (RTSP over TCP, to the parsed
// source URL of its configuration), feeds the RTP packets into a fresh in-memory `Stream`,
// optionally attaches the path's segment recorder, registers the path's handle and announces
// "ready"; when the connection ends it removes the handle, announces "not_ready" and reconnects
// after the reconnect interval, without limit. `Load` replaces the whole set of paths: a path
// whose configuration is unchanged keeps its worker and its connection, a changed path restarts
// and a path no longer given stops. `Close` stops everything. Paths are opaque names here (the
// text of a StreamPath, "<hub channel>/<profile>"); the loopback URL of a path is
// "rtsp://127.0.0.1:<port>/<path>".
//
// Events are offered to the subscribers' queues without waiting; a full queue loses the event
// (with a warning). The supervisor never closes a subscriber's queue.
//
// Thread safety: every operation may be called from any thread; overlapping `Load` and `Close`
// calls run one after the other, so a path never has two workers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "hub/streaming/stream.h"
#include "platform/rtsp/client.h"
#include "platform/url/url.h"

namespace tamblo::streaming {

namespace rtsp = platform::rtsp;

// Segment container of a recorded path.
enum class RecordFormat : int { kFMP4 = 0, kMPEGTS = 1 };

struct StreamConfig {
  std::string path_name;  // overwritten by Load with the key the configuration is given under
  // The camera's rtsp or rtsps URL, parsed once where it was built (utils::BuildStreamURL), its
  // user name and password in `user`; only Redacted() text of it reaches a log.
  platform::url::URL source;
  bool record = false;
  std::string record_path;
  RecordFormat record_format = RecordFormat::kFMP4;
  std::chrono::nanoseconds part_duration{0};
  std::chrono::nanoseconds segment_duration{0};
  std::chrono::nanoseconds reconnect_interval{0};  // 5 s when zero or negative
  bool operator==(const StreamConfig&) const = default;
};

enum class StreamEventOperation { kReady, kNotReady, kRemoved };
// "ready", "not_ready", "removed".
std::string_view OperationText(StreamEventOperation op);

struct StreamEvent {
  std::string path_name;
  StreamEventOperation operation = StreamEventOperation::kReady;
  bool operator==(const StreamEvent&) const = default;
};
// "{PathName:cam/main Operation:ready}".
std::string FormatStreamEvent(const StreamEvent& event);

using StreamEventQueue = std::shared_ptr<Channel<StreamEvent>>;

// The continuous segment recorder of one path, made by the recorder factory (event recording).
class SegmentRecorder {
 public:
  virtual ~SegmentRecorder() = default;
  // Stops recording and waits until the recorder's task has ended.
  virtual void Close() = 0;
};

struct SegmentRecorderSettings {
  std::string path_format;
  RecordFormat format = RecordFormat::kFMP4;
  std::chrono::nanoseconds part_duration{0};
  std::chrono::nanoseconds segment_duration{0};
  std::string path_name;
  std::shared_ptr<Stream> stream;
};

// Makes and starts the recorder of a path; called before the medias are set up.
// The recorder is shared: whoever hooks into it (the event clip recorder) may hold it after the
// path's connection has closed it.
using SegmentRecorderFactory =
    std::function<std::shared_ptr<SegmentRecorder>(const SegmentRecorderSettings&)>;

// Read-only view of a connected path; exists from the moment the connection plays until it
// ends. A new connection makes a new handle with a new Stream.
class StreamHandle {
 public:
  virtual ~StreamHandle() = default;
  virtual std::string LocalRTSPURL() const = 0;
  virtual std::string PathName() const = 0;
  // nullptr when the path does not record.
  virtual std::shared_ptr<SegmentRecorder> Recorder() const = 0;
  virtual std::shared_ptr<Stream> GetStream() const = 0;
};

class StreamSupervisor {
 public:
  virtual ~StreamSupervisor() = default;
  // Stops every worker (each announces "removed") and then the loopback server.
  virtual void Close() = 0;
  // The handle of a connected path; nullptr while it connects, waits or is not configured.
  virtual std::shared_ptr<StreamHandle> GetHandle(const std::string& path) const = 0;
  // Replaces the whole set of paths. A path whose configuration is the same as before keeps its
  // worker and its connection (and sends no event); a changed path is stopped ("removed") and
  // started again, a path no longer given is stopped and a new one is started.
  virtual void Load(const std::map<std::string, StreamConfig>& configs) = 0;
  virtual void SubscribeEvents(const StreamEventQueue& queue) = 0;
  // Once this returns no further event is sent to the queue.
  virtual void UnsubscribeEvents(const StreamEventQueue& queue) = 0;
  // "rtsp://127.0.0.1:<port>".
  virtual std::string LocalBaseURL() const = 0;
};

struct StreamSupervisorOptions {
  // Records the paths whose configuration asks for it; without one such paths are played
  // without recording (and a warning says so).
  SegmentRecorderFactory new_recorder;
  rtsp::ClientOptions client;  // read and write time-outs of 10 s
};

// Opens the loopback server on 127.0.0.1 with a port of the system's choice.
Result<std::unique_ptr<StreamSupervisor>> NewStreamSupervisor(StreamSupervisorOptions options = {});

}  // namespace tamblo::streaming
