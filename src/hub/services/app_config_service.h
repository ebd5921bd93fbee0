// AppConfigService: the application settings (the one settings row) as the hub services and
// the local API's settings controller use them.
//
// This build has the two operations on the settings row; the update actions and the analytics
// switch are still to come. Usage events of settings changes go to the analytics sink when one
// is set. No state of its own; safe to call from any thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/models/records.h"
#include "hub/repositories/auth_repository.h"
#include "hub/repositories/config_repository.h"
#include "hub/session/session.h"

namespace tamblo::services {

class AppConfigServiceInterface {
 public:
  virtual ~AppConfigServiceInterface() = default;
  // The settings row, created with its defaults on first read.
  virtual Result<models::Config> GetConfig(const Context& ctx) = 0;
  // Saves the row by its ID (see ConfigRepository::UpdateConfig for its errors), then tracks
  // "automatic_update_enabled" (with "channel"), "automatic_update_disabled" and
  // "onboarding_completed" for the flags that changed against the stored row. Returns the saved
  // row.
  virtual Result<models::Config> UpdateConfig(const Context& ctx, models::Config config) = 0;
};

// session and auth are kept for the operations still to come; analytics may be null.
std::shared_ptr<AppConfigServiceInterface> NewAppConfigService(
    std::shared_ptr<session::Session> session, std::shared_ptr<repositories::AuthRepository> auth,
    std::shared_ptr<repositories::ConfigRepository> config,
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics);

}  // namespace tamblo::services
