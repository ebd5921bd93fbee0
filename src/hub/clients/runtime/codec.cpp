/*
 * Converts between JSON values and the C++ types of the records, and holds the parsers and
 * printers for UUIDs, times and mail addresses that this needs. On reading, ParseJSON yields a
 * JSON value, and a codec's Read checks its kind, hands any text to the matching parser and
 * returns the error as a Status. On writing, a codec's Write appends to a Writer and reports
 * trouble through Fail, so the error surfaces only when the Writer is finished. Problem differs
 * from the plain codecs in that it also carries members whose names are not known beforehand.
 */
#include "hub/clients/runtime/codec.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace tamblo::clients::runtime {

const Error ErrInvalidEmail = errors::New("email: failed to pass regex validation");

namespace {

// Gives 0 to 15, or -1 for a character that is not a hex digit; callers must test for the negative
// value before combining digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads j into v only if it is an integer within the range of Int, and otherwise leaves v alone.
// The parameter what ends the error text: 2147483648 read as int32_t gives "number 2147483648 does
// not fit a 32-bit integer".
template <class Int>
Status ReadInteger(const JSON& j, Int& v, std::string_view what) {
  using Limits = std::numeric_limits<Int>;
  // The library's is_number_integer is also true for unsigned values, and its parser stores
  // non-negative integers as unsigned. Those must go to the branch below, since a value above the
  // int64_t maximum would turn negative here.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    int64_t n = j.get<int64_t>();
    if (n >= static_cast<int64_t>(Limits::min()) && n <= static_cast<int64_t>(Limits::max())) {
      v = static_cast<Int>(n);
      return {};
    }
    return errors::Errorf("number {} does not fit {}", n, what);
  }
  if (j.is_number_unsigned()) {
    uint64_t n = j.get<uint64_t>();
    // An unsigned value cannot be too small, so only the upper limit is checked.
    if (n <= static_cast<uint64_t>(Limits::max())) {
      v = static_cast<Int>(n);
      return {};
    }
    return errors::Errorf("number {} does not fit {}", n, what);
  }
  // A number with a fraction or exponent is held as a float and refused even if its value is
  // whole, so 2.0 is not accepted for 2. Integers too large for 64 bits arrive here as well,
  // because the parser falls back to a float.
  if (j.is_number_float()) {
    std::string text;
    json::AppendFloat(text, j.get<double>());
    return errors::Errorf("number {} is not {}", text, what);
  }
  return errors::Errorf("cannot decode {} as {}", KindName(j), what);
}

// Points into j without copying, so the result is valid only while j lives unchanged; null means j
// is not a string.
const std::string* AsString(const JSON& j) {
  return j.is_string() ? &j.get_ref<const std::string&>() : nullptr;
}

Status NotAString(const JSON& j, std::string_view what) {
  return errors::Errorf("cannot decode {} as {}", KindName(j), what);
}

// ---- RFC 5322 mailbox: [display-name] "<" addr-spec ">" | addr-spec ----

bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The dot is left out because callers treat it separately. The cast matters where char is
  // signed: bytes from 0x80 up would be negative and never pass the comparison.
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;  // UTF-8 of RFC 6532
}

// A recursive-descent parser with one cursor, pos_, that its methods advance as they accept input.
// A method that fails may leave the cursor anywhere, so a caller that wants to try something else
// must restore it. Use one parser per text.
class MailParser {
 public:
  explicit MailParser(std::string_view s) : s_(s) {}

