// RTP payload formats: one depacketiser (Decoder) and one packetiser (Encoder) per codec.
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
// An Encoder turns what its Decoder returns (an access unit, a frame, a list of frames) back
// into packets of at most payload_max_size payload bytes, with consecutive sequence numbers.
// Its settings are the EncoderSettings every packetiser shares, plus the format's own. The
// packets of a video frame share the timestamp initial_timestamp and the last one has the
// marker bit; audio packets have initial_timestamp plus the samples (in the format's clock)
// that the same call put into the packets before them, and the marker bit as the codec's
// payload format wants it. Callers add the unit's own time to every packet. `Init` draws the
// SSRC and initial sequence number from the cryptographic random source when they are not
// given. Empty input is refused.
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

// The settings every packetiser takes; each Encoder has them as public fields.
struct EncoderSettings {
  uint8_t payload_type = 96;
  std::optional<uint32_t> ssrc;                     // random when not given
  std::optional<uint16_t> initial_sequence_number;  // random when not given
  uint32_t initial_timestamp = 0;                   // the timestamp of every unit's first packet
  size_t payload_max_size = kDefaultPayloadMaxSize;
};

// What a packetiser keeps from one call to the next: its SSRC, the next sequence number and
// the timestamp base. Plain value; one owner.
class EncoderState {
 public:
  // Takes the SSRC and sequence number from settings, drawing the missing ones at random, and
  // checks that payload_max_size is at least min_payload_size.
  Status Init(const EncoderSettings& settings, size_t min_payload_size);
  bool initialised() const { return initialised_; }
  // Numbers and stamps finished payloads, in order: consecutive sequence numbers, the
  // timestamp base plus the payload's offset, the marker bit where asked.
  struct Payload {
    Bytes data;
    bool marker = false;
    uint32_t timestamp_offset = 0;
  };
  std::vector<RtpPacket> Packets(uint8_t payload_type, std::vector<Payload> payloads);
  // The same for the packets of one video frame: one timestamp, the marker bit on the last.
  std::vector<RtpPacket> FramePackets(uint8_t payload_type, std::vector<Bytes> payloads);

 private:
  bool initialised_ = false;
  uint32_t ssrc_ = 0;
  uint16_t sequence_number_ = 0;
  uint32_t timestamp_base_ = 0;
};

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

class Encoder : public EncoderSettings {
 public:
  int packetization_mode = 1;
  Status Init();
  // Small NAL units are aggregated in STAP-A, large ones split in FU-A.
  Result<std::vector<RtpPacket>> Encode(const std::vector<Bytes>& au);

 private:
  EncoderState state_;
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

class Encoder : public EncoderSettings {
 public:
  int max_don_diff = 0;
  Status Init();
  // Small NAL units are aggregated in aggregation packets, large ones split in fragmentation
  // units.
  Result<std::vector<RtpPacket>> Encode(const std::vector<Bytes>& au);

 private:
  EncoderState state_;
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

class Encoder : public EncoderSettings {
 public:
  Status Init();
  // The OBUs of one temporal unit, with or without size fields, go out as OBU elements after
  // their lengths, as many as fit in a packet; an OBU that does not fit continues in the next.
  // Temporal delimiters are left out; N is set when the unit opens with a sequence header.
  Result<std::vector<RtpPacket>> Encode(const std::vector<Bytes>& tu);

 private:
  EncoderState state_;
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

class Encoder : public EncoderSettings {
 public:
  Status Init();
  // The frame in pieces, each after a one-byte descriptor; S is set on the first.
  Result<std::vector<RtpPacket>> Encode(const Bytes& frame);

 private:
  EncoderState state_;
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

class Encoder : public EncoderSettings {
 public:
  Status Init();
  // The frame in pieces, each after a descriptor with a 15-bit picture ID that counts frames;
  // B is set on the first piece, E on the last.
  Result<std::vector<RtpPacket>> Encode(const Bytes& frame);

 private:
  EncoderState state_;
  uint16_t picture_id_ = 0;  // of the next frame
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

class Encoder : public EncoderSettings {
 public:
  Encoder() { payload_type = 26; }  // the static payload type of JPEG
  Status Init();
  // A baseline JPEG picture of three components (4:2:0 or 4:2:2, the chroma components
  // sharing one table) goes out as its scan data behind the JPEG header, the restart marker
  // header when it has a restart interval, and its quantisation tables in the first packet
  // (Q 255). Any other picture is refused.
  Result<std::vector<RtpPacket>> Encode(const Bytes& jpeg);

 private:
  EncoderState state_;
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

class Encoder : public EncoderSettings {
 public:
  Encoder() { payload_type = 32; }  // the static payload type of MPV
  Status Init();
  // The frame in pieces, each after the video-specific header; the picture's temporal
  // reference and type come from its picture header when the frame has one.
  Result<std::vector<RtpPacket>> Encode(const Bytes& frame);

 private:
  EncoderState state_;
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

class Encoder : public EncoderSettings {
 public:
  Encoder() { payload_type = 14; }  // the static payload type of MPA
  Status Init();
  // Whole frames, as many as fit in a packet; a frame bigger than a packet is split into
  // fragments with their offsets. Each frame must be exactly the length its header gives.
  // Timestamps are in the 90 kHz clock of the payload format.
  Result<std::vector<RtpPacket>> Encode(const std::vector<Bytes>& frames);

 private:
  EncoderState state_;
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

class Encoder : public EncoderSettings {
 public:
  Status Init();
  // The frame in pieces, the marker bit on the last.
  Result<std::vector<RtpPacket>> Encode(const Bytes& frame);

 private:
  EncoderState state_;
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

// Timestamps advance by kSamplesPerAU per AU.
inline constexpr uint32_t kSamplesPerAU = 1024;

class Encoder : public EncoderSettings {
 public:
  int size_length = 13;
  int index_length = 3;
  int index_delta_length = 3;
  Status Init();
  // Whole AUs, as many as fit in a packet, each packet with the marker bit; an AU bigger than
  // a packet is split into fragments, the marker bit on its last. Index fields are 0.
  Result<std::vector<RtpPacket>> Encode(const std::vector<Bytes>& aus);

 private:
  EncoderState state_;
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

class Encoder : public EncoderSettings {
 public:
  Status Init();
  // Whole syncframes (FT 0), as many as fit in a packet; a syncframe bigger than a packet is
  // split into fragments (FT 1 or 2, then 3). The marker bit is set on every packet that ends
  // a frame. Each syncframe must be exactly the size its header gives; timestamps advance by
  // 1536 samples per syncframe.
  Result<std::vector<RtpPacket>> Encode(const std::vector<Bytes>& frames);

 private:
  EncoderState state_;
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

class Encoder : public EncoderSettings {
 public:
  int bit_depth = 16;
  int channel_count = 1;
  Status Init();
  // The samples, whole sample frames of every channel, split into packets of whole sample
  // frames; no marker bit (the stream has no silence suppression).
  Result<std::vector<RtpPacket>> Encode(const Bytes& samples);

 private:
  EncoderState state_;
};
}  // namespace rtplpcm

}  // namespace tamblo::platform::rtsp
