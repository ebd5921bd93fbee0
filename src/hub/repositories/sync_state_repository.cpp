/*
 * Keeps the sync watermarks in a single row that the first access creates. Each update goes
 * through Write, which loads the state with GetSyncState, changes the copy in memory and saves the
 * whole record. Reads and saves both take their handle from session::DB, so they join a unit of
 * work carried by the context.
 */
#include "hub/repositories/sync_state_repository.h"

#include "hub/database/records.h"
#include "hub/models/errors.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

namespace {

class syncStateRepository final : public SyncStateRepository {
 public:
  explicit syncStateRepository(database::DB db) : db_(std::move(db)) {}

  Result<models::SyncState> GetSyncState(const Context& ctx) override {
    database::Handle h = session::DB(ctx, db_);
    Result<models::SyncState> found = database::First<models::SyncState>(h);
    // Only a missing row leads on to the insert; any other read error is returned, so a failed
    // read cannot add a second row.
    if (found || !errors::Is(found.error(), models::ErrRecordNotFound)) return found;
    models::SyncState state;
    state.LastUpdateTime = 0;
    state.LastLocalSyncedTime = 0;
    TAMBLO_RETURN_IF_ERROR(database::Insert(h, state));
    return state;
  }

  Status ResetSyncState(const Context& ctx) override {
    return Write(ctx, [](models::SyncState& s) {
      s.LastUpdateTime = 0;
      s.LastLocalSyncedTime = 0;
    });
  }

  Status UpdateLastSyncTime(const Context& ctx, int64_t last_update_time) override {
    // The local watermark keeps its stored value because Write loads the full record first: (5, 7)
    // updated with 9 becomes (9, 7).
    return Write(ctx, [&](models::SyncState& s) { s.LastUpdateTime = last_update_time; });
  }

  Status UpdateSyncState(const Context& ctx, int64_t last_update_time,
                         int64_t last_local_synced_time) override {
    return Write(ctx, [&](models::SyncState& s) {
      s.LastUpdateTime = last_update_time;
      s.LastLocalSyncedTime = last_local_synced_time;
    });
  }

 private:
  // Applies change to the stored state (created first when missing) and saves the whole record,
  // so that every write lands on the one row GetSyncState reads.
  template <class Change>
  Status Write(const Context& ctx, Change&& change) {
    TAMBLO_ASSIGN_OR_RETURN(models::SyncState state, GetSyncState(ctx));
    change(state);
    return database::Save(session::DB(ctx, db_), state);
  }

  database::DB db_;
};

}  // namespace

std::shared_ptr<SyncStateRepository> NewSyncStateRepository(database::DB db) {
  return std::make_shared<syncStateRepository>(std::move(db));
}

}  // namespace tamblo::repositories
