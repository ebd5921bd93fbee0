/*
 * Keeps the frame capture settings row. Get only reads and fails when there is nothing to return;
 * GetOrCreate and Update go through the shared settings-row helpers, so a caller that cannot count
 * on a stored row should use GetOrCreate.
 */
#include "hub/repositories/frame_capture_config_repository.h"

#include "hub/database/records.h"
#include "hub/repositories/settings_row.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

namespace {

class frameCaptureConfigRepository final : public FrameCaptureConfigRepository {
 public:
  explicit frameCaptureConfigRepository(database::DB db) : db_(std::move(db)) {}

  Result<models::FrameCaptureConfig> Get(const Context& ctx) override {
    // Unlike a list query, First reports a missing row as an error, so that case and a failed
    // query both return with the prefix below.
    auto found = database::First<models::FrameCaptureConfig>(session::DB(ctx, db_));
    if (!found) return errors::Errorf("failed to get frame capture config: {}", found.error());
    return found;
  }

  Result<models::FrameCaptureConfig> GetOrCreate(const Context& ctx) override {
    return internal::GetOrCreateSettingsRow<models::FrameCaptureConfig>(ctx, db_);
  }

  Status Update(const Context& ctx, models::FrameCaptureConfig& config) override {
    return internal::UpdateSettingsRow(ctx, db_, config);
  }

 private:
  database::DB db_;
};

}  // namespace

std::shared_ptr<FrameCaptureConfigRepository> NewFrameCaptureConfigRepository(database::DB db) {
  return std::make_shared<frameCaptureConfigRepository>(std::move(db));
}

}  // namespace tamblo::repositories
