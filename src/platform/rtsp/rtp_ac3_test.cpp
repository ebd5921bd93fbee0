/*
 * Checks the AC-3 RTP decoder with hand-built syncframes and, where GStreamer is installed, with a
 * real payloader's packets. Syncframe makes a frame whose header carries the chosen codes, Payload
 * puts the two-byte RTP payload header before it, and MakePacket wraps the result with a sequence
 * number. Those numbers matter: consecutive ones let fragments join, while a gap must make the
 * decoder drop the frame it was collecting.
 */
#include <gtest/gtest.h>

#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/testing.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::Concat;
using depack_test::MakePacket;

// A syncframe with the given sample rate and frame size codes, filled up to size bytes.
Bytes Syncframe(uint8_t fscod, uint8_t frmsizecod, size_t size, uint8_t fill = 0x11) {
  // The caller must pass a size of at least 6 that matches the codes when a valid frame is wanted;
  // nothing here compares them.
  Bytes f(size, fill);
  f[0] = 0x0b;
  f[1] = 0x77;
  f[4] = static_cast<uint8_t>(fscod << 6 | frmsizecod);
  f[5] = 8 << 3;  // bsid 8
  return f;
}

// The decoder reads only the low two bits of ft and does not look at nf, so nf has no effect on
// these results.
Bytes Payload(uint8_t ft, uint8_t nf, const Bytes& data) { return Concat({{ft, nf}, data}); }

rtpac3::Decoder NewDecoder() {
  rtpac3::Decoder d;
  EXPECT_TRUE(d.Init().has_value());
  return d;
}

TEST(RtpAc3Decoder, SplitsWholeFramesBySyncframeSize) {
  struct Case {
    uint8_t fscod, frmsizecod;
    size_t size;  // bytes, from the A/52 frame size table
  };
  // At 44.1 kHz the word count is rounded down and odd codes add one word: code 36 gives 640 *
  // 96000 / 44100 = 1393 words or 2786 bytes, and code 37 gives 2788.
  for (const Case& c : std::vector<Case>{{0, 0, 128},
                                         {0, 37, 2560},
                                         {1, 0, 138},
                                         {1, 1, 140},
                                         {1, 36, 2786},
                                         {1, 37, 2788},
                                         {2, 1, 192},
                                         {2, 36, 3840}}) {
    auto d = NewDecoder();
    // Different fill bytes make swapped frames or a misplaced boundary show up in the comparison.
    Bytes a = Syncframe(c.fscod, c.frmsizecod, c.size, 0x11);
    Bytes b = Syncframe(c.fscod, c.frmsizecod, c.size, 0x22);
    auto got = d.Decode(MakePacket(1, true, Payload(0, 2, Concat({a, b}))));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, (std::vector<Bytes>{a, b})) << int{c.fscod} << "/" << int{c.frmsizecod};
    // One byte short: the second frame does not fit.
    Bytes cut = Concat({a, b});
    cut.pop_back();
    EXPECT_FALSE(d.Decode(MakePacket(2, true, Payload(0, 2, cut))).has_value());
  }
}

TEST(RtpAc3Decoder, RefusesMalformedPayloads) {
  Bytes good = Syncframe(0, 0, 128);
  Bytes bad_sync = good;
  bad_sync[1] = 0x78;
  Bytes bad_fscod = Syncframe(3, 0, 128);
  // Code 38 is the first one past the bitrate table, whose 19 entries serve codes 0 to 37 in
  // pairs.
  Bytes bad_size_code = Syncframe(0, 38, 128);
  Bytes eac3 = good;
  // A bitstream id of 16 is over the decoder's limit of 10.
  eac3[5] = 16 << 3;
  const std::vector<Bytes> cases = {
      {},
      {0x00},
      Payload(0, 0, {}),
      Payload(0, 1, Bytes(good.begin(), good.begin() + 5)),
      Payload(0, 1, bad_sync),
      Payload(0, 1, bad_fscod),
      Payload(0, 1, bad_size_code),
      Payload(0, 1, eac3),
      Payload(1, 2, Bytes(good.begin(), good.begin() + 4)),  // fragment header cut
      Payload(1, 1, Concat({good, {0}})),                    // initial fragment over the frame
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A new decoder for each case keeps one failure from influencing the next.
    auto d = NewDecoder();
    auto got = d.Decode(MakePacket(1, true, cases[i]));
    ASSERT_FALSE(got.has_value()) << "case " << i;
    // These two errors report an unfinished or unstarted frame, so malformed input must give a
    // different one.
    EXPECT_FALSE(errors::Is(got.error(), ErrMorePacketsNeeded)) << "case " << i;
    EXPECT_FALSE(errors::Is(got.error(), ErrNonStartingPacketAndNoPrevious)) << "case " << i;
  }
}

