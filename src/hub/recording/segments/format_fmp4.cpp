// The fragmented MP4 segment writer: tracks, held-back samples and segment rotation.
#include <limits>

#include "hub/logger/logger.h"
#include "hub/recording/segments/format_fmp4_internal.h"
#include "hub/recording/segments/types.h"

namespace tamblo::segments {
namespace fmp4 {

namespace {
constexpr int64_t kSecond = 1'000'000'000;
}  // namespace

Result<Duration> UnitsToDuration(int64_t v, int64_t time_scale) {
  if (time_scale <= 0) return errors::New("invalid time scale");
  const int64_t whole = v / time_scale;
  if (whole > std::numeric_limits<int64_t>::max() / kSecond - 1 ||
      whole < std::numeric_limits<int64_t>::min() / kSecond + 1) {
    return errors::Errorf("timestamp out of range ({})", v);
  }
  // (v mod time_scale) * 1e9 stays below 2^63 for any 32-bit time scale.
  return Duration(whole * kSecond + (v % time_scale) * kSecond / time_scale);
}

int64_t DurationToUnits(Duration d, int64_t time_scale) {
  const int64_t ns = d.count();
  return time_scale * (ns / kSecond) + time_scale * (ns % kSecond) / kSecond;
}

Status Track::Write(Sample sample) {
  Writer& f = *f_;
  const bool video = platform::mp4::IsVideo(init.codec);
  if (video) f.has_video_ = true;

  std::optional<Sample> prev = std::exchange(next_sample, std::move(sample));
  if (!prev) return OkStatus();
  Sample& p = *prev;
  const Sample& s = *next_sample;

  // A sample's duration is the distance to its successor; one that would not be a rising 32-bit
  // span (a clock that jumped back, a gap of many hours) ends the instance instead of writing a
  // wrapped duration.
  if (s.dts < p.dts || s.dts - p.dts > std::numeric_limits<uint32_t>::max()) {
    return errors::Errorf("track {}: timestamp jumped from {} to {}", init.id, p.dts, s.dts);
  }
  p.sample.duration = static_cast<uint32_t>(s.dts - p.dts);
  TAMBLO_ASSIGN_OR_RETURN(Duration d, UnitsToDuration(p.dts, init.time_scale));

  bool write = true;
  if (need_sync) {
    if (p.sample.is_non_sync) {
      write = false;
    } else {
      need_sync = false;
    }
  }
  if (write) {
    if (!f.current_segment_) {
      TAMBLO_ASSIGN_OR_RETURN(bool opened, f.OpenSegment(video, d, p.ntp));
      // Before the key frame that begins the next file: not written anywhere.
      if (!opened || d < f.current_segment_->start_dts_) return OkStatus();
      TAMBLO_RETURN_IF_ERROR(f.current_segment_->Write(this, std::move(p.sample), d));
    } else if (d < f.current_segment_->start_dts_) {
      // Before the start of a segment another track began: not written anywhere.
      return OkStatus();
    } else {
      TAMBLO_RETURN_IF_ERROR(f.current_segment_->Write(this, std::move(p.sample), d));
    }
  }

  // Rotation at the new sample: with video present only a video sync sample can begin a file.
  if (!f.current_segment_ || (f.has_video_ && !video) || s.sample.is_non_sync) return OkStatus();
  TAMBLO_ASSIGN_OR_RETURN(Duration sd, UnitsToDuration(s.dts, init.time_scale));
  if (sd - f.current_segment_->start_dts_ < f.params_.segment_duration) return OkStatus();
  f.current_segment_->last_dts_ = sd;
  Status st = f.current_segment_->Close();
  f.current_segment_ = std::make_unique<Segment>(&f, sd, s.ntp);
  return st;
}

Writer::~Writer() = default;

Result<bool> Writer::OpenSegment(bool video, Duration d, Time ntp) {
  if (video || !has_video_) {
    current_segment_ = std::make_unique<Segment>(this, d, ntp);
    return true;
  }
  // Another track's sample while a video key frame is still held back (its successor, which
  // gives it a duration, has not come yet): the file begins at that key frame.
  for (const auto& t : tracks_) {
    if (!platform::mp4::IsVideo(t->init.codec) || !t->next_sample ||
        t->next_sample->sample.is_non_sync) {
      continue;
    }
    TAMBLO_ASSIGN_OR_RETURN(Duration key, UnitsToDuration(t->next_sample->dts, t->init.time_scale));
    current_segment_ = std::make_unique<Segment>(this, key, t->next_sample->ntp);
    return true;
  }
  return false;
}

void Writer::CodecUpdated() {
  if (!current_segment_ || current_segment_->fd_ < 0) return;
  (void)current_segment_->Close();
  current_segment_.reset();
  for (auto& t : tracks_) {
    if (platform::mp4::IsVideo(t->init.codec)) t->need_sync = true;
  }
}

void Writer::Close() {
  if (!current_segment_) return;
  for (auto& t : tracks_) {
    if (!t->next_sample) continue;
    auto d = UnitsToDuration(t->next_sample->dts, t->init.time_scale);
    if (d && *d > current_segment_->last_dts_) current_segment_->last_dts_ = *d;
  }
  (void)current_segment_->Close();
  current_segment_.reset();
}

bool Writer::Initialize() {
  std::vector<const platform::rtsp::format::Format*> recorded;
  for (const auto& media : params_.stream->desc.medias) {
    for (const auto& format : media->formats) {
      if (AddTrack(media.get(), format.get())) recorded.push_back(format.get());
    }
  }
  if (recorded.empty()) {
    logger::Warning("format_fmp4", "no supported tracks found, skipping recording");
    return false;
  }
  int n = 0;
  for (const auto& media : params_.stream->desc.medias) {
    for (const auto& format : media->formats) {
      ++n;
      if (std::find(recorded.begin(), recorded.end(), format.get()) == recorded.end()) {
        logger::Warning("format_fmp4", "skipping track {} ({})", n, CodecName(format->codec()));
      }
    }
  }
  logger::Info("format_fmp4", "recording {}", FormatsInfo(recorded));
  return true;
}

}  // namespace fmp4

std::unique_ptr<Format> NewFMP4Format(const FormatParams& params) {
  return std::make_unique<fmp4::Writer>(params);
}

}  // namespace tamblo::segments
