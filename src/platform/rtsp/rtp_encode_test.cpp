// The packetisers of every codec but H.264 and H.265 (which have tests of their own), checked
// against our own depacketisers: what a packetiser sends comes back the same, in packets that
// fit the payload limit, with the sequence numbers, timestamps and marker bits of the format.
#include "platform/rtsp/rtp_encode_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::DecodeAll;
using depack_test::Join;
using namespace encode_test;  // NOLINT: the sample makers

constexpr uint32_t kSsrc = 0x11223344;
constexpr uint16_t kFirstSequenceNumber = 65530;  // wraps around within a test
constexpr uint32_t kInitialTimestamp = 1000;

// How a format sets the marker bit.
enum class Marker {
  kLastPacket,  // video: the last packet of the frame only
  kNever,       // audio without silence suppression
  kEndsAFrame,  // every packet that ends a frame (the last one among them)
};

// One codec's packetiser and depacketiser behind one shape, so that the table below runs
// every codec through the same checks.
struct Row {
  std::string name;
  Marker marker;
  bool join = false;  // compare the bytes joined (samples have no frame boundaries)
  // Encodes input i (0: small, 1: far above the default limit) with the payload limit, then
  // encodes it a second time with the same packetiser, and returns both calls' packets.
  std::function<Result<std::vector<std::vector<RtpPacket>>>(int, size_t)> encode_twice;
  std::function<Result<std::vector<Bytes>>(const std::vector<RtpPacket>&)> decode;
  std::function<std::vector<Bytes>(int)> want;
  // The payload size of input i sent in a single packet.
  std::function<size_t(int)> one_packet;
  std::function<bool()> refuses_empty;
};

template <class Enc, class Dec, class In>
Row MakeRow(std::string name, Marker marker, std::function<In(int)> input,
            std::function<std::vector<Bytes>(const In&)> want,
            std::function<size_t(const In&)> size, std::function<void(Enc&)> configure = {},
            std::function<void(Dec&)> configure_dec = {}, bool join = false) {
  Row r;
  r.name = std::move(name);
  r.marker = marker;
  r.join = join;
  r.encode_twice = [=](int i, size_t max) -> Result<std::vector<std::vector<RtpPacket>>> {
    Enc enc;
    if (configure) configure(enc);
    enc.payload_max_size = max;
    enc.ssrc = kSsrc;
    enc.initial_sequence_number = kFirstSequenceNumber;
    enc.initial_timestamp = kInitialTimestamp;
    TAMBLO_RETURN_IF_ERROR(enc.Init());
    const In in = input(i);
    TAMBLO_ASSIGN_OR_RETURN(auto first, enc.Encode(in));
    TAMBLO_ASSIGN_OR_RETURN(auto second, enc.Encode(in));
    return std::vector<std::vector<RtpPacket>>{std::move(first), std::move(second)};
  };
  r.decode = [=](const std::vector<RtpPacket>& pkts) -> Result<std::vector<Bytes>> {
    Dec dec;
    if (configure_dec) configure_dec(dec);
    TAMBLO_RETURN_IF_ERROR(dec.Init());
    return DecodeAll(dec, pkts);
  };
  r.want = [=](int i) { return want(input(i)); };
  r.one_packet = [=](int i) { return size(input(i)); };
  r.refuses_empty = [=] {
    Enc enc;
    if (configure) configure(enc);
    if (!enc.Init()) return false;
    return !enc.Encode(In{}).has_value();
  };
  return r;
}

std::vector<Bytes> One(const Bytes& b) { return {b}; }
std::vector<Bytes> Same(const std::vector<Bytes>& b) { return b; }
size_t Sum(const std::vector<Bytes>& units) { return Join(units).size(); }

