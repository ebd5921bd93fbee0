// MPEG-4 audio in MPEG4-GENERIC (RFC 3640). A payload opens with the AU-headers-length (16
// bits, the size of the AU headers in bits), then the AU headers, padded to a whole byte: the
// first of size_length + index_length bits, the others of size_length + index_delta_length bits,
// then the access units in order. A packet carries either whole AUs or one fragment of a single
// AU; every fragment's header gives the size of the whole AU, and the marker bit is set on the
// last fragment. The index fields are read past; interleaving is not undone.
//
// A first fragment cannot be told from a later one by its packet alone, so a fragmented AU is
// collected from the first fragment seen and is complete only when exactly its size has arrived
// by the fragment with the marker bit. A fragment that turns out to have lacked its start (the
// AU ends short of its size, or a lone last fragment) fails with
// ErrNonStartingPacketAndNoPrevious; users that tolerate only ErrMorePacketsNeeded count such a
// packet as a processing error. Nothing partial is ever returned.
#include <span>

#include "platform/rtsp/rtp_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::rtpmpeg4audio {
namespace {

// Reads big-endian bit fields of at most 32 bits; never past the bytes given.
class BitReader {
 public:
  BitReader(std::span<const uint8_t> data, size_t bit_count) : data_(data), end_(bit_count) {}

  std::optional<uint32_t> Read(int bits) {
    if (bits == 0) return 0u;
    if (static_cast<size_t>(bits) > end_ - pos_) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i, ++pos_) {
      v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    }
    return v;
  }
  size_t remaining() const { return end_ - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t end_;  // in bits, at most data_.size() * 8
  size_t pos_ = 0;
};

}  // namespace

// fragment: the fragmented AU being collected.
struct Decoder::State : internal::FrameCollector {
  size_t au_size = 0;  // of the fragmented AU being collected
};

Status Decoder::Init() {
  if (size_length < 1 || size_length > 32) {
    return errors::Errorf("invalid AU size length: {}", size_length);
  }
  if (index_length < 0 || index_length > 32) {
    return errors::Errorf("invalid AU index length: {}", index_length);
  }
  if (index_delta_length < 0 || index_delta_length > 32) {
    return errors::Errorf("invalid AU index delta length: {}", index_delta_length);
  }
  state_ = std::make_shared<State>();
  return OkStatus();
}

Result<std::vector<Bytes>> Decoder::Decode(const RtpPacket& pkt) {
  if (!state_) return internal::NotInitialised();
  State& s = *state_;
  s.Begin(pkt);

  const Bytes& payload = pkt.payload;
  if (payload.size() < 2) return s.Fail(errors::New("payload is too short"));
  size_t headers_bits = (size_t{payload[0]} << 8) | payload[1];
  size_t headers_bytes = (headers_bits + 7) / 8;
  if (payload.size() - 2 < headers_bytes) {
    return s.Fail(errors::Errorf("AU headers ({} bits) are longer than the payload", headers_bits));
  }
  if (headers_bits == 0) return s.Fail(errors::New("payload holds no AU header"));

  std::vector<size_t> sizes;
  BitReader br(std::span<const uint8_t>(payload.data() + 2, headers_bytes), headers_bits);
  while (br.remaining() > 0) {
    auto size = br.Read(size_length);
    auto index = br.Read(sizes.empty() ? index_length : index_delta_length);
    if (!size || !index) return s.Fail(errors::New("AU headers are truncated"));
    if (*size > kMaxFrameSize) return s.Fail(internal::FrameTooBig(*size));
    if (sizes.size() + 1 > kMaxUnitsPerFrame)
      return s.Fail(internal::TooManyUnits(sizes.size() + 1));
    sizes.push_back(*size);
  }
  std::span<const uint8_t> data(payload.data() + 2 + headers_bytes,
                                payload.size() - 2 - headers_bytes);

  if (s.fragment.active()) {
    // The packet after a fragment without the marker bit continues that AU.
    if (sizes.size() != 1 || sizes[0] != s.au_size) {
      return s.Fail(errors::New("fragment does not continue the AU being collected"));
    }
    if (s.fragment.size() + data.size() > s.au_size) {
      return s.Fail(errors::Errorf("AU fragments overrun the AU size ({})", s.au_size));
    }
    TAMBLO_RETURN_IF_ERROR(s.fragment.Append(data));
    if (!pkt.marker) return ErrMorePacketsNeeded;
    if (s.fragment.size() != s.au_size) return s.Fail(ErrNonStartingPacketAndNoPrevious);
    return std::vector<Bytes>{s.fragment.Take()};
  }

  if (sizes.size() == 1 && data.size() < sizes[0]) {  // a fragment
    if (pkt.marker) return ErrNonStartingPacketAndNoPrevious;
    TAMBLO_RETURN_IF_ERROR(s.fragment.Start(data));
    s.au_size = sizes[0];
    return ErrMorePacketsNeeded;
  }

  internal::UnitList aus;
  for (size_t size : sizes) {
    if (size > data.size()) {
      return errors::Errorf("AU size ({}) is bigger than the remaining payload ({})", size,
                            data.size());
    }
    TAMBLO_RETURN_IF_ERROR(aus.Add(data.first(size)));
    data = data.subspan(size);
  }
  return aus.Take();
}

}  // namespace tamblo::platform::rtsp::rtpmpeg4audio