  std::optional<std::string> Mailbox() {
    SkipCFWS();
    size_t start = pos_;
    // A bare addr-spec first.
    if (auto addr = AddrSpec(); addr && AtEndAfterCFWS()) return addr;
    pos_ = start;
    // Otherwise an optional display name (words: atoms or quoted strings) and an angle-addr.
    while (pos_ < s_.size() && s_[pos_] != '<') {
      // A quoted string is skipped as a unit, so a "<" inside the quotes does not start the
      // address.
      if (s_[pos_] == '"') {
        if (!QuotedString()) return std::nullopt;
      } else if (IsAtext(s_[pos_]) || s_[pos_] == '.') {
        // Dots are allowed anywhere in a name, as in "J. Smith", which is looser than the dot-atom
        // of an address.
        ++pos_;
      } else if (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '(') {
        if (!SkipCFWS()) return std::nullopt;
      } else {
        return std::nullopt;
      }
    }
    if (pos_ >= s_.size()) return std::nullopt;
    ++pos_;  // "<"
    auto addr = AddrSpec();
    // The address must touch both brackets: blanks or comments just inside "<" or ">" make the
    // mailbox fail.
    if (!addr || pos_ >= s_.size() || s_[pos_] != '>') return std::nullopt;
    ++pos_;
    // Whatever follows ">" besides blanks and comments, such as a second address, is refused.
    if (!AtEndAfterCFWS()) return std::nullopt;
    return addr;
  }

 private:
  bool AtEndAfterCFWS() {
    if (!SkipCFWS()) return false;
    return pos_ == s_.size();
  }

  // White space and (nested) comments; false on an unclosed comment.
  bool SkipCFWS() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '(') {
        // The first pass of the loop reads the opening parenthesis itself, taking depth to 1. For
        // "(a(b)c)" the depth runs 1, 2, 1, 0, and the loop stops just behind the last
        // parenthesis.
        int depth = 0;
        while (pos_ < s_.size()) {
          char d = s_[pos_++];
          if (d == '\\' && pos_ < s_.size()) {
            // An escaped character is stepped over, so "\)" does not close the comment.
            ++pos_;
          } else if (d == '(') {
            ++depth;
          } else if (d == ')' && --depth == 0) {
            break;
          }
        }
        if (depth != 0) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // Expects the cursor on the opening quote and leaves it behind the closing one. Pass no out to
  // merely skip the string; false means that it was not closed or holds a bare line break.
  bool QuotedString(std::string* out = nullptr) {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // string; a backslash with nothing behind it fails.
        if (pos_ >= s_.size()) return false;
        c = s_[pos_++];
      } else if (c == '\r' || c == '\n') {
        return false;
      }
      if (out) out->push_back(c);
    }
    return false;
  }

  // dot-atom: atext+ ("." atext+)*
  std::optional<std::string> DotAtom() {
    size_t start = pos_;
    // True at the start and after each dot, when a dot may not come next. So ".a" fails at once,
    // "a..b" stops at the second dot and "a." at the end, both with the flag still set, and all
    // three give nothing.
    bool need_atext = true;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (IsAtext(c)) {
        need_atext = false;
        ++pos_;
      } else if (c == '.' && !need_atext) {
        need_atext = true;
        ++pos_;
      } else {
        break;
      }
    }
    if (need_atext) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  // Reads local part, "@" and domain with no blanks between them, and stops behind the domain
  // without checking what follows; that is left to Mailbox.
  std::optional<std::string> AddrSpec() {
    std::string local;
    if (pos_ < s_.size() && s_[pos_] == '"') {
      std::string content;
      if (!QuotedString(&content)) return std::nullopt;
      local = "\"" + content + "\"";
    } else {
      auto atom = DotAtom();
      if (!atom) return std::nullopt;
      local = *atom;
    }
    if (pos_ >= s_.size() || s_[pos_] != '@') return std::nullopt;
    ++pos_;
    std::string domain;
    if (pos_ < s_.size() && s_[pos_] == '[') {
      // A bracketed domain is taken verbatim with its brackets: in "a@[x]" pos_ is 2 and end is 4,
      // so 3 characters are copied.
      size_t end = s_.find(']', pos_);
      if (end == std::string_view::npos) return std::nullopt;
      domain = std::string(s_.substr(pos_, end + 1 - pos_));
      pos_ = end + 1;
    } else {
      auto atom = DotAtom();
      if (!atom) return std::nullopt;
      domain = *atom;
    }
    return local + "@" + domain;
  }

  // Not owned: the text must outlive the parser.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// ---- UUID ----

