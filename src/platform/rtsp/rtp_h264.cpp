// H.264 RTP payload format (RFC 6184), non-interleaved modes.

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "platform/rtsp/rtp_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::rtph264 {
namespace {

constexpr uint8_t kSTAPA = 24;
constexpr uint8_t kSTAPB = 25;
constexpr uint8_t kMTAP16 = 26;
constexpr uint8_t kMTAP24 = 27;
constexpr uint8_t kFUA = 28;
constexpr uint8_t kFUB = 29;

// NAL unit types that no NAL unit carried inside a STAP-A or FU-A may have: unspecified (0) and
// the packet types themselves (24-31).
bool IsInvalidInnerType(uint8_t type) { return type == 0 || type >= kSTAPA; }

Status CheckMode(int mode) {
  if (mode == 2) return errors::New("packetization-mode 2 (interleaved) is not supported");
  if (mode != 0 && mode != 1) return errors::Errorf("invalid packetization-mode: {}", mode);
  return OkStatus();
}

}  // namespace

// fragment: the FU-A NAL unit being reassembled; units: the NAL units of the access unit so far.
struct Decoder::State : internal::FrameCollector {
  State() : FrameCollector(kByTimestamp) {}
};

Status Decoder::Init() {
  TAMBLO_RETURN_IF_ERROR(CheckMode(packetization_mode));
  state_ = std::make_shared<State>();
  return OkStatus();
}

// Takes packets one at a time. Finished NAL units gather in s.units, and the call that finishes a
// unit with the marker set returns them all. Before that the result is ErrMorePacketsNeeded or an
// error.
Result<std::vector<Bytes>> Decoder::Decode(const RtpPacket& pkt) {
  if (!state_) return internal::NotInitialised();
  State& s = *state_;
  s.Begin(pkt);

  std::span<const uint8_t> payload(pkt.payload);
  if (payload.empty()) return s.Fail(errors::New("payload is too short"));
  uint8_t type = payload[0] & 0x1f;
  if (type != kFUA && s.fragment.active()) s.fragment.Reset();  // its end was never sent

  switch (type) {
    case kSTAPA: {
      if (packetization_mode == 0) {
        return s.Fail(errors::New("STAP-A packets are not allowed in packetization mode 0"));
      }
      auto units = internal::SplitAggregated(payload.subspan(1), "STAP-A");
      if (!units) return s.Fail(units.error());
      for (auto unit : *units) {
        if (uint8_t t = unit[0] & 0x1f; IsInvalidInnerType(t)) {
          return s.Fail(errors::Errorf("invalid NAL unit type ({})", t));
        }
        if (auto st = s.units.Add(unit); !st) return s.Fail(st.error());
      }
      break;
    }
    case kFUA: {
      if (packetization_mode == 0) {
        return s.Fail(errors::New("FU-A packets are not allowed in packetization mode 0"));
      }
      if (payload.size() < 2) return s.Fail(errors::New("invalid FU-A packet: too short"));
      // The FU header holds start in bit 7, end in bit 6 and the NAL unit type in the low five
      // bits. A payload of exactly two bytes passes, with empty data.
      bool start = payload[1] & 0x80;
      bool end = payload[1] & 0x40;
      auto data = payload.subspan(2);
      if (start) {
        if (end) return s.Fail(errors::New("invalid FU-A packet: start and end bits both set"));
        if (uint8_t t = payload[1] & 0x1f; IsInvalidInnerType(t)) {
          return s.Fail(errors::Errorf("invalid NAL unit type ({})", t));
        }
        // The unit's own header byte is never sent, so it is rebuilt: F and NRI from the
        // indicator, the type from the FU header. 0x7c 0x85 gives 0x60 | 0x05 = 0x65.
        const uint8_t header = static_cast<uint8_t>((payload[0] & 0xe0) | (payload[1] & 0x1f));
        if (auto st = s.fragment.Start({&header, 1}, data); !st) return s.Fail(st.error());
        return ErrMorePacketsNeeded;
      }
      // Fail is not called: arriving in the middle of a fragmented unit has its own result, so a
      // caller can tell it from a malformed packet.
      if (!s.fragment.active()) return ErrNonStartingPacketAndNoPrevious;
      if (auto st = s.fragment.Append(data); !st) return s.Fail(st.error());
      if (!end) return ErrMorePacketsNeeded;
      if (auto st = s.units.Add(s.fragment.Take()); !st) return s.Fail(st.error());
      break;
    }
    case kSTAPB:
    case kMTAP16:
    case kMTAP24:
    case kFUB:
      return s.Fail(errors::Errorf("packet type not supported ({})", type));
    case 0:
    case 30:
    case 31:
      return s.Fail(errors::Errorf("invalid NAL unit type ({})", type));
    default:  // a single NAL unit
      if (auto st = s.units.Add(payload); !st) return s.Fail(st.error());
      break;
  }

  // Reached only when this packet completed a NAL unit. A start or middle fragment has returned
  // above, whatever its marker says.
  if (!pkt.marker) return ErrMorePacketsNeeded;
  return s.units.Take();
}

