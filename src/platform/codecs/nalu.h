// Framing of H.264 and H.265 NAL units.
//
// Both codecs carry their NAL units in the same two byte-stream forms: Annex B (each unit after a
// 00 00 01 or 00 00 00 01 start code, as cameras and raw files have them) and length-prefixed
// (each unit after its size as a 4-byte big-endian number, as MP4 samples have them). This file
// splits and joins both forms and removes emulation-prevention bytes, which turns the payload of
// a NAL unit into the raw bit string its syntax is read from. The codec-specific parts are in
// h264.h and h265.h.
//
// The functions keep no state and may be called from any thread. Split results are views into
// the input buffer: they are valid only while that buffer is.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tamblo::platform::codecs {

// An owned byte string, such as one NAL unit.
using Bytes = std::vector<uint8_t>;
// A view of bytes owned elsewhere.
using ByteView = std::span<const uint8_t>;

// The NAL units of an Annex B byte stream, without their start codes. The stream must begin with
// a start code (zero bytes before it are allowed); the zero bytes that end a unit before the next
// start code are not part of it; empty units are left out. Fails when no start code opens the
// stream.
Result<std::vector<ByteView>> SplitAnnexB(ByteView stream);

// The Annex B form of the given NAL units: each one after a 00 00 00 01 start code.
Bytes JoinAnnexB(std::span<const Bytes> nalus);
Bytes JoinAnnexB(std::span<const ByteView> nalus);

// The NAL units of a length-prefixed buffer (each unit after its size, 4 bytes big-endian).
// Units of size 0 are left out. Fails when a size or a unit runs past the end of the buffer.
Result<std::vector<ByteView>> SplitAVCC(ByteView buffer);

// The length-prefixed form of the given NAL units. Fails when a unit does not fit a 4-byte size.
Result<Bytes> JoinAVCC(std::span<const Bytes> nalus);
Result<Bytes> JoinAVCC(std::span<const ByteView> nalus);

// The bytes with every emulation-prevention byte removed: a 03 that follows two zero bytes is
// dropped, and the zero count starts again after it. Never fails; bytes without such a sequence
// come back unchanged.
Bytes RemoveEmulationPrevention(ByteView data);

// Groups NAL units, in stream order, into access units: NAL units of no known type are skipped;
// once the current unit holds a picture (is_picture), a NAL unit for which starts_unit holds
// begins the next one.
template <class Known, class StartsUnit, class IsPicture>
std::vector<std::vector<ByteView>> GroupAccessUnits(std::span<const ByteView> nalus, Known known,
                                                    StartsUnit starts_unit, IsPicture is_picture) {
  std::vector<std::vector<ByteView>> aus;
  std::vector<ByteView> current;
  bool seen_picture = false;
  for (ByteView nalu : nalus) {
    if (!known(nalu)) continue;
    if (seen_picture && starts_unit(nalu)) {
      aus.push_back(std::move(current));
      current.clear();
      seen_picture = false;
    }
    current.push_back(nalu);
    if (is_picture(nalu)) seen_picture = true;
  }
  if (!current.empty()) aus.push_back(std::move(current));
  return aus;
}

}  // namespace tamblo::platform::codecs
