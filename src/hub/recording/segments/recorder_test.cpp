#include "hub/recording/segments/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "hub/recording/segments/path.h"
#include "hub/recording/segments/video_test_util.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::segments {
namespace {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;  // upper bound of every wait for something that must happen
constexpr auto kFeedWait = std::chrono::milliseconds(60s);  // for real pictures to be recorded

// What the fake writers of one recorder saw and did, shared across its instances.
struct WriterLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FormatParams> instances;  // one per writer made
  std::vector<Clock::time_point> made_at;
  int units = 0;            // units received by all writers
  int closed_segments = 0;  // segments the writers finished
  bool fail_next = false;   // the next unit makes the read callback fail

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, pred);
  }
};

// A writer that records H.264 only: the first unit opens a "segment" (reported as created but
// no file is written), every unit extends it, Close reports it. A unit received while
// fail_next is set fails the read callback, as a full disk would.
class FakeFormat final : public segments::Format {
 public:
  FakeFormat(const FormatParams& params, WriterLog* log) : params_(params), log_(log) {}

  bool Initialize() override {
    bool any = false;
    for (const auto& media : params_.stream->desc.medias) {
      for (const auto& f : media->formats) {
        if (f->codec() != format::Codec::kH264) continue;
        any = true;
        params_.stream->AddReader(
            params_.reader, media.get(), f.get(),
            [this](const std::shared_ptr<const streaming::unit::Unit>& u) { return OnUnit(*u); });
      }
    }
    return any;
  }

  void Close() override {
    if (!open_) return;
    open_ = false;
    {
      std::lock_guard lock(log_->mu);
      ++log_->closed_segments;
    }
    log_->cv.notify_all();
    tamblo::Duration d = (last_pts_ - start_pts_) * 1'000'000'000 / 90000 * 1ns;
    params_.sink->SegmentCompleted(SegmentInfo{path_, start_, start_ + d, d});
  }

 private:
  Status OnUnit(const streaming::unit::Unit& u) {
    bool fail;
    {
      std::lock_guard lock(log_->mu);
      ++log_->units;
      fail = std::exchange(log_->fail_next, false);
    }
    log_->cv.notify_all();
    if (fail) return errors::New("write /data/x.mp4: no space left on device");
    if (!open_) {
      open_ = true;
      start_ = u.GetNTP();
      start_pts_ = u.GetPTS();
      path_ = Path{start_, ""}.Encode(params_.path_format);
      params_.sink->SegmentCreated(path_);
    }
    last_pts_ = u.GetPTS();
    return OkStatus();
  }

  FormatParams params_;
  WriterLog* log_;
  bool open_ = false;
  std::string path_;
  Time start_;
  int64_t start_pts_ = 0;
  int64_t last_pts_ = 0;
};

// A stream of one video media with one format, fed with generated units.
struct TestStream {
  // Generated RTP packets need a codec with a packetiser (not the generic format).
  explicit TestStream(std::shared_ptr<format::Format> f, bool generate_rtp_packets = true)
      : fmt(f) {
    media = std::make_shared<rtsp::Media>();
    media->type = "video";
    f->payload_type = 96;
    media->formats.push_back(std::move(f));
    stream = std::make_shared<streaming::Stream>();
    stream->desc.medias.push_back(media);
    stream->generate_rtp_packets = generate_rtp_packets;
    auto st = stream->Initialize();
    EXPECT_TRUE(st.has_value()) << st.error();
  }
  ~TestStream() { stream->Close(); }

  // One H.264 access unit (a key frame) at 25 fps.
  void WriteFrame() {
    auto u = std::make_shared<streaming::unit::H264>();
    u->ntp = std::chrono::system_clock::now();
    u->pts = 3600 * frame++;
    u->au = {{0x65, 0x88, 0x84, 0x00, 0x10}};
    stream->WriteUnit(media.get(), fmt.get(), std::move(u));
  }

  std::shared_ptr<format::Format> fmt;
  std::shared_ptr<rtsp::Media> media;
  std::shared_ptr<streaming::Stream> stream;
  int64_t frame = 0;
};

