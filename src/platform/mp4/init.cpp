// The initialisation segment: ftyp and moov.
#include <algorithm>

#include "platform/codecs/av1.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/h265.h"
#include "platform/mp4/bytes.h"
#include "platform/mp4/mp4.h"

namespace tamblo::platform::mp4 {
namespace {

using internal::BoxBuffer;

// The identity matrix of tkhd and mvhd.
void Matrix(BoxBuffer& b) {
  // 0x00010000 is 1.0 in 16.16 fixed point. The last entry uses 2.30 instead, where 1.0 is
  // 0x40000000.
  const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) b.U32(v);
}

// The avcC and hvcC boxes store these lengths in 16 bits, so this must run before the casts that
// write them. The name passed in ends up in the error text.
Status CheckParamSize(ByteView nalu, std::string_view what) {
  if (nalu.empty()) return errors::Errorf("{} is empty", what);
  if (nalu.size() > UINT16_MAX) return errors::Errorf("{} too large ({} bytes)", what, nalu.size());
  return OkStatus();
}

// Zero stands for a size that is not known, and it is written to the boxes as zero.
struct VideoSize {
  int width = 0;
  int height = 0;
};

// Sample entry fields shared by every visual sample entry, up to the codec's own boxes.
void VisualSampleEntryHeader(BoxBuffer& b, VideoSize size) {
  // The fields up to the end of this function take 78 bytes whatever the codec.
  b.Zeros(6);
  b.U16(1);  // data_reference_index
  b.U16(0);  // pre_defined
  b.U16(0);  // reserved
  b.Zeros(12);
  // Clamping keeps a value outside the 16-bit field at its nearest end; a bare cast would turn
  // 65536 into 0.
  b.U16(static_cast<uint16_t>(std::clamp(size.width, 0, 65535)));
  b.U16(static_cast<uint16_t>(std::clamp(size.height, 0, 65535)));
  b.U32(0x00480000);  // 72 dpi
  b.U32(0x00480000);
  b.U32(0);
  b.U16(1);     // frame_count
  b.Zeros(32);  // compressorname
  b.U16(0x0018);
  b.U16(0xFFFF);
}

// Writes 28 bytes. A rate of 48000 becomes 0xBB800000, while 96000 does not fit the upper 16 bits
// and is written as 0.
void AudioSampleEntryHeader(BoxBuffer& b, uint32_t channels, uint32_t sample_size,
                            uint32_t sample_rate) {
  b.Zeros(6);
  b.U16(1);  // data_reference_index
  b.Zeros(8);
  b.U16(static_cast<uint16_t>(std::min<uint32_t>(channels, 65535)));
  b.U16(static_cast<uint16_t>(sample_size));
  b.U16(0);
  b.U16(0);
  // 16.16 fixed point; rates that do not fit are written as 0 (the codec's own box has them).
  b.U32(sample_rate <= 65535 ? sample_rate << 16 : 0);
}

// An MPEG-4 descriptor header with the 4-byte size form.
void Descriptor(BoxBuffer& b, uint8_t tag, uint32_t size) {
  // The size is split into four groups of 7 bits, highest first, with the top bit set on those
  // that have a successor. 300 becomes 80 80 82 2C. Using four bytes even for small sizes keeps
  // the header at 5 bytes, which Esds relies on in its sums.
  b.U8(tag);
  b.U8(static_cast<uint8_t>(0x80 | ((size >> 21) & 0x7F)));
  b.U8(static_cast<uint8_t>(0x80 | ((size >> 14) & 0x7F)));
  b.U8(static_cast<uint8_t>(0x80 | ((size >> 7) & 0x7F)));
  b.U8(static_cast<uint8_t>(size & 0x7F));
}

// Nests the descriptors by hand. Descriptor writes a size ahead of the content, so the lengths are
// worked out from the innermost outwards before anything is written, and must be kept in step with
// the fields below.
Status Esds(BoxBuffer& b, uint32_t track_id, uint8_t object_type, uint8_t stream_type,
            ByteView specific_info) {
  // Keeps the enclosing sizes well inside the 28 bits a descriptor header can express.
  if (specific_info.size() > (1u << 20)) return errors::New("decoder specific info too large");
  const uint32_t dsi = static_cast<uint32_t>(specific_info.size());
  // A 2-byte configuration gives dsi_total 7, dcd 20 and es 3 + 25 + 6 = 34. The 13 covers the
  // fixed fields from object_type to avgBitrate, the 3 covers the track id and the flags.
  const uint32_t dsi_total = dsi > 0 ? 5 + dsi : 0;
  const uint32_t dcd = 13 + dsi_total;
  const uint32_t es = 3 + (5 + dcd) + (5 + 1);
  const size_t esds = b.BeginFull("esds", 0, 0);
  Descriptor(b, 0x03, es);
  b.U16(static_cast<uint16_t>(track_id));
  b.U8(0);  // flags
  Descriptor(b, 0x04, dcd);
  b.U8(object_type);
  // The stream type fills the upper six bits and the lowest bit is a reserved 1, so audio (0x05)
  // gives 0x15 and video (0x04) gives 0x11.
  b.U8(static_cast<uint8_t>((stream_type << 2) | 1));
  b.U24(0);  // bufferSizeDB
  b.U32(0);  // maxBitrate
  b.U32(0);  // avgBitrate
  // Without configuration bytes the descriptor is left out altogether, matching the 0 in
  // dsi_total.
  if (dsi > 0) {
    Descriptor(b, 0x05, dsi);
    b.Raw(specific_info);
  }
  Descriptor(b, 0x06, 1);
  b.U8(0x02);
  return b.End(esds);
}

Status H264Entry(BoxBuffer& b, const CodecH264& c) {
  TAMBLO_RETURN_IF_ERROR(CheckParamSize(c.sps, "SPS"));
  TAMBLO_RETURN_IF_ERROR(CheckParamSize(c.pps, "PPS"));
  // Bytes 1 to 3 are copied into the avcC box below; byte 0 is the NAL unit header.
  if (c.sps.size() < 4) return errors::New("SPS too short");
  TAMBLO_ASSIGN_OR_RETURN(auto sps, codecs::h264::ParseSPS(c.sps));
  const size_t entry = b.Begin("avc1");
  VisualSampleEntryHeader(b, {sps.Width(), sps.Height()});
  const size_t avcc = b.Begin("avcC");
  b.U8(1);
  b.U8(c.sps[1]);  // profile_idc
  b.U8(c.sps[2]);  // constraint flags
  b.U8(c.sps[3]);  // level_idc
  // The low two bits hold the length size minus one, here 3. This must agree with the 4-byte
  // prefixes that samples carry, or a player cannot split them.
  b.U8(0xFF);      // 4-byte NAL unit lengths
  // Three reserved bits set to one, then the count in the low five.
  b.U8(0xE1);      // one SPS
  b.U16(static_cast<uint16_t>(c.sps.size()));
  b.Raw(c.sps);
  b.U8(1);  // one PPS
  b.U16(static_cast<uint16_t>(c.pps.size()));
  b.Raw(c.pps);
  TAMBLO_RETURN_IF_ERROR(b.End(avcc));
  return b.End(entry);
}

Status H265Entry(BoxBuffer& b, const CodecH265& c) {
  TAMBLO_RETURN_IF_ERROR(CheckParamSize(c.vps, "VPS"));
  TAMBLO_RETURN_IF_ERROR(CheckParamSize(c.sps, "SPS"));
  TAMBLO_RETURN_IF_ERROR(CheckParamSize(c.pps, "PPS"));
  TAMBLO_ASSIGN_OR_RETURN(auto sps, codecs::h265::ParseSPS(c.sps));
  const auto& ptl = sps.profile_tier_level;
  const size_t entry = b.Begin("hvc1");
  VisualSampleEntryHeader(b, {sps.Width(), sps.Height()});
  const size_t hvcc = b.Begin("hvcC");
  b.U8(1);
  // Two bits of profile space, one of tier and five of profile. Profile 1 gives 0x01 in the main
  // tier and 0x21 in the high tier.
  b.U8(static_cast<uint8_t>((ptl.general_profile_space << 6) | (ptl.general_tier_flag ? 0x20 : 0) |
                            (ptl.general_profile_idc & 0x1F)));
  b.U32(ptl.general_profile_compatibility_flags);
  // The constraint flags are 48 bits wide and go out as the upper 16 followed by the lower 32.
  b.U16(static_cast<uint16_t>(ptl.general_constraint_indicator_flags >> 32));
  b.U32(static_cast<uint32_t>(ptl.general_constraint_indicator_flags));
  b.U8(ptl.general_level_idc);
  b.U16(0xF000);  // min_spatial_segmentation_idc 0
  b.U8(0xFC);     // parallelismType 0
  // The reserved upper bits of this byte and the next two are ones. 4:2:0 chroma (1) gives 0xFD,
  // and a 10-bit depth (stored as 2) gives 0xFA.
  b.U8(static_cast<uint8_t>(0xFC | (sps.chroma_format_idc & 3)));
  b.U8(static_cast<uint8_t>(0xF8 | (sps.bit_depth_luma_minus8 & 7)));
  b.U8(static_cast<uint8_t>(0xF8 | (sps.bit_depth_chroma_minus8 & 7)));
  b.U16(0);  // avgFrameRate
  // Packs the number of temporal layers, the nesting flag and the length size minus one. A single
  // nested layer gives 8 + 4 + 3 = 0x0F.
  b.U8(static_cast<uint8_t>(((sps.sps_max_sub_layers_minus1 + 1) & 7) << 3 |
                            (sps.sps_temporal_id_nesting_flag ? 4 : 0) | 3));
  b.U8(3);  // arrays: VPS, SPS, PPS
  // The numbers are the H.265 NAL unit types of the three parameter sets.
  const std::pair<uint8_t, const Bytes*> arrays[] = {{32, &c.vps}, {33, &c.sps}, {34, &c.pps}};
  for (const auto& [type, nalu] : arrays) {
    // The top bit declares the array complete: under "hvc1" a player finds the parameter sets here
    // and not in the samples. VPS becomes 0xA0.
    b.U8(0x80 | type);  // array_completeness
    b.U16(1);
    b.U16(static_cast<uint16_t>(nalu->size()));
    b.Raw(*nalu);
  }
  TAMBLO_RETURN_IF_ERROR(b.End(hvcc));
  return b.End(entry);
}

// The configuration is passed on unread as the decoder specific info; channels and rate come from
// the codec's own fields and are not checked against it.
Status MPEG4AudioEntry(BoxBuffer& b, uint32_t track_id, const CodecMPEG4Audio& c) {
  if (c.config.empty()) return errors::New("empty MPEG-4 audio configuration");
  const size_t entry = b.Begin("mp4a");
  AudioSampleEntryHeader(b, c.channel_count, 16, c.sample_rate);
  TAMBLO_RETURN_IF_ERROR(Esds(b, track_id, 0x40, 0x05, c.config));
  return b.End(entry);
}

Status OpusEntry(BoxBuffer& b, const CodecOpus& c) {
  // The count is stored in one byte, and a stream without channels cannot be described.
  if (c.channel_count == 0 || c.channel_count > 255) {
    return errors::Errorf("invalid Opus channel count ({})", c.channel_count);
  }
  const size_t entry = b.Begin("Opus");
  // Opus runs on a 48 kHz clock whatever the rate of the source, so the rate is fixed.
  AudioSampleEntryHeader(b, c.channel_count, 16, 48000);
  const size_t dops = b.Begin("dOps");
  b.U8(0);  // Version
  b.U8(static_cast<uint8_t>(c.channel_count));
  // Samples at 48 kHz to drop at the start, which is 6.5 ms.
  b.U16(312);    // PreSkip
  b.U32(48000);  // InputSampleRate
  b.U16(0);      // OutputGain
  if (c.channel_count <= 2) {
    b.U8(0);  // ChannelMappingFamily: mono or stereo
  } else {
    // Vorbis channel order, every channel coded on its own.
    b.U8(1);
    b.U8(static_cast<uint8_t>(c.channel_count));  // StreamCount
    b.U8(0);                                      // CoupledCount
    // The mapping table sends output channel i to stream i. Six channels give six streams, none
    // coupled, and the table 0 to 5.
    for (uint32_t i = 0; i < c.channel_count; ++i) b.U8(static_cast<uint8_t>(i));
  }
  TAMBLO_RETURN_IF_ERROR(b.End(dops));
  return b.End(entry);
}

Status LPCMEntry(BoxBuffer& b, const CodecLPCM& c) {
  // Whole-byte depths up to 32 bits are accepted. Checking before Begin means that a refused track
  // adds nothing to the buffer here.
  if (c.bit_depth != 8 && c.bit_depth != 16 && c.bit_depth != 24 && c.bit_depth != 32) {
    return errors::Errorf("invalid LPCM bit depth ({})", c.bit_depth);
  }
  const size_t entry = b.Begin("ipcm");
  AudioSampleEntryHeader(b, c.channel_count, static_cast<uint32_t>(c.bit_depth), c.sample_rate);
  const size_t pcmc = b.BeginFull("pcmC", 0, 0);
  // The lowest flag bit tells the byte order: 1 for little-endian, 0 for big-endian.
  b.U8(c.little_endian ? 1 : 0);
  b.U8(static_cast<uint8_t>(c.bit_depth));
  TAMBLO_RETURN_IF_ERROR(b.End(pcmc));
  return b.End(entry);
}

// "mp4v" with an esds naming the object type (MPEG-4 visual 0x20, MPEG-2 visual 0x61, JPEG
// 0x6C).
Status MP4VEntry(BoxBuffer& b, uint32_t track_id, VideoSize size, uint8_t object_type,
                 ByteView config) {
  const size_t entry = b.Begin("mp4v");
  VisualSampleEntryHeader(b, size);
  TAMBLO_RETURN_IF_ERROR(Esds(b, track_id, object_type, 0x04, config));
  return b.End(entry);
}

Status VP9Entry(BoxBuffer& b, const CodecVP9& c) {
  const size_t entry = b.Begin("vp09");
  VisualSampleEntryHeader(b, {c.width, c.height});
  const size_t vpcc = b.BeginFull("vpcC", 1, 0);
  b.U8(c.profile);
  b.U8(10);  // level 1
  // Depth takes the upper four bits, subsampling the next three and the range flag the last. 8
  // bits with subsampling 1 and no range flag give 0x82.
  b.U8(static_cast<uint8_t>((c.bit_depth & 0x0F) << 4 | (c.chroma_subsampling & 7) << 1 |
                            (c.color_range ? 1 : 0)));
  b.U8(2);   // colour primaries: unspecified
  b.U8(2);   // transfer characteristics: unspecified
  b.U8(2);   // matrix coefficients: unspecified
  b.U16(0);  // no codec initialisation data
  TAMBLO_RETURN_IF_ERROR(b.End(vpcc));
  return b.End(entry);
}

Status AV1Entry(BoxBuffer& b, const CodecAV1& c) {
  TAMBLO_ASSIGN_OR_RETURN(auto sh, codecs::av1::ParseSequenceHeader(c.sequence_header));
  // The marshaller takes a list of OBUs, so the single header is wrapped in an array. Its output
  // becomes the tail of the av1C box.
  const Bytes one[] = {c.sequence_header};
  TAMBLO_ASSIGN_OR_RETURN(Bytes obus, codecs::av1::MarshalTemporalUnit(one));
  const size_t entry = b.Begin("av01");
  VisualSampleEntryHeader(b, {sh.max_frame_width, sh.max_frame_height});
  const size_t av1c = b.Begin("av1C");
  b.U8(0x81);  // marker, version 1
  // Three bits of profile and five of level; profile 0 with level index 8 gives 0x08.
  b.U8(static_cast<uint8_t>(sh.seq_profile << 5 | (sh.seq_level_idx_0 & 0x1F)));
  // One flag per bit from the top down, then two bits of chroma position. Plain 8-bit 4:2:0 sets
  // both subsampling bits and gives 0x0C.
  b.U8(static_cast<uint8_t>((sh.seq_tier_0 ? 0x80 : 0) | (sh.high_bitdepth ? 0x40 : 0) |
                            (sh.twelve_bit ? 0x20 : 0) | (sh.mono_chrome ? 0x10 : 0) |
                            (sh.subsampling_x ? 0x08 : 0) | (sh.subsampling_y ? 0x04 : 0) |
                            (sh.chroma_sample_position & 3)));
  b.U8(0);  // no initial presentation delay
  b.Raw(obus);
  TAMBLO_RETURN_IF_ERROR(b.End(av1c));
  return b.End(entry);
}

Status MPEG1AudioEntry(BoxBuffer& b, uint32_t track_id, const CodecMPEG1Audio& c) {
  const size_t entry = b.Begin("mp4a");
  AudioSampleEntryHeader(b, c.channel_count, 16, c.sample_rate);
  // There is no configuration to store, so the esds goes out without decoder specific info and its
  // outer size is 3 + 18 + 6 = 27.
  TAMBLO_RETURN_IF_ERROR(Esds(b, track_id, 0x6B, 0x05, {}));
  return b.End(entry);
}

Status AC3Entry(BoxBuffer& b, const CodecAC3& c) {
  const size_t entry = b.Begin("ac-3");
  AudioSampleEntryHeader(b, c.channel_count, 16, c.sample_rate);
  const size_t dac3 = b.Begin("dac3");
  // fscod(2) bsid(5) bsmod(3) acmod(3) lfeon(1) bit_rate_code(5) reserved(5)
  const uint32_t v = uint32_t{c.fscod & 3u} << 22 | uint32_t{c.bsid & 0x1Fu} << 17 |
                     uint32_t{c.bsmod & 7u} << 14 | uint32_t{c.acmod & 7u} << 11 |
                     uint32_t{c.lfeon ? 1u : 0u} << 10 | uint32_t{c.bit_rate_code & 0x1Fu} << 5;
  // The fields add up to 24 bits. With fscod 0, bsid 8, bsmod 0, acmod 7, lfeon set and
  // bit_rate_code 15 the bytes are 10 3D E0.
  b.U24(v);
  TAMBLO_RETURN_IF_ERROR(b.End(dac3));
  return b.End(entry);
}

// Picks the sample entry at compile time for whichever codec the variant holds. A codec added to
// the variant needs a branch here, since the lambda would otherwise end without returning a
// Status, and video codecs must be added to IsVideo as well.
Status SampleEntry(BoxBuffer& b, const InitTrack& t) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, CodecH264>) return H264Entry(b, c);
        if constexpr (std::is_same_v<T, CodecH265>) return H265Entry(b, c);
        if constexpr (std::is_same_v<T, CodecMPEG4Audio>) return MPEG4AudioEntry(b, t.id, c);
        if constexpr (std::is_same_v<T, CodecOpus>) return OpusEntry(b, c);
        if constexpr (std::is_same_v<T, CodecLPCM>) return LPCMEntry(b, c);
        if constexpr (std::is_same_v<T, CodecMPEG4Video>) {
          // No size is known for this codec here, so width and height are written as 0.
          return MP4VEntry(b, t.id, {}, 0x20, c.config);
        }
        if constexpr (std::is_same_v<T, CodecMPEG1Video>) {
          return MP4VEntry(b, t.id, {}, 0x61, c.config);
        }
        if constexpr (std::is_same_v<T, CodecMJPEG>) {
          return MP4VEntry(b, t.id, {c.width, c.height}, 0x6C, {});
        }
        if constexpr (std::is_same_v<T, CodecVP9>) return VP9Entry(b, c);
        if constexpr (std::is_same_v<T, CodecMPEG1Audio>) return MPEG1AudioEntry(b, t.id, c);
        if constexpr (std::is_same_v<T, CodecAC3>) return AC3Entry(b, c);
        if constexpr (std::is_same_v<T, CodecAV1>) return AV1Entry(b, c);
      },
      t.codec);
}

