/*
 * Judges a record ID by its length and characters alone, without looking up a record, and reports
 * a bad one as an error built on the shared ErrInvalidRecordID.
 */
#include "hub/services/record_id.h"

#include <cctype>

#include "base/text.h"

namespace tamblo::services {

const Error ErrInvalidRecordID = errors::New(errors::Kind::kMalformedArgument, "invalid record ID");

bool IsUUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isxdigit is undefined for negative char values.
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

Status CheckGivenID(std::string_view id) {
  if (id.empty() || IsUUID(id)) return OkStatus();
  return errors::Errorf("{}: {}", ErrInvalidRecordID, text::Quote(id));
}

}  // namespace tamblo::services
