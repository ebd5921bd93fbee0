// The MPEG-TS segment writer: every recordable track goes into one transport-stream muxer whose
// output passes through a 64 KiB write buffer pointed at the current segment's file. A file is
// created at the first flush into its segment and ends at the first random-access unit (of a
// video track, when the stream has video) at least SegmentDuration after its first unit.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fs.h"
#include "hub/logger/logger.h"
#include "hub/recording/segments/path.h"
#include "hub/recording/segments/types.h"
#include "platform/codecs/dts.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/h265.h"
#include "platform/mpegts/mpegts.h"

namespace tamblo::segments {
namespace {

namespace codecs = platform::codecs;
namespace format = platform::rtsp::format;
namespace mpegts = platform::mpegts;
namespace unit = streaming::unit;
using UnitPtr = std::shared_ptr<const unit::Unit>;

constexpr std::string_view kTag = "format_mpegts";
constexpr std::string_view kSegmentTag = "format_mpegts_segment";
constexpr size_t kBufferSize = 65536;
constexpr int64_t kSecond = 1'000'000'000;

// t in units of clock_rate as nanoseconds, and as 90 kHz units.
tamblo::Duration ToNanos(int64_t t, int64_t clock_rate) {
  return tamblo::Duration((t / clock_rate) * kSecond + (t % clock_rate) * kSecond / clock_rate);
}
int64_t To90k(int64_t t, int64_t clock_rate) {
  if (clock_rate == 90000) return t;
  return (t / clock_rate) * 90000 + (t % clock_rate) * 90000 / clock_rate;
}

bool Contains(const unit::Bytes& data, const uint8_t (&code)[4]) {
  return std::search(data.begin(), data.end(), std::begin(code), std::end(code)) != data.end();
}

class FormatMPEGTS;

// One segment file: created on the first bytes flushed into it.
class Segment {
 public:
  Segment(FormatMPEGTS* f, tamblo::Duration start_dts, Time start_ntp)
      : f_(f),
        start_dts_(start_dts),
        start_ntp_(start_ntp),
        last_flush_(start_dts),
        last_dts_(start_dts) {}
  ~Segment() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Appends bytes from the write buffer, creating the file first when needed. A failed write
  // is cut off again, so the file keeps ending after whole packets.
  Status Write(codecs::ByteView bytes);
  // Flushes the buffer into the file, closes it and reports it when it closed cleanly.
  Status Close();

  FormatMPEGTS* const f_;
  const tamblo::Duration start_dts_;  // decoding time of the first unit
  const Time start_ntp_;              // capture time of the first unit
  tamblo::Duration last_flush_;       // decoding time of the last flush
  tamblo::Duration last_dts_;         // end point so far

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;  // bytes in the file
};

class FormatMPEGTS final : public segments::Format {
 public:
  explicit FormatMPEGTS(const FormatParams& params) : params_(params) {}
  ~FormatMPEGTS() override = default;

  bool Initialize() override;
  void Close() override {
    if (!current_) return;
    (void)current_->Close();
    target_ = nullptr;
    current_.reset();
  }

  // The common step of every read callback: rotation, periodic flushes, then the muxer write.
  template <class Action>
  Status Write(tamblo::Duration d, Time ntp, bool is_video, bool random_access, Action action) {
    if (is_video) has_video_ = true;
    if (current_) {
      const bool rotate = (is_video || !has_video_) && random_access &&
                          d - current_->start_dts_ >= params_.segment_duration;
      if (!rotate) {
        if (d - current_->last_flush_ >= params_.part_duration) {
          TAMBLO_RETURN_IF_ERROR(Flush());
          current_->last_flush_ = d;
        }
        current_->last_dts_ = d;
        return action();
      }
      current_->last_dts_ = d;
      Status st = current_->Close();
      target_ = nullptr;
      current_.reset();
      TAMBLO_RETURN_IF_ERROR(st);
    }
    current_ = std::make_unique<Segment>(this, d, ntp);
    target_ = current_.get();
    muxer_->RequestTables();  // every file opens with the program tables
    return action();
  }

