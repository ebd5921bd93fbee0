// Steps shared by the repositories of records the hub keeps one current copy of (stored tokens,
// installation), where the table may hold more than one row. Private to the repositories module.
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"
#include "hub/database/db.h"
#include "hub/database/records.h"

namespace tamblo::repositories::internal {

// The row that counts when a table holds several: the one written last (updated_at, which
// every insert and save stamps), then the one created last, then the greatest id, so that the
// choice never depends on the random order of the IDs. Stored times are UTC texts, whose text
// order is their time order.
template <models::Record R>
Result<std::optional<R>> LatestRow(const database::Handle& h) {
  TAMBLO_ASSIGN_OR_RETURN(
      std::vector<R> rows,
      database::Find<R>(h, "ORDER BY `updated_at` DESC, `created_at` DESC, `id` DESC LIMIT 1"));
  if (rows.empty()) return std::optional<R>();
  return std::optional<R>(std::move(rows.front()));
}

// Replaces record with the stored row that has its ID.
template <models::Record R>
Status Reload(const database::Handle& h, R& record) {
  TAMBLO_ASSIGN_OR_RETURN(R stored, database::First<R>(h, "id = ?", {record.ID}));
  record = std::move(stored);
  return OkStatus();
}

}  // namespace tamblo::repositories::internal
