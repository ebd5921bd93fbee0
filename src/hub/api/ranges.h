// The range check of the settings routes: the fields of a change are checked in a fixed order
// and the first value outside its range names the field and both ends, as
// "<field> must be between <low> and <high>".
//
//   if (auto refused = FirstOutOfRange({{"history", body.History, 50, 1000}, ...})) {
//     return RespondErrorDTO(resp, 400, "INVALID_REQUEST", *refused);
//   }
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace tamblo::api {

// One field's accepted range, both ends included. An absent value is not checked.
struct Range {
  const char* field;
  std::optional<double> value;
  int64_t low;
  int64_t high;
};

// The message of the first value outside its range, in the given order; nullopt when all are in.
inline std::optional<std::string> FirstOutOfRange(std::initializer_list<Range> ranges) {
  for (const Range& r : ranges) {
    if (!r.value) continue;
    if (!(*r.value >= static_cast<double>(r.low) && *r.value <= static_cast<double>(r.high))) {
      return fmt::format("{} must be between {} and {}", r.field, r.low, r.high);
    }
  }
  return std::nullopt;
}

}  // namespace tamblo::api
