// Decoding times of H.264 and H.265 access units.
//
// An RTP stream carries presentation times only; a container also needs each access unit's
// decoding time. `DTSExtractor` recovers it without decoding: a stream whose pictures are
// reordered by at most N positions (the reorder depth its sequence parameter set states)
// decodes access unit i no later than the (i - N)-th earliest presentation time, so the
// extractor keeps the N + 1 latest presentation times not handed out yet and answers the
// smallest of them. The first N answers, before the window is full, step back from the first
// presentation time by a frame interval each (the caller's estimate; any positive value keeps
// the rules below). Decoding times never fall: a presentation time earlier than one already
// handed out (leading pictures of an open GOP, a stream reordering deeper than it states) keeps
// the previous decoding time, and a decoding time would have to fall by more than 10 s of the
// 90 kHz clock (a camera clock that jumped back) is an error. While the stream keeps to its
// stated depth, a decoding time never passes its presentation time.
//
// An extractor follows one stream from its first random-access access unit, in decoding order;
// use it from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "base/error.h"
#include "platform/codecs/nalu.h"

namespace tamblo::platform::codecs {

// The deepest reordering the extractor accepts (the DPB size limit of both standards).
inline constexpr uint32_t kMaxReorderDepth = 16;

class DTSExtractor {
 public:
  // An extractor for pictures reordered by at most depth positions (capped at
  // kMaxReorderDepth); frame_interval (90 kHz units, 3600 at 25 fps) spaces the first answers.
  explicit DTSExtractor(uint32_t depth, int64_t frame_interval = kDefaultFrameInterval);

  static constexpr int64_t kDefaultFrameInterval = 3600;

  static constexpr int64_t kMaxRegression = 10 * 90000;

  // The decoding time of the next access unit, whose presentation time is pts (90 kHz). Fails
  // when the decoding time would fall by more than kMaxRegression.
  Result<int64_t> Extract(int64_t pts);

  uint32_t depth() const { return depth_; }

 private:
  uint32_t depth_;
  int64_t frame_interval_;
  uint32_t seen_ = 0;  // access units answered before the window was full (up to depth_)
  bool started_ = false;
  int64_t first_pts_ = 0;
  int64_t prev_dts_ = 0;
  // The presentation times not handed out yet, smallest on top.
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> window_;
};

namespace h264 {
// 90 kHz units per frame from the SPS's VUI timing, or none.
std::optional<int64_t> FrameInterval(ByteView sps);

// The reorder depth of the stream an SPS describes: 0 for pic_order_cnt_type 2 and for the
// Baseline profile, else the VUI's max_num_reorder_frames when stated, else max_num_ref_frames.
// Fails when the SPS cannot be parsed.
Result<uint32_t> ReorderDepth(ByteView sps);
}  // namespace h264

namespace h265 {
// sps_max_num_reorder_pics of the highest sub-layer. Fails when the SPS cannot be parsed.
Result<uint32_t> ReorderDepth(ByteView sps);
}  // namespace h265

}  // namespace tamblo::platform::codecs
