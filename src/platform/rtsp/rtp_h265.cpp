// H.265 RTP payload format (RFC 7798) without decoding order numbers.

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "platform/rtsp/rtp_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::rtph265 {
namespace {

constexpr uint8_t kAggregationPacket = 48;
constexpr uint8_t kFragmentationUnit = 49;
constexpr uint8_t kPACI = 50;

// Bit 7 is F, bits 6 to 1 are the type and bit 0 is the top bit of the layer id: 0x2a gives type
// 21.
uint8_t TypeOf(uint8_t first_byte) { return (first_byte >> 1) & 0x3f; }

// Decoding order numbers (DONL/DOND fields) come with a non-zero sprop-max-don-diff.
Status CheckMaxDonDiff(int max_don_diff) {
  if (max_don_diff != 0) {
    return errors::Errorf("sprop-max-don-diff ({}) is not supported", max_don_diff);
  }
  return OkStatus();
}

}  // namespace

// fragment: the NAL unit being reassembled from FUs; units: the NAL units of the access unit so
// far.
struct Decoder::State : internal::FrameCollector {
  State() : FrameCollector(kByTimestamp) {}
};

Status Decoder::Init() {
  TAMBLO_RETURN_IF_ERROR(CheckMaxDonDiff(max_don_diff));
  state_ = std::make_shared<State>();
  return OkStatus();
}

Result<std::vector<Bytes>> Decoder::Decode(const RtpPacket& pkt) {
  if (!state_) return internal::NotInitialised();
  State& s = *state_;
  s.Begin(pkt);

  std::span<const uint8_t> payload(pkt.payload);
  // Two bytes are the least for every type, as a NAL unit header and the payload header that takes
  // its place are both that long.
  if (payload.size() < 2) return s.Fail(errors::New("payload is too short"));
  uint8_t type = TypeOf(payload[0]);
  if (type != kFragmentationUnit && s.fragment.active()) s.fragment.Reset();

  switch (type) {
    case kAggregationPacket: {
      auto units = internal::SplitAggregated(payload.subspan(2), "aggregation");
      if (!units) return s.Fail(units.error());
      for (auto unit : *units) {
        // A NAL unit has a 2-byte header and is not itself a packet type (48-63).
        if (unit.size() < 2)
          return s.Fail(errors::New("invalid aggregation packet: unit too short"));
        if (uint8_t t = TypeOf(unit[0]); t >= kAggregationPacket) {
          return s.Fail(errors::Errorf("invalid NAL unit type ({})", t));
        }
        if (auto st = s.units.Add(unit); !st) return s.Fail(st.error());
      }
      break;
    }
    case kFragmentationUnit: {
      if (payload.size() < 3) {
        return s.Fail(errors::New("invalid fragmentation unit: too short"));
      }
      const uint8_t fu = payload[2];
      bool start = fu & 0x80;
      bool end = fu & 0x40;
      auto data = payload.subspan(3);
      if (start) {
        if (end) {
          return s.Fail(errors::New("invalid fragmentation unit: start and end bits both set"));
        }
        if (uint8_t t = fu & 0x3f; t >= kAggregationPacket) {
          return s.Fail(errors::Errorf("invalid NAL unit type ({})", t));
        }
        // Rebuilds the unit's header, which fragments do not carry whole: F and the top layer bit
        // come from the payload header, the type from the FU header. 0x62 0x01 with FU header 0x95
        // gives 0x2a 0x01.
        const uint8_t header[2] = {static_cast<uint8_t>((payload[0] & 0x81) | ((fu & 0x3f) << 1)),
                                   payload[1]};
        if (auto st = s.fragment.Start(header, data); !st) return s.Fail(st.error());
        return ErrMorePacketsNeeded;
      }
      // Also the result when a gap in the sequence numbers has made the collector drop the open
      // fragment.
      if (!s.fragment.active()) return ErrNonStartingPacketAndNoPrevious;
      if (auto st = s.fragment.Append(data); !st) return s.Fail(st.error());
      if (!end) return ErrMorePacketsNeeded;
      if (auto st = s.units.Add(s.fragment.Take()); !st) return s.Fail(st.error());
      break;
    }
    case kPACI:
      return s.Fail(errors::New("PACI packets are not supported"));
    default:
      // 48 to 50 have their own cases, so this leaves 0 to 47 as single NAL units and 51 to 63 as
      // invalid.
      if (type > kPACI) return s.Fail(errors::Errorf("invalid NAL unit type ({})", type));
      if (auto st = s.units.Add(payload); !st) return s.Fail(st.error());
      break;
  }

  if (!pkt.marker) return ErrMorePacketsNeeded;
  return s.units.Take();
}

