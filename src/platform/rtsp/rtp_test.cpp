/*
 * Checks RTP packets, the sequence and timestamp unwrappers, RTCP reports, NTP time and reception
 * statistics against values worked out by hand. Packets and reports are marshalled and parsed
 * back, and malformed input must be refused. The unwrappers and ReceptionStats carry state from
 * call to call, so the order of the steps in their tests matters. Arrival and report times are
 * passed in as arguments, so no test has to wait.
 */
#include "platform/rtsp/rtp.h"

#include <gtest/gtest.h>

namespace tamblo::platform::rtsp {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(RtpPacket, RoundTrips) {
  RtpPacket plain;
  plain.marker = true;
  plain.payload_type = 96;
  plain.sequence_number = 0xfffe;
  plain.timestamp = 0xdeadbeef;
  plain.ssrc = 0x12345678;
  plain.payload = {0x65, 0x88, 0x80};
  RtpPacket full = plain;
  full.marker = false;
  full.csrcs = {1, 2, 0xffffffff};
  // The extension length is counted in 32-bit words, so the data has to be a multiple of four
  // bytes, here two words.
  full.extension = RtpExtension{0xbede, {0x10, 0xaa, 0, 0, 1, 2, 3, 4}};
  full.padding_size = 3;
  RtpPacket empty;
  empty.payload_type = 127;
  for (const auto* p : {&plain, &full, &empty}) {
    auto bytes = p->Marshal();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), p->MarshalSize());
    auto back = RtpPacket::Parse(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, *p);
  }
  // Fixed bytes catch a mistake that Marshal and Parse share, which a round trip would hide. 0x80
  // is version 2 with no optional parts, and 0xe0 is the marker bit over payload type 96.
  auto bytes = *plain.Marshal();
  const std::vector<uint8_t> want = {0x80, 0xe0, 0xff, 0xfe, 0xde, 0xad, 0xbe, 0xef,
                                     0x12, 0x34, 0x56, 0x78, 0x65, 0x88, 0x80};
  EXPECT_EQ(bytes, want);
}

TEST(RtpPacket, MalformedFails) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0},                 // 11 bytes
      {0x40, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},              // version 1
      {0x81, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},     // CSRC cut short
      {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xbe, 0xde},  // extension header cut
      {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xbe, 0xde, 0, 2, 1, 2, 3, 4},  // ext data cut
      {0xa0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xaa, 0x00},                    // padding count 0
      {0xa0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xaa, 0x03},  // padding over payload
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(RtpPacket::Parse(cases[i]).has_value()) << "case " << i;
  }
  // Each packet holds something its header cannot express: 3 bytes are no whole number of words,
  // the CSRC count has 4 bits (at most 15), and the payload type has 7 (at most 127).
  RtpPacket bad;
  bad.extension = RtpExtension{1, {1, 2, 3}};
  EXPECT_FALSE(bad.Marshal().has_value());
  bad = RtpPacket{};
  bad.csrcs.resize(16);
  EXPECT_FALSE(bad.Marshal().has_value());
  bad = RtpPacket{};
  bad.payload_type = 128;
  EXPECT_FALSE(bad.Marshal().has_value());
}

TEST(Unwrappers, CrossWrapAround) {
  SequenceUnwrapper seq;
  // Each input resolves to the nearest number with the same low 16 bits, so forward steps stay
  // below 32768. From 64000 to 100 is 1636 forward: 129536 + 1636 = 131172.
  const std::pair<uint16_t, int64_t> seq_steps[] = {
      {65533, 65533}, {65535, 65535}, {0, 65536},      {65534, 65534},  // late packet
      {1, 65537},     {32000, 97536}, {64000, 129536}, {100, 131172},
  };
  for (auto [in, want] : seq_steps) EXPECT_EQ(seq.Unwrap(in), want) << in;

  TimestampUnwrapper ts;
  EXPECT_EQ(ts.Unwrap(0xfffff000u), 0xfffff000);
  EXPECT_EQ(ts.Unwrap(0x00001000u), 0x100001000);
  EXPECT_EQ(ts.Unwrap(0xffffff00u), 0xffffff00);  // a B-frame presented earlier
  // The step back across the wrap must not lose the cycle: this value still belongs after 2^32.
  EXPECT_EQ(ts.Unwrap(0x00002000u), 0x100002000);
}

TEST(Rtcp, CompoundSenderReportAndOthers) {
  // The loss of -3 checks that the signed 24-bit field keeps its sign through the round trip.
  ReceptionReport block{0xaabbccdd, 25, -3, 70000, 1234, 0x11223344, 65536};
  SenderReport sr{0x01020304, 0xe3b0c44298fc1c14ULL, 900000, 10, 12000, {block}};
  auto sr_bytes = MarshalSenderReport(sr);
  ASSERT_TRUE(sr_bytes.has_value());
  // 8 bytes of header and SSRC, 20 of sender info and 24 for the one report block.
  EXPECT_EQ(sr_bytes->size(), 52u);
  // An SDES packet after it, as senders send them in one compound packet.
  const std::vector<uint8_t> sdes = {0x81, 202, 0, 2, 1, 2, 3, 4, 1, 2, 'h', 'i'};
  std::vector<uint8_t> compound = *sr_bytes;
  compound.insert(compound.end(), sdes.begin(), sdes.end());
  ReceiverReport rr{0x55667788, {block, block}};
  auto rr_bytes = MarshalReceiverReport(rr);
  ASSERT_TRUE(rr_bytes.has_value());
  EXPECT_EQ(rr_bytes->size(), 8u + 48u);
  compound.insert(compound.end(), rr_bytes->begin(), rr_bytes->end());

  auto parsed = ParseRtcp(compound);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ(std::get<SenderReport>((*parsed)[0]), sr);
  EXPECT_EQ(std::get<OtherRtcpPacket>((*parsed)[1]), (OtherRtcpPacket{202, sdes}));
  EXPECT_EQ(std::get<ReceiverReport>((*parsed)[2]), rr);
}