  // The buffered writer over the current segment. Writes are whole packets and the buffer is
  // flushed before it would overflow, so every write reaching a file is whole packets too.
  // The first error sticks: later writes and flushes return it.
  Status Buffer(codecs::ByteView bytes) {
    if (!error_) return error_;
    if (buffer_.size() + bytes.size() > kBufferSize) TAMBLO_RETURN_IF_ERROR(Flush());
    if (bytes.size() >= kBufferSize) return Forward(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return OkStatus();
  }
  Status Flush() {
    if (!error_) return error_;
    if (buffer_.empty()) return OkStatus();
    TAMBLO_RETURN_IF_ERROR(Forward(buffer_));
    buffer_.clear();
    return OkStatus();
  }

  const FormatParams params_;
  mpegts::Writer* muxer() { return muxer_.get(); }

 private:
  Status Forward(codecs::ByteView bytes) {
    Status st = target_ != nullptr ? target_->Write(bytes) : Status(errors::New("no segment"));
    if (!st) error_ = st;
    return st;
  }

  // Registers the read callback of one format; false when the codec gets no track.
  bool AddTrack(const platform::rtsp::Media* media, const format::Format* f,
                std::vector<mpegts::Codec>& codecs);

  bool has_video_ = false;
  std::unique_ptr<Segment> current_;
  Segment* target_ = nullptr;  // where the buffer is flushed to
  codecs::Bytes buffer_;
  Status error_ = OkStatus();
  std::unique_ptr<mpegts::Writer> muxer_;
};

Status Segment::Write(codecs::ByteView bytes) {
  if (fd_ < 0) {
    TAMBLO_ASSIGN_OR_RETURN(SegmentFile file,
                            CreateSegmentFile(f_->params_, start_ntp_, kSegmentTag));
    path_ = std::move(file.path);
    fd_ = file.fd;
    size_ = 0;
  }
  return fs::AppendWhole(fd_, path_, bytes.data(), bytes.size(), &size_);
}

Status Segment::Close() {
  Status flush_status = f_->Flush();
  if (fd_ < 0) return flush_status;
  logger::Debug(kSegmentTag, "closing segment {}", path_);
  const int fd = std::exchange(fd_, -1);
  Status close_status = OkStatus();
  if (::close(fd) != 0) close_status = fs::SysError("close", path_, errno);
  if (close_status) {
    const tamblo::Duration duration = last_dts_ - start_dts_;
    f_->params_.sink->SegmentCompleted(SegmentInfo{.Path = path_,
                                                   .StartTime = start_ntp_,
                                                   .EndTime = start_ntp_ + duration,
                                                   .Duration = duration});
  }
  if (!flush_status) return flush_status;
  return close_status;
}

// The read callback of H.264 and H.265: from the first random-access unit on, each access unit
// with the decoding time of the DTS extractor.
template <class UnitT, bool kH265>
class H26xCallback {
 public:
  H26xCallback(FormatMPEGTS* f, size_t track, codecs::Bytes sps)
      : f_(f), track_(track), sps_(std::move(sps)) {}

  Status operator()(const UnitPtr& u) {
    const auto* typed = UnitAs<UnitT>(u.get());
    if (typed == nullptr || typed->au.empty()) return OkStatus();
    for (const auto& nalu : typed->au) {
      if (IsSPS(nalu)) sps_ = nalu;
    }
    const bool random_access = kH265 ? codecs::h265::ContainsRandomAccess(typed->au)
                                     : codecs::h264::ContainsRandomAccess(typed->au);
    if (!dts_) {
      if (!random_access) return OkStatus();
      auto depth = kH265 ? codecs::h265::ReorderDepth(sps_) : codecs::h264::ReorderDepth(sps_);
      if (!depth) return depth.error();
      dts_.emplace(*depth);
    }
    TAMBLO_ASSIGN_OR_RETURN(int64_t dts, dts_->Extract(typed->pts));
    return f_->Write(ToNanos(dts, 90000), typed->ntp, true, random_access, [&] {
      return f_->muxer()->WriteH26x(track_, typed->pts, dts, random_access, typed->au);
    });
  }

