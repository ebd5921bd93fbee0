/*
 * Checks the clip renderer in two layers: the argument and concat list builders by exact text, and
 * whole renders by running the real ffmpeg and inspecting the result with ffprobe. The ffmpeg
 * tests share source files generated once for the suite, while each test gets its own output
 * folder and its own temporary folder through TMPDIR. Rendered clips are judged by codec, size,
 * rate, duration and box order. Success, failure and cancellation are also judged by which files
 * remain in those two folders, so a test that adds files there changes what the listings must
 * expect.
 */
#include "hub/recording/events/renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/process/process.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::events {
namespace {

namespace process = platform::process;
namespace ri = render_internal;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Makes a short H.264 + AAC MP4 file of a test picture with ffmpeg.
void MakeSegment(const std::string& path, int width, int height, double seconds) {
  // Both lavfi sources run without end, so the "-t" placed after the inputs is what stops the
  // encode. At 25 frames per second, "-g 25" puts a keyframe at least once a second.
  auto out = process::Run({"/usr/bin/ffmpeg",
                           "-v",
                           "error",
                           "-y",
                           "-f",
                           "lavfi",
                           "-i",
                           fmt::format("testsrc2=size={}x{}:rate=25", width, height),
                           "-f",
                           "lavfi",
                           "-i",
                           "sine=frequency=440:sample_rate=48000",
                           "-t",
                           fmt::format("{}", seconds),
                           "-c:v",
                           "libx264",
                           "-preset",
                           "ultrafast",
                           "-g",
                           "25",
                           "-pix_fmt",
                           "yuv420p",
                           "-c:a",
                           "aac",
                           path},
                          60s);
  // A fatal assertion returns from this helper only. The caller carries on without the file, and
  // later failures may follow from this one.
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_TRUE(out->status.Success()) << out->err;
}

// What ffprobe reports of a rendered clip.
struct Probe {
  // A stream that the clip lacks leaves its fields empty or zero, so the comparisons on them fail.
  // The frame rate stays the fraction ffprobe prints, such as "25/2".
  std::string video_codec, video_tag, audio_codec, sample_rate, frame_rate;
  int width = 0, height = 0;
  double duration = 0;
};

// Reads the streams and the container duration from ffprobe's JSON. It returns a value, which
// rules out the ASSERT macros, so a failed probe is recorded by EXPECT and an empty Probe is
// returned for the caller's own checks to reject.
Probe ProbeFile(const std::string& path) {
  Probe p;
  auto out = process::Run(
      {"/usr/bin/ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format", path},
      30s);
  // When the program ran, its standard error explains the failure; when it could not be run there
  // is no such output, and the error itself is printed.
  EXPECT_TRUE(out.has_value() && out->status.Success()) << (out ? out->err : out.error().message());
  if (!out || !out->status.Success()) return p;
  auto json = nlohmann::json::parse(out->out);
  // With several streams of one kind, the last one overwrites those before it.
  for (const auto& s : json["streams"]) {
    if (s["codec_type"] == "video") {
      p.video_codec = s["codec_name"];
      p.video_tag = s["codec_tag_string"];
      p.width = s["width"];
      p.height = s["height"];
      p.frame_rate = s["r_frame_rate"];
    } else if (s["codec_type"] == "audio") {
      p.audio_codec = s["codec_name"];
      p.sample_rate = s["sample_rate"];
    }
  }
  // ffprobe writes the duration as a JSON string, unlike width and height, so it is taken as text
  // and then converted.
  p.duration = std::stod(json["format"]["duration"].get<std::string>());
  return p;
}

// The types of the top-level boxes of an MP4 file, in file order.
std::vector<std::string> TopLevelBoxes(const std::string& path) {
  std::string data = testing::ReadFile(path);
  std::vector<std::string> boxes;
  size_t pos = 0;
  // Each box starts with a 4-byte big-endian size, which counts the header too, and a 4-byte type.
  // Bytes 00 00 00 20 followed by "ftyp" give size 32, so the next box starts 32 bytes further on.
  // Fewer than 8 remaining bytes cannot hold a header and end the walk.
  while (pos + 8 <= data.size()) {
    uint64_t size = 0;
    // The cast to uint8_t matters where char is signed: a byte such as 0x80 would otherwise become
    // negative and set all the higher bits of size.
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<uint8_t>(data[pos + i]);
    std::string type = data.substr(pos + 4, 4);
    // Size 1 means that the real size is a 64-bit number in the 8 bytes after the type. Size 0
    // means that the box reaches to the end of the file.
    if (size == 1 && pos + 16 <= data.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<uint8_t>(data[pos + i]);
    } else if (size == 0) {
      size = data.size() - pos;
    }
    boxes.push_back(type);
    // A size below the 8-byte header is malformed, and a size of 0 or so would keep pos in place
    // or move it into the same header, so the walk stops after recording the type.
    if (size < 8) break;
    pos += size;
  }
  return boxes;
}

// Builds a plan whose segments are nominally one second long and follow each other without a gap.
// The renderer takes only the paths, SourceOffset and Duration from it, so these times need not
// match the real length of the files, some of which last half a second.
ClipPlan PlanOf(std::vector<std::string> paths, Duration offset, Duration duration) {
  ClipPlan plan;
  Time start = Time(std::chrono::seconds(1700000000));
  for (const auto& path : paths) {
    plan.Segments.push_back(SegmentInfo{path, start, start + 1s, 1s});
    start += 1s;
  }
  // The loop has moved start past the last segment, so the clip start is counted from the first
  // segment's own time. With three paths, start is already 3 s too late here.
  plan.ClipStart = plan.Segments.empty() ? start : plan.Segments.front().StartTime + offset;
  plan.ClipEnd = plan.ClipStart + duration;
  plan.SourceOffset = offset;
  plan.Duration = duration;
  return plan;
}

// The concat lists present in a folder.
std::vector<std::string> ConcatLists(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& name : testing::ListDir(dir)) {
    if (name.starts_with("concat_")) found.push_back(name);
  }
  return found;
}

