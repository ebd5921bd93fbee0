// HubChannelsRepository: reads and writes the hub channels, the hub's record of each camera
// channel it serves and of what it does with it (recording, motion detection, analysis).
//
// Follows the rules of the entity repositories (device_repository.h), except that a soft delete
// is published as "DELETE", and that creating a hub channel whose ID belongs to a soft-deleted
// row brings that row back (see Create). "Non-deleted" relations load only related rows whose
// `deleted` is false; a "whole" relation includes soft-deleted rows; a non-deleted single
// relation (Channel, Device) whose row is soft-deleted stays absent. Safe to call from any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/records.h"
#include "hub/session/notifier.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

class HubChannelsRepository {
 public:
  virtual ~HubChannelsRepository() = default;

  // Inserts the hub channel (its relations are not written). When its ID belongs to a
  // soft-deleted row, that row is overwritten with the record instead, as the insert would have
  // stored it, so a hub channel deleted by the user can be created again. Registers "CREATE".
  virtual Status Create(const Context& ctx, models::HubChannel& hub_channel) = 0;
  // Update when a non-deleted row has the record's ID, otherwise Create (an empty ID gets a new
  // one; a soft-deleted row comes back as in Create).
  virtual Status CreateOrUpdate(const Context& ctx, models::HubChannel& hub_channel) = 0;
  // Removes the row for good. Registers "DELETE".
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  // The non-deleted hub channels attached to that analysis workflow; no relations loaded.
  virtual Result<std::vector<models::HubChannel>> FindAllByExternalWorkflowId(
      const Context& ctx, const std::string& workflow_id) = 0;
  // The non-deleted hub channels with their non-deleted HubProfiles, those hub profiles' whole
  // Profile, and their non-deleted Channel with its non-deleted Device.
  virtual Result<std::vector<models::HubChannel>> GetAll(const Context& ctx) = 0;
  // Every hub channel with its whole HubProfiles and their Profile.
  virtual Result<std::vector<models::HubChannel>> GetAllIncludeDeleted(const Context& ctx) = 0;
  // The hub channel to use when one camera without an analysis workflow is needed: among the
  // non-deleted hub channels without a workflow, the one whose non-deleted hub profiles point
  // at the profile with the largest Width x Height; on equal areas the older one (created_at);
  // when no profile has a size, the oldest. nullopt (and no error) when there is none.
  virtual Result<std::optional<models::HubChannel>> GetBestResolutionWithoutWorkflow(
      const Context& ctx) = 0;
  // The first (lowest ID) non-deleted hub channel of that device channel, loaded as GetAll, or
  // models::ErrRecordNotFound.
  virtual Result<models::HubChannel> GetByChannelId(const Context& ctx,
                                                    const std::string& channel_id) = 0;
  // The non-deleted hub channel with that ID, or models::ErrRecordNotFound. Loads its
  // non-deleted HubProfiles with their whole Profile, and its non-deleted Channel with the
  // channel's non-deleted Device and Profiles.
  virtual Result<models::HubChannel> GetByID(const Context& ctx, const std::string& id) = 0;
  // The hub channel with that ID, deleted or not, or models::ErrRecordNotFound. Loads its whole
  // HubProfiles with their Profile, and its non-deleted Channel with the channel's non-deleted
  // Device.
  virtual Result<models::HubChannel> GetByIDIncludeDeleted(const Context& ctx,
                                                           const std::string& id) = 0;
  // Marks the hub channel deleted. Registers "DELETE".
  virtual Status SoftDelete(const Context& ctx, const std::string& id) = 0;
  // Writes name, hub_id, channel_id, the five flags, external_workflow_id, and modified_at when
  // the record's ModifiedAt is not zero; never created_at, `deleted` or relations. Fails with
  // "hub channel ID is required for updates" when the ID is empty. Registers "UPDATE".
  virtual Status Update(const Context& ctx, models::HubChannel& hub_channel) = 0;
};

// The repository over db; session is the root unit of work, notifier receives the events.
std::shared_ptr<HubChannelsRepository> NewHubChannelRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier);

}  // namespace tamblo::repositories
