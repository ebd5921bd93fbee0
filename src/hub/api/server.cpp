/*
 * Assembles the hub's HTTP server from the collaborators in ServerDeps and runs it. Construction
 * does all the wiring: middleware first, then the dashboard, API, snapshot and document routes,
 * all in one router handed to the platform server; no port is opened yet. Start then binds,
 * publishes the port and dashboard address, and begins serving. A single HostPolicy is shared by
 * the Host, cross-origin and push-socket checks, so they judge by the same names. The free
 * functions at the end supply bind lists, interface addresses and the address file to Start and to
 * that policy.
 */
#include "hub/api/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "hub/api/apidoc.h"
#include "hub/api/auth_middleware.h"
#include "hub/api/controllers.h"
#include "hub/api/host_policy.h"
#include "hub/api/reply.h"
#include "hub/api/routes.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/logger/logger.h"
#include "hub/ui/ui.h"
#include "platform/http/files.h"
#include "platform/http/server.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

constexpr char kTag[] = "api_server";

// One line per request: status, latency, client, method, path.
void AccessLog(http::ServerRequest& req, http::ServerResponse& resp, const http::Next& next) {
  // The steady clock is monotonic, so a change of the system time cannot give a negative or
  // inflated latency.
  auto start = std::chrono::steady_clock::now();
  next();
  auto latency = std::chrono::steady_clock::now() - start;
  // Runs after next() has returned, so the status is the final one, including a 421, 403 or 204
  // set by a later middleware that ended the request early. The latency covers everything behind
  // this middleware.
  logger::Info("http", "{} | {} | {} | {} {}", resp.status(), text::FormatDuration(latency),
               req.remote_address(), req.method(), req.path());
}

// Serves a request only when its Host header names this machine (host_policy.h), so that a
// page whose own host name resolves here (DNS rebinding) reaches nothing. A request without a
// Host header (HTTP/1.0) is served only from loopback; one with several is refused.
http::Middleware HostCheck(std::shared_ptr<const HostPolicy> policy) {
  return [policy](http::ServerRequest& req, http::ServerResponse& resp, const http::Next& next) {
    // All Host values are fetched, not just the first, because a request carrying two must be told
    // apart from a request with one.
    std::vector<std::string_view> hosts = req.headers().Values("Host");
    bool allowed = false;
    // A single Host header that is blank after trimming counts as missing, so it too depends on
    // the peer address. Two or more headers match neither branch and leave allowed false, even if
    // each value would pass alone.
    if (hosts.empty() || (hosts.size() == 1 && text::TrimSpace(hosts.front()).empty())) {
      allowed = HostPolicy::IsLoopbackPeer(req.remote_address());
    } else if (hosts.size() == 1) {
      allowed = policy->HostAllowed(hosts.front());
    }
    if (!allowed) {
      resp.Text(421, "Misdirected Request: unknown host\n");
      // Returning without next() ends the chain: no later middleware or route handler sees the
      // request.
      return;
    }
    next();
  };
}

// Outside release mode the development UI server runs on another origin: its origin alone is
// given the cross-origin headers, reflected. Every other origin gets none, so a page of another
// site can neither read a reply nor pass a preflight. The dashboard sends its token in a header,
// never a cookie, so credentials are not allowed.
http::Middleware CORSMiddleware(bool release, std::shared_ptr<const HostPolicy> policy) {
  return [release, policy](http::ServerRequest& req, http::ServerResponse& resp,
                           const http::Next& next) {
    // In release mode nothing is added and OPTIONS gets no special treatment; it goes on to the
    // routes like any other method.
    if (release) return next();
    // Added whether or not the origin is allowed, because the reply differs by Origin: a cache
    // must not hand a reply made for one origin to another.
    resp.headers().Add("Vary", "Origin");
    if (auto origin = req.headers().Find("Origin");
        origin.has_value() && policy->CrossOriginAllowed(*origin)) {
      resp.SetHeader("Access-Control-Allow-Origin", *origin);
      resp.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      resp.SetHeader("Access-Control-Allow-Headers",
                     "Content-Type, Authorization, X-Requested-With");
      // Seconds: a browser may reuse the preflight result for up to 24 hours (86400 / 3600),
      // though browsers may apply a lower cap.
      resp.SetHeader("Access-Control-Max-Age", "86400");
    }
    // Preflights end here because browsers send them without the Authorization header, so the
    // request guard further in could not accept them. A refused origin gets 204 as well, but
    // without the allow headers the browser blocks the real request.
    if (req.method() == "OPTIONS") {
      resp.SetStatus(204);
      resp.SetBody({});
      return;
    }
    next();
  };
}

