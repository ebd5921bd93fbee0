// A big-endian byte builder for ISO base media file format boxes (internal to this folder).
//
// `BoxBuffer` appends fixed-width fields and nested boxes to one growing buffer: Begin() writes
// a box header with a placeholder size and End() patches in the size once the box's content is
// complete. A box larger than 32 bits can express is reported by End() as an error instead of
// being written with a wrapped size. Use from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/codecs/nalu.h"

namespace tamblo::platform::mp4::internal {

class BoxBuffer {
 public:
  explicit BoxBuffer(std::vector<uint8_t>& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U24(uint32_t v) {
    U8(static_cast<uint8_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  void Raw(codecs::ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void FourCC(std::string_view t) {
    for (size_t i = 0; i < 4; ++i) U8(i < t.size() ? static_cast<uint8_t>(t[i]) : ' ');
  }

  // Opens a box of type t; returns the offset to pass to End.
  size_t Begin(std::string_view t) {
    const size_t at = out_.size();
    U32(0);
    FourCC(t);
    return at;
  }
  // Opens a full box (version and flags after the header).
  size_t BeginFull(std::string_view t, uint8_t version, uint32_t flags) {
    const size_t at = Begin(t);
    U8(version);
    U24(flags);
    return at;
  }
  // Closes the box opened at offset `at`, writing its size.
  Status End(size_t at) {
    const size_t size = out_.size() - at;
    if (size > UINT32_MAX) return errors::New("box too large");
    Patch32(at, static_cast<uint32_t>(size));
    return OkStatus();
  }
  // Overwrites 4 bytes at offset `at`.
  void Patch32(size_t at, uint32_t v) {
    out_[at] = static_cast<uint8_t>(v >> 24);
    out_[at + 1] = static_cast<uint8_t>(v >> 16);
    out_[at + 2] = static_cast<uint8_t>(v >> 8);
    out_[at + 3] = static_cast<uint8_t>(v);
  }
  size_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace tamblo::platform::mp4::internal
