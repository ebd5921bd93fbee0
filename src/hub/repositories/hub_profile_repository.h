// HubProfilesRepository: reads and writes the hub profiles, the hub's record of each channel
// profile it serves, with the cloud stream addresses stored for it.
//
// Follows the rules of the entity repositories (device_repository.h), except that a soft delete
// is published as "DELETE" and that an update of a record without an ID is simply not found.
// Reads that load the hub profile's Profile load it whatever its `deleted`. Safe to call from
// any thread.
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

class HubProfilesRepository {
 public:
  virtual ~HubProfilesRepository() = default;

  // Inserts the hub profile. Registers "CREATE".
  virtual Status Create(const Context& ctx, models::HubProfile& hub_profile) = 0;
  // Update, or Create when no row has the ID (a record without an ID is inserted under a new
  // one).
  virtual Status CreateOrUpdate(const Context& ctx, models::HubProfile& hub_profile) = 0;
  // Removes the row for good. Registers "DELETE".
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  // The non-deleted hub profiles with their Profile.
  virtual Result<std::vector<models::HubProfile>> GetAll(const Context& ctx) = 0;
  // Every hub profile with its Profile.
  virtual Result<std::vector<models::HubProfile>> GetAllIncludeDeleted(const Context& ctx) = 0;
  // The non-deleted hub profiles of that hub channel, with their Profile.
  virtual Result<std::vector<models::HubProfile>> GetByHubChannelID(
      const Context& ctx, const std::string& hub_channel_id) = 0;
  // The non-deleted hub profile with that ID and its Profile, or models::ErrRecordNotFound.
  virtual Result<models::HubProfile> GetByID(const Context& ctx, const std::string& id) = 0;
  // The hub profile with that ID, deleted or not, without relations, or
  // models::ErrRecordNotFound.
  virtual Result<models::HubProfile> GetByIDIncludeDeleted(const Context& ctx,
                                                           const std::string& id) = 0;
  // Marks the hub profile deleted. Registers "DELETE".
  virtual Status SoftDelete(const Context& ctx, const std::string& id) = 0;
  // Writes name, web_rtc_url, rtsp_url, hls_url, hub_channel_id, profile_id, created_at and
  // modified_at. A record without an ID matches no row: models::ErrRecordNotFound. Registers
  // "UPDATE".
  virtual Status Update(const Context& ctx, models::HubProfile& hub_profile) = 0;
};

// The repository over db; session is the root unit of work, notifier receives the events.
std::shared_ptr<HubProfilesRepository> NewHubProfileRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier);

}  // namespace tamblo::repositories
