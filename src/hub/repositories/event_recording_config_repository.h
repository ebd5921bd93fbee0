// EventRecordingConfigRepository: the event-clip settings (one row of `event_recording_config`).
//
// The row is created with its column defaults by the first GetOrCreate (or Update of a record
// without an ID) that finds none. Reads fill zero fields with the record's AfterFind defaults.
// Writes publish no change events. Statements run on session::DB(ctx, db), joining the caller's
// unit of work when there is one.
//
// No state of its own beyond the database handle; safe to use from any thread.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/records.h"

namespace tamblo::repositories {

class EventRecordingConfigRepository {
 public:
  virtual ~EventRecordingConfigRepository() = default;

  // The stored settings (the row with the lowest id), or none when there is no row yet.
  virtual Result<std::optional<models::EventRecordingConfig>> Get(const Context& ctx) = 0;
  // The stored settings, created with the defaults when there is no row yet.
  virtual Result<models::EventRecordingConfig> GetOrCreate(const Context& ctx) = 0;
  // Saves the whole record (every column, created_at included); a record without an ID is
  // written into the row GetOrCreate finds or creates. config carries its ID and times afterwards.
  virtual Status Update(const Context& ctx, models::EventRecordingConfig& config) = 0;
};

std::shared_ptr<EventRecordingConfigRepository> NewEventRecordingConfigRepository(database::DB db);

}  // namespace tamblo::repositories
