// The segment ring: the ordered list of one stream's completed segment files, and the one place
// that deletes old ones. It learns of segments as they complete and, at start, from the files
// already on disk, and keeps only the newest few once nothing needs the older ones.
//
// The segment recorder keeps one ring of its own while no event clip recorder holds its
// segments; the clip recorder's SegmentBuffer (recording/events) is a ring that also cuts clip
// windows out of the list.
//
//   SegmentRing ring("recorder");
//   ring.SetIdleMaxSize(5);
//   ring.Add(info);
//   ring.TrimIdle();
//
// A ring has no lock of its own: its owner serialises every call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "hub/recording/segments/types.h"

namespace tamblo::segments {

class SegmentRing {
 public:
  // log_tag is the component under which failed deletions are logged.
  explicit SegmentRing(std::string_view log_tag) : log_tag_(log_tag) {}

  // Appends info and re-sorts the list by StartTime. An entry with the same Path (a file that
  // the scan at start found while it was still being written) is replaced instead.
  void Add(const SegmentInfo& info);

  // Forgets every segment without touching its file.
  void Clear() { segments_.clear(); }

  // The number of listed segments.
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
  // its place in the list.
  void TrimIdleExcept(const std::function<bool(const SegmentInfo&)>& in_use);

  // Adds the segment files already on disk: every file below CommonPath(path_format) whose path
  // decodes against path_format plus the format's extension. StartTime is the decoded time,
  // EndTime the file's modification time, Duration their difference (0 when negative). After a
  // complete scan the list is sorted and trimmed; a scan error (the folder missing included)
  // ends the scan and is returned, leaving what was found so far unsorted and untrimmed. An
  // empty CommonPath scans nothing.
  Status LoadExisting(const std::string& path_format, RecordFormat format);

  // Deletes the files of the listed segments (matched by path) and forgets them; a segment
  // whose file could not be deleted stays (logged as "Failed to remove used segment ...").
  void Remove(const std::vector<SegmentInfo>& used);

  // The listed segments in start order.
  const std::vector<SegmentInfo>& Segments() const { return segments_; }

 private:
  void Sort();

  std::string log_tag_;
  std::vector<SegmentInfo> segments_;  // ascending StartTime
  int idle_max_size_ = 0;
};

// Removes the file at path when it exists: the removal's error when that fails, success when
// there is no such file, and the error of examining the path otherwise.
Status RemoveFileIfExists(const std::string& path);

}  // namespace tamblo::segments
