/*
 * Puts together the process configuration from the start-up flags, the build's constants and
 * environment variables, and publishes it as one immutable object behind an atomic pointer.
 * Initialize passes the flags and the build values to Build, which picks the endpoints by
 * environment name, derives the WebSocket URLs from the backend URL and then lays the variables
 * over the result. The pointer is stored only after Build has succeeded, so a failure leaves the
 * earlier state as it was. Get hands out shared ownership of the stored object, and String renders
 * the table that Initialize logs.
 */
#include "hub/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/text.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/logger/logger.h"
#include "platform/url/url.h"

namespace tamblo::config {
namespace {

constexpr int kOnvifRefreshIntervalSeconds = 60;

constexpr char kLocalBackendURL[] = "https://localhost:9990";
constexpr char kLocalPlatformURL[] = "https://localhost:9980";

constexpr char kSignalingPath[] = "/api/hub/connect";
constexpr char kSocketPath[] = "/api/hub/commands";

constexpr char kUpdateBaseURLVariable[] = "TAMBLO_UPDATE_BASE_URL";
constexpr char kCloudCAFileVariable[] = "TAMBLO_CLOUD_CA_FILE";
constexpr char kDiscoveryInterfacesVariable[] = "TAMBLO_DISCOVERY_INTERFACES";
constexpr char kDiscoveryDestinationVariable[] = "TAMBLO_DISCOVERY_DESTINATION";
constexpr char kAllowedHostsVariable[] = "TAMBLO_ALLOWED_HOSTS";
// In the local environment only: the core and platform API base URLs of a local cloud peer
// that does not listen on the default ports (tests run several side by side).
constexpr char kLocalBackendURLVariable[] = "TAMBLO_LOCAL_BACKEND_URL";
constexpr char kLocalPlatformURLVariable[] = "TAMBLO_LOCAL_PLATFORM_URL";

// Null until the first successful Initialize. Readers hold their own reference, so an object they
// got stays valid even if another one is stored later.
std::atomic<std::shared_ptr<const Config>> g_config;

// A token of exactly 8 characters is masked completely, because its first 8 characters would be
// the whole token; from 9 on, the prefix and "..." are shown.
std::string TokenForDisplay(const std::string& token) {
  if (token.empty()) return "(not set)";
  if (token.size() > 8) return token.substr(0, 8) + "...";
  return "***";
}

// Takes a string rather than a char because the box-drawing dash is several bytes long in UTF-8.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

}  // namespace

std::string Config::String() const {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Environment", Environment},
      {"Backend URL", BackendURL},
      {"Platform URL", PlatformURL},
      {"Proxyman Enabled", ProxymanEnabled ? "true" : "false"},
      {"Signaling URL", SignalingURL},
      {"Socket URL", SocketURL},
      {"Update Base URL", UpdateBaseURL},
      {"Onvif Refresh Interval", std::to_string(OnvifRefreshInterval)},
      {"Mixpanel Enabled", MixpanelEnabled ? "true" : "false"},
      {"Mixpanel Token", TokenForDisplay(MixpanelToken)},
      {"Mixpanel EU Residency", MixpanelEUResidency ? "true" : "false"},
  };
  // Widths and padding count bytes.
  size_t name_width = std::string_view("Setting").size();
  // Both widths start at the header labels, so the header row fits even when the values are all
  // shorter.
  size_t value_width = std::string_view("Value").size();
  // The widths must cover every text given to row, since the padding there is an unsigned
  // subtraction that would wrap for a longer one.
  for (const auto& [name, value] : rows) {
    name_width = std::max(name_width, name.size());
    value_width = std::max(value_width, value.size());
  }
  // The two extra dashes stand for the space on either side of the cell's text.
  const std::string left = Repeat("─", name_width + 2);
  const std::string right = Repeat("─", value_width + 2);
  // Pads to the column width plus one space before the border. "Environment" (11 bytes) in a
  // 22-byte column gets 22 + 1 - 11 = 12 spaces.
  auto row = [&](std::string_view name, std::string_view value) {
    std::string line = "│ ";
    line.append(name).append(name_width + 1 - name.size(), ' ');
    line.append("│ ");
    line.append(value).append(value_width + 1 - value.size(), ' ');
    line.append("│\n");
    return line;
  };

  // The line feed puts the top border on a line of its own, after the log text that comes before
  // the table.
  std::string out = "\n";
  out += "┌" + left + "┬" + right + "┐\n";
  out += row("Setting", "Value");
  out += "├" + left + "┼" + right + "┤\n";
  for (const auto& [name, value] : rows) out += row(name, value);
  out += "└" + left + "┴" + right + "┘\n";
  return out;
}

std::string CloudCAFileFromEnvironment() {
  const char* ca = std::getenv(kCloudCAFileVariable);
  return ca != nullptr ? ca : "";
}

