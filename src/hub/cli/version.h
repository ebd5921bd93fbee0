// The version report of `tamblo version` and of the daemon's --version flag.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tamblo::cli {

// The build information as the table block ("Tamblo Hub" and one line per non-empty value) or,
// with json, as one JSON object and a line feed.
std::string RenderVersion(bool json);

// Writes RenderVersion to out, as JSON when output is "json"; returns the write error.
Status RunVersion(std::FILE* out, std::string_view output);

}  // namespace tamblo::cli
