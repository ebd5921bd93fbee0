/*
 * Keeps stream profiles in the store, with one EntityTable doing the work common to entities:
 * lookup by ID, listing, update and both kinds of delete. Create supplies the insert and its
 * event, and CreateOrUpdate hands it to the table for profiles without a row. The two lookups by
 * channel query the database directly, but through the table's handle, so they too follow the unit
 * of work in ctx.
 */
#include "hub/repositories/profiles_repository.h"

#include <utility>

#include "hub/database/records.h"
#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories {

namespace {

const Error ErrProfileIDRequired = errors::New("profile ID is required for updates");

// Update writes all of these, set or not: a profile with no height replaces a stored 1080 with
// null. The deleted mark is left out, so updating does not undo a soft delete.
std::vector<std::string_view> UpdateColumns(const models::Profile&) {
  return {"name",       "url",        "token",     "snapshot_url", "width", "height", "channel_id",
          "transport", "created_at", "modified_at"};
}

class ProfilesRepositoryImpl final : public ProfilesRepository {
 public:
  ProfilesRepositoryImpl(database::DB db, std::shared_ptr<session::Session> session,
                         std::shared_ptr<session::ChangeNotifier> notifier)
      : table_(std::move(db), std::move(session), std::move(notifier), models::ObjectTypeProfile,
               ErrProfileIDRequired, UpdateColumns) {}

  Status Create(const Context& ctx, models::Profile& profile) override {
    // The insert and the event share the context c, so they belong to one unit of work. If the
    // insert fails, the lambda returns before any event is registered.
    return table_.InUnitOfWork(ctx, [&](const Context& c) -> Status {
      TAMBLO_RETURN_IF_ERROR(database::Insert(table_.DB(c), profile));
      return session::RegisterChange(c, table_.notifier(), profile.ID, models::ObjectTypeProfile,
                                     session::OperationCreate);
    });
  }

  Status CreateOrUpdate(const Context& ctx, models::Profile& profile) override {
    // Create receives the context the table passes in, not the outer one, and so stays within the
    // table's operation.
    return table_.CreateOrUpdate(ctx, profile, [this](const Context& c, models::Profile& r) {
      return Create(c, r);
    });
  }

  Status Delete(const Context& ctx, const std::string& id) override { return table_.Delete(ctx, id); }

  Result<std::vector<models::Profile>> GetAll(const Context& ctx) override {
    return table_.All(ctx, /*include_deleted=*/false);
  }

  Result<std::vector<models::Profile>> GetAllIncludeDeleted(const Context& ctx) override {
    return table_.All(ctx, /*include_deleted=*/true);
  }

  Result<models::Profile> GetByChannelID(const Context& ctx,
                                         const std::string& channel_id) override {
    // If channel c has p1 (deleted), p2 and p3, this gives p2. The ID is bound to the placeholder,
    // not pasted into the SQL text.
    return database::First<models::Profile>(table_.DB(ctx), "channel_id = ? AND deleted = 0",
                                            {channel_id});
  }

  Result<models::Profile> GetByChannelIDIncludeDeleted(const Context& ctx,
                                                       const std::string& channel_id) override {
    // Without the deleted condition a deleted profile can win over a live one: the same rows give
    // p1.
    return database::First<models::Profile>(table_.DB(ctx), "channel_id = ?", {channel_id});
  }

  Result<models::Profile> GetByID(const Context& ctx, const std::string& id) override {
    return table_.ByID(ctx, id, /*include_deleted=*/false);
  }

  Result<models::Profile> GetByIDIncludeDeleted(const Context& ctx,
                                               const std::string& id) override {
    return table_.ByID(ctx, id, /*include_deleted=*/true);
  }

  Status SoftDelete(const Context& ctx, const std::string& id) override {
    // The row remains and only its mark changes, so listeners are told of an update.
    return table_.SoftDelete(ctx, id, session::OperationUpdate);
  }

  Status Update(const Context& ctx, models::Profile& profile) override {
    return table_.Update(ctx, profile);
  }

 private:
  // The only state here: it holds the database, the session and the notifier, and every method
  // goes through it.
  entity_ops::EntityTable<models::Profile> table_;
};

}  // namespace

std::shared_ptr<ProfilesRepository> NewProfilesRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<ProfilesRepositoryImpl>(std::move(db), std::move(session),
                                                  std::move(notifier));
}

}  // namespace tamblo::repositories
