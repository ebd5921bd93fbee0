// Linear PCM (RFC 3551 L8/L16/L24, and G.711 with bit depth 8): the payload is the samples of
// every channel, interleaved, so a packet is valid when it holds whole sample frames.
#include "platform/rtsp/rtp_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::rtplpcm {

Status Decoder::Init() {
  if (bit_depth != 8 && bit_depth != 16 && bit_depth != 24) {
    return errors::Errorf("unsupported bit depth: {}", bit_depth);
  }
  if (channel_count < 1) return errors::Errorf("invalid channel count: {}", channel_count);
  return OkStatus();
}

Result<Bytes> Decoder::Decode(const RtpPacket& pkt) {
  if (pkt.payload.empty()) return errors::New("payload is empty");
  // Init bounds both values, so a sample frame is at least 1 byte; a bad Init leaves it unusable.
  if (bit_depth < 8 || channel_count < 1) return internal::NotInitialised();
  size_t frame_size = static_cast<size_t>(bit_depth / 8) * static_cast<size_t>(channel_count);
  if (pkt.payload.size() % frame_size != 0) {
    return errors::Errorf("payload size ({}) is not a multiple of the sample size ({})",
                          pkt.payload.size(), frame_size);
  }
  return pkt.payload;
}

Status Encoder::Init() {
  if (bit_depth != 8 && bit_depth != 16 && bit_depth != 24) {
    return errors::Errorf("unsupported bit depth: {}", bit_depth);
  }
  if (channel_count < 1) return errors::Errorf("invalid channel count: {}", channel_count);
  return state_.Init(*this,
                     static_cast<size_t>(bit_depth / 8) * static_cast<size_t>(channel_count));
}

Result<std::vector<RtpPacket>> Encoder::Encode(const Bytes& samples) {
  if (!state_.initialised()) return internal::EncoderNotInitialised();
  if (samples.empty()) return internal::EmptyInput("sample buffer");
  const size_t frame_size = static_cast<size_t>(bit_depth / 8) * static_cast<size_t>(channel_count);
  if (samples.size() % frame_size != 0) {
    return errors::Errorf("sample buffer size ({}) is not a multiple of the sample size ({})",
                          samples.size(), frame_size);
  }
  std::vector<EncoderState::Payload> payloads;
  size_t offset = 0;  // in sample frames
  for (internal::ByteSpan piece :
       internal::Pieces(samples, payload_max_size / frame_size * frame_size)) {
    payloads.push_back({Bytes(piece.begin(), piece.end()), false, static_cast<uint32_t>(offset)});
    offset += piece.size() / frame_size;
  }
  return state_.Packets(payload_type, std::move(payloads));
}

}  // namespace tamblo::platform::rtsp::rtplpcm
