// The cloud token wiring and the service wiring of App: which service gets which
// collaborator, in which order, and the small callbacks the wiring creates.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/random.h"
#include "hub/app/app.h"
#include "hub/app/closable_starter.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/buildinfo/platform.h"
#include "hub/eventmanager/event_recording_manager.h"
#include "hub/logger/logger.h"
#include "hub/models/errors.h"
#include "hub/models/stream_path.h"
#include "hub/recording/events/recorder.h"
#include "hub/recording/segments/recorder.h"
#include "hub/services/analytics_reporter.h"
#include "hub/services/app_start_service.h"
#include "hub/services/auth_service.h"
#include "hub/services/event_uploader_service.h"
#include "hub/services/installation_service.h"
#include "hub/services/media/media_service.h"
#include "hub/services/sync_service.h"
#include "hub/services/sysinfo/sysinfo.h"
#include "hub/services/thumbnail_service.h"
#include "hub/services/updater/channel.h"
#include "hub/services/updater/linux_installer.h"
#include "hub/services/updater/updater.h"
#include "hub/services/upload_lookup.h"
#include "hub/services/workflow_asset_service.h"
#include "hub/services/ws_client.h"
#include "hub/services/ws_hub.h"
#include "hub/streaming/supervisor.h"
#include "hub/webrtc/live_view_service.h"
#include "hub/webrtc/peer.h"

namespace tamblo::app {

namespace {

constexpr std::string_view kTag = "app";

// The clip uploader's options: the product's, with TAMBLO_UPLOAD_RETRY_DELAYS ("<first>,<max>",
// durations such as "200ms,2s") shortening the back-off for tests.
services::EventUploaderOptions UploaderOptions(const std::string& ca_file) {
  // Starts from the defaults; each early return below leaves both retry delays at those values
  // while the CA file is already set.
  services::EventUploaderOptions options;
  options.uploads.ca_file = ca_file;
  const char* delays = std::getenv("TAMBLO_UPLOAD_RETRY_DELAYS");
  if (delays == nullptr || *delays == '\0') return options;
  const std::string_view text(delays);
  const size_t comma = text.find(',');
  // Without a comma find() gives npos, so the first substr is the whole text and its value serves
  // as both delays: "200ms" means 200 ms and 200 ms, while "200ms,2s" means 200 ms and 2 s.
  auto first = text::ParseDuration(text.substr(0, comma));
  auto max = comma == std::string_view::npos ? first : text::ParseDuration(text.substr(comma + 1));
  // One bad half discards both. "0s,2s" fails because the first delay must be above zero, and
  // "2s,200ms" because the maximum must not be below the first.
  if (!first || !max || *first <= Duration::zero() || *max < *first) {
    logger::Warning(kTag, "Ignoring TAMBLO_UPLOAD_RETRY_DELAYS={}: not \"<first>,<max>\"", text);
    return options;
  }
  options.first_retry_delay = *first;
  options.max_retry_delay = *max;
  return options;
}

// The cloud command client as the start-up service starts it.
// The media service's closer of a path's live-view viewers: the live-view service. It holds the
// service weakly, since the service holds the media service (its stream resolver).
class LiveViewCloser final : public media::P2PStreamCloser {
 public:
  explicit LiveViewCloser(std::weak_ptr<webrtc::Service> live_view)
      : live_view_(std::move(live_view)) {}
  void CloseStream(const std::shared_ptr<streaming::Stream>& stream) override {
    // lock() keeps the service alive for the length of the call; once the service is gone, the
    // call does nothing.
    if (auto live_view = live_view_.lock(); live_view != nullptr) live_view->CloseStream(stream);
  }

 private:
  const std::weak_ptr<webrtc::Service> live_view_;
};

// The loopback relay of the stream supervisor as the thumbnails read it: a device channel's
// profile is served at the path of the channel's hub channel while the supervisor has it
// connected.
class SupervisorThumbnailRelay final : public services::ThumbnailRelay {
 public:
  SupervisorThumbnailRelay(std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
                           std::shared_ptr<streaming::StreamSupervisor> supervisor)
      : hub_channels_(std::move(hub_channels)), supervisor_(std::move(supervisor)) {}

  // Goes from the device channel to its hub channel, then to the stream path and the supervisor's
  // handle. A step that fails, a repository error included, gives nullopt, so the caller learns
  // only that there is no relay to read from.
  std::optional<std::string> LoopbackURL(const Context& ctx, const std::string& channel_id,
                                         const std::string& profile_id) override {
    if (supervisor_ == nullptr) return std::nullopt;
    auto hub_channel = hub_channels_->GetByChannelId(ctx, channel_id);
    if (!hub_channel) return std::nullopt;
    // The path is made of the hub channel's ID and the device profile's ID, not the device
    // channel's ID. ApplyHubChannelConfig builds its paths from the same pair, and both must stay
    // in step.
    auto path = models::StreamPath::Make(hub_channel->ID, profile_id);
    if (!path) return std::nullopt;
    auto handle = supervisor_->GetHandle(path->String());
    if (handle == nullptr) return std::nullopt;
    return handle->LocalRTSPURL();
  }

