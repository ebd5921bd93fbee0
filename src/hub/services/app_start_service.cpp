/*
 * Runs the start-up tasks on the caller's thread and, through the notification bus, the follow-up
 * work of an application start and of a sign-in. RunStartupTasks ends by publishing the event
 * whose handler then calls HandleAppStart, so the two halves are joined by the bus alone. Both
 * handlers share one constant Steps object that holds the collaborators and no changing state.
 * Only a failed installation check ends the tasks with an error; failures of later steps are
 * logged or passed over.
 */
#include "hub/services/app_start_service.h"

#include <utility>

#include "hub/logger/logger.h"

namespace tamblo::services {

namespace {

constexpr std::string_view kTag = "app_start_service";

// What the log lines of one of the two events' handling say.
struct Occasion {
  const char* loading;        // "Failed to load current hub streams on <loading>: ..."
  // Brings its own leading space, since the format strings have none: "started successfully on app
  // start" against plain "started successfully" for a sign-in.
  const char* client_suffix;  // ends the command client's start lines
  // Logged after the last step, whether or not the steps succeeded.
  const char* done;
};

constexpr Occasion kAppStart{
    .loading = "app start", .client_suffix = " on app start", .done = "App started"};
constexpr Occasion kUserLogin{
    .loading = "user login", .client_suffix = "", .done = "User logged in"};

// What the event handlers do. Shared by the service and the handlers it subscribes, and holding
// no bus, so that the bus does not keep itself alive through its handlers.
class Steps {
 public:
  explicit Steps(const AppStartServiceDeps& deps)
      : installation_(deps.installation),
        auths_(deps.auths),
        sync_(deps.sync),
        streams_(deps.stream_loader),
        command_client_(deps.command_client),
        live_view_(deps.live_view) {}

  // The token is looked up after the sync and the stream loading, so what is stored at that moment
  // decides. Without a token both cloud services are left alone until a sign-in.
  void HandleAppStart(const Context& ctx) const {
    SyncAndLoad(ctx, kAppStart);
    if (HasValidAccessToken(ctx)) {
      logger::Info(kTag, "Valid access token found, starting WebSocket service");
      StartCommandClient(ctx, kAppStart);
      StartP2P(ctx);
    } else {
      logger::Info(kTag, "No valid access token found, skipping WebSocket service startup");
    }
    logger::Info(kTag, "{}", kAppStart.done);
  }

  // Starts both cloud services without looking at the stored token. When they run already from the
  // application start, their Start fails, which is logged and leaves the running ones in place.
  void HandleUserLogin(const Context& ctx) const {
    // The start-up's report of the installation needs a token: a hub started before its first
    // sign-in registers it now, with the signed-in user.
    if (installation_ != nullptr) {
      // A failure here does not end the handler, unlike in RunStartupTasks, where the same failure
      // stops everything after it.
      if (auto refreshed = installation_->EnsureInstallationUpToDate(ctx); !refreshed) {
        logger::Error(kTag, "Failed to ensure installation is up to date: {}", refreshed.error());
      }
    }
    SyncAndLoad(ctx, kUserLogin);
    StartCommandClient(ctx, kUserLogin);
    StartP2P(ctx);
    logger::Info(kTag, "{}", kUserLogin.done);
  }

 private:
  void SyncAndLoad(const Context& ctx, const Occasion& on) const {
    // The sync logs its own failures; start-up goes on either way.
    if (sync_ != nullptr) (void)sync_->Sync(ctx, /*force=*/false);
    if (streams_ != nullptr) {
      if (auto s = streams_->LoadCurrentHubStreams(ctx); !s) {
        logger::Error(kTag, "Failed to load current hub streams on {}: {}", on.loading, s.error());
      }
    }
  }

  // A missing command client is logged as an error, whereas a missing sync, stream loader or live
  // view is skipped silently.
  void StartCommandClient(const Context& ctx, const Occasion& on) const {
    if (command_client_ == nullptr) {
      logger::Error(kTag, "WebSocket service is not initialized");
      return;
    }
    if (auto s = command_client_->Start(ctx); !s) {
      logger::Error(kTag, "Failed to start WebSocket service{}: {}", on.client_suffix, s.error());
    } else {
      logger::Info(kTag, "WebSocket service started successfully{}", on.client_suffix);
    }
  }

