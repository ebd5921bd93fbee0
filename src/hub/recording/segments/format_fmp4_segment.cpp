// The fragmented MP4 writer's segments: parts, the file and the movie header fix-up.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>

#include "base/fs.h"
#include "hub/logger/logger.h"
#include "hub/recording/segments/format_fmp4_internal.h"
#include "hub/recording/segments/path.h"

namespace tamblo::segments::fmp4 {
namespace {

namespace mp4 = platform::mp4;

// Writes every byte of iov (which it consumes), at most IOV_MAX pieces a call.
Status WriteAllV(int fd, const std::string& path, std::span<iovec> iov) {
  // writev may stop anywhere. With pieces of 100, 4 and 500 bytes and 150 written, the first two
  // are dropped and the third moves on by 46, leaving 454 for the next call.
  while (!iov.empty()) {
    // writev refuses a call with more than IOV_MAX pieces.
    const size_t n = std::min<size_t>(iov.size(), IOV_MAX);
    ssize_t w = ::writev(fd, iov.data(), static_cast<int>(n));
    if (w < 0) {
      // Interrupted before any byte was written, so the same pieces are tried again.
      if (errno == EINTR) continue;
      return fs::SysError("write", path, errno);
    }
    while (!iov.empty() && static_cast<size_t>(w) >= iov.front().iov_len) {
      w -= static_cast<ssize_t>(iov.front().iov_len);
      iov = iov.subspan(1);
    }
    if (w > 0) {
      iov.front().iov_base = static_cast<uint8_t*>(iov.front().iov_base) + w;
      iov.front().iov_len -= static_cast<size_t>(w);
    }
  }
  return OkStatus();
}

// The box at at in bytes: its size and type; fails when bytes ends before its header.
struct BoxHeader {
  uint32_t size;
  // Points into the bytes given to BoxAt and is valid only as long as they are.
  std::string_view type;
};

Result<BoxHeader> BoxAt(mp4::ByteView bytes, uint64_t at) {
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (at > bytes.size() || bytes.size() - at < 8) {
    return errors::New("initialisation segment: unexpected EOF");
  }
  const uint8_t* h = bytes.data() + at;
  // Big-endian: the bytes 0, 0, 1, 4 give 260.
  return BoxHeader{uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3],
                   std::string_view(reinterpret_cast<const char*>(h + 4), 4)};
}

}  // namespace

Result<uint64_t> MovieHeaderAt(mp4::ByteView init) {
  TAMBLO_ASSIGN_OR_RETURN(BoxHeader ftyp, BoxAt(init, 0));
  if (ftyp.type != "ftyp") return errors::New("ftyp box not found");
  TAMBLO_ASSIGN_OR_RETURN(BoxHeader moov, BoxAt(init, ftyp.size));
  if (moov.type != "moov") return errors::New("moov box not found");
  // With an ftyp of 32 bytes, moov starts at 32, its first child at 40 and that child's body at
  // 48.
  const uint64_t at = uint64_t{ftyp.size} + 16;  // past the moov and mvhd box headers
  // The min turns an offset past the end into 0 bytes left instead of a wrapped, huge count.
  if (init.size() - std::min<uint64_t>(at, init.size()) < mp4::MovieHeader::kBodySize) {
    return errors::New("initialisation segment: unexpected EOF");
  }
  // The decoded header is not kept; decoding only makes a body that it rejects fail here.
  TAMBLO_RETURN_IF_ERROR(mp4::MovieHeader::Decode(init.subspan(at)));
  return at;
}

