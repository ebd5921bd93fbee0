/*
 * Reads H.265 NAL unit headers, classifies units by type and turns a sequence parameter set into a
 * picture size. The type tests build on TypeOf, which needs one byte, while StartsAccessUnit and
 * ParseSPS go through the stricter ParseNALUHeader. ParseSPS strips emulation prevention, reads
 * fields strictly in bitstream order through one BitReader, and checks the window only once every
 * field is known. A wrongly sized read or skip shifts all later fields, so even unused data must
 * be consumed exactly.
 */
#include "platform/codecs/h265.h"

#include <limits>

#include "platform/codecs/bitreader.h"

namespace tamblo::platform::codecs::h265 {

namespace {

// The limit is inclusive. The field name only serves the error text, to which ParseSPS adds its
// own prefix.
Result<uint32_t> ReadUEMax(BitReader& r, const char* field, uint32_t max) {
  TAMBLO_ASSIGN_OR_RETURN(uint32_t v, r.ReadUE());
  if (v > max) return errors::Errorf("SPS: {} {} out of range", field, v);
  return v;
}

// profile_tier_level(1, max_sub_layers_minus1): keeps the general part, skips the sub-layers.
Result<ProfileTierLevel> ParseProfileTierLevel(BitReader& r, int max_sub_layers_minus1) {
  ProfileTierLevel ptl;
  TAMBLO_ASSIGN_OR_RETURN(uint32_t space, r.ReadBits(2));
  TAMBLO_ASSIGN_OR_RETURN(ptl.general_tier_flag, r.ReadFlag());
  TAMBLO_ASSIGN_OR_RETURN(uint32_t idc, r.ReadBits(5));
  ptl.general_profile_space = static_cast<uint8_t>(space);
  ptl.general_profile_idc = static_cast<uint8_t>(idc);
  // The first flag read lands in bit 31, so 0x60000000 means that flags 1 and 2 are set.
  TAMBLO_ASSIGN_OR_RETURN(ptl.general_profile_compatibility_flags, r.ReadBits(32));
  TAMBLO_ASSIGN_OR_RETURN(uint32_t constraints_high, r.ReadBits(16));
  TAMBLO_ASSIGN_OR_RETURN(uint32_t constraints_low, r.ReadBits(32));
  // The 48 bits are read as 16 and then 32, which puts the first bit read at bit 47. Widening
  // before the shift keeps the high part from being lost.
  ptl.general_constraint_indicator_flags = (uint64_t{constraints_high} << 32) | constraints_low;
  TAMBLO_ASSIGN_OR_RETURN(uint32_t level, r.ReadBits(8));
  ptl.general_level_idc = static_cast<uint8_t>(level);

  // The presence flags of all sub-layers come before the data of the first one, so they have to be
  // remembered. ParseSPS admits at most 6 here, which stays inside the arrays.
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    TAMBLO_ASSIGN_OR_RETURN(profile_present[i], r.ReadFlag());
    TAMBLO_ASSIGN_OR_RETURN(level_present[i], r.ReadFlag());
  }
  // The padding fills the flag pairs up to eight: 3 lower sub-layers leave 5 pairs, or 10 bits.
  // With none there is no padding at all, not 16 bits.
  if (max_sub_layers_minus1 > 0) {
    // reserved_zero_2bits up to eight sub-layers
    TAMBLO_RETURN_IF_ERROR(r.Skip(2 * static_cast<size_t>(8 - max_sub_layers_minus1)));
  }
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    // profile space, tier, profile, 32 compatibility flags, 48 constraint bits
    if (profile_present[i]) TAMBLO_RETURN_IF_ERROR(r.Skip(2 + 1 + 5 + 32 + 48));
    if (level_present[i]) TAMBLO_RETURN_IF_ERROR(r.Skip(8));
  }
  return ptl;
}

// SubWidthC and SubHeightC of Table 6-1.
void ChromaSubsampling(const SPS& sps, int64_t& sub_width_c, int64_t& sub_height_c) {
  // Separately coded colour planes are each treated as monochrome, so the window offsets then
  // count single luma samples although chroma_format_idc is 3.
  const uint32_t chroma_array_type = sps.separate_colour_plane_flag ? 0 : sps.chroma_format_idc;
  sub_width_c = (chroma_array_type == 1 || chroma_array_type == 2) ? 2 : 1;
  sub_height_c = chroma_array_type == 1 ? 2 : 1;
}

// Offsets are in chroma units, hence the factor: 1280 wide in 4:2:2 with a left offset of 1 gives
// 1280 - 2 * 1 = 1278. The 64-bit arithmetic keeps large offsets from wrapping and lets an
// oversized window come out as zero or negative, which ParseSPS tests for.
int64_t WindowWidth(const SPS& sps) {
  int64_t sw = 1, sh = 1;
  ChromaSubsampling(sps, sw, sh);
  return int64_t{sps.pic_width_in_luma_samples} -
         sw * (int64_t{sps.conf_win_left_offset} + int64_t{sps.conf_win_right_offset});
}

