// The fragmented MP4 writer's tracks per codec: which formats are recorded, with which
// parameters, and how each unit becomes samples.
#include <limits>

#include "hub/recording/segments/format_fmp4_internal.h"
#include "hub/streaming/unit.h"
#include "platform/codecs/av1.h"
#include "platform/codecs/dts.h"
#include "platform/codecs/frame_headers.h"
#include "platform/codecs/g711.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/h265.h"
#include "platform/codecs/mpeg4audio.h"

namespace tamblo::segments::fmp4 {
namespace {

namespace mp4 = platform::mp4;
namespace codecs = platform::codecs;
namespace format = platform::rtsp::format;
using UnitPtr = std::shared_ptr<const streaming::unit::Unit>;

// Parameter sets used until the stream supplies its own.
const mp4::Bytes kH264SPS = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27,
                             0xe5, 0x84, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00,
                             0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};
const mp4::Bytes kH264PPS = {0x08, 0x06, 0x07, 0x08};
const mp4::Bytes kH265VPS = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x02, 0x20,
                             0x00, 0x00, 0x03, 0x00, 0xb0, 0x00, 0x00, 0x03,
                             0x00, 0x00, 0x03, 0x00, 0x7b, 0x18, 0xb0, 0x24};
const mp4::Bytes kH265SPS = {
    0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0xb0, 0x00, 0x00, 0x03, 0x00, 0x00,
    0x03, 0x00, 0x7b, 0xa0, 0x07, 0x82, 0x00, 0x88, 0x7d, 0xb6, 0x71, 0x8b, 0x92, 0x44, 0x80,
    0x53, 0x88, 0x88, 0x92, 0xcf, 0x24, 0xa6, 0x92, 0x72, 0xc9, 0x12, 0x49, 0x22, 0xdc, 0x91,
    0xaa, 0x48, 0xfc, 0xa2, 0x23, 0xff, 0x00, 0x01, 0x00, 0x01, 0x6a, 0x02, 0x02, 0x02, 0x01};
const mp4::Bytes kH265PPS = {0x44, 0x01, 0xc0, 0x25, 0x2f, 0x05, 0x32, 0x40};

