/*
 * Packs four bytes from OpenSSL's random generator into one big-endian number, or returns an error
 * with OpenSSL's code if the generator fails.
 */
#include <openssl/err.h>
#include <openssl/rand.h>

#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp {

Result<uint32_t> RandomUint32() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof(b)) != 1) {
    return errors::Errorf("random source failed: error {}", ERR_get_error());
  }
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace tamblo::platform::rtsp