 private:
  const std::shared_ptr<repositories::HubChannelsRepository> hub_channels_;
  const std::shared_ptr<streaming::StreamSupervisor> supervisor_;
};

// Tells the dashboards an updater state, as "updateStatus".
void PushUpdateStatus(services::WSHub& hub, const updater::UpdateInfo& info) {
  hub.Broadcast("updateStatus", updater::ToJSON(info));
}

// An empty built-in version becomes "dev" for the analytics properties and the analytics reporter.
// The updater is given buildinfo::kVersion unchanged instead.
std::string AppVersion() {
  std::string_view v = buildinfo::kVersion;
  return v.empty() ? std::string("dev") : std::string(v);
}

// The analytics client with the installation's device ID (created and stored on first start),
// the signed-in user and the super properties sent with every event.
std::shared_ptr<analytics::AnalyticsService> NewAnalyticsService(App& app) {
  // Not derived from the App's context, so a shutdown that begins meanwhile does not cancel these
  // reads or the write of the device ID.
  Context ctx = Context::Background();
  sysinfo::SystemInfo info = sysinfo::Collect();
  auto track = updater::NormalizeChannel(buildinfo::kUpdateChannel);
  analytics::Properties super{
      {"app_version", AppVersion()},
      {"commit", std::string(buildinfo::kCommitSHA)},
      {"release_track", track ? *track : std::string("stable")},
      {"environment", app.Config->Environment},
      {"$os", std::string(buildinfo::kOS)},
      {"arch", std::string(buildinfo::kArch)},
      {"os_version", info.os_version},
      {"install_method", updater::IsHomebrewInstall() ? "homebrew" : "self"},
  };

  std::string device_id;
  bool opted_out = false;
  if (auto row = app.ConfigRepo->GetConfig(ctx); !row) {
    logger::Warning(kTag, "Cannot read config for analytics: {}", row.error());
  } else {
    // A stored ID is never replaced, so events stay with the same device across restarts.
    if (row->AnalyticsDeviceID.empty()) {
      row->AnalyticsDeviceID = random::NewUUID();
      // A failed save is only logged. The new ID still serves this run, and as the stored row has
      // none, the next start would create another.
      if (auto s = app.ConfigRepo->UpdateConfig(ctx, *row); !s) {
        logger::Warning(kTag, "Failed to persist analytics device id: {}", s.error());
      }
    }
    device_id = row->AnalyticsDeviceID;
    opted_out = row->AnalyticsOptOut;
  }

  std::string user_id;
  // With no current user, or a failed read, the client starts with an empty user ID.
  if (auto user = app.UserRepo->GetCurrentUser(ctx); user) user_id = user->ID;
  // The first hub in the repository's order gives the property; without a hub the property is left
  // out and not sent empty.
  if (auto hubs = app.HubRepo->GetAll(ctx); hubs && !hubs->empty()) {
    super["hub_id"] = hubs->front().ID;
  }

  analytics::AnalyticsOptions options;
  options.token = app.Config->MixpanelToken;
  options.enabled = app.Config->MixpanelEnabled;
  options.eu_residency = app.Config->MixpanelEUResidency;
  return analytics::NewAnalyticsService(options, device_id, user_id, opted_out, std::move(super));
}

}  // namespace

// --- cloud clients ---------------------------------------------------------------------------

Status App::InitBackendAPIClient() {
  auto auth = AuthRepo->Get(Ctx);
  if (!auth) {
    logger::Error(kTag, "Failed to get current auth: {}", auth.error());
    return errors::Errorf("authRepo.Get failed: {}", auth.error());
  }
  std::string token;
  // A hub that is not signed in is no error: the store then starts with an empty token, and
  // HasCloudCredentials answers false.
  if (auth->has_value() && (*auth)->AccessToken.has_value()) token = *(*auth)->AccessToken;
  TokenStore = clients::middleware::NewTokenStore(std::move(token));

  namespace middleware = clients::middleware;
  namespace runtime = clients::runtime;
  runtime::SenderOptions http;
  // Sends the calls of all clients built on this sender through a proxy listening on this machine.
  if (Config->ProxymanEnabled) http.proxy = "http://127.0.0.1:9090";
  http.ca_file = Config->CloudCAFile;
  // An empty path means that no bundle is configured and skips the check. An unreadable file is
  // only logged, so the local part of the hub still starts.
  if (!http.ca_file.empty() && ::access(http.ca_file.c_str(), R_OK) != 0) {
    // Said once here rather than as a certificate failure on every call.
    logger::Error(kTag, "Cannot read the cloud CA bundle {} ({}): cloud calls will fail",
                  http.ca_file, std::strerror(errno));
  }
  // This one sender lies under each client below, so the proxy and CA settings have to be complete
  // before it is made; http is moved away here.
  auto logging = middleware::NewLoggingHTTPDoer(std::move(http));
  // The client through which the refreshing senders renew a token. Its own sender does not
  // refresh, so a refused renewal cannot set off another one.
  auto refresh_only = clients::core_api::NewClientWithResponses(
      Config->BackendURL,
      {runtime::WithHTTPClient(middleware::NewRefreshOnlyDoer(logging)),
       runtime::WithRequestEditorFn(middleware::BearerTokenEditor(TokenStore))});
  if (!refresh_only) {
    return errors::Errorf("failed to create refresh-only core_api client: {}",
                          refresh_only.error());
  }
  // Ties the senders to the stored sign-in: they read the token pair through TokenProvider and
  // store a renewed one through TokenUpdater. Both callbacks use this App, so it must outlive the
  // clients.
  auto sign_in =
      middleware::NewSignInTokens([this] { return TokenProvider(); },
                                  [this](const std::string& access, const std::string& refresh) {
                                    return TokenUpdater(access, refresh);
                                  });
  // Must be set before options() is called, since that lambda takes the header editor from it.
  StandardHeaders = middleware::NewStandardHeaders(InstallationRepo, TokenStore);
  // Called once for the core API and once for the platform API. Each call makes a refreshing
  // sender of its own, but they share the logging sender, the token store and the renewal client.
  auto options = [&] {
    return std::vector<runtime::ClientOption>{
        runtime::WithHTTPClient(
            middleware::NewRefreshDoer(logging, *refresh_only, TokenStore, sign_in)),
        runtime::WithRequestEditorFn(middleware::BearerTokenEditor(TokenStore)),
        runtime::WithRequestEditorFn(StandardHeaders->Editor())};
  };
  auto core = clients::core_api::NewClientWithResponses(Config->BackendURL, options());
  if (!core) return errors::Errorf("failed to create core_api client: {}", core.error());
  CoreAPI = *core;
  const clients::UploadOptions uploads{.ca_file = Config->CloudCAFile};
  // The same requests as the main client's, through a sender that never refreshes.
  auto sign_in_api = clients::core_api::NewClientWithResponses(
      Config->BackendURL, {runtime::WithHTTPClient(middleware::NewRefreshOnlyDoer(logging)),
                           runtime::WithRequestEditorFn(middleware::BearerTokenEditor(TokenStore)),
                           runtime::WithRequestEditorFn(StandardHeaders->Editor())});
  if (!sign_in_api) {
    return errors::Errorf("failed to create sign-in core_api client: {}", sign_in_api.error());
  }
  // The auth client is the one that gets the non-refreshing client as well; the clients after it
  // are given only a refreshing one.
  AuthClient = clients::NewAuthClient(CoreAPI, *sign_in_api);
  UserClient = clients::NewUserClient(CoreAPI);
  // The thumbnail and log clients take the CA file a second time, as upload options, besides the
  // one in the shared sender.
  ThumbnailsClient = clients::NewThumbnailsClient(CoreAPI, uploads);
  InstallationClient = clients::NewInstallationClient(CoreAPI);
  LogsClient = clients::NewLogsClient(CoreAPI, uploads);
  ConfigClient = clients::NewConfigClient(CoreAPI);
  SyncClient = clients::NewSyncClient(CoreAPI);

  // Same sender chain and headers as the core client, with another base address.
  auto platform = clients::platform_api::NewClientWithResponses(Config->PlatformURL, options());
  if (!platform) {
    return errors::Errorf("failed to create platform_api client: {}", platform.error());
  }
  PlatformAPI = *platform;
  WorkflowClient = clients::NewWorkflowClient(PlatformAPI);
  ResultClient = clients::NewResultClient(PlatformAPI);
  WorkflowAssetClient = clients::NewWorkflowAssetClient(PlatformAPI);
  WorkflowConfigurationClient = clients::NewWorkflowConfigurationClient(PlatformAPI);
  StreamClient = clients::NewStreamClient(PlatformAPI);
  ModelsClient = clients::NewModelsClient(PlatformAPI);
  ToolsClient = clients::NewToolsClient(PlatformAPI);
  logger::Debug(kTag, "Generated API clients initialized.");
  return OkStatus();
}

// Returns the refresh token first and the access token second, the reverse of TokenUpdater's
// parameters; both are strings, so a mix-up would compile. A failed read and a missing record both
// give two empty strings, and only the log tells them apart.
std::pair<std::string, std::string> App::TokenProvider() const {
  auto auth = AuthRepo->Get(Ctx);
  if (!auth) {
    logger::Error(kTag, "TokenProvider: Failed to get current auth: {}", auth.error());
    return {};
  }
  if (!auth->has_value()) {
    logger::Warning(kTag, "TokenProvider: Could not get current auth");
    return {};
  }
  const models::Auth& a = **auth;
  // A token missing from the record is returned as an empty string, like a missing record.
  return {a.RefreshToken.value_or(""), a.AccessToken.value_or("")};
}

Status App::TokenUpdater(const std::string& access_token, const std::string& refresh_token) const {
  // The cloud has used the old refresh token up by now: the new pair is stored even when the
  // shutdown has begun (and cancelled Ctx), or the stored pair would no longer be accepted.
  const Context ctx = Ctx.WithoutCancel();
  auto auth = AuthRepo->Get(ctx);
  if (!auth) {
    logger::Error(kTag, "TokenUpdater: Failed to get existing auth: {}", auth.error());
    return auth.error();
  }
  // Tokens are only ever renewed into an existing record; this function does not create one. It
  // also leaves the in-memory TokenStore alone and writes just the stored record.
  if (!auth->has_value()) {
    logger::Error(kTag, "TokenUpdater: No existing auth record found");
    return errors::New("no existing auth record found");
  }
  // Works on a copy of the whole record, so the fields other than the tokens are saved back
  // unchanged.
  models::Auth record = **auth;
  record.AccessToken = access_token;
  // A renewal that brings only an access token keeps the stored refresh token; overwriting it with
  // an empty one would make the next renewal impossible.
  if (!refresh_token.empty()) record.RefreshToken = refresh_token;
  if (auto s = AuthRepo->Save(ctx, record); !s) {
    logger::Error(kTag, "TokenUpdater: Failed to update auth: {}", s.error());
    return s.error();
  }
  return OkStatus();
}

// --- callbacks -------------------------------------------------------------------------------

bool App::HasCloudCredentials() const {
  return TokenStore != nullptr && !TokenStore->Get().empty();
}

// Callers may ask before InitMediaAndDiscoveryServices has created the live-view service; the
// answer is then 0.
int App::LiveViewerCount() const { return P2PService == nullptr ? 0 : P2PService->PeerCount(); }

void App::BroadcastUpdateStatus(const updater::UpdateInfo& info) const {
  // Before the push hub exists the state is dropped and not kept for later.
  if (WSHub != nullptr) PushUpdateStatus(*WSHub, info);
}

// The installation's ID serves as the peer ID. It is read anew on each call, so an installation
// stored after start-up is found without a restart; a missing record and an empty ID are both
// errors.
Result<std::string> App::LiveViewPeerID(const Context& ctx) const {
  auto installation = InstallationRepo->Get(ctx);
  if (!installation) return errors::Errorf("get installation: {}", installation.error());
  if (!installation->has_value() || (*installation)->ID.empty()) {
    return errors::New("installation id not available");
  }
  return (*installation)->ID;
}

// Reads the stored sign-in record and not the TokenStore, so it returns what TokenUpdater last
// saved.
Result<std::string> App::LiveViewToken(const Context& ctx) const {
  auto auth = AuthRepo->Get(ctx);
  if (!auth) return errors::Errorf("get auth record: {}", auth.error());
  if (!auth->has_value() || (*auth)->AccessToken.value_or("").empty()) {
    return errors::New("no valid access token available");
  }
  // Dereferencing is valid here: an absent token reads as "" in the check above and has already
  // been returned as an error.
  return *(*auth)->AccessToken;
}

// Follows the hub profile to its hub channel and reads the flag there. A failed lookup refuses
// access just as a cleared flag does, so Ok is reached only when the flag was read and is set.
Status App::LiveViewRemoteAccess(const Context& ctx, const std::string& hub_profile_id) const {
  auto hub_profile = HubProfileRepo->GetByID(ctx, hub_profile_id);
  if (!hub_profile)
    return errors::Errorf("hub profile {}: {}", hub_profile_id, hub_profile.error());
  auto hub_channel = HubChannelRepo->GetByID(ctx, hub_profile->HubChannelID);
  if (!hub_channel) {
    return errors::Errorf("hub channel {}: {}", hub_profile->HubChannelID, hub_channel.error());
  }
  if (!hub_channel->AllowRemoteAccess) {
    return errors::Errorf("remote access is off for hub channel {}", hub_profile->HubChannelID);
  }
  return OkStatus();
}

void App::ReportLiveViewSession(const webrtc::LiveViewSession& session) const {
  if (AnalyticsService == nullptr) return;
  // Whole seconds, cut off and not rounded: a session of 59.9 s is reported as 59.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(session.Duration).count();
  // The background context keeps the report independent of the App's own context, which a shutdown
  // cancels. The session's ChannelID goes out under the name hub_profile_id.
  AnalyticsService->Track(Context::Background(), analytics::events::kLiveViewEnded,
                          {{"hub_profile_id", session.ChannelID},
                           {"connected", session.Connected},
                           {"duration_seconds", seconds},
                           {"candidate_type", session.CandidateType}});
}

// --- services --------------------------------------------------------------------------------

Status App::InitServices() {
  AnalyticsService = NewAnalyticsService(*this);
  if (auto s = InitBusinessServices(); !s) {
    return errors::Errorf("failed to initialize business services: {}", s.error());
  }
  InitFrameProcessingServices();
  if (auto s = InitEventRecordingManager(); !s) {
    return errors::Errorf("failed to initialize event recording: {}", s.error());
  }
  // The one step here whose failure does not stop the start: it is logged, and the remaining
  // services are still set up.
  if (auto s = LoadAndApplyPerHubChannelConfigs(); !s) {
    logger::Warning(kTag, "Failed to apply per-hub-channel configs: {}", s.error());
  }
  if (auto s = InitMediaAndDiscoveryServices(); !s) {
    return errors::Errorf("failed to initialize media services: {}", s.error());
  }
  if (auto s = InitSupportingServices(); !s) {
    return errors::Errorf("failed to initialize supporting services: {}", s.error());
  }
  logger::Info(kTag, "All services initialized successfully");
  return OkStatus();
}

// Services are created after those they take: the installation service before the log report and
// hub services, the user and sync services before the auth service, and the hub service before the
// device service.
Status App::InitBusinessServices() {
  // Kept in a local as well because the updater, which does not exist yet, is set through it
  // further down.
  auto app_config = services::NewAppConfigService(Session, AuthRepo, ConfigRepo, AnalyticsService);
  AppConfigService = app_config;
  // Only created here; its listeners are started in InitSupportingServices, after the other
  // services have been set up.
  SyncService = services::NewSyncService({.session = Session,
                                          .auths = AuthRepo,
                                          .sync_states = SyncStateRepo,
                                          .sync_items = SyncItemRepo,
                                          .devices = DeviceRepo,
                                          .layouts = LayoutRepo,
                                          .users = UserRepo,
                                          .channels = ChannelRepo,
                                          .profiles = ProfileRepo,
                                          .hubs = HubRepo,
                                          .hub_channels = HubChannelRepo,
                                          .hub_profiles = HubProfileRepo,
                                          .installations = InstallationRepo,
                                          .client = SyncClient,
                                          .journal = SyncJournal,
                                          .analytics = AnalyticsService});
  InstallationService = services::NewInstallationService(
      Session, InstallationRepo, services::NewCloudInstallationReporter(InstallationClient),
      UserRepo);
  UserService = services::NewUserService(Session, UserRepo, UserClient);
  auto logs = FileManager->GetLogPath();
  if (!logs) return errors::Errorf("resolve log path: {}", logs.error());
  LogReportService = services::NewLogReportService(
      {.log_dir = *logs,
       .db = DB,
       .installations = InstallationService,
       .uploader = LogsClient,
       .analytics = AnalyticsService,
       .has_cloud_credentials = [tokens = TokenStore] { return !tokens->Get().empty(); }});
  // The auth service keeps its key folder here; without a data folder the start fails, as it does
  // without a log path.
  auto data_dir = FileManager->GetBasePath(utils::kPathTypeData);
  if (!data_dir) return errors::Errorf("resolve data folder: {}", data_dir.error());
  AuthService = services::NewAuthService({.session = Session,
                                          .auths = AuthRepo,
                                          .users = UserRepo,
                                          .client = AuthClient,
                                          .tokens = TokenStore,
                                          .user_service = UserService,
                                          .sync = SyncService,
                                          .bus = AppNotifier,
                                          .analytics = AnalyticsService,
                                          .key_dir = *data_dir});
  HubService = services::NewHubService(Session, HubRepo, HubChannelRepo, HubProfileRepo,
                                       InstallationService, AppConfigService, AnalyticsService);
  DeviceService =
      services::NewDeviceService(Session, DeviceRepo, ChannelRepo, ProfileRepo, HubChannelRepo,
                                 HubProfileRepo, HubService, AnalyticsService);
  ChannelService = services::NewChannelService(Session, ChannelRepo);
  ProfileService = services::NewProfileService(Session, ProfileRepo);
  HubChannelService = services::NewHubChannelService(Session, HubChannelRepo, AnalyticsService);
  HubProfileService = services::NewHubProfileService(Session, HubProfileRepo, AnalyticsService);
  OnvifService = services::NewOnvifService(Session);
  auto self_updater = updater::NewUpdaterService(
      {.update_base_url = Config->UpdateBaseURL,
       .environment = Config->Environment,
       .version = buildinfo::kVersion,
       .commit_sha = buildinfo::kCommitSHA,
       .installer = updater::NewLinuxInstaller([this] { RequestRestart(); }),
       .ca_file = Config->CloudCAFile});
  // Set before InitMediaAndDiscoveryServices starts the background check, so the first check
  // already has analytics.
  self_updater->SetAnalytics(AnalyticsService);
  UpdaterService = self_updater;
  app_config->SetUpdaterService(UpdaterService);
  AnalyticsReporter =
      services::NewAnalyticsReporter({.analytics = AnalyticsService,
                                      .configs = ConfigRepo,
                                      .hub_channels = HubChannelRepo,
                                      .version = AppVersion(),
                                      .live_viewers = [this] { return LiveViewerCount(); }});
  logger::Debug(kTag, "Business services initialized");
  return OkStatus();
}

// Both frame services begin with built-in start-up settings, and the stored settings are then
// applied over them. Failures are only logged, so when the stored settings cannot be read the
// start-up settings stay in force.
void App::InitFrameProcessingServices() {
  FrameCaptureService =
      framecapture::NewFrameCaptureServiceWithConfig(framecapture::kStartupCaptureConfig);
  FrameProcessorService = frameprocessing::NewFrameProcessingServiceWithConfig(
      frameprocessing::kStartupProcessingConfig, nullptr);
  // The config services must exist before the two load calls below, which read through them; this
  // one is used later, by BuildRecordingManager.
  EventRecordingConfigService =
      services::NewEventRecordingConfigService(EventRecordingConfigRepo, FileManager);
  FrameCaptureConfigService = services::NewFrameCaptureConfigService(FrameCaptureConfigRepo);
  FrameProcessingConfigService =
      services::NewFrameProcessingConfigService(FrameProcessingConfigRepo);
  if (auto s = LoadAndApplyFrameCaptureConfig(); !s) {
    logger::Warning(kTag, "Failed to apply frame capture config: {}", s.error());
  }
  if (auto s = LoadAndApplyFrameProcessingConfig(); !s) {
    logger::Warning(kTag, "Failed to apply frame processing config: {}", s.error());
  }
  logger::Debug(kTag, "Frame processing services initialized");
}

Status App::LoadAndApplyFrameCaptureConfig() {
  auto stored = FrameCaptureConfigService->GetConfig(Ctx);
  if (!stored) return errors::Errorf("failed to get frame capture config: {}", stored.error());
  // Values are matched to the struct's fields by position, so reordering either side would
  // silently swap settings of the same type.
  framecapture::FrameCaptureServiceConfig config{
      stored->MaxConcurrentStreams, stored->CircularBufferSize, stored->ChannelBufferSize,
      stored->DefaultFrameRate, stored->DefaultTargetWidth};
  if (auto s = FrameCaptureService->ApplyGlobalConfig(config); !s) {
    return errors::Errorf("failed to apply frame capture config: {}", s.error());
  }
  return OkStatus();
}

Status App::LoadAndApplyFrameProcessingConfig() {
  auto stored = FrameProcessingConfigService->GetConfig(Ctx);
  if (!stored) return errors::Errorf("failed to get frame processing config: {}", stored.error());
  // Filled by position as well; keep the order equal to the struct's declaration.
  frameprocessing::FrameProcessorServiceConfig config{stored->ChannelBufferSize,
                                                      stored->MaxProcessorsPerStream,
                                                      stored->EnablePerformanceMonitoring};
  if (auto s = FrameProcessorService->ApplyGlobalConfig(config); !s) {
    return errors::Errorf("failed to apply frame processing config: {}", s.error());
  }
  return OkStatus();
}

// Returns the manager not yet started, together with the settings it was built from, so the caller
// judges Enabled by the same read and not by a second one that might differ. It changes no member
// of the App.
Result<std::pair<std::shared_ptr<eventmanager::RecordingManager>,
                 eventmanager::RuntimeEventRecordingConfig>>
App::BuildRecordingManager() {
  auto settings = EventRecordingConfigService->GetConfig(Ctx);
  if (!settings)
    return errors::Errorf("failed to get event recording config: {}", settings.error());
  eventmanager::RecordingManagerDeps deps;
  deps.config = *settings;
  deps.frame_processing = FrameProcessorService;
  deps.notifier = Notifier;
  deps.hub_channels = HubChannelRepo;
  // Assets and lookup are made for this one uploader and moved into it, so each manager built here
  // gets an uploader of its own.
  auto assets = services::NewWorkflowAssetService(HubChannelRepo, WorkflowAssetClient,
                                                  WorkflowClient, {.ca_file = Config->CloudCAFile});
  auto lookup = services::NewPlatformUploadLookup(
      services::NewResultService(ResultClient, HubChannelRepo), PlatformAPI);
  deps.uploader = services::NewEventUploaderService(
      std::move(assets), std::move(lookup), "", *settings, UploaderOptions(Config->CloudCAFile));
  // The callback keeps the hub service alive by itself and does not refer to the App.
  std::shared_ptr<services::HubServiceInterface> hubs = HubService;
  deps.current_hub = [hubs](const Context& ctx) { return hubs->GetCurrentHub(ctx); };
  return std::make_pair(eventmanager::NewRecordingManager(std::move(deps)), *settings);
}

Status App::InitEventRecordingManager() {
  TAMBLO_ASSIGN_OR_RETURN(auto built, BuildRecordingManager());
  auto [manager, settings] = std::move(built);
  {
    // The lock covers only the exchange of the pointer; starting the manager happens after it is
    // released.
    std::unique_lock lock(service_restart_mu_);
    event_recording_manager_ = manager;
  }
  // A disabled manager is published all the same, so the media service and the motion alert wiring
  // get an object and not null. If Start fails, the manager stays published but the error ends the
  // start-up.
  if (settings.Enabled) {
    if (auto s = manager->Start(); !s) {
      return errors::Errorf("failed to start event recording manager: {}", s.error());
    }
    logger::Debug(kTag, "Event recording manager started");
  } else {
    logger::Debug(kTag, "Event recording is disabled");
  }
  return OkStatus();
}

// Returns an error only when one of the two lists cannot be read; trouble with a single channel is
// logged and the next one is tried.
Status App::LoadAndApplyPerHubChannelConfigs() {
  logger::Debug(kTag, "Loading per-hub-channel configurations...");
  auto channels = HubChannelRepo->GetAll(Ctx);
  if (!channels) return errors::Errorf("failed to get hub channels: {}", channels.error());
  // All profiles are read once and handed to each channel's call, which picks its own, so there is
  // no profile query per channel.
  auto profiles = HubProfileRepo->GetAll(Ctx);
  if (!profiles) return errors::Errorf("failed to get hub profiles: {}", profiles.error());
  for (const models::HubChannel& channel : *channels) {
    if (auto s = ApplyHubChannelConfig(*profiles, channel); !s) {
      logger::Warning(kTag, "Failed to apply config for hub channel {}: {}", channel.ID, s.error());
    }
  }
  logger::Debug(kTag, "Per-hub-channel configurations loaded and applied");
  return OkStatus();
}

// Settings are stored per hub channel, but capture is configured per stream, so the channel's
// values are applied to the path of each of its profiles. For a channel with two profiles that
// makes two calls with the same frame rate and width.
Status App::ApplyHubChannelConfig(const std::vector<models::HubProfile>& profiles,
                                  const models::HubChannel& channel) {
  auto config = HubChannelConfigRepo->GetOrCreate(Ctx, channel.ID);
  if (!config) return errors::Errorf("failed to get/create config: {}", config.error());
  // An unset value is logged as "<nil>" and passed on unset, not turned into 0.
  auto show = [](const std::optional<int>& v) {
    return v.has_value() ? std::to_string(*v) : std::string("<nil>");
  };
  for (const models::HubProfile& profile : profiles) {
    if (profile.HubChannelID != channel.ID) continue;
    auto stream_path = models::StreamPath::Make(channel.ID, profile.ProfileID);
    if (!stream_path) continue;  // never a stream: nothing captures it
    const std::string path = stream_path->String();
    logger::Debug(kTag, "Applying frame capture config for stream {}: frameRate={}, targetWidth={}",
                  path, show(config->FrameRate), show(config->TargetWidth));
    // One stream's failure is logged and the others still get their values, so only a failed read
    // of the config reaches the caller as an error.
    if (auto s =
            FrameCaptureService->ApplyStreamConfig(path, config->FrameRate, config->TargetWidth);
        !s) {
      logger::Warning(kTag, "Failed to apply frame capture config for stream {}: {}", path,
                      s.error());
    }
  }
  return OkStatus();
}

// Builds the stream supervisor, the media service, discovery, the push hub, the cloud socket
// client and live view, in that order, then connects the updater and the start-up service. The
// push hub must come before the socket client and the updater's broadcaster, which both send
// through it.
Status App::InitMediaAndDiscoveryServices() {
  streaming::StreamSupervisorOptions supervisor_options;
  // Decides the kind of segment recorder the streams get; new_event_recorder below casts to this
  // kind, so the two must be changed together.
  supervisor_options.new_recorder = segments::NewSegmentRecorderFactory();
  auto supervisor = streaming::NewStreamSupervisor(std::move(supervisor_options));
  if (!supervisor)
    return errors::Errorf("failed to create stream supervisor: {}", supervisor.error());
  // This variable hides the namespace of the same name, but a name before "::" is looked up only
  // among namespaces and types, so media::NewPublishService below still resolves.
  media::MediaServiceDeps media;
  StreamSupervisor = std::move(*supervisor);
  media.supervisor = StreamSupervisor;
  media.notifier = Notifier;
  media.hub_channels = HubChannelRepo;
  media.hub_channel_configs = HubChannelConfigRepo;
  media.hub_profiles = HubProfileRepo;
  media.hub_service = HubService;
  media.file_manager = FileManager;
  media.frame_capture = FrameCaptureService;
  media.frame_processing = FrameProcessorService;
  // Set by InitEventRecordingManager, which is why that step runs first.
  media.recording_manager = CurrentEventRecordingManager();
  // Captures nothing: the manager and its settings come with each call, so the function is not
  // tied to the manager that exists now.
  media.new_event_recorder = [](const std::string& path,
                                const std::shared_ptr<streaming::SegmentRecorder>& recorder,
                                eventmanager::RecordingManager& manager,
                                const eventmanager::RuntimeEventRecordingConfig& settings)
      -> Result<std::shared_ptr<events::EventRecorder>> {
    // The cast gives null for another kind of recorder and also for a null one; both end as an
    // error for this stream instead of a crash.
    auto segment_recorder = std::dynamic_pointer_cast<segments::Recorder>(recorder);
    if (segment_recorder == nullptr) {
      return errors::Errorf("stream {} has a segment recorder of another kind", path);
    }
    return std::shared_ptr<events::EventRecorder>(events::NewRecorder(
        path, segment_recorder, nullptr, manager.GetTranscodingPool(),
        manager.BuildClipReadyHandler(path), eventmanager::ClipConfig(settings)));
  };
  media.publish_service = media::NewPublishService({.stream_client = StreamClient,
                                                    .hub_channels = HubChannelRepo,
                                                    .hub_profiles = HubProfileRepo});
  media.auth_repo = AuthRepo;
  media.analytics = AnalyticsService;
  // The local is needed further down, for the weak pointer in live view's stream resolver and for
  // setting the stream closer.
  auto media_service = media::NewMediaService(std::move(media));
  MediaService = media_service;

  auto discovery_service = discovery::NewDiscoveryService(
      {.interfaces = Config->DiscoveryInterfaces, .destination = Config->DiscoveryDestination});
  if (!discovery_service) {
    return errors::Errorf("failed to create discovery service: {}", discovery_service.error());
  }
  DiscoveryService = *discovery_service;
  // The configured interval is a plain number and is taken as seconds.
  DiscoveryService->Start(std::chrono::seconds(Config->OnvifRefreshInterval));

  WSHub = services::NewWSHub();
  if (auto s = WSHub->Start(); !s) return errors::Errorf("failed to start WSHub: {}", s.error());
  logger::Debug(kTag, "WSHub started.");

  // Only created here. Its Start and Stop are wrapped in CommandChannelStart below, which goes to
  // the start-up service.
  WSClient = services::NewWSClient({.url = Config->SocketURL,
                                    .ca_file = Config->CloudCAFile,
                                    .auth_repo = AuthRepo,
                                    .sync = SyncService,
                                    .auth = AuthService,
                                    .broadcaster = WSHub,
                                    .standard_headers = StandardHeaders});
  logger::Debug(kTag, "WSClient initialized.");
  // The manager was built before the socket client existed, so its alert sender has to be added
  // afterwards.
  if (auto manager = CurrentEventRecordingManager(); manager != nullptr) {
    manager->SetMotionAlertSender(WSClient);
  }

  webrtc::Config live_view;
  live_view.SignalingURL = Config->SignalingURL;
  // Peer ID and token are callbacks and not values, so live view gets what is stored at the time
  // of the call, for instance a token renewed since start-up.
  live_view.PeerID = [this](const Context& ctx) { return LiveViewPeerID(ctx); };
  live_view.Token = [this](const Context& ctx) { return LiveViewToken(ctx); };
  live_view.OnSessionEnd = [this](const webrtc::LiveViewSession& s) { ReportLiveViewSession(s); };
  // Holds the header source directly, so this callback, unlike those above, does not use the App.
  live_view.Headers = [headers = StandardHeaders](
                          const Context& ctx, std::vector<std::pair<std::string, std::string>>& h) {
    headers->ApplyToHeader(ctx, h);
  };
  // Held weakly: the live-view service is reachable from the media service's collaborators, and
  // a strong hold would keep both alive for good.
  live_view.Streams =
      [weak = std::weak_ptr(media_service)](
          const Context& ctx,
          const std::string& hub_profile_id) -> Result<std::shared_ptr<streaming::Stream>> {
    // The strong pointer lives until the stream is resolved, so the media service cannot disappear
    // in the middle of the call.
    auto media = weak.lock();
    if (media == nullptr) return errors::New("media service closed");
    return media->ResolveStream(ctx, hub_profile_id);
  };
  // Asks the cloud on each call and caches nothing here. The answer is a local, so its strings can
  // be moved into live view's own type.
  live_view.FetchICEServers =
      [client = ConfigClient](const Context& ctx) -> Result<std::vector<webrtc::ICEServer>> {
    TAMBLO_ASSIGN_OR_RETURN(auto servers, client->GetICEServers(ctx));
    std::vector<webrtc::ICEServer> out;
    for (auto& s : servers) {
      out.push_back({std::move(s.URLs), std::move(s.Username), std::move(s.Credential)});
    }
    return out;
  };
  // Passes the question to the stored channel flag on each call, so switching remote access off
  // counts from the next check on.
  live_view.CheckRemoteAccess = [this](const Context& ctx, const std::string& hub_profile_id) {
    return LiveViewRemoteAccess(ctx, hub_profile_id);
  };
  // Locally every peer stays on this machine: host candidates on the loopback address only.
  webrtc::PeerAPIOptions peer_options;
  if (Config->Environment == "local") peer_options.local_addresses = {"127.0.0.1"};
  live_view.NewPeer = webrtc::NewLazyPeerFactory(std::move(peer_options));
  auto service = webrtc::NewService(std::move(live_view),
                                    webrtc::NewSignalingClientFactory(Config->CloudCAFile));
  // Live view needs the media service to resolve streams, and the media service needs live view to
  // close them. The second link is therefore set after both exist, and as each side holds the
  // other weakly, neither keeps the other alive.
  media_service->SetStreamCloser(std::make_shared<LiveViewCloser>(service));
  P2PService = service;
  std::shared_ptr<webrtc::P2PService> p2p = P2PService;
  // Live view is stopped ahead of a logout. The hook holds the service itself, so it works without
  // referring to the App.
  AuthService->SetBeforeLogout([p2p] { p2p->Stop(); });
  // Pairs the start of live view with its stop in one object, which the App keeps and the start-up
  // service receives; the command channel gets the same treatment next.
  LiveViewStart =
      std::make_shared<ClosableStarter>([p2p] { return p2p->Start(); }, [p2p] { p2p->Stop(); });
  CommandChannelStart = std::make_shared<ClosableStarter>(
      [client = WSClient] { return client->Start(); }, [client = WSClient] { client->Stop(); });
  logger::Debug(kTag, "P2P WebRTC service initialized.");

  if (UpdaterService != nullptr) {
    // Close leaves the updater's background work running and others may keep the updater:
    // what it reports later reaches the push hub, if it is still there, and nothing of the App.
    UpdaterService->SetBroadcaster(
        [hub = std::weak_ptr<services::WSHub>(WSHub)](const updater::UpdateInfo& info) {
          if (auto pushes = hub.lock(); pushes != nullptr) PushUpdateStatus(*pushes, info);
        });
    // Started only after the broadcaster is set, so the first result of a check already has
    // somewhere to go.
    UpdaterService->StartBackgroundCheck();
  }

  // Comes last because it takes the media service and both starters created above. The frame
  // services, the sync service and the installation service date from earlier steps.
  AppStartService = services::NewAppStartService({.installation = InstallationService,
                                                  .frame_capture = FrameCaptureService,
                                                  .frame_processing = FrameProcessorService,
                                                  .bus = AppNotifier,
                                                  .stream_loader = MediaService,
                                                  .auths = AuthRepo,
                                                  .sync = SyncService,
                                                  .command_client = CommandChannelStart,
                                                  .live_view = LiveViewStart});
  logger::Debug(kTag, "Media and discovery services initialized");
  return OkStatus();
}

Status App::InitSupportingServices() {
  // Bound to the App's context, as is the thumbnail service below.
  SyncService->StartListeners(Ctx);
  ThumbnailService = services::NewThumbnailService(
      {.notifier = Notifier,
       .file_manager = FileManager,
       .thumbnails = ThumbnailsClient,
       .devices = DeviceRepo,
       .channels = ChannelRepo,
       .relay = std::make_shared<SupervisorThumbnailRelay>(HubChannelRepo, StreamSupervisor)});
  // A thumbnail service that cannot start ends the whole start-up, unlike the configuration steps
  // that only log a warning.
  if (auto s = ThumbnailService->Start(Ctx); !s) {
    return errors::Errorf("failed to start thumbnail service: {}", s.error());
  }
  logger::Debug(kTag, "Supporting services initialized");
  return OkStatus();
}

}  // namespace tamblo::app
