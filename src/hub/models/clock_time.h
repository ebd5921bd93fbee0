// The daily times and time formats of the app settings, as the settings store them.
#pragma once

#include <optional>
#include <string_view>

namespace tamblo::models {

// A time of day on the 24-hour clock.
struct ClockTime {
  int hour = 0;
  int minute = 0;
};

// "H:MM" or "HH:MM" on the 24-hour clock with nothing before or after, or none.
std::optional<ClockTime> ParseClockTime(std::string_view text);

// The time formats the settings know; a new settings row gets the first.
inline constexpr std::string_view kTimeFormat24h = "24h";
inline constexpr std::string_view kTimeFormat12h = "12h";
inline constexpr std::string_view kTimeFormats[] = {kTimeFormat24h, kTimeFormat12h};

// Whether text is one of kTimeFormats.
bool IsTimeFormat(std::string_view text);

}  // namespace tamblo::models