// Yields 0 x 0 for a codec without a known size and also when its header does not parse. The parse
// error is not lost: SampleEntry parses the same bytes later in Trak and returns it.
VideoSize SizeOf(const Codec& codec) {
  if (const auto* c = std::get_if<CodecMJPEG>(&codec)) return {c->width, c->height};
  if (const auto* c = std::get_if<CodecVP9>(&codec)) return {c->width, c->height};
  if (const auto* c = std::get_if<CodecAV1>(&codec)) {
    if (auto sh = codecs::av1::ParseSequenceHeader(c->sequence_header)) {
      return {sh->max_frame_width, sh->max_frame_height};
    }
  }
  if (const auto* c = std::get_if<CodecH264>(&codec)) {
    if (auto sps = codecs::h264::ParseSPS(c->sps)) return {sps->Width(), sps->Height()};
  } else if (const auto* c = std::get_if<CodecH265>(&codec)) {
    if (auto sps = codecs::h265::ParseSPS(c->sps)) return {sps->Width(), sps->Height()};
  }
  return {};
}

// Writes one track as nested boxes. End() counts everything from the box's start to the end of the
// buffer, so inner boxes have to be closed before outer ones, and nothing may be added to a box
// after its End().
Status Trak(BoxBuffer& b, const InitTrack& t) {
  const bool video = IsVideo(t.codec);
  const size_t trak = b.Begin("trak");

  const size_t tkhd = b.BeginFull("tkhd", 0, 3);  // enabled, in movie
  b.U32(0);                                       // creation_time
  b.U32(0);                                       // modification_time
  b.U32(t.id);
  b.U32(0);  // reserved
  // The duration stays 0 because the samples arrive later in fragments.
  b.U32(0);  // duration
  b.Zeros(8);
  b.U16(0);  // layer
  b.U16(0);  // alternate_group
  // Volume in 8.8 fixed point: 1.0 for sound, 0 for video.
  b.U16(video ? 0 : 0x0100);
  b.U16(0);
  Matrix(b);
  const VideoSize size = video ? SizeOf(t.codec) : VideoSize{};
  // 16.16 fixed point, so 1920 becomes 0x07800000. The clamp keeps the shifted value within 32
  // bits.
  b.U32(static_cast<uint32_t>(std::clamp(size.width, 0, 65535)) << 16);
  b.U32(static_cast<uint32_t>(std::clamp(size.height, 0, 65535)) << 16);
  TAMBLO_RETURN_IF_ERROR(b.End(tkhd));

  const size_t mdia = b.Begin("mdia");
  const size_t mdhd = b.BeginFull("mdhd", 0, 0);
  b.U32(0);
  b.U32(0);
  b.U32(t.time_scale);
  b.U32(0);
  // Three letters of 5 bits, counted from 'a' = 1: 21, 14 and 4 pack into 0x55C4.
  b.U16(0x55C4);  // "und"
  b.U16(0);
  TAMBLO_RETURN_IF_ERROR(b.End(mdhd));

  const size_t hdlr = b.BeginFull("hdlr", 0, 0);
  b.U32(0);
  b.FourCC(video ? "vide" : "soun");
  b.Zeros(12);
  const std::string_view name = video ? "VideoHandler" : "SoundHandler";
  b.Raw(ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  // Ends the handler name, which is a zero-terminated string.
  b.U8(0);
  TAMBLO_RETURN_IF_ERROR(b.End(hdlr));

  const size_t minf = b.Begin("minf");
  // The media header has to match the handler type written above, so both follow the same flag.
  if (video) {
    const size_t vmhd = b.BeginFull("vmhd", 0, 1);
    b.Zeros(8);
    TAMBLO_RETURN_IF_ERROR(b.End(vmhd));
  } else {
    const size_t smhd = b.BeginFull("smhd", 0, 0);
    b.Zeros(4);
    TAMBLO_RETURN_IF_ERROR(b.End(smhd));
  }
  const size_t dinf = b.Begin("dinf");
  const size_t dref = b.BeginFull("dref", 0, 0);
  b.U32(1);
  const size_t url = b.BeginFull("url ", 0, 1);  // media in this file
  TAMBLO_RETURN_IF_ERROR(b.End(url));
  TAMBLO_RETURN_IF_ERROR(b.End(dref));
  TAMBLO_RETURN_IF_ERROR(b.End(dinf));

  const size_t stbl = b.Begin("stbl");
  const size_t stsd = b.BeginFull("stsd", 0, 0);
  b.U32(1);
  TAMBLO_RETURN_IF_ERROR(SampleEntry(b, t));
  TAMBLO_RETURN_IF_ERROR(b.End(stsd));
  // The format requires these tables, but they have no entries: the trun boxes of the fragments
  // describe the samples. The stsz box is written apart because it has two fields, a common sample
  // size and a count.
  for (std::string_view empty : {"stts", "stsc", "stco"}) {
    const size_t box = b.BeginFull(empty, 0, 0);
    b.U32(0);
    TAMBLO_RETURN_IF_ERROR(b.End(box));
  }
  const size_t stsz = b.BeginFull("stsz", 0, 0);
  b.U32(0);
  b.U32(0);
  TAMBLO_RETURN_IF_ERROR(b.End(stsz));
  TAMBLO_RETURN_IF_ERROR(b.End(stbl));
  TAMBLO_RETURN_IF_ERROR(b.End(minf));
  TAMBLO_RETURN_IF_ERROR(b.End(mdia));
  return b.End(trak);
}

}  // namespace

