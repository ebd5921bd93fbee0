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

// Writes big-endian bit fields of at most 32 bits.
class BitWriter {
 public:
  void Write(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i, ++pos_) {
      if (pos_ % 8 == 0) out_.push_back(0);
      if ((value >> i) & 1u) out_.back() |= static_cast<uint8_t>(0x80 >> (pos_ % 8));
    }
  }
  size_t bits() const { return pos_; }
  // The bytes written, the last one padded with zeros.
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
  size_t pos_ = 0;
};

Status CheckLengths(int size_length, int index_length, int index_delta_length) {
  if (size_length < 1 || size_length > 32) {
    return errors::Errorf("invalid AU size length: {}", size_length);
  }
  if (index_length < 0 || index_length > 32) {
    return errors::Errorf("invalid AU index length: {}", index_length);
  }
  if (index_delta_length < 0 || index_delta_length > 32) {
    return errors::Errorf("invalid AU index delta length: {}", index_delta_length);
  }
  return OkStatus();
}

}  // namespace

// fragment: the fragmented AU being collected.
struct Decoder::State : internal::FrameCollector {
  size_t au_size = 0;  // of the fragmented AU being collected
};

Status Decoder::Init() {
  TAMBLO_RETURN_IF_ERROR(CheckLengths(size_length, index_length, index_delta_length));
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

Status Encoder::Init() {
  TAMBLO_RETURN_IF_ERROR(CheckLengths(size_length, index_length, index_delta_length));
  // Room for the AU-headers-length, one AU header and one byte of an AU.
  return state_.Init(*this, 2 + (static_cast<size_t>(size_length + index_length) + 7) / 8 + 1);
}

Result<std::vector<RtpPacket>> Encoder::Encode(const std::vector<Bytes>& aus) {
  if (!state_.initialised()) return internal::EncoderNotInitialised();
  if (aus.empty()) return internal::EmptyInput("AU list");
  const uint64_t max_au_size = (uint64_t{1} << size_length) - 1;
  const size_t first_header_bits = static_cast<size_t>(size_length + index_length);
  const size_t next_header_bits = static_cast<size_t>(size_length + index_delta_length);

  std::vector<EncoderState::Payload> payloads;
  std::vector<const Bytes*> batch;  // whole AUs waiting to go out together
  size_t batch_data = 0;            // their bytes
  uint32_t batch_offset = 0;        // the timestamp offset of the first
  // The payload of AUs (or of one fragment) whose headers give sizes.
  auto payload = [&](const std::vector<uint64_t>& sizes, std::span<const uint8_t> data) {
    BitWriter headers;
    for (size_t i = 0; i < sizes.size(); ++i) {
      headers.Write(static_cast<uint32_t>(sizes[i]), size_length);
      headers.Write(0, i == 0 ? index_length : index_delta_length);  // index and deltas 0
    }
    Bytes out;
    out.reserve(2 + headers.bytes().size() + data.size());
    out.push_back(static_cast<uint8_t>(headers.bits() >> 8));
    out.push_back(static_cast<uint8_t>(headers.bits()));
    out.insert(out.end(), headers.bytes().begin(), headers.bytes().end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  // The size of the batch's payload with n AUs of data bytes together.
  auto payload_size = [&](size_t n, size_t data) {
    return 2 + (first_header_bits + (n - 1) * next_header_bits + 7) / 8 + data;
  };
  auto flush = [&] {
    if (batch.empty()) return;
    std::vector<uint64_t> sizes;
    Bytes data;
    data.reserve(batch_data);
    for (const Bytes* au : batch) {
      sizes.push_back(au->size());
      data.insert(data.end(), au->begin(), au->end());
    }
    payloads.push_back({payload(sizes, data), true, batch_offset});
    batch.clear();
    batch_data = 0;
  };

  for (size_t n = 0; n < aus.size(); ++n) {
    const Bytes& au = aus[n];
    if (au.empty()) return internal::EmptyInput("AU");
    if (au.size() > max_au_size) {
      return errors::Errorf("AU size ({}) does not fit in {} bits", au.size(), size_length);
    }
    const auto offset = static_cast<uint32_t>(n * kSamplesPerAU);
    if (payload_size(1, au.size()) > payload_max_size) {
      // Fragments, each with the one AU header that gives the whole AU's size.
      flush();
      const auto pieces = internal::Pieces(au, payload_max_size - payload_size(1, 0));
      for (size_t i = 0; i < pieces.size(); ++i) {
        payloads.push_back({payload({au.size()}, pieces[i]), i + 1 == pieces.size(), offset});
      }
      continue;
    }
    // A packet holds what fits, and no more AU headers than their 16-bit length counts or a
    // depacketiser takes (kMaxUnitsPerFrame).
    if (!batch.empty() &&
        (payload_size(batch.size() + 1, batch_data + au.size()) > payload_max_size ||
         first_header_bits + batch.size() * next_header_bits > 0xffff ||
         batch.size() == kMaxUnitsPerFrame)) {
      flush();
    }
    if (batch.empty()) batch_offset = offset;
    batch.push_back(&au);
    batch_data += au.size();
  }
  flush();
  return state_.Packets(payload_type, std::move(payloads));
}

}  // namespace tamblo::platform::rtsp::rtpmpeg4audio
