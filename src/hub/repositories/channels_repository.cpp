#include "hub/repositories/channels_repository.h"

#include <utility>

#include "hub/database/records.h"
#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories {

namespace {

const Error ErrChannelIDRequired = errors::New("channel ID is required for updates");

class ChannelsRepositoryImpl final : public ChannelsRepository {
 public:
  ChannelsRepositoryImpl(database::DB db, std::shared_ptr<session::Session> session,
                         std::shared_ptr<session::ChangeNotifier> notifier)
      : db_(std::move(db)), session_(std::move(session)), notifier_(std::move(notifier)) {}

  Status Create(const Context& ctx, models::Channel& channel) override {
    auto insert = [&](const Context& c) -> Status {
      auto h = session::DB(c, db_);
      TAMBLO_RETURN_IF_ERROR(database::Insert(h, channel));
      TAMBLO_RETURN_IF_ERROR(entity_ops::InsertChannelProfiles(h, channel));
      return entity_ops::RegisterChannelTree(c, notifier_, channel);
    };
    return entity_ops::InUnitOfWork(session_, db_, ctx, insert);
  }

  Status CreateOrUpdate(const Context& ctx, models::Channel& channel) override {
    return entity_ops::InUnitOfWork(session_, db_, ctx, [&](const Context& c) -> Status {
      Status updated = Update(c, channel);
      if (errors::Is(updated, models::ErrRecordNotFound)) return Create(c, channel);
      return updated;
    });
  }

  Status Delete(const Context& ctx, const std::string& id) override {
    return entity_ops::DeleteByID<models::Channel>(ctx, db_, session_, notifier_,
                                                   models::ObjectTypeChannel, id);
  }

  Result<std::vector<models::Channel>> GetAll(const Context& ctx) override {
    return database::Find<models::Channel>(session::DB(ctx, db_), "WHERE deleted = 0");
  }

  Result<std::vector<models::Channel>> GetAllIncludeDeleted(const Context& ctx) override {
    return database::Find<models::Channel>(session::DB(ctx, db_));
  }

  Result<std::vector<models::Channel>> GetByDeviceID(const Context& ctx,
                                                     const std::string& device_id) override {
    return database::Find<models::Channel>(session::DB(ctx, db_),
                                           "WHERE device_id = ? AND deleted = 0", {device_id});
  }

  Result<std::vector<models::Channel>> GetByDeviceIDIncludeDeleted(
      const Context& ctx, const std::string& device_id) override {
    return database::Find<models::Channel>(session::DB(ctx, db_), "WHERE device_id = ?",
                                           {device_id});
  }

  Result<models::Channel> GetByID(const Context& ctx, const std::string& id) override {
    return database::First<models::Channel>(session::DB(ctx, db_), "id = ? AND deleted = 0", {id});
  }

  Result<models::Channel> GetByIDIncludeDeleted(const Context& ctx,
                                                const std::string& id) override {
    return database::First<models::Channel>(session::DB(ctx, db_), "id = ?", {id});
  }

  Status SoftDelete(const Context& ctx, const std::string& id) override {
    return entity_ops::SoftDeleteByID<models::Channel>(
        ctx, db_, session_, notifier_, models::ObjectTypeChannel, id, session::OperationUpdate);
  }

  Status Update(const Context& ctx, models::Channel& channel) override {
    if (channel.ID.empty()) return ErrChannelIDRequired;
    return entity_ops::InUnitOfWork(session_, db_, ctx, [&](const Context& c) -> Status {
      TAMBLO_ASSIGN_OR_RETURN(
          int64_t n, database::UpdateColumns(session::DB(c, db_), channel,
                                             {"name", "source_token", "device_id",
                                              "default_profile_id", "created_at", "modified_at"}));
      if (n == 0) return models::ErrRecordNotFound;
      return session::RegisterChange(c, notifier_, channel.ID, models::ObjectTypeChannel,
                                     session::OperationUpdate);
    });
  }

 private:
  database::DB db_;
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<session::ChangeNotifier> notifier_;
};

}  // namespace

std::shared_ptr<ChannelsRepository> NewChannelsRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<ChannelsRepositoryImpl>(std::move(db), std::move(session),
                                                  std::move(notifier));
}

}  // namespace tamblo::repositories
