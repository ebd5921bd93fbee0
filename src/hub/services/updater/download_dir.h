// The private folder a downloaded build is written to before it is verified and installed.
//
// Shared by the daemon's updater and the command line's own self-update. Safe from any thread.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tamblo::updater {

// The folder "tamblo-hub-update-<uid>" under temp_root (the effective user's ID), created with
// mode 0700 when missing. An existing entry of that name is used only when it is a folder
// itself (not a symbolic link), owned by the effective user and closed to group and others;
// anything else fails, naming the folder and why, so no other user can swap the file the
// updater verifies and installs.
Result<std::filesystem::path> PrivateDownloadDir(const std::filesystem::path& temp_root);

}  // namespace tamblo::updater
