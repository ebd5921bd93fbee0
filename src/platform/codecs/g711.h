// G.711 (ITU-T G.711) expansion: mu-law and A-law bytes to 16-bit linear PCM.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

#include "platform/codecs/nalu.h"

namespace tamblo::platform::codecs::g711 {

// The linear value of one mu-law byte.
int16_t DecodeMuLaw(uint8_t v);
// The linear value of one A-law byte.
int16_t DecodeALaw(uint8_t v);

// Every byte expanded to a 16-bit big-endian sample: twice as many bytes.
Bytes ExpandToBigEndian16(ByteView samples, bool mu_law);

}  // namespace tamblo::platform::codecs::g711