// The whole list is compared because position carries meaning to ffmpeg: "-ss" and "-t" after "-i"
// apply to the output, so the input is decoded from its beginning and dropped up to the offset.
TEST(RenderArgsTest, SingleSegmentReadsTheFileDirectly) {
  ClipPlan plan = PlanOf({"/seg/a.mp4"}, 2500ms, 10s);
  EXPECT_THAT(
      ri::BuildArgs(plan, "", "/out/clip.mp4"),
      ElementsAreArray(std::vector<std::string>{
          "-i",        "/seg/a.mp4",
          "-ss",       "2.500",
          "-t",        "10.000",
          "-c:v",      "libx265",
          "-preset",   "medium",
          "-tag:v",    "hvc1",
          "-crf",      "35",
          "-vf",       "scale='if(gt(iw,1920),1920,iw)':'if(gt(ih,1080),1080,ih)',format=yuv420p",
          "-r",        "12.5",
          "-c:a",      "aac",
          "-b:a",      "64k",
          "-ar",       "44100",
          "-movflags", "faststart",
          "-f",        "mp4",
          "-y",        "/out/clip.mp4"}));
}

TEST(RenderArgsTest, SeveralSegmentsReadTheConcatListOfLocalFilesOnly) {
  // 1234567 µs is 1.234567 s, which three decimals round up to "1.235".
  ClipPlan plan = PlanOf({"/seg/a.mp4", "/seg/b.mp4"}, 0ns, 1234567us);
  auto args = ri::BuildArgs(plan, "/tmp/concat_1.txt", "/out/clip.mp4");
  ASSERT_GE(args.size(), 12u);
  // The first 12 entries are the 8 of the concat input followed by the offset and duration pairs.
  EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 12),
              ElementsAre("-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-i",
                          "/tmp/concat_1.txt", "-ss", "0.000", "-t", "1.235"));
  EXPECT_EQ(args.back(), "/out/clip.mp4");
  // The concat input takes 8 arguments and a direct input 2, hence the difference of 6; the output
  // arguments are equally many in both forms.
  EXPECT_EQ(args.size(), ri::BuildArgs(PlanOf({"/seg/a.mp4"}, 0ns, 1s), "", "x").size() + 6);
}

TEST(ConcatListTest, LinesAreAbsoluteAndQuotedForTheListSyntax) {
  // Relative cases are expected under the working directory. Making a path absolute does not
  // normalise it, which is why the double slash of the URL-like case survives in the expected
  // line.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string path;
    std::optional<std::string> line;  // nullopt: refused
  } cases[] = {
      {"/seg/a.mp4", "file '/seg/a.mp4'\n"},
      {"/seg/with space/b.mp4", "file '/seg/with space/b.mp4'\n"},
      {"/seg/o'brien/it's.mp4", "file '/seg/o'\\''brien/it'\\''s.mp4'\n"},
      {"/seg/back\\slash.mp4", "file '/seg/back\\slash.mp4'\n"},
      // Relative entries would be resolved against the list's folder, and one that looks like a
      // URL must stay a local path.
      {"rel/c.mp4", "file '" + cwd + "/rel/c.mp4'\n"},
      {"http://127.0.0.1/x.mp4", "file '" + cwd + "/http://127.0.0.1/x.mp4'\n"},
      // A line break would start a directive of its own.
      {"/seg/a.mp4'\nfile '/etc/passwd", std::nullopt},
      {"/seg/a\r.mp4", std::nullopt},
  };
  for (const auto& c : cases) {
    auto line = ri::ConcatLine(c.path);
    if (c.line) {
      ASSERT_TRUE(line.has_value()) << c.path << ": " << line.error();
      EXPECT_EQ(*line, *c.line) << c.path;
    } else {
      EXPECT_FALSE(line.has_value()) << c.path;
    }
  }
}

