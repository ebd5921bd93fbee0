/*
 * Reads the leading fields of an AAC configuration through one BitReader, so the reads must keep
 * this order: each begins at the bit where the previous one stopped. A short read or a reserved
 * value returns an error at once, and a partly filled config never reaches the caller.
 */
#include "platform/codecs/mpeg4audio.h"

#include "platform/codecs/bitreader.h"

namespace tamblo::platform::codecs::mpeg4audio {
namespace {

constexpr uint32_t kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

Result<AudioSpecificConfig> ParseAudioSpecificConfig(ByteView data) {
  BitReader r(data);
  AudioSpecificConfig c;
  TAMBLO_ASSIGN_OR_RETURN(c.object_type, r.ReadBits(5));
  // 31 is an escape value: six more bits extend the type, so an extension of 5 gives 37.
  if (c.object_type == 31) {
    TAMBLO_ASSIGN_OR_RETURN(uint32_t ext, r.ReadBits(6));
    c.object_type = 32 + ext;
  }
  TAMBLO_ASSIGN_OR_RETURN(uint32_t index, r.ReadBits(4));
  // Index 15 means the rate itself follows in 24 bits. The table covers 0 to 12, so 13 and 14 are
  // refused.
  if (index == 15) {
    TAMBLO_ASSIGN_OR_RETURN(c.sample_rate, r.ReadBits(24));
  } else if (index < std::size(kSampleRates)) {
    c.sample_rate = kSampleRates[index];
  } else {
    return errors::Errorf("invalid sample rate index ({})", index);
  }
  if (c.sample_rate == 0) return errors::New("invalid sample rate (0)");
  TAMBLO_ASSIGN_OR_RETURN(c.channel_configuration, r.ReadBits(4));
  if (c.channel_configuration >= 1 && c.channel_configuration <= 6) {
    c.channel_count = c.channel_configuration;
  } else if (c.channel_configuration == 7) {
    c.channel_count = 8;
  } else if (c.channel_configuration != 0) {
    return errors::Errorf("invalid channel configuration ({})", c.channel_configuration);
  }
  return c;
}

}  // namespace tamblo::platform::codecs::mpeg4audio
