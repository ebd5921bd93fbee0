// Text helpers shared by the parsers of this folder.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tamblo::platform::rtsp::internal {

// A decimal number of digits only (surrounding white space allowed), at most max.
inline std::optional<uint32_t> ParseUint(std::string_view s, uint32_t max) {
  s = text::TrimSpace(s);
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Splits at every sep; always at least one piece.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

// "key=value" (trimmed) split at the first '='; value empty when there is none.
inline std::pair<std::string_view, std::string_view> SplitKeyValue(std::string_view s) {
  s = text::TrimSpace(s);
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return {s, {}};
  return {text::TrimSpace(s.substr(0, eq)), text::TrimSpace(s.substr(eq + 1))};
}

}  // namespace tamblo::platform::rtsp::internal
