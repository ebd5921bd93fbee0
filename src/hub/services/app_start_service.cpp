#include "hub/services/app_start_service.h"

#include <utility>

#include "hub/logger/logger.h"

namespace tamblo::services {

namespace {

constexpr std::string_view kTag = "app_start_service";

class AppStartServiceImpl final : public AppStartService {
 public:
  explicit AppStartServiceImpl(AppStartServiceDeps deps) : deps_(std::move(deps)) {}

  Status RunStartupTasks(const Context& ctx) override {
    logger::Info(kTag, "Running startup tasks");
    if (auto installation = deps_.installation->EnsureInstallationUpToDate(ctx); !installation) {
      logger::Error(kTag, "Failed to ensure installation is up to date: {}", installation.error());
      return installation.error();
    }
    if (deps_.frame_capture != nullptr) {
      if (auto s = deps_.frame_capture->Start(ctx); !s) {
        logger::Error(kTag, "Failed to start frame capture service: {}", s.error());
      } else {
        logger::Info(kTag, "Frame capture service started successfully");
      }
    }
    if (deps_.frame_processing != nullptr) {
      if (auto s = deps_.frame_processing->Start(ctx, deps_.frame_capture); !s) {
        logger::Error(kTag, "Failed to start frame processing service: {}", s.error());
      } else {
        logger::Info(kTag, "Frame processing service started successfully");
      }
    }
    if (deps_.bus != nullptr) deps_.bus->Publish({notifications::EventAppStarted, {}});
    return OkStatus();
  }

 private:
  const AppStartServiceDeps deps_;
};

}  // namespace

std::shared_ptr<AppStartService> NewAppStartService(AppStartServiceDeps deps) {
  if (deps.bus != nullptr && deps.stream_loader != nullptr) {
    deps.bus->Subscribe({notifications::EventAppStarted},
                        [loader = deps.stream_loader](const notifications::Event&) {
                          logger::Info(kTag, "Handling AppStarted event");
                          if (auto s = loader->LoadCurrentHubStreams(Context::Background()); !s) {
                            logger::Error(kTag, "Failed to load camera streams: {}", s.error());
                          }
                        });
  }
  return std::make_shared<AppStartServiceImpl>(std::move(deps));
}

}  // namespace tamblo::services
