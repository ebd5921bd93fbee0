// Steps shared by the entity repositories (devices, channels, profiles, layouts, hubs, hub
// channels, hub profiles): deletes by ID with the not-found rule, inserts of a record together
// with its related records, and running several statements as one unit of work.
//
// Every write that registers a change runs in a unit of work (InUnitOfWork), even a write of one
// statement: session::RegisterChange records the change in the notifier's journal with the
// write's context, so that the write and its journal entry are committed together, and a
// journal that fails rolls the write back.
//
// Private to the repositories module; nothing outside it includes this header. The functions
// hold no state and may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/database/records.h"
#include "hub/models/records.h"
#include "hub/session/notifier.h"
#include "hub/session/session.h"

namespace tamblo::repositories::entity_ops {

// Runs fn with ctx when ctx already belongs to a unit of work, otherwise inside a new one begun
// on root, so that a write made of several statements is stored whole or not at all. Events
// registered by fn go out after that unit commits. A null root runs fn directly.
Status InUnitOfWork(const std::shared_ptr<session::Session>& root, const database::DB& db,
                    const Context& ctx, const std::function<Status(const Context&)>& fn);

// Runs a statement bound to (now, id), such as a soft delete; models::ErrRecordNotFound when it
// changed no row.
Status ExecStampedByID(const database::Handle& h, database::Sql sql, const std::string& id);
// Runs a statement bound to (id), such as a hard delete; models::ErrRecordNotFound when it
// changed no row.
Status ExecByID(const database::Handle& h, database::Sql sql, const std::string& id);

// What hangs off a record of table, removed with it so that nothing points at a record that is
// gone: a device's channels and its hub links; a channel's profiles, hub channels and layout
// links; a profile's hub profiles; a hub's hub channels and device links; a hub channel's hub
// profiles (and, once it is removed for good, its settings); a layout's channel links.
//
// Soft (a user's deletion): every dependant not yet deleted is marked deleted with the change
// its own repository's SoftDelete registers ("UPDATE" for channels and profiles, "DELETE" for
// hub channels and hub profiles), so that the sync journal sends their deletions too, and so on
// down. Hard (the cloud no longer lists the record): every dependant, deleted or not, is
// removed for good with a "DELETE" change. Link rows go in both cases. Runs on ctx's unit of
// work; the first failure ends it.
Status RemoveDependants(const Context& ctx, const database::DB& db,
                        const std::shared_ptr<session::ChangeNotifier>& notifier,
                        std::string_view table, const std::string& id, bool hard);

// Removes the R row with id for good, with what hangs off it (RemoveDependants), and registers a
// DELETE change of type, in one unit of work (ctx's, or one begun on root);
// models::ErrRecordNotFound (and no event) when there is none.
template <models::Record R>
Status DeleteByID(const Context& ctx, const database::DB& db,
                  const std::shared_ptr<session::Session>& root,
                  const std::shared_ptr<session::ChangeNotifier>& notifier,
                  const models::ObjectType& type, const std::string& id) {
  static const std::string sql = fmt::format("DELETE FROM `{}` WHERE `id` = ?", R::TableName());
  return InUnitOfWork(root, db, ctx, [&](const Context& c) -> Status {
    TAMBLO_RETURN_IF_ERROR(ExecByID(session::DB(c, db), database::Sql::Trusted(sql), id));
    TAMBLO_RETURN_IF_ERROR(
        session::RegisterChange(c, notifier, id, type, session::OperationDelete));
    return RemoveDependants(c, db, notifier, R::TableName(), id, /*hard=*/true);
  });
}

// Marks the R row with id deleted (stamping updated_at), with what hangs off it
// (RemoveDependants), and registers a change op of type, in one unit of work (ctx's, or one
// begun on root); models::ErrRecordNotFound (and no event) when there is none.
template <models::Record R>
Status SoftDeleteByID(const Context& ctx, const database::DB& db,
                      const std::shared_ptr<session::Session>& root,
                      const std::shared_ptr<session::ChangeNotifier>& notifier,
                      const models::ObjectType& type, const std::string& id,
                      const session::OperationType& op) {
  static const std::string sql =
      fmt::format("UPDATE `{}` SET `deleted` = 1, `updated_at` = ? WHERE `id` = ?", R::TableName());
  return InUnitOfWork(root, db, ctx, [&](const Context& c) -> Status {
    TAMBLO_RETURN_IF_ERROR(ExecStampedByID(session::DB(c, db), database::Sql::Trusted(sql), id));
    TAMBLO_RETURN_IF_ERROR(session::RegisterChange(c, notifier, id, type, op));
    return RemoveDependants(c, db, notifier, R::TableName(), id, /*hard=*/false);
  });
}

// The reads and writes that every entity repository makes of its own table R in one way: the
// lists and the lookups by ID with or without the deleted rows, the deletion for good and the
// soft deletion, the update of the columns an edit may change, and the create-or-update. A
// repository holds one and adds what is its own (the records it loads along, its other queries,
// what it inserts with a record).
//
// Every write runs in a unit of work (InUnitOfWork) and registers its change there. An update
// of a record without an ID fails with the repository's own error where it has one; an update,
// a deletion or a soft deletion that finds no row fails with models::ErrRecordNotFound and
// registers nothing.
template <models::Record R>
class EntityTable {
 public:
  // The columns an update writes for record (a record may leave some alone, such as a device
  // without a password).
  using Columns = std::vector<std::string_view> (*)(const R& record);
  // Loads what the repository hands out with its records (a device's channels and their
  // profiles); filter is database::kNotDeleted for the reads that leave deleted rows out and
  // empty for the others.
  using Loader = Status (*)(const database::Handle& h, const std::vector<R*>& records,
                            database::Sql filter);

