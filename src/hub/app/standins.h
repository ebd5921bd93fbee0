// Stand-ins for the services that this build does not have yet.
//
// Each one implements the interface the application holds, logs what it was asked at debug level
// and does nothing else, so that the application can be built, started and shut down in its
// full order today; wiring a real service means replacing its New...StandIn call in the
// composition root. They keep no threads and are safe to use from any thread.
#pragma once

#include <memory>

#include "hub/eventmanager/recorded_event.h"
#include "hub/eventmanager/recording_manager.h"
#include "hub/services/hub_services.h"

namespace tamblo::app {

std::shared_ptr<services::ThumbnailService> NewThumbnailServiceStandIn();

}  // namespace tamblo::app
