// App: the composition root of the daemon. The daemon's run around it (the lock, the crash log,
// the local API server, the tray and the signals) is app/daemon.h.
//
// One App per process owns every long-lived component. NewApp builds them in one fixed order
// (core and logging, database and repositories, the cloud token store, the services, the
// schedulers), starts the background machinery and runs the start-up tasks; Close stops
// everything it started, in a fixed order, each step bounded in time. The local API reads the
// fields to build its controllers and calls the restart hooks when a setting changes.
//
// Threads: NewApp and Close run on the main thread. The fields are written only by NewApp,
// except the event recording manager, which the recording restart replaces under the restart
// lock (read it through CurrentEventRecordingManager). The restart hooks may be called from any
// thread; the three rebuilding hooks run one at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "hub/analytics/analytics.h"
#include "hub/clients/core_clients.h"
#include "hub/clients/middleware/logging_doer.h"
#include "hub/clients/middleware/refresh_doer.h"
#include "hub/clients/middleware/sign_in_tokens.h"
#include "hub/clients/middleware/standard_headers.h"
#include "hub/clients/middleware/token_store.h"
#include "hub/clients/models_client.h"
#include "hub/clients/result_client.h"
#include "hub/clients/stream_client.h"
#include "hub/clients/sync_client.h"
#include "hub/clients/tools_client.h"
#include "hub/clients/workflow_asset_client.h"
#include "hub/clients/workflow_client.h"
#include "hub/clients/workflow_configuration_client.h"
#include "hub/config/config.h"
#include "hub/database/db.h"
#include "hub/eventmanager/recording_manager.h"
#include "hub/framecapture/capture_service.h"
#include "hub/frameprocessing/processing_service.h"
#include "hub/logger/logger.h"
#include "hub/notifications/notifier.h"
#include "hub/repositories/auth_repository.h"
#include "hub/repositories/channels_repository.h"
#include "hub/repositories/cli_token_repository.h"
#include "hub/repositories/config_repository.h"
#include "hub/repositories/device_repository.h"
#include "hub/repositories/event_recording_config_repository.h"
#include "hub/repositories/frame_capture_config_repository.h"
#include "hub/repositories/frame_processing_config_repository.h"
#include "hub/repositories/hub_channel_config_repository.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/repositories/hub_profile_repository.h"
#include "hub/repositories/hub_repository.h"
#include "hub/repositories/installation_repository.h"
#include "hub/repositories/layout_repository.h"
#include "hub/repositories/profiles_repository.h"
#include "hub/repositories/sync_item_repository.h"
#include "hub/repositories/sync_journal.h"
#include "hub/repositories/sync_state_repository.h"
#include "hub/repositories/user_repository.h"
#include "hub/schedulers/manager.h"
#include "hub/services/app_config_service.h"
#include "hub/services/device_service.h"
#include "hub/services/discovery/discovery.h"
#include "hub/services/entity_services.h"
#include "hub/services/hub_service.h"
#include "hub/services/hub_services.h"
#include "hub/services/log_report_service.h"
#include "hub/services/onvif_service.h"
#include "hub/services/pipeline_config_services.h"
#include "hub/services/updater/updater.h"
#include "hub/services/user_service.h"
#include "hub/session/notifier.h"
#include "hub/session/session.h"
#include "hub/streaming/supervisor.h"
#include "hub/utils/file_manager.h"
#include "hub/webrtc/service.h"

namespace tamblo::app {

class ClosableStarter;

class App {
 public:
  // Use NewApp.
  App();
  // Stops what is still running (quietly, without the shutdown log lines) when Close was not
  // called, as after a failed NewApp.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stops, in order: the root context, live view, the media service, frame capture, frame
  // processing, discovery, the schedulers, thumbnails, the cloud command client, the push hub,
  // the event recording manager, the start-up heartbeat, the notification bus (5 s for running
  // handlers), then waits for a cloud token refresh under way to store its pair (within the
  // exchange's limit, 30 s) and closes the analytics client (3 s to flush); then logs "App
  // shutdown complete". Runs once; later calls return at once.
  void Close();

  // Stops the recording manager, builds a new one from the stored settings, hands it to the
  // media service, reloads the streams and starts it when recording is enabled.
  Status RestartEventRecordingManager();
  // Applies the stored capture settings and rebuilds the frame pipelines, restarting captures.
  Status RestartServicesForFrameCaptureConfig();
  // Applies the stored processing settings and rebuilds the processors only.
  Status RestartServicesForFrameProcessingConfig();
  // The same as RestartEventRecordingManager.
  Status RestartServicesForEventRecordingConfig();
  // Applies one hub channel's stored settings to its running paths (no restart lock).
  Status ApplyHubChannelConfig(const std::string& hub_channel_id);

  // The current recording manager (replaced by the recording restart).
  std::shared_ptr<eventmanager::RecordingManager> CurrentEventRecordingManager() const;

