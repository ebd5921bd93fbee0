/*
 * Formats and parses durations and times, decodes and encodes UTF-8, quotes text for messages, and
 * compares, folds and trims strings. Time formatting follows one path: a Time is split into
 * floored seconds and nanoseconds, the seconds are broken into calendar fields, and each format
 * adds its own ending. Date parsing runs the other way, from a cursor over the text to fields, a
 * range check and epoch seconds. DecodeRune underlies both quoting and the Unicode case functions,
 * and ParseDuration and ParseRFC3339 quote rejected input in their errors. The case locale, made
 * on first use, is the one piece of lasting state.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <limits>

namespace tamblo::text {

namespace {

// Writes the fraction of v / 10^prec into the front of out (from the right), dropping trailing
// zeros and the point when the fraction is zero; returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  // Turns on at the first non-zero digit from the right and stays on, so only trailing zeros
  // vanish: v = 1050 with prec 3 puts ".05" in front and returns 1.
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

// Builds the text from the right, putting each larger part in front. Minutes and hours appear only
// when reached, but smaller units stay once a larger one shows: 3600 s gives "1h0m0s", while 1500
// ns gives "1.5µs".
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Unsigned negation also works for the lowest int64, whose magnitude 2^63 does not fit in the
  // signed type.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

// Reads an optional sign, then pairs of number and unit, and adds them up in unsigned nanoseconds:
// "1.5h" gives 3600e9 + 5 * (3600e9 / 10) = 5400e9. Units may come in any order and may repeat.
// Errors quote a copy of the input, since s is consumed on the way.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return errors::New("time: invalid duration " + Quote(orig)); };
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  // A magnitude of exactly 2^63 is let through while reading because the negative range reaches
  // that far; the positive range is cut at 2^63 - 1 at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so that v * 10 plus a digit stays within 64 bits.
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits beyond what f can hold are still read past, so that the unit is found, but they
        // no longer count.
        if (overflow) continue;
        if (f > (std::numeric_limits<uint64_t>::max() / 2 - 9) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" fails.
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return errors::New("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60ull * 1000000000;
    } else if (unit_text == "h") {
      unit = 3600ull * 1000000000;
    } else {
      return errors::New("time: unknown unit " + Quote(unit_text) + " in duration " +
                         Quote(orig));
    }
    // The division tests v * unit against the limit without computing the product, which could
    // overflow.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

// Reads the rune that starts at s[i] and returns its byte count, or 0 for malformed input, in
// which case *rune is not written. i must be less than s.size(), because the lead byte is read
// before any length test.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t len;
  char32_t r;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // min rejects overlong forms: C0 AF yields 0x2F, below the 0x80 that a two-byte sequence must
  // reach. Surrogates and values past U+10FFFF are refused too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// Each multi-byte branch puts the top bits in the lead byte and six bits in each byte that
// follows: U+20AC becomes E2 82 AC. r is not checked, so callers must pass a valid code point.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {


bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t len = DecodeRune(s, i, &r);
    if (len == 0) {
      // An invalid byte is 80 or above, while the valid runes written with \x below are under 20
      // or equal to 7F, so the two uses of this form cannot be confused.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

namespace {

struct Split {
  time_t seconds;
  int64_t nanos;  // 0 .. 999'999'999
};

Split SplitTime(Time t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero; this turns it into a floor, so that nanos stays non-negative
  // before 1970: -1 ns becomes second -1 with 999999999 ns.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return {static_cast<time_t>(sec), rem};
}

std::tm Broken(time_t seconds, bool local) {
  std::tm tm{};
  if (local) {
    localtime_r(&seconds, &tm);
  } else {
    gmtime_r(&seconds, &tm);
  }
  return tm;
}

std::string TrimmedNanos(int64_t nanos) {
  if (nanos == 0) return "";
  // nanos is not zero here, so the trimming meets a non-zero digit before it reaches the point:
  // 1500000 gives ".0015".
  std::string f = fmt::format(".{:09d}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string Offset(long gmtoff, bool colon) {
  char sign = gmtoff < 0 ? '-' : '+';
  // The sign is split off so that the divisions work on a magnitude: -19800 gives "-05:30". Any
  // odd seconds of an offset are dropped.
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  return colon ? fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60)
               : fmt::format("{}{:02d}{:02d}", sign, a / 3600, (a / 60) % 60);
}

std::string DateTimeText(const std::tm& tm, char sep, char time_sep) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}{}{:02d}{}{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, sep, tm.tm_hour, time_sep, tm.tm_min, time_sep,
                     tm.tm_sec);
}

}  // namespace

std::string FormatRFC3339UTC(Time t) {
  Split s = SplitTime(t);
  return DateTimeText(Broken(s.seconds, false), 'T', ':') + TrimmedNanos(s.nanos) + "Z";
}

std::string FormatRFC3339UTCSeconds(Time t) {
  Split s = SplitTime(t);
  return DateTimeText(Broken(s.seconds, false), 'T', ':') + "Z";
}

std::string FormatRFC3339Local(Time t) {
  Split s = SplitTime(t);
  std::tm tm = Broken(s.seconds, true);
  std::string zone = tm.tm_gmtoff == 0 ? "Z" : Offset(tm.tm_gmtoff, true);
  return DateTimeText(tm, 'T', ':') + TrimmedNanos(s.nanos) + zone;
}

std::string FormatLocalMillis(Time t) {
  Split s = SplitTime(t);
  // Milliseconds are cut, not rounded, so 999999999 ns gives ".999" and cannot spill into the next
  // second.
  return DateTimeText(Broken(s.seconds, true), ' ', ':') + fmt::format(".{:03d}", s.nanos / 1000000);
}

std::string FormatFileStamp(Time t, bool local) {
  Split s = SplitTime(t);
  return DateTimeText(Broken(s.seconds, local), 'T', '-') + fmt::format(".{:03d}", s.nanos / 1000000);
}

std::string FormatDefault(Time t) {
  Split s = SplitTime(t);
  std::tm tm = Broken(s.seconds, true);
  std::string zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return DateTimeText(tm, ' ', ':') + TrimmedNanos(s.nanos) + " " + Offset(tm.tm_gmtoff, false) +
         " " + zone;
}

namespace {

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before. 1970-01-01 becomes y = 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The most digits read in a wide year: enough for any year of 64-bit milliseconds, few enough
// that the year's seconds fit in 64 bits.
constexpr size_t kMaxYearDigits = 11;

// A cursor over a date-time text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // Reads exactly n digits, or returns false with the position and *out unchanged, so a caller can
  // try something else at the same place.
  bool Digits(size_t n, int* out) {
    if (pos_ + n > s_.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    *out = v;
    return true;
  }
  bool Char(char c) { return AnyOf(std::string_view(&c, 1)); }
  bool AnyOf(std::string_view set) {
    if (pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Four digits; with wide, also a year as "{:04d}" writes it beyond 0000 to 9999 ("-001",
  // "10000"), with no leading zero it would not write.
  bool Year(bool wide, int64_t* out) {
    if (!wide) {
      int v;
      if (!Digits(4, &v)) return false;
      *out = v;
      return true;
    }
    const size_t start = pos_;
    size_t end = start < s_.size() && s_[start] == '-' ? start + 1 : start;
    const size_t first_digit = end;
    int64_t v = 0;
    while (end < s_.size() && s_[end] >= '0' && s_[end] <= '9' &&
           end - first_digit < kMaxYearDigits) {
      v = v * 10 + (s_[end] - '0');
      ++end;
    }
    if (end == first_digit) return false;
    if (first_digit != start) v = -v;
    // Formatting the value back and comparing refuses spellings such as "-000" and "010000", so
    // each year has one accepted text.
    if (fmt::format("{:04d}", v) != s_.substr(start, end - start)) return false;
    pos_ = end;
    *out = v;
    return true;
  }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Checks the whole syntax before the date and time ranges: "2024-02-30T00:00:00Z" is well formed
// and gives the range error. In loose form a bare date means midnight, and a space as separator,
// missing seconds or a missing zone are accepted too.
Result<DateTime> ParseDateTime(std::string_view s, DateTimeForm form) {
  Scanner sc(s);
  int64_t year;
  int month, day, hour = 0, minute = 0, second = 0;
  if (!sc.Year(form.wide_years, &year) || !sc.Char('-') || !sc.Digits(2, &month) ||
      !sc.Char('-') || !sc.Digits(2, &day)) {
    return ErrDateTimeSyntax;
  }
  DateTime out;
  int64_t nanos = 0;
  if (!form.loose || !sc.AtEnd()) {
    if (!sc.AnyOf(form.loose ? " Tt" : "Tt") || !sc.Digits(2, &hour) || !sc.Char(':') ||
        !sc.Digits(2, &minute)) {
      return ErrDateTimeSyntax;
    }
    if (sc.Char(':')) {
      if (!sc.Digits(2, &second)) return ErrDateTimeSyntax;
      if (sc.Char('.')) {
        int64_t scale = 100'000'000;
        int count = 0;
        int digit;
        while (sc.Digits(1, &digit)) {
          nanos += digit * scale;  // digits past the ninth add nothing
          scale /= 10;
          ++count;
        }
        if (count == 0) return ErrDateTimeSyntax;
      }
    } else if (!form.loose) {
      return ErrDateTimeSyntax;
    }
    if (sc.AnyOf("Zz")) {
      // UTC, no offset.
    } else if (sc.Peek() == '+' || sc.Peek() == '-') {
      const bool neg = sc.Peek() == '-';
      sc.AnyOf("+-");
      int oh, om;
      if (!sc.Digits(2, &oh) || !sc.Char(':') || !sc.Digits(2, &om) || oh > 23 || om > 59) {
        return ErrDateTimeSyntax;
      }
      out.offset_seconds = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    } else if (!form.loose) {
      return ErrDateTimeSyntax;
    }
    if (!sc.AtEnd()) return ErrDateTimeSyntax;
  }
  // The order matters: month is tested before DaysInMonth uses it as a table index. With
  // leap_second, 23:59:60 passes and comes out as the next midnight.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > (form.leap_second ? 60 : 59)) {
    return ErrDateTimeRange;
  }
  // The offset is subtracted because the fields are local to it: 1970-01-01T01:00:00+01:00 gives
  // 3600 - 3600 = 0.
  out.unix_seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - out.offset_seconds.value_or(0);
  out.nanos = static_cast<int32_t>(nanos);
  return out;
}

std::optional<Time> DateTime::ToTime() const {
  // The whole seconds that nanoseconds in 64 bits hold on either side of the epoch.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The limit lies a second inside the range, which leaves room to add nanos.
  if (unix_seconds < -kLimit || unix_seconds > kLimit) return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(unix_seconds) +
                                                         std::chrono::nanoseconds(nanos)));
}

Result<Time> ParseRFC3339(std::string_view s) {
  const std::string message = fmt::format("parsing time {}: not an RFC 3339 time", Quote(s));
  auto parsed = ParseDateTime(s, {.leap_second = true});
  if (!parsed) return errors::WithCause(message, parsed.error());
  // A year such as 9999 parses but lies beyond 64-bit nanoseconds, so ToTime can refuse what the
  // parser took.
  std::optional<Time> t = parsed->ToTime();
  if (!t) return errors::WithCause(message, ErrDateTimeRange);
  return *t;
}

int64_t UnixMillis(Time t) {
  // floor, unlike a plain cast, rounds toward the past: 1 ns before the epoch is -1 ms, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Time FromUnixMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the byte count, so different lengths settle the answer. Bytes
  // other than ASCII letters must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string lower(s);
  // The cast to unsigned char is required, as std::tolower is undefined for negative values other
  // than EOF. It works byte by byte under the program's current C locale.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string ToUpper(std::string_view s) {
  std::string upper(s);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

namespace {

// The UTF-8 locale whose case tables fold letters beyond ASCII; nullptr when the system has
// none (then only ASCII letters fold).
locale_t CaseLocale() {
  // Set once, on the first call, even when several threads arrive together, and kept until the
  // program ends. The program's own locale is not changed.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    }
    return l;
  }();
  return loc;
}

// A rune of text or, past U+10FFFF, an invalid byte (0x110000 plus the byte), which equals only
// the same byte.
constexpr char32_t kInvalidByte = 0x110000;

// The next rune of s, removed from its front.
char32_t NextRune(std::string_view& s) {
  char32_t r;
  size_t n = DecodeRune(s, 0, &r);
  // s must not be empty. An invalid byte is taken alone, so each call shortens s and the callers'
  // loops end.
  if (n == 0) {
    r = kInvalidByte + static_cast<unsigned char>(s[0]);
    n = 1;
  }
  s.remove_prefix(n);
  return r;
}

// The lower case of the rune r.
char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = CaseLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// The rune that stands for r and every rune of r's case, for comparisons.
char32_t FoldRune(char32_t r) {
  // An invalid-byte marker is no code point and must not reach the locale's functions.
  if (r >= kInvalidByte) return r;
  if (r < 0x80) return LowerRune(r);
  locale_t loc = CaseLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  // Lower case of the upper case: one representative of the letter's case orbit (the long s
  // and "s" both give "s", the Kelvin sign and "K" both give "k").
  auto w = static_cast<wint_t>(r);
  return static_cast<char32_t>(towlower_l(towupper_l(w, loc), loc));
}

}  // namespace

bool EqualsIgnoreCaseUnicode(std::string_view a, std::string_view b) {
  // Byte lengths are not compared first, because letters that fold together may differ in size, as
  // the three-byte Kelvin sign and "k" do.
  while (!a.empty() && !b.empty()) {
    char32_t x = NextRune(a);
    char32_t y = NextRune(b);
    if (x != y && FoldRune(x) != FoldRune(y)) return false;
  }
  return a.empty() && b.empty();
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t r = NextRune(s);
    if (r >= kInvalidByte) {
      out += static_cast<char>(r - kInvalidByte);  // an invalid byte stays as it is
    } else {
      AppendRune(out, LowerRune(r));
    }
  }
  return out;
}

// The result is a view into the same text and must not outlive it. Only six ASCII characters count
// as space; a text made up of them gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace tamblo::text