// Decides the handler, the media header, the volume and whether a size is looked up. A codec that
// is not listed is written as a sound track.
bool IsVideo(const Codec& codec) {
  return std::holds_alternative<CodecH264>(codec) || std::holds_alternative<CodecH265>(codec) ||
         std::holds_alternative<CodecMPEG4Video>(codec) ||
         std::holds_alternative<CodecMPEG1Video>(codec) ||
         std::holds_alternative<CodecMJPEG>(codec) || std::holds_alternative<CodecVP9>(codec) ||
         std::holds_alternative<CodecAV1>(codec);
}

// Produces the box content without its size and type. The order and widths of these fields fix the
// offsets Decode reads: next_track_id, for example, lands at 24 + 2 + 10 + 36 + 24 = 96.
Bytes MovieHeader::Encode() const {
  Bytes out;
  out.reserve(kBodySize);
  BoxBuffer b(out);
  b.U32(0);  // version 0, flags 0
  b.U32(creation_time);
  b.U32(modification_time);
  b.U32(time_scale);
  b.U32(duration);
  b.U32(rate);
  b.U16(volume);
  b.Zeros(10);
  Matrix(b);
  b.Zeros(24);  // pre_defined
  b.U32(next_track_id);
  return out;
}

// Takes the content behind the box header. The flags, the reserved bytes and the matrix are not
// read, so encoding the result again writes the standard values in their place.
Result<MovieHeader> MovieHeader::Decode(ByteView body) {
  if (body.size() < kBodySize) return errors::New("mvhd box too short");
  // Version 1 has 64-bit times, which would move the later fields away from the offsets used
  // below.
  if (body[0] != 0) return errors::Errorf("unsupported mvhd version ({})", body[0]);
  // Does no bounds check of its own; the length test above has to come first.
  auto u32 = [&](size_t at) {
    return uint32_t{body[at]} << 24 | uint32_t{body[at + 1]} << 16 | uint32_t{body[at + 2]} << 8 |
           body[at + 3];
  };
  MovieHeader h;
  h.creation_time = u32(4);
  h.modification_time = u32(8);
  h.time_scale = u32(12);
  h.duration = u32(16);
  h.rate = u32(20);
  h.volume = static_cast<uint16_t>(body[24] << 8 | body[25]);
  h.next_track_id = u32(96);
  return h;
}

