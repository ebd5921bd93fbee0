// Reading and writing whole records, driven by their column descriptors (models/fields.h).
//
// Writes apply the store's hooks in this order: UpdatedAt becomes now (every insert and
// update); an empty ID gets a new UUID (insert); at insert a zero CreatedAt becomes now and an
// absent optional field with a declared default takes it. Every other field is stored as it is
// in the record; fields with non-zero column defaults start at those defaults in the record
// types, so a value left unset is stored as the default and a value set (false, 0, "") as set.
//
//   models::HubChannel hc;  hc.HubID = hub_id;  hc.IsDeviceRecordingEnabled = false;
//   TAMBLO_RETURN_IF_ERROR(database::Insert(h, hc));                 // hc.ID, times now set
//
//   TAMBLO_ASSIGN_OR_RETURN(int64_t n,
//       database::UpdateColumns(h, device, {"name", "url", "password", "modified_at"}));
//   if (n == 0) return models::ErrRecordNotFound;
//
//   TAMBLO_ASSIGN_OR_RETURN(auto device,
//       database::First<models::Device>(h, "id = ? AND deleted = 0", {id}));
//   auto devices = database::Ptrs(device);
//   TAMBLO_RETURN_IF_ERROR(database::PreloadMany(h, devices, &models::Device::Channels,
//                                                "device_id", database::kNotDeleted));
//   TAMBLO_RETURN_IF_ERROR(database::PreloadMany(
//       h, database::Flatten(devices, &models::Device::Channels), &models::Channel::Profiles,
//       "channel_id", database::kNotDeleted));
//
// WHERE conditions and other clauses are Sql constants with `?` parameters; column names given
// as text are checked against the record's columns.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "base/text.h"
#include "hub/database/db.h"
#include "hub/database/sqlite.h"
#include "hub/models/errors.h"
#include "hub/models/fields.h"
#include "hub/models/records.h"

namespace tamblo::database {

// The usual condition of reads that skip soft-deleted rows.
inline constexpr Sql kNotDeleted = "deleted = 0";

// ---- Scanning single columns ----
// Kinds that do not fit the field fail with an error naming the kind read. NULL gives the zero
// value of plain fields and an absent optional value; a NULL Timestamp column leaves the field
// as it is.

Status ScanColumn(const Row& row, int col, std::string* out);
Status ScanColumn(const Row& row, int col, bool* out);
Status ScanColumn(const Row& row, int col, int* out);
Status ScanColumn(const Row& row, int col, int64_t* out);
Status ScanColumn(const Row& row, int col, double* out);
// Text in the stored form or RFC 3339; any other kind fails with
// "cannot scan <kind> into Timestamp" (e.g. "cannot scan real into Timestamp").
Status ScanColumn(const Row& row, int col, models::Timestamp* out);
// Bytes (blob or text) holding a JSON array of strings or null; integers and reals fail.
Status ScanColumn(const Row& row, int col, models::ArrayString* out);
template <class T>
Status ScanColumn(const Row& row, int col, std::optional<T>* out) {
  if (row.IsNull(col)) {
    out->reset();
    return OkStatus();
  }
  T value{};
  TAMBLO_RETURN_IF_ERROR(ScanColumn(row, col, &value));
  *out = std::move(value);
  return OkStatus();
}

namespace internal {

// `name` quoted as an SQL identifier.
inline std::string Ident(std::string_view name) { return fmt::format("`{}`", name); }

// "?,?,?" for n parameters.
inline std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

template <models::Table R>
std::vector<std::string_view> ColumnNames() {
  std::vector<std::string_view> names;
  models::ForEachColumn<R>([&](const auto& f) { names.push_back(f.spec.name); });
  return names;
}

// The SQL texts of a record type, built once from its descriptor.
template <models::Table R>
struct RecordSql {
  std::string select_list;  // `t`.`a`,`t`.`b`,...
  std::string insert;       // INSERT INTO `t` (`a`,...) VALUES (?,...)
  std::string update_all;   // UPDATE `t` SET `b`=?,... WHERE `id`=?   (every column but id)
  size_t column_count = 0;

