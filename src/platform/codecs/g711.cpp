/*
 * Expands G.711 bytes by arithmetic instead of a table and writes the results high byte first.
 */
#include "platform/codecs/g711.h"

namespace tamblo::platform::codecs::g711 {

int16_t DecodeMuLaw(uint8_t v) {
  v = static_cast<uint8_t>(~v);
  const int exponent = (v >> 4) & 0x07;
  const int mantissa = v & 0x0F;
  // Removes the bias 0x84 after scaling: input 0x00 inverts to 0xFF, giving (252 << 7) - 132 =
  // 32124, negated.
  const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
  return static_cast<int16_t>((v & 0x80) ? -magnitude : magnitude);
}

int16_t DecodeALaw(uint8_t v) {
  v ^= 0x55;
  const int exponent = (v >> 4) & 0x07;
  const int mantissa = v & 0x0F;
  // Exponent 0 has no implied leading bit; 0xAA becomes 0xFF and yields 504 << 6 = 32256.
  int magnitude = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
  return static_cast<int16_t>((v & 0x80) ? magnitude : -magnitude);
}

Bytes ExpandToBigEndian16(ByteView samples, bool mu_law) {
  Bytes out;
  out.reserve(samples.size() * 2);
  for (uint8_t s : samples) {
    const auto v = static_cast<uint16_t>(mu_law ? DecodeMuLaw(s) : DecodeALaw(s));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace tamblo::platform::codecs::g711
