// Helpers of the RTSP server, apart so that tests reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/rtsp/formats.h"

namespace tamblo::platform::rtsp::internal {

// True when an RTP payload of the codec begins a picture a decoder can start from: for H.264
// an IDR slice or an SPS (alone, first fragment of an FU-A, or inside a STAP-A); for H.265 an
// IRAP picture, a VPS or an SPS (alone, first fragment of an FU, or inside an aggregation
// packet). Always true for other codecs.
// Handlers that stream writes have run on the network threads of every server in the process
// so far (kicks of connections and flushes of unfinished pictures), each a wake of its thread
// when it was idle. Kept for tests.
uint64_t StreamWakes();

inline bool StartsRandomAccess(format::Codec codec, std::span<const uint8_t> p) {
  // The NAL units of an aggregation packet from offset on, each after a 16-bit size.
  auto any_aggregated = [&p](size_t off, auto is_start) {
    while (off + 2 <= p.size()) {
      size_t len = (size_t{p[off]} << 8) | p[off + 1];
      off += 2;
      if (len == 0 || off + len > p.size()) return false;
      if (is_start(p[off], off + 1 < p.size() ? p[off + 1] : uint8_t{0})) return true;
      off += len;
    }
    return false;
  };
  if (codec == format::Codec::kH264) {
    if (p.empty()) return false;
    auto is_start = [](uint8_t h, uint8_t) {
      uint8_t t = h & 0x1f;
      return t == 5 || t == 7;
    };
    uint8_t t = p[0] & 0x1f;
    if (t == 24) return any_aggregated(1, is_start);
    if (t == 28) return p.size() >= 2 && (p[1] & 0x80) != 0 && (p[1] & 0x1f) == 5;
    return is_start(p[0], 0);
  }
  if (codec == format::Codec::kH265) {
    if (p.size() < 2) return false;
    auto type_start = [](uint8_t t) { return (t >= 16 && t <= 21) || t == 32 || t == 33; };
    auto is_start = [&type_start](uint8_t h, uint8_t) { return type_start((h >> 1) & 0x3f); };
    uint8_t t = (p[0] >> 1) & 0x3f;
    if (t == 48) return any_aggregated(2, is_start);
    if (t == 49) return p.size() >= 3 && (p[2] & 0x80) != 0 && type_start(p[2] & 0x3f);
    return type_start(t);
  }
  return true;
}

}  // namespace tamblo::platform::rtsp::internal
