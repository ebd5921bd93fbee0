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

namespace {

// The fields of the video-specific header that come from the picture header: temporal
// reference, picture type and, for P and B pictures, the motion vector codes.
struct PictureFields {
  uint16_t temporal_reference = 0;
  uint8_t picture_type = 0;
  uint8_t vectors = 0;  // FBV, BFC, FFV, FFC: the header's fourth byte
};

// The fields of the frame's first picture header (00 00 01 00), or zeros without one.
PictureFields ReadPictureFields(std::span<const uint8_t> frame) {
  PictureFields f;
  for (size_t i = 0; i + 8 <= frame.size(); ++i) {
    if (frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 1 || frame[i + 3] != 0) continue;
    // temporal_reference (10), picture_coding_type (3), vbv_delay (16), then per type
    // full_pel_forward_vector (1) and forward_f_code (3), full_pel_backward_vector (1) and
    // backward_f_code (3).
    uint64_t bits = 0;  // the 40 bits after the start code, zeros past the frame's end
    for (size_t k = 4; k < 9; ++k) bits = bits << 8 | (i + k < frame.size() ? frame[i + k] : 0);
    f.temporal_reference = static_cast<uint16_t>(bits >> 30);
    f.picture_type = static_cast<uint8_t>((bits >> 27) & 0x07);
    const uint8_t forward = (bits >> 7) & 0x0f;
    const uint8_t backward = (bits >> 3) & 0x0f;
    if (f.picture_type == 2 || f.picture_type == 3) f.vectors |= forward;
    if (f.picture_type == 3) f.vectors |= static_cast<uint8_t>(backward << 4);
    return f;
  }
  return f;
}

bool StartsWithStartCode(std::span<const uint8_t> data) {
  return data.size() >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1;
}

}  // namespace

Status Encoder::Init() { return state_.Init(*this, 5); }

Result<std::vector<RtpPacket>> Encoder::Encode(const Bytes& frame) {
  if (!state_.initialised()) return internal::EncoderNotInitialised();
  if (frame.empty()) return internal::EmptyInput("MPEG-1/2 video frame");
  const PictureFields f = ReadPictureFields(frame);
  const auto pieces = internal::Pieces(frame, payload_max_size - 4);
  std::vector<Bytes> payloads;
  payloads.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::span<const uint8_t> piece = pieces[i];
    const bool last = i + 1 == pieces.size();
    // S: the piece opens with a sequence header; B: it opens at a start code; E: the next
    // piece does, or the frame ends.
    const bool sequence = piece.size() >= 4 && StartsWithStartCode(piece) && piece[3] == 0xb3;
    const bool begins = StartsWithStartCode(piece);
    const bool ends = last || StartsWithStartCode(pieces[i + 1]);
    const uint8_t header[4] = {static_cast<uint8_t>(f.temporal_reference >> 8 & 0x03),
                               static_cast<uint8_t>(f.temporal_reference),
                               static_cast<uint8_t>((sequence ? 0x20 : 0) | (begins ? 0x10 : 0) |
                                                    (ends ? 0x08 : 0) | f.picture_type),
                               f.vectors};
    payloads.push_back(internal::Prefixed(header, piece));
  }
  return state_.FramePackets(payload_type, std::move(payloads));
}

}  // namespace tamblo::platform::rtsp::rtpmpeg1video