int64_t WindowHeight(const SPS& sps) {
  int64_t sw = 1, sh = 1;
  ChromaSubsampling(sps, sw, sh);
  return int64_t{sps.pic_height_in_luma_samples} -
         sh * (int64_t{sps.conf_win_top_offset} + int64_t{sps.conf_win_bottom_offset});
}

template <class Unit>
bool ContainsRandomAccessImpl(std::span<const Unit> au) {
  for (const auto& nalu : au) {
    if (IsRandomAccess(ByteView(nalu))) return true;
  }
  return false;
}

// Reserved types below 32 count as slice data too.
bool IsVCL(NALUType t) { return static_cast<uint8_t>(t) < 32; }

}  // namespace

Result<NALUHeader> ParseNALUHeader(ByteView nalu) {
  if (nalu.size() < 2) return errors::Errorf("NAL unit of {} bytes has no header", nalu.size());
  if ((nalu[0] & 0x80) != 0) return errors::New("NAL unit header: forbidden_zero_bit is set");
  NALUHeader h;
  h.type = static_cast<NALUType>((nalu[0] >> 1) & 0x3F);
  // The six-bit layer id straddles the bytes: bit 0 of the first is its top bit. For 0x03 0xF9
  // that is 32 | 31 = 63.
  h.nuh_layer_id = static_cast<uint8_t>(((nalu[0] & 0x01) << 5) | (nalu[1] >> 3));
  h.nuh_temporal_id_plus1 = static_cast<uint8_t>(nalu[1] & 0x07);
  if (h.nuh_temporal_id_plus1 == 0) {
    return errors::New("NAL unit header: nuh_temporal_id_plus1 is 0");
  }
  return h;
}

std::optional<NALUType> TypeOf(ByteView nalu) {
  if (nalu.empty()) return std::nullopt;
  // The forbidden bit is masked off rather than checked, so a unit that ParseNALUHeader rejects
  // can still have a type here.
  return static_cast<NALUType>((nalu[0] >> 1) & 0x3F);
}

bool IsRandomAccess(ByteView nalu) {
  const auto t = TypeOf(nalu);
  // An empty optional equals none of these values, so an empty unit yields false. BLA types 16 to
  // 18 are left out as well.
  return t == NALUType::kIDRWithRADL || t == NALUType::kIDRNoLP || t == NALUType::kCRA;
}

bool ContainsRandomAccess(std::span<const Bytes> au) { return ContainsRandomAccessImpl(au); }
bool ContainsRandomAccess(std::span<const ByteView> au) { return ContainsRandomAccessImpl(au); }

bool IsParameterSet(ByteView nalu) {
  const auto t = TypeOf(nalu);
  return t == NALUType::kVPS || t == NALUType::kSPS || t == NALUType::kPPS;
}

bool StartsAccessUnit(ByteView nalu) {
  auto header = ParseNALUHeader(nalu);
  // A unit with a malformed header never opens an access unit.
  if (!header || header->nuh_layer_id != 0) return false;
  const auto v = static_cast<uint8_t>(header->type);
  if ((v >= 32 && v <= 35) || v == 39 || (v >= 41 && v <= 44) || (v >= 48 && v <= 55)) {
    return true;
  }
  // first_slice_segment_in_pic_flag is the first bit after the header.
  return IsVCL(header->type) && nalu.size() >= 3 && (nalu[2] & 0x80) != 0;
}

std::vector<std::vector<ByteView>> SplitAccessUnits(std::span<const ByteView> nalus) {
  // The three callbacks say which units to keep, which may begin an access unit and which carry
  // slice data. The last is needed because a VPS, SPS and PPS in a row each qualify as a
  // beginning, yet belong together until a slice has been seen.
  return GroupAccessUnits(
      nalus, [](ByteView nalu) { return TypeOf(nalu).has_value(); }, StartsAccessUnit,
      [](ByteView nalu) {
        const auto t = TypeOf(nalu);
        return t && IsVCL(*t);
      });
}

// The narrowing is lossless for an SPS returned by ParseSPS, which has bounded both sizes; one
// filled in by hand has had no such check.
int SPS::Width() const { return static_cast<int>(WindowWidth(*this)); }
int SPS::Height() const { return static_cast<int>(WindowHeight(*this)); }

