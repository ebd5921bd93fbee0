/*
 * Checks the decoding-time extractor against hand-made picture orders, and the stream-parameter
 * and audio helpers against short byte strings with known results. The extractor cases give
 * display positions in decoding order, which Times turns into 90 kHz stamps. Each case uses a
 * fresh extractor, because its heap and last answer carry over between calls.
 */
#include "platform/codecs/dts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/codecs/g711.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/mpeg4audio.h"

namespace tamblo::platform::codecs {
namespace {

// One frame at 25 fps, equal to the extractor's default interval, so the first answers land on
// whole frame positions.
constexpr int64_t kFrame = 3600;

// Presentation times of the display positions in decoding order.
std::vector<int64_t> Times(const std::vector<int>& positions) {
  std::vector<int64_t> t;
  for (int p : positions) t.push_back(p * kFrame);
  return t;
}

TEST(DTSExtractorTest, DecodingTimesRiseAndNeverPassPresentation) {
  struct Case {
    std::string name;
    uint32_t depth;
    std::vector<int64_t> pts;
    std::vector<int64_t> want;  // empty: only the rules are checked
  };
  const std::vector<Case> cases = {
      {"no reordering", 0, Times({0, 1, 2, 3}), Times({0, 1, 2, 3})},
      {"one B-frame", 1, Times({1, 3, 2, 5, 4, 7, 6}), Times({0, 1, 2, 3, 4, 5, 6})},
      // I P B B with a B reference (pyramid): display 0 4 2 1 3 8 6 5 7.
      {"pyramid", 2, Times({2, 6, 4, 3, 5, 10, 8, 7, 9}), {}},
      {"depth larger than used", 4, Times({0, 1, 2, 3, 4, 5, 6, 7}), {}},
      {"leading pictures before the first", 1, Times({5, 3, 4, 6, 7}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DTSExtractor x(c.depth);
    std::vector<int64_t> got;
    for (int64_t pts : c.pts) {
      auto dts = x.Extract(pts);
      ASSERT_TRUE(dts) << dts.error();
      got.push_back(*dts);
    }
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    // Equal neighbours pass, which matters because a held decoding time repeats the previous one.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // This case breaks the presentation rule by design: the first answer is 5 - 1 = 4 frames, and
    // the next picture, presented at 3, is held at 4.
    if (c.name != "leading pictures before the first") {
      for (size_t i = 0; i < got.size(); ++i) EXPECT_LE(got[i], c.pts[i]) << i;
    }
  }
}

TEST(DTSExtractorTest, ClockThatJumpsBackFails) {
  DTSExtractor x(0);
  ASSERT_TRUE(x.Extract(100 * 90000));
  EXPECT_EQ(x.Extract(100 * 90000 - 10).value(), 100 * 90000);  // held, not falling
  // A fall of 50 s exceeds the 10 s limit, while the 10 ticks above stay within it.
  EXPECT_FALSE(x.Extract(50 * 90000));
}

TEST(DTSExtractorTest, ReorderDepthFromSPS) {
  // Baseline profile (the recorder's default SPS): no reordering.
  const Bytes baseline = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27,
                          0xe5, 0x84, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00,
                          0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};
  EXPECT_EQ(h264::ReorderDepth(baseline).value(), 0u);
  EXPECT_EQ(h264::FrameInterval(baseline).value_or(0), 3000);  // 30 fps
  EXPECT_FALSE(h264::ReorderDepth(Bytes{0x67}));
}

TEST(AudioSpecificConfigTest, Parse) {
  struct Case {
    Bytes data;
    bool ok;
    uint32_t object_type, sample_rate, channels;
  };
  // The fields are 5 bits of object type, 4 of rate index and 4 of channels: 0x11 0x90 reads as 2,
  // 3 (48000 Hz) and 2. Index 15 puts a 24-bit rate before the channels.
  const std::vector<Case> cases = {
      {{0x11, 0x90}, true, 2, 48000, 2},
      {{0x12, 0x08}, true, 2, 44100, 1},
      {{0x17, 0x80, 0x01, 0xF4, 0x08}, true, 2, 1000, 1},  // explicit rate (index 15)
      {{0x16, 0x88}, false, 0, 0, 0},                      // reserved rate index 13
      {{0x11}, false, 0, 0, 0},                            // truncated
  };
  for (const Case& c : cases) {
    auto asc = mpeg4audio::ParseAudioSpecificConfig(c.data);
    ASSERT_EQ(asc.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(asc->object_type, c.object_type);
    EXPECT_EQ(asc->sample_rate, c.sample_rate);
    EXPECT_EQ(asc->channel_count, c.channels);
  }
}

TEST(G711Test, KnownValues) {
  EXPECT_EQ(g711::DecodeMuLaw(0xFF), 0);
  EXPECT_EQ(g711::DecodeMuLaw(0x00), -32124);
  EXPECT_EQ(g711::DecodeMuLaw(0x80), 32124);
  EXPECT_EQ(g711::DecodeALaw(0xD5), 8);
  EXPECT_EQ(g711::DecodeALaw(0x55), -8);
  EXPECT_EQ(g711::DecodeALaw(0xAA), 32256);
  // The mu-law values from above come back as two bytes each, high byte first: -32124 is 0x8284 in
  // two's complement, and 0 is 0x0000.
  EXPECT_EQ(g711::ExpandToBigEndian16(Bytes{0x00, 0xFF}, true), (Bytes{0x82, 0x84, 0x00, 0x00}));
}

}  // namespace
}  // namespace tamblo::platform::codecs
