/*
 * Checks the H.264 helpers against hand-written NAL units, one camera SPS and SPS units generated
 * field by field. MakeSPS is the writing counterpart of ParseSPS: a test names the fields it cares
 * about in SPSFields, and the parsed result is compared with sizes and rates worked out
 * independently. Failure tests cut valid units short or write single values outside their range.
 * Since writer and parser must agree on every bit, a change to the syntax on one side needs the
 * same change on the other.
 */
#include "platform/codecs/h264.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/codecs/test_bitwriter.h"

namespace tamblo::platform::codecs::h264 {
namespace {

using testing::BitWriter;

// A 1920x1080 Baseline SPS with VUI timing as a camera sends it; its payload holds
// emulation-prevention bytes (00 00 03) inside the timing fields.
const Bytes kCameraSPS = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27,
                          0xe5, 0x84, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00,
                          0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};

// The fields a generated SPS varies.
struct SPSFields {
  // The defaults describe a progressive 4:2:0 picture of 22 * 16 = 352 by 18 * 16 = 288 without
  // cropping or VUI, so a case lists just what differs.
  int profile_idc = 66;
  int chroma_format_idc = 1;
  bool separate_colour_plane = false;
  bool scaling_lists = false;  // a scaling matrix with every list present
  int poc_type = 0;
  int width_mbs = 22;
  int height_map_units = 18;
  bool frame_mbs_only = true;
  int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  bool vui = false;
  uint32_t num_units_in_tick = 0;  // timing written when not 0
  uint32_t time_scale = 0;
  bool hrd = false;
  bool bitstream_restriction = false;
};

// Covers fewer profiles than the parser's HasChromaInfo. A case using another one, such as 44,
// would be written without chroma fields that ParseSPS then expects, so it has to be added here
// first.
bool IsHighProfile(int profile) {
  return profile == 100 || profile == 110 || profile == 122 || profile == 244;
}

// Writes the SPS NAL unit that the fields describe.
Bytes MakeSPS(const SPSFields& f) {
  BitWriter w;
  // Profile, constraint flags, level 4.0 and parameter set id 0, the fields that every profile
  // begins with.
  w.Bits(f.profile_idc, 8).Bits(0, 8).Bits(40, 8).UE(0);
  if (IsHighProfile(f.profile_idc)) {
    w.UE(f.chroma_format_idc);
    if (f.chroma_format_idc == 3) w.Flag(f.separate_colour_plane);
    // Both bit depths are 8, the transform bypass is off, and the last flag announces the scaling
    // matrix.
    w.UE(0).UE(0).Flag(false).Flag(f.scaling_lists);
    if (f.scaling_lists) {
      const int lists = f.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        w.Flag(true);
        // A list of deltas ending the list early with a next scale of 0 for odd i.
        const int size = i < 6 ? 16 : 64;
        // Follows the scale as the parser does, so that the terminating delta lands exactly on 0.
        // The deltas -1, 0 and 1 take it through 7, 7 and 8, and at j == 3 the code written is -8.
        int last = 8;
        for (int j = 0; j < size; ++j) {
          if (i % 2 == 1 && j == 3) {
            w.SE(-last);  // next scale 0: the rest repeats
            break;
          }
          w.SE(j % 3 - 1);
          last = (last + j % 3 - 1 + 256) % 256;
        }
      }
    }
  }
  w.UE(0);  // log2_max_frame_num_minus4
  w.UE(f.poc_type);
  if (f.poc_type == 0) w.UE(2);
  if (f.poc_type == 1) {
    // The cycle length 3 must match the number of offsets after it (1, -1, 5), or the parser would
    // take later fields for offsets. Negative values exercise the signed codes.
    w.Flag(false).SE(-2).SE(3).UE(3).SE(1).SE(-1).SE(5);
  }
  w.UE(1).Flag(false).UE(f.width_mbs - 1).UE(f.height_map_units - 1).Flag(f.frame_mbs_only);
  // mb_adaptive_frame_field_flag exists only when fields are allowed, matching the condition in
  // ParseSPS.
  if (!f.frame_mbs_only) w.Flag(true);
  w.Flag(true);
  // One non-zero offset is enough to write all four, since the syntax has a single flag for the
  // group.
  const bool crop = f.crop_left || f.crop_right || f.crop_top || f.crop_bottom;
  w.Flag(crop);
  if (crop) w.UE(f.crop_left).UE(f.crop_right).UE(f.crop_top).UE(f.crop_bottom);
  w.Flag(f.vui);
  if (f.vui) {
    w.Flag(true).Bits(255, 8).Bits(4, 16).Bits(3, 16);  // extended SAR 4:3
    w.Flag(true).Flag(true);                            // overscan
    w.Flag(true).Bits(5, 3).Flag(true).Flag(true).Bits(1, 8).Bits(1, 8).Bits(1, 8);
    w.Flag(true).UE(1).UE(1);  // chroma location
    // Zero units per tick means no timing here, so a stream that carries timing with a zero tick
    // cannot be made with these fields.
    w.Flag(f.num_units_in_tick != 0);
    if (f.num_units_in_tick != 0) w.Bits(f.num_units_in_tick, 32).Bits(f.time_scale, 32).Flag(true);
    for (int k = 0; k < 2; ++k) {  // NAL and VCL HRD
      w.Flag(f.hrd);
      if (f.hrd) {
        // The count is stored minus one: 1 announces the two entries written by the loop below.
        // The four 5-bit lengths after them make up the 20 bits that SkipHRDParameters passes over
        // at its end.
        w.UE(1).Bits(4, 4).Bits(6, 4);
        for (int i = 0; i < 2; ++i) w.UE(10000 + i).UE(20000 + i).Flag(i == 1);
        w.Bits(23, 5).Bits(23, 5).Bits(23, 5).Bits(24, 5);
      }
    }
    // low_delay_hrd_flag, written once after both HRD structures.
    if (f.hrd) w.Flag(false);
    w.Flag(false);  // pic_struct_present_flag
    w.Flag(f.bitstream_restriction);
    // The last two values are the reorder depth 2 and the buffering 4 that the frame rate test
    // expects back.
    if (f.bitstream_restriction) w.Flag(true).UE(2).UE(1).UE(16).UE(16).UE(2).UE(4);
  }
  w.Trailing();
  return testing::MakeNALU({0x67}, w.Data());
}

