// Record IDs given from outside the hub.
//
// A stored record's ID is a UUID in its 36-character text form (models::Base). The store makes
// one when a record is inserted without an ID; an ID that a caller gives at creation is kept as
// given, so it must have that form too: other text would end up in the paths and command lines
// that name the record ("victim?x" names another record once it is put into a URL).
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tamblo::services {

// "invalid record ID": a given ID that is not a UUID. Recognise it with errors::Is. Kind
// kMalformedArgument: the errors wrapping it quote the ID as it was sent.
extern const Error ErrInvalidRecordID;

// True for a UUID in 8-4-4-4-12 hexadecimal form, in lower, upper or mixed case, with nothing
// around it.
bool IsUUID(std::string_view id);

// OK for an empty id (the store makes one) and for a UUID; else ErrInvalidRecordID with the ID
// quoted ("invalid record ID: \"victim?x\"").
Status CheckGivenID(std::string_view id);

}  // namespace tamblo::services
