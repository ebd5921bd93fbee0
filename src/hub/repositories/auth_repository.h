// AuthRepository: the hub's stored tokens (cloud access and refresh tokens, local API access
// token), kept in `auths` as one current record.
//
// Saving a record without an ID replaces every stored row with it. Writes publish no change
// events. Statements run on session::DB(ctx, db), joining the caller's unit of work when there
// is one. The tokens are secrets: nothing here logs them (failed statements are logged with
// their placeholders only).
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

// Delete found no stored tokens.
inline const Error ErrAuthNotFound = errors::New("auth record not found");

class AuthRepository {
 public:
  virtual ~AuthRepository() = default;

  // Removes every stored row; ErrAuthNotFound when there was none.
  virtual Status Delete(const Context& ctx) = 0;
  // The current record: the row written last (ties: created last, then greatest id); none when
  // the table is empty.
  virtual Result<std::optional<models::Auth>> Get(const Context& ctx) = 0;
  // With an ID: writes every column over the row with that ID (inserted when there is none).
  // Without one: replaces every stored row with auth, which gets a new ID; the delete and the
  // insert are one unit of work, so a failed insert keeps the stored tokens. Then auth is read
  // back from the store.
  virtual Status Save(const Context& ctx, models::Auth& auth) = 0;
};

std::shared_ptr<AuthRepository> NewAuthRepository(database::DB db);

}  // namespace tamblo::repositories
