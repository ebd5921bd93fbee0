// VP8 RTP payload format (RFC 7741): a payload descriptor before each piece of the frame; the
// piece that starts partition 0 (S set, PID 0) starts the frame and the marker bit ends it.

#include <optional>
#include <span>

#include "platform/rtsp/rtp_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::rtpvp8 {
namespace {

struct Descriptor {
  bool start = false;  // S set and partition index 0
  size_t size = 0;     // bytes of the descriptor
};

Result<Descriptor> ParseDescriptor(internal::ByteSpan p) {
  auto truncated = [] { return errors::New("truncated VP8 payload descriptor"); };
  if (p.empty()) return truncated();
  Descriptor d;
  d.start = (p[0] & 0x10) != 0 && (p[0] & 0x07) == 0;
  size_t pos = 1;
  if (p[0] & 0x80) {  // X: extension byte
    if (pos >= p.size()) return truncated();
    const uint8_t ext = p[pos++];
    if (ext & 0x80) {  // I: picture ID, 7 or 15 bits
      if (pos >= p.size()) return truncated();
      pos += (p[pos] & 0x80) ? 2 : 1;
    }
    if (ext & 0x40) pos += 1;  // L: TL0PICIDX
    if (ext & 0x30) pos += 1;  // T or K: TID, Y, KEYIDX
  }
  if (pos > p.size()) return truncated();
  d.size = pos;
  return d;
}

}  // namespace

// fragment: the frame being collected.
struct Decoder::State : internal::FrameCollector {
  State() : FrameCollector(kByTimestamp) {}
};

Status Decoder::Init() {
  state_ = std::make_shared<State>();
  return OkStatus();
}

Result<Bytes> Decoder::Decode(const RtpPacket& pkt) {
  if (!state_) return internal::NotInitialised();
  State& s = *state_;
  s.Begin(pkt);

  internal::ByteSpan payload(pkt.payload);
  auto d = ParseDescriptor(payload);
  if (!d) return s.Fail(d.error());
  TAMBLO_ASSIGN_OR_RETURN(Bytes frame, s.AddPiece(payload.subspan(d->size), d->start, pkt.marker));
  if (frame.empty()) return errors::New("empty VP8 frame");
  return frame;
}

Status Encoder::Init() { return state_.Init(*this, 2); }

Result<std::vector<RtpPacket>> Encoder::Encode(const Bytes& frame) {
  if (!state_.initialised()) return internal::EncoderNotInitialised();
  if (frame.empty()) return internal::EmptyInput("VP8 frame");
  std::vector<Bytes> payloads;
  for (internal::ByteSpan piece : internal::Pieces(frame, payload_max_size - 1)) {
    // X, N and the partition index are 0; S marks the start of partition 0, the frame's start.
    const uint8_t descriptor = payloads.empty() ? 0x10 : 0x00;
    payloads.push_back(internal::Prefixed({&descriptor, 1}, piece));
  }
  return state_.FramePackets(payload_type, std::move(payloads));
}

}  // namespace tamblo::platform::rtsp::rtpvp8
