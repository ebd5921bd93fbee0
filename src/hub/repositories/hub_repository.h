// HubRepository: reads and writes this hub's own record, with its links to devices and the hub
// channels it serves.
//
// Follows the rules of the entity repositories (device_repository.h). "Non-deleted" relations
// below load only related rows whose `deleted` is false; a relation loaded "whole" includes
// soft-deleted rows. Safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/records.h"
#include "hub/session/notifier.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

class HubRepository {
 public:
  virtual ~HubRepository() = default;

  // Links device to hub (join table hub_devices). The device is inserted, with its channels and
  // profiles, when no row has its ID; a stored device is left unchanged. An existing link is
  // kept as it is. The hub's updated_at becomes now and hub.Devices gains the device. Registers
  // "UPDATE" for the hub, also when the link existed. Fails when hub.ID is empty.
  virtual Status AddDevice(const Context& ctx, models::Hub& hub, models::Device& device) = 0;
  // Writes name, hub_channel_order, role, created_at and modified_at (never hub channels;
  // "hub ID is required for updates" when the ID is empty) and registers "UPDATE"; inserts the
  // hub and registers "CREATE" when no row has its ID.
  virtual Status CreateOrUpdate(const Context& ctx, models::Hub& hub) = 0;
  // Removes the row for good. Registers "DELETE".
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  // The non-deleted hubs with their non-deleted HubChannels, those hub channels' non-deleted
  // HubProfiles and those hub profiles' non-deleted Profile, and each hub channel's non-deleted
  // Channel with the channel's non-deleted Profiles.
  virtual Result<std::vector<models::Hub>> GetAll(const Context& ctx) = 0;
  // Every hub with its whole HubChannels, their whole HubProfiles and those hub profiles'
  // Profile, deleted or not.
  virtual Result<std::vector<models::Hub>> GetAllIncludeDeleted(const Context& ctx) = 0;
  // The non-deleted hub with that ID, or models::ErrRecordNotFound. Loads, all non-deleted: its
  // Devices with their Channels and those channels' Profiles; its HubChannels with their
  // HubProfiles and those hub profiles' Profile; each hub channel's Channel with the channel's
  // Profiles and its Device.
  virtual Result<models::Hub> GetByID(const Context& ctx, const std::string& id) = 0;
  // The hub with that ID, deleted or not, loaded as GetAllIncludeDeleted, or
  // models::ErrRecordNotFound.
  virtual Result<models::Hub> GetByIDIncludeDeleted(const Context& ctx, const std::string& id) = 0;
  // Marks the hub deleted. Registers "UPDATE".
  virtual Status SoftDelete(const Context& ctx, const std::string& id) = 0;
};

// The repository over db; session is the root unit of work, notifier receives the events.
std::shared_ptr<HubRepository> NewHubRepository(database::DB db,
                                                std::shared_ptr<session::Session> session,
                                                std::shared_ptr<session::ChangeNotifier> notifier);

}  // namespace tamblo::repositories
