// Plumbing shared by the depacketisers of rtpcodec.h: sequence-gap detection and the bounded
// collection of a frame's fragments and units.
//
// Every depacketiser keeps what it collects of one frame in these types so that the limits of
// rtpcodec.h (kMaxFrameSize bytes, kMaxUnitsPerFrame units) hold everywhere: an addition that
// would pass a limit fails and drops what was collected. Plain values; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::internal {

using ByteSpan = std::span<const uint8_t>;

// "frame size (N) is too big, maximum is M"
Error FrameTooBig(size_t size);
// "too many units in a frame (N), maximum is M"
Error TooManyUnits(size_t count);
// "decoder is not initialised"
Error NotInitialised();

// Detects packets lost between consecutive calls.
class SequenceTracker {
 public:
  // Records seq; true when it directly follows the previous one, or is the first.
  bool Next(uint16_t seq);
  void Reset() { last_.reset(); }

 private:
  std::optional<uint16_t> last_;
};

// The bytes of one frame reassembled from fragments, at most kMaxFrameSize.
class FragmentBuffer {
 public:
  bool active() const { return active_; }
  size_t size() const { return data_.size(); }
  // Starts a new frame with its first fragment, dropping any frame in progress.
  Status Start(ByteSpan data);
  // Appends the next fragment to the frame in progress; on failure the frame is dropped.
  Status Append(ByteSpan data);
  // The frame; the buffer is empty and inactive afterwards.
  Bytes Take();
  void Reset();

 private:
  bool active_ = false;
  Bytes data_;
};

// The units (NAL units, OBUs, frames) of one frame: at most kMaxUnitsPerFrame of them and
// kMaxFrameSize bytes together.
class UnitList {
 public:
  bool empty() const { return units_.empty(); }
  size_t count() const { return units_.size(); }
  size_t bytes() const { return bytes_; }
  // Adds a unit; on failure the list is cleared.
  Status Add(Bytes unit);
  Status Add(ByteSpan unit) { return Add(Bytes(unit.begin(), unit.end())); }
  // The units; the list is empty afterwards.
  std::vector<Bytes> Take();
  void Reset();

 private:
  std::vector<Bytes> units_;
  size_t bytes_ = 0;
};

// RTP packets carrying the payloads in order: consecutive sequence numbers from
// sequence_number (which is advanced past them), the marker bit on the last, timestamp 0.
std::vector<RtpPacket> MakePackets(std::vector<Bytes> payloads, uint8_t payload_type, uint32_t ssrc,
                                   uint16_t& sequence_number);

// The SSRC and initial sequence number of a packetiser: the given ones, else random ones.
Status InitSource(std::optional<uint32_t> ssrc, std::optional<uint16_t> initial_sequence_number,
                  uint32_t& ssrc_out, uint16_t& sequence_number_out);

}  // namespace tamblo::platform::rtsp::internal