  // The callbacks the wiring hands to services; each reads the App when it runs.
  // The cloud refresh and access tokens of the stored sign-in record ("" when absent).
  std::pair<std::string, std::string> TokenProvider() const;
  // Stores a refreshed access token (and refresh token, when not empty) in the sign-in record,
  // also once the shutdown has begun.
  Status TokenUpdater(const std::string& access_token, const std::string& refresh_token) const;
  // True when the token store holds an access token.
  bool HasCloudCredentials() const;
  // The number of live-view peers; 0 without live view.
  int LiveViewerCount() const;
  // Pushes an updater state to the dashboards as "updateStatus".
  void BroadcastUpdateStatus(const updater::UpdateInfo& info) const;
  // Asks the daemon to restart on the build just installed in place of this one, after the
  // reply in progress: calls the handler of SetRestartHandler (nothing before one is set).
  void RequestRestart() const;
  // Sets what RequestRestart calls; the daemon sets it before its API serves.
  void SetRestartHandler(std::function<void()> handler);
  // The installation ID for live-view signalling.
  Result<std::string> LiveViewPeerID(const Context& ctx) const;
  // The cloud access token for live-view signalling.
  Result<std::string> LiveViewToken(const Context& ctx) const;
  // Reports an ended live-view peer as "live_view_ended".
  void ReportLiveViewSession(const webrtc::LiveViewSession& session) const;
  // Whether the hub channel of a hub profile may be watched from afar; an error refuses the
  // viewer.
  Status LiveViewRemoteAccess(const Context& ctx, const std::string& hub_profile_id) const;

  // Root context of the application, cancelled first by Close.
  Context Ctx;
  CancelFunc CtxCancel;
  std::shared_ptr<const config::Config> Config;
  std::shared_ptr<const utils::FileManager> FileManager;
  database::DB DB;
  std::shared_ptr<session::ChangeNotifier> Notifier;
  std::shared_ptr<session::Session> Session;
  std::shared_ptr<clients::middleware::TokenStore> TokenStore;
  std::shared_ptr<clients::middleware::StandardHeaders> StandardHeaders;
  // The two cloud REST clients: every call logged with its secrets redacted, carrying the
  // bearer token and the standard headers, and resent once after a token refresh on a 401.
  std::shared_ptr<clients::core_api::ClientWithResponses> CoreAPI;
  std::shared_ptr<clients::platform_api::ClientWithResponses> PlatformAPI;
  // The service clients over them.
  std::shared_ptr<clients::AuthClient> AuthClient;
  std::shared_ptr<clients::UserClient> UserClient;
  std::shared_ptr<clients::ThumbnailsClient> ThumbnailsClient;
  std::shared_ptr<clients::InstallationClient> InstallationClient;
  std::shared_ptr<clients::LogsClient> LogsClient;
  std::shared_ptr<clients::ConfigClient> ConfigClient;
  std::shared_ptr<clients::SyncClient> SyncClient;
  std::shared_ptr<clients::WorkflowClient> WorkflowClient;
  std::shared_ptr<clients::ResultClient> ResultClient;
  std::shared_ptr<clients::WorkflowAssetClientInterface> WorkflowAssetClient;
  std::shared_ptr<clients::WorkflowConfigurationClientInterface> WorkflowConfigurationClient;
  std::shared_ptr<clients::StreamClientInterface> StreamClient;
  std::shared_ptr<clients::ModelsClientInterface> ModelsClient;
  std::shared_ptr<clients::ToolsClientInterface> ToolsClient;
  std::shared_ptr<notifications::Notifier> AppNotifier;

  std::shared_ptr<repositories::UserRepository> UserRepo;
  std::shared_ptr<repositories::AuthRepository> AuthRepo;
  std::shared_ptr<repositories::CliTokenRepository> CliTokenRepo;
  std::shared_ptr<repositories::DeviceRepository> DeviceRepo;
  std::shared_ptr<repositories::ChannelsRepository> ChannelRepo;
  std::shared_ptr<repositories::ProfilesRepository> ProfileRepo;
  std::shared_ptr<repositories::LayoutRepository> LayoutRepo;
  std::shared_ptr<repositories::HubRepository> HubRepo;
  std::shared_ptr<repositories::HubChannelsRepository> HubChannelRepo;
  std::shared_ptr<repositories::HubChannelConfigRepository> HubChannelConfigRepo;
  std::shared_ptr<repositories::HubProfilesRepository> HubProfileRepo;
  std::shared_ptr<repositories::SyncItemRepository> SyncItemRepo;
  // The journal of the user's edits: the change notifier's journal, read by the sync service.
  std::shared_ptr<repositories::SyncJournal> SyncJournal;
  std::shared_ptr<repositories::SyncStateRepository> SyncStateRepo;
  std::shared_ptr<repositories::ConfigRepository> ConfigRepo;
  std::shared_ptr<repositories::InstallationRepository> InstallationRepo;
  std::shared_ptr<repositories::EventRecordingConfigRepository> EventRecordingConfigRepo;
  std::shared_ptr<repositories::FrameCaptureConfigRepository> FrameCaptureConfigRepo;
  std::shared_ptr<repositories::FrameProcessingConfigRepository> FrameProcessingConfigRepo;

