// Reading a `.env` file into the process environment.
//
// The file holds one assignment per line: `KEY=value`, optionally preceded by `export `. Blank
// lines and lines starting with `#` are skipped. A value may be enclosed in double quotes (with
// \n, \t, \", \\ escapes) or single quotes (taken literally); an unquoted value ends at ` #`
// (a comment) and is trimmed. Keys are letters, digits and underscores, not starting with a
// digit; a line that is not an assignment makes the whole file refused, before anything is set.
//
// setenv is not safe beside threads that read the environment, so Load belongs to start-up.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tamblo::platform::dotenv {

// The assignments of the text, in file order; "line %d: ..." for a line that is not one.
Result<std::vector<std::pair<std::string, std::string>>> Parse(std::string_view text);

// Sets every variable of the file that the environment does not have yet; variables already
// set keep their values. Fails when the file cannot be read or parsed.
Status Load(const std::string& path);

}  // namespace tamblo::platform::dotenv
