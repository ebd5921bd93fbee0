/*
 * Exercises the linear PCM depacketiser, first on tables of settings and payload sizes, then on
 * packets from real GStreamer payloaders. A decoder takes its bit depth and channel count as plain
 * fields, so each case sets them before Init and calls Decode only after Init has succeeded. The
 * decoder hands back payloads unchanged, so the expected output is the input bytes.
 */
#include <gtest/gtest.h>

#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/testing.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::MakePacket;

TEST(RtpLpcmDecoder, InitRefusesBadSettings) {
  struct Case {
    int bit_depth;
    int channels;
    bool ok;
  };
  // Each refused row breaks one rule: a depth other than 8, 16 or 24, or fewer than one channel.
  // Without the depth check, 12 bits would pass as 12 / 8 = 1 byte per sample.
  for (const Case& c : std::vector<Case>{{8, 1, true},
                                         {16, 2, true},
                                         {24, 6, true},
                                         {12, 1, false},
                                         {32, 1, false},
                                         {0, 1, false},
                                         {16, 0, false},
                                         {16, -1, false}}) {
    rtplpcm::Decoder d;
    d.bit_depth = c.bit_depth;
    d.channel_count = c.channels;
    EXPECT_EQ(d.Init().has_value(), c.ok) << c.bit_depth << " bits, " << c.channels << " channels";
  }
}

TEST(RtpLpcmDecoder, AcceptsOnlyWholeSampleFrames) {
  struct Case {
    int bit_depth;
    int channels;
    size_t size;
    bool ok;
  };
  // 16-bit stereo has sample frames of 2 * 2 = 4 bytes, so 6 bytes leave 2 over and fail. The
  // empty rows need the decoder's separate check, since 0 is a multiple of any frame size.
  for (const Case& c : std::vector<Case>{{8, 1, 1, true},
                                         {8, 1, 160, true},
                                         {16, 1, 3, false},
                                         {16, 2, 4, true},
                                         {16, 2, 6, false},
                                         {24, 2, 12, true},
                                         {24, 2, 9, false},
                                         {24, 1, 0, false},
                                         {8, 1, 0, false}}) {
    rtplpcm::Decoder d;
    d.bit_depth = c.bit_depth;
    d.channel_count = c.channels;
    ASSERT_TRUE(d.Init().has_value());
    Bytes payload(c.size, 0x5a);
    auto got = d.Decode(MakePacket(1, false, payload));
    ASSERT_EQ(got.has_value(), c.ok) << c.bit_depth << "/" << c.channels << "/" << c.size;
    if (got) {
      EXPECT_EQ(*got, payload);
    }
  }
}

// GStreamer's L16 and L24 payloaders: the payloads joined are the samples sent.
TEST(RtpLpcmDecoder, DecodesRealPayloaders) {
  if (!depack_test::HaveGstreamer({"rtpL16pay", "rtpL24pay", "audiotestsrc"})) {
    GTEST_SKIP() << "GStreamer payloaders are not installed";
  }
  struct Case {
    std::string format;
    std::string payloader;
    int bit_depth;
  };
  // Big-endian formats, because Decode does not swap bytes and the raw file must match the
  // payloads as sent.
  for (const Case& c : std::vector<Case>{{"S16BE", "rtpL16pay", 16}, {"S24BE", "rtpL24pay", 24}}) {
    testing::TempDir dir;
    std::string raw = dir.Sub("samples.raw");
    auto packets = depack_test::RunPayloader(
        depack_test::TeePipeline({"audiotestsrc", "num-buffers=8", "!",
                                  "audio/x-raw,format=" + c.format + ",channels=2,rate=44100"},
                                 raw, {c.payloader}));
    ASSERT_TRUE(packets.has_value()) << packets.error();
    // With no packets the loop below would check nothing.
    ASSERT_FALSE(packets->empty());
    rtplpcm::Decoder d;
    d.bit_depth = c.bit_depth;
    d.channel_count = 2;
    ASSERT_TRUE(d.Init().has_value());
    // Joining first makes the comparison independent of where the payloader cut the stream.
    Bytes joined;
    for (const RtpPacket& p : *packets) {
      auto got = d.Decode(p);
      ASSERT_TRUE(got.has_value()) << got.error();
      joined.insert(joined.end(), got->begin(), got->end());
    }
    std::string want = testing::ReadFile(raw);
    EXPECT_EQ(joined, Bytes(want.begin(), want.end())) << c.payloader;
  }
}

}  // namespace
}  // namespace tamblo::platform::rtsp
