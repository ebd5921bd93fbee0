/*
 * Checks that the MPEG-4 video decoder joins packets up to the marker bit, refuses to open a frame
 * without the 00 00 01 start code, and limits the size of a frame. kVop can open a frame and kRest
 * can only continue one, so their order, sequence numbers and marker bits decide what each call
 * returns. A last test compares the decoder's output with a GStreamer stream where the elements
 * are installed.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/testing.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::Concat;
using depack_test::MakePacket;

rtpmpeg4video::Decoder NewDecoder() {
  rtpmpeg4video::Decoder d;
  EXPECT_TRUE(d.Init().has_value());
  return d;
}

const Bytes kVop = {0, 0, 1, 0xb6, 0x10, 0x20, 0x30};
const Bytes kRest = {0x40, 0x50, 0x60};

TEST(RtpMpeg4VideoDecoder, JoinsFragmentsUpToTheMarker) {
  auto d = NewDecoder();
  auto got = d.Decode(MakePacket(1, true, kVop));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, kVop);

  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(2, false, kVop)), ErrMorePacketsNeeded));
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(3, false, kRest)), ErrMorePacketsNeeded));
  got = d.Decode(MakePacket(4, true, kRest));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, Concat({kVop, kRest, kRest}));
}

TEST(RtpMpeg4VideoDecoder, DropsFramesWithoutTheirStart) {
  // The middle of a frame first (a reader that attached late), or empty.
  for (const Bytes& first : std::vector<Bytes>{kRest, {}, {0, 0}}) {
    auto d = NewDecoder();
    EXPECT_TRUE(
        errors::Is(d.Decode(MakePacket(1, false, first)), ErrNonStartingPacketAndNoPrevious));
    // The refused first packet must leave no frame open, or this one would be appended and
    // returned as a frame.
    EXPECT_TRUE(
        errors::Is(d.Decode(MakePacket(2, true, kRest)), ErrNonStartingPacketAndNoPrevious));
    auto got = d.Decode(MakePacket(3, true, kVop));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, kVop);
  }
  // A lost packet drops the frame and the rest of it.
  auto d = NewDecoder();
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(1, false, kVop)), ErrMorePacketsNeeded));
  // Number 2 is missing. If the gap did not discard the open frame, kRest would complete it with a
  // hole inside.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(3, true, kRest)), ErrNonStartingPacketAndNoPrevious));
  auto got = d.Decode(MakePacket(4, true, kVop));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kVop);
}

TEST(RtpMpeg4VideoDecoder, BoundsTheFrame) {
  auto d = NewDecoder();
  Bytes chunk(60000, 0x55);
  chunk[2] = 1;
  Result<Bytes> got = ErrMorePacketsNeeded;
  uint16_t seq = 1;
  for (; seq < 200 && errors::Is(got, ErrMorePacketsNeeded); ++seq) {
    got = d.Decode(MakePacket(seq, false, seq == 1 ? Concat({{0, 0, 1}, chunk}) : chunk));
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(errors::Is(got.error(), ErrMorePacketsNeeded));
  // The loop also increments seq after the failing call, so the limit must be hit by packet 198,
  // near 11.9 MB. It leaves seq as the next number in order, so the refusal below comes from the
  // dropped frame and not from a gap.
  EXPECT_LT(seq, 200);
  EXPECT_TRUE(
      errors::Is(d.Decode(MakePacket(seq, true, kRest)), ErrNonStartingPacketAndNoPrevious));
}

// GStreamer's payloader: the frames joined are the stream sent, without the configuration in
// front of it (the payloader moves that to the session description).
TEST(RtpMpeg4VideoDecoder, DecodesRealPayloader) {
  if (!depack_test::HaveGstreamer({"rtpmp4vpay", "avenc_mpeg4", "mpeg4videoparse"})) {
    GTEST_SKIP() << "GStreamer payloader is not installed";
  }
  testing::TempDir dir;
  std::string file = dir.Sub("video.m4v");
  auto d = NewDecoder();
  std::vector<Bytes> frames;
  ASSERT_NO_FATAL_FAILURE(depack_test::PayloadAndDecode(
      d,
      depack_test::TeePipeline(
          {"videotestsrc", "num-buffers=10", "!", "video/x-raw,width=320,height=240,framerate=25/1",
           "!", "avenc_mpeg4", "!", "mpeg4videoparse"},
          file, {"rtpmp4vpay", "mtu=600"}),
      frames));
  EXPECT_EQ(frames.size(), 10u);
  Bytes want = depack_test::FileBytes(file);
  const Bytes gov = {0, 0, 1, 0xb3};
  auto at = std::search(want.begin(), want.end(), gov.begin(), gov.end());
  ASSERT_NE(at, want.end());
  EXPECT_EQ(depack_test::Join(frames), Bytes(at, want.end()));
}

}  // namespace
}  // namespace tamblo::platform::rtsp
