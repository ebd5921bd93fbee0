/*
 * Exercises the NAL unit framing functions and the BitReader against literal byte strings. The
 * framing tests run tables of inputs or join and split in turn, copying the returned views into
 * owned units for comparison. The bit reader tests first write codes with the BitWriter helper and
 * then read them back in the same order, so the two must agree on every code length. Refused input
 * is checked only for the failure, not for its message.
 */
#include "platform/codecs/nalu.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/codecs/bitreader.h"
#include "platform/codecs/test_bitwriter.h"

namespace tamblo::platform::codecs {
namespace {

// std::span has no equality operator, so the views are copied into vectors that EXPECT_EQ can
// compare and print.
std::vector<Bytes> Owned(const std::vector<ByteView>& views) {
  std::vector<Bytes> out;
  for (ByteView v : views) out.emplace_back(v.begin(), v.end());
  return out;
}

struct AnnexBCase {
  std::string name;
  Bytes stream;
  // An empty list means the split must succeed and yield no units, which is different from an
  // error.
  std::vector<Bytes> want;
};

TEST(SplitAnnexBTest, Framing) {
  const std::vector<AnnexBCase> cases = {
      {"four-byte start codes",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE},
       {{0x67, 0x42}, {0x68, 0xCE}}},
      {"three-byte start codes",
       {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88},
       {{0x09, 0xF0}, {0x65, 0x88}}},
      {"leading zero bytes", {0, 0, 0, 0, 0, 1, 0x65}, {{0x65}}},
      {"trailing zero bytes are not part of the unit",
       {0, 0, 1, 0x65, 0x01, 0, 0, 0, 0},
       {{0x65, 0x01}}},
      {"empty units are left out", {0, 0, 0, 1, 0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1}, {{0x41, 0x9A}}},
      {"emulation-prevented bytes stay inside",
       {0, 0, 1, 0x06, 0, 0, 3, 1, 0x80},
       {{0x06, 0, 0, 3, 1, 0x80}}},
      {"start code alone", {0, 0, 1}, {}},
  };
  for (const auto& c : cases) {
    auto got = SplitAnnexB(c.stream);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(Owned(*got), c.want) << c.name;
  }
}

TEST(SplitAnnexBTest, RefusesStreamWithoutStartCode) {
  // The third stream does hold a start code, but only after a byte of other data; the splitter
  // accepts nothing except zero bytes before the first one.
  for (const Bytes& stream : {Bytes{}, Bytes{0, 0}, Bytes{0x65, 0, 0, 1, 0x65}, Bytes{0, 0, 2}}) {
    EXPECT_FALSE(SplitAnnexB(stream).has_value()) << ::testing::PrintToString(stream);
  }
}

TEST(AnnexBTest, JoinThenSplitGivesTheUnitsBack) {
  // The last unit ends in 00 00 03 on purpose: neither joining nor splitting may treat that 03 as
  // something to remove.
  const std::vector<Bytes> nalus = {{0x67, 0x42, 0x00, 0x1E}, {0x68}, {0x65, 0x00, 0x00, 0x03}};
  const Bytes joined = JoinAnnexB(nalus);
  // Three start codes of 4 bytes plus 4 + 1 + 4 bytes of payload give 21.
  EXPECT_EQ(joined.size(), 4 * 3 + 9u);
  EXPECT_EQ(Bytes(joined.begin(), joined.begin() + 4), (Bytes{0, 0, 0, 1}));
  auto split = SplitAnnexB(joined);
  ASSERT_TRUE(split.has_value()) << split.error();
  EXPECT_EQ(Owned(*split), nalus);
}

TEST(AVCCTest, SplitAndJoin) {
  const Bytes buffer = {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 0, 0, 0, 0, 1, 0x68};
  auto split = SplitAVCC(buffer);
  ASSERT_TRUE(split.has_value()) << split.error();
  // The empty unit in the middle is left out.
  EXPECT_EQ(Owned(*split), (std::vector<Bytes>{{0x67, 0x42}, {0x68}}));

  // The views in split point into buffer, which is still alive here. Without the empty unit and
  // its 4-byte size, the 15 input bytes become 11.
  auto joined = JoinAVCC(*split);
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_EQ(*joined, (Bytes{0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x68}));
}

TEST(AVCCTest, RefusesTruncatedBuffers) {
  const std::vector<Bytes> cases = {
      {0, 0, 0},                 // size cut short
      {0, 0, 0, 3, 0x65, 0x88},  // unit shorter than its size
      {0, 0, 0, 1, 0x65, 0},     // second size cut short
      {0xFF, 0xFF, 0xFF, 0xFF, 0x65},
  };
  // The last case announces 4294967295 bytes with one left, so it also covers the largest size a
  // prefix can state.
  for (const Bytes& c : cases) {
    EXPECT_FALSE(SplitAVCC(c).has_value()) << ::testing::PrintToString(c);
  }
}

TEST(RemoveEmulationPreventionTest, DropsOnlyPreventionBytes) {
  struct Case {
    Bytes in, want;
  };
  const std::vector<Case> cases = {
      {{0, 0, 3, 0}, {0, 0, 0}},
      {{0, 0, 3, 1}, {0, 0, 1}},
      {{0, 0, 3, 3}, {0, 0, 3}},                 // the second 03 is data
      {{0, 0, 3, 0, 0, 3, 0}, {0, 0, 0, 0, 0}},  // the count starts again after each
      {{0, 0, 3}, {0, 0}},                       // at the very end
      {{0, 3, 0, 3}, {0, 3, 0, 3}},              // one zero is not enough
      {{0, 0, 0, 3, 1}, {0, 0, 0, 1}},
      {{0x12, 0x34}, {0x12, 0x34}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveEmulationPrevention(c.in), c.want) << ::testing::PrintToString(c.in);
  }
  // What an encoder protects comes back unchanged.
  const Bytes rbsp = {0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0xFF, 0, 0};
  // The helper inserts four 03 bytes here, before the third zero, the 01, the 02 and the data 03,
  // so 14 bytes grow to 18 and must shrink back to the same 14.
  EXPECT_EQ(RemoveEmulationPrevention(testing::AddEmulationPrevention(rbsp)), rbsp);
}

TEST(BitReaderTest, ExpGolombCodes) {
  testing::BitWriter w;
  // A value v is written as v + 1 in binary after as many zeros as it has bits beyond the first: 7
  // becomes 0001000. The largest value here needs 31 leading zeros.
  const std::vector<uint32_t> ue = {0, 1, 2, 3, 7, 8, 255, 65535, 0xFFFFFFFEu};
  // Signed values are mapped to unsigned ones alternately: 1 becomes 1, -1 becomes 2, 2 becomes 3
  // and -128 becomes 256.
  const std::vector<int32_t> se = {0, 1, -1, 2, -2, 127, -128, 2147483647};
  for (uint32_t v : ue) w.UE(v);
  for (int32_t v : se) w.SE(v);
  w.Bits(0x5, 3).Bits(0xDEADBEEF, 32).Flag(true);
  const Bytes data = w.Data();

  BitReader r(data);
  for (uint32_t v : ue) {
    auto got = r.ReadUE();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, v);
  }
  for (int32_t v : se) {
    auto got = r.ReadSE();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, v);
  }
  // These fixed-width reads start wherever the last code ended, so they also check reads that need
  // not begin on a byte boundary.
  EXPECT_EQ(r.ReadBits(3).value(), 5u);
  EXPECT_EQ(r.ReadBits(32).value(), 0xDEADBEEFu);
  EXPECT_TRUE(r.ReadFlag().value());
  // The writer pads its last byte with zero bits, so up to seven may remain.
  EXPECT_LT(r.BitsLeft(), 8u);
}