TEST(H264NALUTest, HeaderAndTypes) {
  struct Case {
    uint8_t header;
    NALUType type;
    uint8_t ref_idc;
    bool random_access, parameter_set;
  };
  // The same type appears with different reference bits to show that the two fields are separated:
  // 0x65 and 0x25 are both IDR, with nal_ref_idc 3 and 1. Type 31 has no enumerator and must still
  // come through unchanged.
  const std::vector<Case> cases = {
      {0x65, NALUType::kIDR, 3, true, false},
      {0x25, NALUType::kIDR, 1, true, false},
      {0x41, NALUType::kNonIDR, 2, false, false},
      {0x01, NALUType::kNonIDR, 0, false, false},
      {0x67, NALUType::kSPS, 3, false, true},
      {0x68, NALUType::kPPS, 3, false, true},
      {0x06, NALUType::kSEI, 0, false, false},
      {0x09, NALUType::kAccessUnitDelimiter, 0, false, false},
      {0x78, NALUType::kSTAPA, 3, false, false},
      {0x7C, NALUType::kFUA, 3, false, false},
      {0x0F, NALUType::kSubsetSPS, 0, false, false},
      {0x1F, static_cast<NALUType>(31), 0, false, false},
  };
  for (const auto& c : cases) {
    const Bytes nalu = {c.header, 0x88};
    auto h = ParseNALUHeader(nalu);
    ASSERT_TRUE(h.has_value()) << int(c.header);
    EXPECT_EQ(h->type, c.type) << int(c.header);
    EXPECT_EQ(h->nal_ref_idc, c.ref_idc) << int(c.header);
    EXPECT_EQ(TypeOf(nalu), c.type);
    EXPECT_EQ(IsRandomAccess(nalu), c.random_access) << int(c.header);
    EXPECT_EQ(IsParameterSet(nalu), c.parameter_set) << int(c.header);
  }
  EXPECT_FALSE(ParseNALUHeader(Bytes{}).has_value());
  // Without its top bit this byte would be 0x65, a valid IDR header, so the failure can come from
  // that bit alone.
  EXPECT_FALSE(ParseNALUHeader(Bytes{0xE5}).has_value());  // forbidden bit
  EXPECT_EQ(TypeOf(Bytes{}), std::nullopt);
  EXPECT_FALSE(IsRandomAccess(Bytes{}));
  EXPECT_FALSE(IsParameterSet(Bytes{}));
}