std::vector<Row> Rows() {
  std::vector<Row> rows;
  rows.push_back(MakeRow<rtpvp8::Encoder, rtpvp8::Decoder, Bytes>(
      "VP8", Marker::kLastPacket, [](int i) { return Vp8Frame(i == 0 ? 300 : 20000, i); }, One,
      [](const Bytes& f) { return 1 + f.size(); }));
  rows.push_back(MakeRow<rtpvp9::Encoder, rtpvp9::Decoder, Bytes>(
      "VP9", Marker::kLastPacket, [](int i) { return Vp9Frame(i == 0 ? 300 : 20000, i); }, One,
      [](const Bytes& f) { return 3 + f.size(); }));
  rows.push_back(MakeRow<rtpmpeg4video::Encoder, rtpmpeg4video::Decoder, Bytes>(
      "MPEG-4 video", Marker::kLastPacket,
      [](int i) { return Mpeg4VideoFrame(i == 0 ? 300 : 20000, i); }, One,
      [](const Bytes& f) { return f.size(); }));
  rows.push_back(MakeRow<rtpmpeg1video::Encoder, rtpmpeg1video::Decoder, Bytes>(
      "MPEG-1 video", Marker::kLastPacket,
      [](int i) { return Mpeg1VideoFrame(i == 0 ? 300 : 20000, i); }, One,
      [](const Bytes& f) { return 4 + f.size(); }));
  rows.push_back(MakeRow<rtpmjpeg::Encoder, rtpmjpeg::Decoder, Bytes>(
      "Motion-JPEG", Marker::kLastPacket,
      [](int i) { return i == 0 ? JpegPicture(300, 0) : JpegPicture(20000, 8); }, One,
      [](const Bytes& f) { return JpegOnePacketSize(f); }));
  rows.push_back(MakeRow<rtpav1::Encoder, rtpav1::Decoder, std::vector<Bytes>>(
      "AV1", Marker::kLastPacket, [](int i) { return Av1TemporalUnit(i == 0 ? 300 : 20000, i); },
      [](const std::vector<Bytes>& tu) { return Av1WithoutDelimiters(tu); },
      [](const std::vector<Bytes>& tu) { return Av1OnePacketSize(tu); }));
  rows.push_back(MakeRow<rtpmpeg1audio::Encoder, rtpmpeg1audio::Decoder, std::vector<Bytes>>(
      "MPEG-1 audio", Marker::kNever,
      [](int i) { return i == 0 ? MpegAudioFrames(3, false) : MpegAudioFrames(12, true); }, Same,
      [](const std::vector<Bytes>& f) { return 4 + Sum(f); }));
  rows.push_back(MakeRow<rtpac3::Encoder, rtpac3::Decoder, std::vector<Bytes>>(
      "AC-3", Marker::kEndsAFrame,
      [](int i) { return i == 0 ? Ac3Frames(2, false) : Ac3Frames(12, true); }, Same,
      [](const std::vector<Bytes>& f) { return 2 + Sum(f); }));
  rows.push_back(MakeRow<rtpmpeg4audio::Encoder, rtpmpeg4audio::Decoder, std::vector<Bytes>>(
      "MPEG-4 audio", Marker::kEndsAFrame,
      [](int i) { return i == 0 ? AacFrames(4, 200, i) : AacFrames(30, 3000, i); }, Same,
      [](const std::vector<Bytes>& f) { return 2 + 2 * f.size() + Sum(f); }));
  rows.push_back(MakeRow<rtplpcm::Encoder, rtplpcm::Decoder, Bytes>(
      "LPCM 24-bit stereo", Marker::kNever,
      [](int i) { return Pseudorandom(i == 0 ? 600 : 60000, i); }, One,
      [](const Bytes& s) { return s.size(); },
      [](rtplpcm::Encoder& e) {
        e.bit_depth = 24;
        e.channel_count = 2;
      },
      [](rtplpcm::Decoder& d) {
        d.bit_depth = 24;
        d.channel_count = 2;
      },
      true));
  rows.push_back(MakeRow<rtplpcm::Encoder, rtplpcm::Decoder, Bytes>(
      "G.711", Marker::kNever, [](int i) { return Pseudorandom(i == 0 ? 160 : 8000, i); }, One,
      [](const Bytes& s) { return s.size(); }, [](rtplpcm::Encoder& e) { e.bit_depth = 8; },
      [](rtplpcm::Decoder& d) { d.bit_depth = 8; }, true));
  return rows;
}