TEST(RtpAc3Decoder, ReassemblesFragments) {
  // Code 18 selects 160 kbit/s, which makes 320 words or 640 bytes, so the three parts hold 300,
  // 300 and 40 bytes.
  Bytes frame = Syncframe(0, 18, 640);  // 160 kbit/s at 48 kHz
  // Varying bytes expose fragments joined in the wrong order; starting at 6 leaves the header that
  // gives the frame size intact.
  for (size_t i = 6; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  Bytes part1(frame.begin(), frame.begin() + 300);
  Bytes part2(frame.begin() + 300, frame.begin() + 600);
  Bytes part3(frame.begin() + 600, frame.end());

  auto d = NewDecoder();
  EXPECT_TRUE(
      errors::Is(d.Decode(MakePacket(10, false, Payload(2, 3, part1))), ErrMorePacketsNeeded));
  EXPECT_TRUE(
      errors::Is(d.Decode(MakePacket(11, false, Payload(3, 3, part2))), ErrMorePacketsNeeded));
  auto got = d.Decode(MakePacket(12, true, Payload(3, 3, part3)));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, std::vector<Bytes>{frame});

  // A later fragment with nothing before it, and after a lost packet.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(13, false, Payload(3, 3, part2))),
                         ErrNonStartingPacketAndNoPrevious));
  EXPECT_TRUE(
      errors::Is(d.Decode(MakePacket(14, false, Payload(1, 3, part1))), ErrMorePacketsNeeded));
  // Number 15 is skipped, so the frame begun in packet 14 must be gone.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(16, true, Payload(3, 3, part3))),
                         ErrNonStartingPacketAndNoPrevious));

  // Fragments that overrun the frame size fail and leave the decoder ready.
  EXPECT_TRUE(
      errors::Is(d.Decode(MakePacket(17, false, Payload(1, 2, part1))), ErrMorePacketsNeeded));
  // Together with the first 300 bytes this makes 641, one more than the frame size.
  auto over = d.Decode(MakePacket(18, true, Payload(3, 2, Concat({part2, part3, {0}}))));
  ASSERT_FALSE(over.has_value());
  EXPECT_FALSE(errors::Is(over.error(), ErrMorePacketsNeeded));
  // The overrun must also have discarded the collected bytes, or this fragment would be taken as a
  // continuation.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(19, true, Payload(3, 2, part3))),
                         ErrNonStartingPacketAndNoPrevious));
  got = d.Decode(MakePacket(20, true, Payload(0, 1, frame)));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, std::vector<Bytes>{frame});
}

TEST(RtpAc3Decoder, NeedsInit) {
  rtpac3::Decoder d;
  EXPECT_FALSE(d.Decode(MakePacket(1, true, Payload(0, 1, Syncframe(0, 0, 128)))).has_value());
}

// GStreamer's payloader, whole frames and fragments (a small MTU): the frames joined are the
// stream sent.
TEST(RtpAc3Decoder, DecodesRealPayloader) {
  if (!depack_test::HaveGstreamer({"rtpac3pay", "avenc_ac3", "ac3parse"})) {
    GTEST_SKIP() << "GStreamer payloader is not installed";
  }
  // A 192 kbit/s frame takes 768 bytes at 48 kHz, so it fits whole under an MTU of 1400 and has to
  // be fragmented under 300.
  for (std::string mtu : {"1400", "300"}) {
    testing::TempDir dir;
    std::string file = dir.Sub("audio.ac3");
    auto d = NewDecoder();
    std::vector<Bytes> frames;
    // A fatal failure inside the helper only leaves the helper; this macro ends the test as well.
    ASSERT_NO_FATAL_FAILURE(depack_test::PayloadAndDecode(
        d,
        depack_test::TeePipeline(
            {"audiotestsrc", "num-buffers=20", "!", "avenc_ac3", "bitrate=192000", "!", "ac3parse"},
            file, {"rtpac3pay", "mtu=" + mtu}),
        frames));
    // Without a minimum count, an empty stream compared with an empty file would pass.
    EXPECT_GT(frames.size(), 5u);
    EXPECT_EQ(depack_test::Join(frames), depack_test::FileBytes(file)) << "mtu " << mtu;
  }
}

}  // namespace
}  // namespace tamblo::platform::rtsp
