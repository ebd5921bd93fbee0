// AppConfigService: the application settings (the one settings row) as the hub services and
// the local API's settings controller use them.
//
// Usage events of settings changes go to the analytics sink when one is set. The update actions
// are forwarded to the self-updater; without one (SetUpdaterService not called) each is a no-op
// without error. The service validates nothing: what reaches it has passed the local API's
// checks. Safe to call from any thread; SetUpdaterService is for the composition root, before
// the service is shared.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/models/records.h"
#include "hub/repositories/auth_repository.h"
#include "hub/repositories/config_repository.h"
#include "hub/services/updater/updater.h"
#include "hub/session/session.h"

namespace tamblo::services {

class AppConfigServiceInterface {
 public:
  virtual ~AppConfigServiceInterface() = default;
  // CheckForUpdate of the updater with channel (empty: the build's channel); its record (which
  // it returns even when the check fails later) and error as they are. Without an updater: no
  // record and no error.
  virtual Result<std::optional<updater::UpdateInfo>> CheckForUpdates(
      const Context& ctx, const std::string& channel) = 0;
  // Download of the updater, its error as it is.
  virtual Status DownloadUpdate(const Context& ctx) = 0;
  // The settings row, created with its defaults on first read.
  virtual Result<models::Config> GetConfig(const Context& ctx) = 0;
  // The channels this build may follow: its own alone. Never fails.
  virtual Result<std::vector<std::string>> GetUpdateChannels(const Context& ctx) = 0;
  // A copy of the updater's state; without an updater a record with status "idle" alone.
  virtual updater::UpdateInfo GetUpdateStatus(const Context& ctx) = 0;
  // With the updater's status "ready" installs the artifact already verified; otherwise
  // downloads from the last checked manifest first. Errors of the updater as they are.
  virtual Status InstallUpdate(const Context& ctx) = 0;
  // Accepted for the dashboard; there is nothing on the hub it resets, so it changes nothing
  // and never fails.
  virtual Status ResetHub(const Context& ctx) = 0;
  // Stores the analytics opt-out as !enabled ("saving analytics setting: <error>" on failure,
  // and then nothing is switched), then switches usage analytics on or off.
  virtual Status SetAnalyticsEnabled(const Context& ctx, bool enabled) = 0;
  // Saves the row by its ID (see ConfigRepository::UpdateConfig for its errors), then tracks
  // "automatic_update_enabled" (with "channel"), "automatic_update_disabled" and
  // "onboarding_completed" for the flags that changed against the stored row. Returns the saved
  // row.
  virtual Result<models::Config> UpdateConfig(const Context& ctx, models::Config config) = 0;
};

class AppConfigService final : public AppConfigServiceInterface {
 public:
  AppConfigService(std::shared_ptr<session::Session> session,
                   std::shared_ptr<repositories::AuthRepository> auth,
                   std::shared_ptr<repositories::ConfigRepository> config,
                   std::shared_ptr<analytics::AnalyticsServiceInterface> analytics);

  // Sets the self-updater the update operations go to (null: none).
  void SetUpdaterService(std::shared_ptr<updater::UpdaterService> updater);

  Result<std::optional<updater::UpdateInfo>> CheckForUpdates(const Context& ctx,
                                                             const std::string& channel) override;
  Status DownloadUpdate(const Context& ctx) override;
  Result<models::Config> GetConfig(const Context& ctx) override;
  Result<std::vector<std::string>> GetUpdateChannels(const Context& ctx) override;
  updater::UpdateInfo GetUpdateStatus(const Context& ctx) override;
  Status InstallUpdate(const Context& ctx) override;
  Status ResetHub(const Context& ctx) override;
  Status SetAnalyticsEnabled(const Context& ctx, bool enabled) override;
  Result<models::Config> UpdateConfig(const Context& ctx, models::Config config) override;

 private:
  std::shared_ptr<updater::UpdaterService> Updater() const;

  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<repositories::AuthRepository> auth_;
  const std::shared_ptr<repositories::ConfigRepository> config_;
  const std::shared_ptr<analytics::AnalyticsServiceInterface> analytics_;  // may be null
  mutable std::mutex mu_;
  std::shared_ptr<updater::UpdaterService> updater_;  // guarded by mu_; may be null
};

// session and auth are held but used by no operation; analytics may be null.
std::shared_ptr<AppConfigService> NewAppConfigService(
    std::shared_ptr<session::Session> session, std::shared_ptr<repositories::AuthRepository> auth,
    std::shared_ptr<repositories::ConfigRepository> config,
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics);

}  // namespace tamblo::services
