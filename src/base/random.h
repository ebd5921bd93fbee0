// Cryptographically strong random values (OpenSSL's generator). Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tamblo::random {

// n random bytes.
std::string Bytes(size_t n);
// A random version-4 UUID in lower-case text form (8-4-4-4-12 hex digits).
std::string NewUUID();
// n random bytes as 2n lower-case hex digits.
std::string Hex(size_t n);
// A uniformly random 64-bit number.
uint64_t Uint64();

}  // namespace tamblo::random