  static const RecordSql& Get() {
    static const RecordSql sql = [] {
      RecordSql s;
      const std::string table = Ident(R::TableName());
      std::string cols, sets;
      for (std::string_view name : ColumnNames<R>()) {
        if (!s.select_list.empty()) s.select_list += ",";
        s.select_list += table + "." + Ident(name);
        if (!cols.empty()) cols += ",";
        cols += Ident(name);
        if (name != "id") {
          if (!sets.empty()) sets += ",";
          sets += Ident(name) + "=?";
        }
        ++s.column_count;
      }
      s.insert =
          fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, Placeholders(s.column_count));
      s.update_all = fmt::format("UPDATE {} SET {} WHERE `id`=?", table, sets);
      return s;
    }();
    return sql;
  }
};

// The bound values of every column of record, in table order.
template <models::Table R>
Params ColumnValues(const R& record) {
  Params values;
  models::ForEachColumn<R>([&](const auto& f) { values.emplace_back(f.Of(record)); });
  return values;
}

// Fills record from a row whose first columns are R's columns in table order.
template <models::Table R>
Status ScanRecord(const Row& row, R* record) {
  int col = 0;
  Status st = OkStatus();
  models::ForEachColumn<R>([&](const auto& f) {
    if (st) {
      st = ScanColumn(row, col, &f.Of(*record));
      if (!st)
        st = errors::Errorf("column \"{}\" of {}: {}", f.spec.name, R::TableName(), st.error());
    }
    ++col;
  });
  if (!st) return st;
  if constexpr (requires { record->AfterFind(); }) record->AfterFind();
  return OkStatus();
}

// Parses a declared default for an optional field that is absent at insert.
template <class T>
std::optional<T> ParseDefault(std::string_view sql) {
  if (sql.empty() || sql == "NULL") return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    return sql == "true" || sql == "1";
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (sql.size() >= 2 && sql.front() == '\'') return std::string(sql.substr(1, sql.size() - 2));
    return std::string(sql);
  } else if constexpr (std::is_integral_v<T>) {
    T v{};
    std::from_chars(sql.data(), sql.data() + sql.size(), v);
    return v;
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::stod(std::string(sql));
  } else {
    return std::nullopt;
  }
}

// The hooks of every insert, in order: update time, ID, insert defaults.
template <models::Record R>
void BeforeInsert(const Handle& h, R& record) {
  const models::Timestamp now = h.Now();
  record.UpdatedAt = now;
  if (record.ID.empty()) record.ID = random::NewUUID();
  if (record.CreatedAt.IsZero()) record.CreatedAt = now;
  models::ForEachColumn<R>([&](const auto& f) {
    auto& value = f.Of(record);
    using V = std::decay_t<decltype(value)>;
    if constexpr (models::IsOptional<V>::value) {
      if (!value) value = ParseDefault<typename V::value_type>(f.spec.default_sql);
    }
  });
}

// Whether R has a column of that name.
template <models::Table R>
bool HasColumn(std::string_view name) {
  bool found = false;
  models::ForEachColumn<R>([&](const auto& f) { found = found || f.spec.name == name; });
  return found;
}

// The text field behind column name, or nullptr when R has no such text column.
template <models::Table R>
const std::string* TextColumn(const R& record, std::string_view name) {
  const std::string* out = nullptr;
  models::ForEachColumn<R>([&](const auto& f) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::value_type, std::string>) {
      if (f.spec.name == name) out = &f.Of(record);
    }
  });
  return out;
}

inline Error UnknownColumn(std::string_view table, std::string_view column) {
  return errors::New(fmt::format("unknown column {} of {}", text::Quote(column), table));
}

// IDs bound per IN (...) list.
inline constexpr size_t kInChunk = 500;

}  // namespace internal

// ---- Writes ----

// Inserts record with the hooks above; record carries its ID and times afterwards.
template <models::Record R>
Status Insert(const Handle& h, R& record) {
  internal::BeforeInsert(h, record);
  const auto& sql = internal::RecordSql<R>::Get();
  TAMBLO_RETURN_IF_ERROR(h.Exec(Sql::Trusted(sql.insert), internal::ColumnValues(record)));
  return OkStatus();
}

