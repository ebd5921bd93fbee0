#include "hub/app/daemon.h"

#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "base/context.h"
#include "base/task.h"
#include "hub/api/hub_channel_config_controller.h"
#include "hub/api/pipeline_config_controllers.h"
#include "hub/api/server.h"
#include "hub/app/app.h"
#include "hub/app/device_online.h"
#include "hub/app/log_reports.h"
#include "hub/app/restart.h"
#include "hub/app/startup.h"
#include "hub/app/user_profiles.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/config/config.h"
#include "hub/lockfile/lockfile.h"
#include "hub/logger/crash.h"
#include "hub/logger/logger.h"
#include "hub/tray/dashboard.h"
#include "hub/tray/tray.h"
#include "hub/utils/file_manager.h"
#include "hub/utils/host.h"

namespace tamblo::app {

namespace {

// Allocator arenas of the daemon's process (see RunDaemon).
constexpr int kMallocArenas = 4;

std::string g_crash_dir;

// The last resort for a fault nothing caught: a crash report in crash.log, the fault on standard
// error (which is crash.log as well), and exit code 2.
[[noreturn]] void OnTerminate() {
  std::string what = "unknown fault";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  if (!g_crash_dir.empty()) {
    auto out = logger::NewCrashLogWriter(g_crash_dir);
    logger::WriteCrashReport(*out, what);
    (void)out->Close();
  }
  fmt::print(stderr, "panic: {}\n", what);
  std::fflush(stderr);
  std::_Exit(2);
}

// The pipeline settings routes put a stored change into effect through the application's
// restarts. The application outlives the API server.
class AppPipelineRestarts final : public api::PipelineRestartHooks {
 public:
  explicit AppPipelineRestarts(App& app) : app_(app) {}
  Status RestartServicesForFrameCaptureConfig() override {
    return app_.RestartServicesForFrameCaptureConfig();
  }
  Status RestartServicesForFrameProcessingConfig() override {
    return app_.RestartServicesForFrameProcessingConfig();
  }
  Status RestartServicesForEventRecordingConfig() override {
    return app_.RestartServicesForEventRecordingConfig();
  }

 private:
  App& app_;
};

// The motion settings routes reach the running pipelines through the application: its frame
// capture and processing services (built before the API server starts and never replaced) and
// its hook that applies one hub channel's stored settings. The application outlives the server.
class AppHubChannelPipelines final : public api::HubChannelConfigApplier,
                                     public api::MotionDetectionResetter,
                                     public api::StreamDimensionsSource {
 public:
  explicit AppHubChannelPipelines(App& app) : app_(app) {}
  Status ApplyHubChannelConfig(const std::string& hub_channel_id) override {
    return app_.ApplyHubChannelConfig(hub_channel_id);
  }
  Status ResetMotionDetection(const std::string& stream_path) override {
    if (!app_.FrameProcessorService) {
      return errors::WithCause(fmt::format("stream {} not found", stream_path),
                               frameprocessing::ErrStreamDoesNotExist);
    }
    return app_.FrameProcessorService->ResetMotionDetection(stream_path);
  }
  Result<std::pair<int, int>> GetStreamDimensions(const std::string& stream_path) const override {
    if (!app_.FrameCaptureService) return errors::New("frame capture is not running");
    return app_.FrameCaptureService->GetStreamDimensions(stream_path);
  }

 private:
  App& app_;
};

// The tray's sync label reads the sync state; its sync item runs one cloud sync.
class SyncStateSource final : public tray::LastSyncSource {
 public:
  explicit SyncStateSource(std::shared_ptr<repositories::SyncStateRepository> repo)
      : repo_(std::move(repo)) {}
  Result<int64_t> LastSyncMillis(const Context& ctx) override {
    TAMBLO_ASSIGN_OR_RETURN(models::SyncState state, repo_->GetSyncState(ctx));
    return state.LastUpdateTime;
  }

 private:
  const std::shared_ptr<repositories::SyncStateRepository> repo_;
};

class SyncServiceTrigger final : public tray::SyncTrigger {
 public:
  explicit SyncServiceTrigger(std::shared_ptr<services::SyncService> sync)
      : sync_(std::move(sync)) {}
  Status SyncNow(const Context& ctx) override { return sync_->Sync(ctx, false); }

