/*
 * Checks how the MPEG audio decoder cuts payloads into frames and joins fragments. Frame builds a
 * frame from chosen header bytes and Payload puts the four-byte RTP header with the fragment
 * offset in front; each test then hands packets to a decoder in sequence order. Since the decoder
 * finds frame ends from the header bits, the sizes in the tests must agree with those bits. The
 * marker is left clear in the hand-made packets because the decoder does not read it. The last
 * test compares a real payloader's stream byte for byte.
 */
#include <gtest/gtest.h>

#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/testing.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::Concat;
using depack_test::MakePacket;

// A frame that begins with the given header bytes, filled up to size.
Bytes Frame(std::initializer_list<uint8_t> header, size_t size, uint8_t fill = 0x33) {
  // The size must be no smaller than the header, which is copied over the first bytes of the
  // filled buffer.
  Bytes f(size, fill);
  std::copy(header.begin(), header.end(), f.begin());
  return f;
}

Bytes Payload(uint16_t offset, const Bytes& data) {
  return Concat({{0, 0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)}, data});
}

rtpmpeg1audio::Decoder NewDecoder() {
  rtpmpeg1audio::Decoder d;
  EXPECT_TRUE(d.Init().has_value());
  return d;
}

TEST(RtpMpeg1AudioDecoder, SplitsWholeFramesByFrameLength) {
  struct Case {
    const char* name;
    uint8_t b1, b2;
    size_t size;
  };
  for (const Case& c : std::vector<Case>{
           {"MPEG-1 layer III 128k 44.1k", 0xfb, 0x90, 417},
           {"MPEG-1 layer III 128k 44.1k padded", 0xfb, 0x92, 418},
           {"MPEG-1 layer II 192k 48k", 0xfd, 0xa4, 576},
           {"MPEG-1 layer I 448k 32k padded", 0xff, 0xea, 676},
           {"MPEG-2 layer III 64k 24k", 0xf3, 0x84, 192},
           {"MPEG-2 layer II 160k 16k", 0xf5, 0xe8, 1440},
           {"MPEG-2.5 layer III 8k 8k", 0xe3, 0x18, 72},
       }) {
    auto d = NewDecoder();
    // Two fill bytes make the frames differ, so a wrong cut or a wrong order shows up.
    Bytes a = Frame({0xff, c.b1, c.b2, 0x00}, c.size, 0x44);
    Bytes b = Frame({0xff, c.b1, c.b2, 0x00}, c.size, 0x55);
    auto got = d.Decode(MakePacket(1, false, Payload(0, Concat({a, b}))));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, (std::vector<Bytes>{a, b})) << c.name;
  }
}

TEST(RtpMpeg1AudioDecoder, RefusesMalformedPayloads) {
  // Most cases below change a single header byte of this valid frame, so that one check is the
  // cause. In the last case a cut frame follows a whole one; alone it would have been taken as a
  // first fragment.
  Bytes good = Frame({0xff, 0xfb, 0x90, 0x00}, 417);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"short header", {0, 0, 0}},
      {"empty", Payload(0, {})},
      {"frame header cut", Payload(0, {0xff, 0xfb, 0x90})},
      {"no sync", Payload(0, Frame({0xfe, 0xfb, 0x90, 0x00}, 417))},
      {"reserved version", Payload(0, Frame({0xff, 0xeb, 0x90, 0x00}, 417))},
      {"reserved layer", Payload(0, Frame({0xff, 0xf9, 0x90, 0x00}, 417))},
      {"free format", Payload(0, Frame({0xff, 0xfb, 0x00, 0x00}, 417))},
      {"bad bitrate", Payload(0, Frame({0xff, 0xfb, 0xf0, 0x00}, 417))},
      {"reserved rate", Payload(0, Frame({0xff, 0xfb, 0x9c, 0x00}, 417))},
      {"partial frame after a whole one",
       Payload(0, Concat({good, Bytes(good.begin(), good.begin() + 100)}))},
  };
  for (const auto& [name, payload] : cases) {
    auto d = NewDecoder();
    auto got = d.Decode(MakePacket(1, false, payload));
    ASSERT_FALSE(got.has_value()) << name;
    // These two errors would tell the caller to carry on as usual, which would hide a bad payload.
    EXPECT_FALSE(errors::Is(got.error(), ErrMorePacketsNeeded)) << name;
    EXPECT_FALSE(errors::Is(got.error(), ErrNonStartingPacketAndNoPrevious)) << name;
  }
}

