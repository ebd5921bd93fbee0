/*
 * Carries out the multi-row steps behind the entity repositories: cascading deletions, running
 * work in one transaction, and inserting or announcing a tree of records. Two constant tables
 * describe which rows hang off which, and RemoveDependants follows them recursively, starting from
 * a record its caller has already deleted or marked. Callers pass the context of their unit of
 * work all the way down, so statements and registered changes share one transaction. For trees,
 * the inserts come before the registrations, which read the IDs that the inserts filled in.
 */
#include "hub/repositories/entity_ops.h"

#include <array>
#include <vector>

namespace tamblo::repositories::entity_ops {

namespace {

// A record kind that refers to its parent through column: removed (or marked deleted) with
// the parent. op is the change its repository's SoftDelete registers.
struct Dependant {
  // Table name of the parent, compared with the table passed to RemoveDependants.
  std::string_view parent;
  std::string_view table;
  std::string_view column;
  // Pointers, so that building the table takes only addresses and does not read constants that may
  // be initialized later.
  const models::ObjectType* type;
  const session::OperationType* op;
};

// A hub profile can be reached twice below a channel: through its profile and through its hub
// channel. The second visit no longer selects it, as it is then gone or marked deleted, so its
// change is registered once.
const std::array<Dependant, 6> kDependants = {{
    {"devices", "channels", "device_id", &models::ObjectTypeChannel, &session::OperationUpdate},
    {"channels", "profiles", "channel_id", &models::ObjectTypeProfile, &session::OperationUpdate},
    {"channels", "hub_channels", "channel_id", &models::ObjectTypeHubChannel,
     &session::OperationDelete},
    {"profiles", "hub_profiles", "profile_id", &models::ObjectTypeHubProfile,
     &session::OperationDelete},
    {"hubs", "hub_channels", "hub_id", &models::ObjectTypeHubChannel, &session::OperationDelete},
    {"hub_channels", "hub_profiles", "hub_channel_id", &models::ObjectTypeHubProfile,
     &session::OperationDelete},
}};

// A row that only links its parent to something else (or, for settings, only describes it):
// removed with the parent. soft: also when the parent is only marked deleted.
struct Link {
  std::string_view parent;
  std::string_view table;
  std::string_view column;
  // False for hub_channel_configs: the settings stay while the hub channel is only marked deleted.
  bool soft;
};

const std::array<Link, 5> kLinks = {{
    {"devices", "hub_devices", "device_id", true},
    {"hubs", "hub_devices", "hub_id", true},
    {"channels", "channels_layouts", "channel_id", true},
    {"layouts", "channels_layouts", "layout_id", true},
    {"hub_channels", "hub_channel_configs", "hub_channel_id", false},
}};

}  // namespace

// Leaves the record with id itself alone. Must run inside a unit of work, because a failure
// halfway leaves earlier deletions to be rolled back by the caller.
Status RemoveDependants(const Context& ctx, const database::DB& db,
                        const std::shared_ptr<session::ChangeNotifier>& notifier,
                        std::string_view table, const std::string& id, bool hard) {
  const database::Handle h = session::DB(ctx, db);
  for (const Link& link : kLinks) {
    if (link.parent != table || (!hard && !link.soft)) continue;
    // Only names from the constant table are formatted into the text; the ID is bound as a
    // parameter.
    const std::string sql = fmt::format("DELETE FROM `{}` WHERE `{}` = ?", link.table, link.column);
    TAMBLO_RETURN_IF_ERROR(h.Exec(database::Sql::Trusted(sql), {id}));
  }
  for (const Dependant& d : kDependants) {
    if (d.parent != table) continue;
    // A soft deletion skips children already deleted, so they get no second change or new time.
    // coalesce counts a NULL flag as not deleted, which a plain comparison with 0 would miss.
    const std::string select =
        hard ? fmt::format("SELECT `id` FROM `{}` WHERE `{}` = ?", d.table, d.column)
             : fmt::format("SELECT `id` FROM `{}` WHERE `{}` = ? AND coalesce(`deleted`, 0) = 0",
                           d.table, d.column);
    // The IDs are gathered first, so the query has finished before its rows are changed and the
    // recursion runs further statements.
    std::vector<std::string> ids;
    TAMBLO_RETURN_IF_ERROR(
        h.Query(database::Sql::Trusted(select), {id}, [&](const database::Row& row) -> Status {
          ids.push_back(row.Text(0));
          return OkStatus();
        }));
    const std::string write =
        hard ? fmt::format("DELETE FROM `{}` WHERE `id` = ?", d.table)
             : fmt::format("UPDATE `{}` SET `deleted` = 1, `updated_at` = ? WHERE `id` = ?",
                           d.table);
    for (const std::string& child : ids) {
      if (hard) {
        TAMBLO_RETURN_IF_ERROR(h.Exec(database::Sql::Trusted(write), {child}));
      } else {
        // The time comes first, matching the order of the placeholders.
        TAMBLO_RETURN_IF_ERROR(h.Exec(database::Sql::Trusted(write), {h.Now(), child}));
      }
      TAMBLO_RETURN_IF_ERROR(session::RegisterChange(ctx, notifier, child, *d.type,
                                                     hard ? session::OperationDelete : *d.op));
      // Goes down after the child's own change, so a channel is announced before its profiles. The
      // child's table becomes the parent for the next level.
      TAMBLO_RETURN_IF_ERROR(RemoveDependants(ctx, db, notifier, d.table, child, hard));
    }
  }
  return OkStatus();
}

Status InUnitOfWork(const std::shared_ptr<session::Session>& root, const database::DB& db,
                    const Context& ctx, const std::function<Status(const Context&)>& fn) {
  // Already in a transaction, fn joins it and the outer unit decides on commit or rollback. This
  // lets Create run inside CreateOrUpdate.
  if (root == nullptr || session::DB(ctx, db).InTransaction()) return fn(ctx);
  return root->Transaction(ctx, fn);
}

Status ExecStampedByID(const database::Handle& h, database::Sql sql, const std::string& id) {
  // The statement needs two placeholders, time then ID. A soft delete matches on the ID alone, so
  // a row already deleted still counts as found.
  TAMBLO_ASSIGN_OR_RETURN(int64_t n, h.Exec(sql, {h.Now(), id}));
  if (n == 0) return models::ErrRecordNotFound;
  return OkStatus();
}

Status ExecByID(const database::Handle& h, database::Sql sql, const std::string& id) {
  TAMBLO_ASSIGN_OR_RETURN(int64_t n, h.Exec(sql, {id}));
  // Turning zero rows into an error stops DeleteByID before it registers a change or touches
  // dependants.
  if (n == 0) return models::ErrRecordNotFound;
  return OkStatus();
}

Status InsertChannelProfiles(const database::Handle& h, models::Channel& channel) {
  for (models::Profile& profile : channel.Profiles) {
    // The channel must have its ID by now; whatever the profile held before is overwritten.
    profile.ChannelID = channel.ID;
    TAMBLO_RETURN_IF_ERROR(database::InsertAssociated(h, profile, "channel_id"));
  }
  return OkStatus();
}

Status InsertDeviceChannels(const database::Handle& h, models::Device& device) {
  for (models::Channel& channel : device.Channels) {
    channel.DeviceID = device.ID;
    TAMBLO_RETURN_IF_ERROR(database::InsertAssociated(h, channel, "device_id"));
    // Comes after the channel's insert, which may have generated the ID that the profiles copy.
    TAMBLO_RETURN_IF_ERROR(InsertChannelProfiles(h, channel));
  }
  return OkStatus();
}

// Reads the IDs from the record in memory, so call it after the inserts.
Status RegisterChannelTree(const Context& ctx, const std::shared_ptr<session::ChangeNotifier>& n,
                           const models::Channel& channel) {
  TAMBLO_RETURN_IF_ERROR(session::RegisterChange(ctx, n, channel.ID, models::ObjectTypeChannel,
                                                 session::OperationCreate));
  for (const models::Profile& profile : channel.Profiles) {
    TAMBLO_RETURN_IF_ERROR(session::RegisterChange(ctx, n, profile.ID, models::ObjectTypeProfile,
                                                   session::OperationCreate));
  }
  return OkStatus();
}

// Two channels with three profiles between them give 1 + 2 + 3 = 6 changes. A child that was
// already stored and only moved is registered as created too.
Status RegisterDeviceTree(const Context& ctx, const std::shared_ptr<session::ChangeNotifier>& n,
                          const models::Device& device) {
  TAMBLO_RETURN_IF_ERROR(session::RegisterChange(ctx, n, device.ID, models::ObjectTypeDevice,
                                                 session::OperationCreate));
  for (const models::Channel& channel : device.Channels) {
    TAMBLO_RETURN_IF_ERROR(RegisterChannelTree(ctx, n, channel));
  }
  return OkStatus();
}

}  // namespace tamblo::repositories::entity_ops
