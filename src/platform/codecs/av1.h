// AV1 bitstream helpers (AV1 Bitstream & Decoding Process Specification, section 5).
//
// What a recorder needs of an AV1 stream without decoding it: the OBU header of each unit of a
// temporal unit, the low-overhead form (every OBU with its size field) that MP4 samples carry,
// and the sequence header fields that the MP4 "av1C" box repeats.
//
// OBUs are passed as the stream's depacketiser delivers them: header first, with or without a
// size field. Stateless; safe from any thread; parsers never read outside their input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/codecs/nalu.h"

namespace tamblo::platform::codecs::av1 {

inline constexpr uint8_t kOBUSequenceHeader = 1;
inline constexpr uint8_t kOBUTemporalDelimiter = 2;

struct OBUHeader {
  uint8_t type = 0;
  bool extension = false;
  bool has_size = false;
  size_t header_size = 1;  // 1, or 2 with the extension byte
};

// Parses the header of an OBU. Fails on an empty input, a set forbidden bit and a missing
// extension byte.
Result<OBUHeader> ParseOBUHeader(ByteView obu);

// The payload of an OBU (after its header and, when present, its size field). Fails when the
// size field is malformed or runs past the input.
Result<ByteView> OBUPayload(ByteView obu);

// The temporal unit in the low-overhead form: every OBU with has_size set and its leb128 size,
// temporal delimiters left out. Fails on an OBU that does not parse.
Result<Bytes> MarshalTemporalUnit(std::span<const Bytes> obus);

// True when the temporal unit holds a sequence header OBU.
bool ContainsSequenceHeader(std::span<const Bytes> obus);

// The fields of a sequence header that "av1C" repeats.
struct SequenceHeader {
  uint8_t seq_profile = 0;
  uint8_t seq_level_idx_0 = 0;
  bool seq_tier_0 = false;
  bool high_bitdepth = false;
  bool twelve_bit = false;
  bool mono_chrome = false;
  bool subsampling_x = true;
  bool subsampling_y = true;
  uint8_t chroma_sample_position = 0;
  int max_frame_width = 0;
  int max_frame_height = 0;
};

// Parses a sequence header OBU (header included).
Result<SequenceHeader> ParseSequenceHeader(ByteView obu);

}  // namespace tamblo::platform::codecs::av1
