/*
 * Converts bytes to base64 text and back in two alphabets that differ only in their last two
 * digits. Encoding turns each three bytes into four digits and handles a shorter tail separately.
 * Decoding shifts digits through a bit accumulator, then checks length, fill and leftover bits
 * once the text is consumed.
 */
#include "base/base64.h"

#include <cstdint>

namespace tamblo::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for a character outside the alphabet, so Decode must handle line breaks and "=" before
// calling it.
int Value(char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Alphabet::kStandard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

void Append(std::string& out, std::string_view bytes, Alphabet alphabet, bool padding) {
  const char* digits = alphabet == Alphabet::kStandard ? kStandard : kURL;
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  // Going through uint8_t keeps a byte of 0x80 or more from sign-extending over its neighbours'
  // bits.
  auto at = [&](size_t i) { return uint32_t{static_cast<uint8_t>(bytes[i])}; };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += digits[v >> 6 & 63];
    out += digits[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // Absent bytes count as zero: "f" (0x66) gives digits 25 and 32, "Zg".
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    if (rest == 2) out += digits[v >> 6 & 63];
    if (padding) out.append(rest == 2 ? "=" : "==");
  }
}

std::string Encode(std::string_view bytes, Alphabet alphabet) {
  std::string out;
  Append(out, bytes, alphabet, alphabet == Alphabet::kStandard);
  return out;
}

std::optional<std::string> Decode(std::string_view text, DecodeOptions options) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t digits = 0;
  size_t fill = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!options.skip_line_breaks) return std::nullopt;
      continue;
    }
    if (c == '=') {
      if (options.padding == Padding::kNone) return std::nullopt;
      ++fill;
      continue;
    }
    int v = Value(c, options.alphabet);
    if (v < 0 || fill > 0) return std::nullopt;  // a foreign character, or data after the fill
    ++digits;
    // Old bits may run off the top, since at most the low 12 are still needed.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  const size_t rest = digits % 4;
  if (rest == 1) return std::nullopt;  // no encoder ends a text with one lone character
  // Fill must complete a started group: "Zg=" has rest 2 and fill 1, so it fails.
  if (fill > 0 && (rest == 0 || rest + fill != 4)) return std::nullopt;
  if (fill == 0 && rest != 0 && options.padding == Padding::kRequired) return std::nullopt;
  // In "Zh==" the h is 33, whose low four bits are 0001, so it is refused.
  if (options.canonical && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace tamblo::base64
