#include "hub/cli/client/fold.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "base/json.h"

namespace tamblo::cli::client {
namespace {

// The UTF-8 locale whose case tables fold letters beyond ASCII; nullptr when the system has
// none (then only ASCII letters fold).
locale_t FoldLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    }
    return l;
  }();
  return loc;
}

// The next rune of s (advancing s); an invalid byte gives itself plus 0x110000, so it equals
// only the same byte.
uint32_t NextRune(std::string_view& s) {
  size_t n = json::UTF8SequenceLength(s);
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  uint32_t r;
  switch (n) {
    case 1:
      r = b(0);
      break;
    case 2:
      r = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      r = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    case 4:
      r = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
    default:
      r = 0x110000 + b(0);
      n = 1;
  }
  s.remove_prefix(n);
  return r;
}

uint32_t Fold(uint32_t r) {
  if (r >= 0x110000) return r;
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = FoldLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  // Lower case of the upper case: one representative of the letter's case orbit (the long s
  // and "s" both give "s", the Kelvin sign and "K" both give "k").
  auto w = static_cast<wint_t>(r);
  return static_cast<uint32_t>(towlower_l(towupper_l(w, loc), loc));
}

// The UTF-8 form of the rune r (below 0x110000).
void AppendRune(std::string& out, uint32_t r) {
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

uint32_t Lower(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = FoldLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::string_view rest = s;
    uint32_t r = NextRune(rest);
    if (r >= 0x110000) {
      out += s.front();  // an invalid byte stays as it is
    } else {
      AppendRune(out, Lower(r));
    }
    s = rest;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    uint32_t x = NextRune(a);
    uint32_t y = NextRune(b);
    if (x != y && Fold(x) != Fold(y)) return false;
  }
  return a.empty() && b.empty();
}

}  // namespace tamblo::cli::client
