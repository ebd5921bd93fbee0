// The segment buffer: the event clip recorder's ordered list of one stream's completed segment
// files. It learns of segments as the segment recorder completes them and, at start, from the
// files already on disk; it cuts a time window out of them as a ClipPlan; and it deletes old
// segment files, keeping only the newest few once nothing needs the older ones.
//
//   SegmentBuffer buffer;
//   buffer.SetIdleMaxSize(5);
//   buffer.Add(info);
//   if (auto [plan, ok] = buffer.BuildPlan(start, end); ok) { ... render plan ... }
//   buffer.TrimIdle();
//
// The buffer has no lock of its own: its owner serialises every call.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "hub/recording/events/types.h"
#include "hub/recording/segments/types.h"

namespace tamblo::events {

class SegmentBuffer {
 public:
  // Appends info and re-sorts the list by StartTime. An entry with the same Path (a file that
  // the scan at start found while it was still being written) is replaced instead.
  void Add(const SegmentInfo& info);

  // The number of buffered segments.
  int Count() const { return static_cast<int>(segments_.size()); }

  // The EndTime of the last segment in start order; the zero time when empty.
  Time LatestEndTime() const;

  // How many segments trimming leaves; 0 or less switches trimming off.
  void SetIdleMaxSize(int size) { idle_max_size_ = size; }
  int IdleMaxSize() const { return idle_max_size_; }

  // Deletes the files of the oldest segments beyond the idle size and forgets them, also those
  // whose file could not be deleted (logged as "Failed to remove idle segment ...").
  void TrimIdle();

  // TrimIdle, except that an excess segment for which in_use answers true keeps its file and
  // its place in the buffer.
  void TrimIdleExcept(const std::function<bool(const SegmentInfo&)>& in_use);

  // Adds the segment files already on disk: every file below CommonPath(path_format) whose path
  // decodes against path_format plus the format's extension. StartTime is the decoded time,
  // EndTime the file's modification time, Duration their difference (0 when negative). After a
  // complete scan the buffer is sorted and trimmed; a scan error (the folder missing included)
  // ends the scan and is returned, leaving what was found so far unsorted and untrimmed. An
  // empty CommonPath scans nothing.
  Status LoadExisting(const std::string& path_format, segments::RecordFormat format);

  // The plan of the window [start, end]: the segments that end after start and begin before
  // end, with the window cut to what they cover. false (and an empty plan) when no segment
  // overlaps the window or the cut window is empty.
  std::pair<ClipPlan, bool> BuildPlan(Time start, Time end) const;

  // Deletes the files of the listed segments (matched by path) and forgets them; a segment
  // whose file could not be deleted stays (logged as "Failed to remove used segment ...").
  void Remove(const std::vector<SegmentInfo>& used);

  // The buffered segments in start order.
  const std::vector<SegmentInfo>& Segments() const { return segments_; }

 private:
  void Sort();

  std::vector<SegmentInfo> segments_;  // ascending StartTime
  int idle_max_size_ = 0;
};

// Removes the file at path when it exists: the removal's error when that fails, success when
// there is no such file, and the error of examining the path otherwise.
Status RemoveFileIfExists(const std::string& path);

}  // namespace tamblo::events
