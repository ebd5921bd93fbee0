// The H.264 and H.265 processors. The two are twins, written once over the codec's traits:
// NAL unit types, parameter sets, aggregation packets, depacketiser and packetiser.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "hub/logger/logger.h"
#include "hub/streaming/formatprocessor_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::streaming::formatprocessor::internal {

namespace {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;

// Supplies what the shared templates need to know about H.264. The order of the parameter array is
// fixed by ParamIndex, and Load, Store and the callers that build such an array must keep to it.
struct H264Traits {
  using Format = format::H264;
  using Unit = unit::H264;
  using Decoder = rtsp::rtph264::Decoder;
  using Encoder = rtsp::rtph264::Encoder;
  static constexpr size_t kParamCount = 2;  // SPS, PPS
  static constexpr const char* kTag = "h264";
  static constexpr uint8_t kAggregation = 24;  // STAP-A
  static constexpr size_t kHeaderSize = 1;
  // H.264 compares an in-band parameter set of an access unit with the latest one taken so far.
  static constexpr bool kCompareWithLatest = true;

  // The type is the low five bits of the header: 0x67 gives 7, a sequence parameter set, and 0x65
  // gives 5, an IDR slice.
  static uint8_t Type(uint8_t header) { return header & 0x1F; }
  // The index of a parameter set type in the parameter array, or -1.
  static int ParamIndex(uint8_t type) {
    switch (type) {
      case 7:
        return 0;
      case 8:
        return 1;
      default:
        return -1;
    }
  }
  static bool IsDelimiter(uint8_t type) { return type == 9; }
  static bool IsRandomAccess(uint8_t type) { return type == 5; }

  static std::array<Bytes, kParamCount> Load(const Format& f) {
    auto p = f.SafeParams();
    return {std::move(p.sps), std::move(p.pps)};
  }
  static void Store(Format& f, const std::array<Bytes, kParamCount>& p) {
    f.SafeSetParams(p[0], p[1]);
  }
  template <class T>
  static void Configure(T& coder, const Format& f) {
    coder.packetization_mode = f.packetization_mode;
  }
};

// The H.265 counterpart, with the same member names so that the templates compile against either.
// Its array order is VPS, SPS, PPS.
struct H265Traits {
  using Format = format::H265;
  using Unit = unit::H265;
  using Decoder = rtsp::rtph265::Decoder;
  using Encoder = rtsp::rtph265::Encoder;
  static constexpr size_t kParamCount = 3;  // VPS, SPS, PPS
  static constexpr const char* kTag = "h265";
  static constexpr uint8_t kAggregation = 48;
  static constexpr size_t kHeaderSize = 2;
  // H.265 compares each in-band parameter set of an access unit with the stored one.
  static constexpr bool kCompareWithLatest = false;

  // The type sits in bits 1 to 6 of the first of two header bytes, so that byte alone is enough:
  // 0x40 gives 32, a VPS, and 0x26 gives 19, an IDR picture.
  static uint8_t Type(uint8_t header) { return (header >> 1) & 0x3F; }
  static int ParamIndex(uint8_t type) {
    switch (type) {
      case 32:
        return 0;
      case 33:
        return 1;
      case 34:
        return 2;
      default:
        return -1;
    }
  }
  static bool IsDelimiter(uint8_t type) { return type == 35; }
  // Covers both IDR types, 19 and 20, and CRA, 21.
  static bool IsRandomAccess(uint8_t type) { return type >= 19 && type <= 21; }

