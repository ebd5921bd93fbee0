#include "hub/repositories/sync_item_repository.h"

#include "hub/database/records.h"
#include "hub/models/errors.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

namespace {

class syncItemRepository final : public SyncItemRepository {
 public:
  explicit syncItemRepository(database::DB db) : db_(std::move(db)) {}

  Result<models::SyncItem> CreateOrUpdateByObjectId(const Context& ctx,
                                                    const std::string& object_id,
                                                    const models::ObjectType& type) override {
    database::Handle h = session::DB(ctx, db_);
    Result<models::SyncItem> found = GetByObjectId(ctx, object_id);
    if (!found) {
      // Only a missing entry is created: after a failed read a new entry would give the record
      // a second one.
      if (!errors::Is(found.error(), models::ErrRecordNotFound)) return found.error();
      models::SyncItem item;
      item.ObjectId = object_id;
      item.ObjectType = type;
      TAMBLO_RETURN_IF_ERROR(database::Insert(h, item));
      return item;
    }
    found->ModifiedAt = h.Now();
    TAMBLO_RETURN_IF_ERROR(database::Save(h, *found));
    return found;
  }

  Result<std::vector<models::SyncItem>> GetAllModifiedAfter(
      const Context& ctx, const models::Timestamp& after) override {
    // The store writes every time as UTC text and binds `after` the same way (database::Value),
    // so this text comparison compares instants, whatever offset `after` carries.
    return database::Find<models::SyncItem>(session::DB(ctx, db_), "WHERE `updated_at` > ?",
                                            {after});
  }

  Result<models::SyncItem> GetByObjectId(const Context& ctx,
                                         const std::string& object_id) override {
    return database::First<models::SyncItem>(session::DB(ctx, db_), "object_id = ?", {object_id});
  }

 private:
  database::DB db_;
};

}  // namespace

std::shared_ptr<SyncItemRepository> NewSyncItemRepository(database::DB db) {
  return std::make_shared<syncItemRepository>(std::move(db));
}

}  // namespace tamblo::repositories
