// The MPEG-TS writer behind a real recorder and stream, checked by ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/recording/segments/recorder.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/nalu.h"
#include "platform/process/process.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::segments {
namespace {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;
namespace codecs = platform::codecs;
using namespace std::chrono_literals;

// 13 s of 25 fps H.264 (320x240, no B-frames) with a key frame every 2 s, as access units.
const std::vector<std::vector<codecs::Bytes>>& TestVideo() {
  // Built once, on first use, and kept for the whole run: the vector is allocated and not deleted,
  // so each test shares the same units. A failed ffmpeg run leaves an empty list cached, which is
  // why tests needing all 13 s first check for 325 units (13 x 25).
  static const auto* aus = [] {
    auto* out = new std::vector<std::vector<codecs::Bytes>>();
    testing::TempDir dir("mpegts_src");
    const std::string file = dir.Sub("video.h264");
    auto run = platform::process::Run({"/usr/bin/ffmpeg",
                                       "-v",
                                       "error",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc=size=320x240:rate=25",
                                       "-t",
                                       "13",
                                       "-c:v",
                                       "libx264",
                                       "-bf",
                                       "0",
                                       "-x264-params",
                                       "keyint=50:min-keyint=50:scenecut=0",
                                       "-pix_fmt",
                                       "yuv420p",
                                       "-f",
                                       "h264",
                                       file},
                                      60s);
    if (!run || !run->status.Success()) return out;
    const std::string data = testing::ReadFile(file);
    auto nalus = codecs::SplitAnnexB(
        codecs::ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!nalus) return out;
    for (const auto& au : codecs::h264::SplitAccessUnits(*nalus)) {
      std::vector<codecs::Bytes> copy;
      // Copied into owned buffers because the file contents in data are gone once the lambda
      // returns.
      for (const auto& nalu : au) copy.emplace_back(nalu.begin(), nalu.end());
      out->push_back(std::move(copy));
    }
    return out;
  }();
  return *aus;
}

// 13 s of mono AAC-LC at 48 kHz, as raw access units (the ADTS headers stripped).
const std::vector<codecs::Bytes>& TestAudio() {
  static const auto* aus = [] {
    auto* out = new std::vector<codecs::Bytes>();
    testing::TempDir dir("mpegts_src");
    const std::string file = dir.Sub("audio.aac");
    auto run = platform::process::Run({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=48000", "-t", "13", "-ac",
                                       "1", "-c:a", "aac", "-b:a", "64k", "-f", "adts", file},
                                      60s);
    if (!run || !run->status.Success()) return out;
    const std::string data = testing::ReadFile(file);
    const auto* b = reinterpret_cast<const uint8_t*>(data.data());
    // Walks from frame to frame. The condition guarantees the 7 bytes of the shortest header, so
    // the reads up to pos + 5 stay in range.
    for (size_t pos = 0; pos + 7 <= data.size();) {
      // The low bit of the second byte is set when no checksum follows; a frame with a checksum
      // has 2 more header bytes.
      const size_t header = (b[pos + 1] & 1) ? 7 : 9;
      // The 13-bit length is spread over three bytes and includes the header. With low bits 0,
      // then 42, then 3 in the top bits, it is 42 * 8 + 3 = 339, so 332 bytes remain after a
      // 7-byte header.
      const size_t length = ((b[pos + 3] & 3) << 11) | (b[pos + 4] << 3) | (b[pos + 5] >> 5);
      // Without the first check a length of 0 would loop forever; the second drops a frame cut off
      // at the end of the file.
      if (length <= header || pos + length > data.size()) break;
      out->emplace_back(b + pos + header, b + pos + length);
      pos += length;
    }
    return out;
  }();
  return *aus;
}

// ffprobe's "key=value" lines for one file (stream entries come once for the program and once
// for the file).
std::string Probe(const std::string& file, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error", "-of", "default=nw=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file);
  auto run = platform::process::Run(argv, 30s);
  // Failures come back as text, so the caller's comparison fails and shows the reason.
  if (!run) return "ffprobe: " + std::string(run.error().message());
  // Error output is appended, so a file that decodes with complaints does not match the expected
  // lines either.
  return run->out + run->err;
}