// n clock units as a capture-time offset, in whole nanoseconds.
Duration ClockOffset(int64_t n, int64_t clock_rate) {
  // Guards the division below: without a positive rate the offset is zero, so samples keep the
  // capture time of their unit.
  if (clock_rate <= 0) return Duration(0);
  // Whole seconds are split off first so that the multiplication by 1e9 acts on a remainder
  // smaller than the clock rate and does not overflow for a large n. With n = 72000 at 48000 Hz
  // this gives 1 s plus 24000 * 1e9 / 48000 = 500,000,000 ns, so 1.5 s.
  return std::chrono::seconds(n / clock_rate) +
         Duration((n % clock_rate) * 1'000'000'000 / clock_rate);
}

// Gives presentation time minus decode time as a signed 32-bit value, in the same clock units as
// its inputs: pts 9000 with dts 3000 gives 6000. A difference outside that range is an error,
// because a narrowing cast would silently change the presentation time.
Result<int32_t> PTSOffset(int64_t pts, int64_t dts) {
  const int64_t off = pts - dts;
  if (off < std::numeric_limits<int32_t>::min() || off > std::numeric_limits<int32_t>::max()) {
    return errors::Errorf("PTS offset out of range ({})", off);
  }
  return static_cast<int32_t>(off);
}

// Replaces stored with nalu when they differ; true when it did.
bool Replace(mp4::Bytes& stored, const mp4::Bytes& nalu) {
  // Streams commonly repeat their parameter sets. Returning false for identical bytes keeps the
  // callers from reporting a codec update for each repetition.
  if (stored == nalu) return false;
  stored = nalu;
  return true;
}

// The shared read callback of H.264 and H.265.
template <class UnitT, class CodecT>
class H26xReader {
 public:
  // Both pointers are stored as they are and not owned, so the writer and the track must outlive
  // the reader.
  H26xReader(Writer* f, Track* t) : f_(f), t_(t) {}

  // Stores new parameter sets, waits for the first random-access unit, then derives a decode time
  // for each unit and writes it as one sample. Units that arrive before that random-access unit
  // are dropped without an error, though their parameter sets are kept.
  Status operator()(const UnitPtr& u) {
    const auto* unit = UnitAs<UnitT>(u.get());
    if (unit == nullptr || unit->au.empty()) return OkStatus();
    // Must run before the start check: the reorder depth and frame interval below are read from
    // the stored SPS, which may have arrived in this very unit.
    for (const auto& nalu : unit->au) {
      if (UpdateParams(nalu)) f_->CodecUpdated();
    }
    if (!dts_) {
      // Decoding cannot begin at a picture that refers to earlier ones, so the track opens with a
      // random-access unit.
      if (!RandomAccess(unit->au)) return OkStatus();
      // On failure dts_ stays empty and the error goes to the caller, so a later random-access
      // unit would go through this setup again.
      TAMBLO_ASSIGN_OR_RETURN(uint32_t depth, ReorderDepth());
      // The depth tells the extractor how far pictures may be reordered. Where the SPS yields no
      // frame interval, as in the H.265 branch, the extractor's default is used.
      dts_.emplace(depth, FrameInterval().value_or(codecs::DTSExtractor::kDefaultFrameInterval));
    }
    TAMBLO_ASSIGN_OR_RETURN(int64_t dts, dts_->Extract(unit->pts));
    // The track is timed by dts, and the sample carries the distance from there to pts, which is
    // how reordered pictures get their display time back.
    TAMBLO_ASSIGN_OR_RETURN(int32_t offset, PTSOffset(unit->pts, dts));
    // The sample views the unit's NAL units and keeps the unit until its fragment is written.
    TAMBLO_ASSIGN_OR_RETURN(mp4::Sample sample, NewSample(unit->au, offset, u));
    return t_->Write(Sample{std::move(sample), dts, unit->ntp});
  }

 private:
  // std::get throws if the variant holds another codec, so CodecT must be the type AddTrack passed
  // to make for this track.
  CodecT& codec() { return std::get<CodecT>(t_->init.codec); }

  // Stores nalu if it is a parameter set whose bytes differ from the stored one, and returns true
  // just in that case. Other NAL units and empty ones leave the codec untouched.
  bool UpdateParams(const mp4::Bytes& nalu) {
    if (nalu.empty()) return false;
    if constexpr (std::is_same_v<CodecT, mp4::CodecH264>) {
      // The H.264 type is the low five bits of the first byte: 0x67 & 0x1F = 7, an SPS.
      switch (static_cast<codecs::h264::NALUType>(nalu[0] & 0x1F)) {
        case codecs::h264::NALUType::kSPS:
          return Replace(codec().sps, nalu);
        case codecs::h264::NALUType::kPPS:
          return Replace(codec().pps, nalu);
        default:
          return false;
      }
    } else {
      // H.265 has a two-byte header with the type in bits 1 to 6 of the first byte, hence the
      // shift: 0x42 >> 1 = 33, an SPS.
      switch (static_cast<codecs::h265::NALUType>((nalu[0] >> 1) & 0x3F)) {
        case codecs::h265::NALUType::kVPS:
          return Replace(codec().vps, nalu);
        case codecs::h265::NALUType::kSPS:
          return Replace(codec().sps, nalu);
        case codecs::h265::NALUType::kPPS:
          return Replace(codec().pps, nalu);
        default:
          return false;
      }
    }
  }
  static bool RandomAccess(const std::vector<mp4::Bytes>& au) {
    if constexpr (std::is_same_v<CodecT, mp4::CodecH264>) {
      return codecs::h264::ContainsRandomAccess(au);
    } else {
      return codecs::h265::ContainsRandomAccess(au);
    }
  }
  Result<uint32_t> ReorderDepth() {
    if constexpr (std::is_same_v<CodecT, mp4::CodecH264>) {
      return codecs::h264::ReorderDepth(codec().sps);
    } else {
      return codecs::h265::ReorderDepth(codec().sps);
    }
  }
  std::optional<int64_t> FrameInterval() {
    if constexpr (std::is_same_v<CodecT, mp4::CodecH264>) {
      return codecs::h264::FrameInterval(codec().sps);
    } else {
      // No interval is derived for H.265, which makes the caller fall back to the extractor's
      // default.
      return std::nullopt;
    }
  }
  // The owner is the unit that au belongs to. It is handed to the sample because the sample refers
  // to the unit's bytes.
  static Result<mp4::Sample> NewSample(const std::vector<mp4::Bytes>& au, int32_t offset,
                                       std::shared_ptr<const void> owner) {
    if constexpr (std::is_same_v<CodecT, mp4::CodecH264>) {
      return mp4::NewH264Sample(au, offset, std::move(owner));
    } else {
      return mp4::NewH265Sample(au, offset, std::move(owner));
    }
  }

  Writer* const f_;
  Track* const t_;
  std::optional<codecs::DTSExtractor> dts_;  // made at the first random-access unit
};

// Writes one sample per access unit. The unit carries a single pts, so later access units are
// placed by counting samples from it, and their capture times are shifted by the same amount.
Status WriteMPEG4Audio(Track* t, int64_t clock_rate, const UnitPtr& u) {
  const auto* unit = UnitAs<streaming::unit::MPEG4Audio>(u.get());
  if (unit == nullptr) return OkStatus();
  int64_t i = 0;
  for (const auto& au : unit->aus) {
    // The index is multiplied before it is incremented, so the first access unit has n = 0 and
    // keeps the unit's own pts and capture time.
    const int64_t n = int64_t{codecs::mpeg4audio::kSamplesPerAccessUnit} * i++;
    Sample s{.sample = {.payload = au},
             .dts = unit->pts + n,
             .ntp = unit->ntp + ClockOffset(n, clock_rate)};
    TAMBLO_RETURN_IF_ERROR(t->Write(std::move(s)));
  }
  return OkStatus();
}

// Opus packets may differ in length, so the decode time is a running sum of packet durations and
// not an index times a constant.
Status WriteOpus(Track* t, int64_t clock_rate, const UnitPtr& u) {
  const auto* unit = UnitAs<streaming::unit::Opus>(u.get());
  if (unit == nullptr) return OkStatus();
  int64_t dts = unit->pts;
  for (const auto& packet : unit->packets) {
    Sample s{.sample = {.payload = packet},
             .dts = dts,
             .ntp = unit->ntp + ClockOffset(dts - unit->pts, clock_rate)};
    // Advances the time for the next packet; s already holds the time of this one. A packet whose
    // duration comes out as 0 leaves the next packet at the same dts.
    dts += OpusPacketDuration(packet);
    TAMBLO_RETURN_IF_ERROR(t->Write(std::move(s)));
  }
  return OkStatus();
}

// Stands in the track from AddTrack until a frame brings a configuration of its own, which
// MPEGVideoReader then puts in its place.
const mp4::Bytes kMPEG1VideoConfig = {0x00, 0x00, 0x01, 0xb3, 0x78, 0x04, 0x38, 0x35,
                                      0xff, 0xff, 0xe0, 0x18, 0x00, 0x00, 0x01, 0xb5,
                                      0x14, 0x4a, 0x00, 0x01, 0x00, 0x00};
const mp4::Bytes kMPEG4VideoConfig = {
    0x00, 0x00, 0x01, 0xb0, 0x01, 0x00, 0x00, 0x01, 0xb5, 0x89, 0x13, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x01, 0x20, 0x00, 0xc4, 0x8d, 0x88, 0x00, 0xf5, 0x3c, 0x04, 0x87, 0x14, 0x63, 0x00, 0x00,
    0x01, 0xb2, 0x4c, 0x61, 0x76, 0x63, 0x35, 0x38, 0x2e, 0x31, 0x33, 0x34, 0x2e, 0x31, 0x30, 0x30};

// The offset of the start code 00 00 01 <code> in data at or after from, or npos.
size_t FindStartCode(const mp4::Bytes& data, uint8_t code, size_t from) {
  // Written as i + 4 <= size because size - 4 would wrap around for data shorter than four bytes.
  // Short data, or a from beyond the end, skips the loop and yields npos.
  for (size_t i = from; i + 4 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == code) return i;
  }
  return std::string::npos;
}

