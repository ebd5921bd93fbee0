#include "hub/database/scrubbed_copy.h"

#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "hub/database/database.h"
#include "hub/database/records.h"
#include "hub/database/sqlite.h"
#include "platform/url/url.h"

namespace tamblo::database {
namespace {

// The SQL function that takes the password out of an address; other values pass unchanged.
constexpr char kScrubURLFunction[] = "tamblo_scrub_url_password";

void ScrubURLPassword(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string_view address(text, static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  auto span = platform::url::PasswordSpan(address);
  if (!span) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  std::string out(address.substr(0, span->first));
  out += kScrubbedPassword;
  out += address.substr(span->second);
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// The statements that blank the secret columns of the schema.
std::vector<std::string> ScrubStatements() {
  std::vector<std::string> out;
  for (const TableDef& table : Schema()) {
    for (const ColumnDef& column : table.columns) {
      const std::string col = internal::Ident(column.name);
      const std::string where = " WHERE " + col + " IS NOT NULL";
      switch (column.secret) {
        case models::Secret::kNone:
          break;
        case models::Secret::kValue:
          out.push_back("UPDATE " + internal::Ident(table.name) + " SET " + col + " = NULL" +
                        where);
          break;
        case models::Secret::kURLPassword:
          out.push_back("UPDATE " + internal::Ident(table.name) + " SET " + col + " = " +
                        kScrubURLFunction + "(" + col + ")" + where);
          break;
      }
    }
  }
  return out;
}

Status Scrub(const Context& ctx, const std::string& path) {
  TAMBLO_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn,
                          Conn::Open(path, SQLITE_OPEN_READWRITE, std::chrono::seconds(5)));
  if (sqlite3_create_function_v2(conn->raw(), kScrubURLFunction, 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, ScrubURLPassword,
                                 nullptr, nullptr, nullptr) != SQLITE_OK) {
    return errors::Errorf("register {}: {}", kScrubURLFunction, sqlite3_errmsg(conn->raw()));
  }
  // No journal file beside the copy holds the old pages, and what is freed is zeroed.
  for (std::string_view pragma : {"PRAGMA journal_mode = MEMORY", "PRAGMA secure_delete = ON"}) {
    TAMBLO_RETURN_IF_ERROR(conn->Exec(ctx, pragma, {}));
  }
  TAMBLO_RETURN_IF_ERROR(conn->Exec(ctx, "BEGIN", {}));
  for (const std::string& statement : ScrubStatements()) {
    if (auto st = conn->Exec(ctx, statement, {}); !st) {
      (void)conn->Exec(ctx, "ROLLBACK", {});
      return errors::Errorf("blank secrets: {}", st.error());
    }
  }
  TAMBLO_RETURN_IF_ERROR(conn->Exec(ctx, "COMMIT", {}));
  // Rebuilds every page from the live rows only.
  TAMBLO_RETURN_IF_ERROR(conn->Exec(ctx, "VACUUM", {}));
  return OkStatus();
}

Status CheckOpens(const Context& ctx, const std::string& path) {
  TAMBLO_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn,
                          Conn::Open(path, SQLITE_OPEN_READONLY, std::chrono::seconds(5)));
  std::string verdict;
  TAMBLO_RETURN_IF_ERROR(conn->Query(ctx, "PRAGMA quick_check", {}, [&](const Row& row) {
    if (verdict.empty()) verdict = row.Text(0);
    return OkStatus();
  }));
  if (verdict != "ok") return errors::Errorf("copy fails its check: {}", verdict);
  return OkStatus();
}

}  // namespace

Status WriteScrubbedCopy(const Context& ctx, const DB& db, const std::string& dest) {
  TAMBLO_RETURN_IF_ERROR(db.Snapshot(ctx, dest));
  Status st = Scrub(ctx, dest);
  if (st) st = CheckOpens(ctx, dest);
  if (!st) ::unlink(dest.c_str());
  return st;
}

}  // namespace tamblo::database