// The push socket opens only for pages of the dashboard's own origins; a client that sends no
// Origin is no browser page, and its Host was checked already.
http::Middleware DashboardOrigin(std::shared_ptr<const HostPolicy> policy) {
  return [policy](http::ServerRequest& req, http::ServerResponse& resp, const http::Next& next) {
    auto origin = req.headers().Find("Origin");
    // The request's own Host is passed along so that the policy can compare the page's origin with
    // the address the client used.
    if (origin.has_value() && !policy->OriginAllowed(*origin, req.Header("Host"))) {
      logger::Error("ws_hub", "Failed to upgrade WebSocket connection: {}",
                    "request origin not allowed");
      resp.Text(403, "Forbidden\n");
      return;
    }
    next();
  };
}

// The headers are set before next(), so they are already in place when the handler writes its
// reply.
void NoCache(http::ServerRequest&, http::ServerResponse& resp, const http::Next& next) {
  SetNoCacheHeaders(resp);
  next();
}

// Owns the router, the platform server and the collaborators for the server's whole life. Members
// are initialised in declaration order and depend on it: release_ and clock_ read deps_, and
// hosts_ reads both deps_ and release_. Reordering the fields would make an initialiser read a
// member that does not exist yet.
class ServerImpl final : public Server {
 public:
  // BuildRoutes must come before the http::Server is made, so that the router it is given already
  // holds every route and middleware.
  explicit ServerImpl(ServerDeps deps)
      : deps_(std::move(deps)),
        release_(deps_.release.value_or(buildinfo::IsRelease())),
        clock_(deps_.clock != nullptr ? *deps_.clock : SystemClock()),
        hosts_(std::make_shared<HostPolicy>(HostPolicyOptions{
            .extra_names = deps_.allowed_hosts,
            .dev_ui_url = release_ ? "" : (deps_.dev_ui_url.empty() ? kDevUIURL : deps_.dev_ui_url),
            .list_addresses = [] {
              // Lists the interfaces anew on each call instead of keeping a copy. Addresses of
              // interfaces that are down, and entries that could not be turned into text, are left
              // out.
              std::vector<std::string> out;
              for (const InterfaceAddress& a : ListInterfaceAddresses()) {
                if (a.up && !a.ip.empty()) out.push_back(a.ip);
              }
              return out;
            }})) {
    BuildRoutes();
    http::ServerOptions options;
    options.on_error = [](const Error& err) { logger::Error(kTag, "HTTP server error: {}", err); };
    server_ = std::make_unique<http::Server>(router_, std::move(options));
  }

  ~ServerImpl() override { Stop(); }

  Status Start() override {
    logger::Info(kTag, "Starting API server (bind=0.0.0.0, ports=80->8642->random)");
    std::vector<std::string> addresses =
        deps_.bind_addresses.empty() ? BindAddresses(release_) : deps_.bind_addresses;
    // The callback logs a failed address as a warning, since a later one may still succeed; only a
    // failure of the whole list ends Start with an error.
    auto bound = server_->Listen(addresses, [](const std::string& address, const Error& err) {
      logger::Warning(kTag, "Failed to bind {}: {}", address, err);
    });
    if (!bound) {
      logger::Error(kTag, "Failed to bind any port (80->8642->random): {}", bound.error());
      return bound.error();
    }
    // Taken from the bound socket, not from the list: with an entry ending in ":0" the system
    // picks the port, so the number is known only now. The lock record and the URLs below depend
    // on it.
    port_ = bound->port;

    if (deps_.lock != nullptr) {
      // A failed write here, like one of ui-url.txt below, is only a warning: the server can still
      // serve without it.
      if (auto st = deps_.lock->SetPort(port_); !st) {
        logger::Warning(kTag, "Failed to record port in lock file: {}", st.error());
      }
    }
    std::vector<std::string> urls = CandidateURLs(port_, ListInterfaceAddresses());
    for (const std::string& url : urls) logger::Info(kTag, "UI available at {}", url);
    // front() needs a non-empty list; CandidateURLs guarantees one by putting the localhost URL
    // first, even when no interface is found.
    std::string ui_url = urls.front();
    // Here the dashboard is served by the development UI server, so the recorded address is that
    // server's and does not contain port_.
    if (!release_) {
      ui_url = deps_.dev_ui_url.empty() ? kDevUIURL : deps_.dev_ui_url;
      logger::Info(kTag, "Debug mode: dashboard at {} (Vite dev server)", ui_url);
    }
    if (auto st = WriteUIURLFile(deps_.files.get(), ui_url); !st) {
      logger::Warning(kTag, "Failed to write ui-url.txt: {}", st.error());
    }
    if (ui::SwaggerPage() != nullptr) {
      logger::Info(
          kTag, "Swagger documentation available at http://localhost:{}/swagger/index.html", port_);
    }

    if (auto st = server_->Start(); !st) {
      logger::Error(kTag, "HTTP server stopped unexpectedly: {}", st.error());
      return st;
    }
    return {};
  }