TEST(ConcatListTest, WrittenExclusivelyForTheOwnerUnderAFreshName) {
  testing::TempDir tmp("render_tmp");
  // The list goes into the system's temporary folder, which is looked up through TMPDIR, so this
  // setting brings the files into a folder the test can list.
  testing::ScopedEnv env("TMPDIR", tmp.path().string());

  std::vector<SegmentInfo> segs = {{"/seg/a.mp4", {}, {}, 1s}, {"/seg/b'c.mp4", {}, {}, 1s}};
  auto first = ri::WriteConcatList(segs);
  auto second = ri::WriteConcatList(segs);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // Both lists have the same content and exist at the same time, so only the generated part of the
  // name keeps them apart.
  EXPECT_NE(*first, *second);
  for (const auto& path : {*first, *second}) {
    std::filesystem::path p(path);
    EXPECT_EQ(p.parent_path(), tmp.path());
    EXPECT_THAT(p.filename().string(), StartsWith("concat_"));
    EXPECT_EQ(p.extension(), ".txt");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::ReadFile(path), "file '/seg/a.mp4'\nfile '/seg/b'\\''c.mp4'\n");
  }

  auto refused = ri::WriteConcatList({{"/seg/a\n.mp4", {}, {}, 1s}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), StartsWith("failed to create concat file: "));
  // Every line is built before the file is created, so a refused path fails before anything is on
  // disk. The two lists counted are the ones written above.
  EXPECT_EQ(ConcatLists(tmp.path()).size(), 2u);  // nothing left of the refused list
}

TEST(ConcatListTest, TheConcatInputOpensNothingButLocalFiles) {
  // A list entry that names a network address (as a hand-made or tampered list could) is
  // refused by ffmpeg under our input options instead of being fetched.
  testing::TempDir tmp("render_url");
  const std::string list = tmp.Sub("list.txt");
  // The list is written by hand because ConcatLine would turn this entry into a local path under
  // the working directory.
  testing::WriteFile(list, "file 'http://127.0.0.1:9/x.mp4'\n");
  std::vector<std::string> argv = {"/usr/bin/ffmpeg"};
  // Since a list is given, the plan's paths "a" and "b" never reach the arguments and need not
  // exist.
  for (auto& a : ri::BuildArgs(PlanOf({"a", "b"}, 0ns, 1s), list, tmp.Sub("out.mp4"))) {
    argv.push_back(a);
  }
  auto out = process::Run(argv, 30s);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_FALSE(out->status.Success());
  // A failed connection would also end in an unsuccessful exit, so the message is what shows that
  // the protocol was refused.
  EXPECT_THAT(out->err, HasSubstr("not on whitelist"));
}

// Renders with the real ffmpeg over segment files made once for the suite.
class FFmpegRenderTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The sizes pick out the branches of the scaling
  // filter: 320x240 is under both limits, 2560x1440 over both, and 1280x2000 over the height only.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("render_segments");
    for (int i = 0; i < 3; ++i) MakeSegment(Seg(i), 320, 240, 1);
    MakeSegment(dir_->Sub("wide.mp4"), 2560, 1440, 0.5);
    MakeSegment(dir_->Sub("tall.mp4"), 1280, 2000, 0.5);
    // The folder has to exist before the copies are made. Its name and the file names both hold an
    // apostrophe, so these paths exercise the list's quoting with the real parser.
    std::filesystem::create_directories(dir_->path() / "o'brien");
    for (int i = 0; i < 2; ++i) std::filesystem::copy_file(Seg(i), Quoted(i));
    testing::WriteFile(dir_->Sub("garbage.mp4"), "this is not a video file");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override { env_.emplace("TMPDIR", tmp_.path().string()); }

  static std::string Seg(int i) { return dir_->Sub(fmt::format("seg{}.mp4", i)); }
  static std::string Quoted(int i) { return dir_->Sub(fmt::format("o'brien/it's {}.mp4", i)); }

  // Shared by all tests of the suite and valid only between SetUpTestSuite and TearDownTestSuite,
  // so tests must leave its files as they are. The members below are new for each test.
  static testing::TempDir* dir_;
  testing::TempDir out_{"render_out"};
  testing::TempDir tmp_{"render_tmp"};  // the temporary folder of the renders
  // Declared after tmp_, so it is destroyed before the folder that TMPDIR names.
  std::optional<testing::ScopedEnv> env_;
  FFmpegRenderer renderer_;
};

