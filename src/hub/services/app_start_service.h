// The start-up service: the tasks the application runs once its services are built.
//
// RunStartupTasks makes the installation record current and only then starts frame capture and
// frame processing over it and publishes "app_started" on the notification bus. On
// "app_started" the service loads the current hub's camera streams. Log lines carry the
// tag "app_start_service". Safe to call from any thread; it keeps no state of its own.
#pragma once

#include <memory>

#include "hub/framecapture/capture_service.h"
#include "hub/frameprocessing/service.h"
#include "hub/notifications/notifier.h"
#include "hub/services/hub_services.h"

namespace tamblo::services {

// The collaborators of the start-up service.
struct AppStartServiceDeps {
  std::shared_ptr<InstallationService> installation;
  std::shared_ptr<framecapture::FrameCaptureService> frame_capture;
  std::shared_ptr<frameprocessing::FrameProcessingServiceInterface> frame_processing;
  // The bus "app_started" is published on; may be null (nothing is published).
  std::shared_ptr<notifications::Notifier> bus;
  // Loads the current hub's camera streams when "app_started" arrives; may be null.
  std::shared_ptr<MediaService> stream_loader;
};

std::shared_ptr<AppStartService> NewAppStartService(AppStartServiceDeps deps);

}  // namespace tamblo::services