Status WriteDuration(int fd, const std::string& path, uint64_t mvhd_at, Duration d) {
  // A negative duration is written as 0, and one beyond 32 bits of milliseconds (about 49.7 days)
  // as the maximum instead of wrapping. 5 s gives 5000, the bytes 00 00 13 88.
  const int64_t ms = std::max<int64_t>(0, d.count() / 1'000'000);
  const auto duration =
      static_cast<uint32_t>(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
  // A version-0 body: version and flags, creation and modification times, time scale, then the
  // duration, each 4 bytes.
  const uint8_t field[4] = {static_cast<uint8_t>(duration >> 24),
                            static_cast<uint8_t>(duration >> 16),
                            static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)};
  constexpr uint64_t kDurationAt = 16;
  // Compared by subtracting from the limit, because adding to mvhd_at could wrap.
  if (mvhd_at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - kDurationAt) {
    return fs::SysError("write", path, EINVAL);
  }
  size_t done = 0;
  while (done < sizeof field) {
    const ssize_t w = ::pwrite(fd, field + done, sizeof field - done,
                               static_cast<off_t>(mvhd_at + kDurationAt + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fs::SysError("write", path, errno);
    }
    done += static_cast<size_t>(w);
  }
  return OkStatus();
}

// After Close the descriptor is -1 and nothing happens here. A segment dropped without Close loses
// its open part and is not reported to the sink.
Segment::~Segment() {
  if (fd_ >= 0) ::close(fd_);
}

// A part's span runs to its latest sample's start, so the sample that finds it full begins the
// next one. With a part duration of 1 s and samples every 0.5 s, those at 0, 0.5 and 1 share a
// part and 1.5 opens another.
Status Segment::Write(Track* track, mp4::Sample sample, Duration d) {
  last_dts_ = d;
  if (cur_part_ &&
      (cur_part_->Span() >= f_->params_.part_duration || cur_part_->bytes() >= Part::kMaxBytes)) {
    Status st = cur_part_->Close();
    // Dropped even when it failed: closing moves its samples out, so it cannot be written a second
    // time.
    cur_part_.reset();
    TAMBLO_RETURN_IF_ERROR(st);
  }
  if (!cur_part_) {
    // The number comes from the writer, so it runs on across segments instead of restarting with
    // each file.
    cur_part_ = std::make_unique<Part>(this, f_->next_sequence_number_++, d);
  }
  cur_part_->Write(track, std::move(sample), d);
  return OkStatus();
}

// A failed last part does not end the work: the fragments written before it are still given a
// duration, closed and reported.
Status Segment::Close() {
  Status part_status = OkStatus();
  if (cur_part_) {
    part_status = cur_part_->Close();
    cur_part_.reset();
  }
  // No part got as far as creating a file, so there is nothing to report.
  if (fd_ < 0) return part_status;

  logger::Debug("format_fmp4_segment", "closing segment {}", path_);
  // Track::Write and Writer::Close move last_dts_ on to a held-back sample's time before calling
  // this, so the last written sample's length counts too.
  const Duration duration = last_dts_ - start_dts_;
  Status duration_status = WriteDuration(fd_, path_, mvhd_at_, duration);
  // Cleared before closing, so that the destructor cannot close the same descriptor again, even if
  // close fails.
  const int fd = std::exchange(fd_, -1);
  Status close_status = OkStatus();
  if (::close(fd) != 0) close_status = fs::SysError("close", path_, errno);
  if (close_status) {
    f_->params_.sink->SegmentCompleted(SegmentInfo{.Path = path_,
                                                   .StartTime = start_ntp_,
                                                   .EndTime = start_ntp_ + duration,
                                                   .Duration = duration});
  }
  if (!part_status) return part_status;
  if (!duration_status) return duration_status;
  return close_status;
}

// Every part calls this when it closes. If the initialisation segment fails, fd_ goes back to -1
// and the next part tries with a new file.
Status Segment::EnsureFile() {
  if (fd_ >= 0) return OkStatus();
  TAMBLO_ASSIGN_OR_RETURN(SegmentFile file,
                          CreateSegmentFile(f_->params_, start_ntp_, "format_fmp4_part"));
  path_ = std::move(file.path);
  fd_ = file.fd;
  size_ = 0;

  std::vector<const mp4::InitTrack*> tracks;
  tracks.reserve(f_->tracks_.size());
  for (const auto& t : f_->tracks_) tracks.push_back(&t->init);
  auto init = mp4::EncodeInit(tracks);
  // Where the duration is fixed when the file closes, so that it is not read back for it.
  auto mvhd_at = init ? MovieHeaderAt(*init) : Result<uint64_t>(init.error());
  Status st = mvhd_at ? Append(*init) : Status(mvhd_at.error());
  if (!st) {
    ::close(std::exchange(fd_, -1));
    return st;
  }
  // An offset within the initialisation segment is also the file offset, because that segment is
  // written first.
  mvhd_at_ = *mvhd_at;
  return OkStatus();
}

Status Segment::Append(const std::vector<uint8_t>& bytes) {
  // A failed write is cut off, so that the file still ends after its last whole fragment.
  return fs::AppendWhole(fd_, path_, bytes.data(), bytes.size(), &size_);
}

Status Segment::AppendFragment(uint32_t sequence_number, std::span<const mp4::PartTrack> tracks) {
  mp4::Bytes& header = f_->fragment_header_;
  // Encoded before anything is written, so a failure here leaves the file untouched.
  TAMBLO_RETURN_IF_ERROR(mp4::EncodeFragmentHeader(sequence_number, tracks, header));
  // The 4-byte sizes of the NAL units of samples that view them in place; sized before the
  // first piece points into it.
  mp4::Bytes& sizes = f_->fragment_sizes_;
  size_t nalus = 0;
  for (const mp4::PartTrack& t : tracks) {
    for (const mp4::Sample& s : t.samples) nalus += s.nalus.size();
  }
  sizes.resize(4 * nalus);
  std::vector<iovec>& iov = f_->fragment_iov_;
  iov.clear();
  iov.push_back({header.data(), header.size()});
  // Counted apart from iov, which WriteAllV consumes.
  uint64_t n = header.size();
  // writev does not write through iov_base: the casts only meet its signature.
  auto piece = [&](const uint8_t* data, size_t len) {
    if (len == 0) return;
    iov.push_back({const_cast<uint8_t*>(data), len});
    n += len;
  };
  uint8_t* size_at = sizes.data();
  for (const mp4::PartTrack& t : tracks) {
    for (const mp4::Sample& s : t.samples) {
      // A sample without NAL units is written as its payload stands; otherwise each unit goes out
      // behind its big-endian size, 00 00 01 04 for 260 bytes.
      if (s.nalus.empty()) {
        piece(s.payload.data(), s.payload.size());
        continue;
      }
      for (mp4::ByteView nalu : s.nalus) {
        const auto len = static_cast<uint32_t>(nalu.size());
        size_at[0] = static_cast<uint8_t>(len >> 24);
        size_at[1] = static_cast<uint8_t>(len >> 16);
        size_at[2] = static_cast<uint8_t>(len >> 8);
        size_at[3] = static_cast<uint8_t>(len);
        piece(size_at, 4);
        size_at += 4;
        piece(nalu.data(), nalu.size());
      }
    }
  }
  if (Status st = WriteAllV(fd_, path_, iov); !st) {
    // Cut off like Append: the file still ends after its last whole fragment.
    (void)::ftruncate(fd_, static_cast<off_t>(size_));
    (void)::lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
    return st;
  }
  // Moved on only after a complete write; until then it marks where a failed fragment is cut off.
  size_ += n;
  return OkStatus();
}

void Part::Write(Track* track, mp4::Sample sample, Duration d) {
  auto it = part_tracks_.find(track);
  if (it == part_tracks_.end()) {
    mp4::PartTrack pt;
    pt.id = track->init.id;
    // Counted from the segment's start: 2 s in at a time scale of 90000 gives 180000. Track::Write
    // drops samples before that start, so the difference is not negative when cast.
    pt.base_time =
        static_cast<uint64_t>(DurationToUnits(d - s_->start_dts_, track->init.time_scale));
    it = part_tracks_.emplace(track, std::move(pt)).first;
    order_.push_back(track);
  }
  bytes_ += sample.size();
  it->second.samples.push_back(std::move(sample));
  // The sample's start, not its end: a part with a single sample has a span of 0.
  end_dts_ = d;
}

Status Part::Close() {
  TAMBLO_RETURN_IF_ERROR(s_->EnsureFile());
  std::vector<mp4::PartTrack> tracks;
  tracks.reserve(order_.size());
  // The samples move into this local vector, which must outlive AppendFragment because the pieces
  // it writes point into them.
  for (Track* t : order_) tracks.push_back(std::move(part_tracks_[t]));
  return s_->AppendFragment(sequence_number_, tracks);
}

}  // namespace tamblo::segments::fmp4
