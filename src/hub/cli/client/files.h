// The command line's own files in the data folder.
//
//   credentials.json      the stored CLI login: {"token":"zuvi_...","email":"a@b.c"}, compact,
//                         no final line feed, mode 0600; written by `auth login`
//   discovery_cache.json  the cameras `cameras discover` found last: a JSON list with two-blank
//                         indentation, no final line feed, mode 0644
//
// Both live in the data folder (TAMBLO_DATA_DIR, WKX_HUB_DATA_DIR, else TambloHub under the
// roaming folder); TAMBLO_DAEMON_DIR moves only the daemon's lock record, which the command line
// finds through lockfile::DaemonDir. Every write goes to a temporary file in the same folder,
// created with the final mode, and is renamed over the file, so a reader never sees a
// half-written file and a token is never readable by others, not even for a moment.
//
// All functions read the environment at each call and may be used from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hub/cli/client/client.h"
#include "hub/utils/file_manager.h"

namespace tamblo::cli::client {

inline constexpr char kCredentialsFileName[] = "credentials.json";
inline constexpr char kDiscoveryCacheFileName[] = "discovery_cache.json";

struct Credentials {
  std::string Token;  // "token"
  std::string Email;  // "email"
};

// One camera of the last discovery.
struct DiscoveredCamera {
  int64_t Index = 0;     // "index": the number `cameras discover` showed
  std::string Hostname;  // "hostname"
  std::string Port;      // "port", as text
  std::string Path;      // "path"
  std::string URN;       // "urn"
  std::string MAC;       // "mac"
  std::string Name;      // "name"

  bool operator==(const DiscoveredCamera&) const = default;
};

json::Value ToJSON(const DiscoveredCamera& camera);

// The path of credentials.json (the data folder is created, mode 0755).
Result<std::string> CredentialsPath(const utils::FileManager& files);
// Stores token and email.
Status SaveCredentials(const utils::FileManager& files, std::string_view token,
                       std::string_view email);
// The stored credentials. A missing, unreadable or malformed file fails; members of another
// type than text are left empty.
Result<Credentials> LoadCredentials(const utils::FileManager& files);
// Removes the stored credentials; no file is no error.
Status DeleteCredentials(const utils::FileManager& files);
// A token loader for New giving the stored token. files must outlive the loader.
TokenLoader LoadToken(const utils::FileManager& files);

// The path of discovery_cache.json (nothing is created).
Result<std::string> DiscoveryCachePath(const utils::FileManager& files);
// Stores cameras (an empty list as "[]").
Status SaveDiscoveryCache(const utils::FileManager& files,
                          const std::vector<DiscoveredCamera>& cameras);
// The stored list; a missing or malformed file fails.
Result<std::vector<DiscoveredCamera>> LoadDiscoveryCache(const utils::FileManager& files);
// The camera selector names: a decimal number ("2", "+2", "02") picks by index, anything else
// by URN ignoring letter case. Fails with "no discovery cache — run 'tamblo cameras discover'
// first: <cause>", "no discovered camera with index <n> — ..." or "no discovered camera with
// URN <quoted> — ...".
Result<DiscoveredCamera> FindInDiscoveryCache(const utils::FileManager& files,
                                              std::string_view selector);

// Writes content to path: a temporary file beside it gets exactly mode (whatever the umask),
// the content and a sync, then it is renamed over path. On failure path is left as it was.
Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode);

}  // namespace tamblo::cli::client
