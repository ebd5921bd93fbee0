/*
 * Turns the settings row and the list of hub channels into usage events for the analytics service.
 * At start-up it compares the stored version with the running one, tracks the events and only then
 * stores the running version. The heartbeat reads everything afresh on each call and leaves out
 * optional values it cannot get.
 */
#include "hub/services/analytics_reporter.h"

#include <utility>

#include "hub/logger/logger.h"

namespace tamblo::services {

namespace {

constexpr std::string_view kTag = "analytics_reporter";

class AnalyticsReporterImpl final : public AnalyticsReporter {
 public:
  explicit AnalyticsReporterImpl(AnalyticsReporterDeps deps) : deps_(std::move(deps)) {}

  void ReportStartup(const Context& ctx) override {
    namespace events = analytics::events;
    auto config = deps_.configs->GetConfig(ctx);
    if (!config) {
      logger::Warning(kTag, "Cannot read config: {}", config.error());
      // The start is still counted, without a previous version; there is no row to compare with or
      // to save to.
      deps_.analytics->Track(ctx, events::kAppStarted, {});
      return;
    }
    const std::string previous = config->LastRunVersion;
    deps_.analytics->Track(ctx, events::kAppStarted, {{"previous_version", previous}});
    if (previous == deps_.version) return;
    // Empty means that no earlier run is recorded: not an update, but the version is still stored
    // below.
    if (!previous.empty()) {
      deps_.analytics->Track(ctx, events::kAppUpdated,
                             {{"previous_version", previous}, {"new_version", deps_.version}});
    }
    config->LastRunVersion = deps_.version;
    // After a failed save the old version stays stored, so the next start tracks the same update
    // again.
    if (auto s = deps_.configs->UpdateConfig(ctx, *config); !s) {
      logger::Warning(kTag, "Cannot save last run version: {}", s.error());
    }
  }

  Status ReportHeartbeat(const Context& ctx) override {
    auto channels = deps_.hub_channels->GetAll(ctx);
    // Fails before anything is tracked, so no heartbeat goes out with counts of zero that are not
    // real.
    if (!channels) {
      return errors::Wrap(channels.error(), "listing hub channels for analytics heartbeat");
    }
    int64_t recording = 0, motion = 0, workflows = 0;
    for (const models::HubChannel& c : *channels) {
      recording += c.IsDeviceRecordingEnabled ? 1 : 0;
      motion += c.IsMotionDetectionEnabled ? 1 : 0;
      workflows += c.ExternalWorkflowId.empty() ? 0 : 1;
    }
    analytics::Properties properties{
        {"cameras_count", static_cast<int64_t>(channels->size())},
        {"recording_enabled_count", recording},
        {"motion_enabled_count", motion},
        {"ai_workflow_count", workflows},
    };
    if (auto config = deps_.configs->GetConfig(ctx); !config) {
      logger::Warning(kTag, "Cannot read config for heartbeat: {}", config.error());
    } else {
      properties["auto_update_enabled"] = config->AutoUpdateEnabled;
    }
    if (deps_.live_viewers) properties["live_viewers"] = deps_.live_viewers();
    deps_.analytics->Track(ctx, analytics::events::kAppHeartbeat, properties);
    return OkStatus();
  }

 private:
  const AnalyticsReporterDeps deps_;
};

}  // namespace

std::shared_ptr<AnalyticsReporter> NewAnalyticsReporter(AnalyticsReporterDeps deps) {
  // Replaced before the move because the reporter's deps_ is const. An empty version would also be
  // stored as the last run's and look like a first start next time.
  if (deps.version.empty()) deps.version = "dev";
  return std::make_shared<AnalyticsReporterImpl>(std::move(deps));
}

}  // namespace tamblo::services
