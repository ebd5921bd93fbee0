// The daemon's local HTTP API server.
//
//   auto server = api::NewServer({.cli_tokens = ..., .auths = ..., .files = file_manager,
//                                 .lock = lock.get(), .quit = [&] { tray.Quit(); }});
//   if (auto st = server->Start(); !st) { /* logged already; the daemon goes on without API */ }
//   ...
//   server->Stop();  // bounded
//
// Every request runs the global middleware: the access log; the Host check, which answers 421
// to a Host header that does not name this machine (host_policy.h) and to a request without
// one from anywhere but loopback; outside release mode the cross-origin headers for the
// development UI server's origin alone (reflected, with "Vary: Origin"; OPTIONS answers 204,
// with no allow headers for any other origin); the no-cache headers. The route table is
// routes.h: "/api/v1/health" and three auth routes are open, every other API group is behind
// the request guard (auth_middleware.h), and so are the thumbnails under "/snapshots", which
// the dashboard fetches with its token. "/ws" opens only for the dashboard's own origins. In
// release mode the embedded dashboard (ui.h) answers "/", "/assets" and every request without a
// route; otherwise, and when the build has no dashboard, requests without a route answer 404
// "404 page not found".
//
// Start binds the first free address of the bind list (release: 0.0.0.0:80, 0.0.0.0:8642,
// 0.0.0.0:0; otherwise 0.0.0.0:3001, 0.0.0.0:8642, 0.0.0.0:0), records the port in the lock
// record, writes the dashboard address to ui-url.txt in the data folder and serves on tasks of
// the platform server. Start and Stop are for the owner and not to be called concurrently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/api/collaborators.h"
#include "hub/api/hub_channel_config_controller.h"
#include "hub/api/pipeline_config_controllers.h"
#include "hub/clients/models_client.h"
#include "hub/clients/tools_client.h"
#include "hub/clients/workflow_client.h"
#include "hub/clients/workflow_configuration_client.h"
#include "hub/lockfile/lockfile.h"
#include "hub/repositories/auth_repository.h"
#include "hub/repositories/cli_token_repository.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/services/ai_workflow_service.h"
#include "hub/services/app_config_service.h"
#include "hub/services/device_service.h"
#include "hub/services/discovery/discovery.h"
#include "hub/services/entity_services.h"
#include "hub/services/hub_service.h"
#include "hub/services/hub_services.h"
#include "hub/services/pipeline_config_services.h"
#include "hub/services/result_service.h"
#include "hub/services/workflow_asset_service.h"
#include "hub/utils/file_manager.h"
#include "platform/http/files.h"

namespace tamblo::api {

// The name of the dashboard-address file in the data folder.
inline constexpr char kUIURLFileName[] = "ui-url.txt";
// The dashboard address written outside release mode (the development UI server).
inline constexpr char kDevUIURL[] = "http://localhost:5173/";

struct ServerDeps {
  // The stored CLI tokens: read by the request guard, written by the auth routes.
  std::shared_ptr<repositories::CliTokenRepository> cli_tokens;  // required
  std::shared_ptr<repositories::AuthRepository> auths;           // required
  std::shared_ptr<const utils::FileManager> files;               // required
  // Where the bound port is recorded; none when null. Must outlive Start.
  lockfile::Lock* lock = nullptr;
  // Called (once, on a task of the server) about 200 ms after a shutdown request was answered.
  std::function<void()> quit;
  // The build's mode; buildinfo::IsRelease() when unset.
  std::optional<bool> release;
  // Addresses tried in order; the list of the mode when empty. For tests.
  std::vector<std::string> bind_addresses;
  // The dashboard address written to ui-url.txt outside release mode; kDevUIURL when empty.
  // Its origin is the one cross-origin callers may use outside release mode.
  std::string dev_ui_url;
  // Names besides this machine's own that Host headers may carry (TAMBLO_ALLOWED_HOSTS).
  std::vector<std::string> allowed_hosts;
  // The dashboard served in release mode (ui.h); the one built into the executable when unset,
  // none when null. Must outlive the server.
  std::optional<const platform::http::EmbeddedFiles*> dashboard;
  // Start time of the health reply, token expiry and the lockouts of the password routes; the
  // system clock when null.
  const Clock* clock = nullptr;