// A recorder on a stream with one H.264 track. Tests start it themselves with rec.Initialize(), so
// they can first prepare the folder or capture logs.
struct Fixture {
  Fixture() {
    h264 = std::make_shared<format::H264>();
    h264->payload_type = 96;
    media = std::make_shared<rtsp::Media>();
    media->type = "video";
    media->formats.push_back(h264);
    stream = std::make_shared<streaming::Stream>();
    stream->desc.medias.push_back(media);
    stream->generate_rtp_packets = true;
    // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(stream->Initialize().has_value());

    rec.PathFormat = dir.Sub("%path/%Y-%m-%d_%H-%M-%S-%f");
    rec.PathName = "hc/prof";
    rec.Format = RecordFormat::kMPEGTS;
    rec.PartDuration = 1s;
    // With a key frame every 2 s, the first one at least 5 s after a file's start comes at 6 s, so
    // full files last 6 s and not 5 s.
    rec.SegmentDuration = 5s;
    rec.Stream = stream;
    rec.SetOnSegmentCreate([this](const std::string& path) {
      std::lock_guard lock(mu);
      created.push_back(path);
    });
    rec.SetOnSegmentComplete([this](const SegmentInfo& info) {
      {
        // The inner scope releases the lock before the notification, so a woken waiter can take it
        // at once.
        std::lock_guard lock(mu);
        completed.push_back(info);
      }
      cv.notify_all();
    });
  }
  ~Fixture() {
    // The recorder goes first, while the stream it reads from is still open.
    rec.Close();
    stream->Close();
  }

