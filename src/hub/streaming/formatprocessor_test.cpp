#include "hub/streaming/formatprocessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hub/streaming/formatprocessor_internal.h"
#include "platform/rtsp/formats.h"
#include "platform/rtsp/rtp_encode_test.h"
#include "testing/log_capture.h"

namespace tamblo::streaming::formatprocessor {
namespace {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;
using Bytes = std::vector<uint8_t>;

rtsp::RtpPacket Packet(Bytes payload, bool marker = true, uint16_t seq = 1) {
  rtsp::RtpPacket pkt;
  pkt.payload_type = 96;
  pkt.marker = marker;
  pkt.sequence_number = seq;
  pkt.timestamp = 1000;
  pkt.ssrc = 0x11223344;
  pkt.payload = std::move(payload);
  return pkt;
}

std::unique_ptr<Processor> MustNew(std::shared_ptr<format::Format> f, bool generate = false) {
  auto proc = New(1472, std::move(f), generate);
  EXPECT_TRUE(proc.has_value()) << proc.error();
  return proc ? std::move(*proc) : nullptr;
}

std::shared_ptr<format::Format> G711() {
  auto f = std::make_shared<format::G711>();
  f->payload_type = 0;
  return f;
}

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// The size limit of every processor that never splits packets: padding is cleared first, then
// the marshalled size must not exceed the limit.
TEST(FormatProcessorTest, RefusesPacketsOverTheLimitAfterClearingPadding) {
  struct Case {
    std::string name;
    std::shared_ptr<format::Format> format;
  };
  std::vector<Case> cases = {
      {"generic", std::make_shared<format::Generic>()},
      {"g711", G711()},
      {"opus", std::make_shared<format::Opus>()},
      {"vp8", std::make_shared<format::VP8>()},
      {"mpeg4video", std::make_shared<format::MPEG4Video>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = MustNew(c.format);
    ASSERT_TRUE(proc);

    auto fits = Packet(Bytes(1460, 0x80));
    fits.padding_size = 20;  // 1492 bytes on the wire, 1472 without the padding
    auto u = proc->ProcessRTPPacket(fits, kNow, 42, false);
    ASSERT_TRUE(u.has_value()) << u.error();
    ASSERT_EQ((*u)->GetRTPPackets().size(), 1u);
    EXPECT_EQ((*u)->GetRTPPackets()[0].padding_size, 0);
    EXPECT_EQ((*u)->GetRTPPackets()[0].payload, fits.payload);
    EXPECT_EQ((*u)->GetPTS(), 42);
    EXPECT_EQ((*u)->GetNTP(), kNow);

    auto big = proc->ProcessRTPPacket(Packet(Bytes(1461, 0x80)), kNow, 0, false);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().message(), "payload size (1473) is greater than maximum allowed (1472)");
  }
}

TEST(FormatProcessorTest, DecodesOnlyFromTheFirstReaderOnAndKeepsDecoding) {
  auto proc = MustNew(G711());
  Bytes samples = {1, 2, 3, 4};

  auto u = proc->ProcessRTPPacket(Packet(samples), kNow, 0, false);
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(dynamic_cast<const unit::G711&>(**u).samples.empty());
  EXPECT_EQ((*u)->GetRTPPackets().size(), 1u);

  u = proc->ProcessRTPPacket(Packet(samples), kNow, 0, true);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(dynamic_cast<const unit::G711&>(**u).samples, samples);

  // The depacketiser, once made, stays in use without readers.
  u = proc->ProcessRTPPacket(Packet(samples), kNow, 0, false);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(dynamic_cast<const unit::G711&>(**u).samples, samples);
}

TEST(FormatProcessorTest, LinearPCMThatTheDepacketiserRejectsIsDropped) {
  auto f = std::make_shared<format::LPCM>();
  f->bit_depth = 16;
  f->channel_count = 2;
  auto proc = MustNew(f);
  EXPECT_TRUE(proc->ProcessRTPPacket(Packet(Bytes(8, 1)), kNow, 0, true).has_value());
  EXPECT_FALSE(proc->ProcessRTPPacket(Packet(Bytes(6, 1)), kNow, 0, true).has_value());
}

// A format whose depacketiser cannot be set up is passed through with empty payloads instead of
// failing every packet, and says so once.
TEST(FormatProcessorTest, UndecodableFormatIsPassedThroughAndReportedOnce) {
  testing::LogCapture log;
  auto f = std::make_shared<format::LPCM>();
  f->bit_depth = 20;
  auto proc = MustNew(f);
  for (int i = 0; i < 3; ++i) {
    auto u = proc->ProcessRTPPacket(Packet(Bytes(10, 1)), kNow, 0, true);
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ((*u)->GetRTPPackets().size(), 1u);
    EXPECT_TRUE(dynamic_cast<const unit::LPCM&>(**u).samples.empty());
  }
  int warnings = 0;
  for (const auto& line : log.Lines()) warnings += line.level == logger::kWarning;
  EXPECT_EQ(warnings, 1) << log.Dump();
}

TEST(FormatProcessorTest, OpusPacketDuration) {
  struct Case {
    Bytes packet;
    int64_t duration;
  };
  const Case cases[] = {
      {{}, 0},
      {{0xFC}, 960},         // configuration 31, one frame
      {{0x03, 0x05}, 2400},  // configuration 0, code 3 with 5 frames
      {{0x03}, 0},           // code 3 without its frame count byte
      {{0x01}, 960},         // configuration 0, two frames
      {{0x0A}, 1920},        // configuration 1, code 2: two frames of 960
      {{0x60}, 480},         // configuration 12 (hybrid), one frame
      {{0x68}, 960},         // configuration 13 (hybrid), one frame
      {{0x80}, 120},         // configuration 16 (CELT), one frame
      {{0x1B, 0xC2}, 5760},  // configuration 3, code 3, low 6 bits of 0xC2 = 2 frames
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpusPacketDuration(c.packet), c.duration) << ::testing::PrintToString(c.packet);
  }
}

TEST(FormatProcessorTest, OpusPayloadIsThePacketAndGenerationFollowsDurations) {
  auto f = std::make_shared<format::Opus>();
  f->payload_type = 111;
  auto proc = MustNew(f);
  auto u = proc->ProcessRTPPacket(Packet({0xFC, 1, 2}), kNow, 0, true);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(dynamic_cast<const unit::Opus&>(**u).packets, (std::vector<Bytes>{{0xFC, 1, 2}}));

  auto gen = MustNew(f, true);
  unit::Opus in;
  in.pts = 100;
  in.packets = {{0xFC, 1}, {0x03, 0x05, 9}, {0xFC}};
  ASSERT_TRUE(gen->ProcessUnit(in).has_value());
  ASSERT_EQ(in.rtp_packets.size(), 3u);
  const auto& p = in.rtp_packets;
  EXPECT_EQ(p[1].timestamp - p[0].timestamp, 960u);
  EXPECT_EQ(p[2].timestamp - p[1].timestamp, 2400u);
  EXPECT_EQ(static_cast<uint16_t>(p[1].sequence_number - p[0].sequence_number), 1);
  EXPECT_EQ(p[0].ssrc, p[2].ssrc);
  EXPECT_EQ(p[0].payload_type, 111);
  EXPECT_EQ(p[1].payload, (Bytes{0x03, 0x05, 9}));
}

TEST(FormatProcessorTest, GenerationIsRefusedForTheGenericFormat) {
  auto generic = New(1472, std::make_shared<format::Generic>(), true);
  ASSERT_FALSE(generic.has_value());
  EXPECT_EQ(generic.error().message(),
            "we don't know how to generate RTP packets of format *format.Generic");

  auto proc = MustNew(std::make_shared<format::Generic>());
  unit::Generic u;
  auto st = proc->ProcessUnit(u);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "using a generic unit without RTP is not supported");
}

