/*
 * Turns a segment's start time and stream name into path text, and reads such text back. Encoding
 * runs one text replacement after another over a copy of the pattern. Decoding splits the pattern
 * into literal, digit and "%path" tokens, lets a backtracking matcher find them in the file name,
 * and builds a time from the captured values. Tokens and captures are views into the caller's
 * strings, and the record is written after the last check has passed.
 */
#include "hub/recording/segments/path.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

namespace tamblo::segments {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The placeholders in the order in which Encode replaces them.
enum class Field { kPath, kYear, kMonth, kDay, kHour, kMinute, kSecond, kMicros, kUnix };

struct Placeholder {
  std::string_view text;
  Field field;
  int digits;  // 0 for "%path"
};

// No text here is a prefix of another, so at most one entry fits at a position and the lookup does
// not depend on the order.
constexpr Placeholder kPlaceholders[] = {
    {"%path", Field::kPath, 0}, {"%Y", Field::kYear, 4},   {"%m", Field::kMonth, 2},
    {"%d", Field::kDay, 2},     {"%H", Field::kHour, 2},   {"%M", Field::kMinute, 2},
    {"%S", Field::kSecond, 2},  {"%f", Field::kMicros, 6}, {"%s", Field::kUnix, 10},
};

// The placeholder that begins at pattern[i], if any.
const Placeholder* PlaceholderAt(std::string_view pattern, size_t i) {
  if (pattern[i] != '%') return nullptr;
  for (const Placeholder& p : kPlaceholders) {
    if (pattern.substr(i, p.text.size()) == p.text) return &p;
  }
  return nullptr;
}

// from must not be empty: pos would then stand still and the loop would not end. Inserted text is
// not searched again within the same call.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t found = s.find(from, pos);
    if (found == std::string::npos) break;
    out.append(s, pos, found - pos);
    out.append(to);
    pos = found + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Whole seconds (rounded down) and the nanoseconds within that second.
std::pair<int64_t, int64_t> SplitSeconds(Time t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder: -1 ns
  // gives 0 and -1, corrected here to -1 s and 999,999,999 ns.
  if (rem < 0) {
    sec -= 1;
    rem += kNanosPerSecond;
  }
  return {sec, rem};
}

// seconds + nanos as a Time, or nullopt when that lies outside Time's range.
std::optional<Time> MakeTime(int64_t seconds, int64_t nanos) {
  // Ten digits of seconds can overflow 64 bits: 9,999,999,999 s is about 1e19 ns, above the limit
  // of about 9.2e18.
  __int128 ns = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
  if (ns > INT64_MAX || ns < INT64_MIN) return std::nullopt;
  return Time(Duration(static_cast<int64_t>(ns)));
}

// One element of a pattern read backwards: literal text, a run of digits, or "%path".
struct Token {
  enum Kind { kLiteral, kDigits, kAny } kind;
  std::string_view literal;  // kLiteral
  int digits = 0;            // kDigits
  int group = -1;            // index of the captured value (kDigits, kAny)
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leftmost-first matching of a token list with lazy "%path" groups, the semantics of a
// backtracking regular expression. Failures are remembered per (token, position), so a pattern
// with several "%path" placeholders costs at most tokens x length steps per start position.
class Matcher {
 public:
  // tokens is kept by reference and input as a view, so both must outlive the matcher; groups must
  // exceed the highest group index in tokens.
  Matcher(const std::vector<Token>& tokens, std::string_view input, size_t groups)
      : tokens_(tokens),
        input_(input),
        failed_((tokens.size() + 1) * (input.size() + 1), false),
        captures_(groups) {}

  // The captured values of the leftmost match, or false.
  bool Search() {
    // The empty rest at the end is tried too, hence <=. failed_ stays valid from one start to the
    // next, because whether tokens t onward fit at pos does not depend on where the match began.
    for (size_t start = 0; start <= input_.size(); ++start) {
      if (Match(0, start)) return true;
    }
    return false;
  }
  const std::vector<std::string_view>& captures() const { return captures_; }

 private:
  // Tries tokens t onward from pos. Captures are stored while the recursion returns from a
  // complete match, so abandoned attempts leave none behind.
  bool Match(size_t t, size_t pos) {
    if (t == tokens_.size()) return true;
    // One row per token, one column per position including the end: with 3 characters of input,
    // token 2 at position 1 is entry 2 * 4 + 1 = 9.
    size_t memo = t * (input_.size() + 1) + pos;
    if (failed_[memo]) return false;
    const Token& token = tokens_[t];
    std::string_view rest = input_.substr(pos);
    switch (token.kind) {
      case Token::kLiteral:
        if (rest.substr(0, token.literal.size()) == token.literal &&
            Match(t + 1, pos + token.literal.size())) {
          return true;
        }
        break;
      case Token::kDigits: {
        size_t n = static_cast<size_t>(token.digits);
        bool digits = rest.size() >= n;
        for (size_t i = 0; digits && i < n; ++i) digits = IsDigit(rest[i]);
        if (digits && Match(t + 1, pos + n)) {
          captures_[token.group] = rest.substr(0, n);
          return true;
        }
        break;
      }
      case Token::kAny:
        // As few characters as possible; like "." the group never spans a line break.
        for (size_t len = 0; len <= rest.size(); ++len) {
          if (Match(t + 1, pos + len)) {
            captures_[token.group] = rest.substr(0, len);
            return true;
          }
          // The length that ends just before the line break has been tried by now; longer ones
          // would contain it.
          if (len < rest.size() && rest[len] == '\n') break;
        }
        break;
    }
    failed_[memo] = true;
    return false;
  }

