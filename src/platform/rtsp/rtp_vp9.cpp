// VP9 RTP payload format (RFC 9628): a payload descriptor (I P L F B E V Z bits and the fields
// they announce) before each piece of a frame; B begins a frame, E ends it.

#include <optional>
#include <span>

#include "platform/rtsp/rtp_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::rtpvp9 {
namespace {

struct Descriptor {
  bool begin = false;
  bool end = false;
  size_t size = 0;  // bytes of the descriptor
};

Result<Descriptor> ParseDescriptor(internal::ByteSpan p) {
  auto truncated = [] { return errors::New("truncated VP9 payload descriptor"); };
  if (p.empty()) return truncated();
  const uint8_t b = p[0];
  const bool i = b & 0x80, pflag = b & 0x40, l = b & 0x20, f = b & 0x10, v = b & 0x02;
  Descriptor d;
  d.begin = b & 0x08;
  d.end = b & 0x04;
  size_t pos = 1;
  auto need = [&](size_t n) { return pos + n <= p.size(); };
  if (i) {  // picture ID, 7 or 15 bits
    if (!need(1)) return truncated();
    pos += (p[pos] & 0x80) ? 2 : 1;
  }
  if (l) pos += f ? 1 : 2;  // layer indices; TL0PICIDX too in non-flexible mode
  if (f && pflag) {         // up to 3 reference indices, N bit chaining them
    for (int n = 0;; ++n) {
      if (!need(1)) return truncated();
      const bool more = p[pos++] & 0x01;
      if (!more) break;
      if (n == 2) return errors::New("VP9 payload descriptor has more than 3 reference indices");
    }
  }
  if (v) {  // scalability structure
    if (!need(1)) return truncated();
    const uint8_t ss = p[pos++];
    const size_t spatial_layers = (ss >> 5) + 1;
    if (ss & 0x10) pos += 4 * spatial_layers;  // Y: width and height of each layer
    if (ss & 0x08) {                           // G: picture group description
      if (!need(1)) return truncated();
      const uint8_t groups = p[pos++];
      for (uint8_t g = 0; g < groups; ++g) {
        if (!need(1)) return truncated();
        const size_t refs = (p[pos++] >> 2) & 0x03;
        pos += refs;
      }
    }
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
  TAMBLO_ASSIGN_OR_RETURN(Bytes frame,
                          s.AddPiece(payload.subspan(d->size), d->begin, d->end || pkt.marker));
  if (frame.empty()) return errors::New("empty VP9 frame");
  return frame;
}

namespace {

// False for a key frame: frame_type 0 in a frame that does not show an existing one. The
// uncompressed header's first bits are frame_marker (2), the profile (2, one reserved bit more
// for profile 3), show_existing_frame and frame_type. Anything unreadable counts as predicted.
bool InterPredicted(const Bytes& frame) {
  const uint8_t b = frame[0];
  if (b >> 6 != 2) return true;
  const int profile = ((b >> 5) & 1) | ((b >> 4) & 1) << 1;
  const int pos = profile == 3 ? 5 : 4;  // of show_existing_frame, counting from the top bit
  const bool show_existing = (b >> (7 - pos)) & 1;
  const bool frame_type = (b >> (6 - pos)) & 1;
  return show_existing || frame_type;
}

}  // namespace

Status Encoder::Init() {
  TAMBLO_RETURN_IF_ERROR(state_.Init(*this, 4));
  TAMBLO_ASSIGN_OR_RETURN(uint32_t start, RandomUint32());
  picture_id_ = static_cast<uint16_t>(start & 0x7fff);
  return OkStatus();
}

Result<std::vector<RtpPacket>> Encoder::Encode(const Bytes& frame) {
  if (!state_.initialised()) return internal::EncoderNotInitialised();
  if (frame.empty()) return internal::EmptyInput("VP9 frame");
  const bool predicted = InterPredicted(frame);
  const auto pieces = internal::Pieces(frame, payload_max_size - 3);
  std::vector<Bytes> payloads;
  payloads.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    // I (picture ID present), P, B on the first piece, E on the last; non-flexible mode
    // without layer indices. The picture ID has 15 bits (M set).
    uint8_t descriptor[3] = {0x80, static_cast<uint8_t>(0x80 | picture_id_ >> 8),
                             static_cast<uint8_t>(picture_id_)};
    if (predicted) descriptor[0] |= 0x40;
    if (i == 0) descriptor[0] |= 0x08;
    if (i + 1 == pieces.size()) descriptor[0] |= 0x04;
    payloads.push_back(internal::Prefixed(descriptor, pieces[i]));
  }
  picture_id_ = (picture_id_ + 1) & 0x7fff;
  return state_.FramePackets(payload_type, std::move(payloads));
}

}  // namespace tamblo::platform::rtsp::rtpvp9
