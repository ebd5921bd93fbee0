// The segment recorder: writes one recorded camera stream to disk without pause, as a chain of
// short, self-contained segment files (fragmented MP4, or MPEG transport stream), each named
// after the local time of its first sample (path.h).
//
// Inside, the recorder runs one recording instance at a time. An instance registers as a reader
// of the stream, feeds every unit of every recordable track to a container writer (types.h:
// Format), and ends when the recorder is closed or when reading fails (a read callback returned
// an error: a frame that cannot be parsed, a file that cannot be created or written, a full
// disk). A failed instance is logged, its open segment is finished and reported, and a fresh
// instance starts 2 s later, so a failure costs at most the current segment and a short gap.
// A stream without any recordable track gets one idle instance and is never retried.
//
// Segment files: while nothing holds them (HoldSegments), the recorder keeps the newest
// KeepSegments files of its folder, those of earlier connections included, and deletes older
// ones as segments complete. An event clip recorder takes a hold while it runs and deletes
// files itself, keeping what its clips need; when the last hold is dropped, the recorder learns
// of the files on disk again and goes back to keeping the newest few. A recorded stream thus
// never fills the disk, whether or not a clip recorder is attached.
//
// Usage: set the settings, optionally the callbacks, call Initialize once, and Close once
// before the stream is closed.
//
// Threads: one task of the recorder, which runs each instance in turn (serving the instance's
// stream reader, which runs all writing and both segment callbacks while recording, then
// finishing its writer, and pausing before the next). Callbacks must therefore be quick: while
// one runs, the stream queues further units for this reader (up to its per-reader buffer) and
// drops the rest.
// The callback setters may be called from any thread at any time; each firing reads the current
// callback under a lock and calls it outside the lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/task.h"
#include "base/text.h"
#include "hub/recording/segments/types.h"
#include "hub/streaming/stream.h"
#include "hub/streaming/supervisor.h"

namespace tamblo::segments {

class RecorderInstance;

// Keeps a recorder from deleting segment files while it, or any copy of it, lives.
using SegmentHold = std::shared_ptr<void>;

// Makes the container writer of an instance.
using FormatFactory = std::function<std::unique_ptr<segments::Format>(const FormatParams&)>;

class Recorder final : public streaming::SegmentRecorder, public SegmentSink {
 public:
  Recorder();
  // Closes the recorder when it is still running.
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Settings, set before Initialize.
  std::string PathFormat;  // pattern of the segment files without extension (path.h)
  RecordFormat Format = RecordFormat::kFMP4;  // kMPEGTS: ".ts"; any other value: fMP4, ".mp4"
  tamblo::Duration PartDuration{0};           // fMP4: media per fragment; MPEG-TS: flush period
  tamblo::Duration SegmentDuration{0};  // a segment ends at the next possible start after this
  std::string PathName;                 // replaces every "%path" in PathFormat
  std::shared_ptr<streaming::Stream> Stream;  // the stream to read
  // Makes the writer of each instance; null: NewMPEGTSFormat for kMPEGTS, else NewFMP4Format.
  FormatFactory NewFormat;
  // How many segment files stay on disk while nothing holds them; 0 or less keeps them all.
  int KeepSegments = kDefaultKeepSegments;
  static constexpr int kDefaultKeepSegments = 5;

  // Called right after a segment file was created and opened, before any byte is written to
  // it. Null: nothing is called.
  void SetOnSegmentCreate(SegmentCreateFunc f);
  // Called after a segment file was finished and closed without error. Null: nothing.
  void SetOnSegmentComplete(SegmentCompleteFunc f);
  // Replaces the completion callback atomically and returns the previous one (null when none
  // was set), so that a component can chain itself in front of it and restore it later.
  SegmentCompleteFunc ExchangeOnSegmentComplete(SegmentCompleteFunc f);

  // Hands the deletion of old segment files to the caller until the returned hold (and every
  // copy of it) is dropped: meanwhile the recorder deletes none. Dropping the last hold of a
  // recorder that was initialized and is not closed scans the folder and trims it to the newest
  // KeepSegments files. Safe from any thread; the hold may outlive the recorder.
  [[nodiscard]] SegmentHold HoldSegments();

  // Learns of the segment files already on disk and trims them (unless held), then starts the
  // first instance and the supervising task. Cannot fail: a stream without recordable tracks
  // only yields an idle instance.
  void Initialize();
  // Logs "recording stopped", ends the current instance and the supervising task and waits for
  // them: when it returns the last segment has been finished and reported and the stream no
  // longer holds the recorder as a reader. Later calls do nothing.
  void Close() override;

  // SegmentSink: pass the writer's reports on to the current callbacks; a completed segment
  // joins the recorder's own list first, which is trimmed unless held.
  void SegmentCreated(const std::string& path) override;
  void SegmentCompleted(const SegmentInfo& info) override;

 private:
  friend class RecorderInstance;

  // PathFormat with every "%path" replaced by PathName.
  std::string InstancePattern() const;
  // Builds and starts a new instance (writer, reader).
  std::unique_ptr<RecorderInstance> StartInstance();
  // The recorder's task: runs the current instance until ctx ends, and after a failed one
  // starts a new instance restart_pause_ later.
  void Supervise(const Context& ctx);

  tamblo::Duration restart_pause_;  // wait before a new instance after a failed one (2 s)

  // The segment files kept while nothing holds them; shared with the holds handed out.
  struct Retention;
  const std::shared_ptr<Retention> retention_;

  std::mutex callbacks_mu_;  // guards the two callbacks
  SegmentCreateFunc on_segment_create_;
  SegmentCompleteFunc on_segment_complete_;

  std::mutex mu_;             // guards the two flags below
  bool initialized_ = false;  // Initialize ran
  bool closed_ = false;       // Close ran

  // The running instance; set by Initialize before the supervising task starts, and from then
  // on used by that task alone.
  std::unique_ptr<RecorderInstance> current_;
  Task supervisor_;
};

// The recorder factory of the stream supervisor: builds a Recorder from the settings, calls
// Initialize and returns it.
streaming::SegmentRecorderFactory NewSegmentRecorderFactory();

}  // namespace tamblo::segments
