/*
 * Checks the writing and reading of segment paths, mostly through tables of cases run in a loop.
 * Tests that compare local times hold a fixed zone one hour ahead of UTC, because the code under
 * test reads the process's zone. Expected times come from std::chrono calendar arithmetic, so they
 * do not depend on the C library calls used by the code under test.
 */
#include "hub/recording/segments/path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "testing/testing.h"

namespace tamblo::segments {
namespace {

using namespace std::chrono_literals;

// "CET-1": one hour ahead of UTC all year, so local times below are UTC + 1 h.
constexpr const char* kZone = "CET-1";

// A local (UTC+1) calendar time as a Time.
Time Local(int year, int month, int day, int hour, int minute, int second, int64_t nanos = 0) {
  std::chrono::sys_days date = std::chrono::year(year) /
                               std::chrono::month(static_cast<unsigned>(month)) /
                               std::chrono::day(static_cast<unsigned>(day));
  // Subtracting 1h turns the zone's time into UTC: 14:05:09 local is 13:05:09 UTC. The offset has
  // to follow kZone.
  return Time(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + std::chrono::nanoseconds(nanos) - 1h;
}

TEST(PathTest, Encode) {
  testing::ScopedTimeZone zone(kZone);
  // The trailing 789 ns would round 123456 microseconds up to 123457, so truncation shows in the
  // result.
  const Time t = Local(2025, 3, 7, 14, 5, 9, 123456789);
  struct Case {
    std::string pattern;
    std::string stream_path;
    std::string want;
  };
  // "%%" is no escape: in "%%Y" the first "%" stays and "%Y" becomes 2025.
  const Case cases[] = {
      // microseconds are truncated, not rounded
      {"cam/%Y-%m-%d_%H-%M-%S-%f", "", "cam/2025-03-07_14-05-09-123456"},
      {"%path/%Y", "hc/prof", "hc/prof/2025"},
      {"%path-%path", "x", "x-x"},
      // a "%" that begins no placeholder stays as it is
      {"a%x/%%Y%", "", "a%x/%2025%"},
      {"%s", "",
       std::to_string(
           std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count())},
      {"no placeholders", "p", "no placeholders"},
  };
  for (const Case& c : cases) {
    Path p{t, c.stream_path};
    EXPECT_EQ(p.Encode(c.pattern), c.want) << c.pattern;
  }
}

TEST(PathTest, EncodePadsSmallFields) {
  testing::ScopedTimeZone zone(kZone);
  // 42999 ns is 42 whole microseconds, which takes four zeros to fill six digits.
  Path p{Local(2026, 1, 2, 3, 4, 5, 42999), ""};
  EXPECT_EQ(p.Encode("%Y-%m-%d_%H-%M-%S-%f"), "2026-01-02_03-04-05-000042");
}

TEST(PathTest, Decode) {
  testing::ScopedTimeZone zone(kZone);
  struct Case {
    std::string name;
    std::string pattern;
    std::string file_path;
    std::optional<Time> want;  // nullopt: no match
    // Must equal the StreamPath that the record starts with below, so that cases without "%path"
    // prove it was left alone.
    std::string want_stream_path = "unchanged";
  };
  // In the case that is one digit short, the sixth character "%f" needs is the "." of ".mp4". In
  // the roll-over case February 30 becomes March 2, 25 hours make it March 3 at 01:00, and 61
  // minutes and 61 seconds bring it to 02:02:01.
  const Case cases[] = {
      {"full calendar", "cam/%Y-%m-%d_%H-%M-%S-%f.mp4", "cam/2025-03-07_14-05-09-123456.mp4",
       Local(2025, 3, 7, 14, 5, 9, 123456000)},
      {"unanchored", "cam/%Y-%m-%d_%H-%M-%S-%f.mp4", "x/cam/2025-03-07_14-05-09-000042.mp4.bak",
       Local(2025, 3, 7, 14, 5, 9, 42000)},
      {"one digit short", "cam/%Y-%m-%d_%H-%M-%S-%f.mp4", "cam/2025-03-07_14-05-09-12345.mp4",
       std::nullopt},
      {"non-digit in a field", "%Y-%m", "2025-0a", std::nullopt},
      {"missing fields default", "%Y/%H", "2024/07", Local(2024, 1, 1, 7, 0, 0)},
      {"unix seconds with micros", "%s-%f", "1741352709-000001",
       Time(1741352709s) + std::chrono::microseconds(1)},
      {"unix seconds win over the calendar", "%Y-%m-%d_%s", "1999-12-31_1741352709",
       Time(1741352709s)},
      {"zero unix seconds fall back to the calendar", "%Y-%m-%d_%s", "2025-03-07_0000000000",
       Local(2025, 3, 7, 0, 0, 0)},
      // year 0 (all defaults) cannot be held by Time: treated as no match
      {"zero unix seconds, year 0", "%s", "0000000000", std::nullopt},
      {"unix seconds beyond Time", "%s", "9999999999", std::nullopt},
      {"out-of-range values roll over", "%Y-%m-%d %H:%M:%S", "2025-02-30 25:61:61",
       Local(2025, 3, 3, 2, 2, 1)},
      {"last occurrence wins", "%Y/%Y", "2020/2021", Local(2021, 1, 1, 0, 0, 0)},
      {"path lazy", "%path/%Y", "a/b/2025", Local(2025, 1, 1, 0, 0, 0), "a/b"},
      {"path empty", "%path%Y", "2025", Local(2025, 1, 1, 0, 0, 0), ""},
      {"two paths, the first as short as possible", "%path/%path/%Y", "a/b/c/2025",
       Local(2025, 1, 1, 0, 0, 0), "b/c"},
      {"unknown placeholder is literal", "%x/%Y", "%x/2025", Local(2025, 1, 1, 0, 0, 0)},
      {"unknown placeholder must match literally", "%x/%Y", "ab/2025", std::nullopt},
      {"regex characters are literal", "a.b+(c)[d]{e}|^$*?\\%Y", "a.b+(c)[d]{e}|^$*?\\2025",
       Local(2025, 1, 1, 0, 0, 0)},
      {"dot is not a wildcard", "a.%Y", "aX2025", std::nullopt},
      {"separators compared literally", "cam/%Y", "cam\\2025", std::nullopt},
      {"placeholders are case-sensitive", "%y", "2025", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value that no case expects, so a write on failure is noticed.
    const Time before = Time(123s);
    Path p{before, "unchanged"};
    bool ok = p.Decode(c.pattern, c.file_path);
    if (!c.want) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(p.SegmentStart, before);
      EXPECT_EQ(p.StreamPath, "unchanged");
      // want is empty here, so the checks below must not dereference it.
      continue;
    }
    // Ends the whole test at the first path that should match and does not; later cases then do
    // not run.
    ASSERT_TRUE(ok);
    EXPECT_EQ(p.SegmentStart, *c.want);
    EXPECT_EQ(p.StreamPath, c.want_stream_path);
  }
}

TEST(PathTest, DecodeReadsBackWhatEncodeWrote) {
  testing::ScopedTimeZone zone(kZone);
  const std::string pattern = "/data/segments/%path/%Y-%m-%d_%H-%M-%S-%f.mp4";
  Path written{Local(2025, 12, 31, 23, 59, 59, 999999999), "hc/prof"};
  Path read;
  ASSERT_TRUE(read.Decode(pattern, written.Encode(pattern)));
  // 999,999,999 ns is written as 999999 microseconds, so 999 ns are lost on the way.
  EXPECT_EQ(read.SegmentStart, written.SegmentStart - 999ns);
  EXPECT_EQ(read.StreamPath, "hc/prof");
}

TEST(PathTest, DecodeStaysFastWithManyPathPlaceholders) {
  // Remembered failures keep backtracking polynomial: this would take ages otherwise.
  std::string pattern;
  // The input has no digits for "%Y", so every split of the dashes among the groups fails. 25
  // tokens and 2002 positions bound the table of failures at 26 * 2002 = 52,052 entries.
  for (int i = 0; i < 12; ++i) pattern += "%path-";
  pattern += "%Y";
  Path p;
  EXPECT_FALSE(p.Decode(pattern, std::string(2000, '-') + "x"));
}

TEST(PathTest, CommonPath) {
  // Both separators count, even within one pattern. A plain folder after one with "%" does not:
  // "a/x%d/c/%Y" gives "a".
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/%Y/%m", "a/b"},
      {"a/b/c", "a/b"},
      {"%Y-%m", ""},
      {"/%Y", ""},
      {"/data/segments/hc/prof/%Y-%m-%d_%H-%M-%S-%f", "/data/segments/hc/prof"},
      {"a\\b\\%Y", "a\\b"},
      {"a/b\\c/x%d", "a/b\\c"},
      {"a/x%d/c/%Y", "a"},
      {"", ""},
      {"name", ""},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(CommonPath(pattern), want) << pattern;
}

TEST(PathTest, LeadingZeros) {
  struct Case {
    int64_t value;
    int width;
    std::string want;
  };
  // Width 0 shows that a longer value is not cut.
  const Case cases[] = {
      {7, 2, "07"}, {123, 2, "123"}, {42, 6, "000042"}, {0, 2, "00"}, {5, 0, "5"}};
  for (const Case& c : cases) EXPECT_EQ(LeadingZeros(c.value, c.width), c.want);
}

}  // namespace
}  // namespace tamblo::segments