// MPEG-4 part 2 video and MPEG-1/2 video: frames as they are; a frame with the random-access
// start code (group of VOP / group of pictures) is a sync sample and can begin the track; a
// frame that begins with the configuration start code carries a new configuration in front.
template <class UnitT, class CodecT>
class MPEGVideoReader {
 public:
  // The two codes are the last byte of the start codes to look for. b_frame_error is kept as a
  // pointer, so it must point to text that outlives the reader; AddTrack passes string literals.
  MPEGVideoReader(Writer* f, Track* t, uint8_t config_code, uint8_t random_access_code,
                  const char* b_frame_error)
      : f_(f),
        t_(t),
        config_code_(config_code),
        random_access_code_(random_access_code),
        b_frame_error_(b_frame_error) {}

  // Picks up a leading configuration, waits for the first random-access frame, then writes frames
  // with dts equal to pts. That equality holds only for frames arriving in display order, so a pts
  // that goes backwards ends in an error.
  Status operator()(const UnitPtr& u) {
    const auto* unit = UnitAs<UnitT>(u.get());
    if (unit == nullptr || unit->frame.empty()) return OkStatus();
    const mp4::Bytes& frame = unit->frame;
    const bool random_access = FindStartCode(frame, random_access_code_, 0) != std::string::npos;
    // Zero means that the frame starts with the configuration; the same start code further inside
    // the frame is ignored.
    if (FindStartCode(frame, config_code_, 0) == 0) {
      // The configuration reaches up to the random-access start code. The search begins at 4 to
      // pass the configuration's own start code. If that second code is absent, the end is unknown
      // and the stored configuration stays.
      const size_t end = FindStartCode(frame, random_access_code_, 4);
      if (end != std::string::npos) {
        // With the random-access start code at offset 22, bytes 0 to 21 are copied. The frame
        // itself is left whole, so the sample still contains its configuration.
        mp4::Bytes config(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(end));
        if (Replace(std::get<CodecT>(t_->init.codec).config, config)) f_->CodecUpdated();
      }
    }
    // The configuration is handled before this check, so the codec is current by the time the
    // first sample is written. The pts comparison is skipped for that first frame, as there is no
    // earlier one.
    if (!started_) {
      if (!random_access) return OkStatus();
      started_ = true;
    } else if (unit->pts < prev_pts_) {
      return errors::New(b_frame_error_);
    }
    prev_pts_ = unit->pts;
    return t_->Write(Sample{.sample = {.is_non_sync = !random_access, .payload = frame},
                            .dts = unit->pts,
                            .ntp = unit->ntp});
  }

