/*
 * Stores the installation record with calls that take their handle from ctx, leaving the choice
 * and rereading of a row to the helpers in latest_row.h.
 */
#include "hub/repositories/installation_repository.h"

#include "hub/database/records.h"
#include "hub/repositories/latest_row.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

namespace {

class installationRepository final : public InstallationRepository {
 public:
  explicit installationRepository(database::DB db) : db_(std::move(db)) {}

  Status Delete(const Context& ctx) override {
    // There is no WHERE clause, so older rows go too; one left behind would become the current
    // record at the next Get. With three rows n is 3 and the call succeeds.
    TAMBLO_ASSIGN_OR_RETURN(int64_t n, session::DB(ctx, db_).Exec("DELETE FROM `installations`"));
    if (n == 0) return ErrInstallationNotFound;
    return OkStatus();
  }

  Result<std::optional<models::Installation>> Get(const Context& ctx) override {
    return internal::LatestRow<models::Installation>(session::DB(ctx, db_));
  }

  Status Save(const Context& ctx, models::Installation& installation) override {
    database::Handle h = session::DB(ctx, db_);
    // Save inserts a record without an ID (or with one no row has) and writes over the row
    // otherwise.
    TAMBLO_RETURN_IF_ERROR(database::Save(h, installation));
    // Reload finds the row by installation.ID, so it has to run after Save.
    return internal::Reload(h, installation);
  }

 private:
  database::DB db_;
};

}  // namespace

std::shared_ptr<InstallationRepository> NewInstallationRepository(database::DB db) {
  return std::make_shared<installationRepository>(std::move(db));
}

}  // namespace tamblo::repositories
