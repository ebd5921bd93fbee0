// SyncItemRepository: the journal of records the user changed locally, one entry per record ID
// in `sync_items`, read by the cloud sync to upload local changes.
//
// An entry's time of change is its updated_at, stamped by every write. Entries are never
// removed. Writes publish no change events. Statements run on session::DB(ctx, db), joining the
// caller's unit of work when there is one.
//
// No state of its own beyond the database handle; safe to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/object_type.h"
#include "hub/models/records.h"
#include "hub/models/timestamp.h"

namespace tamblo::repositories {

class SyncItemRepository {
 public:
  virtual ~SyncItemRepository() = default;

  // Records a change of the record object_id: a new entry of that object type, or, when the
  // record has one, that entry with ModifiedAt and updated_at set to now (its object type kept).
  // Returns the entry as stored.
  virtual Result<models::SyncItem> CreateOrUpdateByObjectId(const Context& ctx,
                                                            const std::string& object_id,
                                                            const models::ObjectType& type) = 0;
  // Every entry changed strictly after the instant `after` (whatever zone offset it is shown
  // in), in no particular order.
  virtual Result<std::vector<models::SyncItem>> GetAllModifiedAfter(
      const Context& ctx, const models::Timestamp& after) = 0;
  // The first entry (lowest id) of the record object_id, or models::ErrRecordNotFound.
  virtual Result<models::SyncItem> GetByObjectId(const Context& ctx,
                                                 const std::string& object_id) = 0;
};

std::shared_ptr<SyncItemRepository> NewSyncItemRepository(database::DB db);

}  // namespace tamblo::repositories