 private:
  Writer* const f_;
  Track* const t_;
  const uint8_t config_code_;
  const uint8_t random_access_code_;
  const char* const b_frame_error_;
  bool started_ = false;
  // Has a meaning only once started_ is true.
  int64_t prev_pts_ = 0;
};

// Takes the picture size from the first non-empty frame and then writes frames as they come. There
// is no wait for a starting frame, since a JPEG image decodes without reference to others. The
// parsed flag belongs to the closure made in AddTrack and so lasts across calls.
Status WriteMJPEG(Writer* f, Track* t, bool& parsed, const UnitPtr& u) {
  const auto* unit = UnitAs<streaming::unit::MJPEG>(u.get());
  if (unit == nullptr || unit->frame.empty()) return OkStatus();
  if (!parsed) {
    parsed = true;
    TAMBLO_ASSIGN_OR_RETURN(JPEGSize size, JPEGExtractSize(unit->frame));
    auto& c = std::get<mp4::CodecMJPEG>(t->init.codec);
    // Compares with the size AddTrack filled in, so a stream that happens to have that size causes
    // no codec update.
    if (c.width != size.width || c.height != size.height) {
      c.width = size.width;
      c.height = size.height;
      f->CodecUpdated();
    }
  }
  return t->Write(Sample{.sample = {.payload = unit->frame}, .dts = unit->pts, .ntp = unit->ntp});
}

// Reads the header of each frame, takes the codec parameters from key frames and drops what comes
// before the first key frame. A header that does not parse is returned as an error, even before
// the track has started.
Status WriteVP9(Writer* f, Track* t, bool& started, const UnitPtr& u) {
  const auto* unit = UnitAs<streaming::unit::VP9>(u.get());
  if (unit == nullptr || unit->frame.empty()) return OkStatus();
  TAMBLO_ASSIGN_OR_RETURN(auto h, codecs::vp9::ParseFrameHeader(unit->frame));
  // Checked at each key frame and not just the first, because a VP9 stream may change its size or
  // format there.
  if (h.key_frame) {
    auto& c = std::get<mp4::CodecVP9>(t->init.codec);
    const mp4::CodecVP9 now{.width = h.width,
                            .height = h.height,
                            .profile = h.profile,
                            .bit_depth = h.bit_depth,
                            .chroma_subsampling = h.ChromaSubsampling(),
                            .color_range = h.color_range};
    if (c.width != now.width || c.height != now.height || c.profile != now.profile ||
        c.bit_depth != now.bit_depth || c.chroma_subsampling != now.chroma_subsampling ||
        c.color_range != now.color_range) {
      c = now;
      f->CodecUpdated();
    }
  }
  // Comes after the codec update, so the key frame that opens the track is written with its own
  // parameters already in place.
  if (!started) {
    if (!h.key_frame) return OkStatus();
    started = true;
  }
  return t->Write(Sample{.sample = {.is_non_sync = !h.key_frame, .payload = unit->frame},
                         .dts = unit->pts,
                         .ntp = unit->ntp});
}

