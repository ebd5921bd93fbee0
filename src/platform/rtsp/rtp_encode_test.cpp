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

// Packetises in with an encoder of limit max (its other settings as configure leaves them).
template <class Enc, class In>
std::vector<RtpPacket> Encode(const In& in, size_t max = kDefaultPayloadMaxSize,
                              std::function<void(Enc&)> configure = {}) {
  Enc enc;
  if (configure) configure(enc);
  enc.payload_max_size = max;
  EXPECT_TRUE(enc.Init().has_value());
  auto pkts = enc.Encode(in);
  EXPECT_TRUE(pkts.has_value()) << pkts.error();
  return pkts ? *pkts : std::vector<RtpPacket>{};
}

TEST(RtpEncodeTest, SettingsAndStateAreSharedByEveryPacketiser) {
  rtpvp8::Encoder unset;
  EXPECT_FALSE(unset.Encode(Bytes{1}).has_value()) << "Encode before Init is refused";
  // Without SSRC and sequence number given, each packetiser draws its own.
  rtpvp8::Encoder a, b;
  ASSERT_TRUE(a.Init().has_value());
  ASSERT_TRUE(b.Init().has_value());
  auto pa = a.Encode(Bytes{1});
  auto pb = b.Encode(Bytes{1});
  ASSERT_TRUE(pa && pb);
  EXPECT_NE((*pa)[0].ssrc, (*pb)[0].ssrc);
  // The codecs with a static payload type use it unless told otherwise.
  EXPECT_EQ(rtpmjpeg::Encoder().payload_type, 26);
  EXPECT_EQ(rtpmpeg1video::Encoder().payload_type, 32);
  EXPECT_EQ(rtpmpeg1audio::Encoder().payload_type, 14);
  EXPECT_EQ(rtpvp8::Encoder().payload_type, 96);
  // A limit too small for the format's headers is refused by Init.
  rtpac3::Encoder ac3;
  ac3.payload_max_size = 17;
  EXPECT_FALSE(ac3.Init().has_value());
  rtplpcm::Encoder lpcm;
  lpcm.bit_depth = 12;
  EXPECT_FALSE(lpcm.Init().has_value());
}

TEST(RtpEncodeTest, VideoPacketisersWriteTheirDescriptors) {
  {
    SCOPED_TRACE("VP8: S on the first piece only");
    auto p = Encode<rtpvp8::Encoder>(Vp8Frame(250, 1), 100);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].payload[0], 0x10);
    EXPECT_EQ(p[1].payload[0], 0x00);
    EXPECT_EQ(p[2].payload[0], 0x00);
  }
  {
    SCOPED_TRACE("VP9: I, P for inter frames, B and E, a 15-bit picture ID counting frames");
    rtpvp9::Encoder enc;
    enc.payload_max_size = 100;
    ASSERT_TRUE(enc.Init().has_value());
    Bytes inter = Vp9Frame(150, 2);
    inter[0] = 0x84;  // frame type 1
    auto key = enc.Encode(Vp9Frame(150, 1));
    auto next = enc.Encode(inter);
    ASSERT_TRUE(key && next);
    ASSERT_EQ(key->size(), 2u);
    EXPECT_EQ((*key)[0].payload[0], 0x88);   // I, B
    EXPECT_EQ((*key)[1].payload[0], 0x84);   // I, E
    EXPECT_EQ((*next)[0].payload[0], 0xc8);  // I, P, B
    const auto id = [](const RtpPacket& p) { return (p.payload[1] & 0x7f) << 8 | p.payload[2]; };
    EXPECT_EQ((*key)[0].payload[1] & 0x80, 0x80);
    EXPECT_EQ(id((*key)[0]), id((*key)[1]));
    EXPECT_EQ(id((*next)[0]), (id((*key)[0]) + 1) & 0x7fff);
  }
  {
    SCOPED_TRACE("MPEG-1 video: temporal reference, picture type and vectors of the picture");
    // TR 5, P picture, vbv_delay 0xffff, full_pel_forward_vector 1, forward_f_code 3.
    const uint64_t bits = uint64_t{5} << 30 | uint64_t{2} << 27 | uint64_t{0xffff} << 11 |
                          uint64_t{1} << 10 | uint64_t{3} << 7;
    Bytes frame = {0, 0, 1, 0};
    for (int shift = 32; shift >= 0; shift -= 8)
      frame.push_back(static_cast<uint8_t>(bits >> shift));
    frame.insert(frame.end(), {0, 0, 1, 1, 0xaa, 0xbb});  // a slice
    auto p = Encode<rtpmpeg1video::Encoder>(frame);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(Bytes(p[0].payload.begin(), p[0].payload.begin() + 4), (Bytes{0, 5, 0x1a, 0x0b}));
    // Split where a piece begins and ends inside slices: B and E follow the start codes.
    auto split =
        Encode<rtpmpeg1video::Encoder>(WithPrefix({0, 0, 1, 0xb3}, Pseudorandom(20, 3)), 4 + 12);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].payload[2], 0x30);  // S, B
    EXPECT_EQ(split[1].payload[2], 0x08);  // E
  }
  {
    SCOPED_TRACE("AV1: no temporal delimiter, N at a sequence header, Z and Y across packets");
    auto p = Encode<rtpav1::Encoder>(Av1TemporalUnit(500, 4), 200);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].payload[0], 0x48);  // Y, N
    EXPECT_EQ(p[1].payload[0], 0xc0);  // Z, Y
    EXPECT_EQ(p[2].payload[0], 0x80);  // Z
    EXPECT_EQ(p[0].payload[1], 11);    // the sequence header comes first, the delimiter is gone
    EXPECT_EQ(p[0].payload[2], 0x08);
    std::vector<Bytes> only_delimiter = {{0x12, 0x00}};
    rtpav1::Encoder enc;
    ASSERT_TRUE(enc.Init().has_value());
    EXPECT_FALSE(enc.Encode(only_delimiter).has_value());
  }
}

