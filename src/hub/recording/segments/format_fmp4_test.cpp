#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hub/recording/segments/format_fmp4_internal.h"
#include "hub/recording/segments/path.h"
#include "hub/recording/segments/types.h"
#include "hub/recording/segments/video_test_util.h"
#include "hub/streaming/stream.h"
#include "platform/process/process.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::segments {
namespace {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;
namespace process = platform::process;
using namespace std::chrono_literals;
namespace mp4 = platform::mp4;
using Bytes = std::vector<uint8_t>;

// The bytes of a string, viewed.
mp4::ByteView AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const Time kStart = Time(std::chrono::seconds(1741356309)) + 123456us;

using test_video::AccessUnit;
using test_video::Encode;
using test_video::RunTool;

Duration ClockDuration(int64_t n, int64_t rate) {
  return std::chrono::seconds(n / rate) + Duration((n % rate) * 1'000'000'000 / rate);
}

class Sink final : public SegmentSink {
 public:
  void SegmentCreated(const std::string& path) override {
    std::lock_guard lock(mu_);
    created_.push_back(path);
  }
  void SegmentCompleted(const SegmentInfo& info) override {
    std::lock_guard lock(mu_);
    completed_.push_back(info);
  }
  std::vector<std::string> created() const {
    std::lock_guard lock(mu_);
    return created_;
  }
  std::vector<SegmentInfo> completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> created_;
  std::vector<SegmentInfo> completed_;
};

// A stream of one H.264 or H.265 video format, read by the fMP4 writer under test.
class Recording {
 public:
  Recording(bool h265, std::string path_format, Duration segment_duration = 5s) {
    if (h265) {
      format_ = std::make_shared<format::H265>();
    } else {
      format_ = std::make_shared<format::H264>();
    }
    format_->payload_type = 96;
    media_ = std::make_shared<rtsp::Media>();
    media_->type = "video";
    media_->formats.push_back(format_);
    stream_.desc.medias.push_back(media_);
    stream_.generate_rtp_packets = true;
    EXPECT_TRUE(stream_.Initialize());
    writer_ = NewFMP4Format(FormatParams{.stream = &stream_,
                                         .reader = this,
                                         .path_format = std::move(path_format),
                                         .part_duration = 1s,
                                         .segment_duration = segment_duration,
                                         .sink = &sink_});
    h265_ = h265;
  }
  ~Recording() {
    if (started_) stream_.RemoveReader(this);
    stream_.Close();
  }

  bool Start() {
    if (!writer_->Initialize()) return false;
    stream_.StartReader(this);
    started_ = true;
    return true;
  }
  // Writes the access unit with capture time kStart + pts.
  void Write(const AccessUnit& au, int64_t pts_shift = 0) {
    const int64_t pts = au.pts + pts_shift;
    const Time ntp = kStart + std::chrono::microseconds(pts * 100 / 9);
    if (h265_) {
      auto u = std::make_shared<streaming::unit::H265>();
      u->au = au.nalus;
      u->pts = pts;
      u->ntp = ntp;
      stream_.WriteUnit(media_.get(), format_.get(), std::move(u));
    } else {
      auto u = std::make_shared<streaming::unit::H264>();
      u->au = au.nalus;
      u->pts = pts;
      u->ntp = ntp;
      stream_.WriteUnit(media_.get(), format_.get(), std::move(u));
    }
  }
  // Writes units at a pace the reader's ring of 512 keeps up with.
  void WriteAll(const std::vector<AccessUnit>& aus, size_t from = 0, size_t to = SIZE_MAX) {
    for (size_t i = from; i < std::min(to, aus.size()); ++i) {
      Write(aus[i]);
      if (i % 200 == 199) std::this_thread::sleep_for(200ms);
    }
  }
  // Waits until the reader has handled every unit written so far and returns the error that
  // ended it. The stream shows no idle reader, so this writes a key frame from far before the
  // others: the writer refuses it, which can only happen after every earlier unit.
  std::optional<Error> Drain(const AccessUnit& key) {
    Write(key, -100 * 90000);
    return ReaderError();
  }
  // The error that ended the reader; none when it did not end within 30 s.
  std::optional<Error> ReaderError() {
    auto q = stream_.ReaderError(this);
    if (!q) return std::nullopt;
    Error err = errors::New("");
    if (q->ReceiveFor(&err, 30s) != RecvStatus::kOk) return std::nullopt;
    return err;
  }
  void Close() {
    stream_.RemoveReader(this);
    started_ = false;
    writer_->Close();
  }

  Sink sink_;

 private:
  bool h265_ = false;
  std::shared_ptr<format::Format> format_;
  std::shared_ptr<rtsp::Media> media_;
  streaming::Stream stream_;
  std::unique_ptr<Format> writer_;
  bool started_ = false;
};

nlohmann::json Probe(const std::string& file) {
  auto out = RunTool({"ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format",
                      "-count_frames", file});
  EXPECT_TRUE(out) << out.error();
  if (!out) return {};
  EXPECT_EQ(out->err, "") << file;
  return nlohmann::json::parse(out->out);
}

void ExpectDecodes(const std::string& file, bool h265) {
  auto out = RunTool({"gst-launch-1.0", "-q", "filesrc", "location=" + file, "!", "qtdemux", "!",
                      h265 ? "h265parse" : "h264parse", "!", h265 ? "avdec_h265" : "avdec_h264",
                      "!", "fakesink"});
  EXPECT_TRUE(out) << out.error();
}

// The movie header's duration field, read from the file.
uint32_t MovieDuration(const std::string& file) {
  const std::string data = testing::ReadFile(file);
  auto u32 = [&](size_t at) {
    return uint32_t{uint8_t(data[at])} << 24 | uint32_t{uint8_t(data[at + 1])} << 16 |
           uint32_t{uint8_t(data[at + 2])} << 8 | uint8_t(data[at + 3]);
  };
  if (data.size() < 64) return 0;
  const uint32_t ftyp = u32(0);
  EXPECT_EQ(data.substr(ftyp + 4, 4), "moov");
  EXPECT_EQ(data.substr(ftyp + 12, 4), "mvhd");
  EXPECT_EQ(u32(ftyp + 16 + 12), 1000u);  // timescale
  return u32(ftyp + 16 + 16);
}

class FMP4WriterTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"fmp4_test"};
  std::string Pattern() const { return dir_.Sub("cam/%Y-%m-%d_%H-%M-%S-%f.mp4"); }
  // The writer's settings used throughout: 1 s parts, 5 s segments, files under Pattern().
  FormatParams Params(streaming::Stream* stream, streaming::Reader reader, Sink* sink) const {
    return {.stream = stream,
            .reader = reader,
            .path_format = Pattern(),
            .part_duration = 1s,
            .segment_duration = 5s,
            .sink = sink};
  }
};

