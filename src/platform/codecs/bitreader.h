// A reader of the bit strings that H.264 and H.265 parameter sets and headers are written in.
//
// `BitReader` reads a raw byte sequence payload (emulation-prevention bytes already removed, see
// nalu.h) most significant bit first: fixed-length fields u(n), flags, and the Exp-Golomb codes
// ue(v) and se(v). Every read checks the bits left and fails with an error instead of reading
// past the end, so parsers built on it are safe on truncated or hostile input.
//
// A BitReader is a cursor over bytes it does not own; use it from one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "platform/codecs/nalu.h"

namespace tamblo::platform::codecs {

class BitReader {
 public:
  // A reader positioned at the first bit of data; data must outlive it.
  explicit BitReader(ByteView data) : data_(data) {}

  // The next n bits (0 to 32) as an unsigned number, first bit most significant.
  Result<uint32_t> ReadBits(int n);
  // The next bit.
  Result<bool> ReadFlag();
  // Skips n bits.
  Status Skip(size_t n);
  // An unsigned Exp-Golomb code, ue(v); values up to 2^32 - 2. Fails on more than 31 leading
  // zero bits.
  Result<uint32_t> ReadUE();
  // A signed Exp-Golomb code, se(v).
  Result<int32_t> ReadSE();

  // Bits not read yet.
  size_t BitsLeft() const { return data_.size() * 8 - pos_; }

 private:
  ByteView data_;
  size_t pos_ = 0;  // index of the next bit, counted from the first bit of data_
};

}  // namespace tamblo::platform::codecs