// Writes one sample per frame and places it by the durations of the frames before it in the unit.
// The sample rate and channel count of the track come from the first frame parsed.
Status WriteMPEG1Audio(Writer* f, Track* t, bool& parsed, const UnitPtr& u) {
  const auto* unit = UnitAs<streaming::unit::MPEG1Audio>(u.get());
  if (unit == nullptr) return OkStatus();
  int64_t dts = unit->pts;
  for (const auto& frame : unit->frames) {
    TAMBLO_ASSIGN_OR_RETURN(auto h, codecs::mpeg1audio::ParseFrameHeader(frame));
    if (!parsed) {
      parsed = true;
      auto& c = std::get<mp4::CodecMPEG1Audio>(t->init.codec);
      // Mode 3 is single channel; stereo, joint stereo and dual channel all carry two.
      const uint32_t channels = h.channel_mode == 3 ? 1 : 2;
      if (c.sample_rate != h.sample_rate || c.channel_count != channels) {
        c.sample_rate = h.sample_rate;
        c.channel_count = channels;
        f->CodecUpdated();
      }
    }
    TAMBLO_RETURN_IF_ERROR(
        t->Write(Sample{.sample = {.payload = frame}, .dts = dts, .ntp = unit->ntp}));
    // Converts the frame's length from samples to the 90000 Hz time scale AddTrack sets for this
    // codec: 1152 samples at 48000 Hz become 1152 * 90000 / 48000 = 2160. The rate is read from
    // each frame's own header.
    dts += int64_t{h.SampleCount()} * 90000 / h.sample_rate;
  }
  return OkStatus();
}

// Both headers of each frame are parsed, so a malformed frame is reported wherever it occurs,
// while the codec parameters are taken from the first frame alone.
Status WriteAC3(Writer* f, Track* t, bool& parsed, int64_t clock_rate, const UnitPtr& u) {
  const auto* unit = UnitAs<streaming::unit::AC3>(u.get());
  if (unit == nullptr) return OkStatus();
  int64_t i = 0;
  for (const auto& frame : unit->frames) {
    auto sync = codecs::ac3::ParseSyncInfo(frame);
    if (!sync) return errors::Errorf("invalid AC-3 frame: {}", sync.error());
    // The bit stream information follows the five bytes of sync information: sync word, CRC and
    // the byte with fscod and frmsizecod.
    auto bsi = codecs::ac3::ParseBSI(codecs::ByteView(frame).subspan(5));
    if (!bsi) return errors::Errorf("invalid AC-3 frame: {}", bsi.error());
    if (!parsed) {
      parsed = true;
      auto& c = std::get<mp4::CodecAC3>(t->init.codec);
      const mp4::CodecAC3 now{.sample_rate = sync->SampleRate(),
                              .channel_count = bsi->ChannelCount(),
                              .fscod = sync->fscod,
                              .bsid = bsi->bsid,
                              .bsmod = bsi->bsmod,
                              .acmod = bsi->acmod,
                              .lfeon = bsi->lfeon,
                              .bit_rate_code = static_cast<uint8_t>(sync->frmsizecod >> 1)};
      if (c.sample_rate != now.sample_rate || c.channel_count != now.channel_count ||
          c.fscod != now.fscod || c.bsid != now.bsid || c.bsmod != now.bsmod ||
          c.acmod != now.acmod || c.lfeon != now.lfeon || c.bit_rate_code != now.bit_rate_code) {
        c = now;
        f->CodecUpdated();
      }
    }
    // An AC-3 frame holds six blocks of 256 samples, 1536 in total. The third frame of a unit
    // therefore has n = 3072, which is 64 ms at 48000 Hz.
    const int64_t n = 1536 * i++;
    TAMBLO_RETURN_IF_ERROR(t->Write(Sample{.sample = {.payload = frame},
                                           .dts = unit->pts + n,
                                           .ntp = unit->ntp + ClockOffset(n, clock_rate)}));
  }
  return OkStatus();
}

// The AV1 case in AddTrack takes no sequence header from the format, so the track begins with this
// one until WriteAV1 meets one in the stream.
const mp4::Bytes kAV1SequenceHeader = {0x08, 0x00, 0x00, 0x00, 0x42, 0xa7,
                                       0xbf, 0xe4, 0x60, 0x0d, 0x00, 0x40};

