/*
 * Checks window cutting and list order on segments that exist only as entries, and deletion,
 * trimming and the start-up scan on real files in a temporary folder. Seg places segments at whole
 * seconds from one fixed instant, so cases can name a segment by its start second. The file tests
 * mostly compare the buffer's list with the folder's contents, because an entry and its file can
 * go separately.
 */
#include "hub/recording/events/segment_buffer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "hub/recording/segments/path.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::events {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

// 14:05:09 UTC, which is 15:05:09 in the zone the load test sets.
const Time kT0 = Time(seconds(1741356309));  // 2025-03-07

// The default name depends on the start alone, so Seg(10, 15) and Seg(10, 17) name the same file.
// No file is created.
SegmentInfo Seg(int start_s, int end_s, std::string path = "") {
  SegmentInfo info;
  info.Path = path.empty() ? fmt::format("seg_{}.mp4", start_s) : path;
  info.StartTime = kT0 + seconds(start_s);
  info.EndTime = kT0 + seconds(end_s);
  info.Duration = seconds(end_s - start_s);
  return info;
}

// Keeps only base names, so that expectations do not depend on where the temporary folder lies.
std::vector<std::string> Paths(const std::vector<SegmentInfo>& segments) {
  std::vector<std::string> out;
  for (const SegmentInfo& s : segments) out.push_back(std::filesystem::path(s.Path).filename());
  return out;
}

// Sets the access time as well, because utimensat takes both. A failed ASSERT leaves only this
// helper: the test is marked failed, but its caller goes on.
void SetModificationTime(const std::string& path, Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  // Seconds and remainder are split because timespec holds them apart: a time 42 microseconds past
  // a whole second gives tv_nsec 42000.
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// All numbers are seconds from kT0. The window end cut to the last segment shows the sums: 3 to 12
// over segments ending at 10 gives a clip from 3 to 10, offset 3 and duration 7.
TEST(SegmentBufferTest, BuildPlanCutsTheWindowToTheOverlappingSegments) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, int>> segments;
    int start, end;
    bool found;
    std::vector<int> planned;  // start seconds of the planned segments
    int clip_start, clip_end, offset;
  };
  const std::vector<Case> cases = {
      {"segment ending at the window start is left out",
       {{0, 5}, {5, 10}},
       5,
       8,
       true,
       {5},
       5,
       8,
       0},
      {"window wider than the segments", {{10, 15}, {15, 20}}, 3, 30, true, {10, 15}, 10, 20, 0},
      {"window inside one segment", {{10, 15}}, 12, 14, true, {10}, 12, 14, 2},
      {"segment beginning at the window end is left out",
       {{0, 5}, {5, 10}},
       2,
       5,
       true,
       {0},
       2,
       5,
       2},
      {"window end cut to the last segment", {{0, 5}, {5, 10}}, 3, 12, true, {0, 5}, 3, 10, 3},
      {"window before every segment", {{10, 15}}, 0, 10, false, {}, 0, 0, 0},
      {"window after every segment", {{10, 15}}, 15, 20, false, {}, 0, 0, 0},
      {"empty window", {{10, 15}}, 12, 12, false, {}, 0, 0, 0},
      {"empty buffer", {}, 0, 100, false, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentBuffer buffer;
    for (auto [s, e] : c.segments) buffer.Add(Seg(s, e));
    auto [plan, found] = buffer.BuildPlan(kT0 + seconds(c.start), kT0 + seconds(c.end));
    ASSERT_EQ(found, c.found);
    // The planned and clip columns of a case that finds nothing are only fillers, so they are not
    // compared.
    if (!found) {
      EXPECT_TRUE(plan.Segments.empty());
      continue;
    }
    std::vector<int> planned;
    for (const SegmentInfo& s : plan.Segments) {
      // Dividing one duration by another gives a plain count, here the start second that the case
      // lists.
      planned.push_back(static_cast<int>((s.StartTime - kT0) / seconds(1)));
    }
    EXPECT_EQ(planned, c.planned);
    EXPECT_EQ(plan.ClipStart, kT0 + seconds(c.clip_start));
    EXPECT_EQ(plan.ClipEnd, kT0 + seconds(c.clip_end));
    EXPECT_EQ(plan.SourceOffset, seconds(c.offset));
    EXPECT_EQ(plan.Duration, seconds(c.clip_end - c.clip_start));
  }
}

// Segments are added as 10, 0, 5 to show that the list is ordered by start and not by arrival.
TEST(SegmentBufferTest, AddKeepsStartOrderAndLatestEndFollowsIt) {
  SegmentBuffer buffer;
  // An empty buffer answers with the default Time, not with an error.
  EXPECT_EQ(buffer.LatestEndTime(), Time{});
  buffer.Add(Seg(10, 15));
  buffer.Add(Seg(0, 5));
  buffer.Add(Seg(5, 10));
  EXPECT_THAT(Paths(buffer.Segments()), ElementsAre("seg_0.mp4", "seg_5.mp4", "seg_10.mp4"));
  EXPECT_EQ(buffer.LatestEndTime(), kT0 + seconds(15));
  EXPECT_EQ(buffer.Count(), 3);

  // The completion report of a file that was already listed (found by the scan while it was
  // being written) replaces that entry: a plan must not join one file twice.
  buffer.Add(Seg(10, 17, "seg_10.mp4"));
  EXPECT_EQ(buffer.Count(), 3);
  EXPECT_EQ(buffer.LatestEndTime(), kT0 + seconds(17));
  // The window runs past the last end at 17, so every entry overlaps it and a duplicate would show
  // as a fourth segment.
  EXPECT_EQ(buffer.BuildPlan(kT0, kT0 + seconds(20)).first.Segments.size(), 3u);
}

