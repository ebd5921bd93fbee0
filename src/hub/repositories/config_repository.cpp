/*
 * Reads and writes the application settings, held as one row that comes into being on the first
 * read. GetConfig is the entry point: it returns the stored row or inserts the defaults, and
 * SetAnalyticsOptOut goes through it so that there is a row to change. UpdateConfig does not
 * create anything and needs a record whose ID is already stored, normally one that GetConfig
 * returned.
 */
#include "hub/repositories/config_repository.h"

#include <string>
#include <string_view>
#include <vector>

#include "hub/database/records.h"
#include "hub/models/clock_time.h"
#include "hub/models/errors.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

namespace {

// The columns UpdateConfig writes: every settings field, none of the common ones.
const std::vector<std::string_view> kSettingsColumns = {
    "is_onboarding_completed", "auto_update_enabled", "auto_update_time",
    "update_channel",          "time_format",         "analytics_opt_out",
    "analytics_device_id",     "last_run_version",
};

// Fields not set here, such as the analytics device ID and the last run version, keep the empty
// values of a new record.
models::Config DefaultConfig() {
  models::Config config;
  config.IsOnboardingCompleted = false;
  config.AutoUpdateEnabled = true;
  config.AutoUpdateTime = "03:00";
  config.UpdateChannel = "stable";
  config.TimeFormat = std::string(models::kTimeFormat24h);
  config.AnalyticsOptOut = false;
  return config;
}

class configRepository final : public ConfigRepository {
 public:
  explicit configRepository(database::DB db) : db_(std::move(db)) {}

  Result<models::Config> GetConfig(const Context& ctx) override {
    database::Handle h = session::DB(ctx, db_);
    Result<models::Config> found = database::First<models::Config>(h);
    if (found) return found;
    // Just a missing row leads on to the insert. On another error the row may well exist, and
    // inserting would risk a second one.
    if (!errors::Is(found.error(), models::ErrRecordNotFound)) return found.error();
    models::Config config = DefaultConfig();
    TAMBLO_RETURN_IF_ERROR(database::Insert(h, config));
    return config;
  }

  Status SetAnalyticsOptOut(const Context& ctx, bool opt_out) override {
    Result<models::Config> config = GetConfig(ctx);
    if (!config)
      return errors::Errorf("loading config to set analytics opt-out: {}", config.error());
    config->AnalyticsOptOut = opt_out;
    // Names one column, so a change made to another setting after GetConfig read the row is not
    // overwritten by the older copy in config.
    Result<int64_t> n =
        database::UpdateColumns(session::DB(ctx, db_), *config, {"analytics_opt_out"});
    if (!n) return errors::Errorf("setting analytics opt-out to {}: {}", opt_out, n.error());
    return OkStatus();
  }

  Status UpdateConfig(const Context& ctx, models::Config& config) override {
    if (config.ID.empty()) return errors::New("config ID is required for updates");
    TAMBLO_ASSIGN_OR_RETURN(
        int64_t n, database::UpdateColumns(session::DB(ctx, db_), config, kSettingsColumns));
    // No row updated means that none has this ID; the record is not inserted instead.
    if (n == 0) return ErrConfigNotFound;
    return OkStatus();
  }

 private:
  database::DB db_;
};

}  // namespace

std::shared_ptr<ConfigRepository> NewConfigRepository(database::DB db) {
  return std::make_shared<configRepository>(std::move(db));
}

}  // namespace tamblo::repositories
