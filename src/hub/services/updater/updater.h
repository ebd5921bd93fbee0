// The self-updater as the application and its schedulers see it.
//
// Implementations are safe to use from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/services/updater/installer.h"
#include "hub/services/updater/status.h"
#include "platform/httpclient/client.h"
#include "platform/httpclient/stream.h"

namespace tamblo::updater {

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

// One build offered for one platform.
struct PlatformArtifact {
  std::string Filename;  // "filename"
  std::string URL;       // "url": absolute, or relative to the update base URL
  std::string SHA256;    // "sha256": 64 lower-case hex digits
};

// The update server's description of the newest build of a channel.
struct Manifest {
  std::string Version;     // "version": semantic version without a leading "v"
  std::string Channel;     // "channel"
  std::string ReleasedAt;  // "released_at": copied into UpdateInfo unchanged
  std::string CommitSHA;   // "commit_sha"
  std::map<std::string, PlatformArtifact> Platforms;  // "platforms", by buildinfo::PlatformKey

  // The artifact under this build's platform key, or "no artifact for platform <key> in
  // manifest".
  Result<PlatformArtifact> ArtifactForCurrentPlatform() const;
};

// Decodes a manifest from its JSON text; members it does not know are ignored, a member of the
// wrong kind fails.
Result<Manifest> ParseManifest(std::string_view body);

// "this install is managed by Homebrew; ..." and "this install is managed by apt; ...",
// compared by identity.
extern const Error ErrHomebrewManaged;
extern const Error ErrAptManaged;
// The error of an install that managed_by ("apt", else Homebrew) manages.
const Error& ManagedError(std::string_view managed_by);

// The limits of the manifest request and of the whole artifact transfer.
inline constexpr std::chrono::seconds kManifestTimeout{30};
inline constexpr std::chrono::seconds kDownloadTimeout{600};
// A plain-HTTP manifest or artifact URL outside the local environment, compared by identity.
extern const Error ErrInsecureURL;

// An HTTP client with the limits of one kind of request: the manifest client allows 30 s, the
// download client 600 s. Both verify certificates against ca_file when given (a test cloud's
// authority), else the system's.
struct HTTPClient {
  std::shared_ptr<platform::http::Client> client;
  std::chrono::milliseconds timeout{0};
  std::string ca_file;
};
// The manifest client: 30 s, trusting ca_file.
HTTPClient DefaultHTTPClient(std::string ca_file = {});

// "<base>/updates/<channel>/latest/manifest.json", the base URL as given.
std::string ManifestURL(std::string_view base_url, std::string_view channel);
// GETs the manifest at url with "Cache-Control: no-cache" and decodes it, within the client's
// time-out and while ctx lasts.
Result<Manifest> FetchManifest(const HTTPClient& client, const std::string& url,
                               const Context& ctx = Context::Background());
// Joins every relative artifact URL (one not beginning with "http") to base_url with one "/".
void ResolveRelativeArtifactURLs(Manifest& manifest, std::string_view base_url);
// The SHA-256 of data as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view data);
// Succeeds when the SHA-256 of the file at path, as 64 lower-case hex digits, is expected.
Status VerifySHA256(const std::string& path, std::string_view expected);
// Semantic-version order of a and b: negative, zero or positive.
int CompareVersions(std::string_view a, std::string_view b);
// False when the manifest's commit ID equals the build's (both non-empty after trimming);
// otherwise true exactly when the manifest's version is greater than current_version.
bool IsUpdateAvailable(const Manifest& manifest, std::string_view current_version,
                       std::string_view current_commit);
// Fails with ErrInsecureURL when url is not https and environment is not "local".
Status RequireSecureURL(std::string_view url, std::string_view environment);
// text with the temporary folder replaced by "$TMPDIR" and then the home folder by "~" (each
// without trailing separators; an empty folder replaces nothing), cut to 200 characters.
std::string RedactLocalPaths(std::string text, std::string_view temp_dir,
                             std::string_view home_dir);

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

// The self-updater of the daemon, with the analytics sink its usage events go to.
class Updater : public UpdaterService {
 public:
  virtual void SetAnalytics(std::shared_ptr<analytics::AnalyticsServiceInterface> sink) = 0;
  // Download, then Install when it succeeded.
  virtual Status DownloadAndInstall(const Context& ctx) = 0;
  // CheckForUpdate of the build's channel; when it finds an update and no package manager
  // manages the install, Download.
  virtual Status CheckAndDownload(const Context& ctx) = 0;
};

struct UpdaterOptions {
  std::string update_base_url;  // the configuration's update base URL
  std::string environment;      // "local" allows plain-HTTP URLs
  std::string version;          // the build's; empty: a development build that never updates
  std::string commit_sha;       // the build's
  std::shared_ptr<Installer> installer;
  StatusBroadcaster broadcaster;  // may be empty
  std::string ca_file;            // trusted by both HTTP clients in place of the system's
  // Where the private download folder is made; empty: the system's temporary folder.
  std::filesystem::path temp_dir;
  // The home folder redacted from failure messages; empty: HOME.
  std::string home_dir;
  // "homebrew", "apt" or "" (not managed); nullopt: detected from the running executable.
  std::optional<std::string> managed_by;
  // The manifest client; empty: DefaultHTTPClient(ca_file).
  HTTPClient manifest_client;
  // The download client; nullptr: a streaming client trusting ca_file, limited to 600 s.
  std::shared_ptr<platform::http::StreamClient> download_client;
};

// The service with status "idle" on the build's version, ManagedBy set when managed.
std::shared_ptr<Updater> NewUpdaterService(UpdaterOptions options);

}  // namespace tamblo::updater
