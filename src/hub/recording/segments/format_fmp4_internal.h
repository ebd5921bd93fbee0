// The fragmented MP4 writer's parts, shared by its source files (format_fmp4*.cpp) and its
// test; nothing outside this folder uses them.
//
// One Writer per recording instance holds the tracks (one per recordable format, in the order
// of the stream description), the current segment and the fragment numbering. Every sample of
// every track goes through Track::Write, which holds one sample back per track (a sample's
// duration is the distance to its successor), opens and rotates segments, and hands samples to
// the segment; the segment gathers them into parts of about the part duration, each written to
// the file as one fragment. The file of a segment is created when its first part is complete.
// Everything runs on the stream's reader task, and Close after that task ended: no locks.
#pragma once

#include <sys/uio.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "hub/recording/segments/types.h"
#include "hub/streaming/stream.h"
#include "platform/mp4/mp4.h"

namespace tamblo::segments::fmp4 {

// Track units to nanoseconds and back, in integers, truncating. Fails when the time does not fit.
Result<Duration> UnitsToDuration(int64_t v, int64_t time_scale);
int64_t DurationToUnits(Duration d, int64_t time_scale);

// The offset of the movie header's body in init, an initialisation segment that must start with
// "ftyp" followed by "moov" whose first child is a version-0 "mvhd".
Result<uint64_t> MovieHeaderAt(platform::mp4::ByteView init);

// Rewrites the duration (milliseconds, truncated) of the movie header whose body is at mvhd_at
// (MovieHeaderAt of the file's initialisation segment) in the fMP4 file open on fd, without
// reading the file or moving its offset; fd must not be in append mode (where a positioned
// write appends). path only names the file in errors.
Status WriteDuration(int fd, const std::string& path, uint64_t mvhd_at, Duration d);

// The picture size of a JPEG image, from its baseline start-of-frame segment.
struct JPEGSize {
  int width = 0;
  int height = 0;
};
Result<JPEGSize> JPEGExtractSize(platform::codecs::ByteView image);

// The length of an Opus packet in 48 kHz samples (RFC 6716, 3.1); 0 for an empty one.
int64_t OpusPacketDuration(const std::vector<uint8_t>& packet);

class Writer;
class Segment;

// A sample with its decoding time (track units) and capture time.
struct Sample {
  platform::mp4::Sample sample;
  int64_t dts = 0;
  Time ntp;
};

class Track {
 public:
  Track(Writer* f, platform::mp4::InitTrack init) : f_(f), init(std::move(init)) {}

  // The entry point of every read callback once it has built a sample.
  Status Write(Sample sample);

  // Writer is the owner; init.codec is changed in place by the read callbacks.
  Writer* const f_;
  platform::mp4::InitTrack init;
  std::optional<Sample> next_sample;  // held back until its successor arrives
  // The read callback registered with the stream for this track (kept so that tests can feed
  // units of codecs the stream cannot packetise).
  streaming::ReadFunc read;
  // Set when a codec update closed the segment: samples of this video track are dropped until
  // its next sync sample, so that the next file begins with a picture that can be decoded.
  bool need_sync = false;
};

class Part {
 public:
  Part(Segment* s, uint32_t sequence_number, Duration start_dts)
      : s_(s), sequence_number_(sequence_number), start_dts_(start_dts), end_dts_(start_dts) {}

  // Writes the part to the segment's file, creating the file first when it has none.
  Status Close();
  // Adds a sample of track at time d.
  void Write(Track* track, platform::mp4::Sample sample, Duration d);
  Duration Span() const { return end_dts_ - start_dts_; }
  // Payload bytes gathered so far.
  uint64_t bytes() const { return bytes_; }

  // A part is written once it holds this much even when its samples span less than the part
  // duration (timestamps that stand still must not grow it without bound).
  static constexpr uint64_t kMaxBytes = 64 << 20;

 private:
  Segment* const s_;
  const uint32_t sequence_number_;
  const Duration start_dts_;
  Duration end_dts_;
  uint64_t bytes_ = 0;
  std::vector<Track*> order_;  // part tracks in the order of their first sample
  std::map<Track*, platform::mp4::PartTrack> part_tracks_;
};

class Segment {
 public:
  Segment(Writer* f, Duration start_dts, Time start_ntp)
      : f_(f), start_dts_(start_dts), start_ntp_(start_ntp), last_dts_(start_dts) {}
  ~Segment();

  // Adds a sample of track at time d (nanoseconds), closing the open part first when it spans
  // the part duration.
  Status Write(Track* track, platform::mp4::Sample sample, Duration d);
  // Writes the open part, fixes the duration, closes the file and reports it when that closed
  // cleanly; returns the first error.
  Status Close();

  // Creates the file and writes the initialisation segment when there is no file yet.
  Status EnsureFile();
  // Appends bytes to the file; on failure the file is cut back to its previous length.
  Status Append(const std::vector<uint8_t>& bytes);
  // Appends the fragment of tracks, its samples written from where they lie; on failure the file
  // is cut back to its previous length.
  Status AppendFragment(uint32_t sequence_number, std::span<const platform::mp4::PartTrack> tracks);

  Writer* const f_;
  const Duration start_dts_;
  const Time start_ntp_;
  Duration last_dts_;
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<Part> cur_part_;
  uint64_t size_ = 0;     // bytes in the file so far
  uint64_t mvhd_at_ = 0;  // the movie header's body in the file, for its duration
};

class Writer final : public Format {
 public:
  explicit Writer(const FormatParams& params) : params_(params) {}
  ~Writer() override;

  void Close() override;
  bool Initialize() override;

  // Called by the read callbacks after they changed a track's codec parameters.
  void CodecUpdated();
  // Opens the next segment for a sample at d (capture time ntp) of a video track or not. With
  // video present, a file begins only at a video key frame: the sample of another track opens
  // it at the key frame a video track holds back, and none (false) when no track holds one.
  Result<bool> OpenSegment(bool video, Duration d, Time ntp);

  const FormatParams params_;
  std::vector<std::unique_ptr<Track>> tracks_;
  bool has_video_ = false;
  std::unique_ptr<Segment> current_segment_;
  uint32_t next_sequence_number_ = 0;
  // Reused by every fragment of every segment: the fragment's boxes, the sizes of
  // NAL units written in place, and the pieces to write.
  platform::mp4::Bytes fragment_header_;
  platform::mp4::Bytes fragment_sizes_;
  std::vector<iovec> fragment_iov_;

 private:
  // Makes the track and the read callback of one format; false when the codec is not recorded.
  bool AddTrack(const platform::rtsp::Media* media, const platform::rtsp::format::Format* format);
};

}  // namespace tamblo::segments::fmp4
