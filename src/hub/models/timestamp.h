// Timestamp: the time type of every stored record.
//
// A Timestamp is an instant with nanosecond precision together with the zone offset it was
// taken in. It spans the whole calendar the store uses, including the zero time
// (0001-01-01 00:00:00 UTC), which a plain std::chrono time point cannot hold.
//
// Two forms leave the process:
//   - database: text such as "2026-03-01 09:15:02.25+01:00" (date, a blank, the time, a fraction
//     only when not zero and without trailing zeros, the offset as +hh:mm); the store writes
//     every time in UTC ("+00:00") so that stored texts sort in time order;
//   - JSON: a bare integer, whole milliseconds since 1970-01-01T00:00:00Z rounded down.
//
// The store keeps the years 0000 to 9999 (UTC) only: their database texts have four-digit years,
// read back, and sort in time order. A time outside them is refused where it comes in (JSON) and
// where it would be written (database::Value), never moved to the nearest time that fits: a time
// changed silently would be lost just the same.
//
// A Timestamp is a small value; it may be copied and shared between threads freely.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace tamblo::models {

// A time outside the years 0000 to 9999 (UTC), which the store does not keep.
inline const Error ErrTimeOutOfRange = errors::New("time is outside the years 0000 to 9999");

class Timestamp {
 public:
  // The zero time: 0001-01-01 00:00:00 UTC.
  Timestamp() = default;

  // The instant t in the machine's local zone.
  static Timestamp FromTime(Time t);
  // The instant t shown at a fixed offset east of UTC (whole minutes; seconds are dropped).
  static Timestamp FromTime(Time t, int offset_seconds);
  // An instant given as seconds and nanoseconds since the Unix epoch, at a fixed offset.
  static Timestamp FromUnix(int64_t seconds, int64_t nanos, int offset_seconds = 0);
  // The instant ms milliseconds after the Unix epoch, in the local zone.
  static Timestamp FromUnixMillis(int64_t ms);
  // The current time in the local zone.
  static Timestamp Now();

  // True for the zero time (whatever the offset).
  bool IsZero() const;
  // The plain time value. Instants outside the range of Time (about the years 1678 to 2262,
  // the zero time included) are clamped to its ends.
  Time ToTime() const;

  // Whole seconds since the Unix epoch (rounded down) and the nanoseconds within that second.
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanoseconds() const { return nanos_; }
  // The zone offset east of UTC, in seconds.
  int OffsetSeconds() const { return offset_; }
  // Whole milliseconds since the Unix epoch, rounded down; the ends of int64 for instants beyond
  // them.
  int64_t UnixMillis() const;
  // The same instant shown in UTC.
  Timestamp UTC() const { return FromUnix(seconds_, nanos_, 0); }

  // True when the instant lies in 0000-01-01 00:00:00 .. 9999-12-31 23:59:59.999999999 UTC, the
  // years the store keeps.
  bool InDatabaseRange() const;

  // The database text form. Years after 9999 get more digits and years before 0000 a leading
  // '-' ("10000-01-01 00:00:00+00:00", "-001-12-31 23:59:59+00:00").
  std::string ToDatabaseText() const;
  // Reads a date-time text: the database form, RFC 3339 ("T" or blank, "Z" or +hh:mm), or the
  // same without a zone, which is read as UTC ("2026-03-01 09:15:02", as SQLite's own
  // CURRENT_TIMESTAMP writes it); "YYYY-MM-DD HH:MM" and "YYYY-MM-DD" are accepted too. Years
  // outside 0000 to 9999 are read in the form ToDatabaseText gives them, so that a row written
  // before the store refused them still reads back as it was written.
  static Result<Timestamp> ParseDatabaseText(std::string_view text);

  // The JSON form (milliseconds since the epoch; the zero time is -62135596800000).
  json::Value ToJSON() const;
  // Reads the JSON form: an integer gives that instant in the local zone, null gives the epoch
  // (1970-01-01T00:00:00Z, not the zero time); anything else fails, and so does an instant
  // outside the years the store keeps (ErrTimeOutOfRange).
  static Result<Timestamp> FromJSON(const json::Value& value);

  // Timestamps compare by instant; the offset does not take part.
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  // Seconds from the Unix epoch to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds_ = kZeroSeconds;  // since the Unix epoch, rounded down
  int32_t nanos_ = 0;               // 0 .. 999'999'999
  int32_t offset_ = 0;              // zone offset east of UTC, whole minutes in seconds
};

}  // namespace tamblo::models
