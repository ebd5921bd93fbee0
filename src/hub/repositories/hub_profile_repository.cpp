/*
 * Stores hub profiles in one table and registers a change for a created one in the same unit of
 * work as its row. Updates, deletes and the general reads go through a shared EntityTable, which
 * gets the column list, the Profile loader and the object type when the repository is built.
 * Insertion, the lookup by hub channel and the bare lookup by ID are written out here on handles
 * taken from that table.
 */
#include "hub/repositories/hub_profile_repository.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/database/records.h"
#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories {

namespace {

// The record is ignored, so an update writes all eight columns whatever is set in it: an address
// left unset clears the stored one. `deleted` is not in the list, so a caller's Deleted flag is
// not written this way.
std::vector<std::string_view> UpdateColumns(const models::HubProfile&) {
  return {"name",           "web_rtc_url", "rtsp_url",   "hls_url",
          "hub_channel_id", "profile_id",  "created_at", "modified_at"};
}

// Each hub profile's Profile, deleted or not, whatever the read leaves out of the hub profiles.
Status LoadProfiles(const database::Handle& h, const std::vector<models::HubProfile*>& rows,
                    database::Sql /*filter*/) {
  // Profiles are written through the row pointers, so the hub profiles must stay in place until
  // this returns. The unnamed filter is only there to fit the loader signature.
  return database::PreloadOne(h, rows, &models::HubProfile::Profile,
                              &models::HubProfile::ProfileID);
}

class HubProfileRepositoryImpl final : public HubProfilesRepository {
 public:
  // An update of a hub profile without an ID finds no row, so CreateOrUpdate creates it.
  HubProfileRepositoryImpl(database::DB db, std::shared_ptr<session::Session> session,
                           std::shared_ptr<session::ChangeNotifier> notifier)
      : table_(std::move(db), std::move(session), std::move(notifier), models::ObjectTypeHubProfile,
               std::nullopt, UpdateColumns, LoadProfiles) {}

  Status Create(const Context& ctx, models::HubProfile& hub_profile) override {
    return table_.InUnitOfWork(ctx, [&](const Context& c) -> Status {
      // The change is registered after the insert, so it carries the ID the record has once
      // stored, and a failed insert returns before anything is registered.
      TAMBLO_RETURN_IF_ERROR(database::Insert(table_.DB(c), hub_profile));
      return session::RegisterChange(c, table_.notifier(), hub_profile.ID,
                                     models::ObjectTypeHubProfile, session::OperationCreate);
    });
  }

  Status CreateOrUpdate(const Context& ctx, models::HubProfile& hub_profile) override {
    // The fallback insert runs on the context the table hands over, not on ctx, so that it joins
    // the work already begun there.
    return table_.CreateOrUpdate(
        ctx, hub_profile, [this](const Context& c, models::HubProfile& r) { return Create(c, r); });
  }

  Status Delete(const Context& ctx, const std::string& id) override {
    return table_.Delete(ctx, id);
  }

  Result<std::vector<models::HubProfile>> GetAll(const Context& ctx) override {
    return table_.All(ctx, /*include_deleted=*/false);
  }

  Result<std::vector<models::HubProfile>> GetAllIncludeDeleted(const Context& ctx) override {
    return table_.All(ctx, /*include_deleted=*/true);
  }

  Result<std::vector<models::HubProfile>> GetByHubChannelID(
      const Context& ctx, const std::string& hub_channel_id) override {
    auto h = table_.DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(
        auto rows, database::Find<models::HubProfile>(h, "WHERE hub_channel_id = ? AND deleted = 0",
                                                      {hub_channel_id}));
    // Ptrs points into rows, so the profiles land in the vector that is returned. LoadProfiles
    // ignores kNotDeleted: a live hub profile keeps a soft-deleted Profile.
    TAMBLO_RETURN_IF_ERROR(LoadProfiles(h, database::Ptrs(rows), database::kNotDeleted));
    return rows;
  }

  Result<models::HubProfile> GetByID(const Context& ctx, const std::string& id) override {
    return table_.ByID(ctx, id, /*include_deleted=*/false);
  }

  // The row alone, without its Profile.
  Result<models::HubProfile> GetByIDIncludeDeleted(const Context& ctx,
                                                   const std::string& id) override {
    return database::First<models::HubProfile>(table_.DB(ctx), "id = ?", {id});
  }

  Status SoftDelete(const Context& ctx, const std::string& id) override {
    // Uses the same operation as a removal for good, so a listener cannot tell from it whether the
    // row still exists.
    return table_.SoftDelete(ctx, id, session::OperationDelete);
  }

  Status Update(const Context& ctx, models::HubProfile& hub_profile) override {
    return table_.Update(ctx, hub_profile);
  }

 private:
  // Also supplies the handle, the unit of work and the notifier that Create uses, so hand-written
  // and shared operations work on one database and session.
  entity_ops::EntityTable<models::HubProfile> table_;
};

}  // namespace

std::shared_ptr<HubProfilesRepository> NewHubProfileRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<HubProfileRepositoryImpl>(std::move(db), std::move(session),
                                                    std::move(notifier));
}

}  // namespace tamblo::repositories
