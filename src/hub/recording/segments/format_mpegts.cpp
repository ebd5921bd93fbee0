#include "hub/recording/segments/types.h"
#include "hub/logger/logger.h"

namespace tamblo::segments {
namespace {

// Records nothing: the MPEG-TS writer is not built yet.
class NoTracks final : public Format {
 public:
  void Close() override {}
  bool Initialize() override {
    logger::Warning("format_mpegts", "no supported tracks found, skipping recording");
    return false;
  }
};

}  // namespace

std::unique_ptr<Format> NewMPEGTSFormat(const FormatParams&) { return std::make_unique<NoTracks>(); }

}  // namespace tamblo::segments
