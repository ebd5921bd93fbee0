/*
 * Exercises TrackWriter and its track through their public interface, with no network or WebRTC
 * stack. A fixed random source makes timestamps computable, small builders make video units out of
 * filler bytes, and a recording sink takes the place of the peer connection, parsing and keeping
 * what the track pushes. Tests of packetising call PacketsFor and inspect the result directly,
 * while tests of sending bind the sink and go through Write or WriteKept. Table-driven tests build
 * a new writer for each case, because the key-frame gate stays open once it has been passed.
 */
#include "hub/webrtc/track_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tamblo::webrtc {
namespace {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;
namespace unit = streaming::unit;
using Bytes = unit::Bytes;

// Yields v on every call, so the expected timestamps can be worked out by hand.
RandomSource Fixed(uint32_t v) {
  return [v]() -> Result<uint32_t> { return v; };
}

// U must have au and pts members, as both video unit types do.
template <class U>
std::shared_ptr<U> AU(std::vector<Bytes> nalus, int64_t pts = 0) {
  auto u = std::make_shared<U>();
  u->au = std::move(nalus);
  u->pts = pts;
  return u;
}

// A NAL unit of the given first byte followed by size-1 bytes of filler.
Bytes Nalu(uint8_t header, size_t size = 20, uint8_t second = 0x01) {
  // The size must be at least 1, since b[0] is written unconditionally. The second byte matters
  // for H.265, whose header is two bytes long: 0x01 there means layer 0 and the lowest temporal
  // layer.
  Bytes b(size, 0xab);
  b[0] = header;
  if (size > 1) b[1] = second;
  return b;
}

// Records what a bound track pushes; fails the pushes named in fail_at.
class RecordingSink : public RTPSink {
 public:
  std::vector<rtsp::RtpPacket> pushed;
  std::vector<Status> results;  // by push index; OkStatus when absent
  Status Push(std::vector<uint8_t> packet) override {
    // Taken before the push_back, so it is this packet's own index into results. A packet whose
    // push is made to fail is recorded all the same.
    const size_t i = pushed.size();
    auto p = rtsp::RtpPacket::Parse(packet);
    EXPECT_TRUE(p.has_value());
    pushed.push_back(*p);
    return i < results.size() ? results[i] : OkStatus();
  }
};

// Key-frame gating: units before the first key frame give nothing, the key frame's unit and
// every later one (key or not) give packets.
TEST(TrackWriterTest, VideoStartsAtTheFirstKeyFrame) {
  struct Case {
    const char* name;
    bool h265;
    std::vector<std::vector<Bytes>> units;
    // Runs parallel to units, one entry for each.
    std::vector<bool> want_packets;
  };
  // Has no header byte at all, so the key-frame checks must reject it before reading nalu[0].
  const Bytes kEmpty;
  // The low five bits of an H.264 header byte give the type: 0x41 is 1, 0x67 is 7, 0x68 is 8 and
  // 0x65 is 5. 0x25 also masks to 5, so it opens the gate like 0x65. H.265 bytes are written as
  // the type shifted left once. The empty unit after a key frame still gives nothing, because
  // EncodeAU returns on an empty unit before it looks at the gate.
  const std::vector<Case> cases = {
      {"h264 idr after non-idr",
       false,
       {{Nalu(0x41)}, {Nalu(0x67), Nalu(0x68), Nalu(0x65)}, {Nalu(0x41)}},
       {false, true, true}},
      {"h264 empty units and empty nalus are no key frame",
       false,
       {{}, {kEmpty}, {Nalu(0x65)}, {}},
       {false, false, true, false}},
      {"h264 sps and pps alone are no key frame",
       false,
       {{Nalu(0x67), Nalu(0x68)}, {Nalu(0x25)}},  // nal_ref_idc bits do not matter
       {false, true}},
      {"h265 trail then cra",
       true,
       {{Nalu(1 << 1)}, {Nalu(21 << 1)}, {Nalu(1 << 1)}},
       {false, true, true}},
      {"h265 idr with leading pictures", true, {{Nalu(19 << 1)}}, {true}},
      {"h265 idr without leading pictures", true, {{Nalu(32 << 1), Nalu(20 << 1)}}, {true}},
      {"h265 parameter sets and type 22 are no key frame",
       true,
       {{Nalu(32 << 1), Nalu(33 << 1), Nalu(34 << 1)}, {Nalu(22 << 1)}, {Nalu(18 << 1)}},
       {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    format::H264 h264;
    format::H265 h265;
    // The cast gives both branches a common type; H264 and H265 alone would not convert to each
    // other. The result is a reference to the chosen object, not a sliced copy.
    const format::Format& f = c.h265 ? static_cast<const format::Format&>(h265) : h264;
    // One writer takes all units of a case in order, so the gate's state carries over from one
    // unit to the next.
    auto w = TrackWriter::New(f, "video", Fixed(7));
    ASSERT_TRUE(w.has_value()) << w.error();
    for (size_t i = 0; i < c.units.size(); ++i) {
      std::shared_ptr<unit::Unit> u;
      if (c.h265) {
        u = AU<unit::H265>(c.units[i]);
      } else {
        u = AU<unit::H264>(c.units[i]);
      }
      auto packets = (*w)->PacketsFor(*u);
      ASSERT_TRUE(packets.has_value()) << packets.error();
      EXPECT_EQ(!packets->empty(), c.want_packets[i]) << "unit " << i;
    }
  }
}

TEST(TrackWriterTest, VideoTimestampIsPTSPlusRandomStartModulo32Bits) {
  struct Case {
    uint32_t random_start;
    int64_t pts;
    uint32_t want;
  };
  // 2^32 + 5 leaves 5 in the low 32 bits, and 5 + 12345 is 12350. In the wrapping case 0xfffffff0
  // + 0x20 is 2^32 + 0x10, which leaves 0x10.
  const std::vector<Case> cases = {
      {12345, 0, 12345},
      {12345, (int64_t{1} << 32) + 5, 12350},
      {0xfffffff0u, 0x20, 0x10},  // the sum wraps
      {0, 90000, 90000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pts);
    for (bool h265 : {false, true}) {
      format::H264 h264;
      format::H265 h265f;
      const format::Format& f = h265 ? static_cast<const format::Format&>(h265f) : h264;
      auto w = TrackWriter::New(f, "video", Fixed(c.random_start));
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ((*w)->random_start(), c.random_start);
      std::shared_ptr<unit::Unit> u;
      if (h265) {
        // A key frame is needed here, as a new writer gives no packets for anything else. Its 3000
        // bytes exceed the 1200-byte limit, so the unit spans several packets and the loop below
        // can show that they share one timestamp.
        u = AU<unit::H265>({Nalu(19 << 1, 3000)}, c.pts);
      } else {
        u = AU<unit::H264>({Nalu(0x65, 3000)}, c.pts);
      }
      auto packets = (*w)->PacketsFor(*u);
      ASSERT_TRUE(packets.has_value());
      ASSERT_GT(packets->size(), 1u);
      for (const auto& p : *packets) EXPECT_EQ(p.timestamp, c.want);
    }
  }
}

// Large NAL units are fragmented, small ones aggregated, never over 1200 payload bytes, with
// payload type 96 and the marker on the unit's last packet.
TEST(TrackWriterTest, VideoPacketsCarryAtMost1200PayloadBytes) {
  for (bool h265 : {false, true}) {
    SCOPED_TRACE(h265 ? "h265" : "h264");
    format::H264 h264;
    format::H265 h265f;
    const format::Format& f = h265 ? static_cast<const format::Format&>(h265f) : h264;
    auto w = TrackWriter::New(f, "video", Fixed(0));
    ASSERT_TRUE(w.has_value());
    std::vector<Bytes> au;
    if (h265) {
      // The sizes cover small units that can share a packet, units at or just under the limit, and
      // one far above it.
      au = {Nalu(32 << 1, 30), Nalu(33 << 1, 40), Nalu(19 << 1, 1200), Nalu(19 << 1, 10000)};
    } else {
      au = {Nalu(0x67, 30), Nalu(0x68, 8), Nalu(0x65, 1199), Nalu(0x65, 1200), Nalu(0x65, 10000)};
    }
    std::shared_ptr<unit::Unit> u;
    if (h265) {
      u = AU<unit::H265>(au);
    } else {
      u = AU<unit::H264>(au);
    }
    auto packets = (*w)->PacketsFor(*u);
    ASSERT_TRUE(packets.has_value());
    // The smaller set, H.265, holds 30 + 40 + 1200 + 10000 = 11270 bytes, which at 1200 a packet
    // cannot fit in fewer than 10.
    ASSERT_GE(packets->size(), 10u);
    for (size_t i = 0; i < packets->size(); ++i) {
      const auto& p = (*packets)[i];
      EXPECT_LE(p.payload.size(), kVideoPayloadMaxSize);
      EXPECT_EQ(p.payload_type, kVideoPayloadType);
      EXPECT_EQ(p.marker, i + 1 == packets->size());
    }
  }
}

TEST(TrackWriterTest, AudioUnitsKeepTheirOwnPackets) {
  // From a to b the sequence number wraps from 65535 to 0 and the timestamp from 0xfffffff0 to
  // 0x10, so renumbering or restamping would show up in the comparison.
  rtsp::RtpPacket a{.marker = true,
                    .payload_type = 111,
                    .sequence_number = 65535,
                    .timestamp = 0xfffffff0u,
                    .ssrc = 0x11223344,
                    .payload = {1, 2, 3}};
  rtsp::RtpPacket b = a;
  b.sequence_number = 0;
  b.timestamp = 0x10;
  b.payload = {4, 5};
  format::Opus opus;
  // Keeps the default mu_law, which has to be true for the PCMU expectation below to hold.
  format::G711 pcmu;
  format::G711 pcma;
  pcma.mu_law = false;
  struct Case {
    const format::Format* format;
    std::shared_ptr<unit::Unit> unit;
    std::string mime;
    uint32_t clock_rate;
    uint16_t channels;
    std::string fmtp;
  };
  auto opus_unit = std::make_shared<unit::Opus>();
  opus_unit->rtp_packets = {a, b};
  // Neither this PTS nor the random start of 777 may leave a trace in the packets, since audio
  // bypasses the encoder.
  opus_unit->pts = 999999;
  auto g711_unit = std::make_shared<unit::G711>();
  g711_unit->rtp_packets = {b};
  // Both G.711 cases share one unit: the law changes only the MIME type the track declares, not
  // the packets.
  const std::vector<Case> cases = {
      {&opus, opus_unit, "audio/opus", 48000, 2, "minptime=10;useinbandfec=1"},
      {&pcmu, g711_unit, "audio/PCMU", 8000, 1, ""},
      {&pcma, g711_unit, "audio/PCMA", 8000, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    auto w = TrackWriter::New(*c.format, "audio", Fixed(777));
    ASSERT_TRUE(w.has_value());
    const auto& track = *(*w)->track();
    EXPECT_EQ(track.codec().mime_type, c.mime);
    EXPECT_EQ(track.codec().clock_rate, c.clock_rate);
    EXPECT_EQ(track.codec().channels, c.channels);
    EXPECT_EQ(track.codec().fmtp_line, c.fmtp);
    EXPECT_EQ(track.id(), "audio");
    EXPECT_EQ(track.stream_id(), "hub");
    auto packets = (*w)->PacketsFor(*c.unit);
    ASSERT_TRUE(packets.has_value());
    EXPECT_EQ(*packets, c.unit->GetRTPPackets());
  }
}

TEST(TrackWriterTest, OtherFormatsAreRefusedWithTheSentinel) {
  format::MJPEG mjpeg;
  format::MPEG4Audio aac;
  format::LPCM lpcm;
  format::VP8 vp8;
  format::Generic generic;
  struct Case {
    const format::Format* format;
    const char* text;
  };
  const std::vector<Case> cases = {
      {&mjpeg, "unsupported format for WebRTC: M-JPEG"},
      {&aac, "unsupported format for WebRTC: MPEG-4 Audio"},
      {&lpcm, "unsupported format for WebRTC: LPCM"},
      {&vp8, "unsupported format for WebRTC: VP8"},
      {&generic, "unsupported format for WebRTC: Generic"},
  };
  for (const auto& c : cases) {
    auto w = TrackWriter::New(*c.format, "video", Fixed(0));
    ASSERT_FALSE(w.has_value());
    // The sentinel has to stay recognisable although the codec name is added to the message, so
    // identity and text are checked separately.
    EXPECT_TRUE(errors::Is(w.error(), ErrUnsupportedFormat));
    EXPECT_EQ(w.error().message(), c.text);
  }
}

TEST(TrackWriterTest, RandomSourceFailureIsReturned) {
  const Error broken = errors::New("entropy gone");
  format::H264 h264;
  // Capturing the local by reference is enough, because New calls the source before it returns and
  // does not keep it.
  auto w = TrackWriter::New(h264, "video", [&]() -> Result<uint32_t> { return broken; });
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(errors::Is(w.error(), broken));
}

// Write sends through the track's binding with the negotiated payload type and SSRC, skips
// closed-pipe failures and stops at any other failure; an unbound track drops packets.
TEST(TrackWriterTest, WriteSendsWithTheBoundPayloadTypeAndSSRC) {
  format::Opus opus;
  auto w = TrackWriter::New(opus, "audio", Fixed(0));
  ASSERT_TRUE(w.has_value());
  auto u = std::make_shared<unit::Opus>();
  // Payload type 97 and SSRC 1 differ from the values bound later, so the rewriting in WriteRTP is
  // visible. The distinct sequence numbers and payload bytes show the order.
  for (uint16_t seq = 10; seq < 13; ++seq) {
    u->rtp_packets.push_back({.payload_type = 97,
                              .sequence_number = seq,
                              .timestamp = 5,
                              .ssrc = 1,
                              .payload = {uint8_t(seq)}});
  }
  EXPECT_TRUE((*w)->Write(u).has_value());  // not bound yet: dropped

  auto sink = std::make_shared<RecordingSink>();
  const Error refused = errors::New("refused");
  // The first push fails with ErrClosedPipe wrapped as a cause, which Send must find through
  // errors::Is and skip; the second succeeds, and the third makes Write return refused.
  sink->results = {errors::WithCause("closed", ErrClosedPipe), OkStatus(), refused};
  (*w)->track()->Bind(109, 0xcafef00d, sink);
  auto st = (*w)->Write(u);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), refused));
  // Three pushes show that the loop went on after the closed pipe; the packets written before Bind
  // are not among them.
  ASSERT_EQ(sink->pushed.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sink->pushed[i].payload_type, 109);
    EXPECT_EQ(sink->pushed[i].ssrc, 0xcafef00du);
    EXPECT_EQ(sink->pushed[i].sequence_number, 10 + i);
    EXPECT_EQ(sink->pushed[i].timestamp, 5u);
    EXPECT_EQ(sink->pushed[i].payload, u->rtp_packets[i].payload);
  }

