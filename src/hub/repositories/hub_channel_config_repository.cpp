/*
 * Implements the settings store as thin calls to the database helpers: each method gets its handle
 * from session::DB for the caller's context, runs its statements on it and hands any error
 * straight back. GetOrCreate is the one with a choice to make, reading the row when it counts one
 * and inserting a record of defaults otherwise. The class is local to this source, so callers
 * reach it through NewHubChannelConfigRepository.
 */
#include "hub/repositories/hub_channel_config_repository.h"

#include "hub/database/records.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

namespace {

class hubChannelConfigRepository final : public HubChannelConfigRepository {
 public:
  explicit hubChannelConfigRepository(database::DB db) : db_(std::move(db)) {}

  Status Delete(const Context& ctx, const std::string& hub_channel_id) override {
    // The affected row count is not looked at, which is why a hub channel without settings still
    // gives OK.
    TAMBLO_RETURN_IF_ERROR(session::DB(ctx, db_).Exec(
        "DELETE FROM `hub_channel_configs` WHERE `hub_channel_id` = ?", {hub_channel_id}));
    return OkStatus();
  }

  Result<models::HubChannelConfig> GetByHubChannelID(const Context& ctx,
                                                     const std::string& hub_channel_id) override {
    return database::First<models::HubChannelConfig>(session::DB(ctx, db_), "hub_channel_id = ?",
                                                     {hub_channel_id});
  }

  Result<models::HubChannelConfig> GetOrCreate(const Context& ctx,
                                               const std::string& hub_channel_id) override {
    database::Handle h = session::DB(ctx, db_);
    // A failed count returns its error here, so the insert below runs only after a successful
    // count of 0.
    TAMBLO_ASSIGN_OR_RETURN(int64_t rows, database::Count<models::HubChannelConfig>(
                                              h, "hub_channel_id = ?", {hub_channel_id}));
    if (rows > 0) {
      return database::First<models::HubChannelConfig>(h, "hub_channel_id = ?", {hub_channel_id});
    }
    models::HubChannelConfig config;
    config.HubChannelID = hub_channel_id;
    config.MotionDetectionEnabled = true;
    config.MaxProcessingTimeMs = 200;
    config.FrameSkipCount = 0;
    config.History = 500;
    config.VarThreshold = 16.0;
    config.FrameRate.reset();
    config.TargetWidth.reset();
    config.MotionDetectionMask.clear();
    TAMBLO_RETURN_IF_ERROR(database::Insert(h, config));
    return config;
  }

  Status Update(const Context& ctx, models::HubChannelConfig& config) override {
    // The row is matched by the record's ID, not by its HubChannelID.
    return database::Save(session::DB(ctx, db_), config);
  }

 private:
  database::DB db_;
};

}  // namespace

std::shared_ptr<HubChannelConfigRepository> NewHubChannelConfigRepository(database::DB db) {
  return std::make_shared<hubChannelConfigRepository>(std::move(db));
}

}  // namespace tamblo::repositories
