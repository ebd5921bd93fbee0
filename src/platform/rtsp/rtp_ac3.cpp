// AC-3 (RFC 4184). Each payload opens with a two-byte header: six zero bits, the frame type FT
// and NF. FT 0: the payload is one or more whole syncframes; FT 1 and 2: the first fragment of a
// syncframe; FT 3: a later fragment. A syncframe's size comes from its own header (sample rate
// code and frame size code), so whole frames are split by it and fragments are complete when
// that many bytes have arrived.
#include <span>
#include <utility>

#include "platform/rtsp/rtp_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::rtpac3 {
namespace {

// kbit/s by frame size code / 2 (ATSC A/52 table 5.18).
constexpr uint32_t kBitrates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                    192, 224, 256, 320, 384, 448, 512, 576, 640};

// The size in bytes of the syncframe that begins data.
Result<size_t> SyncframeSize(std::span<const uint8_t> data) {
  if (data.size() < 6) return errors::New("AC-3 syncframe header is too short");
  if (data[0] != 0x0b || data[1] != 0x77) return errors::New("invalid AC-3 sync word");
  uint8_t fscod = data[4] >> 6;
  uint8_t frmsizecod = data[4] & 0x3f;
  uint8_t bsid = data[5] >> 3;
  if (bsid > 10) return errors::Errorf("unsupported AC-3 bitstream id: {}", bsid);
  if (fscod == 3) return errors::New("invalid AC-3 sample rate code");
  if (frmsizecod >= 38) return errors::Errorf("invalid AC-3 frame size code: {}", frmsizecod);
  uint32_t bitrate = kBitrates[frmsizecod / 2];
  uint32_t words = 0;  // 16-bit words per syncframe
  switch (fscod) {
    case 0:  // 48 kHz
      words = bitrate * 2;
      break;
    case 1:  // 44.1 kHz: 1536 samples per frame, rounded down, the odd codes one word more
      words = bitrate * 96000 / 44100 + (frmsizecod & 1);
      break;
    default:  // 32 kHz
      words = bitrate * 3;
      break;
  }
  return size_t{words} * 2;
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

  if (pkt.payload.size() < 2) return s.Fail(errors::New("payload is too short"));
  uint8_t frame_type = pkt.payload[0] & 0x03;
  std::span<const uint8_t> data(pkt.payload.data() + 2, pkt.payload.size() - 2);

  switch (frame_type) {
    case 0: {  // whole frames
      s.fragment.Reset();
      internal::UnitList frames;
      while (!data.empty()) {
        TAMBLO_ASSIGN_OR_RETURN(size_t size, SyncframeSize(data));
        if (size > data.size()) {
          return errors::Errorf("AC-3 frame size ({}) is bigger than the remaining payload ({})",
                                size, data.size());
        }
        TAMBLO_RETURN_IF_ERROR(frames.Add(data.first(size)));
        data = data.subspan(size);
      }
      if (frames.empty()) return errors::New("payload holds no AC-3 frame");
      return frames.Take();
    }
    case 1:
    case 2: {  // first fragment of a frame
      auto size = SyncframeSize(data);
      if (!size) return s.Fail(size.error());
      if (data.size() >= *size) {  // the whole frame after all
        s.fragment.Reset();
        if (data.size() > *size) {
          return errors::Errorf("AC-3 initial fragment ({} bytes) overruns the frame size ({})",
                                data.size(), *size);
        }
        return std::vector<Bytes>{Bytes(data.begin(), data.end())};
      }
      TAMBLO_RETURN_IF_ERROR(s.fragment.Start(data));
      s.frame_size = *size;
      return ErrMorePacketsNeeded;
    }
    default: {  // a later fragment
      if (!s.fragment.active()) return ErrNonStartingPacketAndNoPrevious;
      TAMBLO_ASSIGN_OR_RETURN(Bytes frame, s.AppendToSized(data, s.frame_size, "AC-3"));
      return std::vector<Bytes>{std::move(frame)};
    }
  }
}

// A payload room of at least 16 bytes keeps the fragments of the largest syncframe (3840 bytes)
// within what NF counts.
Status Encoder::Init() { return state_.Init(*this, 18); }

Result<std::vector<RtpPacket>> Encoder::Encode(const std::vector<Bytes>& frames) {
  if (!state_.initialised()) return internal::EncoderNotInitialised();
  if (frames.empty()) return internal::EmptyInput("AC-3 frame list");
  constexpr uint32_t kSamplesPerFrame = 1536;
  const size_t room = payload_max_size - 2;
  std::vector<EncoderState::Payload> payloads;
  Bytes batch;  // whole frames waiting to go out together
  size_t batch_frames = 0;
  uint32_t batch_offset = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    const uint8_t header[2] = {0, static_cast<uint8_t>(batch_frames)};  // FT 0, NF
    payloads.push_back({internal::Prefixed(header, batch), true, batch_offset});
    batch.clear();
    batch_frames = 0;
  };

  for (size_t n = 0; n < frames.size(); ++n) {
    const Bytes& frame = frames[n];
    TAMBLO_ASSIGN_OR_RETURN(size_t size, SyncframeSize(frame));
    if (size != frame.size()) {
      return errors::Errorf("AC-3 frame size ({}) differs from its header's ({})", frame.size(),
                            size);
    }
    const auto offset = static_cast<uint32_t>(n * kSamplesPerFrame);
    if (frame.size() > room) {
      // FT 1 when the first fragment holds at least 5/8 of the frame, else 2; 3 for the rest.
      // NF counts the fragments.
      flush();
      const auto pieces = internal::Pieces(frame, room);
      for (size_t i = 0; i < pieces.size(); ++i) {
        uint8_t type = 3;
        if (i == 0) type = pieces[0].size() * 8 >= frame.size() * 5 ? 1 : 2;
        const uint8_t header[2] = {type, static_cast<uint8_t>(pieces.size())};
        payloads.push_back({internal::Prefixed(header, pieces[i]), i + 1 == pieces.size(), offset});
      }
      continue;
    }
    if (batch.size() + frame.size() > room || batch_frames == 255) flush();
    if (batch.empty()) batch_offset = offset;
    batch.insert(batch.end(), frame.begin(), frame.end());
    ++batch_frames;
  }
  flush();
  return state_.Packets(payload_type, std::move(payloads));
}

}  // namespace tamblo::platform::rtsp::rtpac3
