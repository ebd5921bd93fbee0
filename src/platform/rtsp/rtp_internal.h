// Plumbing shared by the depacketisers and packetisers of rtpcodec.h: sequence-gap detection,
// the bounded collection of a frame's fragments and units, and the cutting of a frame into
// pieces.
//
// Every depacketiser keeps what it collects of one frame in these types so that the limits of
// rtpcodec.h (kMaxFrameSize bytes, kMaxUnitsPerFrame units) hold everywhere: an addition that
// would pass a limit fails and drops what was collected. Plain values; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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

// The bytes of one frame reassembled from fragments, at most kMaxFrameSize. The fragments are
// collected in a buffer kept from frame to frame, and a taken frame is one allocation of its
// exact size, so steady reassembly does not grow a buffer fragment by fragment.
class FragmentBuffer {
 public:
  bool active() const { return active_; }
  size_t size() const { return data_.size(); }
  // Starts a new frame with its first fragment, dropping any frame in progress.
  Status Start(ByteSpan data);
  // The same for a first fragment behind a header the caller rebuilt (a NAL unit's header from
  // a fragmentation unit's).
  Status Start(ByteSpan header, ByteSpan data);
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

// The NAL units of an H.264 STAP-A or H.265 aggregation packet, from the payload after its
// header: each after its 16-bit size, a zero size being padding that ends them. kind names the
// packet in the errors ("STAP-A", "aggregation"); a packet without units is one of them.
Result<std::vector<ByteSpan>> SplitAggregated(ByteSpan rest, std::string_view kind);

// What a depacketiser collects of one frame, and the rules for it that every depacketiser
// follows: a packet lost before the current one takes the fragment in progress with it; for
// formats whose packets of one frame share a timestamp (kByTimestamp), a packet with a new one
// means the end of the previous frame was lost, and what was collected of it is dropped; a
// malformed packet drops everything collected (Fail). A decoder's State derives from it and
// adds what its format needs.
class FrameCollector {
 public:
  enum Boundary { kByMarker, kByTimestamp };
  explicit FrameCollector(Boundary boundary = kByMarker) : boundary_(boundary) {}

  FragmentBuffer fragment;  // the unit (or whole frame) being reassembled
  UnitList units;           // the units of the frame so far, where a frame has several

  // Applies the rules above to the packet; called first for every packet.
  void Begin(const RtpPacket& pkt);
  // For formats that send a frame in pieces, each after a header of its own: takes in the piece
  // of the packet. A piece that begins a frame replaces any frame in progress; one that does not
  // continues it, or fails with ErrNonStartingPacketAndNoPrevious when there is none. The frame
  // when the piece ends it, ErrMorePacketsNeeded before.
  Result<Bytes> AddPiece(ByteSpan piece, bool begins, bool ends);
  // Appends a later fragment to the frame in progress, whose size is known from its header: the
  // frame once frame_size bytes have arrived, ErrMorePacketsNeeded before. More bytes than that
  // fail ("<format> fragments (N bytes) overrun the frame size (M)").
  Result<Bytes> AppendToSized(ByteSpan data, size_t frame_size, std::string_view format);
  // Drops everything collected; returns err.
  Error Fail(Error err);

 private:
  Boundary boundary_;
  SequenceTracker sequence_;
  std::optional<uint32_t> timestamp_;  // of the last packet, with kByTimestamp
};

// "encoder is not initialised"
Error EncoderNotInitialised();

// "<what> is empty": the error of a packetiser given nothing to send.
Error EmptyInput(std::string_view what);

// header followed by data, in one buffer of their exact size.
Bytes Prefixed(ByteSpan header, ByteSpan data);

// data cut into consecutive pieces of at most max_size bytes (max_size > 0), in order.
std::vector<ByteSpan> Pieces(ByteSpan data, size_t max_size);

}  // namespace tamblo::platform::rtsp::internal
