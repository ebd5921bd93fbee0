#include "hub/repositories/layout_repository.h"

#include <utility>

#include "hub/database/records.h"
#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories {

namespace {

const Error ErrLayoutIDRequired = errors::New("layout ID is required for updates");

class LayoutRepositoryImpl final : public LayoutRepository {
 public:
  LayoutRepositoryImpl(database::DB db, std::shared_ptr<session::Session> session,
                       std::shared_ptr<session::ChangeNotifier> notifier)
      : db_(std::move(db)), session_(std::move(session)), notifier_(std::move(notifier)) {}

  Status Create(const Context& ctx, models::Layout& layout) override {
    auto insert = [&](const Context& c) -> Status {
      auto h = session::DB(c, db_);
      TAMBLO_RETURN_IF_ERROR(database::Insert(h, layout));
      for (models::Channel& channel : layout.Channels) {
        TAMBLO_RETURN_IF_ERROR(entity_ops::InsertUnlessExists(h, channel));
        TAMBLO_RETURN_IF_ERROR(
            database::InsertJoinRow(h, models::ChannelLayout{channel.ID, layout.ID}));
      }
      return session::RegisterChange(c, notifier_, layout.ID, models::ObjectTypeLayout,
                                     session::OperationCreate);
    };
    return entity_ops::InUnitOfWork(session_, db_, ctx, insert);
  }

  Status CreateOrUpdate(const Context& ctx, models::Layout& layout) override {
    return entity_ops::InUnitOfWork(session_, db_, ctx, [&](const Context& c) -> Status {
      Status updated = Update(c, layout);
      if (errors::Is(updated, models::ErrRecordNotFound)) return Create(c, layout);
      return updated;
    });
  }

  Status Delete(const Context& ctx, const std::string& id) override {
    return entity_ops::DeleteByID<models::Layout>(ctx, db_, session_, notifier_,
                                                  models::ObjectTypeLayout, id);
  }

  Result<std::vector<models::Layout>> GetAll(const Context& ctx) override {
    return database::Find<models::Layout>(session::DB(ctx, db_), "WHERE deleted = 0");
  }

  Result<std::vector<models::Layout>> GetAllIncludeDeleted(const Context& ctx) override {
    return database::Find<models::Layout>(session::DB(ctx, db_));
  }

  Result<models::Layout> GetByID(const Context& ctx, const std::string& id) override {
    return database::First<models::Layout>(session::DB(ctx, db_), "id = ? AND deleted = 0", {id});
  }

  Result<models::Layout> GetByIDIncludeDeleted(const Context& ctx, const std::string& id) override {
    return database::First<models::Layout>(session::DB(ctx, db_), "id = ?", {id});
  }

  Status SoftDelete(const Context& ctx, const std::string& id) override {
    return entity_ops::SoftDeleteByID<models::Layout>(
        ctx, db_, session_, notifier_, models::ObjectTypeLayout, id, session::OperationUpdate);
  }

  Status Update(const Context& ctx, models::Layout& layout) override {
    if (layout.ID.empty()) return ErrLayoutIDRequired;
    return entity_ops::InUnitOfWork(session_, db_, ctx, [&](const Context& c) -> Status {
      TAMBLO_ASSIGN_OR_RETURN(
          int64_t n,
          database::UpdateColumns(session::DB(c, db_), layout,
                                  {"name", "channel_order", "is_demo", "color", "icon", "role",
                                   "resource_users", "created_at", "modified_at"}));
      if (n == 0) return models::ErrRecordNotFound;
      return session::RegisterChange(c, notifier_, layout.ID, models::ObjectTypeLayout,
                                     session::OperationUpdate);
    });
  }

 private:
  database::DB db_;
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<session::ChangeNotifier> notifier_;
};

}  // namespace

std::shared_ptr<LayoutRepository> NewLayoutRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<LayoutRepositoryImpl>(std::move(db), std::move(session),
                                                std::move(notifier));
}

}  // namespace tamblo::repositories