  EntityTable(database::DB db, std::shared_ptr<session::Session> session,
              std::shared_ptr<session::ChangeNotifier> notifier, models::ObjectType type,
              std::optional<Error> id_required, Columns columns, Loader load = nullptr)
      : db_(std::move(db)),
        session_(std::move(session)),
        notifier_(std::move(notifier)),
        type_(std::move(type)),
        id_required_(std::move(id_required)),
        columns_(columns),
        load_(load) {}

  // Every row, or those not deleted, with what the loader adds.
  Result<std::vector<R>> All(const Context& ctx, bool include_deleted) const {
    auto h = DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(auto rows, include_deleted ? database::Find<R>(h)
                                                       : database::Find<R>(h, "WHERE deleted = 0"));
    if (load_ != nullptr) TAMBLO_RETURN_IF_ERROR(load_(h, database::Ptrs(rows), Filter(include_deleted)));
    return rows;
  }

  // The row with id (not deleted, unless include_deleted), with what the loader adds;
  // models::ErrRecordNotFound when there is none.
  Result<R> ByID(const Context& ctx, const std::string& id, bool include_deleted) const {
    auto h = DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(auto row, include_deleted
                                          ? database::First<R>(h, "id = ?", {id})
                                          : database::First<R>(h, "id = ? AND deleted = 0", {id}));
    if (load_ != nullptr) TAMBLO_RETURN_IF_ERROR(load_(h, database::Ptrs(row), Filter(include_deleted)));
    return row;
  }

  // Removes the row for good with what hangs off it, registering "DELETE" (DeleteByID).
  Status Delete(const Context& ctx, const std::string& id) const {
    return DeleteByID<R>(ctx, db_, session_, notifier_, type_, id);
  }

  // Marks the row deleted with what hangs off it, registering op (SoftDeleteByID).
  Status SoftDelete(const Context& ctx, const std::string& id,
                    const session::OperationType& op) const {
    return SoftDeleteByID<R>(ctx, db_, session_, notifier_, type_, id, op);
  }

  // Writes the update columns of record to its row and registers "UPDATE".
  Status Update(const Context& ctx, R& record) const {
    if (record.ID.empty() && id_required_) return *id_required_;
    const std::vector<std::string_view> columns = columns_(record);
    return InUnitOfWork(ctx, [&](const Context& c) -> Status {
      TAMBLO_ASSIGN_OR_RETURN(int64_t n, database::UpdateColumns(DB(c), record, columns));
      if (n == 0) return models::ErrRecordNotFound;
      return session::RegisterChange(c, notifier_, record.ID, type_, session::OperationUpdate);
    });
  }

  // Updates record, or creates it with create where no row has its ID, in one unit of work.
  Status CreateOrUpdate(const Context& ctx, R& record,
                        const std::function<Status(const Context&, R&)>& create) const {
    return InUnitOfWork(ctx, [&](const Context& c) -> Status {
      Status updated = Update(c, record);
      if (errors::Is(updated, models::ErrRecordNotFound)) return create(c, record);
      return updated;
    });
  }

  // Runs fn in ctx's unit of work or a new one (entity_ops::InUnitOfWork).
  Status InUnitOfWork(const Context& ctx, const std::function<Status(const Context&)>& fn) const {
    return entity_ops::InUnitOfWork(session_, db_, ctx, fn);
  }
  // The handle of ctx's unit of work, or of the store.
  database::Handle DB(const Context& ctx) const { return session::DB(ctx, db_); }
  const std::shared_ptr<session::ChangeNotifier>& notifier() const { return notifier_; }
  const models::ObjectType& type() const { return type_; }

 private:
  static database::Sql Filter(bool include_deleted) {
    return include_deleted ? database::Sql("") : database::kNotDeleted;
  }

  database::DB db_;
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<session::ChangeNotifier> notifier_;
  models::ObjectType type_;
  std::optional<Error> id_required_;  // none: an update without an ID finds no row
  Columns columns_;
  Loader load_;
};

// Inserts record unless a row already has its ID; an existing row keeps every column. Returns
// whether a row was inserted.
template <models::Record R>
Result<bool> InsertUnlessExists(const database::Handle& h, R& record) {
  if (!record.ID.empty()) {
    TAMBLO_ASSIGN_OR_RETURN(int64_t n, database::Count<R>(h, "id = ?", {record.ID}));
    if (n > 0) return false;
  }
  TAMBLO_RETURN_IF_ERROR(database::Insert(h, record));
  return true;
}

// Inserts the profiles of a stored channel, each pointing at it. A profile stored already under
// its ID keeps its columns but is moved to this channel.
Status InsertChannelProfiles(const database::Handle& h, models::Channel& channel);
// Inserts the channels of a stored device with their profiles, as InsertChannelProfiles does.
Status InsertDeviceChannels(const database::Handle& h, models::Device& device);

// Registers "CREATE" for the channel, then for each of its profiles in list order; the first
// registration that fails ends it with its error.
Status RegisterChannelTree(const Context& ctx, const std::shared_ptr<session::ChangeNotifier>& n,
                           const models::Channel& channel);
// Registers "CREATE" for the device, then the tree of each of its channels in list order; the
// first registration that fails ends it with its error.
Status RegisterDeviceTree(const Context& ctx, const std::shared_ptr<session::ChangeNotifier>& n,
                          const models::Device& device);

}  // namespace tamblo::repositories::entity_ops
