/*
 * Converts between lists of NAL units and the two byte-stream forms, and strips
 * emulation-prevention bytes. The splitters scan forward once and return subspans of the input, so
 * no payload is copied. The joiners add up the output size first, reserve it, and then copy each
 * unit behind its prefix. Splitting and joining leave emulation-prevention bytes in place;
 * removing them is a separate step for callers that want to read a unit's syntax.
 */
#include "platform/codecs/nalu.h"

#include <limits>

namespace tamblo::platform::codecs {

namespace {

// The length of the start code (3 or 4 bytes) at pos, or 0 when none begins there. A 4-byte
// start code is a 3-byte one after one more zero byte.
size_t StartCodeAt(ByteView data, size_t pos) {
  // At 00 00 00 01 the third byte is 0, so this test fails and the 4-byte test below decides. Both
  // check the bounds before they index.
  if (pos + 3 <= data.size() && data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 1) {
    return 3;
  }
  if (pos + 4 <= data.size() && data[pos] == 0 && data[pos + 1] == 0 && data[pos + 2] == 0 &&
      data[pos + 3] == 1) {
    return 4;
  }
  return 0;
}

template <class Unit>
Bytes JoinAnnexBImpl(std::span<const Unit> nalus) {
  size_t total = 0;
  for (const auto& nalu : nalus) total += 4 + nalu.size();
  Bytes out;
  out.reserve(total);
  for (const auto& nalu : nalus) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nalu.begin(), nalu.end());
  }
  return out;
}

template <class Unit>
Result<Bytes> JoinAVCCImpl(std::span<const Unit> nalus) {
  size_t total = 0;
  for (const auto& nalu : nalus) {
    // Checked for each unit before any output is built, because the cast to uint32_t below would
    // silently cut a larger size.
    if (nalu.size() > std::numeric_limits<uint32_t>::max()) {
      return errors::Errorf("NAL unit of {} bytes is too large for a 4-byte size", nalu.size());
    }
    total += 4 + nalu.size();
  }
  Bytes out;
  out.reserve(total);
  for (const auto& nalu : nalus) {
    const auto size = static_cast<uint32_t>(nalu.size());
    // Most significant byte first: a unit of 258 bytes gets the prefix 00 00 01 02.
    out.push_back(static_cast<uint8_t>(size >> 24));
    out.push_back(static_cast<uint8_t>(size >> 16));
    out.push_back(static_cast<uint8_t>(size >> 8));
    out.push_back(static_cast<uint8_t>(size));
    out.insert(out.end(), nalu.begin(), nalu.end());
  }
  return out;
}

}  // namespace

Result<std::vector<ByteView>> SplitAnnexB(ByteView stream) {
  // Leading zero bytes may stand before the first start code.
  size_t pos = 0;
  while (pos < stream.size() && stream[pos] == 0 && StartCodeAt(stream, pos) == 0) ++pos;
  // For 00 00 00 00 00 01 65 the loop stops at position 2, where the 4-byte code begins, and the
  // first unit then starts at position 6.
  const size_t first = StartCodeAt(stream, pos);
  if (first == 0) return errors::New("Annex B stream does not begin with a start code");
  pos += first;

  std::vector<ByteView> nalus;
  size_t begin = pos;
  // A unit ends where 00 00 00 or 00 00 01 begins, or at the end of the stream.
  while (pos < stream.size()) {
    // A third byte of 0 or 1 ends the unit. 00 00 03 does not match, so emulation-prevented
    // payload stays in one piece.
    if (pos + 3 <= stream.size() && stream[pos] == 0 && stream[pos + 1] == 0 &&
        stream[pos + 2] <= 1) {
      if (pos > begin) nalus.push_back(stream.subspan(begin, pos - begin));
      // Skip the zero bytes and the start code that follows them, if any.
      while (pos < stream.size() && stream[pos] == 0) ++pos;
      if (pos < stream.size() && stream[pos] == 1) ++pos;
      begin = pos;
      continue;
    }
    ++pos;
  }
  // When the stream ends in a skipped run of zeros or in a start code, begin equals the size and
  // no empty unit is added.
  if (stream.size() > begin) nalus.push_back(stream.subspan(begin));
  return nalus;
}

Bytes JoinAnnexB(std::span<const Bytes> nalus) { return JoinAnnexBImpl(nalus); }
Bytes JoinAnnexB(std::span<const ByteView> nalus) { return JoinAnnexBImpl(nalus); }

Result<std::vector<ByteView>> SplitAVCC(ByteView buffer) {
  std::vector<ByteView> nalus;
  size_t pos = 0;
  while (pos < buffer.size()) {
    if (buffer.size() - pos < 4) {
      return errors::Errorf("length-prefixed buffer: {} bytes left, a size needs 4",
                            buffer.size() - pos);
    }
    // Each byte is widened to size_t before the shift; as an int, a first byte of 0x80 or more
    // would not fit after shifting by 24.
    const size_t size = (size_t{buffer[pos]} << 24) | (size_t{buffer[pos + 1]} << 16) |
                        (size_t{buffer[pos + 2]} << 8) | size_t{buffer[pos + 3]};
    pos += 4;
    // Compared with the bytes left instead of adding size to pos, so a huge size cannot wrap
    // around.
    if (size > buffer.size() - pos) {
      return errors::Errorf("length-prefixed buffer: NAL unit of {} bytes, {} bytes left", size,
                            buffer.size() - pos);
    }
    if (size > 0) nalus.push_back(buffer.subspan(pos, size));
    pos += size;
  }
  return nalus;
}

Result<Bytes> JoinAVCC(std::span<const Bytes> nalus) { return JoinAVCCImpl(nalus); }
Result<Bytes> JoinAVCC(std::span<const ByteView> nalus) { return JoinAVCCImpl(nalus); }

Bytes RemoveEmulationPrevention(ByteView data) {
  Bytes out;
  out.reserve(data.size());
  int zeros = 0;
  for (uint8_t b : data) {
    // The count may run beyond two, so 00 00 00 03 loses its 03 as well. The reset makes a second
    // 03 data: 00 00 03 03 becomes 00 00 03.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

}  // namespace tamblo::platform::codecs
