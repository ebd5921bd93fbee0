/*
 * Converts instants between clock time, Unix counts, database text and JSON. The factories end in
 * FromUnix, which brings the nanoseconds into 0 to 999'999'999; the local-zone ones then look up
 * the offset for the instant they got. Divisions of instants round down rather than towards zero,
 * so times before 1970 follow the same rules as later ones. The offset only changes how a time is
 * shown, never which instant it is.
 */
#include "hub/models/timestamp.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <limits>

namespace tamblo::models {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// The years the store keeps: from 0000-01-01T00:00:00Z up to, not including,
// 10000-01-01T00:00:00Z.
constexpr int64_t kFirstStoredSecond = -62167219200;
constexpr int64_t kEndStoredSecond = 253402300800;
// The proleptic Gregorian date of a count of days since 1970-01-01 (H. Hinnant's algorithm).
struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Counts from 0000-03-01 in eras of 400 years, or 146097 days, so that a leap day comes last in
// its year. For day 0, z becomes 719468, era 4, doe 135080, yoe 369 and doy 306; mp is then 10,
// which gives January 1, and the year 1969 goes up to 1970.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  // Division truncates towards zero, so a negative z is first lowered by 146096 to land in the era
  // below.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  return {y + (m <= 2), m, d};
}

// Rounds the quotient down: for -1 and 1000 the division gives 0 with a remainder of -1, the signs
// differ, and the result is -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The local zone's offset at the given instant, in whole minutes.
int LocalOffset(int64_t seconds) {
  // A time_t may be narrower than 64 bits; an instant it cannot hold gets offset 0, as does one
  // that localtime_r refuses.
  if (seconds < std::numeric_limits<time_t>::min() ||
      seconds > std::numeric_limits<time_t>::max()) {
    return 0;
  }
  time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff / 60 * 60);
}

}  // namespace

Timestamp Timestamp::FromUnix(int64_t seconds, int64_t nanos, int offset_seconds) {
  Timestamp ts;
  // Carries whole seconds out of nanos, in either direction: nanos of -1 takes one second off and
  // leaves 999'999'999. Comparison relies on this single form for each instant.
  seconds += FloorDiv(nanos, kNanosPerSecond);
  nanos -= FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  ts.seconds_ = seconds;
  ts.nanos_ = static_cast<int32_t>(nanos);
  ts.offset_ = offset_seconds / 60 * 60;
  return ts;
}

Timestamp Timestamp::FromTime(Time t, int offset_seconds) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, kNanosPerSecond),
                  ns - FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond, offset_seconds);
}

Timestamp Timestamp::FromTime(Time t) {
  Timestamp ts = FromTime(t, 0);
  // The offset depends on the instant itself, since daylight saving changes it over the year, so
  // it is looked up after the seconds are known.
  ts.offset_ = LocalOffset(ts.seconds_);
  return ts;
}

Timestamp Timestamp::FromUnixMillis(int64_t ms) {
  // The remainder is taken apart from the quotient: quotient * 1000 overflows at the low end.
  const int64_t rem = ms % 1000;
  // For ms = -1 the quotient is -1 and the remainder becomes 999, which is second -1 plus
  // 999'000'000 nanoseconds.
  Timestamp ts = FromUnix(FloorDiv(ms, 1000), (rem < 0 ? rem + 1000 : rem) * 1'000'000, 0);
  ts.offset_ = LocalOffset(ts.seconds_);
  return ts;
}

Timestamp Timestamp::Now() { return FromTime(std::chrono::system_clock::now()); }

bool Timestamp::IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }

bool Timestamp::InDatabaseRange() const {
  return seconds_ >= kFirstStoredSecond && seconds_ < kEndStoredSecond;
}

Time Timestamp::ToTime() const {
  // One second short of the int64 limit, so that adding nanos_ to the product below cannot
  // overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (seconds_ <= -kMax) return Time::min();
  if (seconds_ >= kMax) return Time::max();
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::nanoseconds(seconds_ * kNanosPerSecond + nanos_)));
}

int64_t Timestamp::UnixMillis() const {
  int64_t ms = 0;
  // Since nanos_ is never negative, this sum rounds down by itself: second -1 with 999'999'999
  // nanoseconds gives -1000 + 999 = -1.
  if (__builtin_mul_overflow(seconds_, int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, int64_t{nanos_ / 1'000'000}, &ms)) {
    return seconds_ < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ms;
}

std::string Timestamp::ToDatabaseText() const {
  int64_t wall = seconds_ + offset_;
  // Rounding down keeps secs within 0 to 86399: a wall time of -1 is day -1 at 23:59:59.
  int64_t days = FloorDiv(wall, 86400);
  int64_t secs = wall - days * 86400;
  Civil c = CivilFromDays(days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (nanos_ != 0) {
    // Nine padded digits keep the leading zeros of the fraction. The trimming stops because nanos_
    // is not zero: 250'000'000 ends as "25".
    std::string frac = fmt::format("{:09d}", nanos_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int off = offset_ < 0 ? -offset_ : offset_;
  // The sign comes from offset_ and not from the hours, which are 0 for an offset of -1800; that
  // one is written "-00:30".
  out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out;
}

Result<Timestamp> Timestamp::ParseDatabaseText(std::string_view text) {
  auto parsed = text::ParseDateTime(text, {.loose = true, .wide_years = true});
  if (!parsed) {
    return errors::New(
        fmt::format("parsing time {}: not a date-time in a known form", text::Quote(text)));
  }
  return FromUnix(parsed->unix_seconds, parsed->nanos, parsed->offset_seconds.value_or(0));
}

json::Value Timestamp::ToJSON() const { return json::Value(UnixMillis()); }

Result<Timestamp> Timestamp::FromJSON(const json::Value& value) {
  if (value.is_null()) return FromUnixMillis(0);
  if (value.is_number_integer()) {
    // Unsigned values are compared as they are, because one beyond int64 would turn negative in
    // the signed read.
    const bool in_range =
        value.is_number_unsigned()
            ? value.get<uint64_t>() < static_cast<uint64_t>(kEndStoredSecond) * 1000
            : value.get<int64_t>() >= kFirstStoredSecond * 1000 &&
                  value.get<int64_t>() < kEndStoredSecond * 1000;
    if (!in_range) {
      return errors::Errorf("json: cannot unmarshal number {} into Timestamp: {}",
                            json::Marshal(value), ErrTimeOutOfRange);
    }
    return FromUnixMillis(value.get<int64_t>());
  }
  if (value.is_number_float()) {
    return errors::New(
        fmt::format("json: cannot unmarshal number {} into Timestamp", json::Marshal(value)));
  }
  return errors::New(fmt::format("json: cannot unmarshal {} into Timestamp", value.type_name()));
}

}  // namespace tamblo::models
