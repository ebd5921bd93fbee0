/*
 * Walks a byte view bit by bit through a single position that every read advances; the flag and
 * Exp-Golomb readers are built on ReadBits, so its bounds check covers them too.
 */
#include "platform/codecs/bitreader.h"

namespace tamblo::platform::codecs {

namespace {
Error NotEnoughBits(size_t wanted, size_t left) {
  return errors::Errorf("bit string too short: {} bits wanted, {} left", wanted, left);
}
}  // namespace

Result<uint32_t> BitReader::ReadBits(int n) {
  if (n < 0 || n > 32) return errors::Errorf("cannot read {} bits at once", n);
  // Checked before the loop, so a fixed-length read that fails leaves the position unchanged.
  if (static_cast<size_t>(n) > BitsLeft()) return NotEnoughBits(n, BitsLeft());
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) {
    const uint8_t byte = data_[pos_ >> 3];
    const uint32_t bit = (byte >> (7 - (pos_ & 7))) & 1;
    value = (value << 1) | bit;
    ++pos_;
  }
  return value;
}

Result<bool> BitReader::ReadFlag() {
  TAMBLO_ASSIGN_OR_RETURN(uint32_t bit, ReadBits(1));
  return bit != 0;
}

Status BitReader::Skip(size_t n) {
  if (n > BitsLeft()) return NotEnoughBits(n, BitsLeft());
  pos_ += n;
  return OkStatus();
}

Result<uint32_t> BitReader::ReadUE() {
  int leading_zeros = 0;
  while (true) {
    TAMBLO_ASSIGN_OR_RETURN(bool bit, ReadFlag());
    if (bit) break;
    if (++leading_zeros > 31) return errors::New("Exp-Golomb code longer than 32 bits");
  }
  TAMBLO_ASSIGN_OR_RETURN(uint32_t suffix, ReadBits(leading_zeros));
  // For 00101 there are two leading zeros and the suffix is 1, giving 4 - 1 + 1 = 4. The 64-bit
  // shift leaves room for the sum before it is narrowed.
  return static_cast<uint32_t>((uint64_t{1} << leading_zeros) - 1 + suffix);
}

Result<int32_t> BitReader::ReadSE() {
  TAMBLO_ASSIGN_OR_RETURN(uint32_t code, ReadUE());
  // 1 -> 1, 2 -> -1, 3 -> 2, 4 -> -2, ...
  const int64_t magnitude = (int64_t{code} + 1) / 2;
  return static_cast<int32_t>((code & 1) != 0 ? magnitude : -magnitude);
}

}  // namespace tamblo::platform::codecs
