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

}  // namespace tamblo::platform::rtsp::rtpvp9
