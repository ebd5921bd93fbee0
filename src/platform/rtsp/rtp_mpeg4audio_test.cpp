/*
 * Feeds hand-built RTP packets to the MPEG-4 audio decoder and compares the access units or errors
 * that come back, then repeats the comparison with a GStreamer stream where its elements are
 * installed. Payload writes the AU headers, Au makes the data behind them, and MakePacket adds the
 * sequence number and marker bit. The header layout written by Payload has to agree with the
 * default lengths that NewDecoder leaves in place. A decoder keeps a partly collected AU between
 * calls, so the fragment tests depend on packet order and on starting each case with a new
 * decoder.
 */
#include <gtest/gtest.h>

#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/testing.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::Concat;
using depack_test::MakePacket;

// An AAC-hbr payload (13-bit sizes, 3-bit indexes): one AU header per size, then data.
Bytes Payload(const std::vector<size_t>& sizes, const Bytes& data) {
  // Each header takes 13 + 3 = 16 bits and the length field counts bits, so three sizes give 48
  // and the payload opens with 0, 48.
  size_t bits = sizes.size() * 16;
  Bytes out = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  for (size_t s : sizes) {
    // The shift leaves the index at zero: 300 becomes 0x0960, sent as 0x09, 0x60. Sizes must stay
    // below 8192, or their top bits are lost in the cast.
    uint16_t h = static_cast<uint16_t>(s << 3);
    out.push_back(static_cast<uint8_t>(h >> 8));
    out.push_back(static_cast<uint8_t>(h));
  }
  return Concat({out, data});
}

// The bytes count up from seed and wrap after 255, so units with different seeds differ and a
// split at the wrong place shows in the comparison.
Bytes Au(size_t size, uint8_t seed) {
  Bytes au(size);
  for (size_t i = 0; i < size; ++i) au[i] = static_cast<uint8_t>(seed + i);
  return au;
}

rtpmpeg4audio::Decoder NewDecoder() {
  rtpmpeg4audio::Decoder d;
  EXPECT_TRUE(d.Init().has_value());
  return d;
}

TEST(RtpMpeg4AudioDecoder, InitRefusesBadLengths) {
  struct Case {
    int size, index, delta;
    bool ok;
  };
  // The size field must have 1 to 32 bits, as an AU cannot be cut out without a size. The index
  // fields may have 0 to 32, so 16/0/0 is accepted.
  for (const Case& c : std::vector<Case>{{13, 3, 3, true},
                                         {6, 2, 2, true},
                                         {16, 0, 0, true},
                                         {0, 3, 3, false},
                                         {33, 3, 3, false},
                                         {13, -1, 3, false},
                                         {13, 3, 40, false}}) {
    rtpmpeg4audio::Decoder d;
    d.size_length = c.size;
    d.index_length = c.index;
    d.index_delta_length = c.delta;
    EXPECT_EQ(d.Init().has_value(), c.ok) << c.size << "/" << c.index << "/" << c.delta;
  }
}

TEST(RtpMpeg4AudioDecoder, SplitsAccessUnits) {
  Bytes a = Au(300, 1), b = Au(5, 2), c = Au(0, 3);
  auto d = NewDecoder();
  // The zero size must come back as an empty unit in its place, not be skipped.
  auto got = d.Decode(MakePacket(1, true, Payload({300, 5, 0}, Concat({a, b, c}))));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (std::vector<Bytes>{a, b, c}));

  // AAC-lbr: 6-bit sizes and 2-bit indexes, one byte per header; 12 bits padded to 2 bytes.
  rtpmpeg4audio::Decoder lbr;
  lbr.size_length = 6;
  lbr.index_length = 2;
  lbr.index_delta_length = 2;
  ASSERT_TRUE(lbr.Init().has_value());
  Bytes x = Au(10, 7), y = Au(63, 8);
  // The shift puts each size in the upper six bits of its byte; 63 is the largest size that fits.
  got = lbr.Decode(MakePacket(1, true, Concat({{0, 16, 10 << 2, 63 << 2}, x, y})));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (std::vector<Bytes>{x, y}));
  // 0x30 would read as size 12, and 12 bytes of data are there for it. The call fails only because
  // the reader stops at the 12 announced bits: 4 remain after the first header and a size needs 6.
  got = lbr.Decode(MakePacket(2, true, Concat({{0, 12, 10 << 2, 0x30}, x, Au(12, 9)})));
  ASSERT_FALSE(got.has_value());  // 12 bits: the second header is cut
}

