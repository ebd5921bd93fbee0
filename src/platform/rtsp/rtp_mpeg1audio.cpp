// MPEG-1/2 audio (RFC 2250 section 3.5). Each payload opens with a four-byte header: 16 zero
// bits and the fragment offset. With offset 0 the payload holds whole frames, or the first part
// of one frame too big for a packet; the later parts carry their offset into the frame. Frames
// are split, and fragments known complete, by the frame length that each frame header gives.
#include <span>
#include <utility>

#include "platform/rtsp/rtp_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::rtpmpeg1audio {
namespace {

// kbit/s by bitrate index: MPEG-1 layers I, II, III, then MPEG-2/2.5 layer I and layers II/III.
constexpr uint32_t kBitrates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
// Hz by sample rate index for MPEG-1; MPEG-2 halves them, MPEG-2.5 quarters them.
constexpr uint32_t kSampleRates[3] = {44100, 48000, 32000};

// What the header of a frame gives.
struct FrameInfo {
  size_t length = 0;         // in bytes
  uint32_t samples = 0;      // per channel
  uint32_t sample_rate = 0;  // Hz
};

// The header of the frame that begins data.
Result<FrameInfo> ReadFrameHeader(std::span<const uint8_t> data) {
  if (data.size() < 4) return errors::New("MPEG audio frame header is too short");
  if (data[0] != 0xff || (data[1] & 0xe0) != 0xe0)
    return errors::New("invalid MPEG audio sync word");
  int version = (data[1] >> 3) & 0x03;      // 0: 2.5, 1: reserved, 2: 2, 3: 1
  int layer = 4 - ((data[1] >> 1) & 0x03);  // 4: reserved
  int bitrate_index = data[2] >> 4;
  int rate_index = (data[2] >> 2) & 0x03;
  int padding = (data[2] >> 1) & 0x01;
  if (version == 1) return errors::New("invalid MPEG audio version");
  if (layer == 4) return errors::New("invalid MPEG audio layer");
  if (bitrate_index == 0) return errors::New("free-format MPEG audio is not supported");
  if (bitrate_index == 15) return errors::New("invalid MPEG audio bitrate");
  if (rate_index == 3) return errors::New("invalid MPEG audio sample rate");
  bool mpeg1 = version == 3;
  int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  uint32_t bitrate = kBitrates[table][bitrate_index] * 1000;
  uint32_t rate = kSampleRates[rate_index] >> (mpeg1 ? 0 : (version == 2 ? 1 : 2));
  if (layer == 1) return FrameInfo{size_t{(12 * bitrate / rate + padding) * 4}, 384, rate};
  uint32_t factor = (layer == 3 && !mpeg1) ? 72 : 144;
  return FrameInfo{size_t{factor * bitrate / rate + padding}, factor * 8, rate};
}

// The length in bytes of the frame whose header begins data.
Result<size_t> FrameLength(std::span<const uint8_t> data) {
  TAMBLO_ASSIGN_OR_RETURN(FrameInfo info, ReadFrameHeader(data));
  return info.length;
}

}  // namespace

// fragment: the fragmented frame being collected.
struct Decoder::State : internal::FrameCollector {
  size_t frame_size = 0;  // of the fragmented frame being collected
};

Status Decoder::Init() {
  state_ = std::make_shared<State>();
  return OkStatus();
}

Result<std::vector<Bytes>> Decoder::Decode(const RtpPacket& pkt) {
  if (!state_) return internal::NotInitialised();
  State& s = *state_;
  s.Begin(pkt);

  if (pkt.payload.size() < 4) return s.Fail(errors::New("payload is too short"));
  size_t offset = (size_t{pkt.payload[2]} << 8) | pkt.payload[3];
  std::span<const uint8_t> data(pkt.payload.data() + 4, pkt.payload.size() - 4);

  if (offset == 0) {
    s.fragment.Reset();
    internal::UnitList frames;
    while (!data.empty()) {
      TAMBLO_ASSIGN_OR_RETURN(size_t size, FrameLength(data));
      if (size > data.size()) {
        if (!frames.empty()) {
          return errors::Errorf(
              "MPEG audio frame size ({}) is bigger than the remaining payload ({})", size,
              data.size());
        }
        // The first part of a frame that spans packets.
        TAMBLO_RETURN_IF_ERROR(s.fragment.Start(data));
        s.frame_size = size;
        return ErrMorePacketsNeeded;
      }
      TAMBLO_RETURN_IF_ERROR(frames.Add(data.first(size)));
      data = data.subspan(size);
    }
    if (frames.empty()) return errors::New("payload holds no MPEG audio frame");
    return frames.Take();
  }

  if (!s.fragment.active()) return ErrNonStartingPacketAndNoPrevious;
  if (offset != s.fragment.size()) {
    return s.Fail(errors::Errorf("fragment offset ({}) does not follow the collected bytes ({})",
                                 offset, s.fragment.size()));
  }
  TAMBLO_ASSIGN_OR_RETURN(Bytes frame, s.AppendToSized(data, s.frame_size, "MPEG audio"));
  return std::vector<Bytes>{std::move(frame)};
}

Status Encoder::Init() { return state_.Init(*this, 5); }

Result<std::vector<RtpPacket>> Encoder::Encode(const std::vector<Bytes>& frames) {
  if (!state_.initialised()) return internal::EncoderNotInitialised();
  if (frames.empty()) return internal::EmptyInput("MPEG audio frame list");
  constexpr uint8_t kWholeFrames[4] = {0, 0, 0, 0};  // MBZ and fragment offset 0
  const size_t room = payload_max_size - 4;
  std::vector<EncoderState::Payload> payloads;
  Bytes batch;                // whole frames waiting to go out together
  uint32_t batch_offset = 0;  // the timestamp offset of its first frame
  // The 90 kHz ticks before the frame at hand, and what is left over of a tick.
  uint64_t ticks = 0, remainder = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    payloads.push_back({internal::Prefixed(kWholeFrames, batch), false, batch_offset});
    batch.clear();
  };

  for (const Bytes& frame : frames) {
    TAMBLO_ASSIGN_OR_RETURN(FrameInfo info, ReadFrameHeader(frame));
    if (info.length != frame.size()) {
      return errors::Errorf("MPEG audio frame size ({}) differs from its header's ({})",
                            frame.size(), info.length);
    }
    const auto offset = static_cast<uint32_t>(ticks);
    remainder += uint64_t{info.samples} * 90000;
    ticks += remainder / info.sample_rate;
    remainder %= info.sample_rate;
    if (frame.size() > room) {  // fragments, each after its offset into the frame
      flush();
      size_t at = 0;
      for (internal::ByteSpan piece : internal::Pieces(frame, room)) {
        const uint8_t header[4] = {0, 0, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)};
        payloads.push_back({internal::Prefixed(header, piece), false, offset});
        at += piece.size();
      }
      continue;
    }
    if (batch.size() + frame.size() > room) flush();
    if (batch.empty()) batch_offset = offset;
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  flush();
  return state_.Packets(payload_type, std::move(payloads));
}

}  // namespace tamblo::platform::rtsp::rtpmpeg1audio
