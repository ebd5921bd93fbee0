// The states the self-updater reports in UpdateInfo::Status (updater.h), on their own so that
// the records that carry a state can name them without the updater itself.
#pragma once

#include <string_view>

namespace tamblo::updater {

// UpdateInfo::Status values, and all of them in kStatuses.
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
inline constexpr std::string_view kStatuses[] = {
    kStatusIdle,       kStatusChecking,       kStatusAvailable, kStatusUpToDate,
    kStatusError,      kStatusDownloading,    kStatusVerifying, kStatusReady,
    kStatusInstalling, kStatusRestartRequired};

}  // namespace tamblo::updater