struct RotationCase {
  std::string name;
  bool h265;
  int b_frames;
};

class FMP4RotationTest : public FMP4WriterTest,
                         public ::testing::WithParamInterface<RotationCase> {};

// 13 s at 25 fps with a key frame every second and a segment duration of 5 s: files of 5, 5
// and 3 s, each starting with a key frame, reported with their times, readable by ffprobe and
// GStreamer.
TEST_P(FMP4RotationTest, RotatesAtKeyFramesAndWritesReadableFiles) {
  const RotationCase& c = GetParam();
  auto aus = Encode(dir_.path().string(), c.h265 ? "h265" : "h264", 13, "640x360", c.b_frames);
  ASSERT_TRUE(aus) << aus.error();
  ASSERT_EQ(aus->size(), 325u);

  testing::LogCapture log;
  Recording rec(c.h265, Pattern());
  ASSERT_TRUE(rec.Start());
  EXPECT_TRUE(
      log.Has("format_fmp4", c.h265 ? "recording 1 track (H265)" : "recording 1 track (H264)"))
      << log.Dump();
  rec.WriteAll(*aus);
  ASSERT_TRUE(rec.Drain(aus->front()));
  EXPECT_EQ(rec.sink_.completed().size(), 2u);  // rotated at 5 s and 10 s
  rec.Close();

  const auto done = rec.sink_.completed();
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(rec.sink_.created().size(), 3u);
  // With reordered pictures every decoding time lies one frame earlier than without.
  const Time first = kStart + (c.b_frames > 0 ? 40ms : 0ms);
  const Time starts[] = {first, first + 5s, first + 10s};
  for (size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE(done[i].Path);
    EXPECT_EQ(done[i].Path, rec.sink_.created()[i]);
    EXPECT_EQ(done[i].StartTime, starts[i]);
    EXPECT_EQ(done[i].Path, (Path{.SegmentStart = starts[i]}.Encode(Pattern())));
    EXPECT_EQ(done[i].EndTime, done[i].StartTime + done[i].Duration);
    // The last file runs to the held-back sample at close.
    const Duration want = i < 2 ? Duration(5s) : Duration(2960ms);
    EXPECT_EQ(done[i].Duration, want);
    EXPECT_EQ(MovieDuration(done[i].Path),
              std::chrono::duration_cast<std::chrono::milliseconds>(want).count());

    auto probe = Probe(done[i].Path);
    ASSERT_EQ(probe["streams"].size(), 1u);
    const auto& s = probe["streams"][0];
    EXPECT_EQ(s["codec_name"], c.h265 ? "hevc" : "h264");
    EXPECT_EQ(s["width"], 640);
    EXPECT_EQ(s["height"], 360);
    // 125 frames per full file; the last holds 74 (the 75th is held back at close).
    EXPECT_EQ(s["nb_read_frames"], i < 2 ? "125" : "74");
    ExpectDecodes(done[i].Path, c.h265);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, FMP4RotationTest,
                         ::testing::Values(RotationCase{"H264", false, 0},
                                           RotationCase{"H264BFrames", false, 2},
                                           RotationCase{"H265", true, 0}),
                         [](const auto& info) { return info.param.name; });

// Closing before the track released a sample writes nothing; closing inside the first part
// still writes and reports the file.
TEST_F(FMP4WriterTest, CloseEarly) {
  auto aus = Encode(dir_.path().string(), "h264", 1);
  ASSERT_TRUE(aus) << aus.error();
  {
    Recording rec(false, Pattern());
    ASSERT_TRUE(rec.Start());
    rec.Write((*aus)[0]);
    ASSERT_TRUE(rec.Drain((*aus)[0]));
    rec.Close();
    EXPECT_TRUE(rec.sink_.created().empty());
    EXPECT_TRUE(rec.sink_.completed().empty());
  }
  {
    Recording rec(false, Pattern());
    ASSERT_TRUE(rec.Start());
    rec.WriteAll(*aus, 0, 10);  // 0.4 s
    ASSERT_TRUE(rec.Drain((*aus)[0]));
    rec.Close();
    const auto done = rec.sink_.completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].Duration, 360ms);  // to the held-back tenth picture
    EXPECT_EQ(Probe(done[0].Path)["streams"][0]["nb_read_frames"], "9");
  }
}

// Units before the first key frame are not recorded: the first file starts with the key frame.
TEST_F(FMP4WriterTest, StartsAtFirstKeyFrame) {
  auto aus = Encode(dir_.path().string(), "h264", 3);
  ASSERT_TRUE(aus) << aus.error();
  Recording rec(false, Pattern());
  ASSERT_TRUE(rec.Start());
  rec.WriteAll(*aus, 10);  // starts mid-GOP; the next key frame is picture 25
  ASSERT_TRUE(rec.Drain((*aus)[0]));
  rec.Close();
  const auto done = rec.sink_.completed();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].StartTime, kStart + 1s);
  EXPECT_EQ(Probe(done[0].Path)["streams"][0]["nb_read_frames"], "49");
  ExpectDecodes(done[0].Path, false);
}

// 3 s of H.264 at 640 x 360 followed by 3 s at 320 x 180 in one stream of access units: new
// parameter sets arrive with the key frame at 3 s.
Result<std::vector<AccessUnit>> EncodeResolutionChange(const std::string& dir) {
  TAMBLO_ASSIGN_OR_RETURN(std::vector<AccessUnit> aus, Encode(dir, "h264", 3, "640x360"));
  TAMBLO_ASSIGN_OR_RETURN(std::vector<AccessUnit> small, Encode(dir, "h264", 3, "320x180"));
  for (AccessUnit& au : small) {
    au.pts += 75 * 3600;
    aus.push_back(std::move(au));
  }
  return aus;
}