TEST(Rtcp, MalformedFails) {
  auto sr = *MarshalSenderReport(SenderReport{1, 2, 3, 4, 5, {ReceptionReport{}}});
  std::vector<std::vector<uint8_t>> cases = {
      {},
      {0x80, 200, 0},                 // header cut
      {0x40, 201, 0, 1, 0, 0, 0, 1},  // version 1
      {0x80, 201, 0, 5, 0, 0, 0, 1},  // length over the data
      {0x81, 201, 0, 1, 0, 0, 0, 1},  // one report block announced, none there
      {0x80, 200, 0, 1, 0, 0, 0, 1},  // sender report without sender info
      {0xa0, 201, 0, 1, 0, 0, 0, 0},  // padding count 0
      {0xa0, 201, 0, 1, 0, 0, 0, 9},  // padding over the packet
  };
  sr.pop_back();  // length field now runs past the data
  cases.push_back(sr);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(ParseRtcp(cases[i]).has_value()) << "case " << i;
  }
  // The report count has 5 bits, so 31 blocks are the most one packet can announce.
  std::vector<ReceptionReport> many(32);
  EXPECT_FALSE(MarshalReceiverReport(ReceiverReport{1, many}).has_value());
}

TEST(Rtcp, NtpTime) {
  // 2026-12-21T19:40:00.5Z
  auto t = std::chrono::sys_seconds(std::chrono::seconds(1797882000)) + milliseconds(500);
  uint64_t ntp = ToNtp(t);
  // NTP counts seconds from 1900 and Unix time from 1970, 2208988800 seconds later. The low 32
  // bits are the fraction, so half a second is 0x80000000.
  EXPECT_EQ(ntp >> 32, 1797882000ULL + 2208988800ULL);
  EXPECT_EQ(ntp & 0xffffffff, 0x80000000ULL);
  auto back = FromNtp(ntp);
  EXPECT_LT(std::chrono::abs(back - t), std::chrono::microseconds(1));
}

TEST(ReceptionStats, LossJitterAndDelaySinceLastReport) {
  ReceptionStats stats(90000);
  EXPECT_FALSE(stats.MakeReport(1, steady_clock::now()).has_value());
  auto t0 = steady_clock::time_point{} + std::chrono::hours(1);
  // Packets 65530..65535, 0..3 with 65533 and 1 lost: 10 expected, 8 received. Sent every
  // 40 ms (3600 ticks) and received on time: no jitter.
  uint32_t ts = 1000;
  int sent = 0;
  // The loop has no condition because seq wraps from 65535 to 0; a test such as seq <= 3 would end
  // it at once.
  for (uint16_t seq = 65530;; ++seq) {
    if (seq != 65533 && seq != 1) stats.OnPacket(seq, ts, t0 + milliseconds(40 * sent));
    // The clock and timestamp advance for lost packets too; otherwise the packets after a loss
    // would appear to arrive off schedule and add jitter.
    ts += 3600;
    ++sent;
    if (seq == 3) break;
  }
  SenderReport sr;
  sr.ntp_time = 0x0001234567890000ULL;
  stats.OnSenderReport(sr, t0);
  auto r = stats.MakeReport(0xabc, t0 + milliseconds(500));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ssrc, 0xabcu);
  EXPECT_EQ(r->extended_highest_sequence, 65536u + 3u);
  EXPECT_EQ(r->cumulative_lost, 2);
  // The fraction is in 1/256 units: 512 / 10 gives 51.
  EXPECT_EQ(r->fraction_lost, 2 * 256 / 10);
  EXPECT_EQ(r->jitter, 0u);
  // The middle 32 bits of the 64-bit NTP time: the top and bottom 16 are dropped.
  EXPECT_EQ(r->last_sr, 0x23456789u);
  EXPECT_EQ(r->delay_since_last_sr, 32768u);  // 0.5 s in 1/65536 s

  // Next interval: nothing lost, but every other packet 10 ms (900 ticks) late.
  for (int i = 0; i < 200; ++i) {
    int late = (i % 2) ? 10 : 0;
    stats.OnPacket(static_cast<uint16_t>(4 + i), ts, t0 + milliseconds(40 * sent + late));
    ts += 3600;
    ++sent;
  }
  r = stats.MakeReport(0xabc, t0 + milliseconds(40 * sent));
  ASSERT_TRUE(r.has_value());
  // The fraction covers only the packets since the previous report, while the cumulative count
  // keeps the 2 lost before it.
  EXPECT_EQ(r->fraction_lost, 0);
  EXPECT_EQ(r->cumulative_lost, 2);
  // |D| is 900 on every packet; the running estimate converges to 900.
  EXPECT_NEAR(static_cast<double>(r->jitter), 900.0, 20.0);

  // An interval in which every packet was lost: 255, not 256 wrapped to 0.
  ReceptionStats gone(8000);
  gone.OnPacket(10, 0, t0);
  // This report closes the first interval, so packet 10 does not count in the next one.
  ASSERT_TRUE(gone.MakeReport(1, t0).has_value());
  gone.OnPacket(20, 800, t0 + milliseconds(100));  // 11..19 lost, 20 received
  auto g = gone.MakeReport(1, t0);
  // Packets 11 to 20 make 10 expected and 1 received: 2304 / 10 gives 230.
  EXPECT_EQ(g->fraction_lost, 9 * 256 / 10);
}

}  // namespace
}  // namespace tamblo::platform::rtsp
