// Text helpers that reproduce the system's fixed texts: durations in the "1m30s" form, quoted
// texts in the "%q" form, and the time layouts used in logs, records and on the wire.
// All functions are pure and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tamblo {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;  // wall-clock time, nanosecond resolution

namespace text {

// "1h2m3.5s", "1m30s", "200ms", "1.5µs", "0s": the shortest exact form, as durations print
// in every fixed text of the system.
std::string FormatDuration(Duration d);

// Parses "300ms", "-1.5h", "2h45m", "1m30s", "0" (units ns, us, µs, ms, s, m, h).
// Fails with `time: invalid duration "..."` and similar texts.
Result<Duration> ParseDuration(std::string_view s);

// Decodes the UTF-8 rune that starts at s[i] into *rune and returns its length in bytes; 0 when
// the bytes there are not valid UTF-8 (truncated, overlong, a surrogate or past U+10FFFF).
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune);
// Appends the UTF-8 form of rune (at most U+10FFFF) to out.
void AppendRune(std::string& out, char32_t rune);

// A double-quoted text with Go-style escapes (\", \\, \n, \t, \xNN for invalid bytes,
// \uNNNN for unprintable runes); printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// RFC 3339 in UTC with "Z" and as many fractional-second digits as needed (none when zero):
// 2025-03-07T14:05:09.042Z, 2025-03-07T14:05:09Z.
std::string FormatRFC3339UTC(Time t);
// RFC 3339 in local time with its offset and as many fractional digits as needed:
// 2025-03-07T15:05:09.042+01:00 (a zone at UTC prints "Z").
std::string FormatRFC3339Local(Time t);
// RFC 3339 in UTC with whole seconds only: 2025-03-07T14:05:09Z.
std::string FormatRFC3339UTCSeconds(Time t);
// Parses RFC 3339 with or without fractional seconds, "Z" or an offset, a leap second read as
// the first second of the next minute. Fails for a date that does not exist and for an instant
// that Time cannot hold (about the years 1678 to 2262).
Result<Time> ParseRFC3339(std::string_view s);

// A date-time text as ParseDateTime reads it: the instant, in whole seconds since the Unix
// epoch so that it reaches beyond the years Time holds, and the zone it was written in.
struct DateTime {
  int64_t unix_seconds = 0;  // rounded down
  int32_t nanos = 0;         // 0 .. 999'999'999
  // The offset east of UTC of a numeric zone ("+00:00" gives 0); none for "Z" and for a text
  // without a zone, which is read as UTC.
  std::optional<int> offset_seconds;

  // The instant as a Time; none beyond the years Time holds (about 1678 to 2262).
  std::optional<Time> ToTime() const;
};

// What ParseDateTime accepts beyond RFC 3339 ("2025-03-07T14:05:09.042+01:00"; "T" and "Z" in
// either case, any number of fraction digits of which nine are kept, offsets up to 23:59).
struct DateTimeForm {
  // A blank in place of the "T"; the time, its seconds and the zone left out ("2026-03-01",
  // "2026-03-01 09:15"), as people and SQLite write them.
  bool loose = false;
  // Years outside 0000 to 9999: more digits after 9999, a leading '-' before 0000 ("-001").
  bool wide_years = false;
  // A 60th second (a leap second), read as the first second of the next minute.
  bool leap_second = false;
};

// The failures of ParseDateTime, told apart with errors::Is: the text is not of the form, or a
// month, day, hour, minute or second lies outside its range (the 30th of February included).
inline const Error ErrDateTimeSyntax = errors::New("not a date-time of the form");
inline const Error ErrDateTimeRange = errors::New("value out of range");

// Reads a date-time text of the given form; fails with ErrDateTimeSyntax or ErrDateTimeRange.
Result<DateTime> ParseDateTime(std::string_view s, DateTimeForm form = {});

// Local time as "2025-03-07 14:05:09.042" (milliseconds truncated), the layout of log lines.
std::string FormatLocalMillis(Time t);
// Local time as "2025-03-07T14-05-09.042", the layout of rotated file names; in UTC when
// local is false.
std::string FormatFileStamp(Time t, bool local);
// The default text of a time: "2025-03-07 14:05:09.042 +0100 CET" (fraction trimmed).
std::string FormatDefault(Time t);

// Milliseconds since the Unix epoch, rounded down; and back.
int64_t UnixMillis(Time t);
Time FromUnixMillis(int64_t ms);
// Whole seconds since the Unix epoch, rounded down.
int64_t UnixSeconds(Time t);

// ASCII lower/upper case and trimming of ASCII white space.
std::string ToLower(std::string_view s);
// True when a and b are equal ignoring the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToUpper(std::string_view s);
std::string_view TrimSpace(std::string_view s);

// True when a and b are equal under simple Unicode case folding ("Kamera" and "KAMERA", "Straße"
// and "STRAßE", the Kelvin sign and "k"), for names people type. Invalid UTF-8 bytes compare as
// themselves. Letters beyond ASCII fold with the case tables of the system's UTF-8 locale; where
// it has none, only ASCII letters fold.
bool EqualsIgnoreCaseUnicode(std::string_view a, std::string_view b);
// s with every letter in its Unicode lower case ("ÄRGER Van" gives "ärger van"), by the same
// tables. Invalid UTF-8 bytes are kept as they are.
std::string ToLowerUnicode(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

}  // namespace text
}  // namespace tamblo