TEST(RtpEncodeTest, AudioPacketisersStampAndMarkTheirPackets) {
  {
    SCOPED_TRACE("AC-3: FT 0 with NF frames, FT 2 then 3 for a frame in fragments");
    auto frames = Ac3Frames(2, true);  // 512 and 2560 bytes
    auto p = Encode<rtpac3::Encoder>(frames);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(Bytes(p[0].payload.begin(), p[0].payload.begin() + 2), (Bytes{0, 1}));
    EXPECT_EQ(Bytes(p[1].payload.begin(), p[1].payload.begin() + 2), (Bytes{2, 2}));
    EXPECT_EQ(Bytes(p[2].payload.begin(), p[2].payload.begin() + 2), (Bytes{3, 2}));
    EXPECT_TRUE(p[0].marker);
    EXPECT_FALSE(p[1].marker);
    EXPECT_TRUE(p[2].marker);
    EXPECT_EQ(p[1].timestamp - p[0].timestamp, 1536u);
    EXPECT_EQ(p[2].timestamp, p[1].timestamp);
    // Most of a frame in the first fragment: FT 1.
    auto most = Encode<rtpac3::Encoder>(std::vector<Bytes>{frames[1]}, 2 + 1700);
    ASSERT_EQ(most.size(), 2u);
    EXPECT_EQ(most[0].payload[0], 1);
    Bytes wrong = frames[0];
    wrong.pop_back();
    rtpac3::Encoder enc;
    ASSERT_TRUE(enc.Init().has_value());
    EXPECT_FALSE(enc.Encode({wrong}).has_value()) << "a frame shorter than its header says";
  }
  {
    SCOPED_TRACE("MPEG-4 audio: marker on whole AUs and on an AU's last fragment");
    auto aus = AacFrames(3, 600, 1);  // 600, 637 and 674 bytes
    aus.push_back(Pseudorandom(3000, 9));
    auto p = Encode<rtpmpeg4audio::Encoder>(aus);
    ASSERT_EQ(p.size(), 5u);  // 600 + 637, 674, then 3000 in three fragments
    EXPECT_EQ(Bytes(p[0].payload.begin(), p[0].payload.begin() + 6),
              (Bytes{0, 32, 600 >> 5, (600 & 0x1f) << 3, 637 >> 5, (637 & 0x1f) << 3}));
    const bool markers[] = {true, true, false, false, true};
    const uint32_t timestamps[] = {0, 2048, 3072, 3072, 3072};
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_EQ(p[i].marker, markers[i]) << i;
      EXPECT_EQ(p[i].timestamp, timestamps[i]) << i;
    }
    rtpmpeg4audio::Encoder enc;
    enc.size_length = 6;
    enc.index_length = 2;
    ASSERT_TRUE(enc.Init().has_value());
    EXPECT_FALSE(enc.Encode({Bytes(64)}).has_value()) << "an AU too big for its size field";
  }
  {
    SCOPED_TRACE("MPEG-1 audio: 90 kHz timestamps, fragments with their offsets");
    auto frames = MpegAudioFrames(4, true);  // 384, 1728, 384, 1728 bytes
    auto p = Encode<rtpmpeg1audio::Encoder>(frames);
    ASSERT_EQ(p.size(), 6u);
    // 1152 samples: 2160 ticks at 48 kHz, 3240 at 32 kHz.
    const uint32_t timestamps[] = {0, 2160, 2160, 5400, 7560, 7560};
    const size_t offsets[] = {0, 0, 1446, 0, 0, 1446};
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_FALSE(p[i].marker) << i;
      EXPECT_EQ(p[i].timestamp, timestamps[i]) << i;
      EXPECT_EQ(size_t{p[i].payload[2]} << 8 | p[i].payload[3], offsets[i]) << i;
    }
  }
  {
    SCOPED_TRACE("LPCM: timestamps count sample frames");
    auto p = Encode<rtplpcm::Encoder>(Pseudorandom(1000, 1), 300,
                                      [](rtplpcm::Encoder& e) { e.channel_count = 2; });
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].payload.size(), 300u);
    EXPECT_EQ(p[1].timestamp, 75u);
    EXPECT_EQ(p[3].timestamp, 225u);
    rtplpcm::Encoder enc;
    ASSERT_TRUE(enc.Init().has_value());
    EXPECT_FALSE(enc.Encode(Bytes(3)).has_value()) << "half a sample";
  }
}