  // Writes access units [from, to) of the test video at 25 fps.
  void Write(size_t from, size_t to) {
    const auto& aus = TestVideo();
    for (size_t i = from; i < to && i < aus.size(); ++i) {
      auto u = std::make_shared<streaming::unit::H264>();
      // 90000 / 25 = 3600 ticks per frame, matching the 40 ms step of the capture time: unit 50
      // has pts 180000 and start + 2 s.
      u->pts = 3600 * static_cast<int64_t>(i);
      u->ntp = start + 40ms * i;
      u->au = aus[i];
      stream->WriteUnit(media.get(), h264.get(), std::move(u));
    }
  }
  // Waits until the recorder's reader has taken every unit written so far.
  bool WaitConsumed() {
    // Gives up after 400 x 50 ms = 20 s, so a stalled reader fails the test instead of hanging it.
    for (int i = 0; i < 400; ++i) {
      if (stream->BytesSent() == stream->BytesReceived()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool WaitCompleted(size_t n) {
    std::unique_lock lock(mu);
    // The predicate is checked under the lock before waiting, so segments completed before the
    // call count too.
    return cv.wait_for(lock, 20s, [&] { return completed.size() >= n; });
  }

  testing::TempDir dir{"mpegts_rec"};
  std::shared_ptr<format::H264> h264;
  std::shared_ptr<rtsp::Media> media;
  std::shared_ptr<streaming::Stream> stream;
  // 2025-03-07 13:05:09 UTC, which the file names show as 14-05-09 in the CET zone.
  const Time start = Time(std::chrono::seconds(1741352709));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> created;    // guarded by mu
  std::vector<SegmentInfo> completed;  // guarded by mu
  // Declared last so that it is destroyed first: its callbacks use the mutex, the condition
  // variable and both lists above.
  Recorder rec;
};

// Key frames are at units 0, 50, 100 and so on. Units 50 and 100 come 2 s and 4 s into the first
// file, too early; unit 150 at 6 s starts the second file and unit 300 the third.
TEST(MPEGTSWriterTest, RotatesAtKeyFramesAndEachFileDecodesFromItsStart) {
  ASSERT_EQ(TestVideo().size(), 325u);
  // File names use local time, so the zone is pinned. In this notation the number is the offset
  // west of UTC, so -1 means one hour ahead.
  testing::ScopedTimeZone zone("CET-1");
  testing::LogCapture logs;
  Fixture f;
  f.rec.Initialize();
  EXPECT_TRUE(logs.Has("format_mpegts", "recording 1 track (H264)")) << logs.Dump();
  f.Write(0, 325);
  // Everything must be consumed before Close, or the last file's frame count would depend on
  // timing.
  ASSERT_TRUE(f.WaitConsumed());
  f.rec.Close();

  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.completed.size(), 3u);
  EXPECT_EQ(f.created.size(), 3u);
  // A rotated file ends at the decoding time of the key frame that closes it, hence a full 6 s.
  // The last has no successor and ends at its own last unit: 324 * 40 ms - 12 s = 960 ms.
  const tamblo::Duration want_durations[] = {6s, 6s, 960ms};
  const int want_frames[] = {150, 150, 25};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SegmentInfo& s = f.completed[i];
    EXPECT_EQ(s.Path, f.created[i]);
    EXPECT_EQ(s.StartTime, f.start + 6s * i);
    EXPECT_EQ(s.Duration, want_durations[i]);
    EXPECT_EQ(s.EndTime, s.StartTime + s.Duration);
    ASSERT_TRUE(std::filesystem::exists(s.Path));
    // A transport-stream packet is 188 bytes, so a remainder would mean a packet was cut.
    EXPECT_EQ(std::filesystem::file_size(s.Path) % 188, 0u);
    const std::string want =
        "codec_name=h264\nwidth=320\nheight=240\nnb_read_frames=" + std::to_string(want_frames[i]) +
        "\n";
    // Counting makes ffprobe decode the file, so the number covers frames that can be read without
    // the previous file.
    EXPECT_EQ(Probe(s.Path, {"-count_frames", "-select_streams", "v:0", "-show_entries",
                             "stream=codec_name,width,height,nb_read_frames"}),
              want + want);
    // The interval limits reading to the first packet, so this checks that the file opens with a
    // key frame.
    EXPECT_EQ(Probe(s.Path, {"-select_streams", "v:0", "-show_entries", "frame=key_frame",
                             "-read_intervals", "%+#1"}),
              "key_frame=1\n");
  }
  // Named after the local capture time of the first unit (CET: UTC + 1 h).
  EXPECT_EQ(f.completed[0].Path, f.dir.Sub("hc/prof/2025-03-07_14-05-09-000000.ts"));
}

TEST(MPEGTSWriterTest, CloseBeforeTheFirstFlushStillWritesAndReportsTheFile) {
  Fixture f;
  f.rec.Initialize();
  f.Write(0, 10);  // 0.4 s: below the part duration and the buffer size
  ASSERT_TRUE(f.WaitConsumed());
  {
    // No flush has happened, so no file exists yet. The lock must be released before Close, whose
    // callbacks take the same mutex.
    std::lock_guard lock(f.mu);
    EXPECT_TRUE(f.created.empty());
  }
  f.rec.Close();
  std::lock_guard lock(f.mu);
  ASSERT_EQ(f.completed.size(), 1u);
  // The distance from the first unit to the last, 9 * 40 ms; the last frame's own display time is
  // not counted.
  EXPECT_EQ(f.completed[0].Duration, 360ms);
  EXPECT_EQ(Probe(f.completed[0].Path, {"-count_frames", "-select_streams", "v:0", "-show_entries",
                                        "stream=nb_read_frames"}),
            "nb_read_frames=10\nnb_read_frames=10\n");
}

TEST(MPEGTSWriterTest, UnwritableFolderIsLoggedAndRecordingResumesOnceItIsFixed) {
  testing::LogCapture logs;
  Fixture f;
  // A file where the stream's folder should be.
  const std::string blocker = f.dir.Sub("hc");
  testing::WriteFile(blocker, "x");
  f.rec.Initialize();
  f.Write(0, 50);  // the 1 s flush creates the file: fails
  for (int i = 0; i < 100 && !logs.HasSubstring("recorder_instance", blocker); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(logs.HasSubstring("recorder_instance", blocker)) << logs.Dump();
  {
    // The write error sticks, so closing the segment does not try the file again. With no file
    // open, the segment returns before reporting completion.
    std::lock_guard lock(f.mu);
    EXPECT_TRUE(f.created.empty());
    EXPECT_TRUE(f.completed.empty());
  }

  // The stream keeps running; the next instance records once the folder can be made.
  std::filesystem::remove(blocker);
  // Each instance logs this line once when its tracks are set up, so the count tells how many have
  // started.
  auto instances = [&] {
    int n = 0;
    for (const auto& line : logs.Lines()) n += line.message == "recording 1 track (H264)";
    return n;
  };
  // The second instance must be reading before more units are written, or it could miss the key
  // frame at 2 s and start later.
  for (int i = 0; i < 200 && instances() < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(instances(), 2) << logs.Dump();
  // Counted from the start at 2 s, the key frames at 4 s and 6 s are only 2 s and 4 s in; the one
  // at 8 s reaches 6 s and rotates.
  f.Write(50, 201);  // from the key frame at 2 s to the one at 8 s, which rotates
  ASSERT_TRUE(f.WaitCompleted(1));
  f.rec.Close();
  std::lock_guard lock(f.mu);
  // The second file holds just unit 200, written out when the recorder closes.
  ASSERT_EQ(f.completed.size(), 2u);
  EXPECT_EQ(f.completed[0].StartTime, f.start + 2s);
  EXPECT_EQ(f.completed[0].Duration, 6s);
}

TEST(MPEGTSWriterTest, FullDiskIsLoggedAndTheInstanceRestarts) {
  testing::ScopedTimeZone zone("CET-1");
  testing::LogCapture logs;
  Fixture f;
  // The first segment's file is a link to a device that is always full.
  std::filesystem::create_directories(f.dir.Sub("hc/prof"));
  // The name must equal the one derived from the first unit's capture time, so the recorder opens
  // the link. Opening works and the failure comes with the write.
  std::filesystem::create_symlink("/dev/full", f.dir.Sub("hc/prof/2025-03-07_14-05-09-000000.ts"));
  f.rec.Initialize();
  f.Write(0, 50);
  auto count = [&](std::string_view message) {
    int n = 0;
    for (const auto& line : logs.Lines()) n += line.message == message;
    return n;
  };
  for (int i = 0; i < 200 && count("recording 1 track (H264)") < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(count("recording 1 track (H264)"), 2) << logs.Dump();
  // The message names the path the recorder opened, not the device behind the link.
  EXPECT_TRUE(logs.Has(
      "recorder_instance",
      "write " + f.dir.Sub("hc/prof/2025-03-07_14-05-09-000000.ts") + ": No space left on device"))
      << logs.Dump();
}

// Audio units are all marked as random access, so only the rule that video decides once it has
// been seen keeps them from ending a file.
TEST(MPEGTSWriterTest, AudioBesideVideoNeverRotatesAFile) {
  const auto& video = TestVideo();
  const auto& audio = TestAudio();
  ASSERT_EQ(video.size(), 325u);
  // 13 s * 48000 / 1024 gives about 609 access units.
  ASSERT_GT(audio.size(), 600u);

  // The stream gets RTP packets as from a camera: H.264 packetised, AAC in RFC 3640 packets.
  auto h264 = std::make_shared<format::H264>();
  h264->payload_type = 96;
  auto aac = std::make_shared<format::MPEG4Audio>();
  aac->payload_type = 97;
  aac->clock_rate = 48000;
  aac->config = {0x11, 0x88};  // AAC-LC, 48 kHz, mono
  // The size and index fields together make one 16-bit header per access unit, which the packets
  // below build by hand.
  aac->size_length = 13;
  aac->index_length = 3;
  aac->index_delta_length = 3;
  auto vmedia = std::make_shared<rtsp::Media>();
  vmedia->type = "video";
  vmedia->formats.push_back(h264);
  auto amedia = std::make_shared<rtsp::Media>();
  amedia->type = "audio";
  amedia->formats.push_back(aac);
  auto stream = std::make_shared<streaming::Stream>();
  stream->desc.medias = {vmedia, amedia};
  // The loop below pushes all 13 s without pausing, so the queue has to hold whatever the reader
  // has not yet taken.
  stream->write_queue_size = 2048;
  ASSERT_TRUE(stream->Initialize().has_value());

  testing::TempDir dir("mpegts_av");
  testing::LogCapture logs;
  std::mutex mu;
  std::vector<SegmentInfo> completed;
  {
    // The recorder lives in its own scope so that it is gone before the stream is closed.
    Recorder rec;
    rec.PathFormat = dir.Sub("%Y-%m-%d_%H-%M-%S-%f");
    rec.Format = RecordFormat::kMPEGTS;
    rec.PartDuration = 1s;
    rec.SegmentDuration = 5s;
    rec.Stream = stream;
    rec.SetOnSegmentComplete([&](const SegmentInfo& info) {
      std::lock_guard lock(mu);
      completed.push_back(info);
    });
    rec.Initialize();
    EXPECT_TRUE(logs.Has("format_mpegts", "recording 2 tracks (H264, MPEG-4 Audio)"))
        << logs.Dump();

    platform::rtsp::rtph264::Encoder encoder;
    ASSERT_TRUE(encoder.Init());
    const Time start = Time(std::chrono::seconds(1741352709));
    uint16_t audio_seq = 0;
    size_t v = 0, a = 0;
    // Times are compared by cross-multiplying, which avoids rounding. For v = 1 (40 ms) and a = 1
    // (21.3 ms), 172800000 > 92160000, so audio goes first; at a = 2 the right side is 184320000
    // and video follows. Once one list runs out, the other is written to its end.
    while (v < video.size() || a < audio.size()) {
      // In time order; video first on a tie. Audio times: 1024 samples of 48 kHz each.
      const bool write_video =
          a >= audio.size() || (v < video.size() && v * 3600 * 48000 <= a * 1024 * 90000);
      if (write_video) {
        const int64_t pts = 3600 * static_cast<int64_t>(v);
        auto pkts = encoder.Encode(video[v]);
        ASSERT_TRUE(pkts.has_value());
        for (auto& pkt : *pkts) {
          // Packets of one access unit share its timestamp.
          pkt.timestamp = static_cast<uint32_t>(pts);
          stream->WriteRTPPacket(vmedia.get(), h264.get(), pkt, start + 40ms * v, pts);
        }
        ++v;
      } else {
        const int64_t pts = 1024 * static_cast<int64_t>(a);
        const codecs::Bytes& au = audio[a];
        rtsp::RtpPacket pkt;
        pkt.payload_type = 97;
        pkt.marker = true;
        pkt.sequence_number = audio_seq++;
        pkt.timestamp = static_cast<uint32_t>(pts);
        pkt.ssrc = 0x1234;
        // First the length of the header section in bits, 16, then the size in the upper 13 bits
        // with index 0. A size of 300 gives 300 >> 5 = 9 and 12 << 3 = 96, so 0x09 0x60.
        pkt.payload = {0x00, 0x10, static_cast<uint8_t>(au.size() >> 5),
                       static_cast<uint8_t>((au.size() & 0x1F) << 3)};
        pkt.payload.insert(pkt.payload.end(), au.begin(), au.end());
        stream->WriteRTPPacket(amedia.get(), aac.get(), pkt, start + pts * 1s / 48000, pts);
        ++a;
      }
    }
    for (int i = 0; i < 400 && stream->BytesSent() != stream->BytesReceived(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    rec.Close();
  }
  stream->Close();

  std::lock_guard lock(mu);
  ASSERT_EQ(completed.size(), 3u) << logs.Dump();
  EXPECT_EQ(completed[0].Duration, 6s);  // audio in between never ended a file
  EXPECT_EQ(completed[1].Duration, 6s);
  for (const SegmentInfo& s : completed) {
    SCOPED_TRACE(s.Path);
    // Tracks are numbered in the order of the stream's medias, so video comes before audio, and
    // the pair is listed twice.
    EXPECT_EQ(Probe(s.Path, {"-show_entries", "stream=codec_name"}),
              "codec_name=h264\ncodec_name=aac\ncodec_name=h264\ncodec_name=aac\n");
    EXPECT_EQ(Probe(s.Path, {"-select_streams", "v:0", "-show_entries", "frame=key_frame",
                             "-read_intervals", "%+#1"}),
              "key_frame=1\n");
    const std::string audio_frames = Probe(s.Path, {"-count_frames", "-select_streams", "a:0",
                                                    "-show_entries", "stream=nb_read_frames"});
    // The exact count depends on where the cut falls between audio units, so only a valid,
    // non-zero answer is required. The prefix check keeps an ffprobe error from passing as one.
    EXPECT_TRUE(audio_frames.starts_with("nb_read_frames=")) << audio_frames;
    EXPECT_NE(audio_frames, "nb_read_frames=0\nnb_read_frames=0\n");
  }
}

TEST(MPEGTSWriterTest, TracksAndTheirWarnings) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<format::Format>> formats;
    std::vector<std::string> want;  // warning and info lines of "format_mpegts", in order
  };
  auto aac_without_config = [] {
    auto f = std::make_shared<format::MPEG4Audio>();
    f->clock_rate = 48000;
    return f;
  };
  // Numbers count every format from 1, skipped ones included. The reason for a skipped AAC track
  // is logged while tracks are added, the numbered lines only afterwards; with no usable track at
  // all, setup stops before those, so G.711 alone gives a single line.
  const Case cases[] = {
      {"AAC without configuration beside H.264",
       {std::make_shared<format::H264>(), aac_without_config()},
       {"skipping MPEG-4 audio track: tracks without explicit configuration are not supported",
        "skipping track 2 (MPEG-4 Audio)", "recording 1 track (H264)"}},
      {"G.711 only",
       {std::make_shared<format::G711>()},
       {"no supported tracks found, skipping recording"}},
      {"mixed",
       {std::make_shared<format::H265>(), std::make_shared<format::G711>(),
        std::make_shared<format::Opus>(), std::make_shared<format::AC3>()},
       {"skipping track 2 (G711)", "recording 3 tracks (H265, Opus, AC-3)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<streaming::Stream>();
    uint8_t pt = 96;
    for (const auto& f : c.formats) {
      f->payload_type = pt++;
      // The type stays "video" even for audio formats, as the writer chooses tracks by codec
      // alone.
      auto media = std::make_shared<rtsp::Media>();
      media->type = "video";
      media->formats.push_back(f);
      stream->desc.medias.push_back(media);
    }
    ASSERT_TRUE(stream->Initialize().has_value());
    testing::LogCapture logs;
    {
      Recorder rec;
      // The folder is never needed: no unit is written, and a file is created only when bytes are
      // flushed.
      rec.PathFormat = "/nonexistent/%Y";
      rec.Format = RecordFormat::kMPEGTS;
      rec.Stream = stream;
      rec.Initialize();
      rec.Close();
    }
    stream->Close();
    std::vector<std::string> got;
    for (const auto& line : logs.Lines()) {
      // Lines of the recorder itself carry other tags and are left out.
      if (line.tag == "format_mpegts") got.push_back(line.message);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tamblo::segments
