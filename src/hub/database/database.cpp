/*
 * Turns the record types' column descriptors into SQLite DDL, brings a new or older database file
 * up to that schema, and clears out rows whose parent record is gone. InitDB opens the file and
 * passes the DB to MigrateModels, which calls MigrateAll; that runs MigrateTable for every entry
 * of Schema() and then RemoveOrphans, both on one handle of one transaction. The tables must come
 * first, because the orphan queries name tables and columns that an older file may lack. An error
 * from either step rolls the transaction back and travels up as a Status that gains a prefix on
 * the way.
 */
#include "hub/database/database.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "hub/buildinfo/platform.h"
#include "hub/models/records.h"

namespace tamblo::database {

namespace {

constexpr std::string_view kTag = "database";

// The order in which ForEachColumn visits the descriptors becomes the column order of CREATE
// TABLE.
template <models::Table R>
TableDef DefOf() {
  TableDef def;
  def.name = std::string(R::TableName());
  models::ForEachColumn<R>([&](const auto& f) {
    def.columns.push_back(ColumnDef{
        .name = std::string(f.spec.name),
        .type = std::string(f.spec.type),
        .default_sql = std::string(f.spec.default_sql),
        .primary_key = f.spec.primary_key,
        .index = f.spec.index,
        .unique = f.spec.unique,
        .references = std::string(f.spec.references),
        .secret = f.spec.secret,
    });
  });
  return def;
}

std::string Ident(std::string_view name) { return internal::Ident(name); }

// Shared by CREATE TABLE and ADD COLUMN, so a column gets the same type and default in a new table
// and in an old one. Type and default go in as raw SQL, so they must come from the descriptors and
// never from data.
std::string ColumnClause(const ColumnDef& c) {
  std::string out = Ident(c.name) + " " + c.type;
  if (!c.default_sql.empty()) out += " DEFAULT " + c.default_sql;
  return out;
}

// The key is a table-level clause because it may span columns: hub_devices has the key (hub_id,
// device_id). References follow as named constraints, for example fk_hub_profiles_profile_id for
// the column profile_id of hub_profiles.
std::string CreateTable(const TableDef& t) {
  std::vector<std::string> parts;
  std::vector<std::string> keys;
  for (const ColumnDef& c : t.columns) {
    parts.push_back(ColumnClause(c));
    if (c.primary_key) keys.push_back(Ident(c.name));
  }
  if (!keys.empty()) parts.push_back(fmt::format("PRIMARY KEY ({})", fmt::join(keys, ",")));
  for (const ColumnDef& c : t.columns) {
    if (c.references.empty()) continue;
    parts.push_back(fmt::format("CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {}(`id`)",
                                Ident("fk_" + t.name + "_" + c.name), Ident(c.name),
                                Ident(c.references)));
  }
  return fmt::format("CREATE TABLE {} ({})", Ident(t.name), fmt::join(parts, ","));
}

// SQLite's ADD COLUMN takes no table-level constraint, so the reference is written on the column
// itself. Rows already in the table read the new column as its default, or as NULL when it has
// none.
std::string AddColumn(const TableDef& t, const ColumnDef& c) {
  std::string out = fmt::format("ALTER TABLE {} ADD COLUMN {}", Ident(t.name), ColumnClause(c));
  if (!c.references.empty()) out += fmt::format(" REFERENCES {}(`id`)", Ident(c.references));
  return out;
}

// IF NOT EXISTS goes by the name alone: an index already called idx_<table>_<column> is left as it
// is.
std::string CreateIndex(const TableDef& t, const ColumnDef& c) {
  return fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {}({})", c.unique ? "UNIQUE " : "",
                     Ident("idx_" + t.name + "_" + c.name), Ident(t.name), Ident(c.name));
}

Status MigrateTable(const Handle& h, const TableDef& t) {
  int64_t exists = 0;
  TAMBLO_RETURN_IF_ERROR(
      h.Query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {t.name},
              [&](const Row& row) -> Status {
                exists = row.Int(0);
                return OkStatus();
              }));
  if (exists == 0) {
    TAMBLO_RETURN_IF_ERROR(h.Exec(Sql::Trusted(CreateTable(t))));
  } else {
    // SQLite compares column names without regard to case, so both sides are lowered; otherwise a
    // column stored as `Name` would seem to lack `name`, and adding it would fail as a duplicate.
    std::set<std::string> have;
    TAMBLO_RETURN_IF_ERROR(
        h.Query("SELECT name FROM pragma_table_info(?)", {t.name}, [&](const Row& row) -> Status {
          have.insert(text::ToLower(row.Text(0)));
          return OkStatus();
        }));
    for (const ColumnDef& c : t.columns) {
      if (have.count(text::ToLower(c.name)) > 0) continue;
      TAMBLO_RETURN_IF_ERROR(h.Exec(Sql::Trusted(AddColumn(t, c))));
    }
  }
  // Runs for new and old tables alike, and after the columns, since an index may cover a column
  // that was added just above.
  for (const ColumnDef& c : t.columns) {
    if (c.index || c.unique) TAMBLO_RETURN_IF_ERROR(h.Exec(Sql::Trusted(CreateIndex(t, c))));
  }
  return OkStatus();
}

