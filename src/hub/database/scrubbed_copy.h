// A copy of the store that may leave the hub: the diagnostics archive carries one.
//
// WriteScrubbedCopy writes a consistent copy of the database (VACUUM INTO, made by SQLite while
// the hub keeps writing) and blanks every column the records mark secret (models::Secret): the
// whole value of passwords, password hashes and tokens becomes NULL, and the password in the
// address of a camera or stream becomes kScrubbedPassword. It then rewrites the copy so that
// none of the old bytes survive in free pages, and checks that the result opens as a sound
// database. The secrets are found from the column tables (database::Schema), so a column marked
// secret later is blanked without a change here.
//
// Safe to call from any thread; the copy is the caller's file.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"

namespace tamblo::database {

// What a scrubbed address holds in place of its password.
inline constexpr std::string_view kScrubbedPassword = "REDACTED";

// Writes the scrubbed copy of db to dest (which must not exist; created owner-only). On failure
// nothing is left at dest.
Status WriteScrubbedCopy(const Context& ctx, const DB& db, const std::string& dest);

}  // namespace tamblo::database