Result<UUID> UUID::Parse(std::string_view text) {
  // The fixed length keeps every index below within the text, and it turns away braced or prefixed
  // forms.
  if (text.size() != 36) return errors::Errorf("invalid UUID length: {}", text.size());
  UUID out;
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    // The groups between the dashes have 8, 4, 4, 4 and 12 digits, all even, so a pair read at i
    // and i + 1 never straddles a dash. The 32 digits fill exactly the 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return errors::New("invalid UUID format");
      ++i;
      continue;
    }
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return errors::New("invalid UUID format");
    out.bytes_[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string UUID::String() const {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Counted in bytes, not characters: 4, 6, 8 and 10 bytes precede the four dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[bytes_[i] >> 4]);
    out.push_back(kHexDigits[bytes_[i] & 15]);
  }
  return out;
}

// ---- Time ----

Result<Time> Time::Parse(std::string_view text) {
  auto parsed = text::ParseDateTime(text);
  std::optional<tamblo::Time> at;
  if (parsed) at = parsed->ToTime();
  // Two failures are told apart: text that is well formed but names a moment that cannot be held,
  // and text that is not a time at all. The test of parsed comes first because error() may be
  // asked for only when parsing failed.
  if (!at && (parsed || errors::Is(parsed.error(), text::ErrDateTimeRange))) {
    return errors::Errorf("parsing time {:?}: value out of range", text);
  }
  if (!parsed) return errors::Errorf("parsing time {:?} as RFC 3339: invalid syntax", text);
  return Time{*at, parsed->offset_seconds};
}

std::string Time::String() const {
  using namespace std::chrono;
  const int offset = offset_seconds.value_or(0);
  // The offset is added before splitting into date and clock time, since the text shows local time
  // followed by its zone.
  auto local = time_point_cast<nanoseconds>(at) + seconds(offset);
  // floor rounds towards the past, so the time of day is never negative, even before 1970.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;
  hh_mm_ss<nanoseconds> hms{duration_cast<nanoseconds>(tod)};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (int64_t ns = hms.subseconds().count(); ns != 0) {
    // Padded to nine digits so that leading zeros survive, then trimmed at the end: 500000000 ns
    // gives ".5" and 5000000 ns gives ".005".
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // An unset offset and an offset of zero are the same moment but not the same text: the first
  // gives "Z", the second "+00:00".
  if (!offset_seconds) {
    out += "Z";
  } else {
    int o = *offset_seconds;
    char sign = o < 0 ? '-' : '+';
    // The sign is taken off first so that the divisions work on a positive number: -5400 gives
    // "-", 5400 / 3600 = 1 and 90 % 60 = 30, so "-01:30".
    if (o < 0) o = -o;
    out += fmt::format("{}{:02}:{:02}", sign, o / 3600, o / 60 % 60);
  }
  return out;
}

// ---- e-mail and base64 ----

Result<std::string> ParseEmailAddress(std::string_view text) {
  MailParser parser(text);
  // Whatever the parser objected to, the caller sees the one shared error and no position.
  if (auto addr = parser.Mailbox()) return *addr;
  return ErrInvalidEmail;
}

// ---- Writer ----

void Writer::String(std::string_view s) { json::AppendQuoted(out_, s, /*escape_html=*/true); }

void Writer::Value(const JSON& v) { json::AppendValue(out_, v, /*escape_html=*/true); }

std::string_view KindName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::null:
      return "null";
    case JSON::value_t::boolean:
      return "bool";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float:
      return "number";
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::array:
      return "array";
    case JSON::value_t::object:
      return "object";
    // Reached by the library's binary and discarded kinds, which have no JSON name.
    default:
      return "value";
  }
}

// Builds a path as errors climb out of nested records: each level puts its own record and key in
// front of the cause.
Error ReadError(std::string_view record, std::string_view key, const Error& cause) {
  return errors::Errorf("{}.{}: {}", record, key, cause);
}

