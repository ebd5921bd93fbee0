// The self-updater as the application and its schedulers see it.
//
// Implementations are safe to use from any thread.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tamblo::updater {

// UpdateInfo::Status values.
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusChecking = "checking";
inline constexpr std::string_view kStatusAvailable = "available";
inline constexpr std::string_view kStatusUpToDate = "up_to_date";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusDownloading = "downloading";
inline constexpr std::string_view kStatusVerifying = "verifying";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusInstalling = "installing";
inline constexpr std::string_view kStatusRestartRequired = "restart_required";

// The updater's state, also pushed to the dashboard as "updateStatus".
struct UpdateInfo {
  std::string Status;
  std::string CurrentVersion;
  std::string NewVersion;  // omitted from JSON when empty, as are the other optional fields
  std::string Channel;
  std::string ReleasedAt;
  std::string Error;
  int Progress = 0;       // whole percent of a download
  std::string ManagedBy;  // the package manager that manages the install, if any
};

// {"status", "currentVersion", "newVersion"?, "channel", "releasedAt"?, "error"?, "progress"?,
// "managedBy"?} in this order.
inline nlohmann::ordered_json ToJSON(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["status"] = info.Status;
  j["currentVersion"] = info.CurrentVersion;
  if (!info.NewVersion.empty()) j["newVersion"] = info.NewVersion;
  j["channel"] = info.Channel;
  if (!info.ReleasedAt.empty()) j["releasedAt"] = info.ReleasedAt;
  if (!info.Error.empty()) j["error"] = info.Error;
  if (info.Progress != 0) j["progress"] = info.Progress;
  if (!info.ManagedBy.empty()) j["managedBy"] = info.ManagedBy;
  return j;
}

// Receives every change of the updater's state.
using StatusBroadcaster = std::function<void(const UpdateInfo&)>;

class UpdaterService {
 public:
  virtual ~UpdaterService() = default;

  // A copy of the current state.
  virtual UpdateInfo GetStatus() const = 0;
  // Fetches the manifest of channel (empty: the build's channel).
  virtual Result<UpdateInfo> CheckForUpdate(const Context& ctx, const std::string& channel) = 0;
  // Downloads and verifies the artifact of the last checked manifest.
  virtual Status Download(const Context& ctx) = 0;
  // Installs the downloaded artifact.
  virtual Status Install(const Context& ctx) = 0;
  virtual void SetBroadcaster(StatusBroadcaster broadcaster) = 0;
  // One check-and-download in a task of the updater's own.
  virtual void StartBackgroundCheck() = 0;
};

}  // namespace tamblo::updater
