// The WS-Discovery camera finder as the application sees it.
#pragma once

#include "base/clock.h"

namespace tamblo::discovery {

class DiscoveryService {
 public:
  virtual ~DiscoveryService() = default;
  // Starts the discovery loop, scanning every period.
  virtual void Start(Duration period) = 0;
  // Ends the loop; returns when it has ended.
  virtual void Stop() = 0;
};

}  // namespace tamblo::discovery