// New parameter sets (the camera changed its resolution) close the open file; the next file
// carries them and begins with the key frame that brought them.
TEST_F(FMP4WriterTest, ParameterChangeStartsNewFile) {
  auto changed = EncodeResolutionChange(dir_.path().string());
  ASSERT_TRUE(changed) << changed.error();
  const std::vector<AccessUnit>& aus = *changed;
  Recording rec(false, Pattern(), 60s);
  ASSERT_TRUE(rec.Start());
  rec.WriteAll(aus);
  ASSERT_TRUE(rec.Drain(aus.front()));
  rec.Close();
  const auto done = rec.sink_.completed();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].StartTime, kStart + 3s);
  const int widths[] = {640, 320};
  const char* frames[] = {"74", "74"};
  for (size_t i = 0; i < 2; ++i) {
    auto probe = Probe(done[i].Path);
    EXPECT_EQ(probe["streams"][0]["width"], widths[i]);
    EXPECT_EQ(probe["streams"][0]["nb_read_frames"], frames[i]) << i;
    ExpectDecodes(done[i].Path, false);
  }
}

// A folder that cannot be made fails the read callback; the file finished before stays whole
// and nothing is reported for the segment without a file.
TEST_F(FMP4WriterTest, FolderThatCannotBeMadeFailsWithoutHarmingEarlierFiles) {
  auto aus = Encode(dir_.path().string(), "h264", 8);
  ASSERT_TRUE(aus) << aus.error();
  const std::string pattern = dir_.Sub("cam/%Y-%m-%d_%H-%M-%S-%f/segment.mp4");
  // Where the second segment's folder would go, a file is in the way.
  const std::string second =
      std::filesystem::path(Path{.SegmentStart = kStart + 5s}.Encode(pattern)).parent_path();
  std::filesystem::create_directories(std::filesystem::path(second).parent_path());
  testing::WriteFile(second, "in the way");

  Recording rec(false, pattern);
  ASSERT_TRUE(rec.Start());
  rec.WriteAll(*aus);
  auto err = rec.ReaderError();
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find(second), std::string::npos) << err->message();
  rec.Close();

  const auto done = rec.sink_.completed();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(rec.sink_.created().size(), 1u);
  EXPECT_EQ(done[0].Duration, 5s);
  EXPECT_EQ(Probe(done[0].Path)["streams"][0]["nb_read_frames"], "125");
  ExpectDecodes(done[0].Path, false);
  EXPECT_EQ(testing::ReadFile(second), "in the way");
}

// A full disk fails the read callback with the system's error; the file is reported created
// but never completed.
TEST_F(FMP4WriterTest, FullDiskFails) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto aus = Encode(dir_.path().string(), "h264", 2);
  ASSERT_TRUE(aus) << aus.error();
  Recording rec(false, "/dev/full");
  ASSERT_TRUE(rec.Start());
  rec.WriteAll(*aus);
  auto err = rec.ReaderError();
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("write /dev/full: No space left on device"), std::string::npos)
      << err->message();
  rec.Close();
  EXPECT_EQ(rec.sink_.created(), std::vector<std::string>{"/dev/full"});
  EXPECT_TRUE(rec.sink_.completed().empty());
}

TEST_F(FMP4WriterTest, TracksPerCodec) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<format::Format>> formats;
    bool records;
    std::vector<std::string> warnings;
    std::string info;
  };
  auto aac = [](Bytes config) {
    auto f = std::make_shared<format::MPEG4Audio>();
    f->clock_rate = 48000;
    f->config = std::move(config);
    return f;
  };
  auto vp8 = std::make_shared<format::VP8>();
  const std::vector<Case> cases = {
      {"vp8 only", {vp8}, false, {"no supported tracks found, skipping recording"}, ""},
      {"h264 and aac without config",
       {std::make_shared<format::H264>(), aac({})},
       true,
       {"skipping track 2 (MPEG-4 Audio)"},
       "recording 1 track (H264)"},
      {"h264, aac and g711",
       {std::make_shared<format::H264>(), aac({0x11, 0x90}), std::make_shared<format::G711>()},
       true,
       {},
       "recording 3 tracks (H264, MPEG-4 Audio, G711)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    streaming::Stream stream;
    for (const auto& f : c.formats) {
      auto m = std::make_shared<rtsp::Media>();
      m->type = "video";
      f->payload_type = 96;
      m->formats.push_back(f);
      stream.desc.medias.push_back(m);
    }
    ASSERT_TRUE(stream.Initialize());
    Sink sink;
    int reader = 0;
    auto w = NewFMP4Format({.stream = &stream,
                            .reader = &reader,
                            .path_format = Pattern(),
                            .part_duration = 1s,
                            .segment_duration = 5s,
                            .sink = &sink});
    EXPECT_EQ(w->Initialize(), c.records);
    for (const auto& text : c.warnings) {
      EXPECT_TRUE(log.Has("format_fmp4", text)) << log.Dump();
    }
    if (!c.info.empty()) {
      EXPECT_TRUE(log.Has("format_fmp4", c.info)) << log.Dump();
    }
    EXPECT_EQ(stream.ReaderFormats(&reader).size(),
              c.records ? c.formats.size() - c.warnings.size() : 0);
    if (c.records) stream.RemoveReader(&reader);
    w->Close();
    stream.Close();
  }
}

// 12 s of AAC at 48 kHz, mono, made with ffmpeg: its raw frames and its audio specific
// configuration.
void EncodeAAC(const std::string& dir, std::vector<Bytes>& frames, Bytes& config) {
  const std::string adts = dir + "/sine.aac";
  auto made = RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=48000", "-t", "12", "-c:a", "aac", "-f",
                       "adts", adts});
  ASSERT_TRUE(made) << made.error();
  const std::string data = testing::ReadFile(adts);
  for (size_t at = 0; at + 7 <= data.size();) {
    const auto* h = reinterpret_cast<const uint8_t*>(data.data() + at);
    ASSERT_EQ(h[0], 0xFF);
    const size_t header = (h[1] & 1) ? 7 : 9;
    const size_t length = (size_t{h[3]} & 3) << 11 | size_t{h[4]} << 3 | h[5] >> 5;
    ASSERT_LE(at + length, data.size());
    if (config.empty()) {
      const unsigned object = (h[2] >> 6) + 1, rate = (h[2] >> 2) & 0xF,
                     channels = (h[2] & 1) << 2 | h[3] >> 6;
      config = {static_cast<uint8_t>(object << 3 | rate >> 1),
                static_cast<uint8_t>((rate & 1) << 7 | channels << 3)};
    }
    frames.emplace_back(h + header, h + length);
    at += length;
  }
}

