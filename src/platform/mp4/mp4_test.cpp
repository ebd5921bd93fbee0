/*
 * Checks the fragmented MP4 encoders by reading their output back with a small box reader of its
 * own. Parse turns a buffer into a tree of Box records, Find picks one by path, and U32 reads
 * big-endian fields at fixed distances from a box's offset. A Box holds no bytes, so its offsets
 * make sense only with the buffer it was parsed from, and pointers from Find last as long as the
 * tree. The fragment and sample tests also produce the same bytes in two ways and compare them.
 */
#include "platform/mp4/mp4.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tamblo::platform::mp4 {
namespace {

// An independent reader of the box tree, for checking what the encoders wrote.
struct Box {
  std::string type;
  size_t offset = 0;  // of the box header within the buffer
  size_t size = 0;
  std::vector<Box> children;
};

// There is no bounds check, so at + 3 must lie inside b. Bytes are widened before the shift
// because a byte promoted to int could overflow when shifted by 24.
uint32_t U32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Bytes to skip, after the 8-byte header, before the children of a container box.
std::optional<size_t> ChildrenAt(const std::string& type) {
  // The skip covers a box's fixed fields: 8 for stsd and dref (version and flags, then a count),
  // 78 for a video sample entry (8 common bytes plus 70) and 28 for an audio one (8 plus 20). A
  // container missing from this table is treated as a leaf, so its children go unseen.
  static const std::map<std::string, size_t> kContainers = {
      {"moov", 0},  {"trak", 0},  {"mdia", 0},  {"minf", 0}, {"dinf", 0}, {"stbl", 0},
      {"mvex", 0},  {"moof", 0},  {"traf", 0},  {"stsd", 8}, {"dref", 8}, {"avc1", 78},
      {"hvc1", 78}, {"mp4a", 28}, {"Opus", 28}, {"ipcm", 28}};
  auto it = kContainers.find(type);
  if (it == kContainers.end()) return std::nullopt;
  return it->second;
}

// Reads the sibling boxes in [from, to) and recurses into known containers, keeping offsets
// relative to the whole buffer. Children must fill their parent exactly: the closing from == to
// check catches stray bytes. The special box sizes 0 and 1 count as errors here.
std::vector<Box> Parse(const Bytes& b, size_t from, size_t to) {
  std::vector<Box> out;
  while (from + 8 <= to) {
    Box box;
    box.offset = from;
    box.size = U32(b, from);
    box.type = std::string(b.begin() + from + 4, b.begin() + from + 8);
    EXPECT_GE(box.size, 8u) << box.type;
    EXPECT_LE(from + box.size, to) << box.type;
    // EXPECT only records a failure, so this return is what keeps the reader inside the enclosing
    // box.
    if (box.size < 8 || from + box.size > to) return out;
    // Presence is tested, not the number: moov yields 0 and still counts as a container.
    if (auto skip = ChildrenAt(box.type))
      box.children = Parse(b, from + 8 + *skip, from + box.size);
    out.push_back(std::move(box));
    from += box.size == 0 ? to : out.back().size;
  }
  EXPECT_EQ(from, to);
  return out;
}

std::vector<std::string> Types(const std::vector<Box>& boxes) {
  std::vector<std::string> t;
  for (const Box& b : boxes) t.push_back(b.type);
  return t;
}

// Follows the first box of each type and never goes back to a later sibling: "moov/trak/mdia"
// looks in the first trak alone and gives nullptr if that one has no mdia.
const Box* Find(const std::vector<Box>& boxes, const std::string& path) {
  const size_t slash = path.find('/');
  const std::string head = path.substr(0, slash);
  for (const Box& b : boxes) {
    if (b.type != head) continue;
    if (slash == std::string::npos) return &b;
    return Find(b.children, path.substr(slash + 1));
  }
  return nullptr;
}

// The default H.264 parameter sets of the recorder (1920 x 1080).
const Bytes kSPS = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00, 0x00,
                    0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};
const Bytes kPPS = {0x08, 0x06, 0x07, 0x08};

