#include "hub/repositories/profiles_repository.h"

#include <utility>

#include "hub/database/records.h"
#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories {

namespace {

const Error ErrProfileIDRequired = errors::New("profile ID is required for updates");

class ProfilesRepositoryImpl final : public ProfilesRepository {
 public:
  ProfilesRepositoryImpl(database::DB db, std::shared_ptr<session::Session> session,
                         std::shared_ptr<session::ChangeNotifier> notifier)
      : db_(std::move(db)), session_(std::move(session)), notifier_(std::move(notifier)) {}

  Status Create(const Context& ctx, models::Profile& profile) override {
    return entity_ops::InUnitOfWork(session_, db_, ctx, [&](const Context& c) -> Status {
      TAMBLO_RETURN_IF_ERROR(database::Insert(session::DB(c, db_), profile));
      return session::RegisterChange(c, notifier_, profile.ID, models::ObjectTypeProfile,
                                     session::OperationCreate);
    });
  }

  Status CreateOrUpdate(const Context& ctx, models::Profile& profile) override {
    return entity_ops::InUnitOfWork(session_, db_, ctx, [&](const Context& c) -> Status {
      Status updated = Update(c, profile);
      if (errors::Is(updated, models::ErrRecordNotFound)) return Create(c, profile);
      return updated;
    });
  }

  Status Delete(const Context& ctx, const std::string& id) override {
    return entity_ops::DeleteByID<models::Profile>(ctx, db_, session_, notifier_,
                                                   models::ObjectTypeProfile, id);
  }

  Result<std::vector<models::Profile>> GetAll(const Context& ctx) override {
    return database::Find<models::Profile>(session::DB(ctx, db_), "WHERE deleted = 0");
  }

  Result<std::vector<models::Profile>> GetAllIncludeDeleted(const Context& ctx) override {
    return database::Find<models::Profile>(session::DB(ctx, db_));
  }

  Result<models::Profile> GetByChannelID(const Context& ctx,
                                         const std::string& channel_id) override {
    return database::First<models::Profile>(session::DB(ctx, db_), "channel_id = ? AND deleted = 0",
                                            {channel_id});
  }

  Result<models::Profile> GetByChannelIDIncludeDeleted(const Context& ctx,
                                                       const std::string& channel_id) override {
    return database::First<models::Profile>(session::DB(ctx, db_), "channel_id = ?", {channel_id});
  }

  Result<models::Profile> GetByID(const Context& ctx, const std::string& id) override {
    return database::First<models::Profile>(session::DB(ctx, db_), "id = ? AND deleted = 0", {id});
  }

  Result<models::Profile> GetByIDIncludeDeleted(const Context& ctx,
                                                const std::string& id) override {
    return database::First<models::Profile>(session::DB(ctx, db_), "id = ?", {id});
  }

  Status SoftDelete(const Context& ctx, const std::string& id) override {
    return entity_ops::SoftDeleteByID<models::Profile>(
        ctx, db_, session_, notifier_, models::ObjectTypeProfile, id, session::OperationUpdate);
  }

  Status Update(const Context& ctx, models::Profile& profile) override {
    if (profile.ID.empty()) return ErrProfileIDRequired;
    return entity_ops::InUnitOfWork(session_, db_, ctx, [&](const Context& c) -> Status {
      TAMBLO_ASSIGN_OR_RETURN(
          int64_t n,
          database::UpdateColumns(session::DB(c, db_), profile,
                                  {"name", "url", "token", "snapshot_url", "width", "height",
                                   "channel_id", "transport", "created_at", "modified_at"}));
      if (n == 0) return models::ErrRecordNotFound;
      return session::RegisterChange(c, notifier_, profile.ID, models::ObjectTypeProfile,
                                     session::OperationUpdate);
    });
  }

 private:
  database::DB db_;
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<session::ChangeNotifier> notifier_;
};

}  // namespace

std::shared_ptr<ProfilesRepository> NewProfilesRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<ProfilesRepositoryImpl>(std::move(db), std::move(session),
                                                  std::move(notifier));
}

}  // namespace tamblo::repositories
