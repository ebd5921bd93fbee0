// ConfigRepository: the application settings (one row of `configs`).
//
// The row is created with its defaults by the first GetConfig that finds none, so callers never
// see an empty settings store. Writes publish no change events. Every statement runs on
// session::DB(ctx, db), joining the caller's unit of work when there is one.
//
// Records are passed by reference: a write fills in what the store gives (times). The
// repository holds no state of its own beyond the database handle; it is safe to use from
// any thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/records.h"

namespace tamblo::repositories {

// UpdateConfig found no row with the record's ID.
inline const Error ErrConfigNotFound = errors::New("config not found");

class ConfigRepository {
 public:
  virtual ~ConfigRepository() = default;

  // The settings record (the row with the lowest id), created with the defaults when there is
  // none: auto-update on at "03:00", channel "stable", time format "24h", every other field
  // false or empty.
  virtual Result<models::Config> GetConfig(const Context& ctx) = 0;
  // Stores the analytics opt-out flag on the settings row (created first when missing).
  // Errors: "loading config to set analytics opt-out: <cause>",
  // "setting analytics opt-out to <true|false>: <cause>".
  virtual Status SetAnalyticsOptOut(const Context& ctx, bool opt_out) = 0;
  // Writes the eight settings fields of config (false and empty values included) to the row
  // with its ID; the other common columns stay as stored, updated_at becomes now (also in
  // config). Errors: "config ID is required for updates", ErrConfigNotFound.
  virtual Status UpdateConfig(const Context& ctx, models::Config& config) = 0;
};

std::shared_ptr<ConfigRepository> NewConfigRepository(database::DB db);

}  // namespace tamblo::repositories