// Pictures the payload format cannot describe are refused.
TEST(RtpEncodeTest, JpegPacketiserRefusesWhatItCannotSend) {
  const Bytes good = JpegPicture(100, 0);
  // The SOF0 segment of good, found by its marker.
  size_t sof = 0;
  while (!(good[sof] == 0xff && good[sof + 1] == 0xc0)) ++sof;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
  };
  const Case cases[] = {
      {"progressive", [&](Bytes& j) { j[sof + 1] = 0xc2; }},
      {"4:4:4", [&](Bytes& j) { j[sof + 11] = 0x11; }},
      {"wider than 2040", [&](Bytes& j) { j[sof + 7] = 0x08, j[sof + 8] = 0x00; }},
      {"chroma with two tables", [&](Bytes& j) { j[sof + 18] = 0; }},
      {"no EOI", [&](Bytes& j) { j.pop_back(), j.pop_back(); }},
      {"not a JPEG", [&](Bytes& j) { j[0] = 0; }},
      {"truncated", [&](Bytes& j) { j.resize(sof + 6); }},
  };
  rtpmjpeg::Encoder enc;
  ASSERT_TRUE(enc.Init().has_value());
  ASSERT_TRUE(enc.Encode(good).has_value());
  for (const Case& c : cases) {
    Bytes j = good;
    c.edit(j);
    EXPECT_FALSE(enc.Encode(j).has_value()) << c.name;
  }
  // The restart header and a size rounded up to whole blocks.
  Bytes odd = JpegPicture(100, 4);
  while (!(odd[sof] == 0xff && odd[sof + 1] == 0xc0)) ++sof;
  odd[sof + 8] = 60;  // 60 pixels wide
  auto p = enc.Encode(odd);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Bytes(p->front().payload.begin(), p->front().payload.begin() + 12),
            (Bytes{0, 0, 0, 0, 65, 255, 8, 6, 0, 4, 0xff, 0xff}));
}

}  // namespace
}  // namespace tamblo::platform::rtsp
