/*
 * Turns the bytes of a PNG into ARGB pixels. One pass over the chunks reads the header and gathers
 * the compressed data; zlib then unpacks that in one go, the row filters are undone in place, and
 * a last loop moves alpha to the front. The order is fixed, since the later steps need the sizes
 * or bytes of the earlier ones. A failed check ends the decoding with an error instead of a
 * partial image.
 */
#include "platform/tray/pixmap.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace tamblo::platform::tray {
namespace {

constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Larger images are no icons; the limit also bounds what a damaged header can make us allocate.
constexpr uint32_t kMaxSide = 1024;

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Picks whichever of left (a), above (b) and upper left (c) lies closest to a + b - c. Ties go to
// a, then b, an order the PNG format fixes. With 10, 20 and 15 the estimate is 15, the distances
// are 5, 5 and 0, and c wins.
uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

}  // namespace

Result<Pixmap> PixmapFromPNG(std::span<const uint8_t> png) {
  if (png.size() < sizeof(kSignature) ||
      !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
    return errors::New("not a PNG file");
  }
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<uint8_t> compressed;
  bool ended = false;
  for (size_t at = sizeof(kSignature); !ended;) {
    // A chunk takes at least 12 bytes: length, type and checksum of 4 each. Checking that first
    // keeps the subtraction of 12 below from wrapping around.
    if (png.size() - at < 12) return errors::New("PNG file cut short");
    const uint32_t length = BigEndian32(&png[at]);
    if (length > png.size() - at - 12) return errors::New("PNG chunk longer than the file");
    const std::string_view type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    const uint8_t* data = &png[at + 8];
    if (type == "IHDR") {
      if (length != 13) return errors::New("PNG header of the wrong size");
      width = BigEndian32(data);
      height = BigEndian32(data + 4);
      const uint8_t depth = data[8], color = data[9], interlace = data[12];
      channels = color == 6 ? 4 : color == 2 ? 3 : 0;
      if (depth != 8 || channels == 0 || interlace != 0) {
        return errors::New(fmt::format(
            "PNG of bit depth {}, colour type {}, interlace {} is not read (only 8-bit RGB or "
            "RGBA, not interlaced)",
            depth, color, interlace));
      }
      if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
        return errors::New(fmt::format("PNG of {} by {} pixels is no icon", width, height));
      }
    } else if (type == "IDAT") {
      // The IDAT chunks together hold one zlib stream, so they are joined before unpacking.
      compressed.insert(compressed.end(), data, data + length);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + size_t{length};
  }
  if (channels == 0) return errors::New("PNG without header");

  const size_t stride = size_t{width} * channels;
  // Each row has one filter byte ahead of its pixels: 3 by 4 RGBA gives a stride of 12 and 13 * 4
  // = 52 bytes.
  std::vector<uint8_t> raw((stride + 1) * height);
  // Goes in as the room available and comes back as the bytes written, so too little data is
  // noticed as well.
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()) != Z_OK ||
      raw_size != raw.size()) {
    return errors::New("PNG image data damaged");
  }

  // Undo each row's filter in place, against the row above (zeros above the first).
  const std::vector<uint8_t> zeros(stride, 0);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = &raw[y * (stride + 1) + 1];
    // The row above is already restored, which is why rows go top to bottom.
    const uint8_t* up = y == 0 ? zeros.data() : row - (stride + 1);
    const uint8_t filter = row[-1];
    for (size_t x = 0; x < stride; ++x) {
      const int a = x >= size_t(channels) ? row[x - channels] : 0;
      const int b = up[x];
      const int c = x >= size_t(channels) ? up[x - channels] : 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          row[x] = static_cast<uint8_t>(row[x] + a);
          break;
        case 2:
          row[x] = static_cast<uint8_t>(row[x] + b);
          break;
        case 3:
          // a + b is an int, so the sum keeps its ninth bit until it is halved.
          row[x] = static_cast<uint8_t>(row[x] + (a + b) / 2);
          break;
        case 4:
          row[x] = static_cast<uint8_t>(row[x] + Paeth(a, b, c));
          break;
        default:
          return errors::New(fmt::format("PNG row filter {} unknown", filter));
      }
    }
  }

  Pixmap out;
  out.width = int(width);
  out.height = int(height);
  out.argb.reserve(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = &raw[y * (stride + 1) + 1];
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* px = row + size_t{x} * channels;
      out.argb.push_back(channels == 4 ? px[3] : 0xff);
      out.argb.insert(out.argb.end(), px, px + 3);
    }
  }
  return out;
}

}  // namespace tamblo::platform::tray