// Packetises a unit of payload at two times with a generating processor of the format, then
// decodes the packets with a processor that has a reader: the payload comes back, every packet
// fits the limit and has the payload type, and the two units' timestamps lie their PTS apart.
template <class U, class P>
void ExpectGenerated(std::shared_ptr<format::Format> f, P U::*field, const P& payload,
                     uint8_t payload_type) {
  auto gen = MustNew(f, true);
  auto reader = MustNew(f);
  ASSERT_TRUE(gen && reader);
  std::vector<uint32_t> first_timestamps;
  for (int64_t pts : {90000, 93000}) {
    U u;
    u.pts = pts;
    u.*field = payload;
    auto st = gen->ProcessUnit(u);
    ASSERT_TRUE(st.has_value()) << st.error();
    ASSERT_FALSE(u.rtp_packets.empty());
    first_timestamps.push_back(u.rtp_packets.front().timestamp);
    P decoded{};
    for (const auto& pkt : u.rtp_packets) {
      EXPECT_LE(pkt.MarshalSize(), 1472u);
      EXPECT_EQ(pkt.payload_type, payload_type);
      auto out = reader->ProcessRTPPacket(pkt, kNow, pts, true);
      ASSERT_TRUE(out.has_value()) << out.error();
      const P& got = dynamic_cast<const U&>(**out).*field;
      decoded.insert(decoded.end(), got.begin(), got.end());
    }
    EXPECT_EQ(decoded, payload);
  }
  EXPECT_EQ(first_timestamps[1] - first_timestamps[0], 3000u);
}