  static std::array<Bytes, kParamCount> Load(const Format& f) {
    auto p = f.SafeParams();
    return {std::move(p.vps), std::move(p.sps), std::move(p.pps)};
  }
  static void Store(Format& f, const std::array<Bytes, kParamCount>& p) {
    f.SafeSetParams(p[0], p[1], p[2]);
  }
  template <class T>
  static void Configure(T& coder, const Format& f) {
    coder.max_don_diff = f.max_don_diff;
  }
};

template <class T>
using Params = std::array<Bytes, T::kParamCount>;

// An empty entry stands for a parameter set not yet known. Remux inserts the sets together or not
// at all, so one missing set holds back the others.
template <class T>
bool AllKnown(const Params<T>& params) {
  return std::ranges::none_of(params, [](const Bytes& p) { return p.empty(); });
}

// The parameter sets one RTP payload carries: a parameter-set packet, or the parameter sets
// inside an aggregation packet (none at all when the aggregation packet is malformed).
template <class T>
std::array<std::optional<ByteView>, T::kParamCount> ExtractParams(ByteView payload) {
  // The entries are views into payload and must be copied before the packet is moved or cleared.
  std::array<std::optional<ByteView>, T::kParamCount> found;
  if (payload.size() < T::kHeaderSize) return found;
  const uint8_t type = T::Type(payload[0]);
  if (int i = T::ParamIndex(type); i >= 0) {
    found[i] = payload;
    return found;
  }
  if (type != T::kAggregation) return found;
  ByteView rest = payload.subspan(T::kHeaderSize);
  while (rest.size() >= 2) {
    // Each aggregated unit follows a two-byte big-endian length: 0x01 0x04 means 260 bytes. A
    // single byte left at the end is too short for a length and ends the loop.
    const size_t size = (size_t{rest[0]} << 8) | rest[1];
    rest = rest.subspan(2);
    // Ends the walk but keeps what was found so far. It also guarantees that nalu[0] below exists.
    if (size == 0) break;
    // A length running past the payload makes the whole packet suspect, so sets already found in
    // it are discarded too.
    if (size > rest.size()) return {};
    ByteView nalu = rest.first(size);
    rest = rest.subspan(size);
    // If a packet holds two sets of the same kind, the later one wins.
    if (int i = T::ParamIndex(T::Type(nalu[0])); i >= 0) found[i] = nalu;
  }
  return found;
}

// Drops empty units, delimiters and in-band parameter sets, and puts the given sets in front if
// the access unit has a random-access picture. For H.264 types 9, 7, 8, 5, 5 with both sets known,
// the result is SPS, PPS, 5, 5. The in-band sets are not consulted, so callers must bring params
// up to date first.
template <class T>
std::vector<Bytes> Remux(std::vector<Bytes> au, const Params<T>& params) {
  const bool known = AllKnown<T>(params);
  size_t count = 0;
  bool random_access = false;
  for (const Bytes& nalu : au) {
    if (nalu.empty()) continue;
    const uint8_t type = T::Type(nalu[0]);
    if (T::ParamIndex(type) >= 0 || T::IsDelimiter(type)) continue;
    // The flag makes the sets count once, however many slices the picture has.
    if (!random_access && T::IsRandomAccess(type)) {
      random_access = true;
      if (known) count += T::kParamCount;
    }
    ++count;
  }
  // Nothing but parameter sets, delimiters or empty units was present. The empty result tells
  // callers there is no picture to packetise.
  if (count == 0) return {};
  std::vector<Bytes> out;
  out.reserve(count);
  if (random_access && known) out.insert(out.end(), params.begin(), params.end());
  // Applies the same filter as the counting pass; the two must agree for the reserved size to be
  // right.
  for (Bytes& nalu : au) {
    if (nalu.empty()) continue;
    const uint8_t type = T::Type(nalu[0]);
    if (T::ParamIndex(type) >= 0 || T::IsDelimiter(type)) continue;
    out.push_back(std::move(nalu));
  }
  return out;
}

template <class T>
class H26xProcessor final : public Processor {
 public:
  using Format = typename T::Format;

  // params_ is loaded through format_, so format_ must be non-null and stay declared before
  // params_, as members are initialised in declaration order.
  H26xProcessor(size_t udp_max_payload_size, std::shared_ptr<Format> format,
                bool generate_rtp_packets)
      : udp_max_payload_size_(udp_max_payload_size),
        format_(std::move(format)),
        generate_rtp_packets_(generate_rtp_packets),
        params_(T::Load(*format_)) {}

  Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtsp::RtpPacket pkt, unit::NTPTime ntp,
                                                       int64_t pts, bool has_readers) override {
    auto u = units_.Take();
    // A recycled unit may hold no packet or several from its last use; Process expects exactly
    // one.
    u->rtp_packets.resize(1);
    u->rtp_packets.front() = std::move(pkt);
    return Process(std::move(u), ntp, pts, has_readers);
  }

  Result<std::shared_ptr<unit::Unit>> ProcessRTPPacketFrom(const rtsp::RtpPacket& pkt,
                                                           unit::NTPTime ntp, int64_t pts,
                                                           bool has_readers) override {
    auto u = units_.Take();
    u->rtp_packets.resize(1);
    // Copies into the packet left in the unit, reusing its buffers, whereas the overload above
    // replaces them by moving.
    AssignPacket(pkt, &u->rtp_packets.front());
    return Process(std::move(u), ntp, pts, has_readers);
  }

