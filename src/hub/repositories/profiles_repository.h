// ProfilesRepository: reads and writes the stream profiles of channels.
//
// Follows the rules of the entity repositories (device_repository.h): a missing profile is
// models::ErrRecordNotFound, as everywhere in the store. Reads load the profile alone. Safe to
// call from any thread.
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

class ProfilesRepository {
 public:
  virtual ~ProfilesRepository() = default;

  // Inserts the profile. Registers "CREATE".
  virtual Status Create(const Context& ctx, models::Profile& profile) = 0;
  // Update, or Create when no row has the profile's ID.
  virtual Status CreateOrUpdate(const Context& ctx, models::Profile& profile) = 0;
  // Removes the row for good. Registers "DELETE".
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  // The non-deleted profiles.
  virtual Result<std::vector<models::Profile>> GetAll(const Context& ctx) = 0;
  // Every profile.
  virtual Result<std::vector<models::Profile>> GetAllIncludeDeleted(const Context& ctx) = 0;
  // The first (lowest ID) non-deleted profile of the channel, or models::ErrRecordNotFound.
  virtual Result<models::Profile> GetByChannelID(const Context& ctx,
                                                 const std::string& channel_id) = 0;
  // The first (lowest ID) profile of the channel, deleted or not, or models::ErrRecordNotFound.
  virtual Result<models::Profile> GetByChannelIDIncludeDeleted(const Context& ctx,
                                                               const std::string& channel_id) = 0;
  // The non-deleted profile with that ID, or models::ErrRecordNotFound.
  virtual Result<models::Profile> GetByID(const Context& ctx, const std::string& id) = 0;
  // The profile with that ID, deleted or not, or models::ErrRecordNotFound.
  virtual Result<models::Profile> GetByIDIncludeDeleted(const Context& ctx,
                                                        const std::string& id) = 0;
  // Marks the profile deleted. Registers "UPDATE".
  virtual Status SoftDelete(const Context& ctx, const std::string& id) = 0;
  // Writes name, url, token, snapshot_url, width, height, channel_id, transport, created_at and
  // modified_at. Fails with "profile ID is required for updates" when the ID is empty.
  // Registers "UPDATE".
  virtual Status Update(const Context& ctx, models::Profile& profile) = 0;
};

// The repository over db; session is the root unit of work, notifier receives the events.
std::shared_ptr<ProfilesRepository> NewProfilesRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier);

}  // namespace tamblo::repositories
