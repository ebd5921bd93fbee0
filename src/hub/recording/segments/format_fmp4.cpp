#include "hub/recording/segments/types.h"
#include "hub/logger/logger.h"

namespace tamblo::segments {
namespace {

// Records nothing: the fragmented MP4 writer is not built yet.
class NoTracks final : public Format {
 public:
  void Close() override {}
  bool Initialize() override {
    logger::Warning("format_fmp4", "no supported tracks found, skipping recording");
    return false;
  }
};

}  // namespace

std::unique_ptr<Format> NewFMP4Format(const FormatParams&) { return std::make_unique<NoTracks>(); }

}  // namespace tamblo::segments
