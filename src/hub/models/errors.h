// Errors shared by every reader of the store.
#pragma once

#include "base/error.h"

namespace tamblo::models {

// A read of exactly one row found none, or an update or delete by ID touched no row.
// Recognise it with errors::Is, never by its text.
inline const Error ErrRecordNotFound = errors::New("record not found");

}  // namespace tamblo::models
