/*
 * Builds the hub daemon's object graph, starts its background work, swaps parts of it at run time
 * and takes it all down again. NewApp runs the Init steps in dependency order, each using members
 * that earlier steps set, and finishes with the start-up tail. Background tasks started here run
 * on Ctx, so cancelling it is the common signal to end. Shutdown is the one teardown path for both
 * Close and the destructor, and it also copes with an App that was only partly built. The restart
 * methods take service_restart_mu_ exclusively, so configuration changes that go through them are
 * applied one at a time.
 */
#include "hub/app/app.h"
#include "hub/app/closable_starter.h"

#include <malloc.h>

#include <chrono>

#include "base/text.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/database/database.h"
#include "hub/logger/logger.h"
#include "hub/schedulers/jobs.h"
#include "platform/dotenv/dotenv.h"

namespace tamblo::app {

namespace {

constexpr std::string_view kTag = "app";

// How long Close gives running notification handlers, and the analytics client to flush.
constexpr Duration kBusCloseTimeout = std::chrono::seconds(5);
constexpr Duration kAnalyticsFlushTimeout = std::chrono::seconds(3);
// How often memory the allocator holds freed goes back to the system.
constexpr Duration kMemoryTrimInterval = std::chrono::seconds(30);

}  // namespace

// An explicit level wins over the build mode, which matters only when the level is empty. For
// example, ("debug", "") gives kDebug and ("release", "") gives kInfo, while ("debug", "warn")
// ignores the mode and passes "warn" to ParseLevel.
logger::Level LogLevelFor(std::string_view build_mode, std::string_view level) {
  if (level.empty()) return build_mode == "debug" ? logger::kDebug : logger::kInfo;
  return logger::ParseLevel(level);
}

// The context exists from construction on, so the Init steps can hand it to tasks and Shutdown can
// cancel it however far the build got.
App::App() { std::tie(Ctx, CtxCancel) = Context::Background().WithCancel(); }

// Covers an App that was never closed, including one NewApp drops on an error. After Close the
// closed_ flag makes this call do nothing.
App::~App() { Shutdown(/*log_steps=*/false); }

Result<std::unique_ptr<App>> NewApp() {
  auto app = std::make_unique<App>();
  // On failure here or in a later step, the early return destroys app, and its destructor stops
  // whatever has been set up so far. That is why Shutdown checks its components for null before
  // using them.
  if (auto s = app->InitCore(); !s) {
    return errors::Errorf("core infrastructure initialization failed: {}", s.error());
  }
  if (auto s = app->InitDatabase(); !s) {
    return errors::Errorf("database and session initialization failed: {}", s.error());
  }
  if (auto s = app->InitBackendAPIClient(); !s) {
    return errors::Errorf("backend API client initialization failed: {}", s.error());
  }
  if (auto s = app->InitServices(); !s) {
    return errors::Errorf("business services initialization failed: {}", s.error());
  }
  if (auto s = app->InitSchedulers(); !s) {
    return errors::Errorf("schedulers initialization failed: {}", s.error());
  }
  // Comes last because it uses services built above. It returns nothing, so trouble in it is
  // logged and cannot fail NewApp.
  app->RunStartupTail();
  logger::Info(kTag, "Tamblo Hub initialization complete.");
  return app;
}

Status App::InitCore() {
  FileManager = utils::NewFileManager();

  // The configuration is checked first: the log level and format come from it.
  std::shared_ptr<const config::Config> cfg = config::Get();
  // Without a log directory the logger is left unconfigured and start-up goes on with a warning. A
  // null configuration also skips this block, but is returned as an error further down, once the
  // .env file has been tried.
  if (auto dir = FileManager->GetLogPath(); !dir) {
    logger::Warning(kTag, "Failed to get log directory: {}", dir.error());
  } else if (cfg != nullptr) {
    logger::LogOptions options;
    options.Console = true;
    options.File = true;
    options.Dir = *dir;
    options.MaxSizeMB = 100;
    options.MaxBackups = 30;
    options.MaxAgeDays = 90;
    options.LocalTime = true;
    options.Compress = true;
    options.JSON = cfg->LogFormat == "json";
    options.Level = LogLevelFor(buildinfo::kBuildMode, cfg->LogLevel);
    (void)logger::Initialize(options);
    logger::Debug(kTag, "Logger initialized.");
  }

  // A .env file is optional: a failed load is only a warning.
  if (auto s = platform::dotenv::Load(".env"); !s) {
    logger::Warning(kTag,
                    "No .env file found or error loading it: {}. Proceeding with "
                    "defaults/environment variables.",
                    s.error());
  }

  if (cfg == nullptr) return errors::New("config.Initialize must be called before NewApp()");
  Config = std::move(cfg);
  logger::Info(kTag, "Configuration initialized. Running in {} environment", Config->Environment);

  AppNotifier = notifications::NewNotifier();
  logger::Debug(kTag, "Application notification system initialized.");
  return OkStatus();
}

Status App::InitDatabase() {
  auto db = database::InitDB(*FileManager);
  if (!db) {
    logger::Error(kTag, "Failed to initialize database: {}", db.error());
    return errors::Errorf("database.InitDB failed: {}", db.error());
  }
  // Order matters from here on: Session is built from DB, and the repositories receive DB, Session
  // and Notifier as constructor arguments, so moving one above these lines would hand it an unset
  // member.
  DB = *db;
  Notifier = session::NewChangeNotifier();
  Session = session::NewStoreSession(DB);

  UserRepo = repositories::NewUserRepository(DB, Session, Notifier);
  AuthRepo = repositories::NewAuthRepository(DB);
  CliTokenRepo = repositories::NewCliTokenRepository(DB);
  DeviceRepo = repositories::NewDeviceRepository(DB, Session, Notifier);
  ChannelRepo = repositories::NewChannelsRepository(DB, Session, Notifier);
  ProfileRepo = repositories::NewProfilesRepository(DB, Session, Notifier);
  LayoutRepo = repositories::NewLayoutRepository(DB, Session, Notifier);
  SyncItemRepo = repositories::NewSyncItemRepository(DB);
  // Every user edit is journalled in its own unit of work from the first write on.
  SyncJournal = repositories::NewSyncJournal(SyncItemRepo);
  // The journal is attached after some repositories have already been given the notifier, because
  // it is built on SyncItemRepo, which must exist first.
  Notifier->SetJournal(SyncJournal);
  SyncStateRepo = repositories::NewSyncStateRepository(DB);
  HubRepo = repositories::NewHubRepository(DB, Session, Notifier);
  HubChannelRepo = repositories::NewHubChannelRepository(DB, Session, Notifier);
  HubChannelConfigRepo = repositories::NewHubChannelConfigRepository(DB);
  HubProfileRepo = repositories::NewHubProfileRepository(DB, Session, Notifier);
  ConfigRepo = repositories::NewConfigRepository(DB);
  InstallationRepo = repositories::NewInstallationRepository(DB);
  EventRecordingConfigRepo = repositories::NewEventRecordingConfigRepository(DB);
  FrameCaptureConfigRepo = repositories::NewFrameCaptureConfigRepository(DB);
  FrameProcessingConfigRepo = repositories::NewFrameProcessingConfigRepository(DB);
  logger::Debug(kTag, "Repositories initialized.");
  return OkStatus();
}

// A failure to register the sync, crash report, installation or update job aborts start-up, while
// a failed analytics heartbeat is only a warning.
Status App::InitSchedulers() {
  auto manager = schedulers::NewSchedulerManager();
  SchedulerManager = std::shared_ptr<schedulers::SchedulerManager>(std::move(manager));
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;

  auto sync = schedulers::NewSyncScheduler("sync-1", "Backend Sync", SyncService, SyncStateRepo,
                                           minutes(10));
  if (auto s = SchedulerManager->RegisterAndStart(sync, seconds(60)); !s) {
    logger::Error(kTag, "Failed to register and start sync scheduler: {}", s.error());
    return errors::Errorf("SchedulerManager.RegisterAndStart for syncScheduler failed: {}",
                          s.error());
  }
  logger::Debug(kTag, "Sync scheduler registered and started.");

  // The scan is done before the upload job is registered, so its result is in place by the time
  // that job can run.
  LogReportService->ScanForCrash();

  auto crash = schedulers::NewCrashReportScheduler("crash-report-1", "Crash Report Upload",
                                                   LogReportService);
  if (auto s = SchedulerManager->RegisterAndStart(crash, minutes(5)); !s) {
    logger::Error(kTag, "Failed to register and start crash report scheduler: {}", s.error());
    return errors::Errorf("SchedulerManager.RegisterAndStart for crashReportScheduler failed: {}",
                          s.error());
  }
  logger::Debug(kTag, "Crash report scheduler registered and started.");

  auto installation = schedulers::NewInstallationScheduler("installation-1", "Installation Update",
                                                           InstallationService);
  if (auto s = SchedulerManager->RegisterAndStart(installation, hours(24)); !s) {
    logger::Error(kTag, "Failed to register and start installation scheduler: {}", s.error());
    return errors::Errorf("SchedulerManager.RegisterAndStart for installationScheduler failed: {}",
                          s.error());
  }
  logger::Debug(kTag,
                "Installation scheduler registered and started (first execution in 24 hours).");

  // The updater is optional: when it is null no update job is registered and start-up continues.
  if (UpdaterService != nullptr) {
    auto update =
        schedulers::NewUpdateScheduler("update-1", "OTA Update", UpdaterService, ConfigRepo);
    if (auto s = SchedulerManager->RegisterAndStart(update, hours(1)); !s) {
      logger::Error(kTag, "Failed to register and start update scheduler: {}", s.error());
      return errors::Errorf("SchedulerManager.RegisterAndStart for updateScheduler failed: {}",
                            s.error());
    }
    logger::Debug(kTag, "Update scheduler registered and started (checking every 1 hour).");
  }

  // The job captures its own shared pointer instead of this, so the reporter lives as long as the
  // job does and no App member is read from the scheduler.
  std::shared_ptr<services::AnalyticsReporter> reporter = AnalyticsReporter;
  auto heartbeat = schedulers::NewBasicScheduler(
      "analytics-heartbeat", "Analytics Heartbeat",
      [reporter](const Context& ctx) { return reporter->ReportHeartbeat(ctx); });
  if (auto s = SchedulerManager->RegisterAndStart(heartbeat, hours(12)); !s) {
    logger::Warning(kTag, "Failed to start analytics heartbeat: {}", s.error());
  }
  // A burst of requests or a large sync reply leaves freed memory in the allocator's arenas,
  // which it does not give back by itself: it is handed back to the system now and then, so
  // that the daemon's memory returns to its level once the load ends.
  memory_trim_ = Task::Start("memory-trim", Ctx, [](const Context& ctx) {
    while (!ctx.WaitFor(kMemoryTrimInterval)) ::malloc_trim(0);
  });
  logger::Debug(kTag, "Scheduler manager initialized and all schedulers started.");
  return OkStatus();
}

void App::RunStartupTail() {
  if (auto s = AppStartService->RunStartupTasks(Ctx); !s) {
    logger::Warning(kTag, "Startup tasks encountered an error: {}", s.error());
  }
  AnalyticsReporter->ReportStartup(Ctx);
  std::shared_ptr<services::AnalyticsReporter> reporter = AnalyticsReporter;
  // Sent from its own task so that NewApp does not wait for it. This is a single heartbeat at
  // start, separate from the job registered with a 12-hour interval.
  heartbeat_ = Task::Start("startup-heartbeat", Ctx, [reporter](const Context& ctx) {
    if (auto s = reporter->ReportHeartbeat(ctx); !s) {
      logger::Warning(kTag, "Startup analytics heartbeat failed: {}", s.error());
    }
  });
}

void App::Close() { Shutdown(/*log_steps=*/true); }

void App::RequestRestart() const {
  std::function<void()> handler;
  {
    // The handler is copied under the lock and called after it is released, so it may itself call
    // SetRestartHandler without deadlock, and a slow handler blocks nobody. With no handler set,
    // the request does nothing.
    std::lock_guard lock(restart_mu_);
    handler = restart_handler_;
  }
  if (handler) handler();
}

// Replaces the previous handler, and an empty function turns RequestRestart into a no-op. A
// request that has already copied the old handler still calls that one.
void App::SetRestartHandler(std::function<void()> handler) {
  std::lock_guard lock(restart_mu_);
  restart_handler_ = std::move(handler);
}

void App::Shutdown(bool log_steps) {
  {
    // The lock covers only the flag, not the teardown. The first caller does the work; a second
    // one returns at once, even while the first is still busy, so its return does not mean that
    // everything has stopped.
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Progress lines appear only for Close; the warnings below are logged in both cases.
  auto step = [log_steps](std::string_view line) {
    if (log_steps) logger::Info(kTag, "{}", line);
  };

  // Cancelled before any component is stopped, so that work running on Ctx can begin to end while
  // the steps below proceed.
  if (CtxCancel) CtxCancel();
  // When the starter exists it is closed in place of a direct Stop on the service; the direct call
  // is for a service that has no starter. CommandChannelStart and WSClient follow the same pattern
  // below.
  if (LiveViewStart != nullptr) {
    LiveViewStart->Close();
    step("P2P WebRTC service stopped");
  } else if (P2PService != nullptr) {
    P2PService->Stop();
    step("P2P WebRTC service stopped");
  }
  if (MediaService != nullptr) {
    MediaService->Close();
    step("Media service closed");
  }
  if (FrameCaptureService != nullptr) {
    (void)FrameCaptureService->Stop();
    step("Frame capture service stopped");
  }
  if (FrameProcessorService != nullptr) {
    (void)FrameProcessorService->Stop();
    step("Frame processing service stopped");
  }
  if (DiscoveryService != nullptr) {
    DiscoveryService->Stop();
    step("Discovery service stopped");
  }
  if (SchedulerManager != nullptr) {
    (void)SchedulerManager->StopAll();
    step("All schedulers stopped");
  }
  if (ThumbnailService != nullptr) {
    ThumbnailService->Stop();
    step("Thumbnail service stopped");
  }
  if (CommandChannelStart != nullptr) {
    CommandChannelStart->Close();
    step("WSClient stopped");
  } else if (WSClient != nullptr) {
    WSClient->Stop();
    step("WSClient stopped");
  }
  if (WSHub != nullptr) {
    WSHub->Stop();
    step("WSHub stopped");
  }
  // The recording manager's uploader and render workers, the start-up heartbeat and the bus
  // handlers use the components above; they are ended here so that none outlives them.
  if (auto manager = CurrentEventRecordingManager(); manager != nullptr) {
    (void)manager->Stop();
    step("Event recording manager stopped");
  }
  heartbeat_.Stop();
  // The trim loop leaves once its wait reports the cancelled context, so this does not have to sit
  // out the 30-second interval.
  memory_trim_.Stop();
  // Closed after the components above have been told to stop. A close that fails is logged and the
  // shutdown carries on.
  if (AppNotifier != nullptr) {
    if (auto s = AppNotifier->Close(kBusCloseTimeout); !s) {
      logger::Warning(kTag, "Notification bus: {}", s.error());
    }
  }
  // A token refresh under way (a request of the API, a scheduler's run) stores the pair the
  // cloud has issued although the shutdown has begun: it is waited for, within the exchange's
  // own limit, so that the pair is not lost with the process.
  if (TokenStore != nullptr &&
      !TokenStore->WaitForRefresh(clients::middleware::kRefreshExchangeLimit)) {
    logger::Warning(kTag, "A token refresh was still running after {}",
                    text::FormatDuration(clients::middleware::kRefreshExchangeLimit));
  }
  // Left until the end, so the flush comes after the other components have been stopped.
  if (AnalyticsService != nullptr) AnalyticsService->Close(kAnalyticsFlushTimeout);
  step("App shutdown complete");
}

// The returned pointer keeps its manager alive even if a restart replaces it, though that manager
// may by then be stopped. Callers wait here while a restart holds the lock exclusively.
std::shared_ptr<eventmanager::RecordingManager> App::CurrentEventRecordingManager() const {
  std::shared_lock lock(service_restart_mu_);
  return event_recording_manager_;
}

Status App::RestartEventRecordingManager() {
  // Held for the whole swap, so readers see either the old manager or the new one. The lock is not
  // recursive: nothing called from here on this thread may call CurrentEventRecordingManager or
  // another restart method.
  std::unique_lock lock(service_restart_mu_);
  logger::Info(kTag, "Restarting EventRecordingManager...");
  if (event_recording_manager_ != nullptr) {
    logger::Debug(kTag, "Stopping current EventRecordingManager...");
    // The old manager is stopped before its successor is built, so the two do not run side by
    // side. An error from Stop does not prevent the replacement.
    if (auto s = event_recording_manager_->Stop(); !s) {
      logger::Warning(kTag, "Error stopping EventRecordingManager: {}", s.error());
    }
  }
  auto built = BuildRecordingManager();
  // When the build fails the member still points to the old manager, which has already been told
  // to stop.
  if (!built) return built.error();
  auto [manager, settings] = std::move(*built);
  event_recording_manager_ = manager;
  // The sender is set before Start, so the manager has it from its first moment of running.
  if (WSClient != nullptr) manager->SetMotionAlertSender(WSClient);

  // Segments and clips already on disk are kept: clips may not have been uploaded yet, and the
  // segment ring prunes itself.
  if (MediaService != nullptr) {
    logger::Debug(
        kTag, "Updating MediaService with new EventRecordingManager and recreating wrappers...");
    // MediaService must learn of the new manager before the streams are reloaded, because the
    // reload recreates the recorder wrappers that are to use it. Failures in either step are
    // logged and the restart continues.
    if (auto s = MediaService->UpdateEventRecordingManager(manager); !s) {
      logger::Warning(kTag, "Failed to update MediaService with new EventRecordingManager: {}",
                      s.error());
    }
    if (auto s = MediaService->LoadCurrentHubStreams(Ctx); !s) {
      logger::Warning(kTag, "Failed to recreate event recorder wrappers: {}", s.error());
    }
  }
  // A disabled configuration still leaves the new manager installed, just not started, and counts
  // as success. If Start fails, the error is returned but the new manager stays in place.
  if (settings.Enabled) {
    logger::Debug(kTag, "Starting new EventRecordingManager...");
    if (auto s = manager->Start(); !s) {
      return errors::Errorf("failed to start EventRecordingManager: {}", s.error());
    }
  } else {
    logger::Debug(kTag, "EventRecordingManager is disabled in config, not starting");
  }
  logger::Info(kTag, "EventRecordingManager restart completed");
  return OkStatus();
}

Status App::RestartServicesForEventRecordingConfig() { return RestartEventRecordingManager(); }

Status App::RestartServicesForFrameCaptureConfig() {
  std::unique_lock lock(service_restart_mu_);
  // The settings are applied first, since the pipelines are then rebuilt from them. If the rebuild
  // fails, the new settings remain applied. Without a MediaService there is nothing to rebuild and
  // the result is success.
  if (auto s = LoadAndApplyFrameCaptureConfig(); !s) {
    return errors::Errorf("applying frame capture config: {}", s.error());
  }
  if (MediaService != nullptr) {
    if (auto s = MediaService->RestartFramePipelines(true); !s) {
      return errors::Errorf("rebuilding frame pipelines: {}", s.error());
    }
  }
  return OkStatus();
}

Status App::RestartServicesForFrameProcessingConfig() {
  std::unique_lock lock(service_restart_mu_);
  // Same order as for frame capture, but RestartFramePipelines is given false here instead of
  // true.
  if (auto s = LoadAndApplyFrameProcessingConfig(); !s) {
    return errors::Errorf("applying frame processing config: {}", s.error());
  }
  if (MediaService != nullptr) {
    if (auto s = MediaService->RestartFramePipelines(false); !s) {
      return errors::Errorf("rebuilding frame pipelines: {}", s.error());
    }
  }
  return OkStatus();
}

Status App::ApplyHubChannelConfig(const std::string& hub_channel_id) {
  // With no MediaService there is nothing to update, so this reports success. Unlike the restart
  // methods, it does not take service_restart_mu_.
  if (MediaService == nullptr) return OkStatus();
  return MediaService->ApplyHubChannelConfig(Ctx, hub_channel_id);
}

}  // namespace tamblo::app