  void Stop() override { server_->Stop(); }

  int port() const override { return port_; }

 private:
  void BuildRoutes() {
    // Order matters. The access log is outermost, so refused requests are logged too. The Host
    // check precedes the cross-origin step, so a preflight with an unknown Host gets 421 and not
    // 204. NoCache comes last, so replies that end earlier do not pass through it.
    router_.Use(AccessLog);
    router_.Use(HostCheck(hosts_));
    router_.Use(CORSMiddleware(release_, hosts_));
    router_.Use(NoCache);
    if (release_) {
      // An optional holding a null pointer still has a value, so value_or keeps that null and
      // falls back to the built-in dashboard only when the optional is unset.
      const http::EmbeddedFiles* dashboard = deps_.dashboard.value_or(ui::BuiltInDashboard());
      if (auto st = ui::RegisterRoutes(&router_, dashboard); !st) {
        // Logged only; the API routes below are registered all the same.
        logger::Error(kTag, "embedded UI unavailable: {}", st.error());
      }
    } else {
      logger::Info(kTag,
                   "Debug mode: embedded UI disabled, use Vite dev server (npm run dev in ui/)");
    }

    // &clock_ is the address of the clock the reference is bound to, so token expiry follows the
    // same clock as the health reply and the login throttle.
    AuthGuardDeps guard{.cli_tokens = deps_.cli_tokens,
                        .auths = deps_.auths,
                        .files = deps_.files,
                        .clock = &clock_};
    const http::Middleware auth = AuthMiddleware(guard);
    RegisterRoutes(router_, auth, BuildControllers(), DashboardOrigin(hosts_));
    // Takes the same guard as the API and runs before the Err() check below, so a refused snapshot
    // route is reported there as well.
    ServeSnapshots(auth);
    // The API document of the route table, rendered on each request.
    RegisterDocumentRoutes(
        router_,
        [routes = DocumentedRoutes()]() -> Result<std::string> {
          return json::Marshal(BuildDocument(DefaultDocumentInfo(), routes));
        },
        ui::SwaggerPage());
    // The route table is fixed in routes.cpp, so a refused registration is a programming error.
    if (auto st = router_.Err(); !st) {
      logger::Error(kTag, "route registration failed: {}", st.error());
    }
  }

  // The thumbnails under "/snapshots", behind the request guard like the API: they show what
  // the cameras see. Only files below the snapshots folder are served (files.h). A missing one
  // stays 404 with an empty body outside release mode; in release mode the no-route handler
  // answers it.
  void ServeSnapshots(const http::Middleware& guard) {
    // Without a file manager, or without a resolvable folder, no "/snapshots" route is registered
    // and such requests are handled as having no route.
    if (deps_.files == nullptr) return;
    auto dir = deps_.files->GetSnapshotsPath("");
    if (!dir) return;
    http::FileServerOptions options;
    if (release_) {
      // The closure is kept by router_, a member of this object, so the captured this must stay at
      // one address; the server is therefore created once on the heap and never moved.
      options.not_found = [this](http::ServerRequest& req, http::ServerResponse& resp) {
        router_.ServeNoRouteHandler(req, resp);
      };
    }
    router_.Files("/snapshots", http::FileServer(*dir, std::move(options)), {guard});
    logger::Info(kTag, "Serving snapshots from {}", *dir);
  }

