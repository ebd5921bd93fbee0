/*
 * Turns a JSON value into compact text appended to a string. The public entry points hand the
 * value to one recursive writer, which switches on its type, walks arrays and objects depth first,
 * and passes strings and keys to the quoting routine and floating-point numbers to the float
 * routine. The escape_html flag travels unchanged down the recursion, so keys and nested strings
 * follow the same rule. No state is kept between calls, and text already in the string stays in
 * front.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/base64.h"

namespace tamblo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Int>
void AppendInteger(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, end);
}

// A template because ordered_json and plain json are distinct types; each AppendValue overload
// instantiates it, and members come out in the order in which the container iterates.
template <class V>
void AppendAny(std::string& out, const V& v, bool escape_html) {
  switch (v.type()) {
    case V::value_t::null:
    case V::value_t::discarded:
      out += "null";
      return;
    case V::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case V::value_t::number_integer:
      AppendInteger(out, v.template get<std::int64_t>());
      return;
    case V::value_t::number_unsigned:
      AppendInteger(out, v.template get<std::uint64_t>());
      return;
    case V::value_t::number_float:
      AppendFloat(out, v.template get<double>());
      return;
    case V::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>(), escape_html);
      return;
    case V::value_t::binary:
      out += '"';
      {
        const auto& bin = v.get_binary();
        // Base64 text holds no character that needs escaping, so it goes between the quotes
        // directly.
        base64::Append(out, std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      }
      out += '"';
      return;
    case V::value_t::array: {
      out += '[';
      bool first = true;
      for (const V& element : v) {
        if (!first) out += ',';
        first = false;
        AppendAny(out, element, escape_html);
      }
      out += ']';
      return;
    }
    case V::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, key, escape_html);
        out += ':';
        AppendAny(out, member, escape_html);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

size_t UTF8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The size check comes first, so a truncated sequence is never read past its end. Narrower
  // bounds on the second byte shut out bad code points: after E0 a byte below A0 would be
  // overlong, after F4 one above 8F would pass U+10FFFF.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  unsigned char b = at(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (b == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Plain bytes are not copied one by one: s[start, i) is the pending run. Each escape must flush
  // before it writes and then move start past the bytes it replaced, or text would be lost or
  // doubled.
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' &&
                   !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (plain) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t n = UTF8SequenceLength(s.substr(i));
    // Only one byte is skipped, so decoding resumes at the next: E2 82 followed by z gives two
    // replacements and keeps the z.
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in some script readers.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double abs = std::fabs(f);
  // Zero is exempt: it lies below 1e-6 but must come out as 0, not 0e+00.
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof(buf), f,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) {  // cannot happen for finite doubles below 1e21 in 64 bytes
    out += "null";
    return;
  }
  size_t n = static_cast<size_t>(end - buf);
  // A one-digit negative exponent is written without its leading zero: 1e-07 -> 1e-7.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendValue(std::string& out, const Value& value, bool escape_html) {
  AppendAny(out, value, escape_html);
}

void AppendValue(std::string& out, const nlohmann::json& value, bool escape_html) {
  AppendAny(out, value, escape_html);
}

std::string Marshal(const Value& value) {
  std::string out;
  AppendValue(out, value, /*escape_html=*/true);
  return out;
}

std::string MarshalNoEscapeHTML(const Value& value) {
  std::string out;
  AppendValue(out, value, /*escape_html=*/false);
  return out;
}

}  // namespace tamblo::json