  std::shared_ptr<services::AppConfigServiceInterface> AppConfigService;
  std::shared_ptr<services::AuthService> AuthService;
  std::shared_ptr<services::SyncService> SyncService;
  std::shared_ptr<discovery::DiscoveryService> DiscoveryService;
  std::shared_ptr<services::MediaService> MediaService;
  // The loopback relay of the camera streams; closed by the media service.
  std::shared_ptr<streaming::StreamSupervisor> StreamSupervisor;
  std::shared_ptr<services::AppStartService> AppStartService;
  std::shared_ptr<services::InstallationService> InstallationService;
  std::shared_ptr<services::UserService> UserService;
  std::shared_ptr<services::HubServiceInterface> HubService;
  std::shared_ptr<services::DeviceServiceInterface> DeviceService;
  std::shared_ptr<services::ChannelServiceInterface> ChannelService;
  std::shared_ptr<services::ProfileServiceInterface> ProfileService;
  std::shared_ptr<services::HubChannelServiceInterface> HubChannelService;
  std::shared_ptr<services::HubProfileServiceInterface> HubProfileService;
  // Reads ONVIF cameras for the devices controller.
  std::shared_ptr<services::OnvifServiceInterface> OnvifService;
  std::shared_ptr<services::DiagnosticsService> LogReportService;
  std::shared_ptr<services::ThumbnailService> ThumbnailService;
  std::shared_ptr<framecapture::FrameCaptureService> FrameCaptureService;
  std::shared_ptr<frameprocessing::FrameProcessingService> FrameProcessorService;
  std::shared_ptr<services::EventRecordingConfigServiceInterface> EventRecordingConfigService;
  std::shared_ptr<services::FrameCaptureConfigServiceInterface> FrameCaptureConfigService;
  std::shared_ptr<services::FrameProcessingConfigServiceInterface> FrameProcessingConfigService;
  std::shared_ptr<services::WSHub> WSHub;
  std::shared_ptr<services::WSClient> WSClient;
  std::shared_ptr<webrtc::P2PService> P2PService;
  // What the start-up tasks start of live view and of the command channel; closed by Close, so
  // that no start-up task starts either again afterwards.
  std::shared_ptr<ClosableStarter> LiveViewStart;
  std::shared_ptr<ClosableStarter> CommandChannelStart;
  std::shared_ptr<analytics::AnalyticsService> AnalyticsService;
  std::shared_ptr<services::AnalyticsReporter> AnalyticsReporter;
  std::shared_ptr<updater::UpdaterService> UpdaterService;
  std::shared_ptr<schedulers::SchedulerManager> SchedulerManager;

 private:
  friend Result<std::unique_ptr<App>> NewApp();

  Status InitCore();
  Status InitDatabase();
  Status InitBackendAPIClient();
  Status InitServices();
  Status InitSchedulers();
  void RunStartupTail();

  Status InitBusinessServices();
  void InitFrameProcessingServices();
  Status InitEventRecordingManager();
  Status LoadAndApplyPerHubChannelConfigs();
  Status ApplyHubChannelConfig(const std::vector<models::HubProfile>& profiles,
                               const models::HubChannel& channel);
  Status InitMediaAndDiscoveryServices();
  Status InitSupportingServices();
  Status LoadAndApplyFrameCaptureConfig();
  Status LoadAndApplyFrameProcessingConfig();
  // Reads the event recording settings and builds a recording manager from them.
  Result<std::pair<std::shared_ptr<eventmanager::RecordingManager>,
                   eventmanager::RuntimeEventRecordingConfig>>
  BuildRecordingManager();
  // The steps of Close; with log_steps the info lines are written.
  void Shutdown(bool log_steps);

  // Serialises the three rebuilding hooks; guards EventRecordingManager.
  mutable std::shared_mutex service_restart_mu_;
  std::shared_ptr<eventmanager::RecordingManager> event_recording_manager_;

  std::mutex close_mu_;
  bool closed_ = false;

  mutable std::mutex restart_mu_;          // guards restart_handler_
  std::function<void()> restart_handler_;  // the daemon's restart
  Task heartbeat_;  // the one analytics heartbeat of start-up
  Task memory_trim_;  // hands memory the allocator holds freed back to the system
};

// The minimum log level: debug in a debug build, else info; a non-empty level name decides
// instead ("debug", "warning" and "error" in any letter case; any other name is info).
logger::Level LogLevelFor(std::string_view build_mode, std::string_view level);

// Builds the application. Needs config::Initialize to have run. Fails with the step's error
// wrapped as "core infrastructure initialization failed: %w", "database and session
// initialization failed: %w", "backend API client initialization failed: %w", "business
// services initialization failed: %w" or "schedulers initialization failed: %w".
Result<std::unique_ptr<App>> NewApp();

}  // namespace tamblo::app
