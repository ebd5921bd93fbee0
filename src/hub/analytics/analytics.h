// Product analytics: the one in-process front for usage events.
//
// Callers hand the service an event name and properties and return at once; a single sender
// task delivers the queued events in order through the event client, each within 10 s. A full
// queue (512 jobs) or a failed send loses the event with a debug line; nothing is retried or
// stored. Without a project token, or with analytics disabled for the environment, no sender
// exists and the calls only keep the IDs and super properties up to date. The user's opt-out
// (SetEnabled(false)) stops queueing and makes the sender drop jobs already queued.
//
// Every operation may be called from any task; none waits on the network or fails.
//
//   auto analytics = analytics::NewAnalyticsService(options, device_id, user_id, opted_out,
//   supers); analytics->Track(ctx, analytics::events::kAppStarted, {{"port", 8080}});
//   ...
//   analytics->Close(std::chrono::seconds(3));
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "hub/analytics/event_client.h"
#include "platform/httpclient/client.h"

namespace tamblo::analytics {

class AnalyticsServiceInterface {
 public:
  virtual ~AnalyticsServiceInterface() = default;

  // Sets the user ID, then sets user_properties on that user's profile (see SetUserProperties).
  virtual void Identify(const Context& ctx, const std::string& user_id,
                        const Properties& user_properties) = 0;
  // Forgets the user ID: later events are attributed to the device ID.
  virtual void Reset() = 0;
  // Switches sending on or off at run time (the user's opt-out is !enabled).
  virtual void SetEnabled(bool enabled) = 0;
  // Sets one property added to every later event.
  virtual void SetSuperProperty(const std::string& name, nlohmann::json value) = 0;
  // Queues a profile update for the current user; nothing without a user ID or properties.
  virtual void SetUserProperties(const Context& ctx, const Properties& properties) = 0;
  // Queues the event with the super properties, then properties, then "source" from ctx (see
  // SourceFromContext), "$device_id" and "$user_id" when set, "time" and "$insert_id".
  virtual void Track(const Context& ctx, std::string_view event, const Properties& properties) = 0;
};

class AnalyticsService : public AnalyticsServiceInterface {
 public:
  // Stops accepting events and waits up to timeout for the queued ones to be sent; on time-out
  // the sender goes on in the background until the service is destroyed. Later calls return at
  // once. Destroying the service without Close abandons queued events and aborts a send.
  virtual void Close(std::chrono::nanoseconds timeout) = 0;
};

struct AnalyticsOptions {
  std::string token;          // project token; empty: no sender
  bool enabled = false;       // analytics on for the environment; false: no sender
  bool eu_residency = false;  // send to the EU ingestion host
  // Replaces the ingestion base URL chosen by eu_residency (tests point it at 127.0.0.1).
  std::string api_url;
  // The HTTP client the Mixpanel client sends through; null: a new one.
  std::shared_ptr<platform::http::Client> http;
  // Replaces the Mixpanel client altogether (tests); still used only when token and enabled
  // allow a sender.
  std::shared_ptr<EventClient> event_client;
};

// Builds the service and, when token and enabled allow it, starts its sender.
std::shared_ptr<AnalyticsService> NewAnalyticsService(const AnalyticsOptions& options,
                                                      std::string device_id, std::string user_id,
                                                      bool opted_out, Properties super_properties);

// Event sources, carried by request contexts under "analytics.source".
inline constexpr std::string_view kSourceHub = "hub";  // everything not from a client
inline constexpr std::string_view kSourceUI = "ui";    // dashboard requests
inline constexpr std::string_view kSourceCLI = "cli";  // command-line requests

// The event source stored in ctx, or "hub" when it holds none (or an empty one).
std::string SourceFromContext(const Context& ctx);
// A child of ctx carrying source.
Context WithSource(const Context& ctx, std::string source);

// The only event names the dashboard and the command line may report.
inline constexpr std::array<std::string_view, 6> AllowedClientEvents = {
    "page_viewed",
    "recording_played",
    "add_camera_wizard_opened",
    "add_camera_wizard_step",
    "add_camera_wizard_closed",
    "cli_command",
};

// Property names a reported event may not carry, because the hub sets them.
inline constexpr std::array<std::string_view, 12> ReservedEventProperties = {
    "source",     "app_version", "commit",         "release_track", "environment", "$os",
    "os_version", "arch",        "install_method", "hub_id",        "distinct_id", "time",
};

// True when name is one of AllowedClientEvents.
bool IsAllowedClientEvent(std::string_view name);
// True when name is one of ReservedEventProperties.
bool IsReservedEventProperty(std::string_view name);

// The events the hub sends itself.
namespace events {
inline constexpr std::string_view kAppStarted = "app_started";
inline constexpr std::string_view kAppUpdated = "app_updated";
inline constexpr std::string_view kAppHeartbeat = "app_heartbeat";
inline constexpr std::string_view kUserLogin = "user_login";
inline constexpr std::string_view kUserLogout = "user_logout";
inline constexpr std::string_view kLoginFailed = "login_failed";
inline constexpr std::string_view kSyncFailed = "sync_failed";
inline constexpr std::string_view kHubCreated = "hub_created";
inline constexpr std::string_view kHubUpdated = "hub_updated";
inline constexpr std::string_view kDeviceAdded = "device_added";
inline constexpr std::string_view kDeviceRemoved = "device_removed";
inline constexpr std::string_view kDeviceChannelUpdated = "device_channel_updated";
inline constexpr std::string_view kDeviceProfileUpdated = "device_profile_updated";
inline constexpr std::string_view kOnboardingCompleted = "onboarding_completed";
inline constexpr std::string_view kAutomaticUpdateEnabled = "automatic_update_enabled";
inline constexpr std::string_view kAutomaticUpdateDisabled = "automatic_update_disabled";
inline constexpr std::string_view kUpdateAvailable = "update_available";
inline constexpr std::string_view kUpdateDownloaded = "update_downloaded";
inline constexpr std::string_view kUpdateFailed = "update_failed";
inline constexpr std::string_view kLogsUploadStarted = "logs_upload_started";
inline constexpr std::string_view kLogsUploadCompleted = "logs_upload_completed";
inline constexpr std::string_view kLogsUploadFailed = "logs_upload_failed";
inline constexpr std::string_view kAIWorkflowCreated = "ai_workflow_created";
inline constexpr std::string_view kAIWorkflowUpdated = "ai_workflow_updated";
inline constexpr std::string_view kStreamPublished = "stream_published";
inline constexpr std::string_view kStreamPublishingError = "stream_publishing_error";
inline constexpr std::string_view kLiveViewEnded = "live_view_ended";
inline constexpr std::string_view kOnvifDiscoveryCompleted = "onvif_discovery_completed";
}  // namespace events

}  // namespace tamblo::analytics