Status Encoder::Init() {
  TAMBLO_RETURN_IF_ERROR(CheckMode(packetization_mode));
  // 3 is two FU-A header bytes plus one byte of data. With a smaller payload_max_size the chunk in
  // Encode would be zero or wrap around.
  return state_.Init(*this, 3);
}

// Packets keep the order of au, since a unit that cannot join the batch flushes it first. The
// batch only points into au, so its units are not copied before flush.
Result<std::vector<RtpPacket>> Encoder::Encode(const std::vector<Bytes>& au) {
  if (!state_.initialised()) return internal::EncoderNotInitialised();
  std::vector<Bytes> payloads;
  std::vector<const Bytes*> batch;  // small NAL units waiting to go out together
  size_t batch_size = 1;            // of their STAP-A: header, then size and unit each

  // A batch of one goes out bare, without STAP-A overhead. An empty batch adds nothing, so flush
  // can be called at any point.
  auto flush = [&] {
    if (batch.size() == 1) {
      payloads.push_back(*batch[0]);
    } else if (batch.size() > 1) {
      // F is set when any unit has it; NRI is the highest of the units'.
      uint8_t f = 0, nri = 0;
      for (const Bytes* nalu : batch) {
        f |= (*nalu)[0] & 0x80;
        nri = std::max<uint8_t>(nri, (*nalu)[0] & 0x60);
      }
      // For units 0x67, 0x68 and 0x06 this is 0x60, and the STAP-A header becomes 0x60 | 24 =
      // 0x78.
      const uint8_t f_nri = f | nri;
      Bytes stap;
      stap.reserve(batch_size);
      stap.push_back(static_cast<uint8_t>(f_nri | kSTAPA));
      for (const Bytes* nalu : batch) {
        stap.push_back(static_cast<uint8_t>(nalu->size() >> 8));
        stap.push_back(static_cast<uint8_t>(nalu->size()));
        stap.insert(stap.end(), nalu->begin(), nalu->end());
      }
      payloads.push_back(std::move(stap));
    }
    batch.clear();
    batch_size = 1;
  };

  for (const Bytes& nalu : au) {
    if (nalu.empty()) continue;
    if (nalu.size() <= payload_max_size) {
      // A unit is batched only if a STAP-A of it alone would fit: 1 header byte, 2 size bytes and
      // the unit. With a limit of 1450 that ends at 1447 bytes. The 0xffff bound is what the
      // 16-bit size field can hold.
      if (packetization_mode == 1 && 3 + nalu.size() <= payload_max_size && nalu.size() <= 0xffff) {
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
    if (packetization_mode == 0) {
      return errors::Errorf(
          "NAL unit size ({}) is bigger than the maximum payload size ({}) "
          "allowed in packetization mode 0",
          nalu.size(), payload_max_size);
    }
    // FU-A: the indicator keeps F and NRI, the FU header the type.
    const uint8_t indicator = static_cast<uint8_t>((nalu[0] & 0xe0) | kFUA);
    const uint8_t nal_type = nalu[0] & 0x1f;
    const size_t chunk = payload_max_size - 2;
    // Starts at 1 because the header byte travels in the indicator and the FU header. 250 bytes at
    // a limit of 100 split into 98, 98 and 53. The unit exceeds the limit, so there are at least
    // two fragments, and start and end never fall on the same one.
    for (size_t pos = 1; pos < nalu.size(); pos += chunk) {
      size_t n = std::min(chunk, nalu.size() - pos);
      uint8_t header = nal_type;
      if (pos == 1) header |= 0x80;
      if (pos + n == nalu.size()) header |= 0x40;
      Bytes fu;
      fu.reserve(n + 2);
      fu.push_back(indicator);
      fu.push_back(header);
      fu.insert(fu.end(), nalu.begin() + static_cast<std::ptrdiff_t>(pos),
                nalu.begin() + static_cast<std::ptrdiff_t>(pos + n));
      payloads.push_back(std::move(fu));
    }
  }
  flush();
  return state_.FramePackets(payload_type, std::move(payloads));
}

}  // namespace tamblo::platform::rtsp::rtph264
