// RTP payload formats: one depacketiser (Decoder) per codec, and the H.264 and H.265
// packetisers (Encoder).
//
// A Decoder turns the RTP packets of one format, in order, into the codec's data: it returns
// the frame (or access unit, temporal unit, list of frames) that a packet completes, or one of
// the two sentinels when the packet completed nothing yet:
//   - ErrMorePacketsNeeded: the packet was taken, more packets are needed;
//   - ErrNonStartingPacketAndNoPrevious: a fragment that does not start a frame arrived with no
//     starting fragment before it (a reader that attached in the middle of a frame); dropped.
// Any other error means the packet is malformed or the payload format is not supported; the
// decoder is left ready for the next frame. Sequence gaps drop the frame being collected.
// Decoders bound what they collect (frames larger than kMaxFrameSize, more than
// kMaxUnitsPerFrame NAL units or frames, fail) so hostile input cannot grow memory.
//
// An Encoder splits an access unit into packets of at most payload_max_size payload bytes,
// with the marker bit on the last packet of the unit, consecutive sequence numbers, and
// timestamp 0 (callers set or add the timestamp). `Init` draws the SSRC and initial sequence
// number from the cryptographic random source when they are not given.
//
// Each Decoder and Encoder belongs to one format of one stream and is used by one thread at a
// time. `Init` must be called once before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/rtsp/rtp.h"

namespace tamblo::platform::rtsp {

using Bytes = std::vector<uint8_t>;

inline const Error ErrMorePacketsNeeded = errors::New("need more packets");
inline const Error ErrNonStartingPacketAndNoPrevious =
    errors::New("received a non-starting fragment without any previous starting fragment");

inline constexpr size_t kDefaultPayloadMaxSize = 1450;
inline constexpr size_t kMaxFrameSize = 8 * 1024 * 1024;
inline constexpr size_t kMaxUnitsPerFrame = 1024;

// Four bytes of the operating system's cryptographic random source, big-endian.
Result<uint32_t> RandomUint32();

namespace rtph264 {
// RFC 6184: single NAL unit packets, STAP-A, FU-A. Packetization mode 2 (interleaved) is
// refused by Init.
class Decoder {
 public:
  int packetization_mode = 1;
  Status Init();
  // The NAL units of the access unit the packet completes (marker bit set), without start
  // codes.
  Result<std::vector<Bytes>> Decode(const RtpPacket& pkt);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Encoder {
 public:
  size_t payload_max_size = kDefaultPayloadMaxSize;
  uint8_t payload_type = 96;
  std::optional<uint32_t> ssrc;
  std::optional<uint16_t> initial_sequence_number;
  int packetization_mode = 1;
  Status Init();
  // Small NAL units are aggregated in STAP-A, large ones split in FU-A.
  Result<std::vector<RtpPacket>> Encode(const std::vector<Bytes>& au);

 private:
  uint32_t ssrc_ = 0;
  uint16_t sequence_number_ = 0;
};
}  // namespace rtph264

namespace rtph265 {
// RFC 7798: single NAL unit packets, aggregation packets (48), fragmentation units (49).
// A non-zero maximum DON difference is refused by Init.
class Decoder {
 public:
  int max_don_diff = 0;
  Status Init();
  Result<std::vector<Bytes>> Decode(const RtpPacket& pkt);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Encoder {
 public:
  size_t payload_max_size = kDefaultPayloadMaxSize;
  uint8_t payload_type = 96;
  std::optional<uint32_t> ssrc;
  std::optional<uint16_t> initial_sequence_number;
  int max_don_diff = 0;
  Status Init();
  Result<std::vector<RtpPacket>> Encode(const std::vector<Bytes>& au);

 private:
  uint32_t ssrc_ = 0;
  uint16_t sequence_number_ = 0;
};
}  // namespace rtph265

namespace rtpav1 {
// The AV1 RTP payload format: aggregation header, OBU elements, fragments across packets.
// Returns the OBUs of one temporal unit (marker bit), each with its header, without size
// fields.
class Decoder {
 public:
  Status Init();
  Result<std::vector<Bytes>> Decode(const RtpPacket& pkt);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
}  // namespace rtpav1

namespace rtpvp8 {
// RFC 7741: payload descriptor, partitions; returns one frame (marker bit).
class Decoder {
 public:
  Status Init();
  Result<Bytes> Decode(const RtpPacket& pkt);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
}  // namespace rtpvp8

namespace rtpvp9 {
// The VP9 RTP payload format (flexible and non-flexible descriptors); returns one frame
// (end-of-frame bit / marker).
class Decoder {
 public:
  Status Init();
  Result<Bytes> Decode(const RtpPacket& pkt);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
}  // namespace rtpvp9

namespace rtpmjpeg {
// RFC 2435: rebuilds a complete JPEG picture (SOI, quantisation tables, SOF, Huffman tables,
// SOS, scan, EOI) from the JPEG header, restart and quantisation headers and fragments.
class Decoder {
 public:
  Status Init();
  Result<Bytes> Decode(const RtpPacket& pkt);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
}  // namespace rtpmjpeg

namespace rtpmpeg1video {
// RFC 2250 video-specific header; returns one frame (marker bit).
class Decoder {
 public:
  Status Init();
  Result<Bytes> Decode(const RtpPacket& pkt);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
}  // namespace rtpmpeg1video

namespace rtpmpeg1audio {
// RFC 2250 audio-specific header; returns the frames a packet completes.
class Decoder {
 public:
  Status Init();
  Result<std::vector<Bytes>> Decode(const RtpPacket& pkt);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
}  // namespace rtpmpeg1audio

namespace rtpmpeg4video {
// MPEG-4 part 2 video (RFC 6416) as fragments of one frame ended by the marker bit.
class Decoder {
 public:
  Status Init();
  Result<Bytes> Decode(const RtpPacket& pkt);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
}  // namespace rtpmpeg4video

namespace rtpmpeg4audio {
// RFC 3640 (MPEG4-GENERIC): AU headers of size_length + index_length / index_delta_length
// bits; several AUs per packet, or one AU fragmented across packets.
class Decoder {
 public:
  int size_length = 13;
  int index_length = 3;
  int index_delta_length = 3;
  Status Init();
  Result<std::vector<Bytes>> Decode(const RtpPacket& pkt);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
}  // namespace rtpmpeg4audio

namespace rtpac3 {
// RFC 4184: frame type header, whole frames or fragments of one.
class Decoder {
 public:
  Status Init();
  Result<std::vector<Bytes>> Decode(const RtpPacket& pkt);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
}  // namespace rtpac3

namespace rtplpcm {
// Linear PCM samples (also G.711 with bit depth 8): the payload is returned as it is, once it
// checks out as whole samples of every channel.
class Decoder {
 public:
  int bit_depth = 16;
  int channel_count = 1;
  Status Init();
  Result<Bytes> Decode(const RtpPacket& pkt);
};
}  // namespace rtplpcm

}  // namespace tamblo::platform::rtsp
