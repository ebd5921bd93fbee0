/*
 * Splits AV1 OBUs into header and payload, rewrites them with a size field, and reads profile,
 * level, frame size and chroma layout from a sequence header. ParseOBUHeader checks the leading
 * bytes, OBUPayload builds on it to drop the header and any size field, and both
 * MarshalTemporalUnit and ParseSequenceHeader work on the payload it returns. That payload is a
 * view into the caller's bytes and lasts no longer than they do. Sequence header fields have no
 * offsets, so an unwanted field must still be consumed at its exact width or all later ones are
 * misread.
 */
#include "platform/codecs/av1.h"

#include "platform/codecs/bitreader.h"

namespace tamblo::platform::codecs::av1 {
namespace {

// leb128() of at most 8 bytes; the value and its length.
Result<std::pair<uint64_t, size_t>> ReadLEB128(ByteView data) {
  // Each byte adds seven bits, lowest group first, and a set top bit means another byte follows:
  // 0xAC 0x02 gives 44 + (2 << 7) = 300 with length 2.
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (i >= data.size()) return errors::New("truncated OBU size");
    value |= uint64_t{data[i] & 0x7Fu} << (7 * i);
    if ((data[i] & 0x80) == 0) return std::pair{value, i + 1};
  }
  return errors::New("invalid OBU size");
}

void WriteLEB128(Bytes& out, uint64_t v) {
  // The loop body runs at least once, so an empty payload still gets a size byte of 0x00; 300
  // becomes 0xAC 0x02.
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

Result<uint32_t> Bits(BitReader& r, int n) { return r.ReadBits(n); }

// uvlc()
Status SkipUVLC(BitReader& r) {
  // Counts zero bits up to the terminating one bit, then skips as many value bits: 00101 is two
  // zeros, the one, and two value bits.
  int zeros = 0;
  while (true) {
    TAMBLO_ASSIGN_OR_RETURN(bool done, r.ReadFlag());
    if (done) break;
    if (++zeros >= 32) return errors::New("invalid uvlc");
  }
  return r.Skip(static_cast<size_t>(zeros));
}

}  // namespace

Result<OBUHeader> ParseOBUHeader(ByteView obu) {
  if (obu.empty()) return errors::New("empty OBU");
  if ((obu[0] & 0x80) != 0) return errors::New("forbidden bit set in OBU header");
  OBUHeader h;
  h.type = (obu[0] >> 3) & 0x0F;
  h.extension = (obu[0] & 0x04) != 0;
  h.has_size = (obu[0] & 0x02) != 0;
  h.header_size = h.extension ? 2 : 1;
  if (obu.size() < h.header_size) return errors::New("truncated OBU header");
  return h;
}

Result<ByteView> OBUPayload(ByteView obu) {
  TAMBLO_ASSIGN_OR_RETURN(OBUHeader h, ParseOBUHeader(obu));
  ByteView rest = obu.subspan(h.header_size);
  if (!h.has_size) return rest;
  TAMBLO_ASSIGN_OR_RETURN(auto size, ReadLEB128(rest));
  rest = rest.subspan(size.second);
  // Compared at 64 bits before the cast, because first() requires a count within the span. Bytes
  // after the stated size are left out of the payload.
  if (size.first > rest.size()) return errors::New("OBU size past the end");
  return rest.first(static_cast<size_t>(size.first));
}

Result<Bytes> MarshalTemporalUnit(std::span<const Bytes> obus) {
  Bytes out;
  for (const Bytes& obu : obus) {
    TAMBLO_ASSIGN_OR_RETURN(OBUHeader h, ParseOBUHeader(obu));
    if (h.type == kOBUTemporalDelimiter) continue;
    TAMBLO_ASSIGN_OR_RETURN(ByteView payload, OBUPayload(obu));
    // Only the size flag changes in this byte; payload already lacks any old size field. The new
    // size counts payload bytes alone, so 0x30 0xAA becomes 0x32 0x01 0xAA.
    out.push_back(static_cast<uint8_t>(obu[0] | 0x02));
    if (h.extension) out.push_back(obu[1]);
    WriteLEB128(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

bool ContainsSequenceHeader(std::span<const Bytes> obus) {
  for (const Bytes& obu : obus) {
    if (!obu.empty() && ((obu[0] >> 3) & 0x0F) == kOBUSequenceHeader) return true;
  }
  return false;
}

Result<SequenceHeader> ParseSequenceHeader(ByteView obu) {
  TAMBLO_ASSIGN_OR_RETURN(OBUHeader h, ParseOBUHeader(obu));
  if (h.type != kOBUSequenceHeader) return errors::New("not a sequence header");
  TAMBLO_ASSIGN_OR_RETURN(ByteView payload, OBUPayload(obu));
  BitReader r(payload);
  SequenceHeader s;
  TAMBLO_ASSIGN_OR_RETURN(uint32_t profile, Bits(r, 3));
  s.seq_profile = static_cast<uint8_t>(profile);
  TAMBLO_RETURN_IF_ERROR(r.Skip(1));  // still_picture
  TAMBLO_ASSIGN_OR_RETURN(bool reduced, r.ReadFlag());
  if (reduced) {
    TAMBLO_ASSIGN_OR_RETURN(uint32_t level, Bits(r, 5));
    s.seq_level_idx_0 = static_cast<uint8_t>(level);
  } else {
    TAMBLO_ASSIGN_OR_RETURN(bool timing, r.ReadFlag());
    bool decoder_model = false;
    uint32_t buffer_delay_length = 0;
    if (timing) {
      TAMBLO_RETURN_IF_ERROR(r.Skip(64));  // num_units_in_display_tick, time_scale
      TAMBLO_ASSIGN_OR_RETURN(bool equal, r.ReadFlag());
      if (equal) TAMBLO_RETURN_IF_ERROR(SkipUVLC(r));
      TAMBLO_ASSIGN_OR_RETURN(decoder_model, r.ReadFlag());
      if (decoder_model) {
        TAMBLO_ASSIGN_OR_RETURN(uint32_t len, Bits(r, 5));
        // The stream stores this length minus one. An operating point below may carry two delays
        // of this length and one flag, hence the skip of 2 * length + 1 bits.
        buffer_delay_length = len + 1;
        TAMBLO_RETURN_IF_ERROR(r.Skip(32 + 5 + 5));
      }
    }
    TAMBLO_ASSIGN_OR_RETURN(bool initial_display_delay, r.ReadFlag());
    TAMBLO_ASSIGN_OR_RETURN(uint32_t count, Bits(r, 5));
    // The count is stored minus one, so a count of 0 still means one point. Every point is read
    // through to reach the frame size, though only the first supplies level and tier.
    for (uint32_t i = 0; i <= count; ++i) {
      TAMBLO_RETURN_IF_ERROR(r.Skip(12));  // operating_point_idc
      TAMBLO_ASSIGN_OR_RETURN(uint32_t level, Bits(r, 5));
      bool tier = false;
      // The tier bit is present only for level indexes above 7; at lower levels no bit is consumed
      // and the tier stays false.
      if (level > 7) {
        TAMBLO_ASSIGN_OR_RETURN(tier, r.ReadFlag());
      }
      if (i == 0) {
        s.seq_level_idx_0 = static_cast<uint8_t>(level);
        s.seq_tier_0 = tier;
      }
      if (decoder_model) {
        TAMBLO_ASSIGN_OR_RETURN(bool present, r.ReadFlag());
        if (present) TAMBLO_RETURN_IF_ERROR(r.Skip(2 * buffer_delay_length + 1));
      }
      if (initial_display_delay) {
        TAMBLO_ASSIGN_OR_RETURN(bool present, r.ReadFlag());
        if (present) TAMBLO_RETURN_IF_ERROR(r.Skip(4));
      }
    }
  }
  TAMBLO_ASSIGN_OR_RETURN(uint32_t wbits, Bits(r, 4));
  TAMBLO_ASSIGN_OR_RETURN(uint32_t hbits, Bits(r, 4));
  TAMBLO_ASSIGN_OR_RETURN(uint32_t w, Bits(r, static_cast<int>(wbits + 1)));
  TAMBLO_ASSIGN_OR_RETURN(uint32_t hh, Bits(r, static_cast<int>(hbits + 1)));
  // Both the field widths and the dimensions are stored minus one: wbits 10 means an 11-bit field,
  // and 1919 in it means 1920 pixels.
  s.max_frame_width = static_cast<int>(w) + 1;
  s.max_frame_height = static_cast<int>(hh) + 1;
  if (!reduced) {
    TAMBLO_ASSIGN_OR_RETURN(bool frame_ids, r.ReadFlag());
    if (frame_ids) TAMBLO_RETURN_IF_ERROR(r.Skip(4 + 3));
  }
  TAMBLO_RETURN_IF_ERROR(r.Skip(3));  // 128x128 superblock, filter intra, intra edge filter
  if (!reduced) {
    TAMBLO_RETURN_IF_ERROR(r.Skip(4));  // interintra, masked compound, warped motion, dual filter
    TAMBLO_ASSIGN_OR_RETURN(bool order_hint, r.ReadFlag());
    if (order_hint) TAMBLO_RETURN_IF_ERROR(r.Skip(2));  // jnt comp, ref frame mvs
    TAMBLO_ASSIGN_OR_RETURN(bool choose_sct, r.ReadFlag());
    // The value 2 leaves the choice to each frame. Like 1, it means that the integer motion vector
    // choice follows in the header.
    uint32_t force_sct = 2;
    if (!choose_sct) {
      TAMBLO_ASSIGN_OR_RETURN(force_sct, Bits(r, 1));
    }
    if (force_sct > 0) {
      TAMBLO_ASSIGN_OR_RETURN(bool choose_mv, r.ReadFlag());
      if (!choose_mv) TAMBLO_RETURN_IF_ERROR(r.Skip(1));
    }
    if (order_hint) TAMBLO_RETURN_IF_ERROR(r.Skip(3));
  }
  TAMBLO_RETURN_IF_ERROR(r.Skip(3));  // superres, cdef, restoration
  // color_config()
  TAMBLO_ASSIGN_OR_RETURN(s.high_bitdepth, r.ReadFlag());
  if (s.seq_profile == 2 && s.high_bitdepth) {
    TAMBLO_ASSIGN_OR_RETURN(s.twelve_bit, r.ReadFlag());
  }
  if (s.seq_profile != 1) {
    TAMBLO_ASSIGN_OR_RETURN(s.mono_chrome, r.ReadFlag());
  }
  TAMBLO_ASSIGN_OR_RETURN(bool description, r.ReadFlag());
  // 2 is "unspecified" for all three codes, so without a description the sRGB test below cannot
  // match.
  uint32_t cp = 2, tc = 2, mc = 2;
  if (description) {
    TAMBLO_ASSIGN_OR_RETURN(cp, Bits(r, 8));
    TAMBLO_ASSIGN_OR_RETURN(tc, Bits(r, 8));
    TAMBLO_ASSIGN_OR_RETURN(mc, Bits(r, 8));
  }
  if (s.mono_chrome) {
    s.subsampling_x = s.subsampling_y = true;
    return s;
  }
  // sRGB with the identity matrix implies 4:4:4, and the header then holds neither color_range nor
  // a chroma position, so parsing stops here.
  if (cp == 1 && tc == 13 && mc == 0) {
    s.subsampling_x = s.subsampling_y = false;
    return s;
  }
  TAMBLO_RETURN_IF_ERROR(r.Skip(1));  // color_range
  if (s.seq_profile == 0) {
    s.subsampling_x = s.subsampling_y = true;
  } else if (s.seq_profile == 1) {
    s.subsampling_x = s.subsampling_y = false;
  } else if (s.twelve_bit) {
    TAMBLO_ASSIGN_OR_RETURN(s.subsampling_x, r.ReadFlag());
    s.subsampling_y = false;
    if (s.subsampling_x) {
      TAMBLO_ASSIGN_OR_RETURN(s.subsampling_y, r.ReadFlag());
    }
  } else {
    s.subsampling_x = true;
    s.subsampling_y = false;
  }
  if (s.subsampling_x && s.subsampling_y) {
    TAMBLO_ASSIGN_OR_RETURN(uint32_t pos, Bits(r, 2));
    s.chroma_sample_position = static_cast<uint8_t>(pos);
  }
  return s;
}

}  // namespace tamblo::platform::codecs::av1
