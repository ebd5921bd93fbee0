// The `update` commands: the program's own update, and the running daemon's update flow.
//
//   tamblo update [track]     checks this build's release track and, after asking, downloads,
//                             verifies and installs the newer build, without the daemon
//   tamblo update channels    the daemon's update channels
//   tamblo update check       asks the daemon to check for an update
//   tamblo update download    asks the daemon to download and verify it
//   tamblo update install     asks the daemon to install it (the daemon restarts on it)
//   tamblo update status      the daemon's update status
//
// The self-update reads the manifest of the track from the update server
// (TAMBLO_UPDATE_BASE_URL, else the build's update server), downloads the artifact of this
// platform into the user's private download folder and hands it to the installer, which
// checks its own copy against the manifest's digest right before it replaces the executable and
// then restarts a running daemon on the new build. What reaches beyond the process goes
// through SelfUpdateSystem, which tests replace.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "hub/api/dtos/app_config_dtos.h"
#include "hub/cli/command.h"
#include "hub/services/updater/updater.h"

namespace tamblo::cli {

// Adds `update` with channels, check, download, install and status under the root.
void RegisterUpdateCommand(CommandTree& tree);

// The limit of a daemon-driven download or install: the daemon's own artifact transfer may
// take up to ten minutes.
inline constexpr auto kUpdateTransferTimeout = std::chrono::minutes(11);

// The help line of the build's channel: "  %-28s- %s\n" with "stable (or production)" and its
// description.
std::string UpdateChannelsHelp();
// The build's channel with its alias in parentheses: "stable (production)".
std::string ValidChannelsHint();

// Prints an update record of the daemon as aligned rows: status, currentVersion, newVersion,
// channel, releasedAt, progress ("-" when missing), error.
void RenderUpdateInfo(const api::dtos::UpdateInfoDTO& info);

// What the self-update reaches beyond the process.
struct SelfUpdateSystem {
  // The manifest at url, its relative artifact URLs not yet resolved.
  std::function<Result<updater::Manifest>(const std::string& url)> fetch_manifest;
  // Downloads url to dest with progress on standard error.
  std::function<Status(const std::string& url, const std::string& dest)> download;
  // Installs the downloaded artifact (its copy checked against sha256 first) and restarts a
  // running daemon on it.
  std::function<Status(const std::string& path, const std::string& sha256,
                       const std::string& version)>
      install;
  // The package manager that manages this install ("homebrew", "apt"), or "".
  std::function<std::string()> managed_by;
  // The private download folder, created when missing.
  std::function<Result<std::string>()> download_dir;
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};
// The process's system: libcurl, the updater's functions and the Linux installer.
SelfUpdateSystem DefaultSelfUpdateSystem();

// The interactive self-update of track from the update server at base_url.
Status CLIUpdate(std::string_view track, std::string_view base_url, const SelfUpdateSystem& sys);

}  // namespace tamblo::cli