  Status ProcessUnit(unit::Unit& u) override {
    auto* typed = dynamic_cast<typename T::Unit*>(&u);
    if (!encoder_ || typed == nullptr) {
      return errors::New("the unit cannot be packetised by this processor");
    }
    // Sets are taken from the access unit before Remux removes them, so a change arriving with a
    // picture is already in front of that same picture.
    UpdateParamsFromAU(typed->au);
    typed->au = Remux<T>(std::move(typed->au), params_);
    if (typed->au.empty()) return OkStatus();
    TAMBLO_ASSIGN_OR_RETURN(auto pkts, encoder_->Encode(typed->au));
    // Truncation and addition both work modulo 2^32, matching the wrap of RTP timestamps.
    const uint32_t offset = static_cast<uint32_t>(typed->pts) + random_start_;
    for (auto& p : pkts) p.timestamp += offset;
    typed->rtp_packets = std::move(pkts);
    return OkStatus();
  }

 protected:
  Status Initialize() override {
    if (!generate_rtp_packets_) return OkStatus();
    // No source or starting sequence number is passed, as there is no incoming stream to continue.
    TAMBLO_RETURN_IF_ERROR(CreateEncoder(std::nullopt, std::nullopt));
    TAMBLO_ASSIGN_OR_RETURN(random_start_, rtsp::RandomUint32());
    return OkStatus();
  }

 private:
  // The unit of the packet u holds, its only one.
  Result<std::shared_ptr<unit::Unit>> Process(std::shared_ptr<typename T::Unit> u,
                                              unit::NTPTime ntp, int64_t pts, bool has_readers) {
    u->ntp = ntp;
    u->pts = pts;
    // The unit may be recycled, and several returns below leave au as it is, so old data has to go
    // first.
    u->au.clear();
    rtsp::RtpPacket& pkt = u->rtp_packets.front();
    // Comes before decoding because Remux below inserts params_, and runs without readers so that
    // the format's sets stay current.
    UpdateParamsFromRTPPacket(pkt.payload);

    // Once a packetiser exists the incoming packet is no longer measured, since its payload is
    // rebuilt into new packets.
    if (!encoder_) {
      pkt.padding_size = 0;
      const size_t size = pkt.MarshalSize();
      if (size > udp_max_payload_size_) {
        // A packetiser that cannot be set up is not kept: oversized packets are then refused.
        if (encoder_failed_) return PayloadTooBig(size, udp_max_payload_size_);
        logger::Info(T::kTag, "RTP packets are too big, remuxing them into smaller ones");
        // Continues the camera's stream: same source, and numbering that starts from the packet
        // that was too large.
        if (auto st = CreateEncoder(pkt.ssrc, pkt.sequence_number); !st) {
          encoder_failed_ = true;
          logger::Warning(T::kTag, "cannot remux RTP packets of format {}: {}", format_->TypeName(),
                          st.error());
          return PayloadTooBig(size, udp_max_payload_size_);
        }
      }
    }

    // Saved now because pkt refers to an element of rtp_packets, which may be cleared before the
    // value is used.
    const uint32_t timestamp = pkt.timestamp;

    // Re-packetising needs whole access units, so an engaged packetiser requires decoding even
    // with no readers.
    if (has_readers || decoder_ || encoder_) {
      if (!decoder_) {
        decoder_.emplace();
        T::Configure(*decoder_, *format_);
        if (auto st = decoder_->Init(); !st) {
          // Such a format is passed through packet by packet for good.
          undecodable_ = true;
          logger::Warning(T::kTag,
                          "cannot decode the payload of format {}, passing RTP packets through: {}",
                          format_->TypeName(), st.error());
        }
      }
      if (undecodable_) return u;

      auto au = decoder_->Decode(u->rtp_packets.front());
      // Cleared before the error check, so a packet that does not complete an access unit yields a
      // unit with no packets. The packets come with the unit that completes it.
      if (encoder_) u->rtp_packets.clear();  // rebuilt below from the access unit
      if (!au) {
        if (errors::Is(au.error(), rtsp::ErrMorePacketsNeeded) ||
            errors::Is(au.error(), rtsp::ErrNonStartingPacketAndNoPrevious)) {
          return u;
        }
        return au.error();
      }
      u->au = Remux<T>(std::move(*au), params_);
    }

    // An access unit that Remux emptied is not encoded, and its unit goes out without packets.
    if (encoder_ && !u->au.empty()) {
      TAMBLO_ASSIGN_OR_RETURN(auto pkts, encoder_->Encode(u->au));
      // All packets of one access unit carry the timestamp of the camera packet that completed it,
      // whatever the packetiser wrote.
      for (auto& p : pkts) p.timestamp = timestamp;
      u->rtp_packets = std::move(pkts);
    }
    return u;
  }