  // A failed start is logged at debug level, not as an error like the other steps.
  void StartP2P(const Context& ctx) const {
    if (live_view_ == nullptr) return;
    if (auto s = live_view_->Start(ctx); !s) {
      logger::Debug(kTag, "P2P WebRTC service not started: {}", s.error());
    } else {
      logger::Info(kTag, "P2P WebRTC service started");
    }
  }

  // Tells whether a non-empty access token is stored; nothing else about the token is examined. A
  // read error counts as no token, so it keeps the cloud services from starting but does not fail
  // the handler.
  bool HasValidAccessToken(const Context& ctx) const {
    if (auths_ == nullptr) {
      logger::Debug(kTag, "No auth record found");
      return false;
    }
    auto auth = auths_->Get(ctx);
    if (!auth) {
      logger::Debug(kTag, "Failed to get auth record: {}", auth.error());
      return false;
    }
    // Two layers: the result says whether the read worked, the optional inside it whether there is
    // a record.
    if (!auth->has_value()) {
      logger::Debug(kTag, "No auth record found");
      return false;
    }
    // Treats a token that is not set and an empty one alike.
    if ((*auth)->AccessToken.value_or("").empty()) {
      logger::Debug(kTag, "No access token found");
      return false;
    }
    logger::Debug(kTag, "Valid access token found");
    return true;
  }

  const std::shared_ptr<InstallationService> installation_;
  const std::shared_ptr<repositories::AuthRepository> auths_;
  const std::shared_ptr<SyncService> sync_;
  const std::shared_ptr<MediaService> streams_;
  const std::shared_ptr<StartableService> command_client_;
  const std::shared_ptr<StartableService> live_view_;
};

class AppStartServiceImpl final : public AppStartService {
 public:
  explicit AppStartServiceImpl(AppStartServiceDeps deps) : deps_(std::move(deps)) {}

  // The returned status covers the installation check alone. The handlers' work is not part of it,
  // nor is a failed start of capture or processing.
  Status RunStartupTasks(const Context& ctx) override {
    logger::Info(kTag, "Running startup tasks");
    if (auto installation = deps_.installation->EnsureInstallationUpToDate(ctx); !installation) {
      logger::Error(kTag, "Failed to ensure installation is up to date: {}", installation.error());
      // Leaves before anything is started or published, so the application-start handler does not
      // run either.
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
      // Runs even when the capture failed to start, and passes the capture on as it is, which may
      // be null.
      if (auto s = deps_.frame_processing->Start(ctx, deps_.frame_capture); !s) {
        logger::Error(kTag, "Failed to start frame processing service: {}", s.error());
      } else {
        logger::Info(kTag, "Frame processing service started successfully");
      }
    }
    // Comes last, so that both pipelines have been tried before a handler can begin.
    if (deps_.bus != nullptr) deps_.bus->Publish({notifications::EventAppStarted, {}});
    return OkStatus();
  }

 private:
  // Includes the bus, which Steps leaves out: the service keeps the bus alive, and the bus keeps
  // the handlers and their Steps.
  const AppStartServiceDeps deps_;
};

// Each handler holds its own reference to steps, so the collaborators stay alive for as long as
// the bus keeps the handlers, even once the service is gone.
void SubscribeToEvents(notifications::Notifier& bus, const std::shared_ptr<const Steps>& steps) {
  bus.Subscribe({notifications::EventAppStarted}, [steps](const notifications::Event&) {
    logger::Info(kTag, "Handling AppStarted event");
    steps->HandleAppStart(Context::Background());
  });
  bus.Subscribe({notifications::EventUserLoggedIn}, [steps](const notifications::Event&) {
    logger::Info(kTag, "Handling UserLoggedIn event");
    steps->HandleUserLogin(Context::Background());
  });
}

}  // namespace

std::shared_ptr<AppStartService> NewAppStartService(AppStartServiceDeps deps) {
  // Must come before the move below, as Steps copies its pointers out of deps. Subscribing here
  // also means that the event published by RunStartupTasks finds its handler in place.
  if (deps.bus != nullptr) SubscribeToEvents(*deps.bus, std::make_shared<const Steps>(deps));
  return std::make_shared<AppStartServiceImpl>(std::move(deps));
}

}  // namespace tamblo::services