// A recorder over an H.264 stream with the fake writer, recording every callback it fires.
struct Fixture {
  Fixture() : h264(std::make_shared<format::H264>()) {
    rec.PathFormat = "/rec/%path/%Y-%m-%d_%H-%M-%S-%f";
    rec.PathName = "hc/prof";
    rec.PartDuration = 1s;
    rec.SegmentDuration = 5s;
    rec.Stream = h264.stream;
    rec.NewFormat = [this](const FormatParams& params) {
      {
        std::lock_guard lock(log.mu);
        log.instances.push_back(params);
        log.made_at.push_back(Clock::now());
      }
      log.cv.notify_all();
      return std::make_unique<FakeFormat>(params, &log);
    };
  }
  void SetCallbacks() {
    rec.SetOnSegmentCreate([this](const std::string& path) {
      {
        std::lock_guard lock(log.mu);
        created.push_back(path);
      }
      log.cv.notify_all();
    });
    rec.SetOnSegmentComplete([this](const SegmentInfo& info) {
      {
        std::lock_guard lock(log.mu);
        completed.push_back(info);
      }
      log.cv.notify_all();
    });
  }
  // Writes frames until the writer made number n has received one.
  void FeedUntilInstanceRecords(size_t n) {
    int before;
    {
      std::lock_guard lock(log.mu);
      before = log.units;
    }
    ASSERT_TRUE(log.WaitFor([&] { return log.instances.size() >= n; }));
    for (int i = 0; i < 200; ++i) {
      h264.WriteFrame();
      std::unique_lock lock(log.mu);
      if (log.cv.wait_for(lock, 20ms, [&] { return log.units > before; })) return;
    }
    FAIL() << "the writer received nothing";
  }
  // Makes the next unit fail and writes it.
  void FailNextUnit() {
    {
      std::lock_guard lock(log.mu);
      log.fail_next = true;
    }
    h264.WriteFrame();
    ASSERT_TRUE(log.WaitFor([&] { return !log.fail_next; }));
  }
  size_t Instances() {
    std::lock_guard lock(log.mu);
    return log.instances.size();
  }

  TestStream h264;
  WriterLog log;
  std::vector<std::string> created;    // guarded by log.mu
  std::vector<SegmentInfo> completed;  // guarded by log.mu
  Recorder rec;                        // last: destroyed (closed) first
};

TEST(RecorderTest, StreamWithoutRecordableTrackStaysIdle) {
  // The real writers: a generic format is recorded by neither. Any format value other than
  // MPEG-TS picks the fMP4 writer.
  struct Case {
    RecordFormat format;
    std::string_view tag;
  };
  const Case cases[] = {
      {RecordFormat::kFMP4, "format_fmp4"},
      {RecordFormat::kMPEGTS, "format_mpegts"},
      {static_cast<RecordFormat>(7), "format_fmp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    testing::LogCapture logs;
    TestStream generic(std::make_shared<format::Generic>(), false);
    std::atomic<int> callbacks = 0;
    {
      Recorder rec;
      rec.PathFormat = "/nonexistent/%Y";
      rec.Format = c.format;
      rec.Stream = generic.stream;
      rec.SetOnSegmentCreate([&](const std::string&) { ++callbacks; });
      rec.SetOnSegmentComplete([&](const SegmentInfo&) { ++callbacks; });
      rec.Initialize();
      rec.Close();
    }
    int warnings = 0;
    for (const auto& line : logs.Lines()) {
      if (line.level == logger::kWarning &&
          line.message == "no supported tracks found, skipping recording") {
        ++warnings;
        EXPECT_EQ(line.tag, c.tag);
      }
    }
    EXPECT_EQ(warnings, 1) << logs.Dump();
    EXPECT_TRUE(logs.Has("recorder", "recording stopped"));
    EXPECT_EQ(callbacks, 0);
  }
}

using ::tamblo::testing::ThreadsOfThisProcess;
using ::tamblo::testing::ThreadsOfThisProcessComeTo;

// A recorder's supervision, its instance and the reading of the stream, which writes, share one
// thread: an idle instance (nothing to record) and a recording one each add one thread.
TEST(RecorderTest, RunsOnOneThreadOfItsOwn) {
  TestStream generic(std::make_shared<format::Generic>(), false);
  Recorder rec;
  rec.PathFormat = "/nonexistent/%Y";
  rec.Stream = generic.stream;
  const size_t before = ThreadsOfThisProcess();
  rec.Initialize();
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
  rec.Close();
  EXPECT_TRUE(ThreadsOfThisProcessComeTo(before))
      << ThreadsOfThisProcess() << " threads, " << before << " before";
}

TEST(RecorderTest, RecordsOnOneThreadOfItsOwn) {
  Fixture f;
  const size_t before = ThreadsOfThisProcess();
  f.rec.Initialize();
  f.FeedUntilInstanceRecords(1);
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1)
      << "the stream's reader must be the recorder's task";
  f.FailNextUnit();  // the next instance reads on the same thread too
  f.FeedUntilInstanceRecords(2);
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1);
  f.rec.Close();
  EXPECT_TRUE(ThreadsOfThisProcessComeTo(before))
      << ThreadsOfThisProcess() << " threads, " << before << " before";
}

