/*
 * Runs the H.264 and H.265 processors through their three jobs: cleaning up access units, handling
 * incoming RTP packets, and making packets from units. The remux functions are called directly
 * with tables of NAL units, while the processors are made with New and fed one packet or unit at a
 * time. The format object is shared between a test and its processor, so parameter sets the
 * processor finds in a stream are read back through SafeParams. Packet order matters within a
 * processor, since fragments, the switch to repacketising and the output sequence numbers carry
 * over from call to call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "hub/streaming/formatprocessor.h"
#include "hub/streaming/formatprocessor_internal.h"
#include "platform/rtsp/formats.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/log_capture.h"

namespace tamblo::streaming::formatprocessor {
namespace {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;
using Bytes = std::vector<uint8_t>;
using AU = std::vector<Bytes>;

// A fixed time keeps runs repeatable; the tests here pass it in but don't check it on the units.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// H.264 NAL units.
const Bytes kAUD = {0x09, 0xF0};
// The NAL unit type is the low five bits of the first byte: 0x67 & 0x1F = 7, an SPS, and 0x65 &
// 0x1F = 5, an IDR slice.
const Bytes kSPS = {0x67, 0x42, 0xC0, 0x1E};
const Bytes kPPS = {0x68, 0xCE, 0x3C, 0x80};
// The second pair must differ from the first, or a test could not tell stored parameter sets from
// those that came in the stream.
const Bytes kSPS2 = {0x67, 0x64, 0x00, 0x28, 0xAC};
const Bytes kPPS2 = {0x68, 0xEE, 0x3C, 0xB0};
const Bytes kSEI = {0x06, 0x05, 0x01, 0x80};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00};
const Bytes kSlice = {0x41, 0x9A, 0x02};

// H.265 NAL units (two-byte headers).
const Bytes kVPS5 = {0x40, 0x01, 0x0C};
// Here the type is the six bits above the lowest bit of the first byte: 0x42 >> 1 = 33 is an SPS
// and 0x2A >> 1 = 21 a CRA picture.
const Bytes kSPS5 = {0x42, 0x01, 0x01};
const Bytes kPPS5 = {0x44, 0x01, 0xC1};
const Bytes kSPS5b = {0x42, 0x01, 0x02};
const Bytes kAUD5 = {0x46, 0x01, 0x50};
const Bytes kCRA = {0x2A, 0x01, 0xAF};
const Bytes kIDRWRADL = {0x26, 0x01, 0xAF};
const Bytes kIDRNLP = {0x28, 0x01, 0xAF};
const Bytes kTrail = {0x02, 0x01, 0xD0};

TEST(H26xRemuxTest, H264AccessUnits) {
  struct Case {
    std::string name;
    AU in;
    // An empty set means not known yet, which keeps the other one from being inserted as well.
    Bytes sps, pps;  // stored
    AU want;
  };
  // The first case carries kSPS2 and kPPS2 in-band but expects kSPS and kPPS: the function drops
  // what the unit holds and inserts only what it is given. Callers therefore have to store new
  // in-band sets before they remux.
  const Case cases[] = {
      {"IDR with in-band parameters",
       {kAUD, kSPS2, kPPS2, kSEI, kIDR},
       kSPS,
       kPPS,
       {kSPS, kPPS, kSEI, kIDR}},
      {"non-IDR slice", {kAUD, kSlice}, kSPS, kPPS, {kSlice}},
      {"parameter sets only", {kSPS, kPPS}, kSPS, kPPS, {}},
      {"parameters once at the front",
       {kSEI, kIDR, kIDR},
       kSPS,
       kPPS,
       {kSPS, kPPS, kSEI, kIDR, kIDR}},
      {"PPS unknown", {kIDR}, kSPS, {}, {kIDR}},
      {"empty NAL units are dropped", {{}, kSlice}, kSPS, kPPS, {kSlice}},
      {"nothing", {}, kSPS, kPPS, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::RemuxH264AccessUnit(c.in, c.sps, c.pps), c.want) << c.name;
  }
}

// The same rules with three parameter sets. A CRA picture counts as random access just as the two
// IDR types do, and a missing VPS alone holds back all three sets, although the in-band ones are
// still removed.
TEST(H26xRemuxTest, H265AccessUnits) {
  struct Case {
    std::string name;
    AU in;
    Bytes vps, sps, pps;  // stored
    AU want;
  };
  const Case cases[] = {
      {"CRA with all known",
       {kVPS5, kSPS5, kPPS5, kCRA},
       kVPS5,
       kSPS5,
       kPPS5,
       {kVPS5, kSPS5, kPPS5, kCRA}},
      {"VPS unknown", {kVPS5, kSPS5, kPPS5, kCRA}, {}, kSPS5, kPPS5, {kCRA}},
      {"delimiter removed", {kAUD5, kTrail}, kVPS5, kSPS5, kPPS5, {kTrail}},
      {"two IDR types",
       {kIDRWRADL, kIDRNLP},
       kVPS5,
       kSPS5,
       kPPS5,
       {kVPS5, kSPS5, kPPS5, kIDRWRADL, kIDRNLP}},
      {"parameter sets only", {kVPS5, kSPS5, kPPS5}, kVPS5, kSPS5, kPPS5, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::RemuxH265AccessUnit(c.in, c.vps, c.sps, c.pps), c.want) << c.name;
  }
}

// The defaults give a complete, single-packet access unit. With the 12-byte RTP header, the
// largest payload that fits the 1472-byte limit used below is 1460 bytes.
rtsp::RtpPacket Packet(Bytes payload, bool marker = true, uint16_t seq = 1, uint32_t ts = 3000,
                       uint32_t ssrc = 0x11223344) {
  rtsp::RtpPacket pkt;
  pkt.payload_type = 96;
  pkt.marker = marker;
  pkt.sequence_number = seq;
  pkt.timestamp = ts;
  pkt.ssrc = ssrc;
  pkt.payload = std::move(payload);
  return pkt;
}

// An aggregation packet: header, then a 16-bit size before each unit.
Bytes Aggregate(Bytes header, const std::vector<Bytes>& units) {
  Bytes out = std::move(header);
  for (const Bytes& u : units) {
    // The size goes out high byte first, so a 4-byte unit is preceded by 00 04. Only 16 bits are
    // written, so units must stay below 65536 bytes.
    out.push_back(static_cast<uint8_t>(u.size() >> 8));
    out.push_back(static_cast<uint8_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Takes the first part by value, so shared constants such as kIDR are not changed by appending to
// them.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Mode 2 is interleaved, which the pass-through test asks for; the payload type matches the one
// Packet sets.
std::shared_ptr<format::H264> H264Format(Bytes sps, Bytes pps, int mode = 1) {
  auto f = std::make_shared<format::H264>();
  f->payload_type = 96;
  f->packetization_mode = mode;
  f->SafeSetParams(std::move(sps), std::move(pps));
  return f;
}

// In-band parameter sets are taken from every packet, with or without readers.
TEST(H26xParamsTest, H264FromPackets) {
  // Type 24 (0x78 & 0x1F) marks a STAP-A, whose units follow this single header byte.
  const Bytes stap = {0x78};
  struct Case {
    std::string name;
    Bytes payload;
    Bytes want_sps, want_pps;
  };
  // The malformed packets differ in what survives. A zero size ends the list but keeps the units
  // before it, so kSPS2 is stored and the later kPPS2 is not. A size of 9 with only two bytes left
  // voids the whole packet, including the valid kSPS2 in front. A single trailing byte, too short
  // for a size, is ignored and kPPS2 is kept.
  const Case cases[] = {
      {"SPS packet", kSPS2, kSPS2, kPPS},
      {"PPS packet", kPPS2, kSPS, kPPS2},
      {"STAP-A new SPS, same PPS", Aggregate(stap, {kSEI, kSPS2, kPPS}), kSPS2, kPPS},
      {"STAP-A ended by a zero size",
       Cat(Aggregate(stap, {kSPS2}), Cat({0, 0}, Aggregate({}, {kPPS2}))), kSPS2, kPPS},
      {"STAP-A truncated after an SPS", Cat(Aggregate(stap, {kSPS2}), {0x00, 0x09, 0x68, 0x01}),
       kSPS, kPPS},
      {"STAP-A with a stray byte", Cat(Aggregate(stap, {kPPS2}), {0x00}), kSPS, kPPS2},
      {"STAP-A header only", stap, kSPS, kPPS},
      {"slice", kSlice, kSPS, kPPS},
      {"empty payload", {}, kSPS, kPPS},
  };
  for (const auto& c : cases) {
    // Each case needs its own format, because the processor writes new parameter sets into it.
    auto f = H264Format(kSPS, kPPS);
    auto proc = New(1472, f, false);
    ASSERT_TRUE(proc.has_value());
    auto u = (*proc)->ProcessRTPPacket(Packet(c.payload), kNow, 0, false);
    ASSERT_TRUE(u.has_value()) << c.name << ": " << u.error();
    auto got = f->SafeParams();
    EXPECT_EQ(got.sps, c.want_sps) << c.name;
    EXPECT_EQ(got.pps, c.want_pps) << c.name;
  }
}

TEST(H26xParamsTest, H265FromPackets) {
  // An H.265 aggregation packet has type 48 (0x60 >> 1) and a two-byte header, so the sizes start
  // one byte later than in a STAP-A.
  const Bytes ap = {0x60, 0x01};
  struct Case {
    std::string name;
    Bytes payload;
    Bytes want_vps, want_sps, want_pps;
  };
  const Bytes vps2 = {0x40, 0x01, 0x0D}, pps2 = {0x44, 0x01, 0xC2};
  // The lone byte 0x40 has the type bits of a VPS but is shorter than the two-byte header, so it
  // must not replace the stored VPS. In the truncated packet the size of 7 has one byte behind it,
  // and the valid vps2 before it is discarded too.
  const Case cases[] = {
      {"SPS packet", kSPS5b, kVPS5, kSPS5b, kPPS5},
      {"aggregation packet", Aggregate(ap, {vps2, kSPS5b, pps2}), vps2, kSPS5b, pps2},
      {"aggregation packet truncated", Cat(Aggregate(ap, {vps2}), {0x00, 0x07, 0x42}), kVPS5, kSPS5,
       kPPS5},
      {"one byte", {0x40}, kVPS5, kSPS5, kPPS5},
      {"slice", kTrail, kVPS5, kSPS5, kPPS5},
  };
  for (const auto& c : cases) {
    auto f = std::make_shared<format::H265>();
    f->payload_type = 96;
    f->SafeSetParams(kVPS5, kSPS5, kPPS5);
    auto proc = New(1472, f, false);
    ASSERT_TRUE(proc.has_value());
    auto u = (*proc)->ProcessRTPPacket(Packet(c.payload), kNow, 0, false);
    ASSERT_TRUE(u.has_value()) << c.name << ": " << u.error();
    auto got = f->SafeParams();
    EXPECT_EQ(got.vps, c.want_vps) << c.name;
    EXPECT_EQ(got.sps, c.want_sps) << c.name;
    EXPECT_EQ(got.pps, c.want_pps) << c.name;
  }
}

// A reader gets the access unit with the in-band parameter sets, stored just before, in front;
// the camera's packet is passed on unchanged.
TEST(H26xProcessorTest, H264ReaderGetsRemuxedAccessUnit) {
  auto f = H264Format(kSPS, kPPS);
  auto proc = New(1472, f, false);
  ASSERT_TRUE(proc.has_value());

  auto stap = Packet(Aggregate({0x78}, {kAUD, kSPS2, kPPS2, kSEI, kIDR}));
  // Padding is set only so that its removal shows in the packet handed out.
  stap.padding_size = 4;
  auto u = (*proc)->ProcessRTPPacket(stap, kNow, 7, true);
  ASSERT_TRUE(u.has_value()) << u.error();
  // The cast to a reference throws if the unit is of another type, which fails the test without a
  // separate check.
  const auto& h264 = dynamic_cast<const unit::H264&>(**u);
  EXPECT_EQ(h264.au, (AU{kSPS2, kPPS2, kSEI, kIDR}));
  ASSERT_EQ(h264.rtp_packets.size(), 1u);
  EXPECT_EQ(h264.rtp_packets[0].payload, stap.payload);
  EXPECT_EQ(h264.rtp_packets[0].padding_size, 0);
  EXPECT_EQ(f->SafeParams().sps, kSPS2);

  // Without readers nothing is decoded.
  auto idle = New(1472, H264Format(kSPS, kPPS), false);
  auto v = (*idle)->ProcessRTPPacket(Packet(kIDR), kNow, 0, false);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(dynamic_cast<const unit::H264&>(**v).au.empty());
}

Bytes IDROf(size_t size) {
  // The size must be at least 1, as the first byte is overwritten with the IDR header.
  Bytes nalu(size, 0xAB);
  nalu[0] = 0x65;
  return nalu;
}

// The access unit a list of packets carries, decoded by a fresh depacketiser.
AU DecodeAll(const std::vector<rtsp::RtpPacket>& pkts) {
  rtsp::rtph264::Decoder d;
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(d.Init().has_value());
  AU last;
  for (const auto& p : pkts) {
    // A packet that completes no access unit is skipped, so the result is the last complete one,
    // or empty if none was completed.
    auto au = d.Decode(p);
    if (au) last = std::move(*au);
  }
  return last;
}

// A failed ASSERT leaves only this helper; the calling test goes on.
void ExpectRepacketised(const std::vector<rtsp::RtpPacket>& pkts, uint16_t first_seq) {
  ASSERT_FALSE(pkts.empty());
  for (size_t i = 0; i < pkts.size(); ++i) {
    EXPECT_LE(pkts[i].MarshalSize(), 1472u);
    EXPECT_EQ(pkts[i].ssrc, 0xCAFEu);
    EXPECT_EQ(pkts[i].timestamp, 90000u);
    // The cast makes the expected number wrap from 65535 to 0, as the 16-bit RTP field does.
    EXPECT_EQ(pkts[i].sequence_number, static_cast<uint16_t>(first_seq + i));
    EXPECT_EQ(pkts[i].marker, i + 1 == pkts.size());
  }
}

TEST(H26xProcessorTest, H264OversizedPacketSwitchesToRepacketising) {
  testing::LogCapture log;
  // Without known parameter sets nothing is put in front of the IDR, so the decoded packets can be
  // compared with the bare NAL unit.
  auto proc = New(1472, H264Format({}, {}), false);
  ASSERT_TRUE(proc.has_value());

  // A 1500-byte packet, with nobody reading the format.
  const Bytes idr = IDROf(1488);
  auto u = (*proc)->ProcessRTPPacket(Packet(idr, true, 500, 90000, 0xCAFE), kNow, 0, false);
  ASSERT_TRUE(u.has_value()) << u.error();
  ASSERT_GE((*u)->GetRTPPackets().size(), 2u);
  ExpectRepacketised((*u)->GetRTPPackets(), 500);
  EXPECT_EQ(DecodeAll((*u)->GetRTPPackets()), AU{idr});
  // One camera packet became several, so the output numbering has run ahead of the camera's: with
  // two packets the next output number is 502, while the camera's next packet is 501.
  const uint16_t next_seq = static_cast<uint16_t>(500 + (*u)->GetRTPPackets().size());

  // An access unit in two fragments: the first one completes nothing and carries no packets.
  const Bytes big = IDROf(2000);
  // This is an FU-A fragment: 0x7C keeps the importance bits of 0x65 and has type 28, and 0x85 is
  // the start bit with the original type 5. In the last fragment 0x45 has the end bit instead. The
  // NAL header is rebuilt from these bytes, so copying starts at the second byte of big.
  Bytes start = {0x7C, 0x85};
  start.insert(start.end(), big.begin() + 1, big.begin() + 1000);
  Bytes end = {0x7C, 0x45};
  end.insert(end.end(), big.begin() + 1000, big.end());
  u = (*proc)->ProcessRTPPacket(Packet(start, false, 501, 90000, 0xCAFE), kNow, 0, false);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_TRUE((*u)->GetRTPPackets().empty());
  u = (*proc)->ProcessRTPPacket(Packet(end, true, 502, 90000, 0xCAFE), kNow, 0, false);
  ASSERT_TRUE(u.has_value()) << u.error();
  // Both fragments were under the limit by themselves, so this shows that repacketising, once
  // begun, also applies to small packets.
  ExpectRepacketised((*u)->GetRTPPackets(), next_seq);
  EXPECT_EQ(DecodeAll((*u)->GetRTPPackets()), AU{big});

  // Another oversized packet: no second line.
  u = (*proc)->ProcessRTPPacket(Packet(idr, true, 503, 90000, 0xCAFE), kNow, 0, false);
  ASSERT_TRUE(u.has_value()) << u.error();
  int lines = 0;
  for (const auto& line : log.Lines()) {
    lines += line.tag == "h264" && line.level == logger::kInfo &&
             line.message == "RTP packets are too big, remuxing them into smaller ones";
  }
  EXPECT_EQ(lines, 1) << log.Dump();
}

// H.264 interleaved mode and H.265 with a maximum DON difference cannot be decoded or
// re-packetised here: their packets still pass through, the problem is logged once, and
// oversized packets are refused like in every other processor.
TEST(H26xProcessorTest, UndecodableFormatsArePassedThrough) {
  struct Case {
    std::string tag;
    std::shared_ptr<format::Format> format;
    Bytes nalu;
  };
  auto h265 = std::make_shared<format::H265>();
  h265->payload_type = 96;
  h265->max_don_diff = 1;
  const Case cases[] = {
      {"h264", H264Format(kSPS, kPPS, 2), kIDR},
      {"h265", h265, kCRA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // A new capture for each format keeps the counts below from adding up across cases.
    testing::LogCapture log;
    auto proc = New(1472, c.format, false);
    ASSERT_TRUE(proc.has_value()) << proc.error();
    for (uint16_t seq = 1; seq <= 3; ++seq) {
      auto u = (*proc)->ProcessRTPPacket(Packet(c.nalu, true, seq), kNow, 0, true);
      ASSERT_TRUE(u.has_value()) << u.error();
      ASSERT_EQ((*u)->GetRTPPackets().size(), 1u);
      EXPECT_EQ((*u)->GetRTPPackets()[0].payload, c.nalu);
    }
    // Two oversized packets are sent so that a message repeated per packet would push the counts
    // too high.
    for (uint16_t seq = 4; seq <= 5; ++seq) {
      auto big =
          (*proc)->ProcessRTPPacket(Packet(Cat(c.nalu, Bytes(1500, 0)), true, seq), kNow, 0, true);
      ASSERT_FALSE(big.has_value());
      EXPECT_EQ(big.error().message(),
                fmt::format("payload size ({}) is greater than maximum allowed (1472)",
                            12 + c.nalu.size() + 1500));
    }
    // Small packets still pass after the refused packetiser.
    EXPECT_TRUE((*proc)->ProcessRTPPacket(Packet(c.nalu, true, 6), kNow, 0, true).has_value());
    int warnings = 0, infos = 0;
    for (const auto& line : log.Lines()) {
      if (line.tag != c.tag) continue;
      warnings += line.level == logger::kWarning;
      infos += line.level == logger::kInfo;
    }
    EXPECT_EQ(warnings, 2) << log.Dump();  // the depacketiser, then the packetiser
    EXPECT_EQ(infos, 1) << log.Dump();
  }
}

// With generation on, ProcessUnit changes the unit in place: it stores the parameter sets found,
// rewrites the access unit and fills in the packets. The format starts empty, so the sets expected
// in front of the IDR can only have come from the unit itself.
TEST(H26xProcessorTest, H264GenerationPacketisesUnits) {
  auto f = H264Format({}, {});
  auto proc = New(1472, f, true);
  ASSERT_TRUE(proc.has_value()) << proc.error();

  unit::H264 first;
  first.pts = 0;
  first.au = {kAUD, kSPS, kPPS, kIDR};
  ASSERT_TRUE((*proc)->ProcessUnit(first).has_value());
  EXPECT_EQ(f->SafeParams().sps, kSPS);
  EXPECT_EQ(f->SafeParams().pps, kPPS);
  EXPECT_EQ(first.au, (AU{kSPS, kPPS, kIDR}));
  ASSERT_FALSE(first.rtp_packets.empty());
  EXPECT_EQ(DecodeAll(first.rtp_packets), (AU{kSPS, kPPS, kIDR}));

  unit::H264 second;
  second.pts = 3000;
  second.au = {kSlice};
  ASSERT_TRUE((*proc)->ProcessUnit(second).has_value());
  ASSERT_EQ(second.rtp_packets.size(), 1u);
  // Only the difference is checked, as the starting timestamp need not be zero; unsigned
  // subtraction gives 3000 even if the value wraps in between.
  EXPECT_EQ(second.rtp_packets[0].timestamp - first.rtp_packets[0].timestamp, 3000u);

  // A unit left empty once its parameter sets are removed is not an error; it just yields no
  // packets.
  unit::H264 empty;
  empty.au = {kSPS};
  ASSERT_TRUE((*proc)->ProcessUnit(empty).has_value());
  EXPECT_TRUE(empty.rtp_packets.empty());
}

}  // namespace
}  // namespace tamblo::streaming::formatprocessor
