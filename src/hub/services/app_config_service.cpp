/*
 * Serves the settings row and the update actions by forwarding to the config repository and the
 * self-updater, and reports changed settings to analytics. Settings are stored first, and
 * analytics hears of a change only once the save has succeeded. The updater may be absent; each
 * update action takes its own reference to it first and answers without error when there is none.
 */
#include "hub/services/app_config_service.h"

#include <optional>
#include <utility>

#include "hub/services/updater/channel.h"

namespace tamblo::services {

AppConfigService::AppConfigService(std::shared_ptr<session::Session> session,
                                   std::shared_ptr<repositories::AuthRepository> auth,
                                   std::shared_ptr<repositories::ConfigRepository> config,
                                   std::shared_ptr<analytics::AnalyticsServiceInterface> analytics)
    : session_(std::move(session)),
      auth_(std::move(auth)),
      config_(std::move(config)),
      analytics_(std::move(analytics)) {}

void AppConfigService::SetUpdaterService(std::shared_ptr<updater::UpdaterService> updater) {
  std::lock_guard lock(mu_);
  updater_ = std::move(updater);
}

// Copies the pointer under the lock and releases it, so a long download does not hold mu_ and the
// updater stays alive for the caller even if another one is set meanwhile.
std::shared_ptr<updater::UpdaterService> AppConfigService::Updater() const {
  std::lock_guard lock(mu_);
  return updater_;
}

Result<std::optional<updater::UpdateInfo>> AppConfigService::CheckForUpdates(
    const Context& ctx, const std::string& channel) {
  auto updater = Updater();
  // An empty optional means that there is no updater; a failed check is returned as an error
  // instead.
  if (updater == nullptr) return std::optional<updater::UpdateInfo>();
  auto info = updater->CheckForUpdate(ctx, channel);
  if (!info) return info.error();
  return std::optional(std::move(*info));
}

Status AppConfigService::DownloadUpdate(const Context& ctx) {
  auto updater = Updater();
  return updater == nullptr ? OkStatus() : updater->Download(ctx);
}

Result<models::Config> AppConfigService::GetConfig(const Context& ctx) {
  return config_->GetConfig(ctx);
}

Result<std::vector<std::string>> AppConfigService::GetUpdateChannels(const Context&) {
  return updater::AvailableChannels();
}

updater::UpdateInfo AppConfigService::GetUpdateStatus(const Context&) {
  auto updater = Updater();
  if (updater != nullptr) return updater->GetStatus();
  updater::UpdateInfo idle;
  idle.Status = updater::kStatusIdle;
  return idle;
}

Status AppConfigService::InstallUpdate(const Context& ctx) {
  auto updater = Updater();
  if (updater == nullptr) return OkStatus();
  if (updater->GetStatus().Status == updater::kStatusReady) return updater->Install(ctx);
  // Any status but ready leads to a download first, and its failure returns before the install.
  TAMBLO_RETURN_IF_ERROR(updater->Download(ctx));
  return updater->Install(ctx);
}

Status AppConfigService::ResetHub(const Context&) { return OkStatus(); }

Status AppConfigService::SetAnalyticsEnabled(const Context& ctx, bool enabled) {
  // The stored flag is the opposite of the argument: enabled = false saves an opt-out of true.
  // Saving first keeps the running state in line with the row when the save fails.
  if (auto s = config_->SetAnalyticsOptOut(ctx, !enabled); !s) {
    return errors::Errorf("saving analytics setting: {}", s.error());
  }
  if (analytics_ != nullptr) analytics_->SetEnabled(enabled);
  return OkStatus();
}

Result<models::Config> AppConfigService::UpdateConfig(const Context& ctx, models::Config config) {
  std::optional<models::Config> before;
  if (!config.ID.empty()) {
    // Must be read before the save, or the comparison below would see the new values on both
    // sides. A failed read or an empty ID leaves before empty: the save is still tried, but no
    // event is tracked.
    if (auto stored = config_->GetConfig(ctx)) before = std::move(*stored);
  }
  TAMBLO_RETURN_IF_ERROR(config_->UpdateConfig(ctx, config));
  if (analytics_ != nullptr && before.has_value()) {
    // Only a change of the flag counts: stored false and new true tracks the enabling, while
    // saving true again tracks nothing.
    if (!before->AutoUpdateEnabled && config.AutoUpdateEnabled) {
      analytics_->Track(ctx, analytics::events::kAutomaticUpdateEnabled,
                        {{"channel", updater::BuildChannel()}});
    } else if (before->AutoUpdateEnabled && !config.AutoUpdateEnabled) {
      analytics_->Track(ctx, analytics::events::kAutomaticUpdateDisabled, analytics::Properties{});
    }
    // Tracked in one direction only; setting the flag back to false sends no event.
    if (!before->IsOnboardingCompleted && config.IsOnboardingCompleted) {
      analytics_->Track(ctx, analytics::events::kOnboardingCompleted, analytics::Properties{});
    }
  }
  return config;
}

std::shared_ptr<AppConfigService> NewAppConfigService(
    std::shared_ptr<session::Session> session, std::shared_ptr<repositories::AuthRepository> auth,
    std::shared_ptr<repositories::ConfigRepository> config,
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics) {
  return std::make_shared<AppConfigService>(std::move(session), std::move(auth), std::move(config),
                                            std::move(analytics));
}

}  // namespace tamblo::services