  (*w)->track()->Unbind();
  EXPECT_TRUE((*w)->Write(u).has_value());
  // The count stays at 3: the write after Unbind succeeded but reached no sink.
  EXPECT_EQ(sink->pushed.size(), 3u);
}

// The units a stream kept since its latest key frame go out first, presented 1 ms apart up to
// the newest of them, and the live units after it keep their own presentation times.
TEST(TrackWriterTest, KeptUnitsLeadUpToTheNewestWithoutAGap) {
  format::H264 h264;
  auto w = TrackWriter::New(h264, "video", Fixed(1000));
  ASSERT_TRUE(w.has_value());
  auto sink = std::make_shared<RecordingSink>();
  (*w)->track()->Bind(106, 7, sink);
  // A key frame and two pictures after it, 40 ms apart at 90 kHz, kept; then a live picture.
  const std::vector<int64_t> pts = {90000, 93600, 97200};
  for (size_t i = 0; i < pts.size(); ++i) {
    // Only the first unit is a key frame. It opens the gate for the other kept units and for the
    // live one, as WriteKept and Write share the same flag.
    auto u = AU<unit::H264>({Nalu(i == 0 ? 0x65 : 0x41)}, pts[i]);
    const streaming::KeptUnit place{.index = i, .count = pts.size(), .newest_pts = pts.back()};
    ASSERT_TRUE((*w)->WriteKept(u, place).has_value());
  }
  ASSERT_TRUE((*w)->Write(AU<unit::H264>({Nalu(0x41)}, 100800)).has_value());
  std::vector<uint32_t> timestamps;
  for (const auto& p : sink->pushed) timestamps.push_back(p.timestamp);
  // Index 0 has two units after it and loses 2 * 90 = 180 ticks, index 1 loses 90 and index 2
  // none; the kept units' own earlier PTS play no part. The live unit keeps 100800, which is 3600
  // ticks or 40 ms after the newest kept one. Each unit is small enough for one packet, hence four
  // timestamps.
  EXPECT_EQ(timestamps, (std::vector<uint32_t>{1000 + 97200 - 180, 1000 + 97200 - 90, 1000 + 97200,
                                               1000 + 100800}));
  // The first packet the viewer gets is the kept key frame's.
  ASSERT_FALSE(sink->pushed.empty());
  ASSERT_FALSE(sink->pushed[0].payload.empty());
  // A packet with a single NAL unit starts with that unit's header byte, so the type can be read
  // straight from the payload.
  EXPECT_EQ(sink->pushed[0].payload[0] & 0x1f, 5);
}

}  // namespace
}  // namespace tamblo::webrtc