// A record kind whose rows refer to a parent through column, with the type under which the
// sync journal follows it.
struct OrphanRule {
  std::string_view table;
  std::string_view column;
  std::string_view parent;
  std::string_view object_type;
};

// In dependency order, so that one pass also reaches the dependants of a row it marks.
constexpr OrphanRule kOrphanRules[] = {
    {"channels", "device_id", "devices", "channel"},
    {"profiles", "channel_id", "channels", "profile"},
    {"hub_channels", "channel_id", "channels", "hubChannel"},
    {"hub_profiles", "hub_channel_id", "hub_channels", "hubProfile"},
    {"hub_profiles", "profile_id", "profiles", "hubProfile"},
};

// Records the deletion of a row in the sync journal, as a user's deletion would be, so that the
// cloud learns of it at the next sync.
Status JournalDeletion(const Handle& h, const std::string& id, std::string_view type) {
  Result<models::SyncItem> item = First<models::SyncItem>(h, "object_id = ?", {id});
  if (item) {
    item->ModifiedAt = h.Now();
    return Save(h, *item);
  }
  // Only a missing item leads to an insert. Any other read error is returned, so that a failed
  // lookup does not add a second item for the same object.
  if (!errors::Is(item.error(), models::ErrRecordNotFound)) return item.error();
  models::SyncItem added;
  added.ObjectId = id;
  added.ObjectType = std::string(type);
  return Insert(h, added);
}

// Earlier versions deleted a record without what hangs off it. Rows that still refer to a
// record that is deleted or gone are marked deleted (and journalled), and link rows of such
// records are removed, so that the store holds nothing that points at a record that is gone.
// Rows whose reference is empty refer to nothing and stay as they are.
Status RemoveOrphans(const Handle& h) {
  // Each rule sees what the earlier ones marked: a deleted device takes its channel, then the
  // channel's profile, then the hub profile that uses it, all within one run.
  for (const OrphanRule& rule : kOrphanRules) {
    // A NULL `deleted` counts as not deleted, for the row and for its parent. Ids are compared in
    // lower case, so a reference "C-LIVE" finds the parent "c-live".
    const std::string select = fmt::format(
        "SELECT `id` FROM `{0}` WHERE coalesce(`deleted`, 0) = 0 AND coalesce(`{1}`, '') != '' "
        "AND lower(`{1}`) NOT IN (SELECT lower(`id`) FROM `{2}` WHERE coalesce(`deleted`, 0) = 0)",
        rule.table, rule.column, rule.parent);
    // The ids are collected first, so the updates below start after the read has ended instead of
    // changing the table while it is being scanned.
    std::vector<std::string> ids;
    TAMBLO_RETURN_IF_ERROR(h.Query(Sql::Trusted(select), {}, [&](const Row& row) -> Status {
      ids.push_back(row.Text(0));
      return OkStatus();
    }));
    if (ids.empty()) continue;
    logger::Info(kTag, "Deleting {} {} whose {} is gone", ids.size(), rule.table, rule.column);
    const std::string mark =
        fmt::format("UPDATE `{}` SET `deleted` = 1, `updated_at` = ? WHERE `id` = ?", rule.table);
    for (const std::string& id : ids) {
      TAMBLO_RETURN_IF_ERROR(h.Exec(Sql::Trusted(mark), {h.Now(), id}));
      TAMBLO_RETURN_IF_ERROR(JournalDeletion(h, id, rule.object_type));
    }
  }
  // Link rows are deleted outright and get no journal item. This follows the marking above, so
  // links to a channel marked in this same run go too.
  for (auto [table, column, parent] : {std::tuple{"hub_devices", "device_id", "devices"},
                                       {"hub_devices", "hub_id", "hubs"},
                                       {"channels_layouts", "channel_id", "channels"},
                                       {"channels_layouts", "layout_id", "layouts"}}) {
    const std::string sql = fmt::format(
        "DELETE FROM `{0}` WHERE lower(`{1}`) NOT IN "
        "(SELECT lower(`id`) FROM `{2}` WHERE coalesce(`deleted`, 0) = 0)",
        table, column, parent);
    TAMBLO_ASSIGN_OR_RETURN(int64_t n, h.Exec(Sql::Trusted(sql)));
    if (n > 0) logger::Info(kTag, "Deleted {} {} rows whose {} is gone", n, table, column);
  }
  // Unlike the queries above, this one does not look at `deleted`: settings stay as long as the
  // row of their hub channel exists, even if it is marked deleted.
  const std::string settings =
      "DELETE FROM `hub_channel_configs` WHERE lower(`hub_channel_id`) NOT IN "
      "(SELECT lower(`id`) FROM `hub_channels`)";
  TAMBLO_RETURN_IF_ERROR(h.Exec(Sql::Trusted(settings)));
  return OkStatus();
}