TEST(BitReaderTest, NeverReadsPastTheEnd) {
  const Bytes one = {0xA5};
  BitReader r(one);
  // A failed read must not consume anything: after asking for 9 of 8 bits, the next 4 still give
  // 0xA, and after the failed skip the last 4 give 0x5.
  EXPECT_FALSE(r.ReadBits(9).has_value());
  EXPECT_EQ(r.ReadBits(4).value(), 0xAu);
  EXPECT_FALSE(r.Skip(5).has_value());
  EXPECT_EQ(r.ReadBits(4).value(), 0x5u);
  EXPECT_FALSE(r.ReadFlag().has_value());
  EXPECT_FALSE(r.ReadBits(33).has_value());

  // A code whose suffix is cut off, and one with more than 31 leading zeros.
  const Bytes cut = {0x00, 0x01};  // 15 zeros, the marker, no suffix
  BitReader rc(cut);
  EXPECT_FALSE(rc.ReadUE().has_value());
  // Four zero bytes make 32 leading zeros. The complete code would take 65 bits and 72 are
  // present, so the refusal comes from the zero count and not from missing data.
  const Bytes zeros = {0, 0, 0, 0, 0x80, 0, 0, 0, 0};
  BitReader rz(zeros);
  EXPECT_FALSE(rz.ReadUE().has_value());
  BitReader empty(ByteView{});
  EXPECT_FALSE(empty.ReadSE().has_value());
}

}  // namespace
}  // namespace tamblo::platform::codecs
