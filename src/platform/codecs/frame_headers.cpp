/*
 * Turns the leading bytes of a coded frame into a small struct, with one namespace per codec.
 * JPEG, MPEG audio and AC-3 sync headers have fixed byte positions, so one length check covers the
 * direct indexing that follows it. The AC-3 bit stream information and VP9 have fields that appear
 * only under conditions, so they are read in stream order through a BitReader and any failed read
 * ends the parse. The accessors compute from the stored fields alone and mean something only after
 * a successful parse.
 */
#include "platform/codecs/frame_headers.h"

#include "platform/codecs/bitreader.h"

namespace tamblo::platform::codecs {

namespace jpeg {
Result<StartOfFrame> ParseStartOfFrame(ByteView body) {
  // precision(8) height(16) width(16) components(8) ...
  if (body.size() < 6) return errors::New("start of frame too short");
  StartOfFrame sof;
  // Both sizes are big-endian and the precision byte at index 0 is passed over. Bytes 0x04 0x38
  // give 4 * 256 + 56 = 1080; the operands promote to int, so the shift loses no bits.
  sof.height = body[1] << 8 | body[2];
  sof.width = body[3] << 8 | body[4];
  if (sof.width == 0 || sof.height == 0) return errors::New("invalid start of frame size");
  return sof;
}
}  // namespace jpeg

namespace mpeg1audio {
namespace {
// Rates in kbit/s, indexed by MPEG-2 flag, layer minus 1 and the 4-bit index from the header.
// MPEG-1 layer 3 with index 9 gives 128. Column 0 is free format, and the parser rejects index 15
// before it gets here.
constexpr uint32_t kBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
}  // namespace

uint32_t FrameHeader::SampleCount() const {
  if (layer == 1) return 384;
  if (layer == 2) return 1152;
  return mpeg2 ? 576 : 1152;
}

Result<FrameHeader> ParseFrameHeader(ByteView frame) {
  if (frame.size() < 4) return errors::New("not enough bytes");
  // The sync word is 11 set bits. The mask leaves out the fourth bit of the second byte, which is
  // 0 for MPEG 2.5 and belongs to the version.
  if (frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) return errors::New("invalid sync word");
  const int version = (frame[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  if (version == 1) return errors::New("invalid MPEG version");
  const int layer_bits = (frame[1] >> 1) & 3;
  if (layer_bits == 0) return errors::New("invalid layer");
  FrameHeader h;
  h.mpeg2 = version != 3;
  // The layer is coded backwards: 3 means layer 1 and 1 means layer 3. With 0 refused above, the
  // result stays within 1 to 3 and layer - 1 is a valid table index.
  h.layer = 4 - layer_bits;
  const int bitrate_index = frame[2] >> 4;
  if (bitrate_index == 15) return errors::New("invalid bit rate");
  h.bitrate = kBitrates[h.mpeg2 ? 1 : 0][h.layer - 1][bitrate_index] * 1000;
  const int rate_index = (frame[2] >> 2) & 3;
  if (rate_index == 3) return errors::New("invalid sample rate");
  static constexpr uint32_t kRates[3] = {44100, 48000, 32000};
  // The lower versions halve the MPEG-1 rate once or twice: 44100 becomes 22050 for version 2 and
  // 11025 for 2.5.
  h.sample_rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  h.padding = (frame[2] >> 1) & 1;
  h.channel_mode = frame[3] >> 6;
  return h;
}
}  // namespace mpeg1audio

namespace ac3 {
// ParseSyncInfo refuses fscod 3, so after a parse the default branch stands for code 2 alone.
uint32_t SyncInfo::SampleRate() const {
  switch (fscod) {
    case 0:
      return 48000;
    case 1:
      return 44100;
    default:
      return 32000;
  }
}

uint32_t BSI::ChannelCount() const {
  static constexpr uint32_t kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  // The mask keeps the index inside the table whatever the field holds. With acmod 7 and lfeon set
  // the sum is 5 + 1 = 6.
  return kChannels[acmod & 7] + (lfeon ? 1 : 0);
}

Result<SyncInfo> ParseSyncInfo(ByteView frame) {
  if (frame.size() < 5) return errors::New("not enough bytes");
  if (frame[0] != 0x0B || frame[1] != 0x77) return errors::New("invalid sync word");
  SyncInfo s;
  s.fscod = frame[4] >> 6;
  s.frmsizecod = frame[4] & 0x3F;
  if (s.fscod == 3) return errors::New("invalid fscod");
  if (s.frmsizecod > 37) return errors::New("invalid frmsizecod");
  return s;
}

// lfeon has no fixed position: the mix level fields before it depend on acmod, so the skips must
// match exactly. It is bit 11 for acmod 1, bit 13 for acmod 2 and bit 15 for acmod 7, counted from
// 0.
Result<BSI> ParseBSI(ByteView data) {
  BitReader r(data);
  BSI b;
  TAMBLO_ASSIGN_OR_RETURN(uint32_t bsid, r.ReadBits(5));
  // Higher ids include E-AC-3, whose fields are laid out differently, so nothing after the id may
  // be read.
  if (bsid > 8) return errors::Errorf("unsupported bsid ({})", bsid);
  TAMBLO_ASSIGN_OR_RETURN(uint32_t bsmod, r.ReadBits(3));
  TAMBLO_ASSIGN_OR_RETURN(uint32_t acmod, r.ReadBits(3));
  b.bsid = static_cast<uint8_t>(bsid);
  b.bsmod = static_cast<uint8_t>(bsmod);
  b.acmod = static_cast<uint8_t>(acmod);
  if ((acmod & 1) != 0 && acmod != 1) TAMBLO_RETURN_IF_ERROR(r.Skip(2));  // cmixlev
  if ((acmod & 4) != 0) TAMBLO_RETURN_IF_ERROR(r.Skip(2));                // surmixlev
  if (acmod == 2) TAMBLO_RETURN_IF_ERROR(r.Skip(2));                      // dsurmod
  TAMBLO_ASSIGN_OR_RETURN(b.lfeon, r.ReadFlag());
  return b;
}
}  // namespace ac3

namespace vp9 {
uint8_t FrameHeader::ChromaSubsampling() const {
  if (!color_config_present) return 1;
  // This test has to come first: once both flags set is ruled out, subsampling_x in the next one
  // means x only.
  if (subsampling_x && subsampling_y) return 1;
  if (subsampling_x) return 2;
  if (!subsampling_y) return 3;
  return 1;
}

// Success does not imply a picture size. A frame that repeats an existing one, or is no key frame,
// returns early with width and height 0 and color_config_present false.
Result<FrameHeader> ParseFrameHeader(ByteView frame) {
  BitReader r(frame);
  FrameHeader h;
  TAMBLO_ASSIGN_OR_RETURN(uint32_t marker, r.ReadBits(2));
  if (marker != 2) return errors::New("invalid frame marker");
  // The low profile bit comes first in the stream, so the bits 0 then 1 mean profile 2.
  TAMBLO_ASSIGN_OR_RETURN(uint32_t low, r.ReadBits(1));
  TAMBLO_ASSIGN_OR_RETURN(uint32_t high, r.ReadBits(1));
  h.profile = static_cast<uint8_t>(high << 1 | low);
  if (h.profile == 3) TAMBLO_RETURN_IF_ERROR(r.Skip(1));
  TAMBLO_ASSIGN_OR_RETURN(h.show_existing_frame, r.ReadFlag());
  if (h.show_existing_frame) return h;
  TAMBLO_ASSIGN_OR_RETURN(bool non_key, r.ReadFlag());
  h.key_frame = !non_key;
  TAMBLO_RETURN_IF_ERROR(r.Skip(2));  // show_frame, error_resilient_mode
  if (!h.key_frame) return h;
  TAMBLO_ASSIGN_OR_RETURN(uint32_t sync, r.ReadBits(24));
  if (sync != 0x498342) return errors::New("invalid frame sync code");
  h.color_config_present = true;
  if (h.profile >= 2) {
    TAMBLO_ASSIGN_OR_RETURN(bool twelve, r.ReadFlag());
    h.bit_depth = twelve ? 12 : 10;
  }
  TAMBLO_ASSIGN_OR_RETURN(uint32_t color_space, r.ReadBits(3));
  if (color_space != 7) {
    TAMBLO_ASSIGN_OR_RETURN(h.color_range, r.ReadFlag());
    // Just the odd profiles carry subsampling flags, followed by a reserved bit. Profiles 0 and 2
    // keep the defaults, which mean 4:2:0.
    if (h.profile == 1 || h.profile == 3) {
      TAMBLO_ASSIGN_OR_RETURN(h.subsampling_x, r.ReadFlag());
      TAMBLO_ASSIGN_OR_RETURN(h.subsampling_y, r.ReadFlag());
      TAMBLO_RETURN_IF_ERROR(r.Skip(1));
    }
  } else {
    h.color_range = true;
    if (h.profile == 1 || h.profile == 3) {
      h.subsampling_x = h.subsampling_y = false;
      TAMBLO_RETURN_IF_ERROR(r.Skip(1));
    }
  }
  TAMBLO_ASSIGN_OR_RETURN(uint32_t w, r.ReadBits(16));
  TAMBLO_ASSIGN_OR_RETURN(uint32_t hh, r.ReadBits(16));
  // Sizes are stored minus one: 1919 means 1920. The largest, 65535, becomes 65536, which needs
  // more than 16 bits.
  h.width = static_cast<int>(w) + 1;
  h.height = static_cast<int>(hh) + 1;
  return h;
}
}  // namespace vp9

}  // namespace tamblo::platform::codecs
