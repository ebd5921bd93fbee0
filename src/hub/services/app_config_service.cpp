#include "hub/services/app_config_service.h"

#include <optional>
#include <utility>

#include "hub/buildinfo/buildinfo.h"

namespace tamblo::services {

namespace {

class AppConfigService final : public AppConfigServiceInterface {
 public:
  AppConfigService(std::shared_ptr<session::Session> session,
                   std::shared_ptr<repositories::AuthRepository> auth,
                   std::shared_ptr<repositories::ConfigRepository> config,
                   std::shared_ptr<analytics::AnalyticsServiceInterface> analytics)
      : session_(std::move(session)),
        auth_(std::move(auth)),
        config_(std::move(config)),
        analytics_(std::move(analytics)) {}

  Result<models::Config> GetConfig(const Context& ctx) override { return config_->GetConfig(ctx); }

  Result<models::Config> UpdateConfig(const Context& ctx, models::Config config) override {
    std::optional<models::Config> before;
    if (!config.ID.empty()) {
      if (auto stored = config_->GetConfig(ctx)) before = std::move(*stored);
    }
    TAMBLO_RETURN_IF_ERROR(config_->UpdateConfig(ctx, config));
    if (analytics_ != nullptr && before.has_value()) {
      if (!before->AutoUpdateEnabled && config.AutoUpdateEnabled) {
        analytics_->Track(ctx, analytics::events::kAutomaticUpdateEnabled,
                          {{"channel", std::string(buildinfo::kUpdateChannel)}});
      } else if (before->AutoUpdateEnabled && !config.AutoUpdateEnabled) {
        analytics_->Track(ctx, analytics::events::kAutomaticUpdateDisabled,
                          analytics::Properties{});
      }
      if (!before->IsOnboardingCompleted && config.IsOnboardingCompleted) {
        analytics_->Track(ctx, analytics::events::kOnboardingCompleted, analytics::Properties{});
      }
    }
    return config;
  }

 private:
  // Held for the settings operations still to come.
  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<repositories::AuthRepository> auth_;
  const std::shared_ptr<repositories::ConfigRepository> config_;
  const std::shared_ptr<analytics::AnalyticsServiceInterface> analytics_;  // may be null
};

}  // namespace

std::shared_ptr<AppConfigServiceInterface> NewAppConfigService(
    std::shared_ptr<session::Session> session, std::shared_ptr<repositories::AuthRepository> auth,
    std::shared_ptr<repositories::ConfigRepository> config,
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics) {
  return std::make_shared<AppConfigService>(std::move(session), std::move(auth), std::move(config),
                                            std::move(analytics));
}

}  // namespace tamblo::services
