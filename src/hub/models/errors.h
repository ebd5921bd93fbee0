// Errors shared by every reader of the store.
#pragma once

#include "base/error.h"

namespace tamblo::models {

// A read of exactly one row found none, or an update or delete by ID touched no row.
// Recognise it with errors::Is, never by its text. Kind kNotFound.
inline const Error ErrRecordNotFound = errors::New(errors::Kind::kNotFound, "record not found");

// Input that a write or an operation refuses (a text too long, a port out of range, a wrong
// current password): the caller's fault, not the store's. An error wrapping it says in its own
// text what was refused and may be shown to the caller: kind kInvalidArgument.
inline const Error ErrInvalidInput = errors::New(errors::Kind::kInvalidArgument, "invalid input");

}  // namespace tamblo::models