 private:
  const std::shared_ptr<services::SyncService> sync_;
};

std::vector<std::string> BindAddressesFromEnv() {
  // TAMBLO_API_ADDRESSES ("host:port,host:port") replaces the bind list, for tests and for
  // machines where the default ports are taken.
  std::vector<std::string> out;
  const char* list = std::getenv("TAMBLO_API_ADDRESSES");
  if (list == nullptr) return out;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    if (!one.empty()) out.emplace_back(one);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  return out;
}

// The path this process was started from, before an install can replace the file there;
// empty when it cannot be read.
std::string StartedExecutable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// The daemon's run up to its shutdown; sets restart_args when it ended to restart on a newly
// installed build.
int Serve(const DaemonFlags& flags, const std::vector<std::string>& args, const DaemonHooks& hooks,
          const std::string& executable, std::optional<std::vector<std::string>>& restart_args) {
  // Standard output may be a pipe whose reader goes away (`tamblo serve | head -n 1`, a journal
  // that restarts): a write to it then fails with EPIPE, which the log survives, instead of
  // ending the daemon.
  ::signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<const utils::FileManager> files = utils::NewFileManager();
  auto daemon_dir = lockfile::DaemonDir(*files);
  if (!daemon_dir) {
    fmt::print(stderr, "Error: cannot resolve data directory: {}\n", daemon_dir.error());
    return 1;
  }
  if (auto code = RunServiceGuard(*daemon_dir, stderr)) return *code;

  auto browser = std::make_shared<tray::XdgOpenBrowser>();
  OpenFunc open = [browser](const std::string& url) { return OpenBrowser(*browser, url); };

  auto acquired = lockfile::Acquire(*daemon_dir, buildinfo::kVersion);
  if (!acquired) {
    if (errors::As<lockfile::AlreadyRunningError>(acquired.error()) != nullptr) {
      return HandleAlreadyRunning(acquired.error(), flags.open_browser, *files, kAlreadyRunningWait,
                                  stderr, open);
    }
    fmt::print(stderr, "Error: failed to acquire instance lock: {}\n", acquired.error());
    return 1;
  }
  std::unique_ptr<lockfile::Lock> lock = std::move(*acquired);
  if (auto s = lock->SetArgs(args); !s) {
    fmt::print(stderr, "Warning: failed to record launch args in lock file: {}\n", s.error());
  }
  const std::vector<std::string> launch_args = lock->info().Args;

  if (auto crash = files->GetCrashLogPath(); crash) {
    g_crash_dir = std::filesystem::path(*crash).parent_path().string();
    if (auto redirected = utils::RedirectStderrToFile(*crash); !redirected) {
      fmt::print(stderr, "Warning: failed to redirect stderr to crash log: {}\n",
                 redirected.error());
    }
  }
  std::set_terminate(OnTerminate);
  if (auto s = logger::InstallFatalSignalHandlers(g_crash_dir); !s) {
    fmt::print(stderr, "Warning: failed to install the fatal signal handlers: {}\n", s.error());
  }

  if (auto s = config::Initialize(flags.env, flags.proxyman, flags.log_level, flags.log_format);
      !s) {
    fmt::print(stderr, "Error: {}\n", s.error());
    return 1;
  }

  // Termination signals, and SIGUSR2 (restart on the executable now installed, which the command
  // line's own update sends; a signal of its own, so that a closed terminal's SIGHUP still ends a
  // daemon run in the foreground), are taken by the watcher task only; every thread started from
  // here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto built = NewApp();
  if (!built) {
    logger::Error("main", "Failed to initialize application: {}", built.error());
    return 1;
  }
  std::unique_ptr<App> app = std::move(*built);
  logger::Info("main", "Application initialized successfully.");

  tray::Config tray_config;
  tray_config.Ctx = app->Ctx;
  tray_config.SyncState = std::make_shared<SyncStateSource>(app->SyncStateRepo);
  tray_config.Dashboard = tray::NewUIURLFile(app->FileManager);
  tray_config.OnSyncNow = std::make_shared<SyncServiceTrigger>(app->SyncService);
  tray_config.Browser = browser;
  const char* session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  tray_config.SessionBus = session_bus != nullptr ? session_bus : "";
  std::unique_ptr<api::Server> server;
  tray_config.OnQuit = [&] {
    app->Close();
    if (server != nullptr) server->Stop();
    if (auto s = lock->Release(); !s) {
      logger::Warning("main", "Failed to release instance lock: {}", s.error());
    }
    logger::Info("main", "App shutdown complete");
  };
  tray::HubTray hub_tray(std::move(tray_config));
  // An installed build is started once the reply to the install has gone out and the daemon
  // has shut down as on Quit.
  RestartRequest restart([&hub_tray] { hub_tray.Quit(); });
  app->SetRestartHandler([&restart, &app] { restart.Request(app->Ctx); });

  api::ServerDeps deps;
  deps.cli_tokens = app->CliTokenRepo;
  deps.auths = app->AuthRepo;
  deps.auth_service = app->AuthService;
  deps.files = app->FileManager;
  deps.lock = lock.get();
  deps.quit = [&hub_tray] { hub_tray.Quit(); };
  deps.bind_addresses = BindAddressesFromEnv();
  if (auto cfg = config::Get()) deps.allowed_hosts = cfg->AllowedHosts;
  // TAMBLO_DEV_UI_URL names the dashboard's dev server of a development build when it is not
  // the usual one (tests, whose daemons must not find the one `tools/run` may be running).
  if (const char* ui = std::getenv("TAMBLO_DEV_UI_URL"); ui != nullptr && *ui != '\0') {
    deps.dev_ui_url = ui;
  }
  deps.device_service = app->DeviceService;
  deps.hub_service = app->HubService;
  deps.onvif_service = app->OnvifService;
  deps.channel_service = app->ChannelService;
  deps.profile_service = app->ProfileService;
  deps.hub_channel_service = app->HubChannelService;
  deps.hub_profile_service = app->HubProfileService;
  deps.user_service = NewUserProfiles(app->UserService);
  deps.ws_hub = app->WSHub;
  deps.discovery_service = app->DiscoveryService;
  deps.discovery = NewDeviceOnline(app->DiscoveryService);
  deps.sync_service = app->SyncService;
  deps.analytics = app->AnalyticsService;
  deps.log_reports = NewLogReports(app->LogReportService);
  deps.result_service = services::NewResultService(app->ResultClient, app->HubChannelRepo);
  deps.app_config_service = app->AppConfigService;
  deps.asset_service =
      services::NewWorkflowAssetService(app->HubChannelRepo, app->WorkflowAssetClient,
                                        app->WorkflowClient, {.ca_file = app->Config->CloudCAFile});
  deps.models_client = app->ModelsClient;
  deps.tools_client = app->ToolsClient;
  auto ai_workflows = services::NewAIWorkflowService(app->WorkflowClient, app->HubChannelRepo);
  ai_workflows->SetAnalytics(app->AnalyticsService);
  deps.ai_workflow_service = ai_workflows;
  deps.workflow_client = app->WorkflowClient;
  deps.hub_channels = app->HubChannelRepo;
  deps.config_client = app->WorkflowConfigurationClient;
  deps.frame_capture_config_service = app->FrameCaptureConfigService;
  deps.frame_processing_config_service = app->FrameProcessingConfigService;
  deps.event_recording_config_service = app->EventRecordingConfigService;
  deps.pipeline_restarts = std::make_shared<AppPipelineRestarts>(*app);
  auto hub_channel_pipelines = std::make_shared<AppHubChannelPipelines>(*app);
  deps.hub_channel_config = {.hub_channels = app->HubChannelRepo,
                             .configs = app->HubChannelConfigRepo,
                             .hub_profiles = app->HubProfileRepo,
                             .dimensions = hub_channel_pipelines,
                             .resetter = hub_channel_pipelines,
                             .applier = hub_channel_pipelines,
                             .hub_channel_service = app->HubChannelService};
  server = api::NewServer(std::move(deps));
  if (auto s = server->Start(); !s) {
    logger::Error("api_server", "API server failed: {}", s.error());
  } else if (!executable.empty()) {
    // This build serves: the previous one an install kept for a failed start is not needed.
    if (auto removed = RemovePreviousBuild(executable); !removed) {
      logger::Warning("main", "Failed to remove the previous build: {}", removed.error());
    }
  }

  if (hooks.serving) hooks.serving(*app);

  Task opener;
  if (flags.open_browser) {
    opener = Task::Start("open-browser", app->Ctx, [&files, &open](const Context& ctx) {
      OpenDashboardWhenReady(ctx, *files, kOpenBrowserWait, stderr, open);
    });
  }

  Task signal_watch = Task::Start("signals", app->Ctx, [&](const Context& ctx) {
    timespec tick{0, 200 * 1000 * 1000};
    while (!ctx.Done()) {
      int sig = sigtimedwait(&signals, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) {
        logger::Info("main", "Received shutdown signal");
        hub_tray.Quit();
        return;
      }
      if (sig == SIGUSR2) {
        logger::Info("main", "Received restart signal");
        restart.Request(app->Ctx);
      }
    }
  });

  hub_tray.Run();
  app->SetRestartHandler(nullptr);
  if (restart.quit_made()) restart_args = lockfile::RestartArgs(launch_args);
  return 0;
}

}  // namespace

int RunDaemon(const DaemonFlags& flags, const std::vector<std::string>& args,
              const DaemonHooks& hooks) {
  // The allocator gives each thread that meets contention an arena of its own (up to eight per
  // core), and memory freed in one stays there: a burst of requests on many threads left the
  // daemon several times its size for good. A few arenas serve a daemon that mostly waits.
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  const std::string executable = StartedExecutable();
  std::optional<std::vector<std::string>> restart_args;
  int code = Serve(flags, args, hooks, executable, restart_args);
  if (!restart_args) return code;
  // Everything of the run has stopped and the lock is released: the process goes on as the
  // installed build.
  if (executable.empty()) {
    logger::Error("main", "Restart failed: the daemon's executable path is unknown");
    return 1;
  }
  if (auto started = ExecRestart(executable, *restart_args); !started) {
    logger::Error("main", "Restart failed: {}", started.error());
  }
  return 1;
}

}  // namespace tamblo::app
