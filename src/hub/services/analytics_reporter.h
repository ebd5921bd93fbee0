// The usage reports of the hub itself: the start-up events and the periodic heartbeat.
//
// ReportStartup tracks "app_started" with the version that ran last ("previous_version"), and
// "app_updated" with the previous and the running version ("new_version") when a different one
// ran before; it then stores the running version as the last run's. ReportHeartbeat tracks
// "app_heartbeat" with the number of hub channels and of those that record, detect motion or
// run a cloud workflow, the auto-update setting and the number of live-view viewers. Neither
// waits on the network: the analytics service only queues. Log lines carry the tag
// "analytics_reporter".
//
// Safe to call from any thread; the reporter keeps no state of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hub/analytics/analytics.h"
#include "hub/repositories/config_repository.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/services/hub_services.h"

namespace tamblo::services {

struct AnalyticsReporterDeps {
  std::shared_ptr<analytics::AnalyticsServiceInterface> analytics;  // required
  // The settings row: the last run's version and the auto-update setting.
  std::shared_ptr<repositories::ConfigRepository> configs;            // required
  std::shared_ptr<repositories::HubChannelsRepository> hub_channels;  // required
  // The running version; "dev" when empty.
  std::string version;
  // The number of live-view peers; "live_viewers" is left out of the heartbeat without it.
  std::function<int()> live_viewers;
};

std::shared_ptr<AnalyticsReporter> NewAnalyticsReporter(AnalyticsReporterDeps deps);

}  // namespace tamblo::services