// Audio only (AAC, 1024 samples a frame at 48 kHz): a file ends at the first frame at least 5 s
// after its first.
TEST_F(FMP4WriterTest, AudioOnlyRotatesAtFirstFrameAfterSegmentDuration) {
  std::vector<Bytes> frames;
  Bytes config;
  ASSERT_NO_FATAL_FAILURE(EncodeAAC(dir_.path().string(), frames, config));
  ASSERT_GT(frames.size(), 500u);

  auto f = std::make_shared<format::MPEG4Audio>();
  f->payload_type = 97;
  f->clock_rate = 48000;
  f->config = config;
  f->size_length = 13;
  f->index_length = 3;
  f->index_delta_length = 3;
  auto media = std::make_shared<rtsp::Media>();
  media->type = "audio";
  media->formats.push_back(f);
  streaming::Stream stream;
  stream.desc.medias.push_back(media);
  ASSERT_TRUE(stream.Initialize());
  Sink sink;
  int reader = 0;
  auto w = NewFMP4Format({.stream = &stream,
                          .reader = &reader,
                          .path_format = Pattern(),
                          .part_duration = 1s,
                          .segment_duration = 5s,
                          .sink = &sink});
  ASSERT_TRUE(w->Initialize());
  stream.StartReader(&reader);
  // One access unit per RTP packet (RFC 3640, AAC-hbr: a 13-bit size and a 3-bit index).
  uint16_t seq = 0;
  auto write = [&](size_t i, int64_t pts) {
    rtsp::RtpPacket pkt;
    pkt.payload_type = 97;
    pkt.marker = true;
    pkt.sequence_number = seq++;
    pkt.timestamp = static_cast<uint32_t>(pts);
    pkt.ssrc = 0xA0A0;
    const size_t size = frames[i].size();
    pkt.payload = {0x00, 0x10, static_cast<uint8_t>(size >> 5),
                   static_cast<uint8_t>((size & 0x1F) << 3)};
    pkt.payload.insert(pkt.payload.end(), frames[i].begin(), frames[i].end());
    stream.WriteRTPPacket(media.get(), f.get(), std::move(pkt),
                          kStart + Duration(pts * 1'000'000'000 / 48000), pts);
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    write(i, static_cast<int64_t>(i) * 1024);
    if (i % 200 == 199) std::this_thread::sleep_for(200ms);
  }
  write(0, -1000000);  // a falling time ends the reader once every earlier unit is written
  Error err = errors::New("");
  ASSERT_EQ(stream.ReaderError(&reader)->ReceiveFor(&err, 30s), RecvStatus::kOk);
  EXPECT_NE(err.message().find("timestamp jumped"), std::string::npos) << err;
  stream.RemoveReader(&reader);
  w->Close();
  stream.Close();

  const auto done = sink.completed();
  ASSERT_EQ(done.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    // 5 s is frame 234.375: the file ends at frame 235.
    EXPECT_EQ(done[i].Duration, Duration(235 * 1024 * 1'000'000'000LL / 48000));
    EXPECT_EQ(done[i].StartTime, kStart + i * Duration(235 * 1024 * 1'000'000'000LL / 48000));
    auto probe = Probe(done[i].Path);
    ASSERT_EQ(probe["streams"].size(), 1u);
    EXPECT_EQ(probe["streams"][0]["codec_name"], "aac");
    EXPECT_EQ(probe["streams"][0]["sample_rate"], "48000");
    EXPECT_EQ(probe["streams"][0]["channels"], 1);
    EXPECT_EQ(probe["streams"][0]["nb_read_frames"], "235");
  }
}

TEST(FMP4WriteDurationTest, Errors) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const std::string ftyp(
      "\0\0\0\x10"
      "ftypiso5\0\0\0\0",
      16);
  const std::vector<Case> cases = {
      {"no ftyp",
       std::string("\0\0\0\x10"
                   "moov",
                   8) +
           std::string(8, '\0'),
       "ftyp box not found"},
      {"no moov",
       ftyp + std::string("\0\0\0\x10"
                          "mdat",
                          8),
       "moov box not found"},
      {"short", ftyp.substr(0, 5), "unexpected EOF"},
      {"ftyp past the end", std::string("\0\0\1\0ftyp", 8), "unexpected EOF"},
      {"short mvhd",
       ftyp + std::string("\0\0\0\x20"
                          "moov\0\0\0\x18mvhd",
                          16),
       "unexpected EOF"},
      {"mvhd version 1",
       ftyp +
           std::string("\0\0\0\x7c"
                       "moov\0\0\0\x74mvhd\x01",
                       17) +
           std::string(99, '\0'),
       "unsupported mvhd version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = fmp4::MovieHeaderAt(AsBytes(c.content));
    ASSERT_FALSE(at);
    EXPECT_NE(at.error().message().find(c.error), std::string::npos) << at.error();
  }
}

// The duration is written where the initialisation segment put the movie header, and nothing
// else of the file changes: neither its other bytes nor its offset, where fragments go on.
TEST(FMP4WriteDurationTest, RewritesOnlyTheDurationAtTheKeptOffset) {
  testing::TempDir dir;
  mp4::InitTrack track;
  track.id = 1;
  track.time_scale = 90000;
  // A 1920x1080 baseline SPS.
  track.codec = mp4::CodecH264{
      .sps = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00, 0x00,
              0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20},
      .pps = {0x08, 0x06, 0x07, 0x08}};
  const mp4::InitTrack* tracks[] = {&track};
  auto init = mp4::EncodeInit(tracks);
  ASSERT_TRUE(init) << init.error();
  auto at = fmp4::MovieHeaderAt(*init);
  ASSERT_TRUE(at) << at.error();
  const std::string file = dir.Sub("f.mp4");
  const std::string tail = "fragments";
  testing::WriteFile(file, std::string(init->begin(), init->end()) + tail);
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(init->size() + tail.size()));
  for (const auto& [d, ms] : std::vector<std::pair<Duration, uint32_t>>{
           {5s + 999us, 5000}, {-1s, 0}, {Duration::max(), 0xffffffff}}) {
    SCOPED_TRACE(ms);
    ASSERT_TRUE(fmp4::WriteDuration(fd, file, *at, d));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(init->size() + tail.size()));
    const std::string written = testing::ReadFile(file);
    auto mvhd = mp4::MovieHeader::Decode(AsBytes(written).subspan(*at));
    ASSERT_TRUE(mvhd) << mvhd.error();
    EXPECT_EQ(mvhd->duration, ms);
    // Everything but the duration is as it was.
    auto before = mp4::MovieHeader::Decode(mp4::ByteView(*init).subspan(*at));
    ASSERT_TRUE(before);
    before->duration = ms;
    auto expected = std::string(init->begin(), init->end()) + tail;
    const auto body = before->Encode();
    expected.replace(*at, body.size(), std::string(body.begin(), body.end()));
    EXPECT_EQ(written, expected);
  }
  ::close(fd);
}

// The start code offsets (00 00 01 xx) of an MPEG video elementary stream, with their codes.
std::vector<std::pair<size_t, uint8_t>> StartCodes(const std::string& d) {
  std::vector<std::pair<size_t, uint8_t>> out;
  for (size_t i = 0; i + 3 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      out.emplace_back(i, static_cast<uint8_t>(d[i + 3]));
      i += 3;
    }
  }
  return out;
}

// Frames of an MPEG video elementary stream: each picture (picture_code) with the headers in
// front of it; a new frame begins at any of begins once the current one has its picture.
std::vector<Bytes> SplitMPEGVideo(const std::string& d, uint8_t picture_code,
                                  std::vector<uint8_t> begins) {
  std::vector<Bytes> frames;
  size_t start = 0;
  bool picture = false;
  for (auto [at, code] : StartCodes(d)) {
    const bool begins_frame = std::find(begins.begin(), begins.end(), code) != begins.end();
    if (picture && begins_frame) {
      frames.emplace_back(d.begin() + start, d.begin() + at);
      start = at;
      picture = false;
    }
    if (code == picture_code) picture = true;
  }
  frames.emplace_back(d.begin() + start, d.end());
  return frames;
}

std::vector<Bytes> SplitJPEGs(const std::string& d) {
  std::vector<Bytes> frames;
  size_t start = 0;
  for (size_t i = 1; i + 2 < d.size(); ++i) {
    if (uint8_t(d[i]) == 0xFF && uint8_t(d[i + 1]) == 0xD8 && uint8_t(d[i + 2]) == 0xFF) {
      frames.emplace_back(d.begin() + start, d.begin() + i);
      start = i;
    }
  }
  frames.emplace_back(d.begin() + start, d.end());
  return frames;
}

std::vector<Bytes> SplitIVF(const std::string& d) {
  std::vector<Bytes> frames;
  for (size_t at = 32; at + 12 <= d.size();) {
    const size_t size = uint8_t(d[at]) | uint8_t(d[at + 1]) << 8 | uint8_t(d[at + 2]) << 16 |
                        size_t{uint8_t(d[at + 3])} << 24;
    if (at + 12 + size > d.size()) break;
    frames.emplace_back(d.begin() + at + 12, d.begin() + at + 12 + size);
    at += 12 + size;
  }
  return frames;
}

// The OBUs of a low-overhead AV1 stream (every OBU with its size field).
std::vector<Bytes> SplitOBUs(const Bytes& d) {
  std::vector<Bytes> obus;
  for (size_t at = 0; at < d.size();) {
    const size_t header = (d[at] & 0x04) ? 2 : 1;
    uint64_t size = 0;
    size_t i = at + header, shift = 0;
    while (i < d.size()) {
      size |= uint64_t{d[i] & 0x7Fu} << shift;
      shift += 7;
      if ((d[i++] & 0x80) == 0) break;
    }
    if (i + size > d.size()) break;
    obus.emplace_back(d.begin() + at, d.begin() + i + size);
    at = i + size;
  }
  return obus;
}

// Temporal units of a low-overhead AV1 stream: each begins with a temporal delimiter.
std::vector<Bytes> SplitTemporalUnits(const std::string& s) {
  const Bytes d(s.begin(), s.end());
  std::vector<Bytes> tus;
  for (const Bytes& obu : SplitOBUs(d)) {
    if (((obu[0] >> 3) & 0x0F) == 2 || tus.empty()) tus.emplace_back();
    tus.back().insert(tus.back().end(), obu.begin(), obu.end());
  }
  return tus;
}

std::vector<Bytes> SplitFixed(const std::string& d, size_t size) {
  std::vector<Bytes> frames;
  for (size_t at = 0; at + size <= d.size(); at += size) {
    frames.emplace_back(d.begin() + at, d.begin() + at + size);
  }
  return frames;
}

// Codecs the stream cannot packetise itself: their units go straight to the track's read
// callback, and ffprobe reads the files.
TEST_F(FMP4WriterTest, OtherCodecsWriteReadableFiles) {
  struct Case {
    std::string name;
    std::shared_ptr<format::Format> format;
    std::vector<std::string> encode;  // ffmpeg output options
    std::function<std::vector<Bytes>(const std::string&)> split;
    std::function<std::shared_ptr<streaming::unit::Unit>(Bytes)> unit;
    int64_t pts_step;  // per frame, in the format's clock
    std::string codec_name;
    bool video;
  };
  auto simple = [](auto f, uint32_t clock) {
    f->clock_rate = clock;
    return f;
  };
  auto frame_unit = [](auto unit) {
    return [unit](Bytes b) {
      auto u = std::make_shared<decltype(unit)>();
      u->frame = std::move(b);
      return std::static_pointer_cast<streaming::unit::Unit>(u);
    };
  };
  auto frames_unit = [](auto unit) {
    return [unit](Bytes b) {
      auto u = std::make_shared<decltype(unit)>();
      u->frames = {std::move(b)};
      return std::static_pointer_cast<streaming::unit::Unit>(u);
    };
  };
  const std::vector<std::string> video_in = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                                             "-t", "7"};
  const std::vector<std::string> audio_in = {"-f", "lavfi", "-i", "sine=sample_rate=48000",
                                             "-t", "7"};
  const std::vector<Case> cases = {
      {"M-JPEG",
       simple(std::make_shared<format::MJPEG>(), 90000),
       {"-c:v", "mjpeg", "-f", "mjpeg"},
       SplitJPEGs,
       frame_unit(streaming::unit::MJPEG{}),
       3600,
       "mjpeg",
       true},
      {"MPEG-4 Video",
       std::make_shared<format::MPEG4Video>(),
       {"-c:v", "mpeg4", "-g", "25", "-bf", "0", "-f", "m4v"},
       [](const std::string& d) {
         return SplitMPEGVideo(d, 0xB6, {0xB0, 0xB3, 0xB6});
       },
       frame_unit(streaming::unit::MPEG4Video{}),
       3600,
       "mpeg4",
       true},
      {"MPEG-2 Video",
       simple(std::make_shared<format::MPEG1Video>(), 90000),
       {"-c:v", "mpeg2video", "-g", "25", "-bf", "0", "-f", "mpeg2video"},
       [](const std::string& d) {
         return SplitMPEGVideo(d, 0x00, {0xB3, 0xB8, 0x00});
       },
       frame_unit(streaming::unit::MPEG1Video{}),
       3600,
       "mpeg2video",
       true},
      {"VP9",
       simple(std::make_shared<format::VP9>(), 90000),
       {"-c:v", "libvpx-vp9", "-g", "25", "-auto-alt-ref", "0", "-deadline", "realtime", "-f",
        "ivf"},
       SplitIVF,
       frame_unit(streaming::unit::VP9{}),
       3600,
       "vp9",
       true},
      {"AV1",
       simple(std::make_shared<format::AV1>(), 90000),
       {"-c:v", "libaom-av1", "-g", "25", "-cpu-used", "8", "-usage", "realtime", "-f", "obu"},
       SplitTemporalUnits,
       [](Bytes tu) {
         auto u = std::make_shared<streaming::unit::AV1>();
         for (Bytes& obu : SplitOBUs(tu)) u->tu.push_back(std::move(obu));
         return std::static_pointer_cast<streaming::unit::Unit>(u);
       },
       3600,
       "av1",
       true},
      {"MPEG-1 Audio",
       simple(std::make_shared<format::MPEG1Audio>(), 90000),
       {"-c:a", "mp2", "-b:a", "192k", "-f", "mp2"},
       [](const std::string& d) { return SplitFixed(d, 576); },  // 144 * 192000 / 48000
       // Object type 0x6B names MPEG-1 audio of every layer; ffprobe reports it as "mp3".
       frames_unit(streaming::unit::MPEG1Audio{}),
       2160,
       "mp3",
       false},
      {"AC-3",
       simple(std::make_shared<format::AC3>(), 48000),
       {"-c:a", "ac3", "-b:a", "192k", "-f", "ac3"},
       [](const std::string& d) { return SplitFixed(d, 768); },  // 192000 * 1536 / 48000 / 8
       frames_unit(streaming::unit::AC3{}),
       1536,
       "ac3",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string es = dir_.Sub("input.es");
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    const auto& in = c.video ? video_in : audio_in;
    argv.insert(argv.end(), in.begin(), in.end());
    argv.insert(argv.end(), c.encode.begin(), c.encode.end());
    argv.push_back(es);
    auto made = RunTool(argv);
    ASSERT_TRUE(made) << made.error();
    const auto frames = c.split(testing::ReadFile(es));
    ASSERT_GT(frames.size(), 150u);

    auto media = std::make_shared<rtsp::Media>();
    media->type = c.video ? "video" : "audio";
    c.format->payload_type = 96;
    media->formats.push_back(c.format);
    streaming::Stream stream;
    stream.desc.medias.push_back(media);
    ASSERT_TRUE(stream.Initialize());
    Sink sink;
    const std::string pattern = dir_.Sub(c.name + "/%Y-%m-%d_%H-%M-%S-%f.mp4");
    fmp4::Writer w({.stream = &stream,
                    .reader = &sink,
                    .path_format = pattern,
                    .part_duration = 1s,
                    .segment_duration = 5s,
                    .sink = &sink});
    ASSERT_TRUE(w.Initialize());
    ASSERT_EQ(w.tracks_.size(), 1u);
    for (size_t i = 0; i < frames.size(); ++i) {
      auto u = c.unit(frames[i]);
      auto* base = static_cast<streaming::unit::Base*>(u.get());
      base->pts = static_cast<int64_t>(i) * c.pts_step;
      base->ntp = kStart + ClockDuration(base->pts, c.format->ClockRate());
      auto st = w.tracks_[0]->read(u);
      ASSERT_TRUE(st) << i << ": " << st.error();
    }
    w.Close();
    stream.RemoveReader(&sink);
    stream.Close();

    const auto done = sink.completed();
    ASSERT_GE(done.size(), 1u);
    if (!c.video || c.name == "M-JPEG" || c.name == "MPEG-2 Video" || c.name == "VP9" ||
        c.name == "AV1") {
      // Rotated at a sync sample at or after 5 s.
      ASSERT_EQ(done.size(), 2u);
      EXPECT_GE(done[0].Duration, 5s);
      EXPECT_LT(done[0].Duration, 5100ms);
    }
    for (const auto& seg : done) {
      auto probe = Probe(seg.Path);
      ASSERT_EQ(probe["streams"].size(), 1u) << seg.Path;
      EXPECT_EQ(probe["streams"][0]["codec_name"], c.codec_name);
      if (c.video) {
        EXPECT_EQ(probe["streams"][0]["width"], 320);
      }
    }
  }
}

// A writer over a stream of one H.264 and one AAC (48 kHz) format, fed straight through its
// tracks' read callbacks.
class AudioVideoWriter {
 public:
  AudioVideoWriter(const Bytes& aac_config, const std::string& pattern, Duration segment_duration)
      : video_(std::make_shared<format::H264>()), audio_(std::make_shared<format::MPEG4Audio>()) {
    audio_->clock_rate = 48000;
    audio_->config = aac_config;
    for (std::shared_ptr<format::Format> f :
         {std::shared_ptr<format::Format>(video_), std::shared_ptr<format::Format>(audio_)}) {
      auto m = std::make_shared<rtsp::Media>();
      m->type = f == video_ ? "video" : "audio";
      f->payload_type = f == video_ ? 96 : 97;
      m->formats.push_back(f);
      stream_.desc.medias.push_back(m);
    }
    EXPECT_TRUE(stream_.Initialize());
    w_ = std::make_unique<fmp4::Writer>(FormatParams{.stream = &stream_,
                                                     .reader = &sink,
                                                     .path_format = pattern,
                                                     .part_duration = 1s,
                                                     .segment_duration = segment_duration,
                                                     .sink = &sink});
  }
  ~AudioVideoWriter() { stream_.Close(); }

  // Registers both tracks.
  bool Initialize() { return w_->Initialize() && w_->tracks_.size() == 2; }

  // Feeds the pictures and the first audio_frames frames in the order they arrive: a picture
  // `delay` after its capture time video_start + pts (90 kHz), an audio frame (1024 samples) at
  // its capture time, audio first at equal times.
  void Feed(const std::vector<AccessUnit>& aus, int64_t video_start, Duration delay,
            const std::vector<Bytes>& frames, size_t audio_frames) {
    ASSERT_LE(audio_frames, frames.size());
    size_t v = 0, a = 0;
    while (v < aus.size() || a < audio_frames) {
      const Duration at = ClockDuration(int64_t(a) * 1024, 48000);
      const Duration vt =
          v < aus.size() ? ClockDuration(video_start + aus[v].pts, 90000) : Duration::zero();
      Status st;
      if (v < aus.size() && (a == audio_frames || vt + delay < at)) {
        auto u = std::make_shared<streaming::unit::H264>();
        u->au = aus[v].nalus;
        u->pts = video_start + aus[v++].pts;
        u->ntp = kStart + vt;
        st = w_->tracks_[0]->read(u);
      } else {
        auto u = std::make_shared<streaming::unit::MPEG4Audio>();
        u->aus = {frames[a]};
        u->pts = int64_t(a++) * 1024;
        u->ntp = kStart + at;
        st = w_->tracks_[1]->read(u);
      }
      ASSERT_TRUE(st) << st.error();
    }
  }

  // Finishes the open file (reported to sink) and drops the reader.
  void Close() {
    w_->Close();
    stream_.RemoveReader(&sink);
  }

  Sink sink;

 private:
  std::shared_ptr<format::H264> video_;
  std::shared_ptr<format::MPEG4Audio> audio_;
  streaming::Stream stream_;
  std::unique_ptr<fmp4::Writer> w_;
};

// Video and audio where audio starts before the first key frame: the first file begins with
// audio, every later one at a key frame; both tracks are in every file.
TEST_F(FMP4WriterTest, VideoWithAudioBeforeTheFirstKeyFrame) {
  std::vector<Bytes> frames;
  Bytes config;
  ASSERT_NO_FATAL_FAILURE(EncodeAAC(dir_.path().string(), frames, config));
  auto aus = Encode(dir_.path().string(), "h264", 12);
  ASSERT_TRUE(aus) << aus.error();

  AudioVideoWriter w(config, Pattern(), 5s);
  ASSERT_TRUE(w.Initialize());
  // Video from 0.5 s on, audio from 0 s, in time order.
  ASSERT_NO_FATAL_FAILURE(w.Feed(*aus, 45000, 0ns, frames, frames.size()));
  w.Close();

  const auto done = w.sink.completed();
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].StartTime, kStart);
  EXPECT_EQ(done[0].Duration, 5500ms);  // to the first key frame at or after 5 s
  EXPECT_EQ(done[1].StartTime, kStart + 5500ms);
  EXPECT_EQ(done[1].Duration, 5s);
  for (const auto& seg : done) {
    SCOPED_TRACE(seg.Path);
    auto probe = Probe(seg.Path);
    ASSERT_EQ(probe["streams"].size(), 2u);
    EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(probe["streams"][1]["codec_name"], "aac");
    ExpectDecodes(seg.Path, false);
  }
  EXPECT_EQ(Probe(done[1].Path)["streams"][0]["nb_read_frames"], "125");
}

