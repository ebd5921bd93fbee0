/*
 * Derives decoding times from presentation times with a min-heap, and reads the heap's depth and
 * the frame spacing from parameter sets. Extract must see every access unit in decoding order,
 * since each call changes the heap and the last answer.
 */
#include "platform/codecs/dts.h"

#include <algorithm>

#include "platform/codecs/h264.h"
#include "platform/codecs/h265.h"

namespace tamblo::platform::codecs {

DTSExtractor::DTSExtractor(uint32_t depth, int64_t frame_interval)
    : depth_(std::min(depth, kMaxReorderDepth)),
      frame_interval_(frame_interval > 0 && frame_interval <= 90000 ? frame_interval
                                                                    : kDefaultFrameInterval) {}

Result<int64_t> DTSExtractor::Extract(int64_t pts) {
  if (!started_) {
    started_ = true;
    first_pts_ = pts;
    prev_dts_ = pts - static_cast<int64_t>(depth_) * frame_interval_;
  }
  // Pushed before the smallest is taken, so at depth 0 each time comes straight back out. At depth
  // 1, frames 1, 3, 2 give 0, 1, 2.
  window_.push(pts);
  int64_t dts;
  if (window_.size() <= depth_) {
    // Not enough pictures yet: step back from the first presentation time.
    dts = first_pts_ - static_cast<int64_t>(depth_ - seen_) * frame_interval_;
    ++seen_;
  } else {
    dts = window_.top();
    window_.pop();
  }
  if (dts < prev_dts_) {
    if (prev_dts_ - dts > kMaxRegression) {
      return errors::Errorf("DTS went backwards ({} after {})", dts, prev_dts_);
    }
    dts = prev_dts_;
  }
  prev_dts_ = dts;
  return dts;
}

namespace h264 {
std::optional<int64_t> FrameInterval(ByteView sps) {
  auto s = ParseSPS(sps);
  if (!s) return std::nullopt;
  auto rate = s->FrameRate();
  if (!rate || *rate < 1 || *rate > 1000) return std::nullopt;
  // The fraction is cut off: 30 fps gives 3000 and 29.97 fps gives 3003.
  return static_cast<int64_t>(90000 / *rate);
}

Result<uint32_t> ReorderDepth(ByteView sps) {
  TAMBLO_ASSIGN_OR_RETURN(SPS s, ParseSPS(sps));
  if (s.pic_order_cnt_type == 2 || s.profile_idc == 66) return 0u;
  if (s.vui && s.vui->max_num_reorder_frames) return *s.vui->max_num_reorder_frames;
  return s.max_num_ref_frames;
}
}  // namespace h264

namespace h265 {
Result<uint32_t> ReorderDepth(ByteView sps) {
  TAMBLO_ASSIGN_OR_RETURN(SPS s, ParseSPS(sps));
  if (s.sps_max_num_reorder_pics.empty()) return 0u;
  // The list runs from the lowest sub-layer to the highest, so the last entry covers the whole
  // stream.
  return s.sps_max_num_reorder_pics.back();
}
}  // namespace h265

}  // namespace tamblo::platform::codecs
