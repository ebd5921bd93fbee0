// The steps shared by the repositories of the three pipeline settings records (event recording,
// frame capture, frame processing), each kept in one row of its own table. Private to the
// repositories module.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/database/records.h"
#include "hub/session/session.h"

namespace tamblo::repositories::internal {

// The settings row with the lowest id, or a new row inserted when the table is empty. A new
// record starts at its column defaults (event recording: true, 5, 5, 5, 3, 300, "./event_clips",
// "./upload_clips", 5, 5, true; frame capture: 10, 10, 50, 2, 320; frame processing: 10, 3,
// true, true).
//
// Every step runs on session::DB(ctx, db), also the creation of the row: inside a unit of work
// the unit holds the database's write lock, so an insert on another connection would only wait
// for it until the busy timeout and fail.
template <models::Record R>
Result<R> GetOrCreateSettingsRow(const Context& ctx, const database::DB& db) {
  database::Handle h = session::DB(ctx, db);
  TAMBLO_ASSIGN_OR_RETURN(int64_t rows, database::Count<R>(h));
  if (rows > 0) return database::First<R>(h);
  R fresh;
  TAMBLO_RETURN_IF_ERROR(database::Insert(h, fresh));
  return fresh;
}

// Saves the whole record. A record without an ID is written into the stored row (created first
// when there is none) and takes that row's creation time when it carries none itself.
template <models::Record R>
Status UpdateSettingsRow(const Context& ctx, const database::DB& db, R& record) {
  database::Handle h = session::DB(ctx, db);
  if (record.ID.empty()) {
    TAMBLO_ASSIGN_OR_RETURN(R stored, GetOrCreateSettingsRow<R>(ctx, db));
    record.ID = stored.ID;
    if (record.CreatedAt.IsZero()) record.CreatedAt = stored.CreatedAt;
  }
  return database::Save(h, record);
}

}  // namespace tamblo::repositories::internal
