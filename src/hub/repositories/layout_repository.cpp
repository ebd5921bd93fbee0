/*
 * Keeps layouts in the store by handing nearly every call to one EntityTable, set up with the
 * object type, the missing-ID error and the column list. Create is the exception: it stores
 * channels and join rows beside the layout, so its steps are written out here. CreateOrUpdate
 * passes Create back to the table as the way to insert. Rows and the change event are written
 * through the same unit-of-work context.
 */
#include "hub/repositories/layout_repository.h"

#include <utility>

#include "hub/database/records.h"
#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories {

namespace {

const Error ErrLayoutIDRequired = errors::New("layout ID is required for updates");

// The columns Update writes. The deleted mark is not among them, so an Update does not bring a
// soft-deleted layout back.
std::vector<std::string_view> UpdateColumns(const models::Layout&) {
  return {"name", "channel_order", "is_demo", "color", "icon", "role", "resource_users", "created_at",
          "modified_at"};
}

class LayoutRepositoryImpl final : public LayoutRepository {
 public:
  LayoutRepositoryImpl(database::DB db, std::shared_ptr<session::Session> session,
                       std::shared_ptr<session::ChangeNotifier> notifier)
      : table_(std::move(db), std::move(session), std::move(notifier), models::ObjectTypeLayout,
               ErrLayoutIDRequired, UpdateColumns) {}

  Status Create(const Context& ctx, models::Layout& layout) override {
    // Uses c, the context of the unit of work, and not the outer ctx; with ctx the rows and the
    // event could land outside the unit.
    auto insert = [&](const Context& c) -> Status {
      auto h = table_.DB(c);
      TAMBLO_RETURN_IF_ERROR(database::Insert(h, layout));
      for (models::Channel& channel : layout.Channels) {
        TAMBLO_RETURN_IF_ERROR(entity_ops::InsertUnlessExists(h, channel));
        TAMBLO_RETURN_IF_ERROR(
            database::InsertJoinRow(h, models::ChannelLayout{channel.ID, layout.ID}));
      }
      // Comes last: an insert that fails returns earlier, so no event is registered for a layout
      // that was not stored.
      return session::RegisterChange(c, table_.notifier(), layout.ID, models::ObjectTypeLayout,
                                     session::OperationCreate);
    };
    return table_.InUnitOfWork(ctx, insert);
  }

  Status CreateOrUpdate(const Context& ctx, models::Layout& layout) override {
    // The callback gets the context c from the table and passes it on, so that Create works in the
    // context the table chose.
    return table_.CreateOrUpdate(ctx, layout, [this](const Context& c, models::Layout& r) {
      return Create(c, r);
    });
  }

  Status Delete(const Context& ctx, const std::string& id) override { return table_.Delete(ctx, id); }

  Result<std::vector<models::Layout>> GetAll(const Context& ctx) override {
    return table_.All(ctx, /*include_deleted=*/false);
  }

  Result<std::vector<models::Layout>> GetAllIncludeDeleted(const Context& ctx) override {
    return table_.All(ctx, /*include_deleted=*/true);
  }

  Result<models::Layout> GetByID(const Context& ctx, const std::string& id) override {
    return table_.ByID(ctx, id, /*include_deleted=*/false);
  }

  Result<models::Layout> GetByIDIncludeDeleted(const Context& ctx,
                                               const std::string& id) override {
    return table_.ByID(ctx, id, /*include_deleted=*/true);
  }

  Status SoftDelete(const Context& ctx, const std::string& id) override {
    // The row stays in the table, hence an update event and not a delete event.
    return table_.SoftDelete(ctx, id, session::OperationUpdate);
  }

  Status Update(const Context& ctx, models::Layout& layout) override {
    return table_.Update(ctx, layout);
  }

 private:
  entity_ops::EntityTable<models::Layout> table_;
};

}  // namespace

std::shared_ptr<LayoutRepository> NewLayoutRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<LayoutRepositoryImpl>(std::move(db), std::move(session),
                                                std::move(notifier));
}

}  // namespace tamblo::repositories