template <class F>
std::shared_ptr<F> WithPayloadType(uint8_t payload_type) {
  auto f = std::make_shared<F>();
  f->payload_type = payload_type;
  return f;
}

TEST(FormatProcessorTest, GeneratesPacketsOfEveryCodec) {
  namespace et = platform::rtsp::encode_test;
  {
    SCOPED_TRACE("AV1");
    auto tu = et::Av1WithoutDelimiters(et::Av1TemporalUnit(5000, 1));
    ExpectGenerated(WithPayloadType<format::AV1>(97), &unit::AV1::tu, tu, 97);
  }
  {
    SCOPED_TRACE("VP8");
    ExpectGenerated(WithPayloadType<format::VP8>(98), &unit::VP8::frame, et::Vp8Frame(5000, 2), 98);
  }
  {
    SCOPED_TRACE("VP9");
    ExpectGenerated(WithPayloadType<format::VP9>(99), &unit::VP9::frame, et::Vp9Frame(5000, 3), 99);
  }
  {
    SCOPED_TRACE("MPEG-4 video");
    ExpectGenerated(WithPayloadType<format::MPEG4Video>(96), &unit::MPEG4Video::frame,
                    et::Mpeg4VideoFrame(5000, 4), 96);
  }
  {
    SCOPED_TRACE("MPEG-1 video keeps its static payload type");
    ExpectGenerated(WithPayloadType<format::MPEG1Video>(96), &unit::MPEG1Video::frame,
                    et::Mpeg1VideoFrame(5000, 5), 32);
  }
  {
    SCOPED_TRACE("Motion-JPEG keeps its static payload type");
    ExpectGenerated(WithPayloadType<format::MJPEG>(96), &unit::MJPEG::frame,
                    et::JpegPicture(5000, 0), 26);
  }
  {
    SCOPED_TRACE("MPEG-1 audio keeps its static payload type");
    ExpectGenerated(WithPayloadType<format::MPEG1Audio>(96), &unit::MPEG1Audio::frames,
                    et::MpegAudioFrames(6, true), 14);
  }
  {
    SCOPED_TRACE("AC-3");
    ExpectGenerated(WithPayloadType<format::AC3>(100), &unit::AC3::frames, et::Ac3Frames(5, true),
                    100);
  }
  {
    SCOPED_TRACE("MPEG-4 audio");
    auto f = WithPayloadType<format::MPEG4Audio>(101);
    f->size_length = 13;
    f->index_length = 3;
    f->index_delta_length = 3;
    ExpectGenerated(f, &unit::MPEG4Audio::aus, et::AacFrames(10, 400, 6), 101);
  }
  {
    SCOPED_TRACE("G.711");
    ExpectGenerated(WithPayloadType<format::G711>(8), &unit::G711::samples,
                    et::Pseudorandom(4000, 7), 8);
  }
  {
    SCOPED_TRACE("LPCM");
    auto f = WithPayloadType<format::LPCM>(102);
    f->bit_depth = 24;
    f->channel_count = 2;
    ExpectGenerated(f, &unit::LPCM::samples, et::Pseudorandom(6000, 8), 102);
  }
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kVOS = {0x00, 0x00, 0x01, 0xB0, 0x01};
const Bytes kVO = {0x00, 0x00, 0x01, 0xB5, 0x09};
const Bytes kGOV = {0x00, 0x00, 0x01, 0xB3, 0x00, 0x10};
const Bytes kVOP = {0x00, 0x00, 0x01, 0xB6, 0x55, 0x66};

TEST(FormatProcessorTest, MPEG4VideoConfiguration) {
  const Bytes config = Concat({kVOS, kVO});
  auto f = std::make_shared<format::MPEG4Video>();
  f->SafeSetParams({0xAA});
  auto proc = MustNew(f);

  // A frame with its own configuration: the configuration is stored and the frame reaches
  // readers as the stored configuration followed by the group of VOP on.
  auto u = proc->ProcessRTPPacket(Packet(Concat({config, kGOV, kVOP})), kNow, 0, true);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(f->SafeParams(), config);
  EXPECT_EQ(dynamic_cast<const unit::MPEG4Video&>(**u).frame, Concat({config, kGOV, kVOP}));

  // A frame that opens a group of VOP without configuration gets the stored one in front.
  u = proc->ProcessRTPPacket(Packet(Concat({kGOV, kVOP}), true, 2), kNow, 0, true);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(dynamic_cast<const unit::MPEG4Video&>(**u).frame, Concat({config, kGOV, kVOP}));

  // A frame without a group of VOP is passed unchanged.
  u = proc->ProcessRTPPacket(Packet(kVOP, true, 3), kNow, 0, true);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(dynamic_cast<const unit::MPEG4Video&>(**u).frame, kVOP);

  // A configuration without a group of VOP after it is not taken.
  EXPECT_FALSE(internal::MPEG4VideoConfig(Concat({kVOS, kVOP})).has_value());
  // The group-of-VOP start must come after the first 4 bytes.
  EXPECT_FALSE(internal::MPEG4VideoConfig(Bytes{0x00, 0x00, 0x01, 0xB0}).has_value());
  EXPECT_EQ(internal::MPEG4VideoRemuxFrame(Concat({kVOS, kGOV}), {0x01}), Concat({{0x01}, kGOV}));
}

TEST(FormatProcessorTest, MPEG4VideoToleratesOnlyMorePacketsNeeded) {
  auto proc = MustNew(std::make_shared<format::MPEG4Video>());
  // The first part of a frame: no frame yet, no error.
  auto u = proc->ProcessRTPPacket(Packet(kVOP, false, 1), kNow, 0, true);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_TRUE(dynamic_cast<const unit::MPEG4Video&>(**u).frame.empty());
  // A reader that attached in the middle of a frame: the packet is refused.
  auto mid = New(1472, std::make_shared<format::MPEG4Video>(), false);
  ASSERT_TRUE(mid.has_value());
  EXPECT_FALSE((*mid)->ProcessRTPPacket(Packet({0x12, 0x34}, true, 1), kNow, 0, true).has_value());
}

}  // namespace
}  // namespace tamblo::streaming::formatprocessor