// Looks through the OBUs of a temporal unit for sequence headers, then writes the whole unit as
// one sample. An OBU header that does not parse fails the unit before anything of it is written.
Status WriteAV1(Writer* f, Track* t, bool& started, const UnitPtr& u) {
  const auto* unit = UnitAs<streaming::unit::AV1>(u.get());
  if (unit == nullptr || unit->tu.empty()) return OkStatus();
  bool has_sequence_header = false;
  for (const auto& obu : unit->tu) {
    TAMBLO_ASSIGN_OR_RETURN(auto h, codecs::av1::ParseOBUHeader(obu));
    if (h.type != codecs::av1::kOBUSequenceHeader) continue;
    has_sequence_header = true;
    if (Replace(std::get<mp4::CodecAV1>(t->init.codec).sequence_header, obu)) f->CodecUpdated();
  }
  // The track begins with the first unit that carries a sequence header, as a decoder cannot
  // interpret frames without one. Earlier units are dropped.
  if (!started) {
    if (!has_sequence_header) return OkStatus();
    started = true;
  }
  TAMBLO_ASSIGN_OR_RETURN(mp4::Sample sample, mp4::NewAV1Sample(unit->tu));
  return t->Write(Sample{std::move(sample), unit->pts, unit->ntp});
}

}  // namespace

// Returns the packet's length in samples at 48 kHz, read from its first byte without decoding the
// audio. An empty packet, or one lacking its frame count byte, yields 0.
int64_t OpusPacketDuration(const mp4::Bytes& packet) {
  if (packet.empty()) return 0;
  // Samples per frame, indexed by the top five bits of the first byte; five bits reach 0 to 31, so
  // the index stays inside the table. 960 is 20 ms.
  static constexpr int64_t kFrameSizes[32] = {
      480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 480, 960,
      120, 240, 480,  960,  120, 240, 480,  960,  120, 240, 480,  960,  120, 240, 480, 960};
  const int64_t frame = kFrameSizes[packet[0] >> 3];
  // The low two bits tell how the frames are packed: one frame, two of equal size, two of
  // different size, or a count in the second byte.
  switch (packet[0] & 3) {
    case 0:
      return frame;
    case 1:
    case 2:
      return 2 * frame;
    default:
      // The low six bits of the second byte hold the frame count. For the bytes 0xFF 0x03, the
      // index is 31, a frame is 960 and the result is 3 * 960 = 2880.
      return packet.size() < 2 ? 0 : frame * (packet[1] & 0x3F);
  }
}

// Walks the marker segments after the start-of-image marker until the baseline start of frame, and
// returns the size found there. Each pass consumes at least the two marker bytes, so the loop ends
// by a result or by running out of data.
Result<JPEGSize> JPEGExtractSize(codecs::ByteView image) {
  if (image.size() < 2 || image[0] != 0xFF || image[1] != 0xD8) {
    return errors::New("invalid header");
  }
  codecs::ByteView rest = image.subspan(2);
  while (true) {
    if (rest.size() < 2) return errors::New("not enough bits");
    if (rest[0] != 0xFF) return errors::New("invalid image");
    const uint8_t marker = rest[1];
    rest = rest.subspan(2);
    // Reads the length at the front of rest without consuming it. The lambda captures rest by
    // reference, so it sees the position after the marker.
    auto segment_length = [&]() -> Result<size_t> {
      if (rest.size() < 2) return errors::New("not enough bits");
      const size_t length = size_t{rest[0]} << 8 | rest[1];
      // The length counts its own two bytes, and so does rest at this point. A length of 67 thus
      // needs 67 bytes here, and a value below 2 is impossible. Both checks are needed for the
      // subspan calls that use the result.
      if (length > rest.size()) return errors::New("not enough bits");
      if (length < 2) return errors::New("invalid segment length");
      return length;
    };
    switch (marker) {
      case 0xC0: {
        TAMBLO_ASSIGN_OR_RETURN(size_t length, segment_length());
        // Removes the length field, so a segment of length 17 passes 15 bytes to the parser.
        TAMBLO_ASSIGN_OR_RETURN(auto sof,
                                codecs::jpeg::ParseStartOfFrame(rest.subspan(2, length - 2)));
        return JPEGSize{sof.width, sof.height};
      }
      // Tables, restart interval, application data and comments have no bearing on the size and
      // are stepped over as a whole.
      case 0xC4:
      case 0xDB:
      case 0xDD:
      case 0xE0:
      case 0xE1:
      case 0xE2:
      case 0xFE: {
        TAMBLO_ASSIGN_OR_RETURN(size_t length, segment_length());
        rest = rest.subspan(length);
        break;
      }
      // Compressed data follows the start of scan, so walking by segments cannot go on from here.
      case 0xDA:
        return errors::New("SOF not found");
      // Other start-of-frame types also end up here, among them 0xC2 for progressive images.
      default:
        return errors::Errorf("unknown marker: 0x{:02x}", marker);
    }
  }
}

