/*
 * Runs the H.265 encoder and decoder against each other and against bytes written out by hand. The
 * round trip keeps one encoder and one decoder for a list of access units sized around the
 * 1450-byte payload limit, and checks each packet on its way from one to the other. The header
 * test looks only at what the encoder writes, while the scripted sequences look only at the
 * decoder and cover loss, recovery and refusal.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::kError;
using depack_test::kFrame;
using depack_test::kMore;
using depack_test::kNonStarting;

// A NAL unit of the type with layer 0 and temporal id 1, random bytes after the header.
Bytes Nalu(uint8_t type, size_t size, uint32_t seed) {
  // size has to be 2 or more, since both header bytes are written whatever the size.
  Bytes b(size);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  b[0] = static_cast<uint8_t>(type << 1);
  b[1] = 0x01;
  return b;
}

TEST(RtpH265Test, InitRefusesDecodingOrderNumbers) {
  rtph265::Decoder d;
  d.max_don_diff = 2;
  EXPECT_FALSE(d.Init().has_value());
  rtph265::Encoder e;
  e.max_don_diff = 2;
  EXPECT_FALSE(e.Init().has_value());
}

TEST(RtpH265Test, RoundTrip) {
  constexpr size_t kMax = 1450;
  // The parameter sets and the SEI share 2 + 26 + 44 + 9 + 32 = 113 bytes. In the last entry 2896
  // bytes leave 2894 after the header, exactly two fragments of 1447, and 2897 leave one byte for
  // a third.
  const std::vector<std::vector<std::pair<uint8_t, size_t>>> aus = {
      {{1, 2}},
      {{19, kMax}},
      {{19, kMax + 1}},
      {{32, 24}, {33, 42}, {34, 7}, {39, 30}, {19, 50000}},  // VPS SPS PPS SEI aggregated
      {{1, kMax - 9}, {1, 3}},                               // fits one aggregation packet
      {{1, kMax - 8}, {1, 3}},                               // does not
      {{1, 2 * (kMax - 3) + 2}, {1, 2 * (kMax - 3) + 3}},
  };
  rtph265::Encoder enc;
  enc.initial_sequence_number = 100;
  enc.ssrc = 7;
  ASSERT_TRUE(enc.Init().has_value());
  rtph265::Decoder dec;
  ASSERT_TRUE(dec.Init().has_value());
  // Not reset between access units, so the check also shows that numbering goes on from one to the
  // next.
  uint16_t seq = 100;
  uint32_t seed = 1;
  for (const auto& units : aus) {
    SCOPED_TRACE(seed);
    std::vector<Bytes> au;
    for (auto [type, size] : units) au.push_back(Nalu(type, size, seed++));
    auto pkts = enc.Encode(au);
    ASSERT_TRUE(pkts.has_value()) << pkts.error();
    for (size_t i = 0; i < pkts->size(); ++i) {
      const auto& p = (*pkts)[i];
      EXPECT_LE(p.payload.size(), kMax);
      EXPECT_EQ(p.marker, i + 1 == pkts->size());
      EXPECT_EQ(p.sequence_number, seq++);
      EXPECT_EQ(p.ssrc, 7u);
      auto r = dec.Decode(p);
      if (i + 1 < pkts->size()) {
        EXPECT_EQ(depack_test::Classify(r), kMore);
      } else {
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, au);
      }
    }
  }
}

TEST(RtpH265Test, PacketHeaders) {
  rtph265::Encoder enc;
  enc.payload_max_size = 100;
  ASSERT_TRUE(enc.Init().has_value());
  Bytes vps = Nalu(32, 10, 1);
  Bytes sps = Nalu(33, 10, 2);
  sps[1] = 0x03;  // temporal id 3: the aggregation packet takes the lowest
  Bytes idr = Nalu(19, 200, 3);
  // The two small units take 2 + 12 + 12 = 26 bytes. The IDR has 198 bytes after its header and is
  // cut into 97, 97 and 4, which makes four packets.
  auto pkts = enc.Encode({vps, sps, idr});
  ASSERT_TRUE(pkts.has_value());
  ASSERT_EQ(pkts->size(), 4u);
  EXPECT_EQ((*pkts)[0].payload[0], 48 << 1);
  EXPECT_EQ((*pkts)[0].payload[1], 0x01);
  EXPECT_EQ((*pkts)[0].payload.size(), 2u + 12 + 12);
  EXPECT_EQ((*pkts)[1].payload[0], 49 << 1);
  EXPECT_EQ((*pkts)[1].payload[1], 0x01);
  EXPECT_EQ((*pkts)[1].payload[2], 0x80 | 19);
  EXPECT_EQ((*pkts)[2].payload[2], 19);
  EXPECT_EQ((*pkts)[3].payload[2], 0x40 | 19);
}

TEST(RtpH265Test, DecodeSequences) {
  const Bytes cra = {0x2a, 0x01, 0xaf, 0x05};
  // 0x62 is type 49. The FU header adds 0x80 for start or 0x40 for end to type 21 (0x15), giving
  // 0x95, 0x15 and 0x55. The rebuilt unit is 0x2a 0x01 0xaf 0x11 0x22.
  const Bytes fu_start = {0x62, 0x01, 0x95, 0xaf};  // type 21 (CRA)
  const Bytes fu_middle = {0x62, 0x01, 0x15, 0x11};
  const Bytes fu_end = {0x62, 0x01, 0x55, 0x22};
  // Numbers jumping from 1 to 3 stand for a lost packet, after which the end fragment has nothing
  // to continue. After the aggregation packet that runs past its end, the next frame holds cra
  // alone, without the complete unit that stood before the bad one.
  const depack_test::Sequence<std::vector<Bytes>> cases[] = {
      {"aggregation packet then fragments",
       {{1, false, {0x60, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0c, 0x00, 0x02, 0x42, 0x01}, kMore},
        {2, false, fu_start, kMore},
        {3, false, fu_middle, kMore},
        {4,
         true,
         fu_end,
         kFrame,
         {{0x40, 0x01, 0x0c}, {0x42, 0x01}, {0x2a, 0x01, 0xaf, 0x11, 0x22}}}}},
      {"joining in the middle",
       {{1, false, fu_middle, kNonStarting},
        {2, true, fu_end, kNonStarting},
        {3, true, cra, kFrame, {cra}}}},
      {"a lost fragment", {{1, false, fu_start, kMore}, {3, true, fu_end, kNonStarting}}},
      {"aggregation packet running past its end, then recovery",
       {{1, true, {0x60, 0x01, 0x00, 0x03, 0x40, 0x01, 0x0c, 0x00, 0x05, 0x42}, kError},
        {2, true, cra, kFrame, {cra}}}},
      {"malformed and unsupported",
       {{1, true, {0x2a}, kError},
        {2, true, {0x62, 0x01}, kError},              // FU without FU header
        {3, true, {0x62, 0x01, 0xd5}, kError},        // start and end at once
        {4, true, {0x64, 0x01, 0x00, 0x00}, kError},  // PACI
        {5, true, {0x66, 0x01, 0x00}, kError},        // type 51
        {6, true, {0x60, 0x01}, kError},              // empty aggregation packet
        // Aggregated units that are too short or are packet types, and a FU of a packet type.
        {7, true, {0x60, 0x01, 0x00, 0x01, 0x26}, kError},
        {8, true, {0x60, 0x01, 0x00, 0x02, 0x60, 0x01}, kError},
        {9, false, {0x62, 0x01, 0xb0, 0x00}, kError}}},
  };
  depack_test::RunSequences<rtph265::Decoder>(cases);
}

}  // namespace
}  // namespace tamblo::platform::rtsp
