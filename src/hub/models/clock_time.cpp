/*
 * Reads clock times such as "7:05" by splitting at the first colon and checking the shape before
 * the numbers, and looks time formats up in kTimeFormats.
 */
#include "hub/models/clock_time.h"

#include <algorithm>
#include <iterator>

namespace tamblo::models {
namespace {

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int ToInt(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::optional<ClockTime> ParseClockTime(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return std::nullopt;
  std::string_view hours = text.substr(0, colon);
  std::string_view minutes = text.substr(colon + 1);
  // ToInt checks nothing itself, so digits are tested first. "7:5" fails here on size, "24:00" on
  // the range test below.
  if (minutes.size() != 2 || !AllDigits(hours) || !AllDigits(minutes)) return std::nullopt;
  ClockTime t{ToInt(hours), ToInt(minutes)};
  if (t.hour > 23 || t.minute > 59) return std::nullopt;
  return t;
}

bool IsTimeFormat(std::string_view text) {
  return std::ranges::find(kTimeFormats, text) != std::end(kTimeFormats);
}

}  // namespace tamblo::models
