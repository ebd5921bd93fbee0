// The `recordings` commands: the current hub's recordings, which are the cloud's analysis
// results of the uploaded event clips, paged through by the daemon's local API.
//
//   tamblo recordings list [--page N --size N | --all] [--hub-channel C] [--workflow W]
//                          [--from D] [--to D] [--contains TEXT]
//   tamblo recordings url <assetId>
//   tamblo recordings download <assetId> [-o <path>] [--yes]
//   tamblo recordings delete <assetId> [--yes]
//
// `list` prints one line per recording (age, name, status, asset ID, whether the analysis is
// ready), or with JSON output the recordings kept and their count. `url` prints the presigned
// download URL of a recording's asset; `download` fetches that URL itself (the URL carries its
// own authorisation, so none of the tool's headers go with it) into a local file, never
// replacing an existing file without --yes; `delete` removes the asset on the platform after a
// confirmation. Everything else goes through the daemon; everything runs on the command's one
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "hub/cli/command.h"

namespace tamblo::cli {

// The limit of the transfer of `recordings download`, counted from its start.
inline constexpr auto kRecordingDownloadTimeout = std::chrono::minutes(30);

// Adds `recordings` with list (ls), url, download and delete (rm, remove) under the root.
void RegisterRecordingsCommand(CommandTree& tree);

// The filters of one results page; empty texts are left out of the query.
struct RecordingsQuery {
  int64_t page_number = 1;
  int64_t page_size = 20;
  std::string hub_channel_id;
  std::string workflow_id;
  std::string from;  // as typed: "2026-01-01" or "2026-01-01 08:00:00"
  std::string to;
};

// "/api/v1/results/paged?" followed by the form-encoded query of q (keys in sorted order).
std::string RecordingsListPath(const RecordingsQuery& q);

// True when needle is empty, or occurs, ignoring letter case, in the compact JSON text of
// recording (keys sorted, so key names match too).
bool MatchesContains(const json::Value& recording, std::string_view needle);

// The WHEN column of a recording whose "time" is time (milliseconds since the epoch) at now:
// "-" for a missing or non-positive time, else "just now" (under a minute, the future
// included), "<m>m ago", "<h>h ago" or, from 24 hours on, "<d>d ago" (whole units, rounded down).
std::string HumanAgo(const json::Value& time, std::chrono::system_clock::time_point now);

}  // namespace tamblo::cli
