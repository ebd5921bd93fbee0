// Pieces of the format processors shared between their source files and reached by tests.
// Not part of the folder's interface: use formatprocessor.h.
#pragma once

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

// The error of a packet whose marshalled size exceeds the limit.
Error PayloadTooBig(size_t size, size_t max);

// The error of initialize for a codec processor asked to generate packets it cannot build.
Error GenerationNotSupported(const platform::rtsp::format::Format& format);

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
