// Test helper: writes the bit strings that the codec parsers read, so that tests can build
// parameter sets with exactly the fields a case needs.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "platform/codecs/nalu.h"

namespace tamblo::platform::codecs::testing {

class BitWriter {
 public:
  // Appends the low n bits of v, most significant first.
  BitWriter& Bits(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit(i < 64 && ((v >> i) & 1) != 0);
    return *this;
  }
  BitWriter& Flag(bool b) { return Bit(b); }
  // ue(v)
  BitWriter& UE(uint64_t v) {
    const uint64_t code = v + 1;
    int len = 0;
    while ((code >> len) > 1) ++len;
    Bits(0, len);
    return Bits(code, len + 1);
  }
  // se(v)
  BitWriter& SE(int64_t v) { return UE(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * -v); }
  // rbsp_trailing_bits(): the stop bit and zero bits up to the next byte.
  BitWriter& Trailing() {
    Bit(true);
    while (bits_ % 8 != 0) Bit(false);
    return *this;
  }
  // The bytes so far; a last partial byte is padded with zero bits.
  Bytes Data() const { return data_; }

 private:
  BitWriter& Bit(bool b) {
    if (bits_ % 8 == 0) data_.push_back(0);
    if (b) data_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
    return *this;
  }
  Bytes data_;
  size_t bits_ = 0;
};

// The bytes with an emulation-prevention 03 inserted wherever two zero bytes are followed by a
// byte of 00 to 03, as an encoder writes them.
inline Bytes AddEmulationPrevention(ByteView rbsp) {
  Bytes out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// A NAL unit: the header bytes followed by the payload with emulation prevention applied.
inline Bytes MakeNALU(std::initializer_list<uint8_t> header, ByteView rbsp) {
  Bytes out(header);
  Bytes payload = AddEmulationPrevention(rbsp);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace tamblo::platform::codecs::testing