  // One controller per area whose services are there.
  RouteControllers BuildControllers() const {
    // Pointers left null here do not remove routes; RegisterRoutes still receives the whole set.
    // Each condition below names what a controller cannot work without, while collaborators passed
    // along untested may be null.
    RouteControllers c;
    c.health = std::make_shared<HealthController>(clock_);
    c.system = std::make_shared<SystemController>(deps_.quit);
    if (deps_.auth_service) {
      // The throttle is created once per server, not per request, so failed sign-ins add up across
      // requests.
      c.auth = std::make_shared<AuthController>(deps_.auth_service, deps_.cli_tokens,
                                                std::make_shared<LoginThrottle>(clock_));
    }
    if (deps_.user_service) c.user = std::make_shared<UserController>(deps_.user_service);
    // Both services are required, while onvif_service and discovery are optional. With hub_service
    // alone, the hubs area below is built and this one is not.
    if (deps_.device_service && deps_.hub_service) {
      c.devices = std::make_shared<DevicesController>(deps_.device_service, deps_.hub_service,
                                                      deps_.onvif_service, deps_.discovery);
    }
    if (deps_.channel_service) {
      c.channels = std::make_shared<ChannelsController>(deps_.channel_service);
    }
    if (deps_.hub_service) {
      c.hubs = std::make_shared<HubsController>(deps_.hub_service, deps_.discovery);
    }
    if (deps_.hub_channel_service) {
      c.hub_channels = std::make_shared<HubChannelsController>(deps_.hub_channel_service);
    }
    if (deps_.hub_profile_service) {
      c.hub_profiles = std::make_shared<HubProfilesController>(deps_.hub_profile_service);
    }
    if (deps_.sync_service) c.sync = std::make_shared<SyncController>(deps_.sync_service);
    if (deps_.log_reports) c.support = std::make_shared<SupportController>(deps_.log_reports);
    if (deps_.analytics) c.analytics = std::make_shared<AnalyticsController>(deps_.analytics);
    if (deps_.result_service) {
      c.results =
          std::make_shared<ResultController>(deps_.result_service, deps_.app_config_service);
    }
    if (deps_.asset_service) c.assets = std::make_shared<AssetController>(deps_.asset_service);
    if (deps_.models_client) c.models = std::make_shared<ModelsController>(deps_.models_client);
    if (deps_.tools_client) c.tools = std::make_shared<ToolsController>(deps_.tools_client);
    // Built unconditionally, even when both collaborators are null.
    c.onvif = std::make_shared<OnvifController>(deps_.discovery_service, deps_.analytics);
    if (deps_.ai_workflow_service && deps_.workflow_client && deps_.config_client &&
        deps_.hub_channels) {
      c.workflows =
          std::make_shared<WorkflowController>(deps_.ai_workflow_service, deps_.workflow_client,
                                               deps_.config_client, deps_.hub_channels);
    }
    if (deps_.config_client) {
      c.configurations = std::make_shared<WorkflowConfigurationController>(deps_.config_client);
    }
    if (deps_.asset_service) {
      c.analyze = std::make_shared<WorkflowAnalyzeController>(deps_.asset_service);
    }
    // Each setting needs its own service as well as the hooks: with the hooks and only
    // frame_capture_config_service, just the first of these three controllers is built.
    if (deps_.pipeline_restarts) {
      if (deps_.frame_capture_config_service) {
        c.frame_capture_config = std::make_shared<FrameCaptureConfigController>(
            deps_.frame_capture_config_service, deps_.pipeline_restarts);
      }
      if (deps_.frame_processing_config_service) {
        c.frame_processing_config = std::make_shared<FrameProcessingConfigController>(
            deps_.frame_processing_config_service, deps_.pipeline_restarts);
      }
      if (deps_.event_recording_config_service) {
        c.event_recording_config = std::make_shared<EventRecordingConfigController>(
            deps_.event_recording_config_service, deps_.pipeline_restarts);
      }
    }
    // Independent of pipeline_restarts: with all three services but no hooks, this controller
    // exists while the three above do not.
    if (deps_.frame_capture_config_service && deps_.frame_processing_config_service &&
        deps_.event_recording_config_service) {
      c.pipeline_configs = std::make_shared<PipelineConfigsController>(
          deps_.frame_capture_config_service, deps_.frame_processing_config_service,
          deps_.event_recording_config_service);
    }
    if (const HubChannelConfigDeps& motion = deps_.hub_channel_config;
        motion.hub_channels && motion.configs && motion.hub_channel_service) {
      c.hub_channel_configs = std::make_shared<HubChannelConfigController>(motion);
    }
    if (deps_.app_config_service) {
      c.app_config = std::make_shared<AppConfigController>(deps_.app_config_service);
    }
    c.ws_hub = deps_.ws_hub;
    if (deps_.profile_service) {
      c.profiles = std::make_shared<ProfilesController>(deps_.profile_service);
    }
    return c;
  }