// Checks the packets of two calls: sizes, source, numbering, marker bits and timestamps.
void CheckPackets(const Row& row, const std::vector<std::vector<RtpPacket>>& calls, size_t max) {
  uint16_t seq = kFirstSequenceNumber;
  for (const auto& pkts : calls) {
    ASSERT_FALSE(pkts.empty());
    uint32_t last_ts = kInitialTimestamp;
    for (size_t k = 0; k < pkts.size(); ++k) {
      const RtpPacket& p = pkts[k];
      SCOPED_TRACE(::testing::Message() << "packet " << k);
      EXPECT_LE(p.payload.size(), max);
      EXPECT_EQ(p.ssrc, kSsrc);
      EXPECT_EQ(p.sequence_number, seq++);
      const bool last = k + 1 == pkts.size();
      switch (row.marker) {
        case Marker::kLastPacket:
          EXPECT_EQ(p.marker, last);
          EXPECT_EQ(p.timestamp, kInitialTimestamp);
          break;
        case Marker::kNever:
          EXPECT_FALSE(p.marker);
          break;
        case Marker::kEndsAFrame:
          EXPECT_TRUE(!last || p.marker);
          break;
      }
      // Audio timestamps start at the initial one and advance with the samples sent.
      if (k == 0) {
        EXPECT_EQ(p.timestamp, kInitialTimestamp);
      }
      EXPECT_GE(p.timestamp, last_ts);
      last_ts = p.timestamp;
    }
  }
}

void ExpectDecoded(const Row& row, const std::vector<RtpPacket>& pkts, int input) {
  auto decoded = row.decode(pkts);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  if (row.join) {
    EXPECT_EQ(Join(*decoded), Join(row.want(input)));
  } else {
    EXPECT_EQ(*decoded, row.want(input));
  }
}

// Small input, input that fills exactly one packet, one byte too much for it, and input far
// above the limit all come back as they went in.
TEST(RtpEncodeTest, RoundTripsThroughOurDepacketisers) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    struct Case {
      const char* name;
      int input;
      size_t max;
      int packets;  // 1: exactly one, 2: more than one
    };
    const size_t small = row.one_packet(0);
    ASSERT_LE(small, kDefaultPayloadMaxSize);
    const Case cases[] = {
        {"small", 0, kDefaultPayloadMaxSize, 1},
        {"exactly at the limit", 0, small, 1},
        {"one byte over the limit", 0, small - 1, 2},
        {"far above the limit", 1, kDefaultPayloadMaxSize, 2},
        {"far above a small limit", 1, 300, 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto calls = row.encode_twice(c.input, c.max);
      ASSERT_TRUE(calls.has_value()) << calls.error();
      ASSERT_NO_FATAL_FAILURE(CheckPackets(row, *calls, c.max));
      const auto& pkts = (*calls)[0];
      if (c.packets == 1) {
        ASSERT_EQ(pkts.size(), 1u);
        if (c.max == small) {
          EXPECT_EQ(pkts[0].payload.size(), small);
        }
      } else {
        EXPECT_GT(pkts.size(), 1u);
      }
      std::vector<RtpPacket> both = (*calls)[0];
      both.insert(both.end(), (*calls)[1].begin(), (*calls)[1].end());
      ExpectDecoded(row, pkts, c.input);
      // The second call continues the first's sequence numbers, so one depacketiser takes
      // both.
      auto decoded = row.decode(both);
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      auto want = row.want(c.input);
      auto again = want;
      want.insert(want.end(), again.begin(), again.end());
      if (row.join) {
        EXPECT_EQ(Join(*decoded), Join(want));
      } else {
        EXPECT_EQ(*decoded, want);
      }
    }
    EXPECT_TRUE(row.refuses_empty()) << "empty input is refused";
  }
}

}  // namespace
}  // namespace tamblo::platform::rtsp