TEST(H264NALUTest, ContainsRandomAccess) {
  EXPECT_TRUE(ContainsRandomAccess(std::vector<Bytes>{{0x09, 0xF0}, {0x67}, {0x65, 0x88}}));
  // The trailing empty unit has no type and must count as no match.
  EXPECT_FALSE(ContainsRandomAccess(std::vector<Bytes>{{0x09, 0xF0}, {0x41, 0x9A}, {}}));
  EXPECT_FALSE(ContainsRandomAccess(std::vector<Bytes>{}));
}

TEST(H264AccessUnitTest, SplitsAtTheUnitsThatBeginAPicture) {
  const Bytes aud = {0x09, 0xF0}, sps = {0x67, 0x42}, pps = {0x68, 0xCE}, sei = {0x06, 0x05};
  // The top bit of the second byte decides: 0x88 starts with 1, the code for 0, while 0x20 starts
  // with 001, so the slice is not the first of its picture.
  const Bytes idr_first = {0x65, 0x88}, idr_next = {0x65, 0x20};  // first_mb_in_slice 0, then 1
  const Bytes p_first = {0x41, 0x9A}, p_next = {0x41, 0x40};
  const Bytes end_of_seq = {0x0A}, empty;
  // Each boundary has a different cause: p_first starts a picture with no delimiter before it, the
  // second SEI opens the third unit, and the last delimiter opens the fourth. The slices marked
  // next must not split anything.
  const std::vector<ByteView> stream = {aud,      sps,        pps,    sei,      idr_first,
                                        idr_next, p_first,    p_next, empty,    sei,
                                        p_first,  end_of_seq, aud,    idr_first};
  const auto aus = SplitAccessUnits(stream);
  ASSERT_EQ(aus.size(), 4u);
  EXPECT_EQ(aus[0].size(), 6u);  // AUD SPS PPS SEI IDR IDR
  EXPECT_EQ(aus[1].size(), 2u);  // P P (the empty unit is dropped)
  EXPECT_EQ(aus[2].size(), 3u);  // SEI P end-of-sequence
  EXPECT_EQ(aus[3].size(), 2u);  // AUD IDR
  // The end of sequence unit stays with the picture before it.
  EXPECT_TRUE(std::equal(aus[2][2].begin(), aus[2][2].end(), end_of_seq.begin()));
  EXPECT_TRUE(SplitAccessUnits({}).empty());
}

TEST(H264SPSTest, CameraSPS) {
  auto sps = ParseSPS(kCameraSPS);
  ASSERT_TRUE(sps.has_value()) << sps.error();
  EXPECT_EQ(sps->profile_idc, 66);
  EXPECT_EQ(sps->level_idc, 40);
  EXPECT_EQ(sps->Width(), 1920);
  EXPECT_EQ(sps->Height(), 1080);
  ASSERT_TRUE(sps->vui.has_value());
  ASSERT_TRUE(sps->vui->timing.has_value());
  ASSERT_TRUE(sps->FrameRate().has_value());
  // 60 / (2 * 1) = 30. The timing values span the emulation-prevention bytes, so they come out
  // right only if those were removed.
  EXPECT_DOUBLE_EQ(*sps->FrameRate(), 30.0);
  EXPECT_EQ(sps->vui->timing->time_scale, 60u);
  EXPECT_EQ(sps->vui->timing->num_units_in_tick, 1u);
  // An empty optional would not equal 0, so this also proves that the bitstream restriction behind
  // the timing was reached.
  EXPECT_EQ(sps->vui->max_num_reorder_frames, 0u);
}

