/*
 * Decides which update channel this build follows and which package manager, if any, looks after
 * the installation. Channel names pass through NormalizeChannel, so aliases compare equal before a
 * requested name is matched against the build's own. ManagedBy combines a test of the executable's
 * path with a search of dpkg's file lists. The variants that take their inputs as parameters hold
 * the logic; the others feed them the build setting, the environment or /proc.
 */
#include "hub/services/updater/channel.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/text.h"
#include "hub/buildinfo/buildinfo.h"

namespace tamblo::updater {

const Error ErrUnknownUpdateChannel = errors::New("unknown update channel");

Result<std::string> NormalizeChannel(std::string_view name) {
  const std::string n = text::ToLower(text::TrimSpace(name));
  if (n == kChannelStable || n == "production") return std::string(kChannelStable);
  if (n == "dev" || n == kChannelDevelopment) return std::string(kChannelDevelopment);
  if (n == kChannelInternal) return std::string(kChannelInternal);
  // Quotes the name as it was given, not the trimmed lower-case form.
  return errors::Errorf("{} {}", ErrUnknownUpdateChannel, text::Quote(name));
}

std::string BuildChannelOf(std::string_view configured) {
  auto channel = NormalizeChannel(configured);
  return channel ? *channel : std::string(kChannelStable);
}

std::string BuildChannel() { return BuildChannelOf(buildinfo::kUpdateChannel); }

Result<std::string> NormalizeAvailableChannelOf(std::string_view name,
                                                std::string_view configured) {
  auto channel = NormalizeChannel(name);
  // Both sides are canonical: "Development" is accepted by a build configured as "dev", while
  // "stable" is refused there although it is a channel.
  if (!channel || *channel != BuildChannelOf(configured)) {
    return errors::Errorf("{} {}", ErrUnknownUpdateChannel, text::Quote(name));
  }
  return channel;
}

Result<std::string> NormalizeAvailableChannel(std::string_view name) {
  return NormalizeAvailableChannelOf(name, buildinfo::kUpdateChannel);
}

std::vector<std::string> AvailableChannels() { return {BuildChannel()}; }

bool IsHomebrewPath(std::string_view executable, std::string_view homebrew_prefix) {
  std::string exe(executable);
  std::replace(exe.begin(), exe.end(), '\\', '/');
  if (exe.find("/Cellar/") != std::string::npos) return true;
  if (homebrew_prefix.empty()) return false;
  std::string prefix(homebrew_prefix);
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The added slash keeps the match to whole folder names: "/opt/homebrew" does not cover
  // "/opt/homebrew2/bin/hub".
  return exe == prefix || exe.starts_with(prefix + "/");
}

bool IsHomebrewInstall() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return false;
  const char* prefix = std::getenv("HOMEBREW_PREFIX");
  return IsHomebrewPath(exe.string(), prefix == nullptr ? "" : prefix);
}

bool IsDpkgOwnedPath(const std::filesystem::path& executable,
                     const std::filesystem::path& info_dir) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(executable, ec);
  if (ec) resolved = executable;
  // Lists hold every file of every package: only lines ending in the executable's own name are
  // worth a path comparison.
  const std::string suffix = "/" + executable.filename().string();
  // A missing or unreadable folder sets ec, so the loop does not run and the answer is false.
  for (std::filesystem::directory_iterator it(info_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".list") continue;
    std::ifstream list(it->path());
    for (std::string line; std::getline(list, line);) {
      if (!line.ends_with(suffix)) continue;
      if (line == executable.string() || line == resolved.string()) return true;
      std::error_code line_ec;
      // Resolves the listed path too: where /bin links to /usr/bin, a list may say "/bin/hub" for
      // an executable at "/usr/bin/hub".
      if (std::filesystem::weakly_canonical(line, line_ec) == resolved && !line_ec) return true;
    }
  }
  return false;
}

std::string ManagedBy(const std::filesystem::path& dpkg_info_dir) {
  // Homebrew is checked first, so the dpkg lists are read only when it does not apply.
  if (IsHomebrewInstall()) return std::string(kManagedByHomebrew);
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && IsDpkgOwnedPath(exe, dpkg_info_dir)) return std::string(kManagedByApt);
  return "";
}

}  // namespace tamblo::updater
