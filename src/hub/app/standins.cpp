#include "hub/app/standins.h"

#include <map>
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

class LogReportServiceStandIn final : public services::LogReportService {
 public:
  void ScanForCrash() override { Note("Crash reporting", "ScanForCrash"); }
  Status UploadPendingCrashReport(const Context&) override {
    Note("Crash reporting", "UploadPendingCrashReport");
    return OkStatus();
  }
};

class ThumbnailServiceStandIn final : public services::ThumbnailService {
 public:
  Status Start(const Context&) override {
    Note("Thumbnails", "Start");
    return OkStatus();
  }
  void Stop() override {}
};

class DiscoveryServiceStandIn final : public discovery::DiscoveryService {
 public:
  void Start(Duration) override { Note("Camera discovery", "Start"); }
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

class EventUploaderStandIn final : public eventmanager::EventUploaderInterface {
 public:
  ~EventUploaderStandIn() override { (void)Stop(); }
  void ApplyConfig(const eventmanager::RuntimeEventRecordingConfig& config) override {
    std::lock_guard lock(mu_);
    config_ = config;
  }
  eventmanager::RuntimeEventRecordingConfig GetConfig() const override {
    std::lock_guard lock(mu_);
    return config_;
  }
  std::shared_ptr<eventmanager::RecordedEventQueue> GetUploadQueue() override { return queue_; }
  void SetHubID(const std::string& hub_id) override {
    logger::Info("event_uploader", "Set hub ID to: {}", hub_id);
  }
  Status Start() override {
    std::lock_guard lock(mu_);
    if (task_.Joinable()) return OkStatus();
    task_ =
        Task::Start("event-upload", Context::Background(), [queue = queue_](const Context& ctx) {
          std::shared_ptr<eventmanager::RecordedEvent> event;
          while (queue->Receive(&event, ctx) == RecvStatus::kOk) {
            logger::Info(
                "event_uploader",
                "Recorded event {} of stream {} kept at {}: clip upload is not available in "
                "this build",
                event->ID, event->StreamID, event->FilePath);
          }
        });
    return OkStatus();
  }
  Status Stop() override {
    queue_->Close();
    Task task;
    {
      std::lock_guard lock(mu_);
      task = std::move(task_);
    }
    task.Stop();
    return OkStatus();
  }

 private:
  mutable std::mutex mu_;
  eventmanager::RuntimeEventRecordingConfig config_;
  std::shared_ptr<eventmanager::RecordedEventQueue> queue_ =
      std::make_shared<eventmanager::RecordedEventQueue>(100);
  Task task_;
};

}  // namespace

std::shared_ptr<services::LogReportService> NewLogReportServiceStandIn() {
  return std::make_shared<LogReportServiceStandIn>();
}
std::shared_ptr<services::ThumbnailService> NewThumbnailServiceStandIn() {
  return std::make_shared<ThumbnailServiceStandIn>();
}
std::shared_ptr<discovery::DiscoveryService> NewDiscoveryServiceStandIn() {
  return std::make_shared<DiscoveryServiceStandIn>();
}
std::shared_ptr<updater::UpdaterService> NewUpdaterServiceStandIn() {
  return std::make_shared<UpdaterServiceStandIn>();
}
std::shared_ptr<eventmanager::EventUploaderInterface> NewEventUploaderStandIn() {
  return std::make_shared<EventUploaderStandIn>();
}

}  // namespace tamblo::app
