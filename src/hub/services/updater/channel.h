// Update channels and how this installation is managed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tamblo::updater {

// "unknown update channel", compared by identity.
extern const Error ErrUnknownUpdateChannel;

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

}  // namespace tamblo::updater
