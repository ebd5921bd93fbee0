// GET /api/v1/onvif/discover: asks the camera discovery for a scan at once and streams every
// camera it reports during the next 3 seconds, one JSON object per line ("application/json-seq",
// chunked, flushed after each record), then ends the reply.
//
// Cameras are handed from the discovery's threads to the request's task through a small queue
// that never blocks the discovery: a camera that arrives once the window has closed, or while
// the queue is full, is dropped, and nothing but the request's task ever writes the reply. The
// window starts before the scan is asked for, so it never waits for a scan in progress to end.
//
// Log tag "onvif_controller".
#pragma once

#include <memory>

#include "base/clock.h"
#include "hub/analytics/analytics.h"
#include "hub/services/discovery/discovery.h"
#include "platform/http/message.h"

namespace tamblo::api {

class OnvifController {
 public:
  // Both may be null: without discovery the reply is one error record; without analytics no
  // usage event is recorded. window is how long a request streams.
  OnvifController(std::shared_ptr<discovery::DiscoveryService> discovery,
                  std::shared_ptr<analytics::AnalyticsServiceInterface> analytics,
                  Duration window = std::chrono::seconds(3));

  // 200 "application/json-seq"; each discovered camera as its JSON object and a line feed.
  // When the window ended (not a client gone away), records "onvif_discovery_completed" with
  // "found_count".
  void HandleDiscoverDevices(platform::http::ServerRequest& req,
                             platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<discovery::DiscoveryService> discovery_;
  const std::shared_ptr<analytics::AnalyticsServiceInterface> analytics_;
  const Duration window_;
};

}  // namespace tamblo::api
