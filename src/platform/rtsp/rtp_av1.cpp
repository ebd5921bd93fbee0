// AV1 RTP payload format: an aggregation header (Z, Y, W, N), then OBU elements, each after
// its LEB128 length except the last when W gives the count. An OBU may be split across
// packets: Z marks a first element that continues the previous packet's last one, Y a last
// element that goes on in the next packet.

#include <optional>
#include <span>
#include <utility>

#include "platform/rtsp/rtp_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::rtpav1 {
namespace {

using internal::ByteSpan;

// An unsigned LEB128 number (at most 8 bytes, as AV1 allows); advances data past it.
Result<uint64_t> ReadLEB128(ByteSpan& data) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (i >= data.size()) return errors::New("truncated LEB128 number");
    uint8_t b = data[i];
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      data = data.subspan(i + 1);
      return value;
    }
  }
  return errors::New("LEB128 number is too long");
}

// The OBU without its size field (obu_has_size_field cleared, the payload cut to the size).
Result<Bytes> WithoutSizeField(ByteSpan obu) {
  if (obu.empty()) return errors::New("empty OBU");
  const bool extension = obu[0] & 0x04;
  const bool has_size = obu[0] & 0x02;
  const size_t header_size = extension ? 2 : 1;
  if (obu.size() < header_size) return errors::New("truncated OBU header");
  if (!has_size) return Bytes(obu.begin(), obu.end());
  ByteSpan rest = obu.subspan(header_size);
  TAMBLO_ASSIGN_OR_RETURN(uint64_t size, ReadLEB128(rest));
  if (size > rest.size()) {
    return errors::Errorf("OBU size ({}) is bigger than the OBU element ({})", size, rest.size());
  }
  Bytes out;
  out.reserve(header_size + size);
  out.push_back(static_cast<uint8_t>(obu[0] & ~0x02));
  if (extension) out.push_back(obu[1]);
  out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(size));
  return out;
}

size_t LEB128Size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void PutLEB128(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

constexpr uint8_t kSequenceHeader = 1;
constexpr uint8_t kTemporalDelimiter = 2;
uint8_t ObuType(const Bytes& obu) { return (obu[0] >> 3) & 0x0f; }

}  // namespace

// fragment: the OBU being reassembled; units: the OBUs of the temporal unit so far.
struct Decoder::State : internal::FrameCollector {
  State() : FrameCollector(kByTimestamp) {}
};

Status Decoder::Init() {
  state_ = std::make_shared<State>();
  return OkStatus();
}

Result<std::vector<Bytes>> Decoder::Decode(const RtpPacket& pkt) {
  if (!state_) return internal::NotInitialised();
  State& s = *state_;
  s.Begin(pkt);
  auto add = [&s](ByteSpan obu) -> Status {
    TAMBLO_ASSIGN_OR_RETURN(Bytes unit, WithoutSizeField(obu));
    return s.units.Add(std::move(unit));
  };

  ByteSpan payload(pkt.payload);
  if (payload.empty()) return s.Fail(errors::New("payload is too short"));
  const bool z = payload[0] & 0x80;
  const bool y = payload[0] & 0x40;
  const unsigned w = (payload[0] >> 4) & 0x03;
  ByteSpan rest = payload.subspan(1);

  // The OBU elements: each after its length, but the W-th one (W > 0) takes the rest.
  std::vector<ByteSpan> elements;
  while (!rest.empty()) {
    if (w != 0 && elements.size() + 1 == w) {
      elements.push_back(rest);
      rest = {};
      break;
    }
    auto size = ReadLEB128(rest);
    if (!size) return s.Fail(size.error());
    if (*size > rest.size()) {
      return s.Fail(errors::Errorf(
          "OBU element size ({}) is bigger than the remaining payload ({})", *size, rest.size()));
    }
    elements.push_back(rest.first(static_cast<size_t>(*size)));
    rest = rest.subspan(static_cast<size_t>(*size));
    if (elements.size() > kMaxUnitsPerFrame) return s.Fail(internal::TooManyUnits(elements.size()));
  }
  if (elements.empty()) return s.Fail(errors::New("payload holds no OBU element"));
  if (w != 0 && elements.size() != w) {
    return s.Fail(
        errors::Errorf("payload holds {} OBU elements instead of {}", elements.size(), w));
  }

  if (z && !s.fragment.active()) return ErrNonStartingPacketAndNoPrevious;
  if (!z) s.fragment.Reset();  // the rest of that OBU was lost

  for (size_t i = 0; i < elements.size(); ++i) {
    const bool first = i == 0;
    const bool last = i + 1 == elements.size();
    if (first && z) {
      if (auto st = s.fragment.Append(elements[i]); !st) return s.Fail(st.error());
      if (last && y) break;
      Bytes obu = s.fragment.Take();
      if (auto st = add(obu); !st) return s.Fail(st.error());
      continue;
    }
    if (last && y) {
      if (auto st = s.fragment.Start(elements[i]); !st) return s.Fail(st.error());
      break;
    }
    if (elements[i].empty()) continue;
    if (auto st = add(elements[i]); !st) return s.Fail(st.error());
  }

  if (!pkt.marker) return ErrMorePacketsNeeded;
  if (s.fragment.active()) {  // a marker on an OBU that claims to go on
    return s.Fail(errors::New("the last OBU of the temporal unit is not complete"));
  }
  if (s.units.empty()) return s.Fail(errors::New("temporal unit holds no OBU"));
  return s.units.Take();
}

Status Encoder::Init() { return state_.Init(*this, 3); }

Result<std::vector<RtpPacket>> Encoder::Encode(const std::vector<Bytes>& tu) {
  if (!state_.initialised()) return internal::EncoderNotInitialised();
  std::vector<Bytes> obus;  // without size fields or temporal delimiters
  obus.reserve(tu.size());
  for (const Bytes& obu : tu) {
    TAMBLO_ASSIGN_OR_RETURN(Bytes bare, WithoutSizeField(obu));
    if (ObuType(bare) != kTemporalDelimiter) obus.push_back(std::move(bare));
  }
  if (obus.empty()) return internal::EmptyInput("temporal unit");

  // Every element goes after its length (W 0). An OBU that does not fit in the packet's room
  // ends the packet with as much of it as fits (Y), and the next packet continues it (Z).
  std::vector<Bytes> payloads;
  Bytes packet = {0};      // the aggregation header, set when the packet is done
  bool continues = false;  // Z of the packet being filled
  auto finish = [&](bool goes_on) {
    packet[0] = static_cast<uint8_t>((continues ? 0x80 : 0) | (goes_on ? 0x40 : 0));
    if (payloads.empty() && ObuType(obus.front()) == kSequenceHeader) packet[0] |= 0x08;  // N
    payloads.push_back(std::move(packet));
    packet = {0};
    continues = goes_on;
  };
  for (const Bytes& obu : obus) {
    internal::ByteSpan rest(obu);
    for (;;) {
      const size_t room = payload_max_size - packet.size();
      if (LEB128Size(rest.size()) + rest.size() <= room) {
        PutLEB128(packet, rest.size());
        packet.insert(packet.end(), rest.begin(), rest.end());
        break;
      }
      if (room < 2) {  // not even one byte of the OBU fits after its length
        finish(false);
        continue;
      }
      size_t n = room - 1;
      while (LEB128Size(n) + n > room) --n;
      PutLEB128(packet, n);
      packet.insert(packet.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
      rest = rest.subspan(n);
      finish(true);
    }
  }
  finish(false);
  return state_.FramePackets(payload_type, std::move(payloads));
}

}  // namespace tamblo::platform::rtsp::rtpav1
