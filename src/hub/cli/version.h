// The version report of `tamblo version` and of the daemon's --version flag.
#pragma once

#include <string>

namespace tamblo::cli {

// The build information as the table block ("Tamblo Hub" and one line per non-empty value) or,
// with json, as one JSON object and a line feed.
std::string RenderVersion(bool json);

}  // namespace tamblo::cli