// The video packets of a file as ffprobe lists them: decoding time (s) and whether each is a key
// frame, in file order.
std::vector<std::pair<double, bool>> VideoPackets(const std::string& file) {
  auto out = RunTool({"ffprobe", "-v", "error", "-of", "json", "-select_streams", "v:0",
                      "-show_entries", "packet=dts_time,flags", file});
  EXPECT_TRUE(out) << out.error();
  if (!out) return {};
  const nlohmann::json json = nlohmann::json::parse(out->out);
  std::vector<std::pair<double, bool>> packets;
  for (const auto& p : json["packets"]) {
    const std::string flags = p.value("flags", "");
    packets.emplace_back(std::stod(p.value("dts_time", "0")), flags.find('K') == 0);
  }
  return packets;
}

// New parameter sets on a stream with audio: the audio of the moments before the new key frame
// has fully arrived must not open the next file, which begins with that key frame and holds
// every picture from it on, besides the audio.
TEST_F(FMP4WriterTest, ParameterChangeWithAudioStartsTheNewFileAtTheKeyFrame) {
  std::vector<Bytes> frames;
  Bytes config;
  ASSERT_NO_FATAL_FAILURE(EncodeAAC(dir_.path().string(), frames, config));
  auto changed = EncodeResolutionChange(dir_.path().string());
  ASSERT_TRUE(changed) << changed.error();
  const std::vector<AccessUnit>& aus = *changed;

  AudioVideoWriter w(config, Pattern(), 60s);
  ASSERT_TRUE(w.Initialize());
  // A picture is complete only some time after its capture (a large key frame takes many
  // packets), while audio keeps arriving: every picture reaches the writer after the audio of
  // the next 100 ms. Audio runs on for a while after the last picture.
  ASSERT_NO_FATAL_FAILURE(w.Feed(aus, 0, 100ms, frames, 300));
  w.Close();

  const auto done = w.sink.completed();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].StartTime, kStart + 3s);  // the capture time of the new key frame
  auto probe = Probe(done[1].Path);
  ASSERT_EQ(probe["streams"].size(), 2u);
  EXPECT_EQ(probe["streams"][0]["width"], 320);
  EXPECT_EQ(probe["streams"][1]["codec_name"], "aac");
  // All 75 new pictures but the last, held back at close; the first of them a key frame at the
  // file's start.
  EXPECT_EQ(probe["streams"][0]["nb_read_frames"], "74");
  const auto packets = VideoPackets(done[1].Path);
  ASSERT_EQ(packets.size(), 74u);
  EXPECT_TRUE(packets[0].second);
  EXPECT_NEAR(packets[0].first, 0.0, 0.001);
  ExpectDecodes(done[1].Path, false);
}

