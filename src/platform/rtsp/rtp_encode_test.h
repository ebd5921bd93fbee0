// Test support for the packetiser tests: frames, access units and samples of every codec that
// the packetisers and depacketisers take, made from a seed. Test code only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::encode_test {

// n bytes that depend on seed.
inline Bytes Pseudorandom(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 12345;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

inline Bytes WithPrefix(Bytes prefix, const Bytes& rest) {
  prefix.insert(prefix.end(), rest.begin(), rest.end());
  return prefix;
}

// A VP8 key frame (bit 0 of the frame tag clear) of n bytes.
inline Bytes Vp8Frame(size_t n, uint32_t seed) {
  Bytes f = Pseudorandom(n, seed);
  f[0] &= 0xfe;
  return f;
}

// A VP9 key frame of n bytes: frame marker 2, profile 0, frame type 0.
inline Bytes Vp9Frame(size_t n, uint32_t seed) {
  Bytes f = Pseudorandom(n, seed);
  f[0] = 0x80;
  return f;
}

// An MPEG-4 video frame of n bytes opening with a VOP start code.
inline Bytes Mpeg4VideoFrame(size_t n, uint32_t seed) {
  return WithPrefix({0, 0, 1, 0xb6}, Pseudorandom(n - 4, seed));
}

// An MPEG-1 video frame of n bytes opening with a picture header.
inline Bytes Mpeg1VideoFrame(size_t n, uint32_t seed) {
  return WithPrefix({0, 0, 1, 0x00}, Pseudorandom(n - 4, seed));
}

// A 64x48 4:2:0 picture, as our depacketiser builds it, with 8-bit tables, a scan of scan_size
// bytes and, when restart_interval is not 0, a restart interval. It is made by decoding the
// one packet that carries it.
inline Bytes JpegPicture(size_t scan_size, uint16_t restart_interval) {
  const uint8_t type = restart_interval != 0 ? 65 : 1;
  Bytes p = {0, 0, 0, 0, type, 255, 64 / 8, 48 / 8};
  if (restart_interval != 0) {
    for (uint8_t b : {static_cast<uint8_t>(restart_interval >> 8),
                      static_cast<uint8_t>(restart_interval), uint8_t{0xff}, uint8_t{0xff}}) {
      p.push_back(b);
    }
  }
  Bytes tables = Pseudorandom(128, 7);
  for (auto& v : tables) v = static_cast<uint8_t>(v | 1);  // no zero quantiser
  for (uint8_t b : {uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{128}}) p.push_back(b);
  p.insert(p.end(), tables.begin(), tables.end());
  Bytes scan = Pseudorandom(scan_size, static_cast<uint32_t>(scan_size));
  p.insert(p.end(), scan.begin(), scan.end());
  RtpPacket pkt;
  pkt.marker = true;
  pkt.payload = std::move(p);
  rtpmjpeg::Decoder dec;
  (void)dec.Init();
  auto jpeg = dec.Decode(pkt);
  return jpeg ? *jpeg : Bytes{};
}

// The payload of the picture sent in one packet: JPEG header, restart header when it has a DRI
// segment, quantisation table header and tables, the scan (all between SOS and EOI).
inline size_t JpegOnePacketSize(const Bytes& jpeg) {
  size_t pos = 2, tables = 0;
  bool restart = false;
  while (pos + 4 <= jpeg.size()) {
    const uint8_t marker = jpeg[pos + 1];
    const size_t len = size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3];
    if (marker == 0xdb) tables += (len - 2) / 65 * 64;  // 8-bit tables, each after its id
    if (marker == 0xdd) restart = true;
    pos += 2 + len;
    if (marker == 0xda) break;
  }
  return 8 + (restart ? 4 : 0) + 4 + tables + (jpeg.size() - 2 - pos);
}

// AV1 OBUs with size fields: a temporal delimiter, a sequence header and a frame of n bytes.
inline std::vector<Bytes> Av1TemporalUnit(size_t n, uint32_t seed) {
  Bytes frame = {0x32};  // OBU_FRAME, size field
  for (size_t v = n;; v >>= 7) {
    frame.push_back(static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80) break;
  }
  Bytes payload = Pseudorandom(n, seed);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return {{0x12, 0x00}, WithPrefix({0x0a, 10}, Pseudorandom(10, seed + 1)), frame};
}

// The OBUs as the depacketiser returns them: no temporal delimiter, no size fields.
inline std::vector<Bytes> Av1WithoutDelimiters(const std::vector<Bytes>& tu) {
  std::vector<Bytes> out;
  for (const Bytes& obu : tu) {
    if (((obu[0] >> 3) & 0x0f) == 2) continue;
    size_t pos = 1, size = 0;
    for (int shift = 0;; shift += 7) {
      size |= size_t{obu[pos] & 0x7fu} << shift;
      if ((obu[pos++] & 0x80) == 0) break;
    }
    Bytes bare = {static_cast<uint8_t>(obu[0] & ~0x02)};
    bare.insert(bare.end(), obu.begin() + static_cast<std::ptrdiff_t>(pos),
                obu.begin() + static_cast<std::ptrdiff_t>(pos + size));
    out.push_back(std::move(bare));
  }
  return out;
}

// The aggregation header and every OBU after its length.
inline size_t Av1OnePacketSize(const std::vector<Bytes>& tu) {
  size_t size = 1;
  for (const Bytes& obu : Av1WithoutDelimiters(tu)) {
    size += obu.size() + (obu.size() < 0x80 ? 1 : obu.size() < 0x4000 ? 2 : 3);
  }
  return size;
}

// MPEG-1 layer II frames: 128 kbit/s at 48 kHz (384 bytes), every other one of 384 kbit/s at
// 32 kHz (1728 bytes, more than a packet) when big.
inline std::vector<Bytes> MpegAudioFrames(size_t n, bool big) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) {
    const bool large = big && i % 2 == 1;
    const size_t size = large ? 1728 : 384;
    out.push_back(WithPrefix({0xff, 0xfd, static_cast<uint8_t>(large ? 0xe8 : 0x84), 0x00},
                             Pseudorandom(size - 4, static_cast<uint32_t>(i))));
  }
  return out;
}

// AC-3 syncframes at 48 kHz: 128 kbit/s (512 bytes), every other one of 640 kbit/s (2560
// bytes, more than a packet) when big.
inline std::vector<Bytes> Ac3Frames(size_t n, bool big) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) {
    const bool large = big && i % 2 == 1;
    const size_t size = large ? 2560 : 512;
    out.push_back(WithPrefix({0x0b, 0x77, 0, 0, static_cast<uint8_t>(large ? 36 : 16), 0x40},
                             Pseudorandom(size - 6, static_cast<uint32_t>(i))));
  }
  return out;
}

// n AUs of about size bytes each.
inline std::vector<Bytes> AacFrames(size_t n, size_t size, uint32_t seed) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(Pseudorandom(size + i * 37 % 50, seed + static_cast<uint32_t>(i)));
  }
  return out;
}

}  // namespace tamblo::platform::rtsp::encode_test
