/*
 * Draws random bytes from OpenSSL and reshapes them as hex, UUID text or an integer; the other
 * functions get their randomness through Bytes, so its abort on failure covers them too.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace tamblo::random {

std::string Bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The system's generator failing leaves nothing safe to fall back on.
    std::abort();
  }
  return out;
}

std::string Hex(size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string raw = Bytes(n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string NewUUID() {
  std::string raw = Bytes(16);
  // Byte 6 keeps its low four bits and gets version 4 in the high ones; byte 8 gets the variant
  // bits 10, so its first hex digit is 8, 9, a or b.
  raw[6] = static_cast<char>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<char>((raw[8] & 0x3f) | 0x80);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto c = static_cast<unsigned char>(raw[i]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

uint64_t Uint64() {
  std::string raw = Bytes(8);
  uint64_t v;
  std::memcpy(&v, raw.data(), sizeof v);
  return v;
}

}  // namespace tamblo::random
