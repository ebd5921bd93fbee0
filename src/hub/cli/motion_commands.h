// The `motion` command group: the motion-detection settings of one hub channel (shown, changed,
// and its background model reset) and the channel's exclusion mask of grid rectangles, all
// through the daemon's local API.
//
//   tamblo motion get <id|name>
//   tamblo motion set <id|name> [--enabled[=false]] [--frame-skip N] [--history N]
//                     [--var-threshold F] [--max-processing-time-ms N] [--frame-rate N]
//                     [--target-width N]
//   tamblo motion reset <id|name>
//   tamblo motion mask get <id|name>
//   tamblo motion mask set <id|name> --zones "x,y,w,h[;...]"
//
// `set` is read-modify-write: only the keys whose flags were given change, every other key goes
// back as read; without --enabled the write carries no "enabled", so the channel's switch stays
// as it is. The zones of `mask set` are checked before the daemon is contacted (exit code 6).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hub/cli/command.h"

namespace tamblo::cli {

// The mask grid: columns and rows laid over the whole picture, whatever its size.
inline constexpr int64_t kMaskGridWidth = 16;
inline constexpr int64_t kMaskGridHeight = 16;

// One exclusion rectangle in grid cells: it starts at column X and row Y (from 0) and spans
// Width columns and Height rows.
struct MaskZone {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;

  friend bool operator==(const MaskZone&, const MaskZone&) = default;
};

// The zones of text "x,y,w,h;x,y,w,h", in the order typed. White space around the text, the
// pieces and the fields is ignored, and so are empty pieces; an empty text gives no zone. The
// first piece that is not four integers, or whose rectangle does not lie inside the grid with a
// size of at least one cell, fails the whole parse with a message that quotes it.
Result<std::vector<MaskZone>> ParseMaskZones(std::string_view text);

// Adds `motion` with all its subcommands to the root of tree.
void RegisterMotionCommand(CommandTree& tree);

}  // namespace tamblo::cli