TEST(RtpMpeg4AudioDecoder, RefusesMalformedPayloads) {
  // The cases stop at different checks. In "header cut", 12 bits cannot hold a 13-bit size. The
  // last case has two sizes, so it is not taken for a fragment, and it fails when 6 bytes are
  // wanted and 5 remain.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"length cut", {0}},
      {"no AU header", {0, 0, 1, 2, 3}},
      {"headers longer than the payload", {0, 32, 0x00, 0x28}},
      {"header cut", Concat({{0, 12, 0x00, 0x28}, Au(5, 0)})},
      {"AUs longer than the payload", Payload({5, 6}, Au(10, 0))},
  };
  for (const auto& [name, payload] : cases) {
    auto d = NewDecoder();
    auto got = d.Decode(MakePacket(1, true, payload));
    ASSERT_FALSE(got.has_value()) << name;
    // A malformed packet must not look like the start of a fragmented AU, or the caller would go
    // on waiting for the rest.
    EXPECT_FALSE(errors::Is(got.error(), ErrMorePacketsNeeded)) << name;
  }
}

TEST(RtpMpeg4AudioDecoder, ReassemblesAFragmentedAu) {
  Bytes au = Au(1000, 5);
  Bytes p1(au.begin(), au.begin() + 400), p2(au.begin() + 400, au.begin() + 800),
      p3(au.begin() + 800, au.end());
  auto d = NewDecoder();
  // Each fragment's header repeats the whole size, 1000. The decoder holds 400 and then 800 bytes,
  // and the marked packet adds the last 200 to reach the size exactly.
  EXPECT_TRUE(
      errors::Is(d.Decode(MakePacket(1, false, Payload({1000}, p1))), ErrMorePacketsNeeded));
  EXPECT_TRUE(
      errors::Is(d.Decode(MakePacket(2, false, Payload({1000}, p2))), ErrMorePacketsNeeded));
  auto got = d.Decode(MakePacket(3, true, Payload({1000}, p3)));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, std::vector<Bytes>{au});

  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, Bytes>> packets;  // sequence number and payload; the last has
                                                      // the marker bit
    bool sentinel;  // the last fails with ErrNonStartingPacketAndNoPrevious, else a plain error
  };
  const Bytes whole = Payload({4}, Au(4, 0));
  // With a part missing, the marked packet ends at 200, 600 or 600 bytes of 1000, which gives the
  // sentinel. The other three fail before that comparison: sizes 999 and 4 differ from 1000, and
  // 400 + 601 bytes overrun it.
  for (const Case& c : std::vector<Case>{
           {"a lone last fragment", {{10, Payload({1000}, p3)}}, true},
           {"middle and last fragments",
            {{10, Payload({1000}, p2)}, {11, Payload({1000}, p3)}},
            true},
           {"a lost fragment", {{10, Payload({1000}, p1)}, {12, Payload({1000}, p3)}}, true},
           {"another AU size", {{10, Payload({1000}, p1)}, {11, Payload({999}, p2)}}, false},
           {"whole AUs in the middle", {{10, Payload({1000}, p1)}, {11, whole}}, false},
           {"fragments past the size",
            {{10, Payload({1000}, p1)}, {11, Payload({1000}, Concat({p2, p3, {0}}))}},
            false},
       }) {
    auto d = NewDecoder();
    Result<std::vector<Bytes>> got = ErrMorePacketsNeeded;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      bool last = i + 1 == c.packets.size();
      got = d.Decode(MakePacket(c.packets[i].first, last, c.packets[i].second));
      if (!last) {
        EXPECT_TRUE(errors::Is(got, ErrMorePacketsNeeded)) << c.name;
      }
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_FALSE(errors::Is(got.error(), ErrMorePacketsNeeded)) << c.name;
    EXPECT_EQ(errors::Is(got.error(), ErrNonStartingPacketAndNoPrevious), c.sentinel) << c.name;
    // The decoder is ready for the next AU.
    auto next = d.Decode(MakePacket(100, true, whole));
    ASSERT_TRUE(next.has_value()) << c.name;
    EXPECT_EQ(*next, std::vector<Bytes>{Au(4, 0)}) << c.name;
  }
}

// GStreamer's payloader, whole AUs and (with a small MTU) fragmented ones: the AUs joined are
// the raw AAC stream sent.
TEST(RtpMpeg4AudioDecoder, DecodesRealPayloader) {
  if (!depack_test::HaveGstreamer({"rtpmp4gpay", "avenc_aac", "aacparse"})) {
    GTEST_SKIP() << "GStreamer payloader is not installed";
  }
  for (std::string mtu : {"1400", "200"}) {
    testing::TempDir dir;
    std::string file = dir.Sub("audio.aac");
    auto d = NewDecoder();
    std::vector<Bytes> aus;
    // An ASSERT inside the helper leaves only the helper, so this wrapper is needed to end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(depack_test::PayloadAndDecode(
        d,
        depack_test::TeePipeline({"audiotestsrc", "num-buffers=20", "!", "avenc_aac", "!",
                                  "aacparse", "!", "audio/mpeg,stream-format=raw"},
                                 file, {"rtpmp4gpay", "mtu=" + mtu}),
        aus));
    // Without a minimum count, an empty result and an empty file would compare equal.
    EXPECT_GT(aus.size(), 10u);
    EXPECT_EQ(depack_test::Join(aus), depack_test::FileBytes(file)) << "mtu " << mtu;
  }
}

}  // namespace
}  // namespace tamblo::platform::rtsp