// Inserts a related record (a device's channel, a channel's profile). When a row with its ID
// exists already, that row keeps its columns except parent_column, which takes the record's
// value (the record's reference to its new parent).
template <models::Record R>
Status InsertAssociated(const Handle& h, R& record, std::string_view parent_column) {
  if (!internal::HasColumn<R>(parent_column)) {
    return internal::UnknownColumn(R::TableName(), parent_column);
  }
  internal::BeforeInsert(h, record);
  const auto& sql = internal::RecordSql<R>::Get();
  const std::string col = internal::Ident(parent_column);
  const std::string text =
      fmt::format("{} ON CONFLICT (`id`) DO UPDATE SET {} = excluded.{}", sql.insert, col, col);
  TAMBLO_RETURN_IF_ERROR(h.Exec(Sql::Trusted(text), internal::ColumnValues(record)));
  return OkStatus();
}

// Inserts a join row unless the same row exists; the number of rows inserted (0 or 1).
template <models::Table J>
requires(!models::Record<J>) Result<int64_t> InsertJoinRow(const Handle& h, const J& row) {
  const auto& sql = internal::RecordSql<J>::Get();
  return h.Exec(Sql::Trusted(sql.insert + " ON CONFLICT DO NOTHING"), internal::ColumnValues(row));
}

// Writes the named columns of record to the row with its ID, and updated_at (now, also set in
// the record). Absent optional values are written as NULL. Returns the number of rows changed:
// 0 means no row has the ID. "id" cannot be written; unknown names are an error.
template <models::Record R>
Result<int64_t> UpdateColumns(const Handle& h, R& record,
                              const std::vector<std::string_view>& columns) {
  record.UpdatedAt = h.Now();
  std::string sets;
  Params values;
  for (std::string_view name : columns) {
    if (name == "updated_at") continue;
    // A record that does not know when it was created (a partial edit) keeps the stored time.
    if (name == "created_at" && record.CreatedAt.IsZero()) continue;
    bool found = false;
    models::ForEachColumn<R>([&](const auto& f) {
      if (found || f.spec.name != name || name == "id") return;
      found = true;
      if (!sets.empty()) sets += ",";
      sets += internal::Ident(name) + "=?";
      values.emplace_back(f.Of(record));
    });
    if (!found) return internal::UnknownColumn(R::TableName(), name);
  }
  if (!sets.empty()) sets += ",";
  sets += "`updated_at`=?";
  values.emplace_back(record.UpdatedAt);
  values.emplace_back(record.ID);
  const std::string text =
      fmt::format("UPDATE {} SET {} WHERE `id`=?", internal::Ident(R::TableName()), sets);
  return h.Exec(Sql::Trusted(text), values);
}

// Saves the whole record: every column from the record (created_at included; updated_at now)
// on the row with its ID, or an insert (with its hooks) when the ID is empty or no row has it.
template <models::Record R>
Status Save(const Handle& h, R& record) {
  if (record.ID.empty()) return Insert(h, record);
  record.UpdatedAt = h.Now();
  const auto& sql = internal::RecordSql<R>::Get();
  Params values;
  models::ForEachColumn<R>([&](const auto& f) {
    if (f.spec.name != "id") values.emplace_back(f.Of(record));
  });
  values.emplace_back(record.ID);
  TAMBLO_ASSIGN_OR_RETURN(int64_t changed, h.Exec(Sql::Trusted(sql.update_all), values));
  if (changed > 0) return OkStatus();
  return Insert(h, record);
}

// ---- Reads ----

// The records selected by clause, the text after "FROM <table>" (e.g.
// "WHERE deleted = 0 ORDER BY created_at"; may be empty). Settings records get their AfterFind.
template <models::Table R>
Result<std::vector<R>> Find(const Handle& h, Sql clause = "", const Params& params = {}) {
  const auto& sql = internal::RecordSql<R>::Get();
  std::string text =
      fmt::format("SELECT {} FROM {}", sql.select_list, internal::Ident(R::TableName()));
  if (!clause.empty()) text += fmt::format(" {}", clause.text());
  std::vector<R> out;
  TAMBLO_RETURN_IF_ERROR(h.Query(Sql::Trusted(text), params, [&](const Row& row) -> Status {
    R record;
    TAMBLO_RETURN_IF_ERROR(internal::ScanRecord(row, &record));
    out.push_back(std::move(record));
    return OkStatus();
  }));
  return out;
}

