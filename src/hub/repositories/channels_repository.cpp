/*
 * Stores video channels on top of a shared table helper, which gets the channel object type, the
 * empty-ID error and the list of updatable columns once, at construction. Updates, deletions and
 * the reads by ID or of the whole table pass straight to that helper. Create adds the profiles and
 * the change events within one unit of work, and CreateOrUpdate hands Create back to the helper as
 * its way to insert. The two reads by device run their own SQL and so carry their own deleted
 * filter.
 */
#include "hub/repositories/channels_repository.h"

#include <utility>

#include "hub/database/records.h"
#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories {

namespace {

const Error ErrChannelIDRequired = errors::New("channel ID is required for updates");

// The column set is the same for any channel, so the record goes unused. Profiles have no place in
// the list, which is why an update leaves them alone.
std::vector<std::string_view> UpdateColumns(const models::Channel&) {
  return {"name", "source_token", "device_id", "default_profile_id", "created_at", "modified_at"};
}

class ChannelsRepositoryImpl final : public ChannelsRepository {
 public:
  ChannelsRepositoryImpl(database::DB db, std::shared_ptr<session::Session> session,
                         std::shared_ptr<session::ChangeNotifier> notifier)
      : table_(std::move(db), std::move(session), std::move(notifier), models::ObjectTypeChannel,
               ErrChannelIDRequired, UpdateColumns) {}

  Status Create(const Context& ctx, models::Channel& channel) override {
    auto insert = [&](const Context& c) -> Status {
      // The handle comes from the unit's context c, not from ctx, so that both inserts belong to
      // the unit of work.
      auto h = table_.DB(c);
      TAMBLO_RETURN_IF_ERROR(database::Insert(h, channel));
      // The channel goes first: its insert fills in an empty ID, and the profiles need that ID to
      // point at.
      TAMBLO_RETURN_IF_ERROR(entity_ops::InsertChannelProfiles(h, channel));
      return entity_ops::RegisterChannelTree(c, table_.notifier(), channel);
    };
    return table_.InUnitOfWork(ctx, insert);
  }

  Status CreateOrUpdate(const Context& ctx, models::Channel& channel) override {
    // Passing Create, not a plain insert, makes a channel that is new to the store bring its
    // profiles and their events along.
    return table_.CreateOrUpdate(ctx, channel, [this](const Context& c, models::Channel& ch) {
      return Create(c, ch);
    });
  }

  Status Delete(const Context& ctx, const std::string& id) override { return table_.Delete(ctx, id); }

  Result<std::vector<models::Channel>> GetAll(const Context& ctx) override {
    return table_.All(ctx, /*include_deleted=*/false);
  }

  Result<std::vector<models::Channel>> GetAllIncludeDeleted(const Context& ctx) override {
    return table_.All(ctx, /*include_deleted=*/true);
  }

  Result<std::vector<models::Channel>> GetByDeviceID(const Context& ctx,
                                                     const std::string& device_id) override {
    // A device without channels gives an empty list, not an error.
    return database::Find<models::Channel>(table_.DB(ctx),
                                           "WHERE device_id = ? AND deleted = 0", {device_id});
  }

  Result<std::vector<models::Channel>> GetByDeviceIDIncludeDeleted(
      const Context& ctx, const std::string& device_id) override {
    return database::Find<models::Channel>(table_.DB(ctx), "WHERE device_id = ?",
                                           {device_id});
  }

  Result<models::Channel> GetByID(const Context& ctx, const std::string& id) override {
    return table_.ByID(ctx, id, /*include_deleted=*/false);
  }

  Result<models::Channel> GetByIDIncludeDeleted(const Context& ctx,
                                                const std::string& id) override {
    return table_.ByID(ctx, id, /*include_deleted=*/true);
  }

  Status SoftDelete(const Context& ctx, const std::string& id) override {
    return table_.SoftDelete(ctx, id, session::OperationUpdate);
  }

  Status Update(const Context& ctx, models::Channel& channel) override {
    return table_.Update(ctx, channel);
  }

 private:
  entity_ops::EntityTable<models::Channel> table_;
};

}  // namespace

std::shared_ptr<ChannelsRepository> NewChannelsRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<ChannelsRepositoryImpl>(std::move(db), std::move(session),
                                                  std::move(notifier));
}

}  // namespace tamblo::repositories
