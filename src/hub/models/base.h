// Base: the common head of every stored record (identifier, three times, soft-delete flag).
#pragma once

#include <string>
#include <tuple>

#include "hub/models/fields.h"
#include "hub/models/timestamp.h"

namespace tamblo::models {

struct Base {
  // A UUID in its 36-character text form; given at insert when empty.
  std::string ID;
  // Set to the current time at insert when still zero.
  Timestamp CreatedAt;
  // When the record last changed as the cloud account sees it; written only by callers.
  Timestamp ModifiedAt;
  // When the record was last written locally; set on every insert and update. Not serialised.
  Timestamp UpdatedAt;
  // Soft-delete flag: user deletions set it, reads skip such rows unless asked.
  bool Deleted = false;

  static constexpr auto Columns() {
    return std::tuple{
        Col(&Base::ID, {.name = "id", .type = "uuid", .json = "id", .primary_key = true}),
        Col(&Base::CreatedAt, {.name = "created_at", .type = "datetime", .json = "createdAt"}),
        Col(&Base::ModifiedAt, {.name = "modified_at", .type = "datetime", .json = "modifiedAt"}),
        Col(&Base::UpdatedAt, {.name = "updated_at", .type = "datetime"}),
        Col(&Base::Deleted,
            {.name = "deleted", .type = "numeric", .json = "deleted", .default_sql = "false"}),
    };
  }
};

}  // namespace tamblo::models
