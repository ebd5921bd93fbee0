/*
 * Reads and writes the token records in the auths table, on the caller's transaction when its
 * context carries one. Save takes one of two paths: a record with an ID is written over its own
 * row, while one without replaces the whole table inside a transaction. Both finish by reloading
 * the record through the handle that wrote it.
 */
#include "hub/repositories/auth_repository.h"

#include "hub/database/records.h"
#include "hub/repositories/latest_row.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

namespace {

class authRepository final : public AuthRepository {
 public:
  explicit authRepository(database::DB db) : db_(db), units_(session::NewStoreSession(db)) {}

  Status Delete(const Context& ctx) override {
    TAMBLO_ASSIGN_OR_RETURN(int64_t n, session::DB(ctx, db_).Exec("DELETE FROM `auths`"));
    if (n == 0) return ErrAuthNotFound;
    return OkStatus();
  }

  Result<std::optional<models::Auth>> Get(const Context& ctx) override {
    return internal::LatestRow<models::Auth>(session::DB(ctx, db_));
  }

  Status Save(const Context& ctx, models::Auth& auth) override {
    if (!auth.ID.empty()) {
      database::Handle h = session::DB(ctx, db_);
      TAMBLO_RETURN_IF_ERROR(database::Save(h, auth));
      return internal::Reload(h, auth);
    }
    auto replace = [&](const Context& tx_ctx) -> Status {
      // Taken from tx_ctx, not ctx, so that the delete and the insert run inside the transaction
      // Save begins.
      database::Handle h = session::DB(tx_ctx, db_);
      TAMBLO_RETURN_IF_ERROR(h.Exec("DELETE FROM `auths`"));
      TAMBLO_RETURN_IF_ERROR(database::Insert(h, auth));
      return internal::Reload(h, auth);
    };
    const models::Auth given = auth;
    // Inside a caller's transaction the statements join it and are undone if the caller abandons
    // it; otherwise units_ begins one for them.
    Status st =
        session::DB(ctx, db_).InTransaction() ? replace(ctx) : units_->Transaction(ctx, replace);
    // Nothing is stored under the ID a failed insert gave: a retry must replace again.
    if (!st) auth = given;
    return st;
  }

 private:
  database::DB db_;
  std::shared_ptr<session::Session> units_;  // begins the unit of work of a replacing Save
};

}  // namespace

std::shared_ptr<AuthRepository> NewAuthRepository(database::DB db) {
  return std::make_shared<authRepository>(std::move(db));
}

}  // namespace tamblo::repositories