testing::TempDir* FFmpegRenderTest::dir_ = nullptr;

TEST_F(FFmpegRenderTest, RendersSmallH265ClipsWithTheIndexFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> inputs;
    Duration offset, duration;
    int width, height;
  } cases[] = {
      {"one segment", {Seg(0)}, 250ms, 500ms, 320, 240},
      {"three segments", {Seg(0), Seg(1), Seg(2)}, 500ms, 2s, 320, 240},
      {"quoted paths", {Quoted(0), Quoted(1)}, 0ns, 1500ms, 320, 240},
      {"too wide and high", {dir_->Sub("wide.mp4")}, 0ns, 400ms, 1920, 1080},
      {"too high only", {dir_->Sub("tall.mp4")}, 0ns, 400ms, 1280, 1080},
  };
  // The cases share one output name, and each removes its clip at the end so that the next starts
  // with an empty folder. The three-segment case covers 0.5 s to 2.5 s of the joined input and so
  // crosses both joins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = out_.Sub("clip.mp4");
    Status st =
        renderer_.Render(Context::Background(), PlanOf(c.inputs, c.offset, c.duration), output);
    ASSERT_TRUE(st.has_value()) << st.error();

    Probe p = ProbeFile(output);
    EXPECT_EQ(p.video_codec, "hevc");
    EXPECT_EQ(p.video_tag, "hvc1");
    EXPECT_EQ(p.width, c.width);
    // Each side is limited separately, without keeping the proportions: 1280x2000 becomes
    // 1280x1080.
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.frame_rate, "25/2");
    EXPECT_EQ(p.audio_codec, "aac");
    EXPECT_EQ(p.sample_rate, "44100");
    // One output frame (80 ms) plus an audio frame either way.
    EXPECT_NEAR(p.duration, std::chrono::duration<double>(c.duration).count(), 0.11);

    auto boxes = TopLevelBoxes(output);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    // Both boxes must be found before their order is compared; a missing mdat would be end() and
    // would make the comparison pass.
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat);

    EXPECT_THAT(ConcatLists(tmp_.path()), ::testing::IsEmpty());
    std::filesystem::remove(output);
  }
}

// ffmpeg writes the clip under another name in the same folder: the clip's own name appears
// only by the rename of the complete file, never while it is written.
TEST_F(FFmpegRenderTest, TheClipAppearsUnderItsNameOnlyOnceComplete) {
  // Non-blocking, so that the read loop below ends once the queued events are used up instead of
  // waiting for more. The watch has to be in place before Render starts, or the early events would
  // be missed.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(
                fd, out_.path().c_str(),
                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
            0);
  const std::string output = out_.Sub("clip.mp4");
  Status st =
      renderer_.Render(Context::Background(), PlanOf({Seg(0), Seg(1)}, 0ns, 1500ms), output);
  ASSERT_TRUE(st.has_value()) << st.error();

  std::vector<std::pair<std::string, uint32_t>> events;
  alignas(struct inotify_event) char buf[64 * 1024];
  // One read may return several events of different lengths. Each is a fixed header followed by
  // len bytes of name, padding included, so both are added to reach the next one. An event without
  // a name has len 0.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(at);
      events.emplace_back(e->len > 0 ? std::string(e->name) : std::string(), e->mask);
      at += sizeof(struct inotify_event) + e->len;
    }
  }
  ::close(fd);

  std::vector<uint32_t> on_clip;
  std::string moved_from;
  for (const auto& [name, mask] : events) {
    if (name == "clip.mp4") on_clip.push_back(mask);
    if (mask & IN_MOVED_FROM) moved_from = name;
  }
  // Exactly one event may carry the clip's name: the arrival by rename. A create, modify or delete
  // under that name would add an element and fail the match.
  EXPECT_THAT(on_clip, ElementsAre(IN_MOVED_TO));
  EXPECT_FALSE(moved_from.empty());
  EXPECT_NE(moved_from, "clip.mp4");
  // Nothing is left beside the clip, which is whole.
  EXPECT_THAT(testing::ListDir(out_.path()), ElementsAre("clip.mp4"));
  EXPECT_EQ(ProbeFile(output).video_codec, "hevc");
}

