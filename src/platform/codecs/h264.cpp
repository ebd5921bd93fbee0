/*
 * Classifies NAL units by their header byte, groups them into access units and reads sequence
 * parameter sets bit by bit. ParseSPS checks the header, removes the emulation-prevention bytes
 * and walks the fields in stream order. ParseVUI and the skipping helpers share its BitReader by
 * reference, so each must consume exactly the bits of its own structure, or every later field is
 * read from the wrong place. Size and cropping are checked once the whole set has been read; the
 * SPS accessors later compute from the stored fields.
 */
#include "platform/codecs/h264.h"

#include <limits>

#include "platform/codecs/bitreader.h"

namespace tamblo::platform::codecs::h264 {

namespace {

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
bool HasChromaInfo(uint8_t profile_idc) {
  // A profile wrongly left out or added here does not fail by itself: the chroma fields would be
  // taken for log2_max_frame_num_minus4 and what follows, or the other way round.
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// Takes int64_t so that unsigned 32-bit fields and negative deltas are both reported with their
// true value.
Status OutOfRange(const char* field, int64_t value) {
  return errors::Errorf("SPS: {} {} out of range", field, value);
}

// Reads a ue(v) field that may not exceed max.
Result<uint32_t> ReadUEMax(BitReader& r, const char* field, uint32_t max) {
  TAMBLO_ASSIGN_OR_RETURN(uint32_t v, r.ReadUE());
  // The limit is inclusive. The Status is unwrapped to its error because this function returns a
  // Result.
  if (v > max) return OutOfRange(field, v).error();
  return v;
}

// scaling_list(): only its length matters here.
Status SkipScalingList(BitReader& r, int size) {
  // The bit length of a list is not stored, so the deltas must be followed to find its end. Once
  // next_scale becomes 0 no further delta is present and the remaining rounds read nothing: a
  // first delta of -8 gives (8 - 8 + 256) % 256 = 0 and ends the list after one code.
  int last_scale = 8;
  int next_scale = 8;
  for (int j = 0; j < size; ++j) {
    if (next_scale != 0) {
      TAMBLO_ASSIGN_OR_RETURN(int32_t delta_scale, r.ReadSE());
      // With the delta limited and last_scale between 1 and 255, the sum below is at least 1 - 128
      // + 256 = 129, so the remainder is never negative.
      if (delta_scale < -128 || delta_scale > 127) return OutOfRange("delta_scale", delta_scale);
      next_scale = (last_scale + delta_scale + 256) % 256;
    }
    if (next_scale != 0) last_scale = next_scale;
  }
  return OkStatus();
}

Status SkipHRDParameters(BitReader& r) {
  TAMBLO_ASSIGN_OR_RETURN(uint32_t cpb_cnt_minus1, ReadUEMax(r, "cpb_cnt_minus1", 31));
  TAMBLO_RETURN_IF_ERROR(r.Skip(4 + 4));  // bit_rate_scale, cpb_size_scale
  // The count is stored minus one, so the loop is inclusive: 0 still has one entry, and the limit
  // of 31 allows 32.
  for (uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
    TAMBLO_RETURN_IF_ERROR(r.ReadUE());  // bit_rate_value_minus1
    TAMBLO_RETURN_IF_ERROR(r.ReadUE());  // cpb_size_value_minus1
    TAMBLO_RETURN_IF_ERROR(r.Skip(1));   // cbr_flag
  }
  // initial_cpb_removal_delay_length_minus1, cpb_removal_delay_length_minus1,
  // dpb_output_delay_length_minus1, time_offset_length
  return r.Skip(5 * 4);
}

// Fields whose presence flag is clear keep the defaults of the struct. Values that are not kept
// still have to be read, because what follows them has no fixed position.
Result<VUI> ParseVUI(BitReader& r) {
  VUI vui;
  TAMBLO_ASSIGN_OR_RETURN(bool aspect_ratio_info_present, r.ReadFlag());
  if (aspect_ratio_info_present) {
    TAMBLO_ASSIGN_OR_RETURN(uint32_t idc, r.ReadBits(8));
    vui.aspect_ratio_idc = static_cast<uint8_t>(idc);
    // The explicit sample aspect ratio follows only this code; for all others sar_width and
    // sar_height stay 0.
    if (idc == 255) {  // Extended_SAR
      TAMBLO_ASSIGN_OR_RETURN(uint32_t w, r.ReadBits(16));
      TAMBLO_ASSIGN_OR_RETURN(uint32_t h, r.ReadBits(16));
      vui.sar_width = static_cast<uint16_t>(w);
      vui.sar_height = static_cast<uint16_t>(h);
    }
  }
  TAMBLO_ASSIGN_OR_RETURN(bool overscan_info_present, r.ReadFlag());
  if (overscan_info_present) TAMBLO_RETURN_IF_ERROR(r.Skip(1));  // overscan_appropriate_flag
  TAMBLO_ASSIGN_OR_RETURN(bool video_signal_type_present, r.ReadFlag());
  if (video_signal_type_present) {
    TAMBLO_RETURN_IF_ERROR(r.Skip(3));  // video_format
    TAMBLO_ASSIGN_OR_RETURN(vui.video_full_range_flag, r.ReadFlag());
    TAMBLO_ASSIGN_OR_RETURN(bool colour_description_present, r.ReadFlag());
    if (colour_description_present) {
      TAMBLO_ASSIGN_OR_RETURN(uint32_t primaries, r.ReadBits(8));
      TAMBLO_ASSIGN_OR_RETURN(uint32_t transfer, r.ReadBits(8));
      TAMBLO_ASSIGN_OR_RETURN(uint32_t matrix, r.ReadBits(8));
      vui.colour_primaries = static_cast<uint8_t>(primaries);
      vui.transfer_characteristics = static_cast<uint8_t>(transfer);
      vui.matrix_coefficients = static_cast<uint8_t>(matrix);
    }
  }
  TAMBLO_ASSIGN_OR_RETURN(bool chroma_loc_info_present, r.ReadFlag());
  if (chroma_loc_info_present) {
    TAMBLO_RETURN_IF_ERROR(r.ReadUE());  // chroma_sample_loc_type_top_field
    TAMBLO_RETURN_IF_ERROR(r.ReadUE());  // chroma_sample_loc_type_bottom_field
  }
  TAMBLO_ASSIGN_OR_RETURN(bool timing_info_present, r.ReadFlag());
  if (timing_info_present) {
    // Assigned to the optional only when the flag is set, so that FrameRate can tell missing
    // timing from a default struct.
    TimingInfo t;
    TAMBLO_ASSIGN_OR_RETURN(t.num_units_in_tick, r.ReadBits(32));
    TAMBLO_ASSIGN_OR_RETURN(t.time_scale, r.ReadBits(32));
    TAMBLO_ASSIGN_OR_RETURN(t.fixed_frame_rate_flag, r.ReadFlag());
    vui.timing = t;
  }
  TAMBLO_ASSIGN_OR_RETURN(vui.nal_hrd_parameters_present_flag, r.ReadFlag());
  if (vui.nal_hrd_parameters_present_flag) TAMBLO_RETURN_IF_ERROR(SkipHRDParameters(r));
  TAMBLO_ASSIGN_OR_RETURN(vui.vcl_hrd_parameters_present_flag, r.ReadFlag());
  if (vui.vcl_hrd_parameters_present_flag) TAMBLO_RETURN_IF_ERROR(SkipHRDParameters(r));
  // This flag is written once when either HRD structure is present, not once for each, so it
  // cannot move into SkipHRDParameters.
  if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag) {
    TAMBLO_RETURN_IF_ERROR(r.Skip(1));  // low_delay_hrd_flag
  }
  TAMBLO_ASSIGN_OR_RETURN(vui.pic_struct_present_flag, r.ReadFlag());
  TAMBLO_ASSIGN_OR_RETURN(bool bitstream_restriction, r.ReadFlag());
  if (bitstream_restriction) {
    TAMBLO_RETURN_IF_ERROR(r.Skip(1));   // motion_vectors_over_pic_boundaries_flag
    TAMBLO_RETURN_IF_ERROR(r.ReadUE());  // max_bytes_per_pic_denom
    TAMBLO_RETURN_IF_ERROR(r.ReadUE());  // max_bits_per_mb_denom
    TAMBLO_RETURN_IF_ERROR(r.ReadUE());  // log2_max_mv_length_horizontal
    TAMBLO_RETURN_IF_ERROR(r.ReadUE());  // log2_max_mv_length_vertical
    // These two are the last fields of the restriction, so the motion vector and size limits
    // before them must be consumed first.
    TAMBLO_ASSIGN_OR_RETURN(uint32_t reorder, r.ReadUE());
    TAMBLO_ASSIGN_OR_RETURN(uint32_t buffering, r.ReadUE());
    vui.max_num_reorder_frames = reorder;
    vui.max_dec_frame_buffering = buffering;
  }
  return vui;
}

// Crop units (7.4.2.1.1): horizontal and vertical size of one cropping step in luma samples.
void CropUnits(const SPS& sps, int64_t& unit_x, int64_t& unit_y) {
  // When frames may be coded as fields, a vertical step covers a row in each of the two fields, so
  // it doubles. For 4:2:0 the units are 2x2 with frame_mbs_only_flag set and 2x4 without it.
  const int64_t field_factor = sps.frame_mbs_only_flag ? 1 : 2;
  // Separately coded colour planes are each treated like monochrome, so cropping then counts in
  // single luma columns although chroma_format_idc is 3.
  const uint32_t chroma_array_type = sps.separate_colour_plane_flag ? 0 : sps.chroma_format_idc;
  if (chroma_array_type == 0) {
    unit_x = 1;
    unit_y = field_factor;
    return;
  }
  const int64_t sub_width_c = chroma_array_type == 3 ? 1 : 2;
  const int64_t sub_height_c = chroma_array_type == 1 ? 2 : 1;
  unit_x = sub_width_c;
  unit_y = sub_height_c * field_factor;
}

// Widened before adding 1, since the largest 32-bit value would otherwise wrap to 0. A stored 119
// gives 120 * 16 = 1920.
int64_t FullWidth(const SPS& sps) { return (int64_t{sps.pic_width_in_mbs_minus1} + 1) * 16; }
// Map units cover two macroblock rows when frame_mbs_only_flag is clear: a stored 33 gives 2 * 34
// * 16 = 1088.
int64_t FullHeight(const SPS& sps) {
  return (sps.frame_mbs_only_flag ? 1 : 2) * (int64_t{sps.pic_height_in_map_units_minus1} + 1) * 16;
}

// The offsets are added as 64-bit values because two large 32-bit ones would wrap and hide an
// impossible window. The result may be zero or negative; ParseSPS rejects that.
int64_t CroppedWidth(const SPS& sps) {
  int64_t ux = 0, uy = 0;
  CropUnits(sps, ux, uy);
  return FullWidth(sps) -
         ux * (int64_t{sps.frame_crop_left_offset} + int64_t{sps.frame_crop_right_offset});
}
// With 68 macroblock rows of 4:2:0 frames and a bottom offset of 4, this is 1088 - 2 * 4 = 1080.
int64_t CroppedHeight(const SPS& sps) {
  int64_t ux = 0, uy = 0;
  CropUnits(sps, ux, uy);
  return FullHeight(sps) -
         uy * (int64_t{sps.frame_crop_top_offset} + int64_t{sps.frame_crop_bottom_offset});
}

template <class Unit>
bool ContainsRandomAccessImpl(std::span<const Unit> au) {
  for (const auto& nalu : au) {
    if (IsRandomAccess(ByteView(nalu))) return true;
  }
  return false;
}

// These are the types whose payload begins with first_mb_in_slice. Partitions B and C do not, so
// they are left out here but counted by IsVCL.
bool IsSlice(NALUType t) {
  return t == NALUType::kNonIDR || t == NALUType::kIDR || t == NALUType::kDataPartitionA;
}

bool IsVCL(NALUType t) {
  const auto v = static_cast<uint8_t>(t);
  return v >= 1 && v <= 5;
}

}  // namespace

Result<NALUHeader> ParseNALUHeader(ByteView nalu) {
  if (nalu.empty()) return errors::New("empty NAL unit");
  if ((nalu[0] & 0x80) != 0) return errors::New("NAL unit header: forbidden_zero_bit is set");
  // The byte 0x65 splits into nal_ref_idc 3 and type 5.
  return NALUHeader{.nal_ref_idc = static_cast<uint8_t>((nalu[0] >> 5) & 0x03),
                    .type = static_cast<NALUType>(nalu[0] & 0x1F)};
}

// Unlike ParseNALUHeader this ignores the forbidden bit, so 0xE7 is still reported as an SPS.
std::optional<NALUType> TypeOf(ByteView nalu) {
  if (nalu.empty()) return std::nullopt;
  return static_cast<NALUType>(nalu[0] & 0x1F);
}

// An empty optional is unequal to every type, which makes an empty unit false without a separate
// test.
bool IsRandomAccess(ByteView nalu) { return TypeOf(nalu) == NALUType::kIDR; }

bool ContainsRandomAccess(std::span<const Bytes> au) { return ContainsRandomAccessImpl(au); }
bool ContainsRandomAccess(std::span<const ByteView> au) { return ContainsRandomAccessImpl(au); }

bool IsParameterSet(ByteView nalu) {
  const auto t = TypeOf(nalu);
  return t == NALUType::kSPS || t == NALUType::kPPS;
}

bool StartsAccessUnit(ByteView nalu) {
  const auto t = TypeOf(nalu);
  if (!t) return false;
  // The range is compared as a number because types 17 and 18 have no enumerator.
  const auto v = static_cast<uint8_t>(*t);
  if (*t == NALUType::kAccessUnitDelimiter || *t == NALUType::kSPS || *t == NALUType::kPPS ||
      *t == NALUType::kSEI || (v >= 14 && v <= 18)) {
    return true;
  }
  // first_mb_in_slice is the first ue(v) of the slice header; 0 is written as the single bit 1.
  return IsSlice(*t) && nalu.size() >= 2 && (nalu[1] & 0x80) != 0;
}

std::vector<std::vector<ByteView>> SplitAccessUnits(std::span<const ByteView> nalus) {
  return GroupAccessUnits(
      nalus, [](ByteView nalu) { return TypeOf(nalu).has_value(); }, StartsAccessUnit,
      [](ByteView nalu) {
        // Tells the grouping when coded picture data has been seen. Without that rule a run such
        // as delimiter, SPS, PPS, SEI and IDR slice would be cut at each unit, as StartsAccessUnit
        // is true for all of them.
        const auto t = TypeOf(nalu);
        return t && IsVCL(*t);
      });
}

// The narrowing loses nothing for an SPS from ParseSPS, which bounds the full size to int32_t. One
// filled in by hand has no such guarantee.
int SPS::Width() const { return static_cast<int>(CroppedWidth(*this)); }
int SPS::Height() const { return static_cast<int>(CroppedHeight(*this)); }

std::optional<double> SPS::FrameRate() const {
  if (!vui || !vui->timing) return std::nullopt;
  const TimingInfo& t = *vui->timing;
  if (t.num_units_in_tick == 0 || t.time_scale == 0) return std::nullopt;
  // A frame lasts two ticks, so a time_scale of 60 with 1 unit per tick gives 30. The factor 2.0
  // also moves the product to double, where it cannot wrap.
  return static_cast<double>(t.time_scale) / (2.0 * t.num_units_in_tick);
}

Result<SPS> ParseSPS(ByteView nalu) {
  TAMBLO_ASSIGN_OR_RETURN(NALUHeader header, ParseNALUHeader(nalu));
  if (header.type != NALUType::kSPS) {
    return errors::Errorf("not an SPS: NAL unit type {}", static_cast<int>(header.type));
  }
  // Must happen before any bit is read: a 03 left in after two zero bytes would shift all the
  // fields behind it by eight bits.
  const Bytes rbsp = RemoveEmulationPrevention(nalu.subspan(1));
  BitReader r(rbsp);
  SPS sps;

  // Wrapped in a lambda so that every early return passes through one place that adds the "invalid
  // SPS" prefix. It fills sps by reference, and a partly filled one is never returned.
  auto parse = [&]() -> Status {
    TAMBLO_ASSIGN_OR_RETURN(uint32_t profile, r.ReadBits(8));
    TAMBLO_ASSIGN_OR_RETURN(uint32_t constraints, r.ReadBits(8));
    TAMBLO_ASSIGN_OR_RETURN(uint32_t level, r.ReadBits(8));
    sps.profile_idc = static_cast<uint8_t>(profile);
    sps.constraint_flags = static_cast<uint8_t>(constraints);
    sps.level_idc = static_cast<uint8_t>(level);
    TAMBLO_ASSIGN_OR_RETURN(sps.seq_parameter_set_id, ReadUEMax(r, "seq_parameter_set_id", 31));

    if (HasChromaInfo(sps.profile_idc)) {
      TAMBLO_ASSIGN_OR_RETURN(sps.chroma_format_idc, ReadUEMax(r, "chroma_format_idc", 3));
      if (sps.chroma_format_idc == 3) {
        TAMBLO_ASSIGN_OR_RETURN(sps.separate_colour_plane_flag, r.ReadFlag());
      }
      TAMBLO_ASSIGN_OR_RETURN(sps.bit_depth_luma_minus8, ReadUEMax(r, "bit_depth_luma_minus8", 6));
      TAMBLO_ASSIGN_OR_RETURN(sps.bit_depth_chroma_minus8,
                              ReadUEMax(r, "bit_depth_chroma_minus8", 6));
      TAMBLO_ASSIGN_OR_RETURN(sps.qpprime_y_zero_transform_bypass_flag, r.ReadFlag());
      TAMBLO_ASSIGN_OR_RETURN(sps.seq_scaling_matrix_present_flag, r.ReadFlag());
      if (sps.seq_scaling_matrix_present_flag) {
        // The first six lists have 16 entries and the rest 64. 4:4:4 has six of the larger ones
        // instead of two.
        const int lists = sps.chroma_format_idc != 3 ? 8 : 12;
        for (int i = 0; i < lists; ++i) {
          TAMBLO_ASSIGN_OR_RETURN(bool present, r.ReadFlag());
          if (present) TAMBLO_RETURN_IF_ERROR(SkipScalingList(r, i < 6 ? 16 : 64));
        }
      }
    }

    TAMBLO_ASSIGN_OR_RETURN(sps.log2_max_frame_num_minus4,
                            ReadUEMax(r, "log2_max_frame_num_minus4", 12));
    // Type 2 adds no fields, so neither branch below handles it.
    TAMBLO_ASSIGN_OR_RETURN(sps.pic_order_cnt_type, ReadUEMax(r, "pic_order_cnt_type", 2));
    if (sps.pic_order_cnt_type == 0) {
      TAMBLO_ASSIGN_OR_RETURN(sps.log2_max_pic_order_cnt_lsb_minus4,
                              ReadUEMax(r, "log2_max_pic_order_cnt_lsb_minus4", 12));
    } else if (sps.pic_order_cnt_type == 1) {
      TAMBLO_ASSIGN_OR_RETURN(sps.delta_pic_order_always_zero_flag, r.ReadFlag());
      TAMBLO_ASSIGN_OR_RETURN(sps.offset_for_non_ref_pic, r.ReadSE());
      TAMBLO_ASSIGN_OR_RETURN(sps.offset_for_top_to_bottom_field, r.ReadSE());
      // The limit also bounds how far offset_for_ref_frame can grow from a damaged stream.
      TAMBLO_ASSIGN_OR_RETURN(uint32_t cycle,
                              ReadUEMax(r, "num_ref_frames_in_pic_order_cnt_cycle", 255));
      for (uint32_t i = 0; i < cycle; ++i) {
        TAMBLO_ASSIGN_OR_RETURN(int32_t offset, r.ReadSE());
        sps.offset_for_ref_frame.push_back(offset);
      }
    }
    TAMBLO_ASSIGN_OR_RETURN(sps.max_num_ref_frames, r.ReadUE());
    TAMBLO_ASSIGN_OR_RETURN(sps.gaps_in_frame_num_value_allowed_flag, r.ReadFlag());
    TAMBLO_ASSIGN_OR_RETURN(sps.pic_width_in_mbs_minus1, r.ReadUE());
    TAMBLO_ASSIGN_OR_RETURN(sps.pic_height_in_map_units_minus1, r.ReadUE());
    TAMBLO_ASSIGN_OR_RETURN(sps.frame_mbs_only_flag, r.ReadFlag());
    if (!sps.frame_mbs_only_flag) {
      TAMBLO_ASSIGN_OR_RETURN(sps.mb_adaptive_frame_field_flag, r.ReadFlag());
    }
    TAMBLO_ASSIGN_OR_RETURN(sps.direct_8x8_inference_flag, r.ReadFlag());
    TAMBLO_ASSIGN_OR_RETURN(sps.frame_cropping_flag, r.ReadFlag());
    if (sps.frame_cropping_flag) {
      TAMBLO_ASSIGN_OR_RETURN(sps.frame_crop_left_offset, r.ReadUE());
      TAMBLO_ASSIGN_OR_RETURN(sps.frame_crop_right_offset, r.ReadUE());
      TAMBLO_ASSIGN_OR_RETURN(sps.frame_crop_top_offset, r.ReadUE());
      TAMBLO_ASSIGN_OR_RETURN(sps.frame_crop_bottom_offset, r.ReadUE());
    }
    TAMBLO_ASSIGN_OR_RETURN(bool vui_present, r.ReadFlag());
    if (vui_present) {
      TAMBLO_ASSIGN_OR_RETURN(sps.vui, ParseVUI(r));
    }
    return OkStatus();
  };
  if (auto st = parse(); !st) return errors::Errorf("invalid SPS: {}", st.error());

  // The picture must be representable and the cropping window must leave some of it.
  constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
  // Tested on the uncropped size, which can reach 2^36 with 32-bit fields; the cropped size is
  // never larger, so this covers Width and Height too.
  if (FullWidth(sps) > kMaxSize || FullHeight(sps) > kMaxSize) {
    return errors::New("invalid SPS: picture size out of range");
  }
  const int64_t width = CroppedWidth(sps);
  const int64_t height = CroppedHeight(sps);
  // A 16 sample wide 4:2:0 picture with left and right offsets of 4 leaves 16 - 2 * 8 = 0 and
  // fails here.
  if (width <= 0 || height <= 0) {
    return errors::Errorf("invalid SPS: cropping window {}x{} leaves no picture", FullWidth(sps),
                          FullHeight(sps));
  }
  return sps;
}

}  // namespace tamblo::platform::codecs::h264
