// ChannelsRepository: reads and writes the video channels of devices.
//
// Follows the rules of the entity repositories (device_repository.h). Reads load the channel
// alone: no device, profiles or layouts. Safe to call from any thread.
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

class ChannelsRepository {
 public:
  virtual ~ChannelsRepository() = default;

  // Inserts channel with its profiles (each pointing at it). Registers "CREATE" for the
  // channel, then for each profile in list order.
  virtual Status Create(const Context& ctx, models::Channel& channel) = 0;
  // Update, or Create (with its profiles) when no row has the channel's ID.
  virtual Status CreateOrUpdate(const Context& ctx, models::Channel& channel) = 0;
  // Removes the row for good (its profiles stay). Registers "DELETE".
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  // The non-deleted channels.
  virtual Result<std::vector<models::Channel>> GetAll(const Context& ctx) = 0;
  // Every channel.
  virtual Result<std::vector<models::Channel>> GetAllIncludeDeleted(const Context& ctx) = 0;
  // The device's non-deleted channels.
  virtual Result<std::vector<models::Channel>> GetByDeviceID(const Context& ctx,
                                                             const std::string& device_id) = 0;
  // All the device's channels, deleted or not.
  virtual Result<std::vector<models::Channel>> GetByDeviceIDIncludeDeleted(
      const Context& ctx, const std::string& device_id) = 0;
  // The non-deleted channel with that ID, or models::ErrRecordNotFound.
  virtual Result<models::Channel> GetByID(const Context& ctx, const std::string& id) = 0;
  // The channel with that ID, deleted or not, or models::ErrRecordNotFound.
  virtual Result<models::Channel> GetByIDIncludeDeleted(const Context& ctx,
                                                        const std::string& id) = 0;
  // Marks the channel deleted. Registers "UPDATE".
  virtual Status SoftDelete(const Context& ctx, const std::string& id) = 0;
  // Writes name, source_token, device_id, default_profile_id, created_at and modified_at; never
  // profiles. Fails with "channel ID is required for updates" when the ID is empty. Registers
  // "UPDATE".
  virtual Status Update(const Context& ctx, models::Channel& channel) = 0;
};

// The repository over db; session is the root unit of work, notifier receives the events.
std::shared_ptr<ChannelsRepository> NewChannelsRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier);

}  // namespace tamblo::repositories
