// MPEG-4 part 2 video (RFC 6416): the payload has no header of its own; the packets of one
// frame are joined and the marker bit is set on the last one.
//
// Every frame begins with a start code (00 00 01: visual object sequence, group of VOP, VOP
// and so on), the parts after the first do not, so a packet that would open a frame but does not
// begin with 00 00 01 (a reader that attached in the middle of a frame, or the rest of a frame
// after a lost packet) is dropped with ErrNonStartingPacketAndNoPrevious.
#include "platform/rtsp/rtp_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::rtpmpeg4video {

// fragment: the frame being collected.
struct Decoder::State : internal::FrameCollector {};

Status Decoder::Init() {
  state_ = std::make_shared<State>();
  return OkStatus();
}

Result<Bytes> Decoder::Decode(const RtpPacket& pkt) {
  if (!state_) return internal::NotInitialised();
  State& s = *state_;
  s.Begin(pkt);

  const Bytes& payload = pkt.payload;
  if (!s.fragment.active()) {
    if (payload.size() < 3 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) {
      return ErrNonStartingPacketAndNoPrevious;
    }
    TAMBLO_RETURN_IF_ERROR(s.fragment.Start(payload));
  } else {
    TAMBLO_RETURN_IF_ERROR(s.fragment.Append(payload));
  }
  if (!pkt.marker) return ErrMorePacketsNeeded;
  return s.fragment.Take();
}

Status Encoder::Init() { return state_.Init(*this, 1); }

Result<std::vector<RtpPacket>> Encoder::Encode(const Bytes& frame) {
  if (!state_.initialised()) return internal::EncoderNotInitialised();
  if (frame.empty()) return internal::EmptyInput("MPEG-4 video frame");
  std::vector<Bytes> payloads;
  for (internal::ByteSpan piece : internal::Pieces(frame, payload_max_size)) {
    payloads.emplace_back(piece.begin(), piece.end());
  }
  return state_.FramePackets(payload_type, std::move(payloads));
}

}  // namespace tamblo::platform::rtsp::rtpmpeg4video
