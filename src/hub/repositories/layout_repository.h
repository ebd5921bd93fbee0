// LayoutRepository: reads and writes the dashboard layouts.
//
// Follows the rules of the entity repositories (device_repository.h). Reads load the layout
// alone: its Channels are never loaded. Safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/records.h"
#include "hub/session/notifier.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

class LayoutRepository {
 public:
  virtual ~LayoutRepository() = default;

  // Inserts the layout with its Channels and their join rows: a channel not stored yet is
  // inserted, one stored already keeps its columns, an existing join row is left as it is.
  // Registers "CREATE" for the layout only.
  virtual Status Create(const Context& ctx, models::Layout& layout) = 0;
  // Update, or Create when no row has the layout's ID.
  virtual Status CreateOrUpdate(const Context& ctx, models::Layout& layout) = 0;
  // Removes the row for good (its join rows stay). Registers "DELETE".
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  // The non-deleted layouts.
  virtual Result<std::vector<models::Layout>> GetAll(const Context& ctx) = 0;
  // Every layout.
  virtual Result<std::vector<models::Layout>> GetAllIncludeDeleted(const Context& ctx) = 0;
  // The non-deleted layout with that ID, or models::ErrRecordNotFound.
  virtual Result<models::Layout> GetByID(const Context& ctx, const std::string& id) = 0;
  // The layout with that ID, deleted or not, or models::ErrRecordNotFound.
  virtual Result<models::Layout> GetByIDIncludeDeleted(const Context& ctx,
                                                       const std::string& id) = 0;
  // Marks the layout deleted. Registers "UPDATE".
  virtual Status SoftDelete(const Context& ctx, const std::string& id) = 0;
  // Writes name, channel_order, is_demo, color, icon, role, resource_users, created_at and
  // modified_at; never channels. Fails with "layout ID is required for updates" when the ID is
  // empty. Registers "UPDATE".
  virtual Status Update(const Context& ctx, models::Layout& layout) = 0;
};

// The repository over db; session is the root unit of work, notifier receives the events.
std::shared_ptr<LayoutRepository> NewLayoutRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier);

}  // namespace tamblo::repositories