TEST(EncodeInitTest, LayoutOfEveryTrack) {
  const InitTrack h264{1, 90000, CodecH264{kSPS, kPPS}};
  // In bits the configuration is 00010 0011 0010 000: object type 2 (AAC LC), frequency index 3
  // (48000 Hz) and 2 channels, matching the two fields after it.
  const InitTrack aac{2, 48000, CodecMPEG4Audio{{0x11, 0x90}, 48000, 2}};
  const InitTrack opus{3, 48000, CodecOpus{2}};
  const InitTrack pcm{4, 8000, CodecLPCM{false, 16, 8000, 1}};
  const InitTrack* tracks[] = {&h264, &aac, &opus, &pcm};
  auto init = EncodeInit(tracks);
  ASSERT_TRUE(init) << init.error();
  const auto boxes = Parse(*init, 0, init->size());
  ASSERT_EQ(Types(boxes), (std::vector<std::string>{"ftyp", "moov"}));
  EXPECT_EQ(Types(boxes[1].children),
            (std::vector<std::string>{"mvhd", "trak", "trak", "trak", "trak", "mvex"}));

  const Box* mvhd = Find(boxes, "moov/mvhd");
  ASSERT_EQ(mvhd->size, 8 + MovieHeader::kBodySize);
  // The view runs on to the end of the segment, which is fine because Decode refuses short bodies,
  // not long ones.
  auto header = MovieHeader::Decode(ByteView(*init).subspan(mvhd->offset + 8));
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->time_scale, 1000u);
  EXPECT_EQ(header->duration, 0u);
  EXPECT_EQ(header->next_track_id, 5u);

  const char* entries[] = {"avc1", "mp4a", "Opus", "ipcm"};
  const char* configs[] = {"avcC", "esds", "dOps", "pcmC"};
  const char* handlers[] = {"vide", "soun", "soun", "soun"};
  const uint32_t scales[] = {90000, 48000, 48000, 8000};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(entries[i]);
    const Box& trak = boxes[1].children[1 + i];
    const Box* tkhd = Find(trak.children, "tkhd");
    ASSERT_NE(tkhd, nullptr);
    // Before the ID come 8 header bytes, 4 of version and flags and two 4-byte times: 8 + 4 + 4 +
    // 4 = 20. The time scale in mdhd sits at the same distance.
    EXPECT_EQ(U32(*init, tkhd->offset + 20), i + 1);  // track_ID
    const Box* mdhd = Find(trak.children, "mdia/mdhd");
    EXPECT_EQ(U32(*init, mdhd->offset + 20), scales[i]);
    const Box* hdlr = Find(trak.children, "mdia/hdlr");
    EXPECT_EQ(std::string(init->begin() + hdlr->offset + 16, init->begin() + hdlr->offset + 20),
              handlers[i]);
    const Box* stsd = Find(trak.children, "mdia/minf/stbl/stsd");
    ASSERT_NE(stsd, nullptr);
    ASSERT_EQ(Types(stsd->children), std::vector<std::string>{entries[i]});
    EXPECT_EQ(Types(stsd->children[0].children), std::vector<std::string>{configs[i]});
  }
  // The picture size comes from the SPS.
  const Box* avc1 = Find(boxes, "moov/trak/mdia/minf/stbl/stsd/avc1");
  // Width and height are adjacent 16-bit fields, so one 32-bit read covers both, width in the
  // upper half.
  EXPECT_EQ(U32(*init, avc1->offset + 32), 1920u << 16 | 1080u);
  const Box* avcc = &avc1->children[0];
  EXPECT_EQ((*init)[avcc->offset + 9], 0x42);   // profile
  EXPECT_EQ((*init)[avcc->offset + 12], 0xFF);  // 4-byte lengths
  const Box* mvex = Find(boxes, "moov/mvex");
  EXPECT_EQ(Types(mvex->children), (std::vector<std::string>{"trex", "trex", "trex", "trex"}));
}