TEST(RecorderTest, InstancePatternReplacesPathAndAppendsExtension) {
  struct Case {
    std::string path_format;
    RecordFormat format;
    std::string want;
  };
  const Case cases[] = {
      {"/rec/%path/%Y-%m-%d", RecordFormat::kFMP4, "/rec/cam/main/%Y-%m-%d.mp4"},
      {"/rec/%path/%path-%s", RecordFormat::kMPEGTS, "/rec/cam/main/cam/main-%s.ts"},
      {"/rec/fixed/%Y", static_cast<RecordFormat>(7), "/rec/fixed/%Y.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path_format);
    Fixture f;
    f.rec.PathFormat = c.path_format;
    f.rec.PathName = "cam/main";
    f.rec.Format = c.format;
    f.rec.Initialize();
    f.rec.Close();
    ASSERT_EQ(f.Instances(), 1u);
    const FormatParams& p = f.log.instances[0];
    EXPECT_EQ(p.path_format, c.want);
    EXPECT_EQ(p.part_duration, 1s);
    EXPECT_EQ(p.segment_duration, 5s);
    EXPECT_EQ(p.stream, f.h264.stream.get());
    EXPECT_EQ(p.sink, &f.rec);
  }
}

TEST(RecorderTest, CloseReportsTheOpenSegmentAndDropsTheReader) {
  Fixture f;
  f.SetCallbacks();
  f.rec.Initialize();
  f.FeedUntilInstanceRecords(1);
  f.rec.Close();

  std::lock_guard lock(f.log.mu);
  ASSERT_EQ(f.created.size(), 1u);
  ASSERT_EQ(f.completed.size(), 1u);
  EXPECT_EQ(f.completed[0].Path, f.created[0]);
  EXPECT_TRUE(f.created[0].starts_with("/rec/hc/prof/")) << f.created[0];
  EXPECT_TRUE(f.created[0].ends_with(".mp4")) << f.created[0];
  EXPECT_TRUE(f.h264.stream->ReaderFormats(f.log.instances[0].reader).empty());
}

TEST(RecorderTest, ReadErrorIsLoggedReportedAndRecordingRestarts) {
  testing::LogCapture logs;
  Fixture f;
  f.SetCallbacks();
  f.rec.Initialize();
  f.FeedUntilInstanceRecords(1);
  f.FailNextUnit();
  const auto failed_at = Clock::now();

  // The failed instance finishes and reports its segment without waiting for Close.
  ASSERT_TRUE(f.log.WaitFor([&] { return f.completed.size() == 1; }));
  // Units written during the pause reach no writer.
  int units_after_failure;
  {
    std::lock_guard lock(f.log.mu);
    units_after_failure = f.log.units;
  }
  f.h264.WriteFrame();

  ASSERT_TRUE(f.log.WaitFor([&] { return f.log.instances.size() == 2; }));
  EXPECT_GE(f.log.made_at[1] - failed_at, 1500ms);  // the 2 s pause
  {
    std::lock_guard lock(f.log.mu);
    EXPECT_EQ(f.log.units, units_after_failure);
  }
  EXPECT_NE(f.log.instances[1].reader, nullptr);

  // The new instance records into a new file.
  f.FeedUntilInstanceRecords(2);
  f.rec.Close();
  std::lock_guard lock(f.log.mu);
  EXPECT_EQ(f.created.size(), 2u);
  EXPECT_EQ(f.completed.size(), 2u);

  int errors = 0;
  for (const auto& line : logs.Lines()) {
    if (line.level != logger::kError) continue;
    ++errors;
    EXPECT_EQ(line.tag, "recorder_instance");
    EXPECT_EQ(line.message, "write /data/x.mp4: no space left on device");
  }
  EXPECT_EQ(errors, 1) << logs.Dump();
}

TEST(RecorderTest, CloseDuringThePauseStartsNoNewInstance) {
  Fixture f;
  f.SetCallbacks();
  f.rec.Initialize();
  f.FeedUntilInstanceRecords(1);
  f.FailNextUnit();
  ASSERT_TRUE(f.log.WaitFor([&] { return f.completed.size() == 1; }));
  f.rec.Close();
  EXPECT_EQ(f.Instances(), 1u);
}

TEST(RecorderTest, RecordsWithoutCallbacks) {
  Fixture f;
  f.rec.Initialize();
  f.FeedUntilInstanceRecords(1);
  f.rec.Close();
  std::lock_guard lock(f.log.mu);
  EXPECT_EQ(f.log.closed_segments, 1);
}

TEST(RecorderTest, ExchangeOnSegmentCompleteChainsAndRestores) {
  Fixture f;
  std::vector<std::string> calls;  // guarded by f.log.mu
  auto record = [&](const char* name) {
    {
      std::lock_guard lock(f.log.mu);
      calls.push_back(name);
    }
    f.log.cv.notify_all();
  };
  EXPECT_FALSE(f.rec.ExchangeOnSegmentComplete([&](const SegmentInfo&) { record("a"); }));
  SegmentCompleteFunc previous;
  previous = f.rec.ExchangeOnSegmentComplete([&](const SegmentInfo& info) {
    record("b");
    previous(info);
  });
  ASSERT_TRUE(previous);
  f.rec.Initialize();
  f.FeedUntilInstanceRecords(1);
  f.FailNextUnit();  // the failed instance reports through the chain
  ASSERT_TRUE(f.log.WaitFor([&] { return calls.size() == 2; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));

  // Restored: only the first callback fires for the next instance's segment.
  auto mine = f.rec.ExchangeOnSegmentComplete(previous);
  EXPECT_TRUE(mine);
  f.FeedUntilInstanceRecords(2);
  f.rec.Close();
  std::lock_guard lock(f.log.mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "a", "a"}));
}

