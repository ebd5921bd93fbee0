// The `workflow` command group: the AI analysis workflows of the signed-in account, which live
// on the cloud platform and which the daemon's local API creates, lists, changes, regenerates,
// unlinks from hub channels, deletes, runs on uploaded files and reports results of.
//
//   tamblo workflow create --description "<text>" [--hub-channel <id|name>]
//   tamblo workflow list | get <id|name> | delete <id|name> [--yes]
//   tamblo workflow update <id|name> [--name N] [--hub-channel <id|name>] [--ingest-video]
//                          [--ingest-image] [--ingest-stream]
//   tamblo workflow rewrite <id|name> --description "<text>"
//   tamblo workflow deactivate <id|name> [--hub-channel <id|name>]
//   tamblo workflow results <id|name> [--asset <assetId>] [--size N]
//   tamblo workflow run <id|name> --file <path> [--wait [--timeout 5m]]
//
// A workflow argument is an ID or a name (resolved against "/api/v1/workflows"), a hub channel
// one the same against "/api/v1/hub-channels". Tables and label/value lines by default, the
// daemon's replies with JSON output. Generation (create, rewrite) may take minutes: those
// requests get kGenerateTimeout, and on a console a line on standard error shows that they are
// still under way, as it does while `run` uploads and while `run --wait` polls for the result,
// unless --quiet or JSON output was asked for.
//
// Everything runs on the command's one thread; `run --wait` sleeps on the clock given to
// RegisterWorkflowCommand between polls.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "hub/cli/command.h"

namespace tamblo::cli {

// The limit of the requests that generate a workflow (create, rewrite).
inline constexpr auto kGenerateTimeout = std::chrono::seconds(180);
// How long `run --wait` sleeps between two polls for the result.
inline constexpr auto kResultPollInterval = std::chrono::seconds(3);
// The default of `run --timeout`.
inline constexpr auto kDefaultResultWait = std::chrono::minutes(5);
// The page size of the polls of `run --wait`.
inline constexpr int kResultPollPageSize = 20;
// The widest description `list` shows, in characters.
inline constexpr size_t kDescriptionColumn = 60;

// Adds `workflow` with all its subcommands to the root of tree; `run --wait` reads the time and
// sleeps on clock, which must outlive the tree.
void RegisterWorkflowCommand(CommandTree& tree, Clock& clock = SystemClock());

// text on one line: runs of white space (Unicode's) become one blank and the ends are trimmed;
// longer than max characters (code points, max at least 1), it is cut to max - 1 of them and
// "…" is added.
std::string TruncateLine(std::string_view text, size_t max);

// "/api/v1/results/paged?pageNumber=1&pageSize=<size>&workflowId=<id>", with
// "&assetId=<asset>" when asset_id is not empty; both IDs escaped as query values.
std::string WorkflowResultsPath(std::string_view workflow_id, std::string_view asset_id,
                                int page_size);

}  // namespace tamblo::cli
