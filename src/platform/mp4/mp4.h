// Fragmented MP4 (ISO/IEC 14496-12) writing, by hand.
//
// What a live recorder needs to write self-contained fragmented MP4 files:
//   - EncodeInit: the initialisation segment of an ordered list of tracks: "ftyp", then "moov"
//     whose first child is a version-0 movie header ("mvhd", timescale 1000, duration 0), one
//     "trak" per track with its codec's sample entry, and "mvex" with one "trex" per track.
//   - EncodeFragment: one fragment: "moof" (with "mfhd" and, per track, "traf" with "tfhd",
//     "tfdt" and "trun") followed by the "mdat" holding the samples, track after track;
//     EncodeFragmentHeader: all of it but the samples, for a writer that writes them in place.
//   - MovieHeader: the body of a version-0 "mvhd", to rewrite the duration of a finished file
//     in place (same size).
//   - NewH264Sample / NewH265Sample: a sample from an access unit: length-prefixed NAL units,
//     sync when it holds a random-access picture.
// Codec records are plain values; a track's record may be changed between two EncodeInit
// calls, and each initialisation segment shows the values of the moment.
//
// Every encoder fails, rather than writing a wrong box, when a field does not fit (a parameter
// set over 65535 bytes, a box or fragment over 4 GiB) or a parameter set cannot be parsed.
// Functions keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/codecs/nalu.h"

namespace tamblo::platform::mp4 {

using Bytes = codecs::Bytes;
using ByteView = codecs::ByteView;

// H.264: one SPS and one PPS NAL unit (header byte first, no start code).
struct CodecH264 {
  Bytes sps;
  Bytes pps;
};
// H.265: one VPS, SPS and PPS NAL unit each.
struct CodecH265 {
  Bytes vps;
  Bytes sps;
  Bytes pps;
};
// MPEG-4 audio (AAC): the audio specific configuration as it travels, and what it says.
struct CodecMPEG4Audio {
  Bytes config;
  uint32_t sample_rate = 0;
  uint32_t channel_count = 0;
};
// Opus.
struct CodecOpus {
  uint32_t channel_count = 2;
};
// Linear PCM (also what G.711 is expanded to).
struct CodecLPCM {
  bool little_endian = false;
  int bit_depth = 16;
  uint32_t sample_rate = 0;
  uint32_t channel_count = 1;
};

// MPEG-4 part 2 video: the configuration (visual object sequence up to the first VOP).
struct CodecMPEG4Video {
  Bytes config;
};
// MPEG-1/2 video: the sequence header and its extensions.
struct CodecMPEG1Video {
  Bytes config;
};
// Motion-JPEG.
struct CodecMJPEG {
  int width = 0;
  int height = 0;
};
// VP9.
struct CodecVP9 {
  int width = 0;
  int height = 0;
  uint8_t profile = 0;
  uint8_t bit_depth = 8;
  uint8_t chroma_subsampling =
      1;  // vpcC values: 0 4:2:0 vertical, 1 4:2:0 colocated, 2 4:2:2, 3 4:4:4
  bool color_range = false;
};
// AV1: the sequence header OBU.
struct CodecAV1 {
  Bytes sequence_header;
};
// MPEG-1/2 audio (layers I to III).
struct CodecMPEG1Audio {
  uint32_t sample_rate = 0;
  uint32_t channel_count = 0;
};
// AC-3, with the fields of its "dac3" box.
struct CodecAC3 {
  uint32_t sample_rate = 0;
  uint32_t channel_count = 0;
  uint8_t fscod = 0;
  uint8_t bsid = 8;
  uint8_t bsmod = 0;
  uint8_t acmod = 7;
  bool lfeon = true;
  uint8_t bit_rate_code = 7;
};

using Codec =
    std::variant<CodecH264, CodecH265, CodecMPEG4Audio, CodecOpus, CodecLPCM, CodecMPEG4Video,
                 CodecMPEG1Video, CodecMJPEG, CodecVP9, CodecMPEG1Audio, CodecAC3, CodecAV1>;

// True for the video codecs.
bool IsVideo(const Codec& codec);

// One track of an initialisation segment.
struct InitTrack {
  uint32_t id = 0;          // 1, 2, ...
  uint32_t time_scale = 0;  // units per second of the track's times
  Codec codec;
};

// The initialisation segment of tracks, in that order.
Result<Bytes> EncodeInit(std::span<const InitTrack* const> tracks);

// One sample of a fragment.
struct Sample {
  uint32_t duration = 0;   // track units
  int32_t pts_offset = 0;  // presentation time minus decoding time, track units
  bool is_non_sync = false;
  Bytes payload;
  // When not empty, the sample's bytes are these NAL units in place, each after its size as 4
  // big-endian bytes, and payload is unused; owner keeps the bytes they view alive.
  std::vector<ByteView> nalus;
  std::shared_ptr<const void> owner;

  // The number of bytes of the sample.
  uint64_t size() const;
  // Appends the sample's bytes to out.
  void AppendTo(Bytes& out) const;
};

// The samples of one track in one fragment.
struct PartTrack {
  uint32_t id = 0;
  uint64_t base_time = 0;  // decoding time of the first sample, track units
  std::vector<Sample> samples;
};

// One fragment (moof + mdat) with the given sequence number.
Result<Bytes> EncodeFragment(uint32_t sequence_number, std::span<const PartTrack> tracks);
// The same fragment without the mdat's payload: the moof and the mdat's 8-byte header, into out
// (replacing what it held, keeping its capacity). Writing it followed by every sample's payload,
// track after track, gives EncodeFragment's bytes without copying the samples.
Status EncodeFragmentHeader(uint32_t sequence_number, std::span<const PartTrack> tracks,
                            Bytes& out);

// The body of a version-0 movie header box (after its 8-byte box header): 100 bytes.
struct MovieHeader {
  static constexpr size_t kBodySize = 100;

  uint32_t creation_time = 0;
  uint32_t modification_time = 0;
  uint32_t time_scale = 1000;
  uint32_t duration = 0;
  uint32_t rate = 0x00010000;  // 1.0
  uint16_t volume = 0x0100;    // 1.0
  uint32_t next_track_id = 1;

  // kBodySize bytes.
  Bytes Encode() const;
  // Reads a body; fails when it is shorter than kBodySize or not version 0.
  static Result<MovieHeader> Decode(ByteView body);
};

// A sample from the NAL units of an access unit (no start codes), with pts_offset set and
// duration 0 (the caller sets it). Fails when a NAL unit does not fit a 4-byte length. Without
// an owner the NAL units are copied into the payload; with one, the sample views them in place
// (Sample::nalus) and holds owner, which must keep au's bytes alive and unchanged.
Result<Sample> NewH264Sample(std::span<const Bytes> au, int32_t pts_offset,
                             std::shared_ptr<const void> owner = nullptr);
Result<Sample> NewH265Sample(std::span<const Bytes> au, int32_t pts_offset,
                             std::shared_ptr<const void> owner = nullptr);
// A sample from the OBUs of an AV1 temporal unit: each OBU with its size field, temporal
// delimiters left out; sync when it holds a sequence header. Fails on an OBU that does not
// parse.
Result<Sample> NewAV1Sample(std::span<const Bytes> tu);

}  // namespace tamblo::platform::mp4