  const std::vector<Token>& tokens_;
  std::string_view input_;
  std::vector<bool> failed_;
  std::vector<std::string_view> captures_;
};

// Relies on the matcher having checked for digits; the longest run is 10 digits, which int64_t
// holds easily.
int64_t ParseDecimal(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::string LeadingZeros(int64_t value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

std::string Path::Encode(std::string_view pattern) const {
  auto [unix_seconds, nanos] = SplitSeconds(SegmentStart);
  std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&tt, &tm);

  std::string out(pattern);
  ReplaceAll(out, "%path", StreamPath);
  ReplaceAll(out, "%Y", std::to_string(static_cast<int64_t>(tm.tm_year) + 1900));
  ReplaceAll(out, "%m", LeadingZeros(tm.tm_mon + 1, 2));
  ReplaceAll(out, "%d", LeadingZeros(tm.tm_mday, 2));
  ReplaceAll(out, "%H", LeadingZeros(tm.tm_hour, 2));
  ReplaceAll(out, "%M", LeadingZeros(tm.tm_min, 2));
  ReplaceAll(out, "%S", LeadingZeros(tm.tm_sec, 2));
  ReplaceAll(out, "%f", LeadingZeros(nanos / 1000, 6));
  ReplaceAll(out, "%s", std::to_string(unix_seconds));
  return out;
}

bool Path::Decode(std::string_view pattern, std::string_view file_path) {
  // Read the pattern into tokens; the k-th placeholder captures the k-th value.
  std::vector<Token> tokens;
  // fields[k] names what captures()[k] holds: a token's group is the size of this list just before
  // its field is added.
  std::vector<Field> fields;
  size_t literal_start = 0;
  auto flush_literal = [&](size_t end) {
    if (end > literal_start) {
      tokens.push_back({Token::kLiteral, pattern.substr(literal_start, end - literal_start)});
    }
  };
  for (size_t i = 0; i < pattern.size();) {
    const Placeholder* p = PlaceholderAt(pattern, i);
    // An unknown "%" stays part of the literal: "%x/%Y" becomes the literal "%x/" and four digits.
    if (p == nullptr) {
      ++i;
      continue;
    }
    flush_literal(i);
    Token token{p->digits == 0 ? Token::kAny : Token::kDigits,
                {},
                p->digits,
                static_cast<int>(fields.size())};
    tokens.push_back(token);
    fields.push_back(p->field);
    i += p->text.size();
    literal_start = i;
  }
  flush_literal(pattern.size());

  Matcher matcher(tokens, file_path, fields.size());
  if (!matcher.Search()) return false;

  // These stand in for absent placeholders. A repeated one overwrites, so "%Y/%Y" on 2020/2021
  // leaves 2021.
  int64_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, micros = 0;
  std::optional<int64_t> unix_seconds;
  // Tells a pattern without "%path" from an empty capture, which does replace StreamPath.
  std::optional<std::string_view> stream_path;
  for (size_t k = 0; k < fields.size(); ++k) {
    std::string_view value = matcher.captures()[k];
    switch (fields[k]) {
      case Field::kPath:
        stream_path = value;
        break;
      case Field::kYear:
        year = ParseDecimal(value);
        break;
      case Field::kMonth:
        month = ParseDecimal(value);
        break;
      case Field::kDay:
        day = ParseDecimal(value);
        break;
      case Field::kHour:
        hour = ParseDecimal(value);
        break;
      case Field::kMinute:
        minute = ParseDecimal(value);
        break;
      case Field::kSecond:
        second = ParseDecimal(value);
        break;
      case Field::kMicros:
        micros = ParseDecimal(value);
        break;
      case Field::kUnix:
        unix_seconds = ParseDecimal(value);
        break;
    }
  }

  std::optional<Time> start;
  if (unix_seconds && *unix_seconds > 0) {
    start = MakeTime(*unix_seconds, micros * 1000);
  } else {
    std::tm tm{};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(month - 1);
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(minute);
    tm.tm_sec = static_cast<int>(second);
    // Lets mktime decide whether daylight saving time applies; 0 would shift summer times by an
    // hour in zones that have it.
    tm.tm_isdst = -1;
    // -1 is also the valid result for one second before the epoch, so errno, cleared first, tells
    // the two apart.
    errno = 0;
    std::time_t seconds = mktime(&tm);
    if (seconds == static_cast<std::time_t>(-1) && errno == EOVERFLOW) return false;
    start = MakeTime(static_cast<int64_t>(seconds), micros * 1000);
  }
  // Without a year or Unix time the year is 0, which 64 bits of nanoseconds cannot hold, so the
  // path counts as not matched.
  if (!start) return false;

  SegmentStart = *start;
  if (stream_path) StreamPath = std::string(*stream_path);
  return true;
}

std::string CommonPath(std::string_view pattern) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t sep = pattern.find_first_of("/\\", pos);
    if (sep == std::string_view::npos) break;
    // The piece includes its separator. "a/x%d/c/%Y" takes "a/", stops at "x%d/" and returns "a".
    std::string_view piece = pattern.substr(pos, sep + 1 - pos);
    if (piece.find('%') != std::string_view::npos) break;
    out.append(piece);
    pos = sep + 1;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace tamblo::segments