TEST(RtpMpeg1AudioDecoder, ReassemblesFragments) {
  Bytes frame = Frame({0xff, 0xfb, 0x90, 0x00}, 417);
  // Numbered bytes, wrapping after 255, reveal parts that are missing, repeated or out of order.
  for (size_t i = 4; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  Bytes head(frame.begin(), frame.begin() + 200);
  Bytes tail(frame.begin() + 200, frame.end());

  auto d = NewDecoder();
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(1, false, Payload(0, head))), ErrMorePacketsNeeded));
  // The header in the first part announced 417 bytes. With 200 collected, offset 200 fits, and the
  // 217 bytes here complete the frame without any marker.
  auto got = d.Decode(MakePacket(2, false, Payload(200, tail)));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, std::vector<Bytes>{frame});

  // A later fragment alone, after a lost packet, or at the wrong offset.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(3, false, Payload(200, tail))),
                         ErrNonStartingPacketAndNoPrevious));
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(4, false, Payload(0, head))), ErrMorePacketsNeeded));
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(6, false, Payload(200, tail))),
                         ErrNonStartingPacketAndNoPrevious));
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(7, false, Payload(0, head))), ErrMorePacketsNeeded));
  // Offset 199 against 200 collected bytes: the packet follows directly, so this is a malformed
  // stream and not a loss.
  auto wrong = d.Decode(MakePacket(8, false, Payload(199, tail)));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_FALSE(errors::Is(wrong.error(), ErrMorePacketsNeeded));
  // Overrunning the frame length fails.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(9, false, Payload(0, head))), ErrMorePacketsNeeded));
  // One extra byte makes 418 where the header promised 417.
  EXPECT_FALSE(d.Decode(MakePacket(10, false, Payload(200, Concat({tail, {0}})))).has_value());
  // A new frame start drops an unfinished one.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(11, false, Payload(0, head))), ErrMorePacketsNeeded));
  // Offset 0 clears the fragment before any frame is read, so the 200 bytes of packet 11 do not
  // appear in the result.
  got = d.Decode(MakePacket(12, false, Payload(0, frame)));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, std::vector<Bytes>{frame});
}

// GStreamer's payloader with MP3 (whole frames, and fragments with a small MTU) and MPEG-1
// layer II: the frames joined are the stream sent.
TEST(RtpMpeg1AudioDecoder, DecodesRealPayloader) {
  if (!depack_test::HaveGstreamer({"rtpmpapay", "lamemp3enc", "twolamemp2enc", "mpegaudioparse"})) {
    GTEST_SKIP() << "GStreamer payloader is not installed";
  }
  struct Case {
    std::vector<std::string> encoder;
    std::string mtu;
  };
  for (const Case& c :
       std::vector<Case>{{{"lamemp3enc", "target=bitrate", "bitrate=128", "cbr=true"}, "1400"},
                         {{"lamemp3enc"}, "200"},
                         {{"twolamemp2enc"}, "1400"}}) {
    SCOPED_TRACE(c.encoder[0]);
    testing::TempDir dir;
    std::string file = dir.Sub("audio.mpa");
    std::vector<std::string> source = {"audiotestsrc", "num-buffers=20", "!"};
    source.insert(source.end(), c.encoder.begin(), c.encoder.end());
    // The parser hands on one frame per buffer, which gives the payloader clean frame borders.
    source.insert(source.end(), {"!", "mpegaudioparse"});
    auto d = NewDecoder();
    std::vector<Bytes> frames;
    ASSERT_NO_FATAL_FAILURE(depack_test::PayloadAndDecode(
        d, depack_test::TeePipeline(source, file, {"rtpmpapay", "mtu=" + c.mtu}), frames));
    // Without a lower bound, an empty file and an empty frame list would compare equal.
    EXPECT_GT(frames.size(), 5u);
    EXPECT_EQ(depack_test::Join(frames), depack_test::FileBytes(file))
        << c.encoder[0] << " mtu " << c.mtu;
  }
}

}  // namespace
}  // namespace tamblo::platform::rtsp