// Timestamps that stand still do not hold a part in memory for ever: it is written once it
// holds fmp4::Part::kMaxBytes.
TEST_F(FMP4WriterTest, PartIsWrittenWhenItGrowsTooLargeWithoutTimeMoving) {
  auto video = std::make_shared<format::H264>();
  video->payload_type = 96;
  auto m = std::make_shared<rtsp::Media>();
  m->type = "video";
  m->formats.push_back(video);
  streaming::Stream stream;
  stream.desc.medias.push_back(m);
  ASSERT_TRUE(stream.Initialize());
  Sink sink;
  fmp4::Writer w({.stream = &stream,
                  .reader = &sink,
                  .path_format = Pattern(),
                  .part_duration = 1s,
                  .segment_duration = 5s,
                  .sink = &sink});
  ASSERT_TRUE(w.Initialize());
  Bytes idr(1 << 20, 0x11);
  idr[0] = 0x65;
  const size_t count = fmp4::Part::kMaxBytes / idr.size() + 2;
  for (size_t i = 0; i < count; ++i) {
    auto u = std::make_shared<streaming::unit::H264>();
    u->au = {idr};
    u->pts = 90000;
    u->ntp = kStart;
    ASSERT_TRUE(w.tracks_[0]->read(u));
  }
  EXPECT_EQ(sink.created().size(), 1u);
  EXPECT_GT(std::filesystem::file_size(sink.created().at(0)), fmp4::Part::kMaxBytes);
  w.Close();
  stream.RemoveReader(&sink);
  stream.Close();
  EXPECT_EQ(sink.completed().size(), 1u);
}