// The first record (lowest id) matching the condition (empty: any row), or
// models::ErrRecordNotFound, which is logged like a failed statement.
template <models::Table R>
Result<R> First(const Handle& h, Sql where = "", const Params& params = {}) {
  const auto& sql = internal::RecordSql<R>::Get();
  const std::string table = internal::Ident(R::TableName());
  std::string text = fmt::format("SELECT {} FROM {}", sql.select_list, table);
  if (!where.empty()) text += fmt::format(" WHERE {}", where.text());
  text += fmt::format(" ORDER BY {}.`id` LIMIT 1", table);
  const Time begin = h.Now().ToTime();
  std::optional<R> found;
  TAMBLO_RETURN_IF_ERROR(h.Query(Sql::Trusted(text), params, [&](const Row& row) -> Status {
    R record;
    TAMBLO_RETURN_IF_ERROR(internal::ScanRecord(row, &record));
    found = std::move(record);
    return OkStatus();
  }));
  if (!found) {
    h.LogFailure(begin, text, 0, models::ErrRecordNotFound);
    return models::ErrRecordNotFound;
  }
  return std::move(*found);
}

// The number of rows matching the condition (empty: all rows).
template <models::Table R>
Result<int64_t> Count(const Handle& h, Sql where = "", const Params& params = {}) {
  std::string text = fmt::format("SELECT count(*) FROM {}", internal::Ident(R::TableName()));
  if (!where.empty()) text += fmt::format(" WHERE {}", where.text());
  int64_t n = 0;
  TAMBLO_RETURN_IF_ERROR(h.Query(Sql::Trusted(text), params, [&](const Row& row) -> Status {
    n = row.Int(0);
    return OkStatus();
  }));
  return n;
}

// ---- Preloading relations ----
// Each helper fills one relation of many records with one query per 500 parents. Chains load
// deeper levels: Flatten gives the records just loaded as the next targets.

template <class P>
std::vector<P*> Ptrs(std::vector<P>& records) {
  std::vector<P*> out;
  out.reserve(records.size());
  for (P& r : records) out.push_back(&r);
  return out;
}
template <class P>
std::vector<P*> Ptrs(P& record) {
  return {&record};
}

// The related records of every parent, for preloading the next level.
template <class P, class C>
std::vector<C*> Flatten(const std::vector<P*>& parents, std::vector<C> P::*list) {
  std::vector<C*> out;
  for (P* p : parents) {
    for (C& c : p->*list) out.push_back(&c);
  }
  return out;
}
template <class P, class C>
std::vector<C*> Flatten(const std::vector<P*>& parents, std::optional<C> P::*one) {
  std::vector<C*> out;
  for (P* p : parents) {
    if (p->*one) out.push_back(&*(p->*one));
  }
  return out;
}

namespace internal {

// Runs `SELECT ... WHERE <key> IN (ids) [AND (filter)]` in chunks; calls add(row, key) for each
// row, where key is the value of the column after the record's columns.
template <models::Table C, class Add>
Status QueryByKeys(const Handle& h, const std::string& select_from, const std::string& key_expr,
                   const std::vector<std::string>& keys, Sql filter, Add&& add) {
  for (size_t start = 0; start < keys.size(); start += kInChunk) {
    const size_t n = std::min(kInChunk, keys.size() - start);
    std::string text = fmt::format("{} WHERE {} IN ({})", select_from, key_expr, Placeholders(n));
    if (!filter.empty()) text += fmt::format(" AND ({})", filter.text());
    Params params(keys.begin() + static_cast<std::ptrdiff_t>(start),
                  keys.begin() + static_cast<std::ptrdiff_t>(start + n));
    TAMBLO_RETURN_IF_ERROR(h.Query(Sql::Trusted(text), params, [&](const Row& row) -> Status {
      C record;
      TAMBLO_RETURN_IF_ERROR(ScanRecord(row, &record));
      add(std::move(record), row);
      return OkStatus();
    }));
  }
  return OkStatus();
}

template <class P>
std::vector<std::string> DistinctIDs(const std::vector<P*>& parents,
                                     const std::string& (*id_of)(const P&)) {
  std::vector<std::string> ids;
  std::unordered_map<std::string, bool> seen;
  for (P* p : parents) {
    const std::string& id = id_of(*p);
    if (!id.empty() && seen.emplace(id, true).second) ids.push_back(id);
  }
  return ids;
}

}  // namespace internal