// Writes ftyp, then a moov with one trak and one trex per track. The pointers must not be null.
// When a track fails, its error is returned and the partial buffer is discarded.
Result<Bytes> EncodeInit(std::span<const InitTrack* const> tracks) {
  Bytes out;
  out.reserve(1024);
  BoxBuffer b(out);

  const size_t ftyp = b.Begin("ftyp");
  b.FourCC("iso5");
  b.U32(512);
  for (std::string_view brand : {"iso5", "iso6", "mp41"}) b.FourCC(brand);
  TAMBLO_RETURN_IF_ERROR(b.End(ftyp));

  const size_t moov = b.Begin("moov");
  MovieHeader mvhd;
  // Two tracks give 3, which is free as long as the ids run from 1 to the number of tracks.
  mvhd.next_track_id = static_cast<uint32_t>(tracks.size() + 1);
  // Opened with Begin and not BeginFull because Encode already supplies the version and flags.
  const size_t mvhd_box = b.Begin("mvhd");
  b.Raw(mvhd.Encode());
  TAMBLO_RETURN_IF_ERROR(b.End(mvhd_box));
  for (const InitTrack* t : tracks) TAMBLO_RETURN_IF_ERROR(Trak(b, *t));
  // Announces that fragments follow; a player needs a trex for a track before it can read that
  // track's fragments.
  const size_t mvex = b.Begin("mvex");
  for (const InitTrack* t : tracks) {
    const size_t trex = b.BeginFull("trex", 0, 0);
    b.U32(t->id);
    b.U32(1);  // default_sample_description_index
    // Default duration, size and flags stay 0, since the fragments state all three for every
    // sample.
    b.U32(0);
    b.U32(0);
    b.U32(0);
    TAMBLO_RETURN_IF_ERROR(b.End(trex));
  }
  TAMBLO_RETURN_IF_ERROR(b.End(mvex));
  TAMBLO_RETURN_IF_ERROR(b.End(moov));
  return out;
}

}  // namespace tamblo::platform::mp4