TEST(EncodeInitTest, RefusesWhatItCannotDescribe) {
  struct Case {
    std::string name;
    Codec codec;
  };
  const std::vector<Case> cases = {
      {"SPS over 65535 bytes", CodecH264{[] {
                                           // Keeps the valid start of the SPS and pads it with
                                           // zeros to a size that a 16-bit length cannot express.
                                           Bytes b = kSPS;
                                           b.resize(70000);
                                           return b;
                                         }(),
                                         kPPS}},
      {"empty PPS", CodecH264{kSPS, {}}},
      {"SPS that does not parse", CodecH264{{0x67, 0x42}, kPPS}},
      {"H.265 without VPS", CodecH265{{}, {0x42, 0x01}, {0x44, 0x01}}},
      {"empty AAC config", CodecMPEG4Audio{{}, 48000, 2}},
      {"Opus without channels", CodecOpus{0}},
      {"LPCM of 12 bits", CodecLPCM{false, 12, 8000, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id and time scale are valid in each case, which leaves the codec record as the reason to
    // fail.
    const InitTrack t{1, 90000, c.codec};
    const InitTrack* tracks[] = {&t};
    EXPECT_FALSE(EncodeInit(tracks));
  }
}

TEST(EncodeFragmentTest, OffsetsSizesFlagsAndTimes) {
  std::vector<PartTrack> tracks(2);
  tracks[0].id = 1;
  tracks[0].base_time = 90000ull * 100000;  // past 32 bits
  tracks[0].samples = {{3600, 0, false, {1, 2, 3}}, {3600, -3600, true, {4, 5}}};
  tracks[1].id = 2;
  tracks[1].base_time = 7;
  tracks[1].samples = {{1024, 0, false, {9, 9, 9, 9}}};
  auto frag = EncodeFragment(42, tracks);
  ASSERT_TRUE(frag) << frag.error();
  const auto boxes = Parse(*frag, 0, frag->size());
  ASSERT_EQ(Types(boxes), (std::vector<std::string>{"moof", "mdat"}));
  EXPECT_EQ(Types(boxes[0].children), (std::vector<std::string>{"mfhd", "traf", "traf"}));
  EXPECT_EQ(U32(*frag, Find(boxes, "moof/mfhd")->offset + 12), 42u);
  EXPECT_EQ(boxes[1].size, 8u + 3 + 2 + 4);

  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Box& traf = boxes[0].children[1 + i];
    EXPECT_EQ(Types(traf.children), (std::vector<std::string>{"tfhd", "tfdt", "trun"}));
    EXPECT_EQ(U32(*frag, traf.children[0].offset + 12), tracks[i].id);
    const size_t tfdt = traf.children[1].offset;
    // 9,000,000,000 is 2 * 2^32 + 410,065,408, so a 32-bit time would lose the upper half, 2.
    EXPECT_EQ(uint64_t{U32(*frag, tfdt + 12)} << 32 | U32(*frag, tfdt + 16), tracks[i].base_time);
    const size_t trun = traf.children[2].offset;
    ASSERT_EQ(U32(*frag, trun + 12), tracks[i].samples.size());
    // The first track's data should begin at the moof's size + 8, just past the mdat header, and
    // the second's 3 + 2 = 5 bytes later.
    size_t data = boxes[0].offset + U32(*frag, trun + 16);  // from the start of the moof
    for (size_t k = 0; k < tracks[i].samples.size(); ++k) {
      const Sample& s = tracks[i].samples[k];
      // Entries follow the header, version and flags, count and data offset (20 bytes). Each holds
      // duration, size, flags and composition offset, 4 bytes apiece, so the second starts at trun
      // + 36.
      const size_t entry = trun + 20 + 16 * k;
      EXPECT_EQ(U32(*frag, entry), s.duration);
      ASSERT_EQ(U32(*frag, entry + 4), s.payload.size());
      // 0x10000 is the non-sync flag of a sample; the other flag bits are masked off and stay
      // unchecked.
      EXPECT_EQ(U32(*frag, entry + 8) & 0x10000, s.is_non_sync ? 0x10000u : 0u);
      EXPECT_EQ(static_cast<int32_t>(U32(*frag, entry + 12)), s.pts_offset);
      EXPECT_EQ(Bytes(frag->begin() + data, frag->begin() + data + s.payload.size()), s.payload);
      data += s.payload.size();
    }
  }

  // The header alone, into a buffer that held something else, followed by the payloads.
  Bytes header(500, 0xEE);
  // The 500 old bytes must be replaced, not appended to; the size check below would show
  // leftovers.
  ASSERT_TRUE(EncodeFragmentHeader(42, tracks, header));
  EXPECT_EQ(header.size(), frag->size() - (3 + 2 + 4));
  for (const PartTrack& t : tracks) {
    for (const Sample& s : t.samples)
      header.insert(header.end(), s.payload.begin(), s.payload.end());
  }
  EXPECT_EQ(header, *frag);
}

TEST(MovieHeaderTest, RoundTripAndBadBodies) {
  MovieHeader h;
  h.duration = 6000;
  h.next_track_id = 3;
  const Bytes body = h.Encode();
  ASSERT_EQ(body.size(), MovieHeader::kBodySize);
  auto back = MovieHeader::Decode(body);
  ASSERT_TRUE(back) << back.error();
  // Comparing encoded bytes also covers fields not checked by name, such as rate and volume.
  EXPECT_EQ(back->Encode(), body);
  EXPECT_EQ(back->duration, 6000u);
  EXPECT_FALSE(MovieHeader::Decode(ByteView(body).first(99)));
  Bytes v1 = body;
  // The version is the first byte of the body.
  v1[0] = 1;
  EXPECT_FALSE(MovieHeader::Decode(v1));
}

TEST(SampleTest, AccessUnitsBecomeLengthPrefixedSamples) {
  const std::vector<Bytes> idr = {kSPS, kPPS, {0x65, 0x88, 0x80}};
  auto s = NewH264Sample(idr, 3600);
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->is_non_sync);
  EXPECT_EQ(s->pts_offset, 3600);
  // With a 25-byte SPS and a 4-byte PPS this is 4 + 25 + 4 + 4 + 4 + 3 = 44.
  EXPECT_EQ(s->payload.size(), 4 + kSPS.size() + 4 + kPPS.size() + 4 + 3);
  EXPECT_EQ(U32(s->payload, 0), kSPS.size());
  EXPECT_TRUE(NewH264Sample(std::vector<Bytes>{{0x41, 0x9a}}, 0)->is_non_sync);
  // H.265 keeps the NAL unit type above the lowest bit of the first byte: 0x2a >> 1 = 21 is a
  // random-access picture, while 0x02 >> 1 = 1 is an ordinary trailing one.
  EXPECT_FALSE(NewH265Sample(std::vector<Bytes>{{0x2a, 0x01, 0xaf}}, 0)->is_non_sync);  // CRA
  EXPECT_TRUE(NewH265Sample(std::vector<Bytes>{{0x02, 0x01, 0xd0}}, 0)->is_non_sync);

  // With an owner the sample views the NAL units in place and gives the same bytes.
  auto owner = std::make_shared<std::vector<Bytes>>(idr);
  // The span and the shared pointer must refer to the same vector, since the sample's views point
  // into *owner.
  auto in_place = NewH264Sample(*owner, 3600, owner);
  ASSERT_TRUE(in_place) << in_place.error();
  EXPECT_TRUE(in_place->payload.empty());
  EXPECT_EQ(in_place->owner, owner);
  EXPECT_EQ(in_place->size(), s->payload.size());
  // A byte already in the buffer shows that AppendTo adds at the end instead of replacing.
  Bytes bytes = {0xAA};
  in_place->AppendTo(bytes);
  EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.end()), s->payload);
  PartTrack joined{.id = 1, .samples = {*s}}, viewed{.id = 1, .samples = {*in_place}};
  auto from_view = EncodeFragment(1, std::span(&viewed, 1));
  auto from_copy = EncodeFragment(1, std::span(&joined, 1));
  ASSERT_TRUE(from_view && from_copy);
  EXPECT_EQ(*from_view, *from_copy);
}

}  // namespace
}  // namespace tamblo::platform::mp4
