// Icon images as a desktop's notification area takes them over the session bus: width, height
// and 32-bit ARGB pixels, each pixel's bytes in network order (A, R, G, B), rows top to bottom.
//
// The tray's icon is a PNG built into the program; PixmapFromPNG decodes the kinds of PNG such
// an icon is (8 bits per channel, RGB or RGBA, not interlaced) and refuses the others with an
// error rather than guessing. Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tamblo::platform::tray {

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;  // width * height * 4 bytes
};

// Decodes png into a Pixmap; fails for a damaged file (bad signature, chunk lengths or
// compressed data) and for the PNG kinds described above that it does not read.
Result<Pixmap> PixmapFromPNG(std::span<const uint8_t> png);

}  // namespace tamblo::platform::tray