  // Signs in, checks passwords and changes them for the auth routes; without it they answer
  // 500 (routes.h).
  std::shared_ptr<services::AuthService> auth_service;
  // The services behind the entity areas. An area whose required services are null keeps its
  // routes, which then answer 500 {"error": "Internal server error"} behind the guard
  // (routes.h). Devices need device_service and hub_service; hubs need hub_service.
  std::shared_ptr<services::DeviceServiceInterface> device_service;
  std::shared_ptr<services::HubServiceInterface> hub_service;
  std::shared_ptr<services::ChannelServiceInterface> channel_service;
  std::shared_ptr<services::ProfileServiceInterface> profile_service;
  std::shared_ptr<services::HubChannelServiceInterface> hub_channel_service;
  std::shared_ptr<services::HubProfileServiceInterface> hub_profile_service;
  std::shared_ptr<UserServiceInterface> user_service;
  // Reads ONVIF cameras for the devices area; without it adding an ONVIF camera answers 500.
  std::shared_ptr<OnvifServiceInterface> onvif_service;
  // Online status of ONVIF cameras; without it every device reads offline.
  std::shared_ptr<DeviceOnlineChecker> discovery;
  // The camera discovery behind GET /api/v1/onvif/discover; without it the stream holds one
  // error record.
  std::shared_ptr<discovery::DiscoveryService> discovery_service;
  // Runs the sync of POST /api/v1/sync.
  std::shared_ptr<services::SyncService> sync_service;
  // Builds and uploads the diagnostics reports of POST /api/v1/support/logs.
  std::shared_ptr<LogReportServiceInterface> log_reports;
  // Takes the usage events of POST /api/v1/analytics/events.
  std::shared_ptr<analytics::AnalyticsServiceInterface> analytics;
  // The cloud's analysis results, assets, AI models and drafting tools; each area needs its
  // own collaborator. app_config_service gives the results' time format (24-hour without it)
  // and serves the application settings and self-update of "/api/v1/config".
  std::shared_ptr<services::ResultServiceInterface> result_service;
  std::shared_ptr<services::AppConfigServiceInterface> app_config_service;
  std::shared_ptr<services::WorkflowAssetServiceInterface> asset_service;
  std::shared_ptr<clients::ModelsClientInterface> models_client;
  std::shared_ptr<clients::ToolsClientInterface> tools_client;
  // The AI workflows of "/api/v1/workflows" need all four: drafting, the platform's workflows,
  // their configurations (for the source prompts) and the hub channels that run them.
  // config_client alone serves the platform's workflow configurations of "/configurations".
  std::shared_ptr<services::AIWorkflowService> ai_workflow_service;
  std::shared_ptr<clients::WorkflowCRUDClientInterface> workflow_client;
  std::shared_ptr<clients::WorkflowConfigurationClientInterface> config_client;
  std::shared_ptr<repositories::HubChannelsRepository> hub_channels;
  // The three pipeline settings of "/config/frame-capture", "/frame-processing" and
  // "/event-recording", each needing its service and the restart hooks; "/config/all" needs the
  // three services.
  std::shared_ptr<services::FrameCaptureConfigServiceInterface> frame_capture_config_service;
  std::shared_ptr<services::FrameProcessingConfigServiceInterface> frame_processing_config_service;
  std::shared_ptr<services::EventRecordingConfigServiceInterface> event_recording_config_service;
  std::shared_ptr<PipelineRestartHooks> pipeline_restarts;
  // The per-hub-channel motion settings of "/config/hub-channels", built when the members
  // HubChannelConfigDeps requires are all set.
  HubChannelConfigDeps hub_channel_config;
  // The dashboard push hub behind "/ws"; without it "/ws" answers 500 with an empty body.
  std::shared_ptr<services::WSHub> ws_hub;
};

class Server {
 public:
  virtual ~Server() = default;
  // Binds, records the port, writes ui-url.txt and starts serving. Fails (after logging) only
  // when no address of the bind list can be bound or serving cannot start.
  virtual Status Start() = 0;
  // Stops serving; returns within a few seconds. Idempotent; the destructor stops as well.
  virtual void Stop() = 0;
  // The bound port; 0 before Start.
  virtual int port() const = 0;
};

// The server over the collaborators in deps (see ServerDeps for which are required).
std::unique_ptr<Server> NewServer(ServerDeps deps);

// The bind list of the mode.
std::vector<std::string> BindAddresses(bool release);

// One address of a network interface, as the candidate URLs need it.
struct InterfaceAddress {
  bool up = false;
  std::string ipv4;  // dotted-decimal, or empty when the address has no IPv4 form
  std::string ip;    // the address as text, IPv4 or IPv6 (an IPv4-mapped one as IPv4)
};

// "http://localhost:<port>/" followed by "http://<ip>:<port>/" for each distinct IPv4 address of
// an up interface, in the given order, leaving out loopback (127.*) and link-local (169.254.*).
std::vector<std::string> CandidateURLs(int port, const std::vector<InterfaceAddress>& addresses);

// The addresses of this machine's interfaces (empty when they cannot be listed).
std::vector<InterfaceAddress> ListInterfaceAddresses();

// Writes url + "\n" to ui-url.txt in the data folder of files (created when missing), mode 0644.
Status WriteUIURLFile(const utils::FileManager* files, const std::string& url);

}  // namespace tamblo::api