// The expected width and height are those after cropping.
struct SizeCase {
  std::string name;
  SPSFields fields;
  int width, height;
};

TEST(H264SPSTest, PictureSize) {
  // Each case isolates one rule of the size computation. Interlaced 1080 has 2 * 34 * 16 = 1088
  // rows and crops 2 steps of 4. Monochrome crops single samples: 320 - 3 = 317 and 240 - 5 = 235.
  // 4:2:2 halves only horizontally, so it loses 2 columns and 3 rows. The scaling list and picture
  // order count cases crop little or nothing; they show that the fields before the size are
  // consumed exactly.
  const std::vector<SizeCase> cases = {
      {"CIF baseline", {}, 352, 288},
      {"1080p high, bottom crop",
       {.profile_idc = 100, .width_mbs = 120, .height_map_units = 68, .crop_bottom = 4},
       1920,
       1080},
      {"1080i, field pairs",
       {.profile_idc = 100,
        .width_mbs = 120,
        .height_map_units = 34,
        .frame_mbs_only = false,
        .crop_bottom = 2},
       1920,
       1080},
      {"monochrome crops in luma samples",
       {.profile_idc = 100,
        .chroma_format_idc = 0,
        .width_mbs = 20,
        .height_map_units = 15,
        .crop_left = 3,
        .crop_bottom = 5},
       317,
       235},
      {"4:2:2 crops whole rows",
       {.profile_idc = 122,
        .chroma_format_idc = 2,
        .width_mbs = 80,
        .height_map_units = 45,
        .crop_right = 1,
        .crop_bottom = 3},
       1278,
       717},
      {"4:4:4 with 12 scaling lists",
       {.profile_idc = 244,
        .chroma_format_idc = 3,
        .scaling_lists = true,
        .width_mbs = 80,
        .height_map_units = 45,
        .crop_right = 1},
       1279,
       720},
      {"4:2:0 high with 8 scaling lists",
       {.profile_idc = 100, .scaling_lists = true, .width_mbs = 80, .height_map_units = 45},
       1280,
       720},
      {"separate colour planes crop like monochrome",
       {.profile_idc = 244,
        .chroma_format_idc = 3,
        .separate_colour_plane = true,
        .width_mbs = 4,
        .height_map_units = 4,
        .crop_top = 1},
       64,
       63},
      {"picture order count type 1",
       {.poc_type = 1, .width_mbs = 40, .height_map_units = 30},
       640,
       480},
      {"picture order count type 2",
       {.poc_type = 2, .width_mbs = 1, .height_map_units = 1},
       16,
       16},
  };
  for (const auto& c : cases) {
    auto sps = ParseSPS(MakeSPS(c.fields));
    ASSERT_TRUE(sps.has_value()) << c.name << ": " << sps.error();
    EXPECT_EQ(sps->Width(), c.width) << c.name;
    EXPECT_EQ(sps->Height(), c.height) << c.name;
    // None of these cases writes a VUI, so there is no timing to derive a rate from.
    EXPECT_FALSE(sps->FrameRate().has_value()) << c.name;
  }
}

