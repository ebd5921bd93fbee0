/*
 * Keeps the frame processing settings row, with the same split as its sibling repositories: Get is
 * a plain read that never creates the row, and the shared settings-row helpers do the creating and
 * saving. The class is local to this file, so callers get it through the factory at the end.
 */
#include "hub/repositories/frame_processing_config_repository.h"

#include "hub/database/records.h"
#include "hub/repositories/settings_row.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

namespace {

class frameProcessingConfigRepository final : public FrameProcessingConfigRepository {
 public:
  explicit frameProcessingConfigRepository(database::DB db) : db_(std::move(db)) {}

  Result<models::FrameProcessingConfig> Get(const Context& ctx) override {
    auto found = database::First<models::FrameProcessingConfig>(session::DB(ctx, db_));
    // The cause is passed as an error rather than as text, so errors::Is still finds
    // models::ErrRecordNotFound behind the prefix.
    if (!found) return errors::Errorf("failed to get frame processing config: {}", found.error());
    return found;
  }

  Result<models::FrameProcessingConfig> GetOrCreate(const Context& ctx) override {
    return internal::GetOrCreateSettingsRow<models::FrameProcessingConfig>(ctx, db_);
  }

  Status Update(const Context& ctx, models::FrameProcessingConfig& config) override {
    return internal::UpdateSettingsRow(ctx, db_, config);
  }

 private:
  database::DB db_;
};

}  // namespace

std::shared_ptr<FrameProcessingConfigRepository> NewFrameProcessingConfigRepository(
    database::DB db) {
  return std::make_shared<frameProcessingConfigRepository>(std::move(db));
}

}  // namespace tamblo::repositories