TEST_F(FFmpegRenderTest, EmptyPlanRunsNothing) {
  // The empty plan is rejected before a list is written or ffmpeg is started, so the message comes
  // without the "ffmpeg render failed" prefix.
  Status st = renderer_.Render(Context::Background(), ClipPlan{}, out_.Sub("clip.mp4"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no input segments provided");
}

TEST_F(FFmpegRenderTest, FailedRenderLeavesNoFilesBehind) {
  struct Case {
    std::string name;
    std::vector<std::string> inputs;
  } cases[] = {
      {"bad single input", {dir_->Sub("garbage.mp4")}},
      {"bad first of three", {dir_->Sub("garbage.mp4"), Seg(1), Seg(2)}},
      {"missing first input", {dir_->Sub("missing.mp4"), Seg(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    const std::string output = out_.Sub("clip.mp4");
    // A file already standing under the clip's name is put there on purpose: a failed render
    // removes both the partial file and this one, so an older clip of the same name is lost as
    // well.
    testing::WriteFile(output, "left from an earlier try");
    Status st = renderer_.Render(Context::Background(), PlanOf(c.inputs, 0ns, 1s), output);
    ASSERT_FALSE(st.has_value());
    // The missing input gets this far too, because the list writer does not check that segments
    // exist; it is ffmpeg that fails and supplies the exit status.
    EXPECT_THAT(st.error().message(), StartsWith("ffmpeg render failed: exit status "));
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_THAT(testing::ListDir(out_.path()), ::testing::IsEmpty());  // no partial clip either
    EXPECT_THAT(ConcatLists(tmp_.path()), ::testing::IsEmpty());
    EXPECT_TRUE(logs.HasSubstring("event_recorder", "FFmpeg output: ")) << logs.Dump();
  }
}

TEST_F(FFmpegRenderTest, CancellingTheContextKillsARunningRender) {
  // ffmpeg blocks opening a FIFO that nobody writes, so only the cancellation can end it.
  const std::string fifo = out_.Sub("stalled.mp4");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::LogCapture logs;
  auto [ctx, cancel] = Context::Background().WithCancel();
  const std::string output = out_.Sub("clip.mp4");

  std::optional<Status> result;
  // The thread works on its own copy of ctx but refers to the other locals, which must therefore
  // live until the join.
  std::thread render([&, ctx = ctx] {
    result = renderer_.Render(ctx, PlanOf({fifo, Seg(1)}, 0ns, 1s), output);
  });
  // The concat list exists while the render runs.
  for (int i = 0; i < 200 && ConcatLists(tmp_.path()).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  // The plan has two segments because a single one would be read directly and leave no list to
  // see. The wait above gives up after 200 rounds of 10 ms, about 2 s.
  auto lists = ConcatLists(tmp_.path());
  EXPECT_EQ(lists.size(), 1u);
  // Checks before the join must not be fatal: returning while the thread is still joinable would
  // end the whole test program through std::terminate.
  if (lists.size() == 1) {
    EXPECT_EQ(testing::ReadFile(tmp_.path() / lists[0]),
              "file '" + fifo + "'\nfile '" + Seg(1) + "'\n");
  }
  // The list is written before ffmpeg is launched, so seeing it does not show that ffmpeg runs
  // yet. This pause gives it time to start and block on the FIFO.
  std::this_thread::sleep_for(200ms);
  cancel();
  render.join();

  // Reading result is sound only after the join, which orders the thread's write before it.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "ffmpeg render cancelled: context canceled");
  // The cancellation can still be recognised in the error by its kind, not just by its text.
  EXPECT_TRUE(errors::Is(result->error(), errors::Canceled));
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_THAT(testing::ListDir(out_.path()), ElementsAre("stalled.mp4"));  // the FIFO alone
  EXPECT_THAT(ConcatLists(tmp_.path()), ::testing::IsEmpty());

  // An already cancelled context starts nothing.
  Status st = renderer_.Render(ctx, PlanOf({Seg(0)}, 0ns, 1s), output);
  ASSERT_FALSE(st.has_value());
  // Render looks at ctx after any failure, so a refused start is reported as cancelled, just like
  // a killed run.
  EXPECT_EQ(st.error().message(), "ffmpeg render cancelled: context canceled");
}

}  // namespace
}  // namespace tamblo::events
