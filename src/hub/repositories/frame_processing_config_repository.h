// FrameProcessingConfigRepository: the frame processing settings (one row of
// `frame_processing_configs`).
//
// The row is created with its column defaults by the first GetOrCreate (or Update of a record
// without an ID) that finds none. Reads fill zero fields with the record's AfterFind defaults.
// Writes publish no change events. Statements run on session::DB(ctx, db), joining the caller's
// unit of work when there is one.
//
// No state of its own beyond the database handle; safe to use from any thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/records.h"

namespace tamblo::repositories {

class FrameProcessingConfigRepository {
 public:
  virtual ~FrameProcessingConfigRepository() = default;

  // The stored settings (the row with the lowest id). Fails with
  // "failed to get frame processing config: <cause>", wrapping models::ErrRecordNotFound when
  // there is no row yet.
  virtual Result<models::FrameProcessingConfig> Get(const Context& ctx) = 0;
  // The stored settings, created with the defaults when there is no row yet.
  virtual Result<models::FrameProcessingConfig> GetOrCreate(const Context& ctx) = 0;
  // Saves the whole record (every column, created_at included); a record without an ID is
  // written into the row GetOrCreate finds or creates. config carries its ID and times afterwards.
  virtual Status Update(const Context& ctx, models::FrameProcessingConfig& config) = 0;
};

std::shared_ptr<FrameProcessingConfigRepository> NewFrameProcessingConfigRepository(
    database::DB db);

}  // namespace tamblo::repositories
