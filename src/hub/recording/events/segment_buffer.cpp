/*
 * Picks the ring's segments that overlap a window, trims the window to their outer edges, and
 * returns the plan with the window's offset into the first segment.
 */
#include "hub/recording/events/segment_buffer.h"

#include <utility>
#include <vector>

namespace tamblo::events {

std::pair<ClipPlan, bool> SegmentBuffer::BuildPlan(Time start, Time end) const {
  std::vector<SegmentInfo> selected;
  for (const SegmentInfo& seg : Segments()) {
    if (seg.EndTime > start && seg.StartTime < end) selected.push_back(seg);
  }
  if (selected.empty()) return {ClipPlan{}, false};

  const Time first_start = selected.front().StartTime;
  const Time last_end = selected.back().EndTime;
  const Time clip_start = start < first_start ? first_start : start;
  const Time clip_end = end > last_end ? last_end : end;
  // An empty window at 12 inside a segment 10 to 15 passes the overlap test and is refused only
  // here.
  if (clip_end <= clip_start) return {ClipPlan{}, false};

  ClipPlan plan;
  plan.Segments = std::move(selected);
  plan.ClipStart = clip_start;
  plan.ClipEnd = clip_end;
  plan.SourceOffset = clip_start - first_start;
  plan.Duration = clip_end - clip_start;
  return {std::move(plan), true};
}

}  // namespace tamblo::events
