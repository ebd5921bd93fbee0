// The `logs` commands: `logs upload` asks the daemon to bundle its log files and a snapshot of
// its database (camera credentials included) and upload them for support
// (POST /api/v1/support/logs), then prints the reference that names the upload.
//
// The request runs for as long as the daemon collects and uploads (at most kLogsUploadTimeout);
// nothing is printed while it waits. Everything runs on the command's one thread.
#pragma once

#include <chrono>

#include "hub/cli/command.h"

namespace tamblo::cli {

// The limit of the upload request.
inline constexpr auto kLogsUploadTimeout = std::chrono::minutes(20);

// Adds `logs` with `upload` under the root.
void RegisterLogsCommand(CommandTree& tree);

}  // namespace tamblo::cli
