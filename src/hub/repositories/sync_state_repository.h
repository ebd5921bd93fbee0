// SyncStateRepository: the watermarks of the cloud sync (one row of `sync_states`).
//
// The row is created with both watermarks 0 by the first read that finds none; every write
// goes to that row. Writes publish no change events. Statements run on session::DB(ctx, db),
// joining the caller's unit of work when there is one.
//
// No state of its own beyond the database handle; safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/records.h"

namespace tamblo::repositories {

class SyncStateRepository {
 public:
  virtual ~SyncStateRepository() = default;

  // The sync state (the row with the lowest id), created with both watermarks 0 when missing.
  virtual Result<models::SyncState> GetSyncState(const Context& ctx) = 0;
  // Sets both watermarks back to 0.
  virtual Status ResetSyncState(const Context& ctx) = 0;
  // Sets the watermark of the last applied cloud sync.
  virtual Status UpdateLastSyncTime(const Context& ctx, int64_t last_update_time) = 0;
  // Sets both watermarks.
  virtual Status UpdateSyncState(const Context& ctx, int64_t last_update_time,
                                 int64_t last_local_synced_time) = 0;
};

std::shared_ptr<SyncStateRepository> NewSyncStateRepository(database::DB db);

}  // namespace tamblo::repositories