  // Used both for generation and for the switch to re-packetising. The limit leaves room for the
  // 12-byte RTP header, so 1472 gives 1460. encoder_ is set after Init succeeds, and its presence
  // then changes how Process treats later packets.
  Status CreateEncoder(std::optional<uint32_t> ssrc, std::optional<uint16_t> sequence_number) {
    typename T::Encoder encoder;
    encoder.payload_max_size = udp_max_payload_size_ - 12;
    encoder.payload_type = format_->payload_type;
    encoder.ssrc = ssrc;
    encoder.initial_sequence_number = sequence_number;
    T::Configure(encoder, *format_);
    TAMBLO_RETURN_IF_ERROR(encoder.Init());
    encoder_ = std::move(encoder);
    return OkStatus();
  }

  // Compares before copying, so a camera repeating the same sets costs no allocation and no call
  // to the format's setter. Sets absent from the packet keep their stored value.
  void UpdateParamsFromRTPPacket(ByteView payload) {
    auto found = ExtractParams<T>(payload);
    bool changed = false;
    for (size_t i = 0; i < T::kParamCount; ++i) {
      if (found[i] && !std::ranges::equal(*found[i], params_[i])) changed = true;
    }
    if (!changed) return;
    for (size_t i = 0; i < T::kParamCount; ++i) {
      if (found[i]) params_[i].assign(found[i]->begin(), found[i]->end());
    }
    T::Store(*format_, params_);
  }

  // Works on a copy, so params_ and the format change together once the whole access unit has been
  // read.
  void UpdateParamsFromAU(const std::vector<Bytes>& au) {
    Params<T> next = params_;
    bool changed = false;
    for (const Bytes& nalu : au) {
      if (nalu.empty()) continue;
      const int i = T::ParamIndex(T::Type(nalu[0]));
      if (i < 0) continue;
      // The choice matters when a set occurs twice. With A stored and B then A in the access unit,
      // H.264 compares A with B and ends with A; H.265 compares A with the stored A, skips it and
      // ends with B.
      const Bytes& against = T::kCompareWithLatest ? next[i] : params_[i];
      if (nalu != against) {
        next[i] = nalu;
        changed = true;
      }
    }
    if (!changed) return;
    params_ = std::move(next);
    T::Store(*format_, params_);
  }

  const size_t udp_max_payload_size_;
  const std::shared_ptr<Format> format_;
  const bool generate_rtp_packets_;
  // The format's parameter sets as last stored; this processor is their only writer.
  Params<T> params_;
  std::optional<typename T::Decoder> decoder_;  // made at the first packet to decode
  bool undecodable_ = false;                    // the depacketiser refused the format
  std::optional<typename T::Encoder> encoder_;  // the packetiser once re-packetising
  bool encoder_failed_ = false;                 // the packetiser refused the format
  uint32_t random_start_ = 0;
  UnitPool<typename T::Unit> units_;
};

}  // namespace

std::unique_ptr<Processor> NewH264(size_t udp_max_payload_size,
                                   std::shared_ptr<format::H264> format,
                                   bool generate_rtp_packets) {
  return std::make_unique<H26xProcessor<H264Traits>>(udp_max_payload_size, std::move(format),
                                                     generate_rtp_packets);
}

std::unique_ptr<Processor> NewH265(size_t udp_max_payload_size,
                                   std::shared_ptr<format::H265> format,
                                   bool generate_rtp_packets) {
  return std::make_unique<H26xProcessor<H265Traits>>(udp_max_payload_size, std::move(format),
                                                     generate_rtp_packets);
}

// Runs the same remux on sets given by the caller, without a processor. The braces must list them
// in ParamIndex order, and an empty set means none are inserted.
std::vector<Bytes> RemuxH264AccessUnit(std::vector<Bytes> au, const Bytes& sps, const Bytes& pps) {
  return Remux<H264Traits>(std::move(au), {sps, pps});
}

// Same as above with three sets; all three must be non-empty to be placed before a random-access
// picture.
std::vector<Bytes> RemuxH265AccessUnit(std::vector<Bytes> au, const Bytes& vps, const Bytes& sps,
                                       const Bytes& pps) {
  return Remux<H265Traits>(std::move(au), {vps, sps, pps});
}

}  // namespace tamblo::streaming::formatprocessor::internal