namespace internal {

BuildDefaults FromBuildInfo() {
  return BuildDefaults{
      .environment = buildinfo::kEnvironment,
      .prod_backend_url = buildinfo::kProdBackendURL,
      .prod_platform_url = buildinfo::kProdPlatformURL,
      .dev_backend_url = buildinfo::kDevBackendURL,
      .dev_platform_url = buildinfo::kDevPlatformURL,
      .update_server_url = buildinfo::kUpdateServerURL,
      .mixpanel_token_prod = buildinfo::kMixpanelTokenProd,
      .mixpanel_token_dev = buildinfo::kMixpanelTokenDev,
      .discovery_interfaces = buildinfo::kDiscoveryInterfaces,
      .discovery_destination = buildinfo::kDiscoveryDestination,
  };
}

std::string WebSocketURL(std::string_view base_url, std::string_view path) {
  auto parsed = platform::url::Parse(base_url);
  if (!parsed || parsed->host.empty()) return "";
  return fmt::format("wss://{}{}", parsed->host, path);
}

Result<Config> Build(const Flags& flags, const BuildDefaults& build) {
  Config cfg;
  cfg.ProxymanEnabled = flags.proxyman;
  cfg.OnvifRefreshInterval = kOnvifRefreshIntervalSeconds;
  cfg.LogLevel = flags.log_level;
  cfg.LogFormat = flags.log_format;

  // The flag wins over the build's environment. The name is compared exactly, so "Prod" ends in
  // the error branch below.
  const std::string name = flags.env.empty() ? build.environment : flags.env;
  if (name == kEnvProd || name == kEnvDev) {
    const bool prod = name == kEnvProd;
    cfg.BackendURL = prod ? build.prod_backend_url : build.dev_backend_url;
    cfg.PlatformURL = prod ? build.prod_platform_url : build.dev_platform_url;
    cfg.SignalingURL = WebSocketURL(cfg.BackendURL, kSignalingPath);
    cfg.SocketURL = WebSocketURL(cfg.BackendURL, kSocketPath);
    cfg.MixpanelToken = prod ? build.mixpanel_token_prod : build.mixpanel_token_dev;
    cfg.MixpanelEnabled = true;
    cfg.MixpanelEUResidency = true;
  } else if (name == kEnvLocal) {
    cfg.BackendURL = kLocalBackendURL;
    cfg.PlatformURL = kLocalPlatformURL;
    // Has to come before the WebSocket URLs are derived, or they would still point to the default
    // port. A variable that is set but empty counts as unset.
    if (const char* url = std::getenv(kLocalBackendURLVariable); url != nullptr && *url) {
      cfg.BackendURL = url;
    }
    // The cloud's WebSockets live on the backend's host and port, also on a local peer's.
    cfg.SignalingURL = WebSocketURL(cfg.BackendURL, kSignalingPath);
    cfg.SocketURL = WebSocketURL(cfg.BackendURL, kSocketPath);
    if (const char* url = std::getenv(kLocalPlatformURLVariable); url != nullptr && *url) {
      cfg.PlatformURL = url;
    }
  } else {
    // The name stands unquoted, but its two sources are quoted, so an empty flag is visible as "".
    return errors::Errorf("unknown environment: {} (from flag={}, buildinfo={})", name,
                          text::Quote(flags.env), text::Quote(build.environment));
  }
  cfg.Environment = name;
  cfg.UpdateBaseURL = build.update_server_url;

  // Unlike the local peer's variables, this one and those below apply in every environment.
  if (const char* update = std::getenv(kUpdateBaseURLVariable); update != nullptr && *update) {
    cfg.UpdateBaseURL = update;
  }
  cfg.CloudCAFile = CloudCAFileFromEnvironment();
  cfg.DiscoveryInterfaces = build.discovery_interfaces;
  cfg.DiscoveryDestination = build.discovery_destination;
  if (const char* v = std::getenv(kDiscoveryInterfacesVariable); v != nullptr && *v) {
    cfg.DiscoveryInterfaces = v;
  }
  if (const char* v = std::getenv(kDiscoveryDestinationVariable); v != nullptr && *v) {
    cfg.DiscoveryDestination = v;
  }
  // No test for an empty value is needed here, as the loop then does not run at all.
  if (const char* v = std::getenv(kAllowedHostsVariable); v != nullptr) {
    std::string_view rest(v);
    // Takes one name per round. Without a further comma, substr(0, npos) yields the remainder and
    // rest becomes empty, which ends the loop; a trailing comma also leaves rest empty and adds no
    // name.
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string name = text::ToLower(text::TrimSpace(rest.substr(0, comma)));
      if (!name.empty()) cfg.AllowedHosts.push_back(std::move(name));
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
  }
  return cfg;
}

}  // namespace internal

Status Initialize(std::string_view env, bool proxyman, std::string_view log_level,
                  std::string_view log_format) {
  internal::Flags flags{
      .env = std::string(env),
      .proxyman = proxyman,
      .log_level = std::string(log_level),
      .log_format = std::string(log_format),
  };
  // Returns on an error, before anything is stored or logged.
  TAMBLO_ASSIGN_OR_RETURN(Config cfg, internal::Build(flags, internal::FromBuildInfo()));
  auto stored = std::make_shared<const Config>(std::move(cfg));
  // The local pointer is kept for the log line, which therefore shows the very object built by
  // this call.
  g_config.store(stored);
  logger::Info("config", "Configuration initialized with:{}", stored->String());
  return OkStatus();
}

std::shared_ptr<const Config> Get() { return g_config.load(); }

bool IsInitialized() { return g_config.load() != nullptr; }

}  // namespace tamblo::config
