// The process configuration: which cloud environment the daemon talks to and that
// environment's endpoints and analytics settings.
//
// `Initialize` runs once during start-up, before any background task, and stores one `Config`
// for the whole process; every other module reads it with `Get`. Nothing changes it afterwards,
// so readers need no lock. `Initialize` and `Get` are safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tamblo::config {

// The name of a cloud environment: "prod", "dev" or "local".
using Environment = std::string;

inline constexpr std::string_view kEnvProd = "prod";
inline constexpr std::string_view kEnvDev = "dev";
inline constexpr std::string_view kEnvLocal = "local";

struct Config {
  config::Environment Environment;   // "environment"
  bool ProxymanEnabled = false;      // "proxymanEnabled": cloud HTTP through 127.0.0.1:9090
  std::string BackendURL;            // "backendURL": core cloud API base URL
  std::string PlatformURL;           // "platformURL": platform API base URL
  std::string SignalingURL;          // "signalingURL": live-view signalling WebSocket
  std::string SocketURL;             // "socketURL": cloud command channel WebSocket
  std::string UpdateBaseURL;         // "updateBaseURL": update server base URL
  int OnvifRefreshInterval = 60;     // "onvifRefreshInterval": seconds between ONVIF refreshes
  std::string MixpanelToken;         // "mixpanelToken": analytics project token
  bool MixpanelEnabled = false;      // "mixpanelEnabled"
  bool MixpanelEUResidency = false;  // "mixpanelEUResidency"
  // A PEM file of the authorities trusted for the cloud APIs in place of the system's (a test
  // cloud's CA), from TAMBLO_CLOUD_CA_FILE; empty: the system's. Certificates are always
  // verified. Not shown by String.
  std::string CloudCAFile;
  std::string LogLevel;              // the log-level flag as given; not shown by String
  std::string LogFormat;             // the log-format flag as given; not shown by String
  // WS-Discovery: the interfaces probed from ("*": every interface that is up, loopback
  // excepted; otherwise names separated by commas, such as "lo") and where probes go (an IPv4
  // address and port, "127.0.0.1:3702" or the group "239.255.255.250:3702"). From
  // TAMBLO_DISCOVERY_INTERFACES and TAMBLO_DISCOVERY_DESTINATION, else the build's values (the
  // development build: "lo" and "127.0.0.1:3702"). Not shown by String.
  std::string DiscoveryInterfaces;
  std::string DiscoveryDestination;
  // Host names, besides this machine's own, under which the local API is reached (a name a
  // proxy or a local DNS gives it), from TAMBLO_ALLOWED_HOSTS: names separated by commas, in
  // lower case and trimmed, empty ones left out. Not shown by String.
  std::vector<std::string> AllowedHosts;

  // The settings as a two-column box-drawn table, starting with a line feed; the token is
  // shown as "(not set)", "***" (8 characters or fewer) or its first 8 characters and "...".
  std::string String() const;
};

// Builds and stores the process configuration for env (the build's environment when empty) and
// logs it. Fails, storing nothing, with "unknown environment: <name> (from flag="<env>",
// buildinfo="<build's>")" for a name other than "prod", "dev" or "local" (letter case counts).
Status Initialize(std::string_view env, bool proxyman, std::string_view log_level,
                  std::string_view log_format);

// The stored configuration, or nullptr before Initialize has succeeded.
std::shared_ptr<const Config> Get();

// True once Initialize has stored a configuration.
bool IsInitialized();

// The PEM file named by TAMBLO_CLOUD_CA_FILE, trusted for the cloud in place of the system's
// authorities; empty when the variable is not set. Also for processes that do not Initialize
// (the command line, which fetches presigned cloud addresses itself).
std::string CloudCAFileFromEnvironment();

namespace internal {

// The build-time values Initialize takes from the build; tests pass their own.
struct BuildDefaults {
  std::string environment;
  std::string prod_backend_url;
  std::string prod_platform_url;
  std::string dev_backend_url;
  std::string dev_platform_url;
  std::string update_server_url;
  std::string mixpanel_token_prod;
  std::string mixpanel_token_dev;
  std::string discovery_interfaces;
  std::string discovery_destination;
};

// The values of this executable's build.
BuildDefaults FromBuildInfo();

struct Flags {
  std::string env;
  bool proxyman = false;
  std::string log_level;
  std::string log_format;
};

// The configuration for flags and build values, with TAMBLO_UPDATE_BASE_URL and the discovery
// variables applied; what
// Initialize stores.
Result<Config> Build(const Flags& flags, const BuildDefaults& build);

// "wss://" + the host (and port) of base_url + path; empty when base_url has no host.
std::string WebSocketURL(std::string_view base_url, std::string_view path);

}  // namespace internal
}  // namespace tamblo::config
