/*
 * Reads and writes the single settings row for event recording. Get queries the table itself and
 * treats a missing row as a normal, empty answer, while GetOrCreate and Update hand over to the
 * helpers shared by the settings repositories. The handle is resolved against the context on each
 * call, so one object serves calls inside and outside a transaction.
 */
#include "hub/repositories/event_recording_config_repository.h"

#include "hub/database/records.h"
#include "hub/repositories/settings_row.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

namespace {

class eventRecordingConfigRepository final : public EventRecordingConfigRepository {
 public:
  explicit eventRecordingConfigRepository(database::DB db) : db_(std::move(db)) {}

  Result<std::optional<models::EventRecordingConfig>> Get(const Context& ctx) override {
    // Find with LIMIT 1 returns an empty list when there is no row, which keeps "no settings yet"
    // apart from a failed query.
    auto found = database::Find<models::EventRecordingConfig>(session::DB(ctx, db_),
                                                              "ORDER BY `id` LIMIT 1");
    if (!found) return found.error();
    if (found->empty()) return std::optional<models::EventRecordingConfig>();
    return std::optional<models::EventRecordingConfig>(std::move(found->front()));
  }

  Result<models::EventRecordingConfig> GetOrCreate(const Context& ctx) override {
    return internal::GetOrCreateSettingsRow<models::EventRecordingConfig>(ctx, db_);
  }

  Status Update(const Context& ctx, models::EventRecordingConfig& config) override {
    return internal::UpdateSettingsRow(ctx, db_, config);
  }

 private:
  database::DB db_;
};

}  // namespace

std::shared_ptr<EventRecordingConfigRepository> NewEventRecordingConfigRepository(database::DB db) {
  return std::make_shared<eventRecordingConfigRepository>(std::move(db));
}

}  // namespace tamblo::repositories
