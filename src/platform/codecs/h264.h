// H.264 bitstream helpers (ITU-T H.264, RTP payload format RFC 6184).
//
// What the stream processors, recorders and live view need to know of an H.264 stream without
// decoding it: the type of each NAL unit, which units are parameter sets, access unit delimiters
// or random-access (IDR) pictures, where one access unit ends and the next begins, and the
// picture size and frame rate that a sequence parameter set describes.
//
// NAL units are passed without start code or size prefix, header byte first. Functions keep no
// state and may be called from any thread; parsers fail with an error on truncated or
// inconsistent input and never read outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/codecs/nalu.h"

namespace tamblo::platform::codecs::h264 {

// nal_unit_type: the low 5 bits of the header byte. Values without a name here (reserved and
// unspecified ones) are still valid values of the type.
enum class NALUType : uint8_t {
  kNonIDR = 1,                // coded slice of a non-IDR picture
  kDataPartitionA = 2,        // coded slice data partition A
  kDataPartitionB = 3,        // coded slice data partition B
  kDataPartitionC = 4,        // coded slice data partition C
  kIDR = 5,                   // coded slice of an IDR picture: random access
  kSEI = 6,                   // supplemental enhancement information
  kSPS = 7,                   // sequence parameter set
  kPPS = 8,                   // picture parameter set
  kAccessUnitDelimiter = 9,   // access unit delimiter
  kEndOfSequence = 10,        // end of sequence
  kEndOfStream = 11,          // end of stream
  kFillerData = 12,           // filler data
  kSPSExtension = 13,         // sequence parameter set extension
  kPrefix = 14,               // prefix NAL unit
  kSubsetSPS = 15,            // subset sequence parameter set
  kDepthParameterSet = 16,    // depth parameter set
  kSliceAuxiliary = 19,       // coded slice of an auxiliary coded picture
  kSliceExtension = 20,       // coded slice extension
  kSliceExtensionDepth = 21,  // coded slice extension for a depth view component
  kSTAPA = 24,                // RTP single-time aggregation packet (RFC 6184)
  kSTAPB = 25,                // RTP single-time aggregation packet with DON
  kMTAP16 = 26,               // RTP multi-time aggregation packet, 16-bit offsets
  kMTAP24 = 27,               // RTP multi-time aggregation packet, 24-bit offsets
  kFUA = 28,                  // RTP fragmentation unit
  kFUB = 29,                  // RTP fragmentation unit with DON
};

// The fields of the one-byte NAL unit header.
struct NALUHeader {
  uint8_t nal_ref_idc = 0;  // 0 to 3; 0: not used for reference
  NALUType type{};
};

// The header of a NAL unit. Fails on an empty unit and when the forbidden zero bit is set.
Result<NALUHeader> ParseNALUHeader(ByteView nalu);

// The type of a NAL unit, or none for an empty one.
std::optional<NALUType> TypeOf(ByteView nalu);

// True for an IDR slice (type 5), the random-access picture of H.264. An empty unit is none.
bool IsRandomAccess(ByteView nalu);
// True when any NAL unit of the access unit is an IDR slice.
bool ContainsRandomAccess(std::span<const Bytes> au);
bool ContainsRandomAccess(std::span<const ByteView> au);

// True for an SPS or a PPS (types 7 and 8).
bool IsParameterSet(ByteView nalu);

// True when the unit, following the last coded slice of a picture, begins the next access unit:
// an access unit delimiter, SPS, PPS, SEI, a unit of types 14 to 18, or the first slice of a
// picture (a slice or partition A whose first_mb_in_slice is 0). Units that do not follow a
// coded slice never begin an access unit on their own; SplitAccessUnits keeps that rule.
bool StartsAccessUnit(ByteView nalu);

// Groups a sequence of NAL units, in stream order, into access units. Empty units are dropped.
std::vector<std::vector<ByteView>> SplitAccessUnits(std::span<const ByteView> nalus);

// Timing of a sequence from the VUI (Annex E).
struct TimingInfo {
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  bool fixed_frame_rate_flag = false;
};

// The VUI fields that the system uses, and those needed to read past them.
struct VUI {
  uint8_t aspect_ratio_idc = 0;
  uint16_t sar_width = 0;
  uint16_t sar_height = 0;
  bool video_full_range_flag = false;
  uint8_t colour_primaries = 2;  // 2: unspecified
  uint8_t transfer_characteristics = 2;
  uint8_t matrix_coefficients = 2;
  std::optional<TimingInfo> timing;  // present when timing_info_present_flag is set
  bool nal_hrd_parameters_present_flag = false;
  bool vcl_hrd_parameters_present_flag = false;
  bool pic_struct_present_flag = false;
  // From the bitstream restriction, when present.
  std::optional<uint32_t> max_num_reorder_frames;
  std::optional<uint32_t> max_dec_frame_buffering;
};

// A sequence parameter set, with the syntax element names of the standard.
struct SPS {
  uint8_t profile_idc = 0;
  uint8_t constraint_flags = 0;  // constraint_set0_flag .. constraint_set5_flag, reserved bits
  uint8_t level_idc = 0;
  uint32_t seq_parameter_set_id = 0;

  uint32_t chroma_format_idc = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  bool separate_colour_plane_flag = false;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t bit_depth_chroma_minus8 = 0;
  bool qpprime_y_zero_transform_bypass_flag = false;
  bool seq_scaling_matrix_present_flag = false;

  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;  // pic_order_cnt_type 0
  bool delta_pic_order_always_zero_flag = false;   // pic_order_cnt_type 1
  int32_t offset_for_non_ref_pic = 0;
  int32_t offset_for_top_to_bottom_field = 0;
  std::vector<int32_t> offset_for_ref_frame;

  uint32_t max_num_ref_frames = 0;
  bool gaps_in_frame_num_value_allowed_flag = false;
  uint32_t pic_width_in_mbs_minus1 = 0;
  uint32_t pic_height_in_map_units_minus1 = 0;
  bool frame_mbs_only_flag = true;
  bool mb_adaptive_frame_field_flag = false;
  bool direct_8x8_inference_flag = false;

  bool frame_cropping_flag = false;
  uint32_t frame_crop_left_offset = 0;
  uint32_t frame_crop_right_offset = 0;
  uint32_t frame_crop_top_offset = 0;
  uint32_t frame_crop_bottom_offset = 0;

  std::optional<VUI> vui;  // present when vui_parameters_present_flag is set

  // The picture width and height in luma samples, after cropping.
  int Width() const;
  int Height() const;
  // Frames per second from the VUI timing (time_scale / (2 * num_units_in_tick)), or none when
  // the SPS carries no timing or zero values.
  std::optional<double> FrameRate() const;
};

// Parses an SPS NAL unit (header byte included, emulation-prevention bytes still in). Fails when
// the unit is not an SPS, is truncated, or holds values outside their ranges (including a
// cropping window as large as the picture).
Result<SPS> ParseSPS(ByteView nalu);

}  // namespace tamblo::platform::codecs::h264