// The files of a fixed recording, video (H.264, key frame a second, pictures of varied sizes)
// with AAC in between, through 1 s parts and 5 s segments, hashed: any change in the bytes the
// writer puts on disk (boxes, their order, sizes, offsets, the duration fix-up) shows here.
TEST_F(FMP4WriterTest, FixedInputGivesTheSameFiles) {
  auto video = std::make_shared<format::H264>();
  auto audio = std::make_shared<format::MPEG4Audio>();
  audio->clock_rate = 48000;
  audio->config = {0x11, 0x90};
  streaming::Stream stream;
  for (std::shared_ptr<format::Format> f :
       {std::shared_ptr<format::Format>(video), std::shared_ptr<format::Format>(audio)}) {
    auto m = std::make_shared<rtsp::Media>();
    m->type = "video";
    f->payload_type = 96;
    m->formats.push_back(std::move(f));
    stream.desc.medias.push_back(std::move(m));
  }
  ASSERT_TRUE(stream.Initialize());
  Sink sink;
  auto w = std::make_unique<fmp4::Writer>(Params(&stream, &sink, &sink));
  ASSERT_TRUE(w->Initialize());
  ASSERT_EQ(w->tracks_.size(), 2u);

  uint32_t seed = 1;
  auto bytes = [&](uint8_t head, size_t n) {
    Bytes b(n);
    b[0] = head;
    for (size_t i = 1; i < n; ++i) {
      seed = seed * 1103515245 + 12345;
      b[i] = static_cast<uint8_t>(seed >> 16);
    }
    return b;
  };
  // 12 s: 300 pictures at 25 fps; an AAC unit of two frames every 2048 samples.
  int64_t audio_pts = 0;
  for (int64_t i = 0; i < 300; ++i) {
    auto u = std::make_shared<streaming::unit::H264>();
    const bool key = i % 25 == 0;
    u->au = {bytes(0x06, 9), bytes(key ? 0x65 : 0x41, key ? 30'000 : 1'000 + (i * 37) % 4'000)};
    u->pts = i * 3600;
    u->ntp = kStart + std::chrono::milliseconds(40 * i);
    ASSERT_TRUE(w->tracks_[0]->read(u));
    while (audio_pts * 90000 / 48000 <= u->pts) {
      auto a = std::make_shared<streaming::unit::MPEG4Audio>();
      a->aus = {bytes(0x21, 200 + audio_pts % 97), bytes(0x21, 180)};
      a->pts = audio_pts;
      a->ntp = kStart + ClockDuration(audio_pts, 48000);
      ASSERT_TRUE(w->tracks_[1]->read(a));
      audio_pts += 2048;
    }
  }
  w->Close();
  stream.RemoveReader(&sink);
  stream.Close();

  const auto done = sink.completed();
  ASSERT_EQ(done.size(), 3u);
  uint64_t hash = 14695981039346656037u;  // FNV-1a over every file, in order
  std::vector<size_t> sizes;
  for (const auto& info : done) {
    const std::string data = testing::ReadFile(info.Path);
    sizes.push_back(data.size());
    for (char c : data) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211u;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{543033, 553923, 232596}));
  EXPECT_EQ(hash, 2295277061136401345u);
}

TEST(JPEGExtractSizeTest, Cases) {
  const Bytes app0 = {0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46};
  const Bytes dqt = {0xFF, 0xDB, 0x00, 0x03, 0x00};
  const Bytes dht = {0xFF, 0xC4, 0x00, 0x02};
  const Bytes sof0 = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x01, 0x01, 0x11, 0x00};
  const Bytes sos = {0xFF, 0xDA, 0x00, 0x02};
  auto jpeg = [](std::initializer_list<Bytes> parts) {
    Bytes out = {0xFF, 0xD8};
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    std::string name;
    Bytes image;
    std::string error;  // empty: 640 x 480
  };
  const std::vector<Case> cases = {
      {"APP0, DQT, SOF0", jpeg({app0, dqt, sof0, sos}), ""},
      {"DHT then SOS", jpeg({dht, sos}), "SOF not found"},
      {"FF D8 FF", {0xFF, 0xD8, 0xFF}, "not enough bits"},
      {"progressive", {0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x02}, "unknown marker: 0xc2"},
      {"no marker", {0xFF, 0xD8, 0x00, 0x00}, "invalid image"},
      {"no SOI", {0xFF, 0xD9}, "invalid header"},
      {"segment past the end", jpeg({{0xFF, 0xDB, 0x00, 0x09, 0x00}}), "not enough bits"},
      {"length below 2", jpeg({{0xFF, 0xDB, 0x00, 0x01, 0x00}}), "invalid segment length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = fmp4::JPEGExtractSize(c.image);
    if (c.error.empty()) {
      ASSERT_TRUE(size) << size.error();
      EXPECT_EQ(size->width, 640);
      EXPECT_EQ(size->height, 480);
    } else {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().message(), c.error);
    }
  }
}