  // Holds shared ownership of the services for the server's life. Declared first because the
  // members below are initialised from it.
  const ServerDeps deps_;
  const bool release_;
  // Only a reference: a clock passed in deps must outlive the server.
  const Clock& clock_;
  // The Host and Origin values served; shared with the middleware.
  const std::shared_ptr<const HostPolicy> hosts_;
  // The routes own the controllers; destroyed after server_, so no request can still reach one.
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  // Set once Listen succeeds; stays 0 when no address could be bound.
  int port_ = 0;
};

}  // namespace

std::vector<std::string> BindAddresses(bool release) {
  return {release ? "0.0.0.0:80" : "0.0.0.0:3001", "0.0.0.0:8642", "0.0.0.0:0"};
}

// Example: for port 8642 with a loopback address, one LAN address listed twice and a link-local
// address, the result has two URLs, localhost and the LAN one.
std::vector<std::string> CandidateURLs(int port, const std::vector<InterfaceAddress>& addresses) {
  std::vector<std::string> urls{fmt::format("http://localhost:{}/", port)};
  std::set<std::string> seen;
  for (const InterfaceAddress& a : addresses) {
    if (!a.up || a.ipv4.empty()) continue;
    if (a.ipv4.starts_with("127.") || a.ipv4.starts_with("169.254.")) continue;
    // insert().second is false for an address already seen. The set only tests membership; the
    // order comes from the input.
    if (!seen.insert(a.ipv4).second) continue;
    urls.push_back(fmt::format("http://{}:{}/", a.ipv4, port));
  }
  return urls;
}

// Gives one entry per address, not per interface, so an interface with an IPv4 and an IPv6 address
// appears twice. Interfaces that are down are included with up false; callers filter them.
std::vector<InterfaceAddress> ListInterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs reports interfaces without an address with a null ifa_addr, which must be skipped
    // before the family is read.
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.up = (it->ifa_flags & IFF_UP) != 0;
    in_addr v4{};
    bool has_v4 = false;
    if (it->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
      has_v4 = true;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        // An IPv4-mapped IPv6 address keeps the IPv4 address in the last 4 of its 16 bytes,
        // already in the network order inet_ntop expects. memcpy avoids any alignment or aliasing
        // assumption.
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        has_v4 = true;
      }
    } else {
      continue;  // link-layer entries
    }
    if (has_v4) {
      // INET_ADDRSTRLEN is 16: up to 15 characters for four three-digit groups and three dots,
      // plus the terminating zero.
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) a.ipv4 = text;
      a.ip = a.ipv4;
    } else {
      char text[INET6_ADDRSTRLEN] = {};
      // Only a true IPv6 entry gets here, so the cast matches the family. The text carries no
      // interface scope, even for a link-local address, and ipv4 stays empty, which keeps the
      // entry out of CandidateURLs.
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (::inet_ntop(AF_INET6, &v6, text, sizeof text) != nullptr) a.ip = text;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

Status WriteUIURLFile(const utils::FileManager* files, const std::string& url) {
  if (files == nullptr) return errors::New("file manager is nil");
  TAMBLO_ASSIGN_OR_RETURN(std::string dir, files->GetBasePath(utils::kPathTypeData));
  TAMBLO_RETURN_IF_ERROR(files->EnsureDirectoryExists(dir));
  std::string path = (std::filesystem::path(dir) / kUIURLFileName).string();
  // O_TRUNC empties an existing file, so a shorter URL leaves no tail of a longer one. O_CLOEXEC
  // keeps the descriptor out of programs the daemon starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Errorf("open {}: {}", path, std::strerror(errno));
  std::string line = url + "\n";
  Status result;
  // The mode given to open is reduced by the umask and ignored for a file that already exists;
  // with umask 077 a new file would get 0600. fchmod sets 0644 in both cases.
  if (::fchmod(fd, 0644) != 0) {
    // A short write counts as a failure too, since a truncated URL would be useless to a reader.
    result = errors::Errorf("chmod {}: {}", path, std::strerror(errno));
  } else if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    result = errors::Errorf("write {}: {}", path, std::strerror(errno));
  }
  // close comes first in the condition, so the descriptor is released on every path. Its error is
  // reported only if result is still a success; an earlier chmod or write error is kept.
  if (::close(fd) != 0 && result)
    result = errors::Errorf("close {}: {}", path, std::strerror(errno));
  return result;
}

std::unique_ptr<Server> NewServer(ServerDeps deps) {
  return std::make_unique<ServerImpl>(std::move(deps));
}

}  // namespace tamblo::api
