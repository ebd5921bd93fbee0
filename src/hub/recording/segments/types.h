// What the segment recorder, its container writers and the event clip recorder share: the
// report of one finished segment file, the segment callbacks, and the container writer
// interface of a recording instance.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "base/clock.h"
#include "base/error.h"
#include "hub/streaming/stream.h"
#include "hub/streaming/supervisor.h"

namespace tamblo::segments {

// The container of segment files; any value other than kMPEGTS counts as kFMP4.
using RecordFormat = streaming::RecordFormat;

// The unit u as a UnitT, or null when it is another kind (or null). Unit kinds are final, so
// comparing the exact type says what a dynamic_cast would, without its walk of the class
// hierarchy for every unit recorded.
template <class UnitT>
const UnitT* UnitAs(const streaming::unit::Unit* u) {
  static_assert(std::is_final_v<UnitT>, "only a final unit kind is matched by its exact type");
  return u != nullptr && typeid(*u) == typeid(UnitT) ? static_cast<const UnitT*>(u) : nullptr;
}

// ".ts" for MPEG-TS, ".mp4" for anything else.
std::string_view FileExtension(RecordFormat format);

// One finished segment file.
struct SegmentInfo {
  std::string Path;  // full path, extension included
  Time StartTime;    // capture (wall-clock) time of the segment's first sample
  Time EndTime;      // StartTime + Duration
  tamblo::Duration Duration{
      0};  // span of decoding timestamps from the first sample to the end point
  bool operator==(const SegmentInfo&) const = default;
};

using SegmentCreateFunc = std::function<void(const std::string& path)>;
using SegmentCompleteFunc = std::function<void(const SegmentInfo& info)>;

// Where a container writer reports its files (the segment recorder, which passes the reports
// on to its current callbacks).
class SegmentSink {
 public:
  virtual ~SegmentSink() = default;
  // Right after a segment file was created and opened, before any byte is written.
  virtual void SegmentCreated(const std::string& path) = 0;
  // After a segment file was finished and closed without error.
  virtual void SegmentCompleted(const SegmentInfo& info) = 0;
};

// What a container writer gets from its recording instance.
struct FormatParams {
  streaming::Stream* stream = nullptr;  // read callbacks are registered with it, paused
  streaming::Reader reader = nullptr;   // the instance's reader identity
  std::string path_format;              // "%path" replaced, extension appended
  Duration part_duration{0};
  Duration segment_duration{0};
  SegmentSink* sink = nullptr;
};

// A container writer of one recording instance. Every call after Initialize comes from the
// stream's reader task, and Close comes only after that task has ended, so a writer needs no
// lock.
class Format {
 public:
  virtual ~Format() = default;
  // Finishes and closes the current segment, if any (reported through the sink when its file
  // closed without error).
  virtual void Close() = 0;
  // Registers one read callback per recordable track, logs "recording ..." (FormatsInfo), and
  // answers whether there was at least one such track (else logs "no supported tracks found,
  // skipping recording").
  virtual bool Initialize() = 0;
};

// A new segment file, open for writing: named by its start time from the writer's pattern,
// created with its folder (logged "creating segment <path>" under tag), reported to the sink.
struct SegmentFile {
  std::string path;
  int fd = -1;
};
Result<SegmentFile> CreateSegmentFile(const FormatParams& params, Time start, std::string_view tag);

// The fragmented MP4 writer (format_fmp4.cpp) and the MPEG-TS writer (format_mpegts.cpp).
std::unique_ptr<Format> NewFMP4Format(const FormatParams& params);
std::unique_ptr<Format> NewMPEGTSFormat(const FormatParams& params);

// The codec's name as stream descriptions print it: "H264", "MPEG-4 Audio", "M-JPEG", ...
std::string_view CodecName(platform::rtsp::format::Codec codec);

// "2 tracks (H264, MPEG-4 Audio)": the number of formats, "track"/"tracks", and their codec
// names joined by ", ".
std::string FormatsInfo(const std::vector<const platform::rtsp::format::Format*>& formats);

}  // namespace tamblo::segments
