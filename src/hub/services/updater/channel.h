// Update channels and how this installation is managed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tamblo::updater {

// "unknown update channel", compared by identity.
extern const Error ErrUnknownUpdateChannel;

// The canonical update channels.
inline constexpr std::string_view kChannelStable = "stable";
inline constexpr std::string_view kChannelDevelopment = "development";
inline constexpr std::string_view kChannelInternal = "internal";
inline constexpr std::string_view kChannels[] = {kChannelStable, kChannelDevelopment,
                                                 kChannelInternal};

// The canonical channel of a name, trimmed and lower-cased: "stable" and "production" give
// "stable", "dev" and "development" give "development", "internal" gives "internal"; any other
// name fails with ErrUnknownUpdateChannel followed by the name in quotes.
Result<std::string> NormalizeChannel(std::string_view name);

// The canonical channel of this build's update channel, or "stable" when that is no channel.
std::string BuildChannel();
// The canonical channel of name when it is the build's channel; any other name, a channel or
// not, fails with ErrUnknownUpdateChannel followed by the name in quotes.
Result<std::string> NormalizeAvailableChannel(std::string_view name);
// The channels this build may follow: the build's channel alone.
std::vector<std::string> AvailableChannels();
// The same decisions for a given build channel (as configured, not yet canonical).
std::string BuildChannelOf(std::string_view configured);
Result<std::string> NormalizeAvailableChannelOf(std::string_view name, std::string_view configured);

// True when the running executable lies in a Homebrew cellar ("/Cellar/" in its resolved path)
// or under HOMEBREW_PREFIX.
bool IsHomebrewInstall();
// The same decision for a given executable path and prefix (empty: unset).
bool IsHomebrewPath(std::string_view executable, std::string_view homebrew_prefix);

// The folder of dpkg's file lists on this system.
inline constexpr std::string_view kDpkgInfoDir = "/var/lib/dpkg/info";
// True when one of the file lists of dpkg in info_dir ("*.list", one path a line) names
// executable, as it stands or once symbolic links are resolved.
bool IsDpkgOwnedPath(const std::filesystem::path& executable,
                     const std::filesystem::path& info_dir);
// The package managers ManagedBy names.
inline constexpr std::string_view kManagedByHomebrew = "homebrew";
inline constexpr std::string_view kManagedByApt = "apt";
inline constexpr std::string_view kManagers[] = {kManagedByHomebrew, kManagedByApt};

// The package manager that manages the running executable: "homebrew", "apt" (owned by dpkg
// after the lists in dpkg_info_dir) or "" for a self-managed install.
std::string ManagedBy(const std::filesystem::path& dpkg_info_dir = kDpkgInfoDir);

}  // namespace tamblo::updater