 private:
  static bool IsSPS(const codecs::Bytes& nalu) {
    if (nalu.empty()) return false;
    return kH265 ? ((nalu[0] >> 1) & 0x3F) == 33 : (nalu[0] & 0x1F) == 7;
  }

  FormatMPEGTS* const f_;
  const size_t track_;
  codecs::Bytes sps_;  // the latest sequence parameter set, for the reorder depth
  std::optional<codecs::DTSExtractor> dts_;  // made at the first random-access unit
};

// The read callback of MPEG-4 part 2 and MPEG-1/2 video: frames in presentation order only.
template <class UnitT>
class VideoFrameCallback {
 public:
  VideoFrameCallback(FormatMPEGTS* f, size_t track, uint8_t random_access_code,
                     std::string_view error)
      : f_(f), track_(track), code_{0, 0, 1, random_access_code}, error_(error) {}

  Status operator()(const UnitPtr& u) {
    const auto* typed = UnitAs<UnitT>(u.get());
    if (typed == nullptr || typed->frame.empty()) return OkStatus();
    if (last_pts_ && typed->pts < *last_pts_) return errors::New(std::string(error_));
    last_pts_ = typed->pts;
    const bool random_access = Contains(typed->frame, code_);
    return f_->Write(ToNanos(typed->pts, 90000), typed->ntp, true, random_access, [&] {
      return f_->muxer()->WriteVideoFrame(track_, typed->pts, random_access, typed->frame);
    });
  }

