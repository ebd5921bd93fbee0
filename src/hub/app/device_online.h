// The camera discovery as the local API's online status sees it.
#pragma once

#include <memory>

#include "hub/api/collaborators.h"
#include "hub/services/discovery/discovery.h"

namespace tamblo::app {

// Answers from discovery's latest scan; every device reads offline when discovery is null.
std::shared_ptr<api::DeviceOnlineChecker> NewDeviceOnline(
    std::shared_ptr<discovery::DiscoveryService> discovery);

}  // namespace tamblo::app