// Has-many: for each parent, the C rows whose fk_column equals the parent's ID (and that match
// filter, e.g. kNotDeleted), in the order the query returns them.
template <models::Record P, models::Record C>
Status PreloadMany(const Handle& h, const std::vector<P*>& parents, std::vector<C> P::*list,
                   std::string_view fk_column, Sql filter = "") {
  if (!internal::HasColumn<C>(fk_column)) return internal::UnknownColumn(C::TableName(), fk_column);
  std::vector<std::string> ids = internal::DistinctIDs<P>(
      parents, +[](const P& p) -> const std::string& { return p.ID; });
  std::unordered_map<std::string, std::vector<C>> by_parent;
  const auto& sql = internal::RecordSql<C>::Get();
  const std::string table = internal::Ident(C::TableName());
  TAMBLO_RETURN_IF_ERROR(internal::QueryByKeys<C>(
      h, fmt::format("SELECT {} FROM {}", sql.select_list, table),
      table + "." + internal::Ident(fk_column), ids, filter, [&](C&& child, const Row&) {
        const std::string* fk = internal::TextColumn(child, fk_column);
        by_parent[fk != nullptr ? *fk : std::string()].push_back(std::move(child));
      }));
  for (P* p : parents) {
    auto it = by_parent.find(p->ID);
    p->*list = it != by_parent.end() ? it->second : std::vector<C>{};
  }
  return OkStatus();
}

// Belongs-to: for each parent, the C row whose ID equals the parent's fk field (and that matches
// filter); absent when there is none.
template <models::Record P, models::Record C>
Status PreloadOne(const Handle& h, const std::vector<P*>& parents, std::optional<C> P::*one,
                  std::string P::*fk, Sql filter = "") {
  std::vector<std::string> ids;
  {
    std::unordered_map<std::string, bool> seen;
    for (P* p : parents) {
      const std::string& id = p->*fk;
      if (!id.empty() && seen.emplace(id, true).second) ids.push_back(id);
    }
  }
  std::unordered_map<std::string, C> by_id;
  const auto& sql = internal::RecordSql<C>::Get();
  const std::string table = internal::Ident(C::TableName());
  TAMBLO_RETURN_IF_ERROR(internal::QueryByKeys<C>(
      h, fmt::format("SELECT {} FROM {}", sql.select_list, table), table + ".`id`", ids, filter,
      [&](C&& record, const Row&) { by_id.emplace(record.ID, std::move(record)); }));
  for (P* p : parents) {
    auto it = by_id.find(p->*fk);
    if (it != by_id.end()) {
      p->*one = it->second;
    } else {
      (p->*one).reset();
    }
  }
  return OkStatus();
}

// Many-to-many through the join table J: for each parent, the C rows linked to it by a J row
// whose parent_column holds the parent's ID and whose child_column holds the child's ID.
template <models::Table J, models::Record P, models::Record C>
Status PreloadJoin(const Handle& h, const std::vector<P*>& parents, std::vector<C> P::*list,
                   std::string_view parent_column, std::string_view child_column, Sql filter = "") {
  if (!internal::HasColumn<J>(parent_column)) {
    return internal::UnknownColumn(J::TableName(), parent_column);
  }
  if (!internal::HasColumn<J>(child_column)) {
    return internal::UnknownColumn(J::TableName(), child_column);
  }
  std::vector<std::string> ids = internal::DistinctIDs<P>(
      parents, +[](const P& p) -> const std::string& { return p.ID; });
  const auto& sql = internal::RecordSql<C>::Get();
  const std::string table = internal::Ident(C::TableName());
  const std::string join = internal::Ident(J::TableName());
  const std::string parent_key = join + "." + internal::Ident(parent_column);
  const std::string select_from =
      fmt::format("SELECT {},{} FROM {} JOIN {} ON {}.{} = {}.`id`", sql.select_list, parent_key,
                  table, join, join, internal::Ident(child_column), table);
  std::unordered_map<std::string, std::vector<C>> by_parent;
  const int key_col = static_cast<int>(sql.column_count);
  TAMBLO_RETURN_IF_ERROR(internal::QueryByKeys<C>(
      h, select_from, parent_key, ids, filter, [&](C&& child, const Row& row) {
        by_parent[row.Text(key_col)].push_back(std::move(child));
      }));
  for (P* p : parents) {
    auto it = by_parent.find(p->ID);
    p->*list = it != by_parent.end() ? it->second : std::vector<C>{};
  }
  return OkStatus();
}

}  // namespace tamblo::database
