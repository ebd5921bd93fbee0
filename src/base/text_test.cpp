/*
 * Checks the text helpers against literal expected values, so a change in a single byte of a fixed
 * text, or a shift of a single second in a parsed time, fails a test. The larger tests walk a
 * local table in which a row holds an input and its expected result, and a failure message usually
 * names the row. Other checks format and parse back, or encode and decode, so that both directions
 * must agree. Tests that touch local time run under a fixture that sets the zone; the rest do not
 * depend on it.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tamblo::text {
namespace {

using namespace std::chrono_literals;

// Zero units below the largest are kept (1h gives "1h0m0s"), while zeros at the end of a fraction
// are dropped. The last row is the most negative 64-bit count, whose magnitude does not fit in a
// positive int64_t, so a formatter that simply negates its input would overflow there.
TEST(Text, FormatDuration) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {200ms, "200ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {3h + 2min + 1s + 500ms, "3h2m1.5s"},
      {-1500ms, "-1.5s"},
      {Duration(1), "1ns"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Text, ParseDuration) {
  struct Case {
    const char* in;
    Duration want;
  } good[] = {
      {"0", 0s},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"2h45m", 2h + 45min},
      {"1m30s", 90s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"10us", 10us},
      {"1\xC2\xB5s", 1us},
      {"+5m", 5min},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
  };
  for (const auto& c : good) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error();
    EXPECT_EQ(*d, c.want) << c.in;
  }
  // The whole message is compared, so the wording and the quoted input are part of the contract.
  // The last row has valid syntax but is too large: 9999999999h is about 3.6e22 ns, while int64_t
  // ends near 9.2e18.
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.err);
  }
  // Every formatted duration parses back to itself.
  for (Duration d : std::initializer_list<Duration>{1ns, 1500ms, 3h + 7s, 42us, -90s}) {
    EXPECT_EQ(*ParseDuration(FormatDuration(d)), d);
  }
}

TEST(Text, Quote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"prod", "\"prod\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xff", "\"\\xff\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

class TimeTest : public ::testing::Test {
 protected:
  // In POSIX zone notation the sign counts west of UTC, so "CET-1" is one hour east. It names no
  // daylight-saving rule, which keeps the offset at +01:00 on every date. As a member it lives for
  // the whole test body.
  tamblo::testing::ScopedTimeZone tz_{"CET-1"};
};

TEST_F(TimeTest, Layouts) {
  // 2025-03-07 13:05:09.0429 UTC
  Time t = Time(std::chrono::seconds(1741352709)) + 42900us;
  // The fraction .0429 separates the layouts: those that trim zeros print four digits, those fixed
  // at milliseconds cut to .042, where rounding would give .043.
  EXPECT_EQ(FormatRFC3339UTC(t), "2025-03-07T13:05:09.0429Z");
  EXPECT_EQ(FormatRFC3339UTCSeconds(t), "2025-03-07T13:05:09Z");
  EXPECT_EQ(FormatRFC3339UTC(Time(std::chrono::seconds(1741352709))), "2025-03-07T13:05:09Z");
  EXPECT_EQ(FormatRFC3339Local(t), "2025-03-07T14:05:09.0429+01:00");
  EXPECT_EQ(FormatLocalMillis(t), "2025-03-07 14:05:09.042");  // truncated, not rounded
  EXPECT_EQ(FormatFileStamp(t, true), "2025-03-07T14-05-09.042");
  EXPECT_EQ(FormatFileStamp(t, false), "2025-03-07T13-05-09.042");
  EXPECT_EQ(FormatDefault(t), "2025-03-07 14:05:09.0429 +0100 CET");
  EXPECT_EQ(UnixMillis(t), 1741352709042);
  EXPECT_EQ(UnixSeconds(t), 1741352709);
  EXPECT_EQ(FromUnixMillis(1741352709042), Time(std::chrono::milliseconds(1741352709042)));
  // Before the epoch, milliseconds round down.
  EXPECT_EQ(UnixMillis(Time(-1500us)), -2);
}

TEST_F(TimeTest, ParseRFC3339) {
  Time t = Time(std::chrono::seconds(1741352709)) + 42900us;
  // One instant written in three zones: 14:05 less one hour and 08:05 plus five hours are both
  // 13:05 UTC.
  for (const char* s : {"2025-03-07T13:05:09.0429Z", "2025-03-07T14:05:09.0429+01:00",
                        "2025-03-07T08:05:09.0429-05:00"}) {
    auto parsed = ParseRFC3339(s);
    ASSERT_TRUE(parsed) << s;
    EXPECT_EQ(*parsed, t) << s;
  }
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Local(t)), t);
  // A date alone and a time without a zone are refused here, although ParseDateTime takes both in
  // its loose form. A point needs a digit after it, and nothing may follow the zone.
  for (const char* s : {"", "2025-03-07", "2025-03-07T13:05:09", "2025-13-07T13:05:09Z",
                        "2025-03-07T13:05:09.Z", "2025-03-07T13:05:09Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(s)) << s;
  }
}

// A date that does not exist, an offset beyond 23:59 and an instant that Time cannot hold are
// refused, not moved to another time.
TEST_F(TimeTest, ParseRFC3339RefusesTimesItWouldMove) {
  // The last three are real dates, but a 64-bit count of nanoseconds reaches only about 292 years
  // either side of 1970.
  for (const char* s : {"2025-02-31T00:00:00Z", "2025-04-31T12:00:00Z", "2025-02-29T00:00:00Z",
                        "2025-03-07T13:05:09+24:00", "2025-03-07T13:05:09+01:60",
                        "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1677-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(s)) << s;
  }
  // Leap days and leap seconds are times: the second 60 is the next minute's first.
  EXPECT_EQ(*ParseRFC3339("2024-02-29T00:00:00Z"), Time(std::chrono::seconds(1709164800)));
  // 1483228800 is 2017-01-01T00:00:00Z.
  EXPECT_EQ(*ParseRFC3339("2016-12-31T23:59:60Z"), Time(std::chrono::seconds(1483228800)));
}

// Each form of a date-time text against each reading of it: "strict" is RFC 3339 alone, "loose"
// also the hand-written and SQLite forms, "wide" also years beyond 0000 to 9999, "leap" also a
// 60th second. A cell is the seconds since the epoch read, kSyntax or kRange.
TEST(Text, ParseDateTimeForms) {
  // The two lowest int64_t values mark failures; no row expects them as a real count of seconds.
  constexpr int64_t kSyntax = std::numeric_limits<int64_t>::min();
  constexpr int64_t kRange = kSyntax + 1;
  constexpr int64_t kDay = 1741305600;  // 2025-03-07T00:00:00Z
  // wide includes loose, but leap is otherwise strict, so the leap column refuses the blank and
  // the shortened forms just as strict does.
  const DateTimeForm strict, loose{.loose = true}, wide{.loose = true, .wide_years = true},
      leap{.leap_second = true};
  // 47109 is 13:05:09 as seconds of the day (46800 + 300 + 9), and 47160 is 13:06:00, where second
  // 60 lands. An hour of 24 is a range failure, but an offset of +24:00 is a syntax failure. Extra
  // year digits count only past 9999, so "02025" fails even in wide. The row for year -001 lies
  // one second before the start of year 0000.
  struct Case {
    const char* text;
    int64_t strict, loose, wide, leap;
  } cases[] = {
      {"2025-03-07T13:05:09Z", kDay + 47109, kDay + 47109, kDay + 47109, kDay + 47109},
      {"2025-03-07t13:05:09z", kDay + 47109, kDay + 47109, kDay + 47109, kDay + 47109},
      {"2025-03-07T14:05:09+01:00", kDay + 47109, kDay + 47109, kDay + 47109, kDay + 47109},
      {"2025-03-07T08:05:09.0429-05:00", kDay + 47109, kDay + 47109, kDay + 47109, kDay + 47109},
      {"2025-03-07 13:05:09Z", kSyntax, kDay + 47109, kDay + 47109, kSyntax},
      {"2025-03-07 13:05:09", kSyntax, kDay + 47109, kDay + 47109, kSyntax},
      {"2025-03-07T13:05", kSyntax, kDay + 47100, kDay + 47100, kSyntax},
      {"2025-03-07", kSyntax, kDay, kDay, kSyntax},
      {"2025-03-07T13:05:60Z", kRange, kRange, kRange, kDay + 47160},
      {"2025-02-29T00:00:00Z", kRange, kRange, kRange, kRange},
      {"2025-03-07T24:00:00Z", kRange, kRange, kRange, kRange},
      {"2025-03-07T13:05:09+24:00", kSyntax, kSyntax, kSyntax, kSyntax},
      {"2025-03-07T13:05:09+0100", kSyntax, kSyntax, kSyntax, kSyntax},
      {"2025-03-07T13:05:09.Z", kSyntax, kSyntax, kSyntax, kSyntax},
      {"2025-03-07T13:05.5Z", kSyntax, kSyntax, kSyntax, kSyntax},
      {"2025-03-07T13:05:09Z ", kSyntax, kSyntax, kSyntax, kSyntax},
      {"10000-01-01T00:00:00Z", kSyntax, kSyntax, 253402300800, kSyntax},
      {"-001-12-31T23:59:59Z", kSyntax, kSyntax, -62167219201, kSyntax},
      {"02025-03-07T13:05:09Z", kSyntax, kSyntax, kSyntax, kSyntax},
      {"0000-01-01T00:00:00Z", -62167219200, -62167219200, -62167219200, -62167219200},
  };
  for (const Case& c : cases) {
    const std::pair<DateTimeForm, int64_t> readings[] = {
        {strict, c.strict}, {loose, c.loose}, {wide, c.wide}, {leap, c.leap}};
    // Position of the reading in failure messages: 0 strict, 1 loose, 2 wide, 3 leap.
    int column = 0;
    for (const auto& [form, want] : readings) {
      auto got = ParseDateTime(c.text, form);
      if (want == kSyntax || want == kRange) {
        // ASSERT leaves the test on failure, so error() below is reached only when there is an
        // error.
        ASSERT_FALSE(got) << c.text << " column " << column;
        EXPECT_TRUE(errors::Is(got.error(), want == kSyntax ? ErrDateTimeSyntax : ErrDateTimeRange))
            << c.text << " column " << column << ": " << got.error();
      } else {
        ASSERT_TRUE(got) << c.text << " column " << column << ": " << got.error();
        EXPECT_EQ(got->unix_seconds, want) << c.text << " column " << column;
      }
      ++column;
    }
  }
  // The zone as written: none for "Z" and for no zone, a value for a numeric offset.
  EXPECT_EQ(ParseDateTime("2025-03-07T13:05:09Z")->offset_seconds, std::nullopt);
  EXPECT_EQ(ParseDateTime("2025-03-07T13:05:09+00:00")->offset_seconds, 0);
  // -(5 * 3600 + 30 * 60) = -19800: the sign applies to the minutes as well as the hours.
  EXPECT_EQ(ParseDateTime("2025-03-07T07:35:09-05:30")->offset_seconds, -19800);
  EXPECT_EQ(ParseDateTime("2025-03-07 13:05:09", loose)->offset_seconds, std::nullopt);
  // Nine fraction digits are kept, the rest dropped.
  EXPECT_EQ(ParseDateTime("2025-03-07T13:05:09.1234567891Z")->nanos, 123456789);
  // Digits count from the left, so a single 5 is scaled to nine places rather than read as 5 ns.
  EXPECT_EQ(ParseDateTime("2025-03-07T13:05:09.5Z")->nanos, 500000000);
}

TEST(Text, CaseAndTrim) {
  EXPECT_EQ(ToLower("WARNING"), "warning");
  EXPECT_EQ(ToUpper("info"), "INFO");
  // Only the ends are trimmed; the blank between x and y stays.
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(Text, CaseOfASCIIOnly) {
  EXPECT_TRUE(EqualsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualsIgnoreCase("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(EqualsIgnoreCase("\xC3\x84", "\xC3\xA4"));  // "Ä" and "ä": not ASCII letters
  // The two differ only in bit 0x20, the same bit that separates "A" from "a", so folding by that
  // bit without checking for a letter would wrongly match them.
  EXPECT_FALSE(EqualsIgnoreCase("@", "`"));           // 0x40 and 0x60 are no letters
}

TEST(Text, CaseOfUnicodeLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The Kelvin sign takes three bytes and "k" one, so texts of different byte length can be equal
  // and a length check up front would be wrong. Rows that fold letters beyond ASCII need a UTF-8
  // locale on the machine. Literals are split after an escape such as \x9F because a following "e"
  // would be read as another hex digit.
  const Case cases[] = {
      {"Kamera", "KAMERA", true},
      {"Stra\xC3\x9F" "e", "STRA\xC3\x9F" "E", true},   // "Straße", "STRAßE"
      {"\xC3\x84rger", "\xC3\xA4RGER", true},          // "Ärger", "äRGER"
      {"\xE2\x84\xAA", "k", true},                       // the Kelvin sign
      {"\xC5\xBF", "S", true},                            // the long s
      {"Kamera", "Kamer", false},
      {"Kamera", "Kamera ", false},
      {"", "", true},
      // An invalid byte equals only itself, never the letter it would decode to.
      {"\xFF" "a", "\xFF" "A", true},
      {"\xC1\x81", "A", false},  // an overlong "A"
      {"\xC3", "\xC3\x84", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreCaseUnicode(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
  }
  EXPECT_EQ(ToLowerUnicode("\xC3\x84RGER Van"), "\xC3\xA4rger van");
  // C3 opens a two-byte sequence but Z cannot continue it, so C3 is kept alone and Z is still
  // lowered.
  EXPECT_EQ(ToLowerUnicode("A\xFF\xC3Z"), "a\xFF\xC3z");  // invalid bytes kept
}

TEST(Text, AppendRuneWritesWhatDecodeRuneReads) {
  // The runes cover the UTF-8 lengths of one to four bytes and end with the highest code point.
  for (char32_t r : {U'A', U'\u00E4', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    char32_t back = 0;
    // Equality with s.size() shows that the decoder consumed all the bytes written; invalid bytes
    // would return 0.
    EXPECT_EQ(DecodeRune(s, 0, &back), s.size());
    EXPECT_EQ(back, r);
  }
}

}  // namespace
}  // namespace tamblo::text
