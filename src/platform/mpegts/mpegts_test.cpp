/*
 * Runs the transport stream writer against an in-memory sink and reads the packets back with a
 * small demuxer. Output collects what the writer hands over, Demux sorts it into PES packets and
 * table sections per PID, and the tests compare these with what went in. Demux reports trouble in
 * its error string instead of failing the test itself, so a caller must check that the string is
 * empty before relying on the rest. It expects a table section to fit in one packet and is no
 * general reader.
 */
#include "platform/mpegts/mpegts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tamblo::platform::mpegts {
namespace {

// A minimal reader of the writer's output: checks the packet framing and continuity and
// collects each PID's PES packets and tables.
struct Demuxed {
  struct PES {
    uint8_t stream_id = 0;
    std::optional<int64_t> pts, dts;
    bool random_access = false;
    std::optional<int64_t> pcr;
    Bytes payload;
    size_t declared_length = 0;  // PES_packet_length
  };
  std::map<uint16_t, std::vector<PES>> pes;
  std::vector<uint16_t> order;  // PID of every packet
  std::map<uint16_t, Bytes> last_section;
  // Empty while nothing is wrong; a later problem overwrites an earlier one.
  std::string error;
};

// Joins 33 bits spread over five bytes as 3 + 8 + 7 + 8 + 7, dropping the marker bit at the end of
// bytes 0, 2 and 4. For 12600 the last two bytes are 98 and 113: (98 << 7) + (113 >> 1) = 12544 +
// 56.
int64_t ReadTimestamp(const uint8_t* p) {
  return (int64_t{(p[0] >> 1) & 0x07} << 30) | (int64_t{p[1]} << 22) |
         (int64_t{(p[2] >> 1) & 0x7F} << 15) | (int64_t{p[3]} << 7) | (p[4] >> 1);
}

Demuxed Demux(const Bytes& ts) {
  Demuxed d;
  if (ts.size() % kPacketSize != 0) {
    d.error = "not whole packets";
    return d;
  }
  std::map<uint16_t, int> continuity;
  std::map<uint16_t, Bytes> pending;
  std::map<uint16_t, Demuxed::PES> current;
  // Closes the PES packet being gathered on a PID. An unbounded packet does not say where it ends,
  // so this runs when the next one starts on that PID or the input is over.
  auto finish = [&](uint16_t pid) {
    if (!current.count(pid)) return;
    Demuxed::PES pes = current[pid];
    Bytes& data = pending[pid];
    if (data.size() < 9 || data[0] != 0 || data[1] != 0 || data[2] != 1) {
      d.error = "bad PES start";
      return;
    }
    pes.stream_id = data[3];
    pes.declared_length = (size_t{data[4]} << 8) | data[5];
    const uint8_t flags = data[7];
    const size_t header_length = data[8];
    if (flags & 0x80) pes.pts = ReadTimestamp(&data[9]);
    if (flags & 0x40) pes.dts = ReadTimestamp(&data[14]);
    // header_length counts the optional bytes after the fixed 9, so the payload starts at 14 with
    // a PTS alone and at 19 with a DTS too.
    pes.payload.assign(data.begin() + 9 + static_cast<std::ptrdiff_t>(header_length), data.end());
    // The length field counts what follows its own last byte, hence the 6. Zero means unbounded
    // and leaves nothing to compare.
    if (pes.declared_length != 0 && pes.declared_length != data.size() - 6) {
      d.error = "PES length mismatch";
    }
    d.pes[pid].push_back(std::move(pes));
    current.erase(pid);
    data.clear();
  };
  for (size_t off = 0; off < ts.size(); off += kPacketSize) {
    const uint8_t* p = &ts[off];
    if (p[0] != 0x47) {
      d.error = "sync byte";
      return d;
    }
    const bool start = p[1] & 0x40;
    const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    const int cc = p[3] & 0x0F;
    d.order.push_back(pid);
    // The counter is 4 bits wide, so 15 is followed by 0. The first packet seen on a PID sets the
    // starting point.
    if (continuity.count(pid) && cc != ((continuity[pid] + 1) & 0x0F)) d.error = "continuity";
    continuity[pid] = cc;
    size_t pos = 4;
    bool random_access = false;
    std::optional<int64_t> pcr;
    if (p[3] & 0x20) {
      const size_t len = p[4];
      // A length of 0 is a lone stuffing byte with no flags after it, so p[5] may be read as flags
      // only when len is positive.
      if (len > 0) {
        random_access = p[5] & 0x40;
        if (p[5] & 0x10) {
          // Takes the 33-bit base of the clock, in 90 kHz units like the timestamps, and ignores
          // its extension.
          pcr = (int64_t{p[6]} << 25) | (int64_t{p[7]} << 17) | (int64_t{p[8]} << 9) |
                (int64_t{p[9]} << 1) | (p[10] >> 7);
        }
      }
      pos = 5 + len;
    }
    if (pos > kPacketSize) {
      d.error = "adaptation field too long";
      return d;
    }
    if (pid == 0 || pid == kPMTPID) {
      // The byte at pos is the pointer field, the number of bytes to skip before the section
      // begins.
      const size_t section_start = pos + 1 + p[pos];
      const size_t length = ((p[section_start + 1] & 0x0F) << 8) | p[section_start + 2];
      Bytes section(p + section_start, p + section_start + 3 + length);
      // A CRC run over a section together with its own stored CRC gives 0 when the section is
      // intact.
      if (CRC32(section) != 0) d.error = "CRC";
      d.last_section[pid] = section;
      continue;
    }
    if (start) {
      finish(pid);
      current[pid] = Demuxed::PES{};
      current[pid].random_access = random_access;
      current[pid].pcr = pcr;
    }
    pending[pid].insert(pending[pid].end(), p + pos, p + kPacketSize);
  }
  // finish looks up keys that are already in pending, so the map does not grow while it is being
  // walked.
  for (auto& [pid, unused] : pending) finish(pid);
  return d;
}

struct Output {
  Bytes bytes;
  int writes = 0;
  // The returned function keeps this, so the Output must outlive the writer and must not be moved.
  Sink sink() {
    return [this](ByteView b) {
      bytes.insert(bytes.end(), b.begin(), b.end());
      ++writes;
      return OkStatus();
    };
  }
};

// Steps of 7 go through all 256 byte values before repeating, so lost or shifted data shows.
// Dropping a full 184-byte packet payload, for example, moves the pattern by 184 * 7 mod 256 = 8.
Bytes Filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

TEST(MpegtsTest, CRC32OfTheCheckString) {
  const std::string check = "123456789";
  EXPECT_EQ(CRC32(ByteView(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
            0x0376E6E7u);
}

TEST(MpegtsTest, H264KeyFrameWithTablesPCRAndTimestamps) {
  Output out;
  // Audio comes first on purpose: a clock simply placed on track 0 would be missing from PID 257.
  Writer w(out.sink(), {{.type = CodecType::kMPEG4Audio, .audio_specific_config = {0x11, 0x90}},
                        {.type = CodecType::kH264}});
  EXPECT_EQ(w.PID(0), 256);
  EXPECT_EQ(w.PID(1), 257);
  const Bytes sps = {0x67, 0x42, 0x00, 0x1E}, idr = Filled(1000, 0x65);
  const Bytes au[] = {sps, idr};
  ASSERT_TRUE(w.WriteH26x(1, 9000 + 3600, 9000, true, au));
  // The tables and the key frame reach the sink together.
  EXPECT_EQ(out.writes, 1);

  Demuxed d = Demux(out.bytes);
  ASSERT_EQ(d.error, "");
  ASSERT_GE(d.order.size(), 3u);
  EXPECT_EQ(d.order[0], 0);
  EXPECT_EQ(d.order[1], kPMTPID);
  ASSERT_EQ(d.pes[257].size(), 1u);
  const auto& pes = d.pes[257][0];
  EXPECT_EQ(pes.stream_id, 0xE0);
  EXPECT_EQ(pes.pts, 12600);
  EXPECT_EQ(pes.dts, 9000);
  // The clock equals the decoding time, 9000, not the presentation time, 12600.
  EXPECT_EQ(pes.pcr, 9000);  // the video track carries the clock
  EXPECT_TRUE(pes.random_access);
  // The unit starts with an SPS, so the writer adds a delimiter: NAL unit type 9, then 0xF0, which
  // is picture type 7 and the stop bit.
  Bytes want = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1};
  want.insert(want.end(), sps.begin(), sps.end());
  want.insert(want.end(), {0, 0, 0, 1});
  want.insert(want.end(), idr.begin(), idr.end());
  EXPECT_EQ(pes.payload, want);

  // PMT: PCR PID 257; AAC on 256 (0x0F), H.264 on 257 (0x1B).
  const Bytes& pmt = d.last_section[kPMTPID];
  // Stream entries begin at byte 12 and take 5 bytes each when there are no descriptors, so the
  // types are at 12 and 17 and two entries end at 22.
  ASSERT_GE(pmt.size(), 22u);
  EXPECT_EQ(((pmt[8] & 0x1F) << 8) | pmt[9], 257);
  EXPECT_EQ(pmt[12], 0x0F);
  EXPECT_EQ(pmt[17], 0x1B);
}

// A packet has 184 bytes after its header. A PES header with just a PTS takes 14, so 170 bytes
// fill one audio packet exactly. On the clock track an adaptation field with the clock takes 8
// more, which makes the exact fits 162 and 162 + 184 = 346.
TEST(MpegtsTest, EveryPayloadSizeReassemblesExactly) {
  // Sizes around the points where the last packet needs 0, 1, 2 or more bytes of stuffing.
  for (size_t size : {0u,   1u,   150u, 162u, 163u, 164u, 165u, 166u, 170u, 171u,  172u,  173u,
                      174u, 175u, 176u, 346u, 347u, 348u, 349u, 350u, 351u, 5000u, 70000u}) {
    SCOPED_TRACE(size);
    for (bool random_access : {false, true}) {
      Output out;
      Writer w(out.sink(), {{.type = CodecType::kMPEG1Audio}, {.type = CodecType::kMPEG4Video}});
      const Bytes frame = Filled(size, 3);
      const Bytes frames[] = {frame};
      ASSERT_TRUE(w.WriteMPEG1Audio(0, 1234, frames));  // not the clock track, no adaptation
      ASSERT_TRUE(w.WriteVideoFrame(1, 5678, random_access, frame));
      Demuxed d = Demux(out.bytes);
      ASSERT_EQ(d.error, "");
      ASSERT_EQ(d.pes[256].size(), 1u);
      ASSERT_EQ(d.pes[257].size(), 1u);
      // At 70000 bytes the length would be 70008, too much for 16 bits, so Demux accepts that
      // audio packet only if its length field is 0.
      EXPECT_EQ(d.pes[256][0].payload, frame);
      EXPECT_EQ(d.pes[256][0].pts, 1234);
      EXPECT_FALSE(d.pes[256][0].dts);
      EXPECT_EQ(d.pes[256][0].stream_id, 0xC0);
      EXPECT_EQ(d.pes[257][0].payload, frame);
      EXPECT_EQ(d.pes[257][0].declared_length, 0u);  // video: unbounded
    }
  }
}

TEST(MpegtsTest, TablesBeforeKeyFramesAndOnRequestContinuityRunsOn) {
  Output out;
  Writer w(out.sink(), {{.type = CodecType::kH265}, {.type = CodecType::kAC3}});
  const Bytes frame = Filled(300, 1);
  const Bytes au[] = {Bytes{0x26, 0x01, 0xAA}};  // IDR_W_RADL
  const Bytes p_au[] = {Bytes{0x02, 0x01, 0xBB}};
  ASSERT_TRUE(w.WriteH26x(0, 0, 0, true, au));
  ASSERT_TRUE(w.WriteH26x(0, 3600, 3600, false, p_au));
  ASSERT_TRUE(w.WriteAC3(1, 3600, frame));
  w.RequestTables();
  ASSERT_TRUE(w.WriteAC3(1, 7200, frame));
  ASSERT_TRUE(w.WriteH26x(0, 7200, 7200, true, au));
  Demuxed d = Demux(out.bytes);
  ASSERT_EQ(d.error, "");  // counters continue across all writes
  int tables = 0;
  for (uint16_t pid : d.order) tables += pid == 0;
  // One set comes with the first write, which is also a key frame but gets no second set, one with
  // the request and one with the last key frame.
  EXPECT_EQ(tables, 3);
  ASSERT_EQ(d.pes[256].size(), 3u);
  // H.265 access unit delimiter put in front.
  EXPECT_EQ(Bytes(d.pes[256][0].payload.begin(), d.pes[256][0].payload.begin() + 7),
            (Bytes{0, 0, 0, 1, 0x46, 0x01, 0x50}));
  EXPECT_FALSE(d.pes[256][1].random_access);
  // 0xBD is private stream 1, used here for AC-3.
  EXPECT_EQ(d.pes[257][0].stream_id, 0xBD);
  EXPECT_EQ(d.pes[257][1].payload, frame);
}

TEST(MpegtsTest, OpusAndAACFraming) {
  Output out;
  Writer w(out.sink(), {{.type = CodecType::kOpus, .channel_count = 2},
                        {.type = CodecType::kMPEG4Audio, .audio_specific_config = {0x11, 0x90}}});
  const Bytes small = Filled(10, 1), big = Filled(300, 2);
  const Bytes packets[] = {small, big};
  ASSERT_TRUE(w.WriteOpus(0, 100, packets));
  const Bytes aus[] = {Filled(100, 5)};
  ASSERT_TRUE(w.WriteMPEG4Audio(1, 200, aus));
  Demuxed d = Demux(out.bytes);
  ASSERT_EQ(d.error, "");
  // After the two fixed bytes the size is written as a run of 255s and a remainder: 10 is the
  // single byte 10, and 300 is 0xFF then 45.
  Bytes want = {0x7F, 0xE0, 10};
  want.insert(want.end(), small.begin(), small.end());
  want.insert(want.end(), {0x7F, 0xE0, 0xFF, 45});
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(d.pes[256][0].payload, want);
  // The frame length includes the header: 100 + 7 = 107. Its upper bits give 107 >> 3 = 0x0D, and
  // the low three, 3, lead the next byte: 3 << 5 | 0x1F = 0x7F.
  EXPECT_EQ(Bytes(d.pes[257][0].payload.begin(), d.pes[257][0].payload.begin() + 7),
            (Bytes{0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC}));
  // Opus registration and extension descriptors in the PMT.
  const Bytes& pmt = d.last_section[kPMTPID];
  const Bytes opus = {0x05, 0x04, 'O', 'p', 'u', 's', 0x7F, 0x02, 0x80, 0x02};
  // Searching the whole section keeps the check independent of where the descriptors sit, but they
  // must be adjacent and in this order.
  EXPECT_NE(std::search(pmt.begin(), pmt.end(), opus.begin(), opus.end()), pmt.end());
}

TEST(MpegtsTest, ADTSRefusesWhatItCannotCarry) {
  struct Case {
    Bytes config;
    size_t size;
    bool ok;
  };
  // The size limit is tested at its edge: 8185 + 7 header bytes = 8192, one more than 13 bits can
  // hold. The object type is the top five bits of the first byte, so 0x29 gives 5.
  const Case cases[] = {
      {{0x11, 0x90}, 100, true},    // AAC LC, 48 kHz, stereo
      {{0x12, 0x08}, 100, true},    // AAC LC, 44.1 kHz, mono
      {{0x11, 0x90}, 8185, false},  // frame longer than 13 bits
      {{0x11, 0x80}, 100, false},   // channel configuration 0
      {{0x29, 0x90}, 100, false},   // object type 5 (SBR)
      {{0x11}, 100, false},         // truncated
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ADTSHeader(c.config, c.size).has_value(), c.ok) << int(c.config[0]);
  }
}

TEST(MpegtsTest, WrongTrackOrCodecFails) {
  Output out;
  Writer w(out.sink(), {{.type = CodecType::kAC3}});
  const Bytes au[] = {Bytes{0x65}};
  EXPECT_FALSE(w.WriteH26x(0, 0, 0, true, au));
  // Index 1 is one past the only track.
  EXPECT_FALSE(w.WriteAC3(1, 0, Bytes{1}));
  // Refused calls must send nothing, not even the tables that are due before the first packet.
  EXPECT_EQ(out.writes, 0);
}

TEST(MpegtsTest, SinkErrorIsReturned) {
  Writer w([](ByteView) -> Status { return errors::New("no space left on device"); },
           {{.type = CodecType::kAC3}});
  auto st = w.WriteAC3(0, 0, Bytes{1, 2, 3});
  ASSERT_FALSE(st);
  // The sink's message must come back unchanged, so a caller can tell why writing stopped.
  EXPECT_EQ(st.error().message(), "no space left on device");
}

}  // namespace
}  // namespace tamblo::platform::mpegts
