// InstallationRepository: this installation of the hub program as registered with the cloud,
// kept in `installations`.
//
// The table may hold several rows (saving a record without an ID adds one); the row written
// last counts. Writes publish no change events. Statements run on session::DB(ctx, db), joining
// the caller's unit of work when there is one.
//
// Records are passed by reference: Save leaves in the record the row as stored. No state of its
// own beyond the database handle; safe to use from any thread.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/records.h"

namespace tamblo::repositories {

// Delete found no installation record.
inline const Error ErrInstallationNotFound = errors::New("installation record not found");

class InstallationRepository {
 public:
  virtual ~InstallationRepository() = default;

  // Removes every stored row; ErrInstallationNotFound when there was none.
  virtual Status Delete(const Context& ctx) = 0;
  // The current record: the row written last (ties: created last, then greatest id); none when
  // the table is empty.
  virtual Result<std::optional<models::Installation>> Get(const Context& ctx) = 0;
  // With an ID: writes every column over the row with that ID (inserted when there is none).
  // Without one: inserts installation under a new ID beside the rows stored already. Then
  // installation is read back from the store.
  virtual Status Save(const Context& ctx, models::Installation& installation) = 0;
};

std::shared_ptr<InstallationRepository> NewInstallationRepository(database::DB db);

}  // namespace tamblo::repositories
