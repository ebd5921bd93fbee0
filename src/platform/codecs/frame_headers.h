// Frame headers of the codecs a recorder describes from their frames: the JPEG start of frame,
// MPEG-1/2 audio frame headers, AC-3 synchronisation and bit stream information (ATSC A/52),
// and the VP9 uncompressed frame header.
//
// Parsers read only what a container needs, fail on truncated or invalid input with an error,
// and never read outside their input. Stateless; safe from any thread.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "platform/codecs/nalu.h"

namespace tamblo::platform::codecs {

namespace jpeg {
// The body of a baseline start-of-frame segment (after its length field).
struct StartOfFrame {
  int width = 0;
  int height = 0;
};
// Fails when the body is shorter than its fixed fields or names a zero size.
Result<StartOfFrame> ParseStartOfFrame(ByteView body);
}  // namespace jpeg

namespace mpeg1audio {
struct FrameHeader {
  bool mpeg2 = false;        // MPEG-2 (or 2.5) lower sampling frequencies
  int layer = 0;             // 1, 2 or 3
  uint32_t bitrate = 0;      // bit/s; 0 for free format
  uint32_t sample_rate = 0;  // Hz
  bool padding = false;
  uint8_t channel_mode = 0;  // 3: single channel

  // Samples per channel in the frame.
  uint32_t SampleCount() const;
};
// Parses the 4-byte header at the start of frame.
Result<FrameHeader> ParseFrameHeader(ByteView frame);
}  // namespace mpeg1audio

namespace ac3 {
struct SyncInfo {
  uint8_t fscod = 0;
  uint8_t frmsizecod = 0;
  uint32_t SampleRate() const;  // 48000, 44100 or 32000
};
struct BSI {
  uint8_t bsid = 0;
  uint8_t bsmod = 0;
  uint8_t acmod = 0;
  bool lfeon = false;
  uint32_t ChannelCount() const;  // full-bandwidth channels by acmod, plus the LFE one
};
// The synchronisation information at the start of a frame (syncword 0x0B77).
Result<SyncInfo> ParseSyncInfo(ByteView frame);
// The bit stream information that follows it (from the frame's sixth byte on).
Result<BSI> ParseBSI(ByteView data);
}  // namespace ac3

namespace vp9 {
struct FrameHeader {
  uint8_t profile = 0;
  bool show_existing_frame = false;
  bool key_frame = false;
  // Key frames only:
  uint8_t bit_depth = 8;
  bool color_config_present = false;
  bool subsampling_x = true;
  bool subsampling_y = true;
  bool color_range = false;
  int width = 0;
  int height = 0;

  // The vpcC chroma subsampling value: 1 for 4:2:0 (x and y), 2 for 4:2:2 (x only), 3 for 4:4:4
  // (neither); 1 when only y is set or there is no colour configuration.
  uint8_t ChromaSubsampling() const;
};
// Parses the uncompressed header of a frame.
Result<FrameHeader> ParseFrameHeader(ByteView frame);
}  // namespace vp9

}  // namespace tamblo::platform::codecs
