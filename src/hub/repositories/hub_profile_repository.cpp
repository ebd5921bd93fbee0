#include "hub/repositories/hub_profile_repository.h"

#include <utility>

#include "hub/database/records.h"
#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories {

namespace {

class HubProfileRepositoryImpl final : public HubProfilesRepository {
 public:
  HubProfileRepositoryImpl(database::DB db, std::shared_ptr<session::Session> session,
                           std::shared_ptr<session::ChangeNotifier> notifier)
      : db_(std::move(db)), session_(std::move(session)), notifier_(std::move(notifier)) {}

  Status Create(const Context& ctx, models::HubProfile& hub_profile) override {
    return entity_ops::InUnitOfWork(session_, db_, ctx, [&](const Context& c) -> Status {
      TAMBLO_RETURN_IF_ERROR(database::Insert(session::DB(c, db_), hub_profile));
      return session::RegisterChange(c, notifier_, hub_profile.ID, models::ObjectTypeHubProfile,
                                     session::OperationCreate);
    });
  }

  Status CreateOrUpdate(const Context& ctx, models::HubProfile& hub_profile) override {
    return entity_ops::InUnitOfWork(session_, db_, ctx, [&](const Context& c) -> Status {
      Status updated = Update(c, hub_profile);
      if (errors::Is(updated, models::ErrRecordNotFound)) return Create(c, hub_profile);
      return updated;
    });
  }

  Status Delete(const Context& ctx, const std::string& id) override {
    return entity_ops::DeleteByID<models::HubProfile>(ctx, db_, session_, notifier_,
                                                      models::ObjectTypeHubProfile, id);
  }

  Result<std::vector<models::HubProfile>> GetAll(const Context& ctx) override {
    auto h = session::DB(ctx, db_);
    TAMBLO_ASSIGN_OR_RETURN(auto rows, database::Find<models::HubProfile>(h, "WHERE deleted = 0"));
    TAMBLO_RETURN_IF_ERROR(LoadProfiles(h, database::Ptrs(rows)));
    return rows;
  }

  Result<std::vector<models::HubProfile>> GetAllIncludeDeleted(const Context& ctx) override {
    auto h = session::DB(ctx, db_);
    TAMBLO_ASSIGN_OR_RETURN(auto rows, database::Find<models::HubProfile>(h));
    TAMBLO_RETURN_IF_ERROR(LoadProfiles(h, database::Ptrs(rows)));
    return rows;
  }

  Result<std::vector<models::HubProfile>> GetByHubChannelID(
      const Context& ctx, const std::string& hub_channel_id) override {
    auto h = session::DB(ctx, db_);
    TAMBLO_ASSIGN_OR_RETURN(
        auto rows, database::Find<models::HubProfile>(h, "WHERE hub_channel_id = ? AND deleted = 0",
                                                      {hub_channel_id}));
    TAMBLO_RETURN_IF_ERROR(LoadProfiles(h, database::Ptrs(rows)));
    return rows;
  }

  Result<models::HubProfile> GetByID(const Context& ctx, const std::string& id) override {
    auto h = session::DB(ctx, db_);
    TAMBLO_ASSIGN_OR_RETURN(auto row,
                            database::First<models::HubProfile>(h, "id = ? AND deleted = 0", {id}));
    TAMBLO_RETURN_IF_ERROR(LoadProfiles(h, database::Ptrs(row)));
    return row;
  }

  Result<models::HubProfile> GetByIDIncludeDeleted(const Context& ctx,
                                                   const std::string& id) override {
    return database::First<models::HubProfile>(session::DB(ctx, db_), "id = ?", {id});
  }

  Status SoftDelete(const Context& ctx, const std::string& id) override {
    return entity_ops::SoftDeleteByID<models::HubProfile>(
        ctx, db_, session_, notifier_, models::ObjectTypeHubProfile, id, session::OperationDelete);
  }

  Status Update(const Context& ctx, models::HubProfile& hub_profile) override {
    return entity_ops::InUnitOfWork(session_, db_, ctx, [&](const Context& c) -> Status {
      TAMBLO_ASSIGN_OR_RETURN(
          int64_t n,
          database::UpdateColumns(session::DB(c, db_), hub_profile,
                                  {"name", "web_rtc_url", "rtsp_url", "hls_url", "hub_channel_id",
                                   "profile_id", "created_at", "modified_at"}));
      if (n == 0) return models::ErrRecordNotFound;
      return session::RegisterChange(c, notifier_, hub_profile.ID, models::ObjectTypeHubProfile,
                                     session::OperationUpdate);
    });
  }

 private:
  // Each hub profile's Profile, deleted or not.
  static Status LoadProfiles(const database::Handle& h,
                             const std::vector<models::HubProfile*>& rows) {
    return database::PreloadOne(h, rows, &models::HubProfile::Profile,
                                &models::HubProfile::ProfileID);
  }

  database::DB db_;
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<session::ChangeNotifier> notifier_;
};

}  // namespace

std::shared_ptr<HubProfilesRepository> NewHubProfileRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<HubProfileRepositoryImpl>(std::move(db), std::move(session),
                                                    std::move(notifier));
}

}  // namespace tamblo::repositories