TEST(H264SPSTest, FrameRateFromVUI) {
  struct Case {
    std::string name;
    SPSFields fields;
    std::optional<double> fps;
  };
  // The second case places HRD parameters and a bitstream restriction after the timing; a wrong
  // skip would not change the rate but can make the parse fail.
  const std::vector<Case> cases = {
      {"29.97", {.vui = true, .num_units_in_tick = 1001, .time_scale = 60000}, 60000 / 2002.0},
      {"25 after HRD parameters",
       {.vui = true,
        .num_units_in_tick = 1,
        .time_scale = 50,
        .hrd = true,
        .bitstream_restriction = true},
       25.0},
      {"VUI without timing", {.vui = true}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto sps = ParseSPS(MakeSPS(c.fields));
    ASSERT_TRUE(sps.has_value()) << c.name << ": " << sps.error();
    // Compares doubles exactly, which holds because 2.0 * 1001 is exactly 2002 and both sides then
    // do the same division.
    EXPECT_EQ(sps->FrameRate(), c.fps) << c.name;
    // MakeSPS writes the extended 4:3 aspect ratio with every VUI, so this holds for all the
    // cases.
    EXPECT_EQ(sps->vui->sar_width, 4) << c.name;
    EXPECT_EQ(sps->Width(), 352) << c.name;
  }
  // Leaves out timing and HRD, so the restriction is found right after their cleared flags.
  auto restricted = ParseSPS(MakeSPS({.vui = true, .bitstream_restriction = true}));
  ASSERT_TRUE(restricted.has_value()) << restricted.error();
  EXPECT_EQ(restricted->vui->max_num_reorder_frames, 2u);
  EXPECT_EQ(restricted->vui->max_dec_frame_buffering, 4u);
}

// Every SPS cut short before its last byte fails; none is read out of bounds.
TEST(H264SPSTest, TruncatedSPSFails) {
  // Together these pass through most optional parts: scaling lists, timing, both HRD structures,
  // the restriction, picture order count type 1 and cropping. A cut therefore falls inside many
  // kinds of field.
  const std::vector<Bytes> all = {
      kCameraSPS,
      MakeSPS({.profile_idc = 244,
               .chroma_format_idc = 3,
               .scaling_lists = true,
               .vui = true,
               .num_units_in_tick = 1,
               .time_scale = 50,
               .hrd = true,
               .bitstream_restriction = true}),
      MakeSPS({.poc_type = 1, .crop_right = 2}),
  };
  for (const Bytes& full : all) {
    ASSERT_TRUE(ParseSPS(full).has_value());
    // Starts with the empty unit and stops two bytes below the full length. A unit missing just
    // its last byte is not tried, since that byte may hold nothing but trailing bits.
    for (size_t n = 0; n + 1 < full.size(); ++n) {
      EXPECT_FALSE(ParseSPS(ByteView(full).first(n)).has_value()) << n << " of " << full.size();
    }
  }
}

TEST(H264SPSTest, InconsistentSPSFails) {
  struct Case {
    std::string name;
    Bytes nalu;
  };
  // Uses profile 100 because ParseSPS reads a chroma format only for the high profiles; with 66
  // the 4 would be taken for another field.
  BitWriter bad_chroma;
  bad_chroma.Bits(100, 8).Bits(0, 8).Bits(40, 8).UE(0).UE(4).Trailing();
  // The zeros are the parameter set id and log2_max_frame_num_minus4, which place the 3 at
  // pic_order_cnt_type.
  BitWriter bad_poc;
  bad_poc.Bits(66, 8).Bits(0, 8).Bits(40, 8).UE(0).UE(0).UE(3).Trailing();
  BitWriter bad_id;
  bad_id.Bits(66, 8).Bits(0, 8).Bits(40, 8).UE(32).Trailing();
  BitWriter long_code;
  // Forty zero bits where the parameter set id belongs make an Exp-Golomb prefix too long for a
  // 32-bit value.
  long_code.Bits(66, 8).Bits(0, 8).Bits(40, 8).Bits(0, 40).Trailing();
  // The first case leaves 16 - 2 * (4 + 4) = 0 columns and the second 16 - 2 * 100 = -184 rows,
  // covering both the zero and the negative side of the check. The last three fail on the NAL unit
  // header, before any SPS field is read.
  const std::vector<Case> cases = {
      {"cropping removes the whole width",
       MakeSPS({.width_mbs = 1, .crop_left = 4, .crop_right = 4})},
      {"cropping past the height", MakeSPS({.height_map_units = 1, .crop_bottom = 100})},
      {"chroma_format_idc 4", testing::MakeNALU({0x67}, bad_chroma.Data())},
      {"pic_order_cnt_type 3", testing::MakeNALU({0x67}, bad_poc.Data())},
      {"seq_parameter_set_id 32", testing::MakeNALU({0x67}, bad_id.Data())},
      {"Exp-Golomb code over 32 bits", testing::MakeNALU({0x67}, long_code.Data())},
      {"not an SPS", {0x68, 0xCE, 0x3C, 0x80}},
      {"forbidden bit", {0xE7, 0x42, 0xC0, 0x28}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseSPS(c.nalu).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace tamblo::platform::codecs::h264
