/*
 * Feeds hand-built RTP packets to the MJPEG decoder and checks the JPEG files it rebuilds. Header
 * and QuantHeader write the payload headers, DecodeOne sends a payload as a packet with the marker
 * set, and Parse takes the result apart so that tests can compare single segments and the scan
 * bytes. Fragment tests call Decode directly, because there the error value is what matters.
 * Sequence numbers are part of the input: a skipped number stands for a lost packet. The last test
 * runs a real GStreamer payloader and compares decoded pixels.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/rtsp/rtp_depack_peer_test.h"
#include "platform/rtsp/rtpcodec.h"
#include "testing/testing.h"

namespace tamblo::platform::rtsp {
namespace {

using depack_test::Concat;
using depack_test::MakePacket;

// The main JPEG header: fragment offset, type, Q, width and height in pixels.
Bytes Header(size_t offset, uint8_t type, uint8_t q, int width = 64, int height = 48) {
  // The offset takes 24 bits, high byte first. Sizes travel in units of 8 pixels, so the default
  // 64 x 48 becomes 8 and 6, and a size that is not a multiple of 8 would be rounded down.
  return {0,
          static_cast<uint8_t>(offset >> 16),
          static_cast<uint8_t>(offset >> 8),
          static_cast<uint8_t>(offset),
          type,
          q,
          static_cast<uint8_t>(width / 8),
          static_cast<uint8_t>(height / 8)};
}

// The quantisation table header and tables.
Bytes QuantHeader(uint8_t precision, const Bytes& tables) {
  // The length is that of the tables given, so empty tables make a header that announces length 0.
  // Cases that need a wrong length write the four bytes by hand.
  return Concat({{0, precision, static_cast<uint8_t>(tables.size() >> 8),
                  static_cast<uint8_t>(tables.size())},
                 tables});
}

// The ff 00 pair is how entropy-coded data spells a plain ff byte, so the scan also shows that the
// decoder passes stuffed bytes through unchanged.
const Bytes kScan = {0x12, 0x34, 0xff, 0x00, 0x56};

// A rebuilt picture taken apart: its segments up to SOS (marker, body without the length) and
// the bytes between the SOS segment and EOI.
struct Picture {
  std::vector<std::pair<uint8_t, Bytes>> segments;
  Bytes scan;
  // Set only once SOS and EOI have both been found, so a picture cut short stays false even if
  // some segments were read.
  bool ok = false;

  // Gives the first segment with this marker, or null. The pointer goes into segments and is good
  // only as long as this Picture is neither changed nor destroyed.
  const Bytes* Find(uint8_t marker) const {
    for (const auto& [m, body] : segments) {
      if (m == marker) return &body;
    }
    return nullptr;
  }
};

// Walks the segments from just after SOI to SOS, then takes everything up to the final two bytes
// as the scan. Any break in the structure returns early with ok still false.
Picture Parse(const Bytes& jpeg) {
  Picture pic;
  if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) return pic;
  size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    if (jpeg[pos] != 0xff) return pic;
    uint8_t marker = jpeg[pos + 1];
    size_t len = (size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    // The length counts its own two bytes but not the marker. A value below 2 would put the end of
    // the body before its start, and one past the end would read outside the picture.
    if (len < 2 || pos + 2 + len > jpeg.size()) return pic;
    pic.segments.emplace_back(marker, Bytes(jpeg.begin() + pos + 4, jpeg.begin() + pos + 2 + len));
    pos += 2 + len;
    if (marker == 0xda) {
      // Two bytes must be left after SOS, or the EOI test would look at bytes of the SOS segment
      // itself and the scan range would run backwards.
      if (jpeg.size() - pos < 2 || jpeg[jpeg.size() - 2] != 0xff || jpeg.back() != 0xd9) return pic;
      pic.scan.assign(jpeg.begin() + pos, jpeg.end() - 2);
      pic.ok = true;
      return pic;
    }
  }
  return pic;
}

rtpmjpeg::Decoder NewDecoder() {
  rtpmjpeg::Decoder d;
  // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
  EXPECT_TRUE(d.Init().has_value());
  return d;
}

// For payloads that finish a picture in one packet. On failure it records the error and returns a
// Picture whose ok is false, so callers assert ok before they look up segments.
Picture DecodeOne(rtpmjpeg::Decoder& d, uint16_t seq, const Bytes& payload) {
  auto got = d.Decode(MakePacket(seq, true, payload));
  EXPECT_TRUE(got.has_value()) << got.error();
  if (!got) return {};
  Picture pic = Parse(*got);
  EXPECT_TRUE(pic.ok);
  return pic;
}

TEST(RtpMjpegDecoder, BuildsAPictureFromQ) {
  auto d = NewDecoder();
  Picture pic = DecodeOne(d, 1, Concat({Header(0, 1, 50, 320, 240), kScan}));
  ASSERT_TRUE(pic.ok);
  // The order matters as well as the presence: tables and frame header have to come before the
  // scan that uses them.
  std::vector<uint8_t> order;
  for (const auto& s : pic.segments) order.push_back(s.first);
  EXPECT_EQ(order, (std::vector<uint8_t>{0xdb, 0xc0, 0xc4, 0xda}));
  EXPECT_EQ(pic.scan, kScan);

  // SOF0: 8 bits, 240 x 320, three components, luma 2x2 (4:2:0) on table 0, chroma on table 1.
  const Bytes sof = {8, 0, 240, 1, 64, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
  EXPECT_EQ(*pic.Find(0xc0), sof);
  // Q 50 gives the standard tables themselves, in zig-zag order.
  const Bytes& dqt = *pic.Find(0xdb);
  // Each table is one byte of precision and table number followed by 64 values, so the second
  // begins at index 65 and index 64 is the last luma value.
  ASSERT_EQ(dqt.size(), 2u * 65);
  EXPECT_EQ(Bytes(dqt.begin(), dqt.begin() + 9), (Bytes{0x00, 16, 11, 12, 14, 12, 10, 16, 14}));
  EXPECT_EQ(dqt[64], 99);
  EXPECT_EQ(Bytes(dqt.begin() + 65, dqt.begin() + 74),
            (Bytes{0x01, 17, 18, 18, 24, 21, 24, 47, 26}));
  // Four standard Huffman tables: DC and AC of luma and chroma.
  const Bytes& dht = *pic.Find(0xc4);
  // Each table has one class and number byte, 16 code counts, then its values: 12 for DC, 162 for
  // AC. The total is 68 + 24 + 324 = 416, and the tables begin at 0, 29, 208 and 237.
  ASSERT_EQ(dht.size(), 4u * 17 + 2 * 12 + 2 * 162);
  EXPECT_EQ(dht[0], 0x00);
  EXPECT_EQ(dht[17 + 12], 0x10);
  EXPECT_EQ(dht[17 + 12 + 17 + 162], 0x01);
  EXPECT_EQ(dht[2 * (17 + 12) + 17 + 162], 0x11);
  const Bytes sos = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  EXPECT_EQ(*pic.Find(0xda), sos);

  // The scale of other Q values, seen on the first luma value (16), kept within 1..255.
  struct Case {
    uint8_t q, luma0;
  };
  // Below 50 the scale is 5000 / Q percent, from 50 on it is 200 - 2Q. Q 10 gives 500%, so 16
  // becomes 80; Q 75 gives 50%, so 8. Q 1 would give 800 and is cut to 255; Q 99 gives 2%, which
  // rounds to 0 and is raised to 1.
  for (const Case& c : std::vector<Case>{{1, 255}, {10, 80}, {75, 8}, {99, 1}}) {
    Picture p = DecodeOne(d, 2, Concat({Header(0, 1, c.q), kScan}));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ((*p.Find(0xdb))[1], c.luma0) << "Q " << int{c.q};
  }
}

TEST(RtpMjpegDecoder, FollowsTypeAndRestartMarkers) {
  struct Case {
    uint8_t type;
    uint16_t restart_interval;
    uint8_t luma_sampling;
  };
  // Types 64 and 65 are types 0 and 1 with a restart header. The interval 300 (0x012c) needs both
  // of its bytes, and the last case has the header but interval 0, which must produce no DRI
  // segment.
  for (const Case& c : std::vector<Case>{
           {0, 0, 0x21}, {1, 0, 0x22}, {64, 8, 0x21}, {65, 300, 0x22}, {65, 0, 0x22}}) {
    auto d = NewDecoder();
    Bytes payload = Header(0, c.type, 80);
    if (c.type >= 64) {
      // The interval, then a restart count field with all bits set. These four bytes sit between
      // the main header and the scan, so if they were not removed the scan comparison below would
      // fail.
      Bytes restart = {static_cast<uint8_t>(c.restart_interval >> 8),
                       static_cast<uint8_t>(c.restart_interval), 0xff, 0xff};
      payload = Concat({payload, restart});
    }
    Picture pic = DecodeOne(d, 1, Concat({payload, kScan}));
    ASSERT_TRUE(pic.ok) << int{c.type};
    // Index 7 is the luma sampling byte: precision, height, width and component count fill 0 to 5,
    // and the first component's id is at 6.
    EXPECT_EQ((*pic.Find(0xc0))[7], c.luma_sampling) << int{c.type};
    const Bytes* dri = pic.Find(0xdd);
    if (c.restart_interval == 0) {
      EXPECT_EQ(dri, nullptr) << int{c.type};
    } else {
      ASSERT_NE(dri, nullptr) << int{c.type};
      EXPECT_EQ(*dri, (Bytes{static_cast<uint8_t>(c.restart_interval >> 8),
                             static_cast<uint8_t>(c.restart_interval)}));
    }
    EXPECT_EQ(pic.scan, kScan) << int{c.type};
  }
}

TEST(RtpMjpegDecoder, UsesInBandQuantisationTables) {
  // The 128 bytes of luma16 are as long as luma and chroma together. Only the precision byte tells
  // one 16-bit table from two 8-bit ones.
  Bytes luma(64, 3), chroma(64, 7), luma16(128, 1);
  auto d = NewDecoder();
  Picture pic =
      DecodeOne(d, 1, Concat({Header(0, 1, 255), QuantHeader(0, Concat({luma, chroma})), kScan}));
  ASSERT_TRUE(pic.ok);
  EXPECT_EQ(*pic.Find(0xdb), Concat({{0x00}, luma, {0x01}, chroma}));
  EXPECT_EQ(pic.scan, kScan);

  // A 16-bit table needs the extended process (SOF1); one table serves every component.
  pic = DecodeOne(d, 2, Concat({Header(0, 1, 255), QuantHeader(1, luma16), kScan}));
  ASSERT_TRUE(pic.ok);
  EXPECT_EQ(*pic.Find(0xdb), Concat({{0x10}, luma16}));
  ASSERT_NE(pic.Find(0xc1), nullptr);
  EXPECT_EQ(pic.Find(0xc0), nullptr);
  // Components take three bytes each from index 6, so 11 is the table number of the second one.
  EXPECT_EQ((*pic.Find(0xc1))[11], 0);  // chroma table

  // Tables of a static Q may be left out of later frames; Q 255 and another Q may not.
  pic = DecodeOne(d, 3, Concat({Header(0, 1, 200), QuantHeader(0, Concat({chroma, luma})), kScan}));
  ASSERT_TRUE(pic.ok);
  pic = DecodeOne(d, 4, Concat({Header(0, 1, 200), QuantHeader(0, {}), kScan}));
  ASSERT_TRUE(pic.ok);
  EXPECT_EQ(*pic.Find(0xdb), Concat({{0x00}, chroma, {0x01}, luma}));
  EXPECT_FALSE(
      d.Decode(MakePacket(5, true, Concat({Header(0, 1, 201), QuantHeader(0, {})}))).has_value());
  EXPECT_FALSE(
      d.Decode(MakePacket(6, true, Concat({Header(0, 1, 255), QuantHeader(0, {})}))).has_value());
}

TEST(RtpMjpegDecoder, RefusesMalformedPayloads) {
  // With a claimed length of 129, these 128 bytes fall exactly one short.
  const Bytes tables(128, 9);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"header cut", Bytes(7, 0)},
      {"type 2", Concat({Header(0, 2, 50), kScan})},
      {"type 66", Concat({Header(0, 66, 50), {0, 0, 0, 0}, kScan})},
      {"dynamic type", Concat({Header(0, 128, 50), kScan})},
      {"Q 0", Concat({Header(0, 1, 0), kScan})},
      {"reserved Q", Concat({Header(0, 1, 100), kScan})},
      {"no width", Concat({Header(0, 1, 50, 0, 48), kScan})},
      {"no height", Concat({Header(0, 1, 50, 64, 0), kScan})},
      {"restart header cut", Concat({Header(0, 64, 50), {0, 8, 0xff}})},
      {"table header cut", Concat({Header(0, 1, 255), {0, 0, 0}})},
      {"tables past the payload", Concat({Header(0, 1, 255), {0, 0, 0, 129}, tables})},
      {"table cut", Concat({Header(0, 1, 255), QuantHeader(0, Bytes(100, 1))})},
      {"three tables", Concat({Header(0, 1, 255), QuantHeader(0, Bytes(192, 1))})},
  };
  // A new decoder for each case keeps state from one payload out of the next. The two sentinel
  // errors must not appear, because they report a normal wait or skip and not a bad payload.
  for (const auto& [name, payload] : cases) {
    auto d = NewDecoder();
    auto got = d.Decode(MakePacket(1, true, payload));
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_FALSE(errors::Is(got.error(), ErrMorePacketsNeeded)) << name;
    EXPECT_FALSE(errors::Is(got.error(), ErrNonStartingPacketAndNoPrevious)) << name;
  }
}

// Each offset must equal the number of bytes collected so far: 0, then 4, then 4 + 2 = 6. The
// marker on the last fragment ends the picture.
TEST(RtpMjpegDecoder, CollectsFragmentsByOffset) {
  Bytes first = {1, 2, 3, 4}, second = {5, 6}, third = {7};
  auto d = NewDecoder();
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(1, false, Concat({Header(0, 1, 50), first}))),
                         ErrMorePacketsNeeded));
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(2, false, Concat({Header(4, 1, 50), second}))),
                         ErrMorePacketsNeeded));
  Picture pic = DecodeOne(d, 3, Concat({Header(6, 1, 50), third}));
  ASSERT_TRUE(pic.ok);
  EXPECT_EQ(pic.scan, (Bytes{1, 2, 3, 4, 5, 6, 7}));

  // Without the first fragment, after a lost packet, at an offset that leaves a hole.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(4, true, Concat({Header(4, 1, 50), second}))),
                         ErrNonStartingPacketAndNoPrevious));
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(5, false, Concat({Header(0, 1, 50), first}))),
                         ErrMorePacketsNeeded));
  // Number 6 is missing. The loss drops the picture, so this reads as a fragment without a start
  // and not as a wrong offset.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(7, true, Concat({Header(6, 1, 50), third}))),
                         ErrNonStartingPacketAndNoPrevious));
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(8, false, Concat({Header(0, 1, 50), first}))),
                         ErrMorePacketsNeeded));
  // Four bytes are collected, so offset 5 leaves a hole of one byte. No packet was lost here,
  // which makes it an error of its own.
  auto hole = d.Decode(MakePacket(9, true, Concat({Header(5, 1, 50), second})));
  ASSERT_FALSE(hole.has_value());
  EXPECT_FALSE(errors::Is(hole.error(), ErrMorePacketsNeeded));
  // Follows packet 9 without a gap, so the refusal shows that the hole dropped the collected
  // picture.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(10, true, Concat({Header(6, 1, 50), third}))),
                         ErrNonStartingPacketAndNoPrevious));
  // A new first fragment replaces an unfinished frame.
  EXPECT_TRUE(errors::Is(d.Decode(MakePacket(11, false, Concat({Header(0, 1, 50), first}))),
                         ErrMorePacketsNeeded));
  pic = DecodeOne(d, 12, Concat({Header(0, 1, 50), third}));
  ASSERT_TRUE(pic.ok);
  EXPECT_EQ(pic.scan, third);
}

// GStreamer's JPEG encoder and payloader: every rebuilt picture decodes (ffmpeg) to exactly the
// pixels of the picture sent, at its size, for 4:2:0 and 4:2:2.
TEST(RtpMjpegDecoder, DecodesRealPayloader) {
  if (!depack_test::HaveGstreamer({"rtpjpegpay", "jpegenc"}) ||
      !platform::process::LookPath("ffmpeg") || !platform::process::LookPath("ffprobe")) {
    GTEST_SKIP() << "GStreamer payloader or ffmpeg is not installed";
  }
  // An empty string stands for any failure to run ffmpeg; the size check on the sent picture keeps
  // two failures from comparing equal.
  auto pixels = [](const std::string& path) -> std::string {
    auto out = platform::process::Run(
        {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
        std::chrono::seconds(30));
    if (!out || !out->status.Success()) return "";
    return out->out;
  };
  for (std::string format : {"I420", "Y42B"}) {
    testing::TempDir dir;
    auto d = NewDecoder();
    std::vector<Bytes> pictures;
    // A fatal assertion inside the helper only leaves the helper, so the wrapper is needed to stop
    // this test too.
    ASSERT_NO_FATAL_FAILURE(depack_test::PayloadAndDecode(
        d,
        depack_test::TeePipeline(
            {"videotestsrc", "num-buffers=2", "!",
             "video/x-raw,format=" + format + ",width=320,height=240", "!", "jpegenc"},
            dir.Sub("sent%d.jpg"), {"rtpjpegpay", "mtu=1000"}, "multifilesink"),
        pictures));
    ASSERT_EQ(pictures.size(), 2u) << format;
    for (size_t i = 0; i < pictures.size(); ++i) {
      std::string rebuilt = dir.Sub("rebuilt" + std::to_string(i) + ".jpg");
      testing::WriteFile(rebuilt, std::string(pictures[i].begin(), pictures[i].end()));
      auto probe = platform::process::Run({"ffprobe", "-v", "error", "-show_entries",
                                           "stream=width,height", "-of", "csv=p=0", rebuilt},
                                          std::chrono::seconds(30));
      ASSERT_TRUE(probe.has_value());
      EXPECT_EQ(probe->out, "320,240\n") << format << " " << i;
      std::string got = pixels(rebuilt);
      std::string want = pixels(dir.Sub("sent" + std::to_string(i) + ".jpg"));
      ASSERT_EQ(want.size(), 320u * 240 * 3) << format << " " << i;
      // A plain comparison keeps a mismatch from printing two buffers of 230400 bytes. Pixels are
      // compared and not files, since the rebuilt headers need not match the sent ones byte for
      // byte.
      EXPECT_TRUE(got == want) << format << " picture " << i << " differs";
    }
  }
}

}  // namespace
}  // namespace tamblo::platform::rtsp
