/*
 * Provides a thumbnail service that does no work: Start logs a debug line and reports success, so
 * its caller can go on, and Stop has nothing to end.
 */
#include "hub/app/standins.h"

#include <mutex>
#include <string>
#include <string_view>

#include "base/task.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/logger/logger.h"

namespace tamblo::app {

namespace {

// Start's line reads "Thumbnails is not available in this build; Start does nothing".
void Note(std::string_view service, std::string_view operation) {
  logger::Debug("app", "{} is not available in this build; {} does nothing", service, operation);
}

class ThumbnailServiceStandIn final : public services::ThumbnailService {
 public:
  Status Start(const Context&) override {
    Note("Thumbnails", "Start");
    return OkStatus();
  }
  void Stop() override {}
};

}  // namespace

std::shared_ptr<services::ThumbnailService> NewThumbnailServiceStandIn() {
  return std::make_shared<ThumbnailServiceStandIn>();
}

}  // namespace tamblo::app
