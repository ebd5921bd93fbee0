// HubChannelConfigRepository: the motion-detection and capture settings of each hub channel
// (at most one row per hub channel in `hub_channel_configs`, enforced by a unique index).
//
// A hub channel's row is created with the defaults by the first GetOrCreate for it. Reads fill
// zero fields with the record's AfterFind defaults. Writes publish no change events. Every
// statement runs on session::DB(ctx, db), joining the caller's unit of work when there is one.
//
// Records are passed by reference: a write fills in what the store gives (ID, times). No state
// of its own beyond the database handle; safe to use from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/records.h"

namespace tamblo::repositories {

class HubChannelConfigRepository {
 public:
  virtual ~HubChannelConfigRepository() = default;

  // Removes the settings of the hub channel for good; removing nothing is no error.
  virtual Status Delete(const Context& ctx, const std::string& hub_channel_id) = 0;
  // The settings of the hub channel, or models::ErrRecordNotFound.
  virtual Result<models::HubChannelConfig> GetByHubChannelID(const Context& ctx,
                                                             const std::string& hub_channel_id) = 0;
  // The settings of the hub channel, created when missing: motion detection on, 200 ms, no frame
  // skipping, history 500, variance threshold 16.0, no frame rate or width, no mask.
  virtual Result<models::HubChannelConfig> GetOrCreate(const Context& ctx,
                                                       const std::string& hub_channel_id) = 0;
  // Saves the whole record (every column; inserted when no row has its ID, which fails on the
  // unique index when the hub channel has a row already).
  virtual Status Update(const Context& ctx, models::HubChannelConfig& config) = 0;
};

std::shared_ptr<HubChannelConfigRepository> NewHubChannelConfigRepository(database::DB db);

}  // namespace tamblo::repositories