// Picks the codec parameters and the read callback for a format, then registers the callback with
// the stream. Returns false if the format is not recorded; in that case tracks_ is as it was
// before and no reader is added.
bool Writer::AddTrack(const platform::rtsp::Media* media, const format::Format* fmt) {
  // IDs count from 1 in the order of acceptance. A refused format uses none up, so the next
  // accepted one gets the same number.
  const uint32_t id = static_cast<uint32_t>(tracks_.size() + 1);
  const int64_t clock_rate = fmt->ClockRate();
  mp4::InitTrack init{.id = id, .time_scale = fmt->ClockRate()};
  streaming::ReadFunc read;
  Track* track = nullptr;
  // Moves init into the new track, so a case must set time_scale beforehand and call this once.
  // The track is held by unique_ptr, which keeps the raw pointer in the callbacks valid when the
  // vector grows.
  auto make = [&](mp4::Codec codec) {
    init.codec = std::move(codec);
    tracks_.push_back(std::make_unique<Track>(this, std::move(init)));
    track = tracks_.back().get();
  };

  switch (fmt->codec()) {
    case format::Codec::kH264: {
      const auto params = static_cast<const format::H264*>(fmt)->SafeParams();
      // The sets are taken together or not at all, because a PPS refers to its SPS and a mixture
      // of the stream's and the built-in ones would not match.
      const bool known = !params.sps.empty() && !params.pps.empty();
      make(mp4::CodecH264{known ? params.sps : kH264SPS, known ? params.pps : kH264PPS});
      read = H26xReader<streaming::unit::H264, mp4::CodecH264>(this, track);
      break;
    }
    case format::Codec::kH265: {
      const auto params = static_cast<const format::H265*>(fmt)->SafeParams();
      const bool known = !params.vps.empty() && !params.sps.empty() && !params.pps.empty();
      make(mp4::CodecH265{known ? params.vps : kH265VPS, known ? params.sps : kH265SPS,
                          known ? params.pps : kH265PPS});
      read = H26xReader<streaming::unit::H265, mp4::CodecH265>(this, track);
      break;
    }
    case format::Codec::kMPEG4Audio: {
      const auto* f = static_cast<const format::MPEG4Audio*>(fmt);
      if (f->config.empty()) return false;
      auto asc = codecs::mpeg4audio::ParseAudioSpecificConfig(f->config);
      if (!asc) return false;
      // Has to precede make, which moves init away.
      init.time_scale = asc->sample_rate;
      make(mp4::CodecMPEG4Audio{
          .config = f->config,
          .sample_rate = asc->sample_rate,
          .channel_count = asc->channel_count != 0 ? asc->channel_count : f->channel_count});
      read = [track, clock_rate](const UnitPtr& u) {
        return WriteMPEG4Audio(track, clock_rate, u);
      };
      break;
    }
    case format::Codec::kOpus: {
      const auto* f = static_cast<const format::Opus*>(fmt);
      // Checked before make so that a refusal leaves no track behind. The MP4 description of Opus
      // stores the channel count in one byte.
      if (f->channel_count == 0 || f->channel_count > 255) return false;
      make(mp4::CodecOpus{.channel_count = f->channel_count});
      read = [track, clock_rate](const UnitPtr& u) { return WriteOpus(track, clock_rate, u); };
      break;
    }
    case format::Codec::kG711: {
      const auto* f = static_cast<const format::G711*>(fmt);
      const bool mu_law = f->mu_law;
      // Describes the expanded audio, not the one-byte G.711 samples: the callback below turns
      // each into 16 bits, high byte first, and the two must agree.
      make(mp4::CodecLPCM{.little_endian = false,
                          .bit_depth = 16,
                          .sample_rate = f->sample_rate,
                          .channel_count = f->channel_count});
      read = [track, mu_law](const UnitPtr& u) -> Status {
        const auto* unit = UnitAs<streaming::unit::G711>(u.get());
        if (unit == nullptr || unit->samples.empty()) return OkStatus();
        return track->Write(
            Sample{.sample = {.payload = codecs::g711::ExpandToBigEndian16(unit->samples, mu_law)},
                   .dts = unit->pts,
                   .ntp = unit->ntp});
      };
      break;
    }
    case format::Codec::kLPCM: {
      const auto* f = static_cast<const format::LPCM*>(fmt);
      // Depths other than 8, 16 and 24 bits are refused before a track exists.
      if (f->bit_depth != 8 && f->bit_depth != 16 && f->bit_depth != 24) return false;
      make(mp4::CodecLPCM{.little_endian = false,
                          .bit_depth = f->bit_depth,
                          .sample_rate = f->sample_rate,
                          .channel_count = f->channel_count});
      // Samples pass through without conversion, so their bytes are taken to be big-endian, as
      // declared above.
      read = [track](const UnitPtr& u) -> Status {
        const auto* unit = UnitAs<streaming::unit::LPCM>(u.get());
        if (unit == nullptr || unit->samples.empty()) return OkStatus();
        return track->Write(
            Sample{.sample = {.payload = unit->samples}, .dts = unit->pts, .ntp = unit->ntp});
      };
      break;
    }
    case format::Codec::kMPEG4Video: {
      auto config = static_cast<const format::MPEG4Video*>(fmt)->SafeParams();
      make(mp4::CodecMPEG4Video{config.empty() ? kMPEG4VideoConfig : config});
      read = MPEGVideoReader<streaming::unit::MPEG4Video, mp4::CodecMPEG4Video>(
          this, track, 0xB0, 0xB3, "MPEG-4 Video streams with B-frames are not supported (yet)");
      break;
    }
    case format::Codec::kMPEG1Video: {
      make(mp4::CodecMPEG1Video{kMPEG1VideoConfig});
      read = MPEGVideoReader<streaming::unit::MPEG1Video, mp4::CodecMPEG1Video>(
          this, track, 0xB3, 0xB8, "MPEG-1 Video streams with B-frames are not supported (yet)");
      break;
    }
    case format::Codec::kAV1: {
      make(mp4::CodecAV1{kAV1SequenceHeader});
      // The lambda is mutable because started lives in it as the track's own state, passed by
      // reference to WriteAV1 at each call.
      read = [this, track, started = false](const UnitPtr& u) mutable {
        return WriteAV1(this, track, started, u);
      };
      break;
    }
    case format::Codec::kMJPEG: {
      // Initial size until WriteMJPEG has read the first frame.
      make(mp4::CodecMJPEG{800, 600});
      read = [this, track, parsed = false](const UnitPtr& u) mutable {
        return WriteMJPEG(this, track, parsed, u);
      };
      break;
    }
    case format::Codec::kVP9: {
      // Initial values; WriteVP9 replaces them as a group if the first key frame differs in one of
      // the fields.
      make(mp4::CodecVP9{.width = 1280,
                         .height = 720,
                         .profile = 1,
                         .bit_depth = 8,
                         .chroma_subsampling = 1,
                         .color_range = false});
      read = [this, track, started = false](const UnitPtr& u) mutable {
        return WriteVP9(this, track, started, u);
      };
      break;
    }
    case format::Codec::kMPEG1Audio: {
      // WriteMPEG1Audio computes frame durations in this unit, so the two values must change
      // together.
      init.time_scale = 90000;
      make(mp4::CodecMPEG1Audio{32000, 2});
      read = [this, track, parsed = false](const UnitPtr& u) mutable {
        return WriteMPEG1Audio(this, track, parsed, u);
      };
      break;
    }
    case format::Codec::kAC3: {
      const auto* f = static_cast<const format::AC3*>(fmt);
      // Without a channel count in the format, six channels are assumed until the first frame
      // shows the real number.
      make(mp4::CodecAC3{.sample_rate = f->ClockRate(), .channel_count = f->channels.value_or(6)});
      read = [this, track, clock_rate, parsed = false](const UnitPtr& u) mutable {
        return WriteAC3(this, track, parsed, clock_rate, u);
      };
      break;
    }
    default:
      return false;
  }
  if (track->init.time_scale == 0) {
    // A format without a clock cannot be timed; leave it out.
    tracks_.pop_back();
    return false;
  }
  // Must come before the next statement, which moves read into the stream's reader.
  track->read = read;
  params_.stream->AddReader(params_.reader, media, fmt, std::move(read));
  return true;
}

}  // namespace tamblo::segments::fmp4