// gtest builds a new fixture for each test, so each one starts with its own folder.
class SegmentFilesTest : public ::testing::Test {
 protected:
  // Adds count segments of 5 s each, with their files, to buffer.
  void AddFiles(SegmentBuffer& buffer, int count) {
    for (int i = 0; i < count; ++i) {
      // Name and times run in step: i = 3 gives seg_15.mp4, which covers 15 to 20.
      std::string path = dir_.Sub(fmt::format("seg_{}.mp4", i * 5));
      testing::WriteFile(path, "x");
      buffer.Add(Seg(i * 5, i * 5 + 5, path));
    }
  }
  testing::TempDir dir_;
};

// An idle size of 0 trims nothing, so all eight stay. With 5, the three oldest (0, 5 and 10) go
// from the list and from disk.
TEST_F(SegmentFilesTest, TrimIdleDeletesTheOldestFilesBeyondTheIdleSize) {
  SegmentBuffer buffer;
  AddFiles(buffer, 8);
  buffer.SetIdleMaxSize(0);
  buffer.TrimIdle();
  EXPECT_EQ(buffer.Count(), 8);

  buffer.SetIdleMaxSize(5);
  buffer.TrimIdle();
  EXPECT_THAT(Paths(buffer.Segments()),
              ElementsAre("seg_15.mp4", "seg_20.mp4", "seg_25.mp4", "seg_30.mp4", "seg_35.mp4"));
  EXPECT_THAT(testing::ListDir(dir_.path()),
              ElementsAre("seg_15.mp4", "seg_20.mp4", "seg_25.mp4", "seg_30.mp4", "seg_35.mp4"));
}

// With an idle size of 1, segment 0 leaves the list though its removal fails, 5 is spared by the
// predicate, 10 is deleted, and 15 stays as the newest.
TEST_F(SegmentFilesTest, TrimIdleForgetsAFileItCannotDeleteAndSparesSegmentsInUse) {
  SegmentBuffer buffer;
  AddFiles(buffer, 4);
  // A folder that is not empty cannot be removed.
  std::filesystem::remove(dir_.Sub("seg_0.mp4"));
  std::filesystem::create_directories(dir_.Sub("seg_0.mp4/inner"));
  buffer.SetIdleMaxSize(1);

  // Must exist before the trim, whose message it is to catch.
  testing::LogCapture logs;
  buffer.TrimIdleExcept([](const SegmentInfo& s) { return s.Path.ends_with("seg_5.mp4"); });
  EXPECT_THAT(Paths(buffer.Segments()), ElementsAre("seg_5.mp4", "seg_15.mp4"));
  // The folder listing is in name order, where seg_15 comes before seg_5, unlike the start order
  // above.
  EXPECT_THAT(testing::ListDir(dir_.path()), ElementsAre("seg_0.mp4", "seg_15.mp4", "seg_5.mp4"));
  EXPECT_TRUE(logs.HasSubstring(
      "event_recorder",
      fmt::format("Failed to remove idle segment {}: remove ", dir_.Sub("seg_0.mp4"))))
      << logs.Dump();
}

TEST_F(SegmentFilesTest, RemoveDeletesTheListedSegmentsOnly) {
  SegmentBuffer buffer;
  AddFiles(buffer, 3);
  // The second entry is neither in the buffer nor on disk; it must not disturb the removal of the
  // first.
  buffer.Remove({Seg(5, 10, dir_.Sub("seg_5.mp4")), Seg(99, 100, dir_.Sub("gone.mp4"))});
  EXPECT_THAT(Paths(buffer.Segments()), ElementsAre("seg_0.mp4", "seg_10.mp4"));
  EXPECT_THAT(testing::ListDir(dir_.path()), ElementsAre("seg_0.mp4", "seg_10.mp4"));
}

// A file that is already gone counts as success, so the second call on the same path succeeds too.
// A path that cannot be looked up for another reason is an error.
TEST_F(SegmentFilesTest, RemoveFileIfExists) {
  testing::WriteFile(dir_.Sub("a"), "x");
  EXPECT_TRUE(segments::RemoveFileIfExists(dir_.Sub("a")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("a")));
  EXPECT_TRUE(segments::RemoveFileIfExists(dir_.Sub("a")));
  testing::WriteFile(dir_.Sub("file"), "x");
  Status st =
      segments::RemoveFileIfExists(dir_.Sub("file/below"));  // a file where a folder should be
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("stat {}: Not a directory", dir_.Sub("file/below")));
}