 private:
  FormatMPEGTS* const f_;
  const size_t track_;
  const uint8_t code_[4];
  const std::string_view error_;
  std::optional<int64_t> last_pts_;
};

bool FormatMPEGTS::AddTrack(const platform::rtsp::Media* media, const format::Format* f,
                            std::vector<mpegts::Codec>& tracks) {
  const size_t track = tracks.size();
  const int64_t clock_rate = f->ClockRate();
  streaming::ReadFunc read;
  mpegts::Codec codec;
  switch (f->codec()) {
    case format::Codec::kH265: {
      codec.type = mpegts::CodecType::kH265;
      auto params = static_cast<const format::H265*>(f)->SafeParams();
      read = H26xCallback<unit::H265, true>(this, track, std::move(params.sps));
      break;
    }
    case format::Codec::kH264: {
      codec.type = mpegts::CodecType::kH264;
      auto params = static_cast<const format::H264*>(f)->SafeParams();
      read = H26xCallback<unit::H264, false>(this, track, std::move(params.sps));
      break;
    }
    case format::Codec::kMPEG4Video:
      codec.type = mpegts::CodecType::kMPEG4Video;
      read = VideoFrameCallback<unit::MPEG4Video>(
          this, track, 0xB3, "MPEG-4 Video streams with B-frames are not supported (yet)");
      break;
    case format::Codec::kMPEG1Video:
      codec.type = mpegts::CodecType::kMPEG1Video;
      read = VideoFrameCallback<unit::MPEG1Video>(
          this, track, 0xB8, "MPEG-1 Video streams with B-frames are not supported (yet)");
      break;
    case format::Codec::kOpus:
      if (clock_rate <= 0) return false;
      codec.type = mpegts::CodecType::kOpus;
      codec.channel_count = static_cast<int>(static_cast<const format::Opus*>(f)->channel_count);
      read = [this, track, clock_rate](const UnitPtr& u) -> Status {
        const auto* typed = UnitAs<unit::Opus>(u.get());
        if (typed == nullptr || typed->packets.empty()) return OkStatus();
        return Write(ToNanos(typed->pts, clock_rate), typed->ntp, false, true, [&] {
          return muxer_->WriteOpus(track, To90k(typed->pts, clock_rate), typed->packets);
        });
      };
      break;
    case format::Codec::kMPEG4Audio: {
      const auto* audio = static_cast<const format::MPEG4Audio*>(f);
      if (audio->config.empty()) {
        logger::Warning(kTag,
                        "skipping MPEG-4 audio track: tracks without explicit configuration are "
                        "not supported");
        return false;
      }
      if (clock_rate <= 0) return false;
      codec.type = mpegts::CodecType::kMPEG4Audio;
      codec.audio_specific_config = audio->config;
      read = [this, track, clock_rate](const UnitPtr& u) -> Status {
        const auto* typed = UnitAs<unit::MPEG4Audio>(u.get());
        if (typed == nullptr || typed->aus.empty()) return OkStatus();
        return Write(ToNanos(typed->pts, clock_rate), typed->ntp, false, true, [&] {
          return muxer_->WriteMPEG4Audio(track, To90k(typed->pts, clock_rate), typed->aus);
        });
      };
      break;
    }
    case format::Codec::kMPEG1Audio:
      codec.type = mpegts::CodecType::kMPEG1Audio;
      read = [this, track](const UnitPtr& u) -> Status {
        const auto* typed = UnitAs<unit::MPEG1Audio>(u.get());
        if (typed == nullptr || typed->frames.empty()) return OkStatus();
        return Write(ToNanos(typed->pts, 90000), typed->ntp, false, true,
                     [&] { return muxer_->WriteMPEG1Audio(track, typed->pts, typed->frames); });
      };
      break;
    case format::Codec::kAC3:
      if (clock_rate <= 0) return false;
      codec.type = mpegts::CodecType::kAC3;
      read = [this, track, clock_rate](const UnitPtr& u) -> Status {
        const auto* typed = UnitAs<unit::AC3>(u.get());
        if (typed == nullptr || typed->frames.empty()) return OkStatus();
        return Write(ToNanos(typed->pts, clock_rate), typed->ntp, false, true, [&]() -> Status {
          for (size_t i = 0; i < typed->frames.size(); ++i) {
            const int64_t pts = typed->pts + 1536 * static_cast<int64_t>(i);
            TAMBLO_RETURN_IF_ERROR(
                muxer_->WriteAC3(track, To90k(pts, clock_rate), typed->frames[i]));
          }
          return OkStatus();
        });
      };
      break;
    default:
      return false;
  }
  tracks.push_back(std::move(codec));
  params_.stream->AddReader(params_.reader, media, f, std::move(read));
  return true;
}

bool FormatMPEGTS::Initialize() {
  std::vector<mpegts::Codec> tracks;
  std::vector<const format::Format*> recorded;
  std::vector<std::pair<int, const format::Format*>> skipped;
  int number = 0;
  for (const auto& media : params_.stream->desc.medias) {
    for (const auto& f : media->formats) {
      ++number;
      if (AddTrack(media.get(), f.get(), tracks)) {
        recorded.push_back(f.get());
      } else {
        skipped.emplace_back(number, f.get());
      }
    }
  }
  if (tracks.empty()) {
    logger::Warning(kTag, "no supported tracks found, skipping recording");
    return false;
  }
  for (const auto& [n, f] : skipped) {
    logger::Warning(kTag, "skipping track {} ({})", n, CodecName(f->codec()));
  }
  buffer_.reserve(kBufferSize);
  muxer_ = std::make_unique<mpegts::Writer>(
      [this](codecs::ByteView bytes) { return Buffer(bytes); }, std::move(tracks));
  logger::Info(kTag, "recording {}", FormatsInfo(recorded));
  return true;
}

}  // namespace

std::unique_ptr<Format> NewMPEGTSFormat(const FormatParams& params) {
  return std::make_unique<FormatMPEGTS>(params);
}

}  // namespace tamblo::segments