Status Encoder::Init() {
  TAMBLO_RETURN_IF_ERROR(CheckMaxDonDiff(max_don_diff));
  // 4 is two payload header bytes, one FU header byte and one byte of data, the least with which
  // the fragment loop in Encode moves forward.
  return state_.Init(*this, 4);
}

// Small units gather into aggregation packets and large ones are split. Flushing before a unit
// that takes another path keeps the order of au. The batch points into au and copies nothing until
// flush.
Result<std::vector<RtpPacket>> Encoder::Encode(const std::vector<Bytes>& au) {
  if (!state_.initialised()) return internal::EncoderNotInitialised();
  std::vector<Bytes> payloads;
  std::vector<const Bytes*> batch;  // small NAL units waiting to go out together
  size_t batch_size = 2;            // of their aggregation packet: header, then size and unit

  auto flush = [&] {
    if (batch.size() == 1) {
      payloads.push_back(*batch[0]);
    } else if (batch.size() > 1) {
      // F is set when any unit has it; layer and temporal id are the lowest of the units'.
      uint8_t f = 0, layer = 63, tid = 7;
      // layer and tid start at the largest 6-bit and 3-bit values, so the first unit sets them and
      // later ones can only lower them.
      for (const Bytes* nalu : batch) {
        f |= (*nalu)[0] & 0x80;
        // The layer id spans both header bytes: its top bit is bit 0 of the first, the other five
        // are the upper bits of the second.
        layer =
            std::min<uint8_t>(layer, static_cast<uint8_t>(((*nalu)[0] & 1) << 5 | (*nalu)[1] >> 3));
        tid = std::min<uint8_t>(tid, (*nalu)[1] & 7);
      }
      Bytes ap;
      ap.reserve(batch_size);
      ap.push_back(static_cast<uint8_t>(f | kAggregationPacket << 1 | layer >> 5));
      ap.push_back(static_cast<uint8_t>((layer & 0x1f) << 3 | tid));
      for (const Bytes* nalu : batch) {
        ap.push_back(static_cast<uint8_t>(nalu->size() >> 8));
        ap.push_back(static_cast<uint8_t>(nalu->size()));
        ap.insert(ap.end(), nalu->begin(), nalu->end());
      }
      payloads.push_back(std::move(ap));
    }
    batch.clear();
    batch_size = 2;
  };

  for (const Bytes& nalu : au) {
    if (nalu.empty()) continue;
    if (nalu.size() <= payload_max_size) {
      // Two bytes are needed because flush reads the second header byte. The 4 is the packet
      // header plus one size field, so at a limit of 1450 units up to 1446 bytes can join a batch.
      if (nalu.size() >= 2 && 4 + nalu.size() <= payload_max_size && nalu.size() <= 0xffff) {
        // Units of 1441 and 3 bytes come to 2 + 2 + 1441 + 2 + 3 = 1450 and share a packet. With
        // 1442 the first is flushed before the second is added.
        if (batch_size + 2 + nalu.size() > payload_max_size) flush();
        batch.push_back(&nalu);
        batch_size += 2 + nalu.size();
      } else {
        flush();
        payloads.push_back(nalu);
      }
      continue;
    }
    flush();
    // Fragmentation units: the payload header is the unit's with type 49, the FU header holds
    // the unit's own type.
    const uint8_t header0 = static_cast<uint8_t>((nalu[0] & 0x81) | kFragmentationUnit << 1);
    const uint8_t header1 = nalu[1];
    const uint8_t nal_type = TypeOf(nalu[0]);
    const size_t chunk = payload_max_size - 3;
    // Starts after the two header bytes. 200 bytes at a limit of 100 leave 198, sent as 97, 97 and
    // 4. A unit over the limit needs at least two fragments, so no FU header gets both start and
    // end, which Decode refuses.
    for (size_t pos = 2; pos < nalu.size(); pos += chunk) {
      size_t n = std::min(chunk, nalu.size() - pos);
      uint8_t fu_header = nal_type;
      if (pos == 2) fu_header |= 0x80;
      if (pos + n == nalu.size()) fu_header |= 0x40;
      Bytes fu;
      fu.reserve(n + 3);
      fu.push_back(header0);
      fu.push_back(header1);
      fu.push_back(fu_header);
      fu.insert(fu.end(), nalu.begin() + static_cast<std::ptrdiff_t>(pos),
                nalu.begin() + static_cast<std::ptrdiff_t>(pos + n));
      payloads.push_back(std::move(fu));
    }
  }
  flush();
  return state_.FramePackets(payload_type, std::move(payloads));
}

}  // namespace tamblo::platform::rtsp::rtph265
