// HubService: this hub's own record as the local API, the media service and event recording see
// it.
//
// The current hub is the hub whose ID equals the installation ID (installation_service.h):
// there is none before the installation record exists or before `hub create` made it. Every
// write is a user change: it runs in one unit of work whose context carries the change origin
// "user", so cloud sync records it and the change listeners see it after the commit. A failed
// operation leaves the store as it was. Usage events go to the analytics sink when one is set.
//
// No state of its own; safe to call from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/models/records.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/repositories/hub_profile_repository.h"
#include "hub/repositories/hub_repository.h"
#include "hub/services/app_config_service.h"
#include "hub/services/hub_services.h"
#include "hub/session/session.h"

namespace tamblo::services {

// "no installation found - cannot create hub": CreateHub before the installation record exists.
extern const Error ErrNoInstallation;
// "no current hub - cannot update hub": UpdateHub without a current hub.
extern const Error ErrNoCurrentHub;

// The one operation the media service and event recording need.
class CurrentHubProvider {
 public:
  virtual ~CurrentHubProvider() = default;
  // The non-deleted hub whose ID is the installation ID, loaded as GetHub; none (and no error)
  // without an installation record or without such a hub. Other store errors are returned.
  virtual Result<std::optional<models::Hub>> GetCurrentHub(const Context& ctx) = 0;
};

class HubServiceInterface : public CurrentHubProvider {
 public:
  // Links device to hub (hub.Devices gains it) and creates one hub channel per device channel
  // and one hub profile per hub channel for the channel's best profile (the largest picture
  // among the profiles with a URL, else the first with a URL; none: no hub profile). Joins the
  // caller's unit of work when ctx carries one. Tracks "device_added" (origin "existing").
  virtual Status AddDeviceToHub(const Context& ctx, models::Hub& hub, models::Device& device) = 0;
  // Creates the current hub with that name, or renames it when it exists, and marks onboarding
  // completed in the app settings (a failure there is only logged). ErrNoInstallation without an
  // installation record. Tracks "hub_created". Returns the stored hub.
  virtual Result<models::Hub> CreateHub(const Context& ctx, const std::string& name) = 0;
  // The non-deleted hub with that ID with its devices and hub channels (see
  // HubRepository::GetByID); models::ErrRecordNotFound for an unknown or deleted ID.
  virtual Result<models::Hub> GetHub(const Context& ctx, const std::string& id) = 0;
  // The non-deleted hubs with their hub channels (see HubRepository::GetAll); no devices.
  virtual Result<std::vector<models::Hub>> GetHubs(const Context& ctx) = 0;
  // Renames the current hub to hub.Name (nothing else of hub is used, its ID included);
  // ErrNoCurrentHub when there is none. Tracks "hub_updated". Returns the stored hub.
  virtual Result<models::Hub> UpdateHub(const Context& ctx, const models::Hub& hub) = 0;
};

// analytics may be null (no usage events).
std::shared_ptr<HubServiceInterface> NewHubService(
    std::shared_ptr<session::Session> session, std::shared_ptr<repositories::HubRepository> hubs,
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
    std::shared_ptr<repositories::HubProfilesRepository> hub_profiles,
    std::shared_ptr<InstallationService> installation,
    std::shared_ptr<AppConfigServiceInterface> app_config,
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics);

}  // namespace tamblo::services
