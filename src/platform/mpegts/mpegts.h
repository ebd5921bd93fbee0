// A small MPEG transport stream (ISO/IEC 13818-1) muxer for recording: one program whose
// elementary streams are given up front, written as 188-byte packets to a byte sink.
//
// The writer emits the program association and program map tables before its first packet,
// before every random-access video access unit and whenever the caller asks (RequestTables),
// so output cut at such a point decodes from its start. The program clock reference rides on
// the first video track (else the first track) in every packet that starts one of its PES
// packets. Packet identifiers of the tracks are numbered from 256 in track order; the program
// map table has PID 4096. Continuity counters run on for the writer's life, so consecutive
// pieces of its output (one file each) join without a discontinuity.
//
// Every Write* call turns one access unit into whole packets and hands them to the sink in a
// single write. Timestamps are in 90 kHz units and are written modulo 2^33.
//
// Not thread-safe: use a writer from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/codecs/nalu.h"

namespace tamblo::platform::mpegts {

using codecs::Bytes;
using codecs::ByteView;

inline constexpr size_t kPacketSize = 188;
inline constexpr uint16_t kPMTPID = 4096;
inline constexpr uint16_t kFirstTrackPID = 256;

enum class CodecType {
  kH264,        // stream type 0x1B
  kH265,        // 0x24
  kMPEG4Video,  // 0x10
  kMPEG1Video,  // 0x02 (MPEG-1 and MPEG-2 video)
  kOpus,        // 0x06 with the "Opus" registration
  kMPEG4Audio,  // 0x0F, access units framed as ADTS
  kMPEG1Audio,  // 0x03
  kAC3,         // 0x81
};

struct Codec {
  CodecType type = CodecType::kH264;
  int channel_count = 2;        // Opus
  Bytes audio_specific_config;  // MPEG-4 Audio: the configuration of the stream description
};

// Whether the codec is a video codec.
bool IsVideo(CodecType type);

// Receives the muxer's output: whole packets, one call per access unit or table set.
using Sink = std::function<Status(ByteView)>;

class Writer {
 public:
  // tracks: the program's elementary streams, in order. Cannot fail: an MPEG-4 audio
  // configuration that ADTS cannot carry is reported by the first WriteMPEG4Audio.
  Writer(Sink sink, std::vector<Codec> tracks);

  // The PID of track i.
  uint16_t PID(size_t track) const;

  // The next write begins with the program tables (for a new file).
  void RequestTables() { tables_pending_ = true; }

  // One H.264/H.265 access unit (NAL units without start codes); an access unit delimiter is
  // put in front unless the unit starts with one. random_access marks a key frame.
  Status WriteH26x(size_t track, int64_t pts, int64_t dts, bool random_access,
                   std::span<const Bytes> au);
  // One MPEG-4 part 2 or MPEG-1/2 video frame.
  Status WriteVideoFrame(size_t track, int64_t pts, bool random_access, ByteView frame);
  // The Opus packets of one unit, each with its control header, in one PES packet.
  Status WriteOpus(size_t track, int64_t pts, std::span<const Bytes> packets);
  // MPEG-4 audio access units, each framed as ADTS, in one PES packet.
  Status WriteMPEG4Audio(size_t track, int64_t pts, std::span<const Bytes> aus);
  // MPEG-1/2 audio frames, in one PES packet.
  Status WriteMPEG1Audio(size_t track, int64_t pts, std::span<const Bytes> frames);
  // One AC-3 frame.
  Status WriteAC3(size_t track, int64_t pts, ByteView frame);

 private:
  struct Track {
    Codec codec;
    uint16_t pid = 0;
    uint8_t stream_id = 0;
    uint8_t continuity = 0;
  };

  // Packetises one PES packet of track t (tables first when due) and writes it.
  Status WritePES(size_t t, int64_t pts, std::optional<int64_t> dts, bool random_access,
                  ByteView payload);
  void AppendTables(Bytes& out);
  void AppendSection(Bytes& out, uint16_t pid, uint8_t& continuity, const Bytes& section);
  Status CheckTrack(size_t t, CodecType type) const;

  Sink sink_;
  std::vector<Track> tracks_;
  size_t pcr_track_ = 0;
  uint8_t pat_continuity_ = 0;
  uint8_t pmt_continuity_ = 0;
  bool tables_pending_ = true;
};

// The CRC-32 of MPEG-2 tables (polynomial 0x04C11DB7, initial value 0xFFFFFFFF, no reflection).
uint32_t CRC32(ByteView data);

// The 7-byte ADTS header of an AAC access unit of payload_size bytes, from an audio specific
// configuration. Fails for object types above 4, sample rates without an index, or a
// configuration without channels.
Result<Bytes> ADTSHeader(ByteView audio_specific_config, size_t payload_size);

}  // namespace tamblo::platform::mpegts
