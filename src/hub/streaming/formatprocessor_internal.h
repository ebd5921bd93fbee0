// Pieces of the format processors shared between their source files and reached by tests.
// Not part of the folder's interface: use formatprocessor.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "hub/streaming/formatprocessor.h"
#include "platform/rtsp/formats.h"

namespace tamblo::streaming::formatprocessor::internal {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The units a processor hands out, kept for use again once every reader has let go of them: a
// unit comes back with the storage of its packets (and of their payloads), so a steady stream
// makes no unit, control block or packet buffer per packet. A unit is taken again only when the
// pool holds its last reference; the oldest unit is tried first, as readers let go of units in
// the order they got them, and one held unit is stepped over. Beyond kMaxKept units in flight,
// units are made and freed as before. Used by its processor's thread only; readers anywhere may
// hold and release units.
template <class U>
class UnitPool {
 public:
  static constexpr size_t kMaxKept = 1024;

  // A unit with its times cleared; the caller sets its packets and payload, which keep what a
  // use before left in them (the packet vector its capacity and packets their payload storage).
  std::shared_ptr<U> Take() {
    // The oldest, then the one after it: a unit a reader keeps for long (the start of a group
    // of pictures) is stepped over, as the newest, instead of holding every unit behind it.
    for (int tries = 0; tries < 2 && !kept_.empty(); ++tries) {
      std::shared_ptr<U>& oldest = kept_[next_];
      next_ = (next_ + 1) % kept_.size();
      if (oldest.use_count() != 1) continue;
      // Pairs with the release of the readers' last reference: their reads of the unit are
      // done before it is written again.
      std::atomic_thread_fence(std::memory_order_acquire);
      U& u = *oldest;
      u.ntp = {};
      u.pts = 0;
      return oldest;
    }
    auto u = std::make_shared<U>();
    if (kept_.size() < kMaxKept) {
      // Placed as the newest: in front of the oldest, which stays next.
      kept_.insert(kept_.begin() + static_cast<std::ptrdiff_t>(next_), u);
      next_ = (next_ + 1) % kept_.size();
    }
    return u;
  }

 private:
  std::vector<std::shared_ptr<U>> kept_;
  size_t next_ = 0;  // the oldest kept unit
};

// Makes *dst equal to src, reusing dst's storage.
void AssignPacket(const platform::rtsp::RtpPacket& src, platform::rtsp::RtpPacket* dst);

// The error of a packet whose marshalled size exceeds the limit.
Error PayloadTooBig(size_t size, size_t max);

std::unique_ptr<Processor> NewH264(size_t udp_max_payload_size,
                                   std::shared_ptr<platform::rtsp::format::H264> format,
                                   bool generate_rtp_packets);
std::unique_ptr<Processor> NewH265(size_t udp_max_payload_size,
                                   std::shared_ptr<platform::rtsp::format::H265> format,
                                   bool generate_rtp_packets);

// The access unit handed to readers and packetisers: parameter sets and access unit delimiters
// removed (and empty NAL units dropped), the given parameter sets placed once at the front when
// the unit holds a random-access picture and all of them are known (non-empty). Empty when
// nothing remains.
std::vector<Bytes> RemuxH264AccessUnit(std::vector<Bytes> au, const Bytes& sps, const Bytes& pps);
std::vector<Bytes> RemuxH265AccessUnit(std::vector<Bytes> au, const Bytes& vps, const Bytes& sps,
                                       const Bytes& pps);

// MPEG-4 part 2 video: the configuration a frame (or packet payload) carries, i.e. every byte
// before the first group-of-VOP start code, when it opens with a visual object sequence start
// code; nullopt otherwise.
std::optional<ByteView> MPEG4VideoConfig(ByteView data);
// The frame as readers get it: a leading configuration replaced by config when the frame opens
// a group of VOP; otherwise unchanged.
Bytes MPEG4VideoRemuxFrame(Bytes frame, const Bytes& config);

}  // namespace tamblo::streaming::formatprocessor::internal
