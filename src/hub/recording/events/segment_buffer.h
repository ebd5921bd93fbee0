// The segment buffer: the event clip recorder's ordered list of one stream's completed segment
// files. It is a segment ring (segments/segment_ring.h: learns of segments as the segment
// recorder completes them and, at start, from the files already on disk; deletes old files,
// keeping only the newest few once nothing needs the older ones) that also cuts a time window
// out of them as a ClipPlan.
//
//   SegmentBuffer buffer;
//   buffer.SetIdleMaxSize(5);
//   buffer.Add(info);
//   if (auto [plan, ok] = buffer.BuildPlan(start, end); ok) { ... render plan ... }
//   buffer.TrimIdle();
//
// The buffer has no lock of its own: its owner serialises every call.
#pragma once

#include <utility>

#include "base/clock.h"
#include "hub/recording/events/types.h"
#include "hub/recording/segments/segment_ring.h"

namespace tamblo::events {

class SegmentBuffer : public segments::SegmentRing {
 public:
  // Failed deletions are logged under "event_recorder".
  SegmentBuffer() : SegmentRing("event_recorder") {}

  // The plan of the window [start, end]: the segments that end after start and begin before
  // end, with the window cut to what they cover. false (and an empty plan) when no segment
  // overlaps the window or the cut window is empty.
  std::pair<ClipPlan, bool> BuildPlan(Time start, Time end) const;
};

}  // namespace tamblo::events
