// Segment file paths: the path pattern that names every segment file after the local time of
// its first sample, and the same pattern read backwards, which recovers a stored file's start
// time from its name alone.
//
// A pattern is ordinary text in which these case-sensitive placeholders stand for parts of a
// time or for the stream's path name (every other character, "%" included, stands for itself):
//   "%path"  the stream path name       (Decode: any characters, as few as possible)
//   "%Y"     the year, not padded        (Decode: exactly 4 digits)
//   "%m" "%d" "%H" "%M" "%S"  month, day, hour, minute, second, 2 digits each
//   "%f"     microseconds within the second, 6 digits (truncated, not rounded)
//   "%s"     Unix time in whole seconds  (Decode: exactly 10 digits)
// Calendar fields are local time. A pattern carries no file extension; the recorder appends
// FileExtension (types.h).
//
// All functions are pure apart from reading the process's local time zone, and may be called
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

namespace tamblo::segments {

struct Path {
  Time SegmentStart;       // the segment's start (capture time of its first sample)
  std::string StreamPath;  // what "%path" stands for

  // The pattern with every placeholder replaced, in the order of the table above, by the value
  // taken from SegmentStart (local time) and StreamPath.
  std::string Encode(std::string_view pattern) const;

  // Matches file_path against the pattern (unanchored: the leftmost place where it fits, text
  // around it ignored). On a match fills SegmentStart (from "%s" when it is above 0, plus "%f";
  // otherwise from the calendar fields in local time, missing ones defaulting to 0000-01-01
  // 00:00:00.000000 and out-of-range values rolling over) and, when the pattern has "%path",
  // StreamPath, and returns true. Returns false and leaves the record unchanged when the path
  // does not match, or when the time it names lies outside what Time can hold (about the years
  // 1678 to 2261): such a file was not written by this recorder.
  bool Decode(std::string_view pattern, std::string_view file_path);
};

// The leading folders of the pattern that hold no "%", without the trailing separator ("/" or
// backslash); the text after the last separator is never part of it. "a/b/%Y/%m" -> "a/b",
// "a/b/c" -> "a/b", "%Y-%m" and "/%Y" -> "".
std::string CommonPath(std::string_view pattern);

// The decimal form of value, prefixed with "0"s up to width characters; a longer form is
// returned unchanged. LeadingZeros(7, 2) == "07", LeadingZeros(123, 2) == "123".
std::string LeadingZeros(int64_t value, int width);

}  // namespace tamblo::segments