Result<JSON> ParseJSON(std::string_view text) {
  try {
    return JSON::parse(text);
  } catch (const JSON::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 1: ..." without the tag.
    std::string_view what = e.what();
    if (size_t close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    // what still points into the exception, so the text is copied before the handler ends.
    return errors::New(std::string(what));
  }
}

// ---- codecs ----

namespace codec {

Status Text::Read(const JSON& j, type& v) {
  const std::string* s = AsString(j);
  if (!s) return NotAString(j, "text");
  v = *s;
  return {};
}

Status Bool::Read(const JSON& j, type& v) {
  if (!j.is_boolean()) return errors::Errorf("cannot decode {} as bool", KindName(j));
  v = j.get<bool>();
  return {};
}

Status Int32::Read(const JSON& j, type& v) { return ReadInteger(j, v, "a 32-bit integer"); }
Status Int64::Read(const JSON& j, type& v) { return ReadInteger(j, v, "a 64-bit integer"); }

void Float64::Write(Writer& w, type v) {
  std::string text;
  json::AppendFloat(text, v);
  w.Raw(text);
}
Status Float64::Read(const JSON& j, type& v) {
  // Integers are accepted as well and converted to double.
  if (!j.is_number()) return errors::Errorf("cannot decode {} as a number", KindName(j));
  v = j.get<double>();
  return {};
}
std::string Float64::ToText(type v) {
  std::string text;
  json::AppendFloat(text, v);
  return text;
}

void UUID::Write(Writer& w, const type& v) {
  // Hex digits and dashes need no escaping, so the quotes and text go in raw.
  w.Raw("\"");
  w.Raw(v.String());
  w.Raw("\"");
}
Status UUID::Read(const JSON& j, type& v) {
  const std::string* s = AsString(j);
  if (!s) return NotAString(j, "a UUID");
  // Inside this namespace the plain name UUID means the codec, so the value class has to be
  // qualified; Time::Read below has the same need.
  TAMBLO_ASSIGN_OR_RETURN(v, runtime::UUID::Parse(*s));
  return {};
}

Status Time::Read(const JSON& j, type& v) {
  const std::string* s = AsString(j);
  if (!s) return NotAString(j, "a time");
  TAMBLO_ASSIGN_OR_RETURN(v, runtime::Time::Parse(*s));
  return {};
}

void Email::Write(Writer& w, const type& v) {
  auto addr = ParseEmailAddress(v);
  if (!addr) {
    // The original text is still written after the failure, so the key already in the output keeps
    // a value; Finish then returns the error in place of the text.
    w.Fail(addr.error());
    w.String(v);
    return;
  }
  w.String(*addr);
}
Status Email::Read(const JSON& j, type& v) {
  const std::string* s = AsString(j);
  if (!s) return NotAString(j, "an e-mail address");
  // Stores the bare address, so a display name in the input is lost on reading.
  TAMBLO_ASSIGN_OR_RETURN(v, ParseEmailAddress(*s));
  return {};
}

void File::Write(Writer& w, const type& v) {
  std::string text = "\"";
  base64::Append(text, v);
  text += '"';
  w.Raw(text);
}
Status File::Read(const JSON& j, type& v) {
  const std::string* s = AsString(j);
  if (!s) return NotAString(j, "base64 text");
  // As lenient as the common decoders: line breaks skipped, stray low bits of the last
  // character ignored.
  auto bytes = base64::Decode(*s, {.canonical = false});
  if (!bytes) return errors::New("illegal base64 data");
  // Assigned only after the whole text decoded, so a failure leaves v as it was.
  v = *std::move(bytes);
  return {};
}

Status Object::Read(const JSON& j, type& v) {
  if (!j.is_object()) return errors::Errorf("cannot decode {} as an object", KindName(j));
  v = j;
  return {};
}

void TextMap::Write(Writer& w, const type& v) {
  w.BeginObject();
  for (const auto& [key, value] : v) {
    w.Separator();
    w.String(key);
    w.Raw(":");
    w.String(value);
  }
  w.EndObject();
}
Status TextMap::Read(const JSON& j, type& v) {
  if (!j.is_object()) return errors::Errorf("cannot decode {} as an object", KindName(j));
  v.clear();
  for (const auto& [key, value] : j.items()) {
    if (value.is_null()) {
      // Indexing creates the entry, so a null member is kept as an empty text rather than dropped.
      v[key];
      continue;
    }
    const std::string* s = AsString(value);
    if (!s) return errors::Errorf("{}: cannot decode {} as text", key, KindName(value));
    v[key] = *s;
  }
  return {};
}

// Named members first, in this order; every other member is an extension member.
constexpr std::array<std::string_view, 5> kProblemKeys = {"detail", "instance", "status", "title",
                                                          "type"};

void Problem::Write(Writer& w, const type& v) {
  // Every member's wire text by name: the map orders them by name, extension members
  // replacing the named ones they share a name with.
  std::map<std::string, std::string, std::less<>> members;
  // Reads through the optional without a test, so it may be called only for fields that are set.
  auto text = [](const std::optional<std::string>& s) {
    std::string out;
    json::AppendQuoted(out, *s, /*escape_html=*/true);
    return out;
  };
  if (v.Detail) members["detail"] = text(v.Detail);
  if (v.Instance) members["instance"] = text(v.Instance);
  if (v.Status) members["status"] = std::to_string(*v.Status);
  if (v.Title) members["title"] = text(v.Title);
  if (v.Type) members["type"] = text(v.Type);
  if (v.AdditionalProperties) {
    for (const auto& [name, value] : *v.AdditionalProperties) {
      std::string out;
      json::AppendValue(out, value, /*escape_html=*/true);
      // Assigned after the named members, which is how an extension member called "title" takes
      // the place of Title.
      members[name] = std::move(out);
    }
  }
  w.BeginObject();
  // Each value is already JSON text and goes out raw; quoting it again would turn it into a
  // string.
  for (const auto& [name, raw] : members) {
    w.Separator();
    w.String(name);
    w.Raw(":");
    w.Raw(raw);
  }
  w.EndObject();
}

// Takes the five named members first and then sweeps up the rest, so a bad named member is
// reported before a bad extension member. On failure, v keeps the fields read up to that point.
Status Problem::Read(const JSON& j, type& v) {
  if (j.is_null()) return {};
  if (!j.is_object()) return errors::Errorf("cannot decode {} as ProblemDetails", KindName(j));
  auto named = [&](std::string_view key, auto& field, auto read) -> Status {
    // The name must match exactly, unlike the keys of ReadObject. "Title" is therefore an
    // extension member, and a text value under it fails.
    auto it = j.find(key);
    // A missing member leaves the field untouched, while a null one resets it through
    // ReadOptional.
    if (it == j.end()) return {};
    if (auto st = read(*it, field); !st) {
      return errors::Errorf("error reading '{}': {}", key, st.error());
    }
    return {};
  };
  TAMBLO_RETURN_IF_ERROR(named("detail", v.Detail, ReadOptional<Text>));
  TAMBLO_RETURN_IF_ERROR(named("instance", v.Instance, ReadOptional<Text>));
  TAMBLO_RETURN_IF_ERROR(named("status", v.Status, ReadOptional<Int32>));
  TAMBLO_RETURN_IF_ERROR(named("title", v.Title, ReadOptional<Text>));
  TAMBLO_RETURN_IF_ERROR(named("type", v.Type, ReadOptional<Text>));
  for (const auto& [key, value] : j.items()) {
    if (std::find(kProblemKeys.begin(), kProblemKeys.end(), key) != kProblemKeys.end()) continue;
    if (!value.is_object() && !value.is_null()) {
      return errors::Errorf("error unmarshaling field {}: cannot decode {} as an object", key,
                            KindName(value));
    }
    // Created with the first extension member, so a record without any keeps the map unset, not
    // empty.
    if (!v.AdditionalProperties) v.AdditionalProperties.emplace();
    (*v.AdditionalProperties)[key] = value;
  }
  return {};
}

}  // namespace codec

bool ProblemDetails::Get(std::string_view name, JSON* value) const {
  // Looks only at extension members: "title" is not found just because Title is set. When the
  // result is false, *value is not touched; a member held as null counts as found.
  if (!AdditionalProperties) return false;
  // The map compares std::string keys only, so the view must be copied to search.
  auto it = AdditionalProperties->find(std::string(name));
  if (it == AdditionalProperties->end()) return false;
  if (value) *value = it->second;
  return true;
}

void ProblemDetails::Set(std::string name, JSON value) {
  // The kind of value is not checked here, and a name such as "status" is accepted; it then
  // overrides the Status field when the record is written.
  if (!AdditionalProperties) AdditionalProperties.emplace();
  (*AdditionalProperties)[std::move(name)] = std::move(value);
}

}  // namespace tamblo::clients::runtime