TEST(OpusPacketDurationTest, FromTheTableOfContentsByte) {
  EXPECT_EQ(fmp4::OpusPacketDuration({0x78, 0x03}), 960);      // configuration 15, one frame
  EXPECT_EQ(fmp4::OpusPacketDuration({0x7b, 0x03}), 3 * 960);  // code 3, three frames
  EXPECT_EQ(fmp4::OpusPacketDuration({0x79}), 2 * 960);        // code 1, two frames
  EXPECT_EQ(fmp4::OpusPacketDuration({0x7b}), 0);              // code 3 without its count
  EXPECT_EQ(fmp4::OpusPacketDuration({}), 0);
}

TEST(FMP4TimeTest, Conversions) {
  EXPECT_EQ(fmp4::UnitsToDuration(90000, 90000).value(), 1s);
  EXPECT_EQ(fmp4::UnitsToDuration(-45000, 90000).value(), -500ms);
  EXPECT_EQ(fmp4::UnitsToDuration(1, 3).value(), Duration(333333333));
  EXPECT_FALSE(fmp4::UnitsToDuration(INT64_MAX, 1));
  EXPECT_EQ(fmp4::DurationToUnits(1500ms, 90000), 135000);
  EXPECT_EQ(fmp4::DurationToUnits(-1500ms, 48000), -72000);
}

}  // namespace
}  // namespace tamblo::segments
