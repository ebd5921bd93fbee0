// MPEG-1/2 video (RFC 2250 section 3.4). Each payload opens with the four-byte video-specific
// header (MBZ, T, TR, AN, N, S, B, E, P, FBV, BFC, FFV, FFC), followed by the four-byte MPEG-2
// video-specific extension when T is set; the rest is elementary stream. The packets of one
// picture are joined; the marker bit is set on the last one.
//
// A picture is collected only from a packet whose payload begins with a sequence header, a group
// of pictures header or a picture header. The B bit cannot decide this: it is also set on a
// packet that starts at a slice in the middle of a picture, and some senders (GStreamer's
// payloader) leave every header bit at zero. A packet that begins in the middle of a picture (a
// reader that attached late, or the rest of a picture after a lost packet) is dropped with
// ErrNonStartingPacketAndNoPrevious, so no picture without its header reaches a reader.
#include <span>

#include "platform/rtsp/rtp_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::rtpmpeg1video {
namespace {

constexpr uint8_t kExtension = 0x04;  // T, in the first header byte

// True when data begins with the start code of a sequence header (B3), a group of pictures
// (B8) or a picture (00).
bool OpensPicture(std::span<const uint8_t> data) {
  return data.size() >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 &&
         (data[3] == 0xb3 || data[3] == 0xb8 || data[3] == 0x00);
}

}  // namespace

// fragment: the picture being collected.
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
  size_t header_size = (payload.size() >= 1 && (payload[0] & kExtension) != 0) ? 8 : 4;
  if (payload.size() < header_size) return s.Fail(errors::New("payload is too short"));
  std::span<const uint8_t> data(payload.data() + header_size, payload.size() - header_size);

  if (!s.fragment.active()) {
    if (!OpensPicture(data)) return ErrNonStartingPacketAndNoPrevious;
    TAMBLO_RETURN_IF_ERROR(s.fragment.Start(data));
  } else {
    TAMBLO_RETURN_IF_ERROR(s.fragment.Append(data));
  }
  if (!pkt.marker) return ErrMorePacketsNeeded;
  return s.fragment.Take();
}

}  // namespace tamblo::platform::rtsp::rtpmpeg1video