TEST(RecorderTest, FactoryBuildsAndStartsARecorder) {
  TestStream generic(std::make_shared<format::Generic>(), false);
  auto factory = NewSegmentRecorderFactory();
  auto recorder = factory(streaming::SegmentRecorderSettings{
      .path_format = "/rec/%path/%Y",
      .format = RecordFormat::kMPEGTS,
      .part_duration = 1s,
      .segment_duration = 7s,
      .path_name = "hc/prof",
      .stream = generic.stream,
  });
  auto* rec = dynamic_cast<Recorder*>(recorder.get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->PathFormat, "/rec/%path/%Y");
  EXPECT_EQ(rec->Format, RecordFormat::kMPEGTS);
  EXPECT_EQ(rec->PartDuration, 1s);
  EXPECT_EQ(rec->SegmentDuration, 7s);
  EXPECT_EQ(rec->PathName, "hc/prof");
  EXPECT_EQ(rec->Stream, generic.stream);
  recorder->Close();
}

// A recorded stream that no clip recorder holds keeps only the newest KeepSegments files, those
// an earlier connection left included. While a hold is taken nothing is deleted; dropping the
// last hold trims the folder again.
TEST(RecorderRetentionTest, KeepsTheNewestSegmentsWhileNothingHoldsThem) {
  testing::TempDir dir("rec_retention");
  auto aus = test_video::Encode(dir.path().string(), "h264", 12, "320x180");
  ASSERT_TRUE(aus) << aus.error();
  const std::string folder = dir.Sub("segments/hc/prof");
  const std::string pattern = folder + "/%Y-%m-%d_%H-%M-%S-%f";
  std::filesystem::create_directories(folder);
  const Time start = std::chrono::system_clock::now();
  std::vector<std::string> earlier;
  for (int i = 0; i < 4; ++i) {
    earlier.push_back(Path{start - 1h + i * 1s, ""}.Encode(pattern) + ".mp4");
    testing::WriteFile(earlier.back(), "left by an earlier connection");
  }

  TestStream h264(std::make_shared<format::H264>());
  std::mutex mu;
  std::vector<std::string> completed;  // guarded by mu
  auto completions = [&] {
    std::lock_guard lock(mu);
    return completed;
  };
  Recorder rec;
  rec.PathFormat = dir.Sub("segments/%path/%Y-%m-%d_%H-%M-%S-%f");
  rec.PathName = "hc/prof";
  rec.PartDuration = 1s;
  rec.SegmentDuration = 1s;
  rec.KeepSegments = 3;
  rec.Stream = h264.stream;
  rec.SetOnSegmentComplete([&](const SegmentInfo& info) {
    std::lock_guard lock(mu);
    completed.push_back(info.Path);
  });
  rec.Initialize();
  // The oldest file of the earlier connection goes at once.
  EXPECT_FALSE(std::filesystem::exists(earlier[0]));
  EXPECT_EQ(testing::ListDir(folder).size(), 3u);

  // Writes pictures [from, to) with capture times from start, at a pace the reader keeps up with.
  auto feed = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      auto u = std::make_shared<streaming::unit::H264>();
      u->au = (*aus)[i].nalus;
      u->pts = (*aus)[i].pts;
      u->ntp = start + std::chrono::microseconds((*aus)[i].pts * 100 / 9);
      h264.stream->WriteUnit(h264.media.get(), h264.fmt.get(), std::move(u));
      if (i % 100 == 99) std::this_thread::sleep_for(100ms);
    }
  };
  // Every file in the folder is one of the newest `keep` completed segments or the one being
  // written (newer than every completed one).
  auto expect_newest = [&](size_t keep) {
    const auto done = completions();
    ASSERT_GE(done.size(), keep);
    for (const std::string& name : testing::ListDir(folder)) {
      const std::string path = folder + "/" + name;
      auto at = std::find(done.begin(), done.end(), path);
      if (at == done.end()) {
        EXPECT_GT(path, done.back()) << "neither recent nor being written: " << name;
      } else {
        EXPECT_GE(at - done.begin(), static_cast<std::ptrdiff_t>(done.size() - keep)) << name;
      }
    }
    for (size_t i = done.size() - keep; i < done.size(); ++i) {
      EXPECT_TRUE(std::filesystem::exists(done[i])) << done[i];
    }
  };

  // Six seconds: five segments of one second each complete; only the newest three stay.
  feed(0, 150);
  ASSERT_TRUE(testing::Eventually([&] { return completions().size() == 5; }, kFeedWait));
  for (const std::string& path : earlier) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  expect_newest(3);
  EXPECT_LE(testing::ListDir(folder).size(), 4u);

  // Held: four more segments complete and every one stays.
  SegmentHold hold = rec.HoldSegments();
  feed(150, 250);
  ASSERT_TRUE(testing::Eventually([&] { return completions().size() == 9; }, kFeedWait));
  const auto done = completions();
  for (size_t i = 2; i < done.size(); ++i) {
    EXPECT_TRUE(std::filesystem::exists(done[i])) << done[i];
  }
  // A copy keeps the hold: only dropping both hands the files back.
  SegmentHold copy = hold;
  hold.reset();
  EXPECT_TRUE(std::filesystem::exists(completions()[2]));
  copy.reset();
  EXPECT_EQ(testing::ListDir(folder).size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(completions().back()));

  // And from then on the newest three are kept as segments complete.
  feed(250, 300);
  ASSERT_TRUE(testing::Eventually([&] { return completions().size() == 11; }, kFeedWait));
  expect_newest(3);
  rec.Close();
  EXPECT_EQ(completions().size(), 12u);
  expect_newest(3);
  EXPECT_EQ(testing::ListDir(folder).size(), 3u);
}

}  // namespace
}  // namespace tamblo::segments
