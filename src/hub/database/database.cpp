#include "hub/database/database.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "hub/buildinfo/platform.h"
#include "hub/models/records.h"

namespace tamblo::database {

namespace {

constexpr std::string_view kTag = "database";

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

std::string ColumnClause(const ColumnDef& c) {
  std::string out = Ident(c.name) + " " + c.type;
  if (!c.default_sql.empty()) out += " DEFAULT " + c.default_sql;
  return out;
}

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

std::string AddColumn(const TableDef& t, const ColumnDef& c) {
  std::string out = fmt::format("ALTER TABLE {} ADD COLUMN {}", Ident(t.name), ColumnClause(c));
  if (!c.references.empty()) out += fmt::format(" REFERENCES {}(`id`)", Ident(c.references));
  return out;
}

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
  for (const ColumnDef& c : t.columns) {
    if (c.index || c.unique) TAMBLO_RETURN_IF_ERROR(h.Exec(Sql::Trusted(CreateIndex(t, c))));
  }
  return OkStatus();
}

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
  return tx->Commit();
}

}  // namespace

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
