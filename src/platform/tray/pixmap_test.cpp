/*
 * Checks the PNG decoder against one small image held as bytes. The first test decodes it and
 * compares size and pixels with known values; the second feeds the decoder an empty input, a
 * shortened copy and copies with one byte changed, and expects an error for each.
 */
#include "platform/tray/pixmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamblo::platform::tray {
namespace {

// A 3 by 4 RGBA PNG whose rows use the filters Sub, Up, Average and Paeth in turn, its image
// data split over two IDAT chunks.
const std::vector<uint8_t> kFiltered = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x08, 0x06, 0x00, 0x00, 0x00, 0x4b,
    0x2d, 0x85, 0x07, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x64,
    0x38, 0xc1, 0xf0, 0x5f, 0xe3, 0x11, 0x0a, 0x5a, 0xdf, 0xc6, 0x00, 0x00, 0x00, 0x27, 0x49,
    0x44, 0x41, 0x54, 0x03, 0x03, 0x08, 0x33, 0x71, 0xfd, 0x67, 0x60, 0xe0, 0xfa, 0xaf, 0xfa,
    0x86, 0xeb, 0xbf, 0xd7, 0x0d, 0x66, 0xfe, 0x64, 0x86, 0x06, 0xc9, 0x8f, 0x16, 0x8f, 0x24,
    0x3f, 0x7a, 0xdd, 0x60, 0x41, 0x96, 0x01, 0x00, 0xd6, 0xe0, 0x13, 0xc4, 0x63, 0xf4, 0x3a,
    0x5c, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Gives one pixel as eight hex digits in stored order, so a mismatch prints in a readable form.
std::string Hex(const std::vector<uint8_t>& argb, size_t pixel) {
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[argb[pixel * 4 + i] >> 4];
    out += kDigits[argb[pixel * 4 + i] & 15];
  }
  return out;
}

TEST(PixmapTest, UndoesEveryRowFilterIntoNetworkOrderARGB) {
  auto pixmap = PixmapFromPNG(kFiltered);
  ASSERT_TRUE(pixmap) << pixmap.error();
  EXPECT_EQ(pixmap->width, 3);
  EXPECT_EQ(pixmap->height, 4);
  // ASSERT, not EXPECT: the loop below indexes 48 bytes and must not run on a shorter vector.
  ASSERT_EQ(pixmap->argb.size(), 3u * 4u * 4u);
  // Written by an independent encoder from these pixels (alpha first).
  const char* expected[] = {"ff00c800", "ff28aa00", "ff508c00",   // Sub
                            "ff0ac700", "eb32a925", "d75a8b4a",   // Up
                            "ff14c600", "d73ca84a", "af648a94",   // Average
                            "ff1ec500", "c346a76f", "876e89de"};  // Paeth
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(Hex(pixmap->argb, i), expected[i]) << "pixel " << i;
}

TEST(PixmapTest, RefusesDamagedFilesAndKindsItDoesNotRead) {
  // The offsets follow from the file layout: after 8 bytes of signature and 8 of length and type,
  // the header's data starts at 16. That puts the width's low byte at 19, bit depth at 24, colour
  // type at 25 and interlace at 28. The next chunk starts at 33, and 0xff at 35 makes its length
  // at least 65280.
  auto with = [](size_t at, uint8_t value) {
    auto png = kFiltered;
    png[at] = value;
    return png;
  };
  const std::vector<uint8_t> cut(kFiltered.begin(), kFiltered.begin() + 60);
  struct Case {
    const char* name;
    std::vector<uint8_t> png;
  } cases[] = {
      {"empty", {}},
      {"signature", with(1, 'X')},
      {"cut short", cut},
      {"chunk longer than the file", with(35, 0xff)},
      {"16 bits a channel", with(24, 16)},
      {"palette colours", with(25, 3)},
      {"interlaced", with(28, 1)},
      {"no pixels", with(19, 0)},
      {"damaged image data", with(45, 0x00)},
  };
  // Only the refusal is checked, not which error it was; the name tells the cases apart.
  for (const auto& c : cases) EXPECT_FALSE(PixmapFromPNG(c.png)) << c.name;
}

}  // namespace
}  // namespace tamblo::platform::tray
