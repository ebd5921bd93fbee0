/*
 * Tests the H.265 helpers on hand-made units, on one SPS from an encoder and on SPS units that
 * MakeSPS assembles from an SPSFields description. MakeSPS has to write fields in the order
 * ParseSPS reads them, so a change to the parsed syntax needs a matching change there. The same
 * builder supplies valid pictures, input for truncation and most of the inconsistent cases. Size
 * expectations are luma samples after the window has been cut off.
 */
#include "platform/codecs/h265.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/codecs/test_bitwriter.h"

namespace tamblo::platform::codecs::h265 {
namespace {

using testing::BitWriter;

// A 960x540 Main 10 SPS as an encoder writes it: 960x544 coded, the conformance window cuts the
// last 4 lines; emulation-prevention bytes sit in its profile_tier_level.
const Bytes kCameraSPS = {0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0xb0, 0x00, 0x00,
                          0x03, 0x00, 0x00, 0x03, 0x00, 0x7b, 0xa0, 0x07, 0x82, 0x00, 0x88, 0x7d,
                          0xb6, 0x71, 0x8b, 0x92, 0x44, 0x80, 0x53, 0x88, 0x88, 0x92, 0xcf, 0x24,
                          0xa6, 0x92, 0x72, 0xc9, 0x12, 0x49, 0x22, 0xdc, 0x91, 0xaa, 0x48, 0xfc,
                          0xa2, 0x23, 0xff, 0x00, 0x01, 0x00, 0x01, 0x6a, 0x02, 0x02, 0x02, 0x01};

// The defaults describe a 352x288 4:2:0 picture with one sub-layer and no window, so a test names
// only what differs. Designated initializers must follow the declaration order, so reordering
// members breaks the callers.
struct SPSFields {
  int max_sub_layers_minus1 = 0;
  // Per sub-layer below the highest: whether its profile and its level are present.
  std::vector<std::pair<bool, bool>> sub_layers;
  int chroma_format_idc = 1;
  bool separate_colour_plane = false;
  uint32_t width = 352, height = 288;
  // In chroma units, as coded: in 4:2:0 a win_bottom of 4 removes 8 luma lines.
  uint32_t win_left = 0, win_right = 0, win_top = 0, win_bottom = 0;
  bool ordering_info_for_each = false;
};

// Writes the SPS NAL unit (up to the ordering information, then stop bit) the fields describe.
Bytes MakeSPS(const SPSFields& f) {
  BitWriter w;
  w.Bits(0, 4).Bits(f.max_sub_layers_minus1, 3).Flag(true);
  // General profile: space 0, tier 0, Main (1), compatibility bits 1 and 2, progressive and
  // frame-only flags, level 93 (3.1).
  w.Bits(0, 2).Flag(false).Bits(1, 5).Bits(0x60000000, 32).Bits(0x9, 4).Bits(0, 44).Bits(93, 8);
  // sub_layers needs at least max_sub_layers_minus1 entries, since the index is not checked.
  for (int i = 0; i < f.max_sub_layers_minus1; ++i) {
    w.Flag(f.sub_layers[i].first).Flag(f.sub_layers[i].second);
  }
  if (f.max_sub_layers_minus1 > 0) {
    // Two zero bits for each unused place up to eight, so 3 lower sub-layers are followed by 10
    // bits. A single-layer SPS has none.
    for (int i = f.max_sub_layers_minus1; i < 8; ++i) w.Bits(0, 2);
  }
  for (int i = 0; i < f.max_sub_layers_minus1; ++i) {
    // A profile takes 8 + 32 + 16 + 32 = 88 bits, the amount the parser skips. The set bits in it
    // and the level of 90, unlike the general 93, help to expose a skip of the wrong length.
    if (f.sub_layers[i].first) w.Bits(1, 8).Bits(0x60000000, 32).Bits(0xFFFF, 16).Bits(0, 32);
    if (f.sub_layers[i].second) w.Bits(90, 8);
  }
  w.UE(0).UE(f.chroma_format_idc);
  if (f.chroma_format_idc == 3) w.Flag(f.separate_colour_plane);
  w.UE(f.width).UE(f.height);
  // Offsets that are all zero are not written; the parser then keeps its own zero defaults.
  const bool window = f.win_left || f.win_right || f.win_top || f.win_bottom;
  w.Flag(window);
  if (window) w.UE(f.win_left).UE(f.win_right).UE(f.win_top).UE(f.win_bottom);
  // Both bit depths are 8 (minus8 of 0), and log2_max_pic_order_cnt_lsb_minus4 is 4.
  w.UE(0).UE(0).UE(4).Flag(f.ordering_info_for_each);
  const int first = f.ordering_info_for_each ? 0 : f.max_sub_layers_minus1;
  // The values grow with the sub-layer index so that a test can tell which layer an entry came
  // from: the reorder count is 2 for layer 0 and 8 for layer 6.
  for (int i = first; i <= f.max_sub_layers_minus1; ++i) w.UE(4 + i).UE(2 + i).UE(i);
  w.Trailing();
  return testing::MakeNALU({0x42, 0x01}, w.Data());
}

TEST(H265NALUTest, HeaderAndTypes) {
  struct Case {
    uint8_t b0, b1;
    NALUType type;
    uint8_t layer, tid_plus1;
    bool random_access, parameter_set;
  };
  // The type is bits 1 to 6 of the first byte: 0x42 >> 1 is 33, an SPS. The BLA rows pin down that
  // these types are not reported as random access.
  const std::vector<Case> cases = {
      {0x40, 0x01, NALUType::kVPS, 0, 1, false, true},
      {0x42, 0x01, NALUType::kSPS, 0, 1, false, true},
      {0x44, 0x01, NALUType::kPPS, 0, 1, false, true},
      {0x46, 0x01, NALUType::kAccessUnitDelimiter, 0, 1, false, false},
      {0x26, 0x01, NALUType::kIDRWithRADL, 0, 1, true, false},
      {0x28, 0x01, NALUType::kIDRNoLP, 0, 1, true, false},
      {0x2A, 0x01, NALUType::kCRA, 0, 1, true, false},
      {0x20, 0x01, NALUType::kBLAWithLP, 0, 1, false, false},
      {0x24, 0x01, NALUType::kBLANoLP, 0, 1, false, false},
      {0x02, 0x01, NALUType::kTrailR, 0, 1, false, false},
      {0x00, 0x03, NALUType::kTrailN, 0, 3, false, false},
      {0x4E, 0x01, NALUType::kPrefixSEI, 0, 1, false, false},
      {0x60, 0x01, NALUType::kAggregationPacket, 0, 1, false, false},
      {0x62, 0x01, NALUType::kFragmentationUnit, 0, 1, false, false},
      {0x03, 0xF9, NALUType::kTrailR, 63, 1, false, false},  // highest layer id
  };
  for (const auto& c : cases) {
    const Bytes nalu = {c.b0, c.b1, 0x80};
    auto h = ParseNALUHeader(nalu);
    ASSERT_TRUE(h.has_value()) << int(c.b0);
    EXPECT_EQ(h->type, c.type) << int(c.b0);
    EXPECT_EQ(h->nuh_layer_id, c.layer) << int(c.b0);
    EXPECT_EQ(h->nuh_temporal_id_plus1, c.tid_plus1) << int(c.b0);
    EXPECT_EQ(TypeOf(nalu), c.type);
    EXPECT_EQ(IsRandomAccess(nalu), c.random_access) << int(c.b0);
    EXPECT_EQ(IsParameterSet(nalu), c.parameter_set) << int(c.b0);
  }
  EXPECT_FALSE(ParseNALUHeader(Bytes{0x26}).has_value());        // one byte
  // 0xA6 is the IDR byte 0x26 with the top bit set.
  EXPECT_FALSE(ParseNALUHeader(Bytes{0xA6, 0x01}).has_value());  // forbidden bit
  EXPECT_FALSE(ParseNALUHeader(Bytes{0x26, 0x00}).has_value());  // temporal id plus 1 is 0
  EXPECT_EQ(TypeOf(Bytes{}), std::nullopt);
  EXPECT_FALSE(IsRandomAccess(Bytes{}));
  // A single byte still tells its type.
  EXPECT_TRUE(IsRandomAccess(Bytes{0x2A}));
  // The empty unit in the middle must not end the search before the IDR behind it.
  EXPECT_TRUE(ContainsRandomAccess(std::vector<Bytes>{{0x40, 0x01}, {}, {0x28, 0x01, 0xAF}}));
  EXPECT_FALSE(ContainsRandomAccess(std::vector<Bytes>{{0x20, 0x01}, {0x02, 0x01}}));
}

TEST(H265AccessUnitTest, SplitsAtTheUnitsThatBeginAPicture) {
  const Bytes aud = {0x46, 0x01, 0x50}, vps = {0x40, 0x01}, sps = {0x42, 0x01}, pps = {0x44, 0x01};
  // The top bit of the third byte marks the first slice segment of a picture: set in 0xAF and
  // 0xD0, clear in 0x20 and 0x40.
  const Bytes idr_first = {0x26, 0x01, 0xAF}, idr_next = {0x26, 0x01, 0x20};
  const Bytes trail_first = {0x02, 0x01, 0xD0}, trail_next = {0x02, 0x01, 0x40};
  const Bytes suffix_sei = {0x50, 0x01, 0x05}, prefix_sei = {0x4E, 0x01, 0x05};
  const Bytes other_layer_first = {0x02, 0x09, 0xD0};  // layer 1: part of the same access unit
  // The parameter sets after the delimiter could each begin an access unit but do not split it,
  // because no slice has come yet. The suffix SEI stays with the IDR, while the prefix SEI opens
  // the third unit and keeps the slice after it from opening a fourth.
  const std::vector<ByteView> stream = {aud,        vps,         sps,
                                        pps,        idr_first,   idr_next,
                                        suffix_sei, trail_first, other_layer_first,
                                        trail_next, prefix_sei,  trail_first};
  const auto aus = SplitAccessUnits(stream);
  ASSERT_EQ(aus.size(), 3u);
  EXPECT_EQ(aus[0].size(), 7u);  // AUD VPS SPS PPS IDR IDR suffix SEI
  EXPECT_EQ(aus[1].size(), 3u);  // TRAIL, layer-1 TRAIL, TRAIL
  EXPECT_EQ(aus[2].size(), 2u);  // prefix SEI, TRAIL
}

TEST(H265SPSTest, CameraSPS) {
  auto sps = ParseSPS(kCameraSPS);
  ASSERT_TRUE(sps.has_value()) << sps.error();
  EXPECT_EQ(sps->profile_tier_level.general_profile_idc, 2);
  // The level lies behind three emulation-prevention bytes. Were they left in, the parser would
  // take a zero byte for it.
  EXPECT_EQ(sps->profile_tier_level.general_level_idc, 123);
  EXPECT_EQ(sps->pic_width_in_luma_samples, 960u);
  EXPECT_EQ(sps->pic_height_in_luma_samples, 544u);
  // Two chroma rows are four luma lines in 4:2:0, hence 544 - 4 = 540 below.
  EXPECT_EQ(sps->conf_win_bottom_offset, 2u);
  EXPECT_EQ(sps->bit_depth_luma_minus8, 2u);
  EXPECT_EQ(sps->Width(), 960);
  EXPECT_EQ(sps->Height(), 540);
}

TEST(H265SPSTest, PictureSize) {
  struct Case {
    std::string name;
    SPSFields fields;
    int width, height;
  };
  // The windows cover each subsampling case. An offset of 1 counts 2 samples across in 4:2:2, but
  // 1 down; in 4:4:4, monochrome and separate planes it counts 1 both ways. So the 4:2:2 height is
  // 720 - 3 = 717.
  const std::vector<Case> cases = {
      {"CIF", {}, 352, 288},
      {"1080p in a 1088-line picture",
       {.width = 1920, .height = 1088, .win_bottom = 4},
       1920,
       1080},
      {"three sub-layers, profile and level of some",
       {.max_sub_layers_minus1 = 3,
        .sub_layers = {{true, true}, {false, true}, {true, false}},
        .width = 1280,
        .height = 720},
       1280,
       720},
      {"seven sub-layers, nothing present",
       {.max_sub_layers_minus1 = 6,
        .sub_layers = std::vector<std::pair<bool, bool>>(6),
        .width = 640,
        .height = 360,
        .ordering_info_for_each = true},
       640,
       360},
      {"4:2:2 window",
       {.chroma_format_idc = 2, .width = 1280, .height = 720, .win_left = 1, .win_top = 3},
       1278,
       717},
      {"4:4:4 window",
       {.chroma_format_idc = 3, .width = 1280, .height = 720, .win_right = 3},
       1277,
       720},
      {"separate colour planes",
       {.chroma_format_idc = 3,
        .separate_colour_plane = true,
        .width = 64,
        .height = 64,
        .win_bottom = 1},
       64,
       63},
      {"monochrome", {.chroma_format_idc = 0, .width = 100, .height = 50, .win_right = 1}, 99, 50},
  };
  for (const auto& c : cases) {
    auto sps = ParseSPS(MakeSPS(c.fields));
    ASSERT_TRUE(sps.has_value()) << c.name << ": " << sps.error();
    EXPECT_EQ(sps->Width(), c.width) << c.name;
    EXPECT_EQ(sps->Height(), c.height) << c.name;
    EXPECT_EQ(sps->profile_tier_level.general_level_idc, 93) << c.name;
    const size_t layers = c.fields.max_sub_layers_minus1 + 1;
    ASSERT_EQ(sps->sps_max_num_reorder_pics.size(), layers) << c.name;
    // This field follows the sub-layer data, the size and the window, so a wrong skip before it is
    // likely to show up here.
    EXPECT_EQ(sps->sps_max_num_reorder_pics.back(), 2u + c.fields.max_sub_layers_minus1);
    // Without per-layer values every layer has the highest one's.
    EXPECT_EQ(sps->sps_max_num_reorder_pics.front(),
              c.fields.ordering_info_for_each ? 2u : 2u + c.fields.max_sub_layers_minus1);
  }
}

TEST(H265SPSTest, TruncatedSPSFails) {
  const std::vector<Bytes> all = {
      kCameraSPS,
      MakeSPS({.max_sub_layers_minus1 = 2,
               .sub_layers = {{true, true}, {true, true}},
               .width = 1920,
               .height = 1088,
               .win_bottom = 4,
               .ordering_info_for_each = true}),
  };
  for (const Bytes& full : all) {
    ASSERT_TRUE(ParseSPS(full).has_value());
    // The camera's SPS goes on past the fields read; cut it inside them.
    const size_t end = full == kCameraSPS ? 24 : full.size() - 1;
    for (size_t n = 0; n < end; ++n) {
      EXPECT_FALSE(ParseSPS(ByteView(full).first(n)).has_value()) << n << " of " << full.size();
    }
  }
}

TEST(H265SPSTest, InconsistentSPSFails) {
  BitWriter eight_layers;
  // Writes 7 into the three-bit sub-layer field. The 96 zero bits are as long as the general
  // profile, tier and level, so the count is what gets refused, not a lack of data.
  eight_layers.Bits(0, 4).Bits(7, 3).Flag(true).Bits(0, 96).Trailing();
  // With 4:2:0 factors the first window leaves 64 - 2 * 32 = 0 columns and the second 16 - 2 * 9 =
  // -2 lines, so both the zero and the negative result are covered. The last cases fail earlier,
  // on the unit type, the missing payload or the missing header.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"window as wide as the picture", MakeSPS({.width = 64, .win_left = 16, .win_right = 16})},
      {"window past the height", MakeSPS({.height = 16, .win_bottom = 9})},
      {"zero width", MakeSPS({.width = 0})},
      {"chroma_format_idc 4", MakeSPS({.chroma_format_idc = 4})},
      {"eight sub-layers", testing::MakeNALU({0x42, 0x01}, eight_layers.Data())},
      {"not an SPS", {0x44, 0x01, 0xC0, 0x25}},
      {"header only", {0x42, 0x01}},
      {"empty", {}},
  };
  for (const auto& [name, nalu] : cases) {
    EXPECT_FALSE(ParseSPS(nalu).has_value()) << name;
  }
}

}  // namespace
}  // namespace tamblo::platform::codecs::h265
