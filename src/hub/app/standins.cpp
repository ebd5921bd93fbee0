#include "hub/app/standins.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "hub/buildinfo/buildinfo.h"
#include "hub/logger/logger.h"

namespace tamblo::app {

namespace {

const Error kNotAvailable = errors::New("not available in this build");

void Note(std::string_view service, std::string_view operation) {
  logger::Debug("app", "{} is not available in this build; {} does nothing", service, operation);
}

class SyncServiceStandIn final : public services::SyncService {
 public:
  Status Sync(const Context&, bool) override {
    Note("Cloud sync", "Sync");
    return OkStatus();
  }
  void StartListeners(const Context&) override { Note("Cloud sync", "StartListeners"); }
};

class LogReportServiceStandIn final : public services::LogReportService {
 public:
  void ScanForCrash() override { Note("Crash reporting", "ScanForCrash"); }
  Status UploadPendingCrashReport(const Context&) override {
    Note("Crash reporting", "UploadPendingCrashReport");
    return OkStatus();
  }
};

class AnalyticsReporterStandIn final : public services::AnalyticsReporter {
 public:
  void ReportStartup(const Context&) override { Note("Usage reporting", "ReportStartup"); }
  Status ReportHeartbeat(const Context&) override {
    Note("Usage reporting", "ReportHeartbeat");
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

class AuthServiceStandIn final : public services::AuthService {
 public:
  void SetBeforeLogout(std::function<void()>) override { Note("Cloud sign-in", "SetBeforeLogout"); }
};

class WSHubStandIn final : public services::WSHub {
 public:
  Status Start() override {
    Note("The dashboard push hub", "Start");
    return OkStatus();
  }
  void Stop() override {}
  void Broadcast(const std::string& action, const nlohmann::ordered_json&) override {
    Note("The dashboard push hub", action);
  }
};

class WSClientStandIn final : public services::WSClient {
 public:
  void Stop() override {}
  Status SendMotionDetected(const std::string&) override {
    Note("The cloud command channel", "SendMotionDetected");
    return OkStatus();
  }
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

class RecordingManagerStandIn final : public eventmanager::RecordingManager {
 public:
  explicit RecordingManagerStandIn(const eventmanager::RuntimeEventRecordingConfig& config)
      : config_(config) {}
  Status Start() override {
    Note("Event recording", "Start");
    return OkStatus();
  }
  Status Stop() override { return OkStatus(); }
  void SetMotionAlertSender(std::shared_ptr<eventmanager::MotionAlertSender>) override {}
  eventmanager::RuntimeEventRecordingConfig GetConfiguration() const override { return config_; }
  Status AddEventRecorderWrapper(const std::string& path,
                                 std::shared_ptr<eventmanager::EventRecorder> recorder) override {
    if (!config_.Enabled) return OkStatus();
    std::lock_guard lock(mu_);
    if (!recorders_.emplace(path, std::move(recorder)).second) {
      return errors::Errorf("event recorder wrapper for stream {} already exists", path);
    }
    return OkStatus();
  }
  Status RemoveEventRecorderWrapper(const std::string& path) override {
    std::shared_ptr<eventmanager::EventRecorder> recorder;
    {
      std::lock_guard lock(mu_);
      auto it = recorders_.find(path);
      if (it == recorders_.end()) return OkStatus();
      recorder = std::move(it->second);
      recorders_.erase(it);
    }
    return recorder->Stop();
  }

 private:
  const eventmanager::RuntimeEventRecordingConfig config_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<eventmanager::EventRecorder>> recorders_;
};

class P2PServiceStandIn final : public webrtc::P2PService {
 public:
  void Stop() override {}
  int PeerCount() const override { return 0; }
};

}  // namespace

std::shared_ptr<services::SyncService> NewSyncServiceStandIn() {
  return std::make_shared<SyncServiceStandIn>();
}
std::shared_ptr<services::LogReportService> NewLogReportServiceStandIn() {
  return std::make_shared<LogReportServiceStandIn>();
}
std::shared_ptr<services::AnalyticsReporter> NewAnalyticsReporterStandIn() {
  return std::make_shared<AnalyticsReporterStandIn>();
}
std::shared_ptr<services::ThumbnailService> NewThumbnailServiceStandIn() {
  return std::make_shared<ThumbnailServiceStandIn>();
}
std::shared_ptr<services::AuthService> NewAuthServiceStandIn() {
  return std::make_shared<AuthServiceStandIn>();
}
std::shared_ptr<services::WSHub> NewWSHubStandIn() { return std::make_shared<WSHubStandIn>(); }
std::shared_ptr<services::WSClient> NewWSClientStandIn() {
  return std::make_shared<WSClientStandIn>();
}
std::shared_ptr<discovery::DiscoveryService> NewDiscoveryServiceStandIn() {
  return std::make_shared<DiscoveryServiceStandIn>();
}
std::shared_ptr<updater::UpdaterService> NewUpdaterServiceStandIn() {
  return std::make_shared<UpdaterServiceStandIn>();
}
std::shared_ptr<eventmanager::RecordingManager> NewRecordingManagerStandIn(
    const eventmanager::RuntimeEventRecordingConfig& config) {
  return std::make_shared<RecordingManagerStandIn>(config);
}
std::shared_ptr<webrtc::P2PService> NewP2PServiceStandIn(const webrtc::Config&) {
  return std::make_shared<P2PServiceStandIn>();
}

}  // namespace tamblo::app
