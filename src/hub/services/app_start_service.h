// The start-up service: the tasks the application runs once its services are built, and what
// the hub does when it starts and when a user signs in.
//
// RunStartupTasks makes the installation record current and only then starts frame capture and
// frame processing over it and publishes "app_started" on the notification bus. The service
// subscribes to "app_started" and "user_logged_in" when it is built; on either it runs one sync,
// loads the current hub's camera streams and starts the cloud command client and live view, on
// "app_started" only when a cloud access token is stored. On "user_logged_in" it first makes
// the installation record current again (now with the signed-in user) and so reports it to the
// cloud, which a hub started before its first sign-in could not do at start. Each handler runs on a
// task of the bus with a fresh background context; a failing step is logged and the next one runs.
// Log lines carry the tag "app_start_service".
//
// Safe to call from any thread; it keeps no state of its own beyond its collaborators.
#pragma once

#include <memory>

#include "hub/framecapture/capture_service.h"
#include "hub/frameprocessing/service.h"
#include "hub/notifications/notifier.h"
#include "hub/repositories/auth_repository.h"
#include "hub/services/hub_services.h"

namespace tamblo::services {

// A background service that start-up only starts: the cloud command client and live view.
class StartableService {
 public:
  virtual ~StartableService() = default;
  // Starts the service; fails (and leaves a running one in place) when it runs already.
  virtual Status Start(const Context& ctx) = 0;
};

// The collaborators of the start-up service. Only installation is required.
struct AppStartServiceDeps {
  std::shared_ptr<InstallationService> installation;
  std::shared_ptr<framecapture::FrameCaptureService> frame_capture;
  std::shared_ptr<frameprocessing::FrameProcessingServiceInterface> frame_processing;
  // The bus "app_started" is published on and the two events are taken from; may be null
  // (nothing is published or handled).
  std::shared_ptr<notifications::Notifier> bus;
  // Loads the current hub's camera streams; may be null.
  std::shared_ptr<MediaService> stream_loader;
  // The stored sign-in record, whose cloud access token decides whether "app_started" starts
  // the command client and live view; without it they are not started on "app_started".
  std::shared_ptr<repositories::AuthRepository> auths;
  // Synced (without force) on both events; may be null.
  std::shared_ptr<SyncService> sync;
  // The cloud command client; null logs "WebSocket service is not initialized" where it would
  // be started.
  std::shared_ptr<StartableService> command_client;
  // Live view; null: not started.
  std::shared_ptr<StartableService> live_view;
};

// The service, already subscribed to "app_started" and "user_logged_in" on deps.bus.
std::shared_ptr<AppStartService> NewAppStartService(AppStartServiceDeps deps);

}  // namespace tamblo::services
