/*
 * Checks the H.264 packetiser and depacketiser in three ways: against each other, against bytes
 * written out by hand and, together with the H.265 decoder, against packets made by GStreamer. In
 * the round trip one encoder and one decoder per mode live through a whole list of access units,
 * so sequence numbers and collected state carry over from one to the next. The scripted cases feed
 * packets step by step and name the outcome of each, including recovery after loss or errors. Two
 * further tests hold limits: how much a decoder gathers before it refuses, and how often it
 * allocates.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "platform/codecs/nalu.h"
#include "platform/process/process.h"
#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/allocations/allocations.h"
#include "testing/testing.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::Classify;
using depack_test::MakePacket;
using depack_test::Outcome;

// The same header, size and seed give the same bytes each time, so a failure can be repeated. Size
// 0 gives an empty unit without the header.
Bytes Nalu(uint8_t header, size_t size, uint32_t seed) {
  Bytes b(size);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  if (!b.empty()) b[0] = header;
  return b;
}

rtph264::Decoder MakeDecoder(int mode = 1) {
  rtph264::Decoder d;
  d.packetization_mode = mode;
  EXPECT_TRUE(d.Init().has_value());
  return d;
}

TEST(RtpH264Test, InitRefusesInterleavedMode) {
  rtph264::Decoder d;
  d.packetization_mode = 2;
  EXPECT_FALSE(d.Init().has_value());
  rtph264::Encoder e;
  e.packetization_mode = 2;
  EXPECT_FALSE(e.Init().has_value());
  rtph264::Decoder uninitialised;
  EXPECT_EQ(Classify(uninitialised.Decode(MakePacket(1, true, {0x65, 1}))), Outcome::kError);
}

// Access units of NAL units around the payload boundary survive packetising and depacketising,
// every packet fits, markers and sequence numbers are right.
TEST(RtpH264Test, RoundTrip) {
  // The encoder's payload_max_size is not set here, so the sizes below sit on the boundary only as
  // long as its default is 1450.
  constexpr size_t kMax = 1450;
  // At 1450 bytes a STAP-A of 1444 and 1 takes 1 + 2 + 1444 + 2 + 1 = 1450, and 1445 makes it
  // 1451. A unit of 2897 leaves 2896 bytes after its header, exactly two fragments of 1448.
  // Fourteen units of 100 fill 1 + 14 * 102 = 1429 bytes, so the fifteenth goes out alone.
  const std::vector<std::vector<size_t>> aus = {
      {1},
      {kMax},                                // alone, exactly full
      {kMax + 1},                            // the smallest fragmented one
      {kMax - 3, 1},                         // too big to share a STAP-A
      {kMax - 6, 1},                         // just fits a STAP-A with a 1-byte unit
      {kMax - 5, 1},                         // just does not
      {20, 4, 5, 300, 6000},                 // SPS, PPS, SEI aggregated, then a large IDR
      {2 * (kMax - 2) + 1, 2 * (kMax - 2)},  // fragment counts right at the boundary
      {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
      {200000},
  };
  for (int mode : {1, 0}) {
    rtph264::Encoder enc;
    enc.packetization_mode = mode;
    enc.initial_sequence_number = 65530;  // wraps around
    enc.ssrc = 0x11223344;
    ASSERT_TRUE(enc.Init().has_value());
    rtph264::Decoder dec = MakeDecoder(mode);
    // Sixteen bits like the field in the packet, so it wraps from 65535 to 0 in step with the
    // encoder.
    uint16_t expected_seq = 65530;
    uint32_t seed = 1;
    for (const auto& sizes : aus) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " AU " << seed);
      std::vector<Bytes> au;
      for (size_t size : sizes) {
        // seed % 23 + 1 runs from 1 to 23, the single NAL unit types, so no generated unit is
        // mistaken for a STAP-A or FU-A. 0x60 sets NRI 3.
        au.push_back(Nalu(static_cast<uint8_t>(0x60 | (seed % 23 + 1)), size, seed));
        ++seed;
      }
      auto pkts = enc.Encode(au);
      bool fits_mode0 = true;
      for (size_t size : sizes) fits_mode0 = fits_mode0 && size <= kMax;
      // One unit over the limit refuses the whole access unit in mode 0. expected_seq stays put,
      // so the next access unit also shows that the refused one used up no sequence numbers.
      if (mode == 0 && !fits_mode0) {
        EXPECT_FALSE(pkts.has_value());
        continue;
      }
      ASSERT_TRUE(pkts.has_value()) << pkts.error();
      ASSERT_FALSE(pkts->empty());
      for (size_t i = 0; i < pkts->size(); ++i) {
        auto& p = (*pkts)[i];
        EXPECT_LE(p.payload.size(), kMax);
        EXPECT_EQ(p.marker, i + 1 == pkts->size());
        EXPECT_EQ(p.sequence_number, expected_seq++);
        EXPECT_EQ(p.ssrc, 0x11223344u);
        // Every access unit here has timestamp 0, so the decoder must tell them apart by the
        // marker alone.
        EXPECT_EQ(p.timestamp, 0u);
        EXPECT_EQ(p.payload_type, 96);
        auto out = dec.Decode(p);
        if (i + 1 < pkts->size()) {
          EXPECT_EQ(Classify(out), Outcome::kMore);
        } else {
          ASSERT_EQ(Classify(out), Outcome::kFrame);
          EXPECT_EQ(*out, au);
        }
      }
    }
  }
}

TEST(RtpH264Test, EncoderAggregatesAndFragments) {
  rtph264::Encoder enc;
  // At 100 bytes the first three units share 1 + 12 + 6 + 7 = 26 bytes. The IDR has 249 bytes
  // after its header, split into 98, 98 and 53.
  enc.payload_max_size = 100;
  ASSERT_TRUE(enc.Init().has_value());
  // SPS (NRI 3) and PPS (NRI 3) and SEI (NRI 0) share one STAP-A; the IDR is split.
  auto pkts =
      enc.Encode({Nalu(0x67, 10, 1), Nalu(0x68, 4, 2), Nalu(0x06, 5, 3), Nalu(0x65, 250, 4)});
  ASSERT_TRUE(pkts.has_value());
  ASSERT_EQ(pkts->size(), 4u);
  EXPECT_EQ((*pkts)[0].payload[0], 0x78);  // NRI 3, type 24
  EXPECT_EQ((*pkts)[0].payload.size(), 1u + 2 + 10 + 2 + 4 + 2 + 5);
  EXPECT_EQ((*pkts)[1].payload[0], 0x7c);  // FU indicator: NRI 3, type 28
  EXPECT_EQ((*pkts)[1].payload[1], 0x85);  // start, type 5
  EXPECT_EQ((*pkts)[2].payload[1], 0x05);
  EXPECT_EQ((*pkts)[3].payload[1], 0x45);  // end
  EXPECT_EQ((*pkts)[3].payload.size(), 2u + 249 - 2 * 98);
  // Sequence numbers and SSRC were drawn at random and go on from one AU to the next.
  auto next = enc.Encode({Nalu(0x41, 10, 5)});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)[0].sequence_number, static_cast<uint16_t>((*pkts)[3].sequence_number + 1));
  EXPECT_EQ((*next)[0].ssrc, (*pkts)[0].ssrc);
}

TEST(RtpH264Test, DecodeSequences) {
  const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33};
  // Together the three pieces rebuild idr: 0x7c and 0x85 give the header 0x65, then come 0x88
  // 0x84, 0x00 and 0x33. Start and end without the middle give 0x65 0x88 0x84 0x33, which one case
  // below expects.
  const Bytes fu_start = {0x7c, 0x85, 0x88, 0x84};
  const Bytes fu_middle = {0x7c, 0x05, 0x00};
  const Bytes fu_end = {0x7c, 0x45, 0x33};
  const Bytes sps = {0x67, 0x42, 0x00, 0x1e};
  const Bytes pps = {0x68, 0xce, 0x38};
  const Bytes stap = {0x78, 0x00, 0x04, 0x67, 0x42, 0x00, 0x1e, 0x00, 0x03, 0x68, 0xce, 0x38};

  struct Case {
    const char* name;
    int mode;
    // Each step gives sequence number, marker, payload and outcome, then, where needed, the
    // expected units and a timestamp.
    std::vector<depack_test::Step<std::vector<Bytes>>> steps;
  };
  // A jump in the sequence numbers, as from 1 to 3, stands for a lost packet, and the change of
  // timestamp from 1000 to 4000 shows up a lost marker. A frame that follows an error must not
  // hold units gathered before it: in the case of the STAP-A running past its end, the earlier sps
  // is gone from the result.
  const Case cases[] = {
      {"single NAL units up to the marker",
       1,
       {{1, false, sps, Outcome::kMore},
        {2, false, pps, Outcome::kMore},
        {3, true, idr, Outcome::kFrame, {sps, pps, idr}}}},
      {"STAP-A then FU-A",
       1,
       {{1, false, stap, Outcome::kMore},
        {2, false, fu_start, Outcome::kMore},
        {3, false, fu_middle, Outcome::kMore},
        {4, true, fu_end, Outcome::kFrame, {sps, pps, idr}}}},
      {"STAP-A padded with a zero size",
       1,
       {{1, true, {0x78, 0x00, 0x03, 0x68, 0xce, 0x38, 0x00, 0x00}, Outcome::kFrame, {pps}}}},
      {"joining in the middle of a FU-A",
       1,
       {{7, false, fu_middle, Outcome::kNonStarting},
        {8, true, fu_end, Outcome::kNonStarting},
        {9, true, idr, Outcome::kFrame, {idr}}}},
      {"a lost fragment drops the NAL unit",
       1,
       {{1, false, fu_start, Outcome::kMore},
        {3, true, fu_end, Outcome::kNonStarting},
        {4, false, fu_start, Outcome::kMore},
        {5, true, fu_end, Outcome::kFrame, {{0x65, 0x88, 0x84, 0x33}}}}},
      {"a lost marker drops the unfinished access unit",
       1,
       {{1, false, sps, Outcome::kMore, {}, 1000}, {2, true, idr, Outcome::kFrame, {idr}, 4000}}},
      {"a FU-A whose end never came is dropped",
       1,
       {{1, false, fu_start, Outcome::kMore}, {2, true, idr, Outcome::kFrame, {idr}}}},
      {"STAP-A whose size runs past the end, then recovery",
       1,
       {{1, false, sps, Outcome::kMore},
        {2, false, {0x78, 0x00, 0x04, 0x67, 0x42, 0x00, 0x1e, 0x00, 0x09, 0x68}, Outcome::kError},
        {3, true, idr, Outcome::kFrame, {idr}}}},
      {"malformed packets",
       1,
       {{1, true, {}, Outcome::kError},
        {2, true, {0x78}, Outcome::kError},              // STAP-A without units
        {3, true, {0x7c}, Outcome::kError},              // FU-A without FU header
        {4, true, {0x7c, 0xc5, 0x00}, Outcome::kError},  // start and end at once
        {5, true, {0x00, 0x01}, Outcome::kError},        // type 0
        {6, true, {0x1e, 0x01}, Outcome::kError},        // type 30
        // The same invalid types inside a STAP-A and a FU-A.
        {7, true, {0x18, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}, Outcome::kError},
        {8, true, {0x18, 0x00, 0x02, 0x78, 0x01}, Outcome::kError},
        {9, false, {0x7c, 0x80, 0x01}, Outcome::kError},
        {10, false, {0x7c, 0x98, 0x01}, Outcome::kError}}},
      {"unsupported packet types",
       1,
       {{1, true, {0x19, 0x00, 0x00, 0x00, 0x01, 0x65}, Outcome::kError},  // STAP-B
        {2, true, {0x1a, 0x00}, Outcome::kError},                          // MTAP16
        {3, true, {0x1b, 0x00}, Outcome::kError},                          // MTAP24
        {4, true, {0x1d, 0x85, 0x00, 0x00, 0x01}, Outcome::kError}}},      // FU-B
      {"mode 0 takes single NAL units only",
       0,
       {{1, true, stap, Outcome::kError},
        {2, false, fu_start, Outcome::kError},
        {3, true, idr, Outcome::kFrame, {idr}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtph264::Decoder dec = MakeDecoder(c.mode);
    depack_test::RunSteps(dec, c.steps);
  }
}

TEST(RtpH264Test, DecoderBoundsWhatItCollects) {
  {
    rtph264::Decoder dec = MakeDecoder();
    uint16_t seq = 0;
    Result<std::vector<Bytes>> r = ErrMorePacketsNeeded;
    // No packet has the marker, so units only pile up. The refusal has to come by packet
    // kMaxUnitsPerFrame + 1; otherwise the loop ends with r still asking for more and the check
    // after it fails.
    for (size_t i = 0; i <= kMaxUnitsPerFrame && errors::Is(r, ErrMorePacketsNeeded); ++i) {
      r = dec.Decode(MakePacket(seq++, false, {0x41, 0x01}));
    }
    EXPECT_EQ(Classify(r), Outcome::kError);
    // Ready again for the next access unit.
    EXPECT_EQ(Classify(dec.Decode(MakePacket(seq++, true, {0x65, 0x01}, 2000))), Outcome::kFrame);
  }
  {
    rtph264::Decoder dec = MakeDecoder();
    Bytes chunk(60000, 0xaa);
    // One FU-A that never ends: 0x85 starts it, then 0x05, with neither start nor end set, repeats
    // as a middle fragment.
    chunk[0] = 0x7c;
    chunk[1] = 0x85;
    uint16_t seq = 0;
    auto r = dec.Decode(MakePacket(seq++, false, chunk));
    chunk[1] = 0x05;
    for (size_t total = chunk.size(); errors::Is(r, ErrMorePacketsNeeded); total += chunk.size()) {
      // total is what was sent before this packet. The bound ends the test if the decoder goes on
      // accepting data past kMaxFrameSize, where the loop would otherwise not stop.
      ASSERT_LE(total, kMaxFrameSize + chunk.size());
      r = dec.Decode(MakePacket(seq++, false, chunk));
    }
    EXPECT_EQ(Classify(r), Outcome::kError);
    // The failure has dropped the open fragment, so a further middle piece has nothing to
    // continue.
    EXPECT_EQ(Classify(dec.Decode(MakePacket(seq++, false, chunk))), Outcome::kNonStarting);
  }
}

// Packets of GStreamer's payloaders (RFC 4571 framed in a file, next to the encoder's own byte
// stream) depacketise into the encoder's NAL units, one access unit per marker. H.265 is here
// too, as the two differ only in their elements.
TEST(RtpH26xTest, SteadyDecodingAllocatesOnlyWhatTheAccessUnitsKeep) {
  // Pictures of one large fragmented NAL unit each, sizes varying: past the first pictures,
  // decoding one allocates its NAL unit and the access unit's list, not a buffer per fragment.
  rtph264::Encoder enc;
  enc.packetization_mode = 1;
  ASSERT_TRUE(enc.Init().has_value());
  rtph264::Decoder dec = MakeDecoder(1);
  std::vector<std::vector<RtpPacket>> pictures;
  // All encoding is done up front, so the encoder's allocations stay out of the count. Sizes cycle
  // from 60000 to 65982 bytes.
  for (uint32_t i = 0; i < 20; ++i) {
    auto pkts = enc.Encode({Nalu(0x65, 60000 + 997 * (i % 7), i + 1)});
    ASSERT_TRUE(pkts.has_value()) << pkts.error();
    pictures.push_back(std::move(*pkts));
  }
  uint64_t allocated = 0;
  const Error nothing = errors::New("nothing decoded");
  for (size_t i = 0; i < pictures.size(); ++i) {
    Result<std::vector<Bytes>> out = nothing;
    const uint64_t before = ::tamblo::testing::allocations::OfThisThread();
    for (const auto& p : pictures[i]) out = dec.Decode(p);
    if (i >= 4) allocated += ::tamblo::testing::allocations::OfThisThread() - before;
    ASSERT_EQ(Classify(out), Outcome::kFrame) << "picture " << i;
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(out->front().size(), 60000 + 997 * (i % 7));
  }
  // 16 pictures at two allocations each allow 32. A buffer per fragment would need at least 42 for
  // a single picture at 1450 bytes a payload.
  EXPECT_LE(allocated, 2 * (pictures.size() - 4)) << "over " << pictures.size() - 4 << " pictures";
}

TEST(RtpH26xTest, DecodesGStreamerPackets) {
  if (!platform::process::LookPath("gst-launch-1.0")) GTEST_SKIP() << "no gst-launch-1.0";
  struct Case {
    const char* encoder;
    const char* caps;
    const char* payloader;
  };
  const Case cases[] = {
      {"x264enc", "video/x-h264,stream-format=byte-stream,alignment=au", "rtph264pay"},
      {"x265enc", "video/x-h265,stream-format=byte-stream,alignment=au", "rtph265pay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    tamblo::testing::TempDir dir;
    const std::string es = dir.Sub("video.es"), rtp = dir.Sub("video.rtp");
    auto run = platform::process::Run(
        depack_test::TeePipeline(
            {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=10", "pattern=ball", "!",
             "video/x-raw,width=320,height=240", "!", c.encoder, "key-int-max=5", "!", c.caps},
            es,
            {c.payloader, "mtu=400", "aggregate-mode=zero-latency", "!", "rtpstreampay", "!",
             "filesink", "location=" + rtp}),
        std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->status.Success()) << run->err;

    std::string stream = tamblo::testing::ReadFile(rtp);
    const bool h265 = std::string_view(c.encoder) == "x265enc";
    rtph264::Decoder dec264 = MakeDecoder();
    rtph265::Decoder dec265;
    ASSERT_TRUE(dec265.Init().has_value());
    std::vector<Bytes> nalus;
    int aus = 0;
    const auto* base = reinterpret_cast<const uint8_t*>(stream.data());
    // Each record is a 16-bit big-endian length and one RTP packet. The length is checked against
    // the rest of the file before the span is made.
    for (size_t pos = 0; pos + 2 <= stream.size();) {
      size_t size = size_t{base[pos]} << 8 | base[pos + 1];
      ASSERT_LE(pos + 2 + size, stream.size());
      auto pkt = RtpPacket::Parse(std::span(base + pos + 2, size));
      ASSERT_TRUE(pkt.has_value()) << pkt.error();
      EXPECT_LE(pkt->MarshalSize(), 400u);
      pos += 2 + size;
      auto r = h265 ? dec265.Decode(*pkt) : dec264.Decode(*pkt);
      if (errors::Is(r, ErrMorePacketsNeeded)) continue;
      // Nothing is lost on the way through a file, so any result other than waiting for more or a
      // finished access unit is a failure, the non-starting one included.
      ASSERT_TRUE(r.has_value()) << r.error();
      ++aus;
      nalus.insert(nalus.end(), r->begin(), r->end());
    }
    EXPECT_EQ(aus, 10);

    std::string annexb = tamblo::testing::ReadFile(es);
    auto want = codecs::SplitAnnexB(
        std::span(reinterpret_cast<const uint8_t*>(annexb.data()), annexb.size()));
    ASSERT_TRUE(want.has_value());
    // Units are compared as one flat list, so order and number matter here, while the split into
    // access units is covered only by the count above.
    ASSERT_EQ(nalus.size(), want->size());
    for (size_t i = 0; i < nalus.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal(nalus[i], (*want)[i])) << "NAL unit " << i;
    }
  }
}

}  // namespace
}  // namespace tamblo::platform::rtsp
