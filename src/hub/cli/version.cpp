/*
 * Builds the version report as a table or as JSON from one list of build constants, and writes it
 * to a stream.
 */
#include "hub/cli/version.h"

#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "hub/buildinfo/buildinfo.h"

namespace tamblo::cli {

std::string RenderVersion(bool json) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"Version", buildinfo::kVersion},         {"Commit", buildinfo::kCommitSHA},
      {"Build Date", buildinfo::kBuildDate},    {"Build Mode", buildinfo::kBuildMode},
      {"Environment", buildinfo::kEnvironment}, {"Update Channel", buildinfo::kUpdateChannel},
  };
  if (json) {
    // Matched to rows by index: a new row needs its key at the same place, or the loop reads past
    // the end.
    static const char* const kKeys[] = {"version",   "commit",      "buildDate",
                                        "buildMode", "environment", "updateChannel"};
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    for (size_t i = 0; i < rows.size(); ++i) info[kKeys[i]] = std::string(rows[i].second);
    return info.dump(2) + "\n";
  }
  std::string out = "Tamblo Hub\n";
  for (const auto& [label, value] : rows) {
    // Only the table drops empty values; the JSON form keeps all six keys.
    if (*value == '\0') continue;
    out += fmt::format("  {:<15} {}\n", fmt::format("{}:", label), value);
  }
  return out;
}

Status RunVersion(std::FILE* out, std::string_view output) {
  std::string text = RenderVersion(output == "json");
  // Cleared so that an old error is not reported; EIO stands in when the failed write sets none.
  errno = 0;
  // The flush brings out errors that buffering would hide.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return fs::SysError("write", "version information", errno != 0 ? errno : EIO);
  }
  return OkStatus();
}

}  // namespace tamblo::cli