// Every step uses the handle of the one transaction, so tables created early are undone when a
// later table or the orphan pass fails.
Status MigrateAll(const DB& db) {
  const Context ctx = Context::Background();
  TAMBLO_ASSIGN_OR_RETURN(std::shared_ptr<Tx> tx, db.Begin(ctx));
  const Handle h = tx->WithContext(ctx);
  for (const TableDef& t : Schema()) {
    Status st = MigrateTable(h, t);
    if (!st) {
      (void)tx->Rollback();
      return st;
    }
  }
  if (Status st = RemoveOrphans(h); !st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

}  // namespace

// Built on the first call and kept for the life of the process; C++ makes that initialization
// happen once even when threads race for it.
const std::vector<TableDef>& Schema() {
  static const std::vector<TableDef> tables = {
      DefOf<models::User>(),
      DefOf<models::Device>(),
      DefOf<models::Layout>(),
      DefOf<models::Channel>(),
      DefOf<models::ChannelLayout>(),
      DefOf<models::Profile>(),
      DefOf<models::Auth>(),
      DefOf<models::SyncState>(),
      DefOf<models::SyncItem>(),
      DefOf<models::Hub>(),
      DefOf<models::HubDevice>(),
      DefOf<models::HubChannel>(),
      DefOf<models::HubProfile>(),
      DefOf<models::Installation>(),
      DefOf<models::Config>(),
      DefOf<models::EventRecordingConfig>(),
      DefOf<models::FrameCaptureConfig>(),
      DefOf<models::FrameProcessingConfig>(),
      DefOf<models::HubChannelConfig>(),
      DefOf<models::CliToken>(),
  };
  return tables;
}

Status MigrateModels(const DB& db) {
  logger::Info(kTag, "Running database migrations...");
  Status st = MigrateAll(db);
  if (!st) {
    logger::Error(kTag, "Error during migration: {}", st.error());
    return errors::Errorf("automigration failed: {}", st.error());
  }
  logger::Info(kTag, "Database migrations completed successfully.");
  return OkStatus();
}

namespace internal {

void LogDetectedOS() { logger::Info(kTag, "Detected OS: {}", buildinfo::kOS); }

// Common tail of both InitDB forms, which differ in where the path comes from. When migration
// fails the opened DB is not handed out; the caller gets just the error.
Result<DB> OpenAndMigrate(const std::string& path, const Options& options) {
  logger::Info(kTag, "Database path: {}", path);
  Result<DB> db = DB::Open(path, options);
  if (!db) return errors::Errorf("failed to open database at {}: {}", path, db.error());
  logger::Info(kTag, "Database opened successfully at {}", path);
  Status migrated = MigrateModels(*db);
  if (!migrated) return errors::Errorf("database migration failed: {}", migrated.error());
  return db;
}

}  // namespace internal

Result<DB> InitDB(const std::string& path, const Options& options) {
  internal::LogDetectedOS();
  return internal::OpenAndMigrate(path, options);
}

}  // namespace tamblo::database
