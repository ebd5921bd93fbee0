// The tray icon image, built into the program.
#pragma once

#include <cstdint>
#include <span>

namespace tamblo::tray {

// The icon as a 32 by 32 pixel PNG file.
std::span<const uint8_t> IconPNG();

}  // namespace tamblo::tray
