/*
 * Gathers RTP payload pieces into whole frames on the receiving side, and cuts, numbers and stamps
 * payloads on the sending side. For each packet, a depacketiser lets the collector check
 * continuity first, then adds the piece, and gets a frame back once the last one is in. Size and
 * count limits are checked before anything is stored, and a breach discards what was gathered. A
 * sender's state must be initialised before it makes packets, since its sequence counter runs on
 * from call to call.
 */
#include <algorithm>
#include <utility>

#include "platform/rtsp/rtp_internal.h"

namespace tamblo::platform::rtsp::internal {

Error FrameTooBig(size_t size) {
  return errors::Errorf("frame size ({}) is too big, maximum is {}", size, kMaxFrameSize);
}

Error TooManyUnits(size_t count) {
  return errors::Errorf("too many units in a frame ({}), maximum is {}", count, kMaxUnitsPerFrame);
}

Error NotInitialised() { return errors::New("decoder is not initialised"); }

// The cast makes 0 follow 65535. The newest number is kept even after a gap, so one loss is
// reported once.
bool SequenceTracker::Next(uint16_t seq) {
  bool ok = !last_ || static_cast<uint16_t>(*last_ + 1) == seq;
  last_ = seq;
  return ok;
}

Status FragmentBuffer::Start(ByteSpan data) { return Start({}, data); }

Status FragmentBuffer::Start(ByteSpan header, ByteSpan data) {
  // Resetting first means a refused start leaves no older fragment active.
  Reset();
  if (header.size() + data.size() > kMaxFrameSize) return FrameTooBig(header.size() + data.size());
  data_.insert(data_.end(), header.begin(), header.end());
  data_.insert(data_.end(), data.begin(), data.end());
  active_ = true;
  return OkStatus();
}

// Does not check that a fragment was started; callers do that.
Status FragmentBuffer::Append(ByteSpan data) {
  size_t total = data_.size() + data.size();
  if (total > kMaxFrameSize) {
    Reset();
    return FrameTooBig(total);
  }
  data_.insert(data_.end(), data.begin(), data.end());
  return OkStatus();
}

Bytes FragmentBuffer::Take() {
  Bytes out(data_.begin(), data_.end());
  Reset();
  return out;
}

void FragmentBuffer::Reset() {
  data_.clear();
  active_ = false;
}

Status UnitList::Add(Bytes unit) {
  if (units_.size() + 1 > kMaxUnitsPerFrame) {
    // The count is taken before Reset, which would zero it for the message.
    size_t n = units_.size() + 1;
    Reset();
    return TooManyUnits(n);
  }
  if (bytes_ + unit.size() > kMaxFrameSize) {
    size_t n = bytes_ + unit.size();
    Reset();
    return FrameTooBig(n);
  }
  bytes_ += unit.size();
  units_.push_back(std::move(unit));
  return OkStatus();
}

std::vector<Bytes> UnitList::Take() {
  std::vector<Bytes> out = std::move(units_);
  // A moved-from vector has no guaranteed content, so it is cleared explicitly along with the byte
  // count.
  Reset();
  return out;
}

void UnitList::Reset() {
  units_.clear();
  bytes_ = 0;
}

void FrameCollector::Begin(const RtpPacket& pkt) {
  // A gap spoils only the fragment in progress; completed units stay unless the timestamp check
  // below drops them.
  if (!sequence_.Next(pkt.sequence_number)) fragment.Reset();
  if (boundary_ != kByTimestamp) return;
  if (timestamp_ && *timestamp_ != pkt.timestamp) {
    fragment.Reset();
    units.Reset();
  }
  timestamp_ = pkt.timestamp;
}

// A piece that both begins and ends a frame is returned at once. A new beginning silently replaces
// an unfinished fragment.
Result<Bytes> FrameCollector::AddPiece(ByteSpan piece, bool begins, bool ends) {
  if (begins) {
    TAMBLO_RETURN_IF_ERROR(fragment.Start(piece));
  } else {
    if (!fragment.active()) return ErrNonStartingPacketAndNoPrevious;
    TAMBLO_RETURN_IF_ERROR(fragment.Append(piece));
  }
  if (!ends) return ErrMorePacketsNeeded;
  return fragment.Take();
}

// Needs a fragment already started. With frame_size 1000 and 600 bytes held, 300 more asks for
// further packets, 400 completes the frame and 500 fails.
Result<Bytes> FrameCollector::AppendToSized(ByteSpan data, size_t frame_size,
                                            std::string_view format) {
  TAMBLO_RETURN_IF_ERROR(fragment.Append(data));
  if (fragment.size() < frame_size) return ErrMorePacketsNeeded;
  if (fragment.size() > frame_size) {
    // The message is built before Fail runs, so it still sees the overrun size.
    return Fail(errors::Errorf("{} fragments ({} bytes) overrun the frame size ({})", format,
                               fragment.size(), frame_size));
  }
  return fragment.Take();
}

Error FrameCollector::Fail(Error err) {
  fragment.Reset();
  units.Reset();
  return err;
}

// The returned spans point into the input, which must outlive them. The bytes {0, 2, a, b, 0, 0}
// give one two-byte unit, then the zero size ends the loop; a single leftover byte is ignored.
Result<std::vector<ByteSpan>> SplitAggregated(ByteSpan rest, std::string_view kind) {
  std::vector<ByteSpan> units;
  while (rest.size() >= 2) {
    size_t size = size_t{rest[0]} << 8 | rest[1];
    rest = rest.subspan(2);
    if (size == 0) break;  // padding
    if (size > rest.size()) {
      return errors::Errorf(
          "invalid {} packet: unit size ({}) is bigger than the remaining payload ({})", kind, size,
          rest.size());
    }
    units.push_back(rest.first(size));
    rest = rest.subspan(size);
  }
  if (units.empty()) return errors::Errorf("{} packet holds no NAL unit", kind);
  return units;
}

Error EncoderNotInitialised() { return errors::New("encoder is not initialised"); }

Error EmptyInput(std::string_view what) { return errors::Errorf("{} is empty", what); }

Bytes Prefixed(ByteSpan header, ByteSpan data) {
  Bytes out;
  out.reserve(header.size() + data.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The pieces are views of data, and max_size must not be zero. 250 bytes at 100 reserve (250 + 99)
// / 100 = 3 pieces: 100, 100 and 50. Empty data gives none.
std::vector<ByteSpan> Pieces(ByteSpan data, size_t max_size) {
  std::vector<ByteSpan> out;
  out.reserve((data.size() + max_size - 1) / max_size);
  while (!data.empty()) {
    const size_t n = std::min(max_size, data.size());
    out.push_back(data.first(n));
    data = data.subspan(n);
  }
  return out;
}

}  // namespace tamblo::platform::rtsp::internal

namespace tamblo::platform::rtsp {

Status EncoderState::Init(const EncoderSettings& settings, size_t min_payload_size) {
  if (settings.payload_max_size < min_payload_size) {
    return errors::Errorf("payload_max_size ({}) is too small", settings.payload_max_size);
  }
  if (settings.ssrc) {
    ssrc_ = *settings.ssrc;
  } else {
    TAMBLO_ASSIGN_OR_RETURN(ssrc_, RandomUint32());
  }
  if (settings.initial_sequence_number) {
    sequence_number_ = *settings.initial_sequence_number;
  } else {
    TAMBLO_ASSIGN_OR_RETURN(uint32_t v, RandomUint32());
    sequence_number_ = static_cast<uint16_t>(v);
  }
  timestamp_base_ = settings.initial_timestamp;
  initialised_ = true;
  return OkStatus();
}

std::vector<RtpPacket> EncoderState::Packets(uint8_t payload_type, std::vector<Payload> payloads) {
  std::vector<RtpPacket> out(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    RtpPacket& pkt = out[i];
    pkt.payload_type = payload_type;
    pkt.ssrc = ssrc_;
    // The counter outlives the call, so the next frame continues the numbering.
    pkt.sequence_number = sequence_number_++;
    pkt.timestamp = timestamp_base_ + payloads[i].timestamp_offset;
    pkt.marker = payloads[i].marker;
    pkt.payload = std::move(payloads[i].data);
  }
  return out;
}

std::vector<RtpPacket> EncoderState::FramePackets(uint8_t payload_type,
                                                  std::vector<Bytes> payloads) {
  std::vector<Payload> stamped(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    stamped[i].data = std::move(payloads[i]);
    // Only the frame's last packet is marked; all of them keep the default timestamp offset.
    stamped[i].marker = i + 1 == payloads.size();
  }
  return Packets(payload_type, std::move(stamped));
}

}  // namespace tamblo::platform::rtsp