Result<SPS> ParseSPS(ByteView nalu) {
  TAMBLO_ASSIGN_OR_RETURN(NALUHeader header, ParseNALUHeader(nalu));
  if (header.type != NALUType::kSPS) {
    return errors::Errorf("not an SPS: NAL unit type {}", static_cast<int>(header.type));
  }
  // Dropping the two header bytes cannot overrun, as ParseNALUHeader has already required them.
  const Bytes rbsp = RemoveEmulationPrevention(nalu.subspan(2));
  BitReader r(rbsp);
  SPS sps;

  // The lambda gives the early returns of the macros a single exit, where the common error prefix
  // is added. A half-filled sps is discarded on failure.
  auto parse = [&]() -> Status {
    TAMBLO_ASSIGN_OR_RETURN(uint32_t vps_id, r.ReadBits(4));
    TAMBLO_ASSIGN_OR_RETURN(uint32_t max_sub_layers_minus1, r.ReadBits(3));
    // Three bits can also hold 7, which would mean eight sub-layers.
    if (max_sub_layers_minus1 > 6) {
      return errors::Errorf("SPS: sps_max_sub_layers_minus1 {} out of range",
                            max_sub_layers_minus1);
    }
    sps.sps_video_parameter_set_id = static_cast<uint8_t>(vps_id);
    sps.sps_max_sub_layers_minus1 = static_cast<uint8_t>(max_sub_layers_minus1);
    TAMBLO_ASSIGN_OR_RETURN(sps.sps_temporal_id_nesting_flag, r.ReadFlag());
    TAMBLO_ASSIGN_OR_RETURN(sps.profile_tier_level,
                            ParseProfileTierLevel(r, static_cast<int>(max_sub_layers_minus1)));
    TAMBLO_ASSIGN_OR_RETURN(sps.sps_seq_parameter_set_id,
                            ReadUEMax(r, "sps_seq_parameter_set_id", 15));
    TAMBLO_ASSIGN_OR_RETURN(sps.chroma_format_idc, ReadUEMax(r, "chroma_format_idc", 3));
    if (sps.chroma_format_idc == 3) {
      TAMBLO_ASSIGN_OR_RETURN(sps.separate_colour_plane_flag, r.ReadFlag());
    }
    TAMBLO_ASSIGN_OR_RETURN(sps.pic_width_in_luma_samples, r.ReadUE());
    TAMBLO_ASSIGN_OR_RETURN(sps.pic_height_in_luma_samples, r.ReadUE());
    TAMBLO_ASSIGN_OR_RETURN(sps.conformance_window_flag, r.ReadFlag());
    if (sps.conformance_window_flag) {
      TAMBLO_ASSIGN_OR_RETURN(sps.conf_win_left_offset, r.ReadUE());
      TAMBLO_ASSIGN_OR_RETURN(sps.conf_win_right_offset, r.ReadUE());
      TAMBLO_ASSIGN_OR_RETURN(sps.conf_win_top_offset, r.ReadUE());
      TAMBLO_ASSIGN_OR_RETURN(sps.conf_win_bottom_offset, r.ReadUE());
    }
    TAMBLO_ASSIGN_OR_RETURN(sps.bit_depth_luma_minus8, ReadUEMax(r, "bit_depth_luma_minus8", 8));
    TAMBLO_ASSIGN_OR_RETURN(sps.bit_depth_chroma_minus8,
                            ReadUEMax(r, "bit_depth_chroma_minus8", 8));
    TAMBLO_ASSIGN_OR_RETURN(sps.log2_max_pic_order_cnt_lsb_minus4,
                            ReadUEMax(r, "log2_max_pic_order_cnt_lsb_minus4", 12));
    TAMBLO_ASSIGN_OR_RETURN(sps.sps_sub_layer_ordering_info_present_flag, r.ReadFlag());
    const size_t layers = max_sub_layers_minus1 + 1;
    sps.sps_max_dec_pic_buffering_minus1.resize(layers);
    sps.sps_max_num_reorder_pics.resize(layers);
    sps.sps_max_latency_increase_plus1.resize(layers);
    // Without per-layer information only the highest sub-layer is coded. With three layers first
    // is 2: entry 2 is read, then copied down to entries 0 and 1.
    const size_t first = sps.sps_sub_layer_ordering_info_present_flag ? 0 : layers - 1;
    for (size_t i = first; i < layers; ++i) {
      TAMBLO_ASSIGN_OR_RETURN(sps.sps_max_dec_pic_buffering_minus1[i], r.ReadUE());
      TAMBLO_ASSIGN_OR_RETURN(sps.sps_max_num_reorder_pics[i], r.ReadUE());
      TAMBLO_ASSIGN_OR_RETURN(sps.sps_max_latency_increase_plus1[i], r.ReadUE());
    }
    for (size_t i = 0; i < first; ++i) {
      sps.sps_max_dec_pic_buffering_minus1[i] = sps.sps_max_dec_pic_buffering_minus1[first];
      sps.sps_max_num_reorder_pics[i] = sps.sps_max_num_reorder_pics[first];
      sps.sps_max_latency_increase_plus1[i] = sps.sps_max_latency_increase_plus1[first];
    }
    return OkStatus();
  };
  if (auto st = parse(); !st) return errors::Errorf("invalid SPS: {}", st.error());

  constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
  // Offsets only shrink the picture, so this bound also guarantees that Width() and Height() fit
  // an int.
  if (sps.pic_width_in_luma_samples > kMaxSize || sps.pic_height_in_luma_samples > kMaxSize) {
    return errors::New("invalid SPS: picture size out of range");
  }
  if (WindowWidth(sps) <= 0 || WindowHeight(sps) <= 0) {
    return errors::Errorf("invalid SPS: conformance window leaves no picture of {}x{}",
                          sps.pic_width_in_luma_samples, sps.pic_height_in_luma_samples);
  }
  return sps;
}

}  // namespace tamblo::platform::codecs::h265
