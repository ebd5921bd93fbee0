// The hub's local store: opening the database file and keeping its schema current.
//
// InitDB opens `default.db` (or the given path), tunes it and migrates it; the DB it returns is
// shared by the unit of work and every repository for the life of the process. Migration creates
// the 20 tables (one per record type and the two join tables) with their primary keys, declared
// foreign-key references and indexes, and adds missing columns and indexes to tables that exist;
// it never drops a table, a column or a row. It runs in one transaction: a failure leaves the
// file as it was.
#pragma once

#include <concepts>
#include <string>
#include <vector>

#include "base/error.h"
#include "hub/database/db.h"
#include "hub/database/records.h"
#include "hub/database/sqlite.h"
#include "hub/logger/logger.h"

namespace tamblo::database {

// One table of the schema, as derived from a record's column descriptors.
struct ColumnDef {
  std::string name;
  std::string type;
  std::string default_sql;  // empty: no DEFAULT clause
  bool primary_key = false;
  bool index = false;
  bool unique = false;
  std::string references;  // referenced table (its `id`); empty when none
  models::Secret secret = models::Secret::kNone;
};
struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
};

// The 20 tables in migration order.
const std::vector<TableDef>& Schema();

// Brings the schema of db up to date. Logs "Running database migrations..." and
// "Database migrations completed successfully." (tag "database"); on failure logs
// "Error during migration: <cause>" and returns "automigration failed: <cause>".
Status MigrateModels(const DB& db);

// Opens the database at path and migrates it. Logs "Detected OS: linux", "Database path: ...",
// "Database opened successfully at ...". Errors: "failed to open database at <path>: <cause>",
// "database migration failed: <cause>".
Result<DB> InitDB(const std::string& path, const Options& options = {});

// The same with the path from the folder service (only its GetDatabasePath is used), failing
// with "failed to get database path: <cause>".
template <class FileManager>
requires requires(FileManager& fm) {
  { fm.GetDatabasePath() } -> std::convertible_to<Result<std::string>>;
}
Result<DB> InitDB(FileManager& files, const Options& options = {});

namespace internal {
void LogDetectedOS();
Result<DB> OpenAndMigrate(const std::string& path, const Options& options);
}  // namespace internal

template <class FileManager>
requires requires(FileManager& fm) {
  { fm.GetDatabasePath() } -> std::convertible_to<Result<std::string>>;
}
Result<DB> InitDB(FileManager& files, const Options& options) {
  internal::LogDetectedOS();
  Result<std::string> path = files.GetDatabasePath();
  if (!path) return errors::Errorf("failed to get database path: {}", path.error());
  return internal::OpenAndMigrate(*path, options);
}

}  // namespace tamblo::database
