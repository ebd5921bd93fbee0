// H.265 bitstream helpers (ITU-T H.265, RTP payload format RFC 7798).
//
// The H.265 counterpart of h264.h: the two-byte NAL unit header and its types, which units are
// parameter sets, access unit delimiters or random-access pictures, where access units begin,
// and the picture size that a sequence parameter set describes.
//
// NAL units are passed without start code or size prefix, header first. Functions keep no state
// and may be called from any thread; parsers fail with an error on truncated or inconsistent
// input and never read outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/codecs/nalu.h"

namespace tamblo::platform::codecs::h265 {

// nal_unit_type: bits 1 to 6 of the first header byte. Values without a name here (reserved
// ones) are still valid values of the type.
enum class NALUType : uint8_t {
  kTrailN = 0,        // TRAIL_N
  kTrailR = 1,        // TRAIL_R
  kTSAN = 2,          // TSA_N
  kTSAR = 3,          // TSA_R
  kSTSAN = 4,         // STSA_N
  kSTSAR = 5,         // STSA_R
  kRADLN = 6,         // RADL_N
  kRADLR = 7,         // RADL_R
  kRASLN = 8,         // RASL_N
  kRASLR = 9,         // RASL_R
  kBLAWithLP = 16,    // BLA_W_LP
  kBLAWithRADL = 17,  // BLA_W_RADL
  kBLANoLP = 18,      // BLA_N_LP
  kIDRWithRADL = 19,  // IDR_W_RADL: random access
  kIDRNoLP = 20,      // IDR_N_LP: random access
  kCRA = 21,          // CRA_NUT: random access
  kVPS = 32,          // video parameter set
  kSPS = 33,          // sequence parameter set
  kPPS = 34,          // picture parameter set
  kAccessUnitDelimiter = 35,
  kEndOfSequence = 36,
  kEndOfBitstream = 37,
  kFillerData = 38,
  kPrefixSEI = 39,
  kSuffixSEI = 40,
  kAggregationPacket = 48,  // RTP aggregation packet (RFC 7798)
  kFragmentationUnit = 49,  // RTP fragmentation unit
  kPACI = 50,               // RTP payload content information
};

// The fields of the two-byte NAL unit header.
struct NALUHeader {
  NALUType type{};
  uint8_t nuh_layer_id = 0;           // 0 to 63
  uint8_t nuh_temporal_id_plus1 = 1;  // 1 to 7
};

// The header of a NAL unit. Fails on a unit shorter than 2 bytes, when the forbidden zero bit is
// set, and when nuh_temporal_id_plus1 is 0.
Result<NALUHeader> ParseNALUHeader(ByteView nalu);

// The type of a NAL unit (from its first byte), or none for an empty one.
std::optional<NALUType> TypeOf(ByteView nalu);

// True for the random-access pictures the system starts streams and files at: IDR_W_RADL,
// IDR_N_LP and CRA (types 19, 20, 21). An empty unit is none.
bool IsRandomAccess(ByteView nalu);
// True when any NAL unit of the access unit is a random-access picture.
bool ContainsRandomAccess(std::span<const Bytes> au);
bool ContainsRandomAccess(std::span<const ByteView> au);

// True for a VPS, SPS or PPS (types 32, 33, 34).
bool IsParameterSet(ByteView nalu);

// True when the unit, following the last coded slice segment of a picture, begins the next
// access unit: an access unit delimiter, VPS, SPS, PPS, prefix SEI, a unit of types 41 to 44 or
// 48 to 55, or the first slice segment of a picture (first_slice_segment_in_pic_flag set). Only
// units of layer 0 count.
bool StartsAccessUnit(ByteView nalu);

// Groups a sequence of NAL units, in stream order, into access units. Empty units are dropped.
std::vector<std::vector<ByteView>> SplitAccessUnits(std::span<const ByteView> nalus);

// The general profile, tier and level of profile_tier_level(); the sub-layer ones are skipped.
struct ProfileTierLevel {
  uint8_t general_profile_space = 0;
  bool general_tier_flag = false;
  uint8_t general_profile_idc = 0;
  uint32_t general_profile_compatibility_flags = 0;
  uint64_t general_constraint_indicator_flags = 0;  // the 48 bits after the compatibility flags
  uint8_t general_level_idc = 0;
};

// A sequence parameter set, up to the sub-layer ordering information, with the syntax element
// names of the standard. The fields after it are not read.
struct SPS {
  uint8_t sps_video_parameter_set_id = 0;
  uint8_t sps_max_sub_layers_minus1 = 0;
  bool sps_temporal_id_nesting_flag = false;
  ProfileTierLevel profile_tier_level;
  uint32_t sps_seq_parameter_set_id = 0;
  uint32_t chroma_format_idc = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  bool separate_colour_plane_flag = false;
  uint32_t pic_width_in_luma_samples = 0;
  uint32_t pic_height_in_luma_samples = 0;
  bool conformance_window_flag = false;
  uint32_t conf_win_left_offset = 0;
  uint32_t conf_win_right_offset = 0;
  uint32_t conf_win_top_offset = 0;
  uint32_t conf_win_bottom_offset = 0;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t bit_depth_chroma_minus8 = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  bool sps_sub_layer_ordering_info_present_flag = false;
  // One entry per sub-layer (sps_max_sub_layers_minus1 + 1); without ordering information for
  // each sub-layer, every entry holds the values given for the highest one.
  std::vector<uint32_t> sps_max_dec_pic_buffering_minus1;
  std::vector<uint32_t> sps_max_num_reorder_pics;
  std::vector<uint32_t> sps_max_latency_increase_plus1;

  // The picture width and height in luma samples, inside the conformance window.
  int Width() const;
  int Height() const;
};

// Parses an SPS NAL unit (header included, emulation-prevention bytes still in). Fails when the
// unit is not an SPS, is truncated, or holds values outside their ranges (including a
// conformance window as large as the picture).
Result<SPS> ParseSPS(ByteView nalu);

}  // namespace tamblo::platform::codecs::h265
