// MPEG-4 audio (ISO/IEC 14496-3) configuration.
//
// The audio specific configuration that a stream description carries for AAC and its
// relatives: the audio object type, the sampling rate and the channel configuration, which is
// what a container needs to describe the track. The configuration bytes themselves travel on
// unchanged.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "platform/codecs/nalu.h"

namespace tamblo::platform::codecs::mpeg4audio {

// The samples one AAC access unit holds.
inline constexpr uint32_t kSamplesPerAccessUnit = 1024;

struct AudioSpecificConfig {
  uint32_t object_type = 0;            // 2: AAC LC
  uint32_t sample_rate = 0;            // Hz
  uint32_t channel_configuration = 0;  // 0: defined in the stream
  uint32_t channel_count = 0;          // from the channel configuration; 0 when it is 0
};

// Parses the leading fields of an audio specific configuration. Fails on truncated input, a
// reserved sampling frequency index, a zero sample rate or a reserved channel configuration.
Result<AudioSpecificConfig> ParseAudioSpecificConfig(ByteView data);

}  // namespace tamblo::platform::codecs::mpeg4audio
