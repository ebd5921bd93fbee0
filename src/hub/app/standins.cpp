#include "hub/app/standins.h"

#include <mutex>
#include <string>
#include <string_view>

#include "base/task.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/logger/logger.h"

namespace tamblo::app {

namespace {

const Error kNotAvailable = errors::New("not available in this build");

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

class UpdaterServiceStandIn final : public updater::UpdaterService {
 public:
  updater::UpdateInfo GetStatus() const override {
    updater::UpdateInfo info;
    info.Status = updater::kStatusIdle;
    info.CurrentVersion = buildinfo::kVersion;
    info.Channel = buildinfo::kUpdateChannel;
    return info;
  }
  Result<updater::UpdateInfo> CheckForUpdate(const Context&, const std::string&) override {
    Note("Self-update", "CheckForUpdate");
    updater::UpdateInfo info = GetStatus();
    info.Status = updater::kStatusUpToDate;
    return info;
  }
  Status Download(const Context&) override { return errors::Wrap(kNotAvailable, "self-update"); }
  Status Install(const Context&) override { return errors::Wrap(kNotAvailable, "self-update"); }
  void SetBroadcaster(updater::StatusBroadcaster) override {}
  void StartBackgroundCheck() override { Note("Self-update", "StartBackgroundCheck"); }
};

}  // namespace

std::shared_ptr<services::ThumbnailService> NewThumbnailServiceStandIn() {
  return std::make_shared<ThumbnailServiceStandIn>();
}
std::shared_ptr<updater::UpdaterService> NewUpdaterServiceStandIn() {
  return std::make_shared<UpdaterServiceStandIn>();
}

}  // namespace tamblo::app
