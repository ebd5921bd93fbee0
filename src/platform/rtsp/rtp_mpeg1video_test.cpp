/*
 * Checks that the MPEG video decoder joins the packets of a picture and gives out nothing that
 * lacks its start. Payload adds the four-byte video header to small pieces of elementary stream,
 * and the tests feed them with consecutive sequence numbers except where a loss is meant. A
 * picture opens at a sequence, group or picture start code and ends at the RTP marker. The tests
 * also follow a failure with another packet to see that no old bytes remain.
 */
#include <gtest/gtest.h>

#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/testing.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::Concat;
using depack_test::MakePacket;

constexpr uint8_t kB = 0x10;  // beginning of slice, third header byte

// The video-specific header with the given third byte, then data.
Bytes Payload(uint8_t flags, const Bytes& data) { return Concat({{0, 0, flags, 0}, data}); }

rtpmpeg1video::Decoder NewDecoder() {
  rtpmpeg1video::Decoder d;
  EXPECT_TRUE(d.Init().has_value());
  return d;
}

// Only the start codes count for the decoder: b3 and 00 may open a picture, 01 (a slice) may not,
// and kSliceRest has none. The bytes after them are just carried along.
const Bytes kSequence = {0, 0, 1, 0xb3, 0x16, 0x01, 0x20, 0x13};
const Bytes kPicture = {0, 0, 1, 0x00, 0x00, 0x0f, 0xff, 0xf8};
const Bytes kSlice = {0, 0, 1, 0x01, 0x12, 0x34, 0x56};
const Bytes kSliceRest = {0x78, 0x9a, 0xbc};

TEST(RtpMpeg1VideoDecoder, JoinsThePacketsOfAPicture) {
  auto d = NewDecoder();
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(1, false, Payload(kB, Concat({kSequence, kPicture})))),
                         ErrMorePacketsNeeded));
  // A slice cannot open a picture, but one is already being collected, so its bytes are appended
  // without looking at the start code.
  EXPECT_TRUE(
      errors::Is(d.Decode(MakePacket(2, false, Payload(kB, kSlice))), ErrMorePacketsNeeded));
  auto got = d.Decode(MakePacket(3, true, Payload(0, kSliceRest)));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, Concat({kSequence, kPicture, kSlice, kSliceRest}));

  // A picture in one packet, with the MPEG-2 extension header (T) skipped.
  Bytes with_extension = Concat({{0x04, 0, kB, 0, 0xaa, 0xbb, 0xcc, 0xdd}, kPicture, kSlice});
  got = d.Decode(MakePacket(4, true, with_extension));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, Concat({kPicture, kSlice}));

  // Senders that leave B clear on the packet opening a picture.
  got = d.Decode(MakePacket(5, true, Payload(0, Concat({kPicture, kSlice}))));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, Concat({kPicture, kSlice}));
}

TEST(RtpMpeg1VideoDecoder, DropsPicturesWithoutTheirStart) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  for (const Case& c : std::vector<Case>{
           {"a slice in the middle of a picture", Payload(kB, kSlice)},
           {"no start code", Payload(kB, kSliceRest)},
       }) {
    auto d = NewDecoder();
    EXPECT_TRUE(
        errors::Is(d.Decode(MakePacket(1, false, c.payload)), ErrNonStartingPacketAndNoPrevious))
        << c.name;
    // Nothing of it is kept: the next picture comes out alone.
    auto got = d.Decode(MakePacket(2, true, Payload(kB, kPicture)));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, kPicture) << c.name;
  }

  // A lost packet drops the picture being collected, and its rest.
  auto d = NewDecoder();
  EXPECT_TRUE(
      errors::Is(d.Decode(MakePacket(1, false, Payload(kB, kPicture))), ErrMorePacketsNeeded));
  // Number 2 is missing. The marker here must not bring out the half picture from packet 1.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(3, true, Payload(0, kSliceRest))),
                         ErrNonStartingPacketAndNoPrevious));
  auto got = d.Decode(MakePacket(4, true, Payload(kB, kPicture)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kPicture);
}

TEST(RtpMpeg1VideoDecoder, RefusesTruncatedHeaders) {
  // An empty payload, three of the four basic bytes, and seven bytes where the T bit asks for
  // eight. A short header is an error even though no picture is open.
  for (const Bytes& payload : std::vector<Bytes>{{}, {0, 0, kB}, {0x04, 0, kB, 0, 0, 0, 0}}) {
    auto d = NewDecoder();
    auto got = d.Decode(MakePacket(1, true, payload));
    ASSERT_FALSE(got.has_value()) << payload.size();
    EXPECT_FALSE(errors::Is(got.error(), ErrNonStartingPacketAndNoPrevious));
  }
}

TEST(RtpMpeg1VideoDecoder, BoundsThePicture) {
  auto d = NewDecoder();
  ASSERT_TRUE(
      errors::Is(d.Decode(MakePacket(0, false, Payload(kB, kPicture))), ErrMorePacketsNeeded));
  Bytes chunk(60000, 0x55);
  // Starts as the value the loop waits on, so that the first round runs.
  Result<Bytes> got = ErrMorePacketsNeeded;
  uint16_t seq = 1;
  // Each packet adds 60000 bytes and never sets the marker, so only a limit on the collected size
  // can end the loop early.
  for (; seq < 200 && errors::Is(got, ErrMorePacketsNeeded); ++seq) {
    got = d.Decode(MakePacket(seq, false, Payload(0, chunk)));
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(errors::Is(got.error(), ErrMorePacketsNeeded));
  // The counter has already moved past the refused packet, so that packet is 198 at the latest,
  // after less than 12 MB.
  EXPECT_LT(seq, 200);
  // What was collected is gone.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(seq, true, Payload(0, chunk))),
                         ErrNonStartingPacketAndNoPrevious));
}

// GStreamer's payloader with MPEG-2 video: the pictures joined are the stream sent.
TEST(RtpMpeg1VideoDecoder, DecodesRealPayloader) {
  if (!depack_test::HaveGstreamer({"rtpmpvpay", "mpeg2enc", "mpegvideoparse"})) {
    GTEST_SKIP() << "GStreamer payloader is not installed";
  }
  testing::TempDir dir;
  std::string file = dir.Sub("video.m2v");
  auto d = NewDecoder();
  std::vector<Bytes> pictures;
  ASSERT_NO_FATAL_FAILURE(depack_test::PayloadAndDecode(
      d,
      depack_test::TeePipeline({"videotestsrc", "num-buffers=10", "!",
                                "video/x-raw,format=I420,width=352,height=288,framerate=25/1", "!",
                                "mpeg2enc", "format=3", "!", "mpegvideoparse"},
                               file, {"rtpmpvpay"}),
      pictures));
  // Ten source frames must give at least ten pictures. The byte comparison alone could not show
  // that, as it would also hold if several pictures came out joined as one.
  EXPECT_GE(pictures.size(), 10u);
  EXPECT_EQ(depack_test::Join(pictures), depack_test::FileBytes(file));
}

}  // namespace
}  // namespace tamblo::platform::rtsp