TEST_F(SegmentFilesTest, LoadExistingRecoversStoredSegmentsAndTrimsThem) {
  // The pattern encodes local time, so a fixed zone makes the file names the same on every
  // machine.
  testing::ScopedTimeZone tz("CET-1");
  const std::string folder = dir_.Sub("segments/hc/prof");
  const std::string pattern = folder + "/%Y-%m-%d_%H-%M-%S-%f";
  std::filesystem::create_directories(folder);
  // Seven segments of 5 s; the second was modified before its start (a clock step).
  std::vector<Time> starts;
  for (int i = 0; i < 7; ++i) {
    // The 42 microseconds show that the fraction survives the way into the file name and back.
    Time start = kT0 + seconds(5 * i) + std::chrono::microseconds(42);
    starts.push_back(start);
    std::string path = segments::Path{start, ""}.Encode(pattern) + ".mp4";
    testing::WriteFile(path, "x");
    // The modification time stands for the segment's end, which the file name does not hold.
    SetModificationTime(path, i == 1 ? start - seconds(1) : start + seconds(5));
  }
  testing::WriteFile(folder + "/notes.txt", "x");                      // not a segment
  testing::WriteFile(folder + "/2025-03-07_14-05-09-123.mp4", "x");    // digits missing
  testing::WriteFile(folder + "/2025-03-07_14-05-09-000001.ts", "x");  // other format

  SegmentBuffer buffer;
  // One fewer than the seven stored segments, so loading itself must trim the oldest.
  buffer.SetIdleMaxSize(6);
  ASSERT_TRUE(buffer.LoadExisting(pattern, segments::RecordFormat::kFMP4));
  ASSERT_EQ(buffer.Count(), 6);
  EXPECT_EQ(buffer.Segments()[0].StartTime, starts[1]);
  // Index 0 is now the second segment, whose end would lie one second before its start; its
  // duration is zero rather than negative.
  EXPECT_EQ(buffer.Segments()[0].Duration, Duration::zero());
  EXPECT_EQ(buffer.Segments()[1].StartTime, starts[2]);
  EXPECT_EQ(buffer.Segments()[1].EndTime, starts[2] + seconds(5));
  EXPECT_EQ(buffer.Segments()[1].Duration, seconds(5));
  EXPECT_EQ(buffer.Segments()[1].Path, (segments::Path{starts[2], ""}.Encode(pattern) + ".mp4"));
  EXPECT_EQ(buffer.LatestEndTime(), starts[6] + seconds(5));
  // The oldest stored segment beyond the idle size is gone from disk; other files stay.
  EXPECT_FALSE(std::filesystem::exists(segments::Path{starts[0], ""}.Encode(pattern) + ".mp4"));
  // Six segments are left, plus the three files that the fMP4 scan does not take.
  EXPECT_EQ(testing::ListDir(folder).size(), 6u + 3u);

  // The same folder scanned for the other format yields just the one .ts file.
  SegmentBuffer ts;
  ASSERT_TRUE(ts.LoadExisting(pattern, segments::RecordFormat::kMPEGTS));
  ASSERT_EQ(ts.Count(), 1);
  EXPECT_TRUE(ts.Segments()[0].Path.ends_with(".ts"));
}

// The %path placeholder becomes cam/main and cam/sub, so the scan has to start at the fixed folder
// above it and descend two levels.
TEST_F(SegmentFilesTest, LoadExistingScansNestedFoldersOfAPatternWithPlaceholderFolders) {
  const std::string pattern = dir_.Sub("rec") + "/%path/%Y-%m-%d_%H-%M-%S-%f";
  std::string a = segments::Path{kT0, "cam/main"}.Encode(pattern) + ".mp4";
  std::string b = segments::Path{kT0 + seconds(5), "cam/sub"}.Encode(pattern) + ".mp4";
  std::filesystem::create_directories(std::filesystem::path(a).parent_path());
  std::filesystem::create_directories(std::filesystem::path(b).parent_path());
  testing::WriteFile(b, "x");
  testing::WriteFile(a, "x");
  SegmentBuffer buffer;
  ASSERT_TRUE(buffer.LoadExisting(pattern, segments::RecordFormat::kFMP4));
  ASSERT_EQ(buffer.Count(), 2);
  EXPECT_EQ(buffer.Segments()[0].Path, a);
  EXPECT_EQ(buffer.Segments()[1].Path, b);
}

// The error names the folder to be scanned, not the whole pattern. A pattern without a folder part
// succeeds and loads nothing.
TEST_F(SegmentFilesTest, LoadExistingReportsAMissingFolderAndIgnoresAPatternWithoutOne) {
  SegmentBuffer buffer;
  Status st = buffer.LoadExisting(dir_.Sub("missing") + "/%Y-%m-%d", segments::RecordFormat::kFMP4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("lstat {}: No such file or directory", dir_.Sub("missing")));
  EXPECT_TRUE(buffer.LoadExisting("%Y-%m-%d_%H", segments::RecordFormat::kFMP4));
  EXPECT_EQ(buffer.Count(), 0);
}

}  // namespace
}  // namespace tamblo::events
