// The hub services as the application shell sees them: the operations that start-up, shutdown,
// the schedulers and the tray call. Each interface is implemented by its service; the
// application holds them and hands them to one another.
//
// Implementations are safe to use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "hub/eventmanager/recording_manager.h"
#include "hub/models/records.h"
#include "platform/http/message.h"

namespace tamblo::services {

// Two-way sync of the local records with the cloud account.
class SyncService {
 public:
  virtual ~SyncService() = default;
  // Runs one sync (with force, the sync state is reset first). Without a cloud access token
  // it logs and returns no error.
  virtual Status Sync(const Context& ctx, bool force) = 0;
  // From now on the user's journalled edits are synced after a quiet time, and failed syncs are
  // tried again while such edits wait; those syncs run with ctx.
  virtual void StartListeners(const Context& ctx) = 0;
};

// The installation record of this hub.
class InstallationService {
 public:
  virtual ~InstallationService() = default;
  // The stored installation record, or none before the first refresh; store errors returned.
  virtual Result<std::optional<models::Installation>> GetInstallation(const Context& ctx) = 0;
  // Refreshes and saves the installation record, then reports it to the cloud in the
  // background; returns the saved record.
  virtual Result<models::Installation> EnsureInstallationUpToDate(const Context& ctx) = 0;
  // Refreshes and saves the record, then reports it to the cloud and waits: the saved record,
  // or "register installation <ID> with backend: <cause>".
  virtual Result<models::Installation> RegisterInstallation(const Context& ctx) = 0;
};

// Crash reports found in crash.log, uploaded with a diagnostics bundle.
class LogReportService {
 public:
  virtual ~LogReportService() = default;
  // Scans crash.log once for crash reports added since the last scan.
  virtual void ScanForCrash() = 0;
  // Uploads a pending crash report when the service's limits allow.
  virtual Status UploadPendingCrashReport(const Context& ctx) = 0;
};

// The usage events of start-up and the periodic heartbeat.
class AnalyticsReporter {
 public:
  virtual ~AnalyticsReporter() = default;
  virtual void ReportStartup(const Context& ctx) = 0;
  virtual Status ReportHeartbeat(const Context& ctx) = 0;
};

// The start-up tasks and the handling of "app_started" and "user_logged_in".
class AppStartService {
 public:
  virtual ~AppStartService() = default;
  // Refreshes the installation; only then starts frame capture and processing and publishes
  // "app_started".
  virtual Status RunStartupTasks(const Context& ctx) = 0;
};

// Periodic camera thumbnails.
class ThumbnailService {
 public:
  virtual ~ThumbnailService() = default;
  virtual Status Start(const Context& ctx) = 0;
  virtual void Stop() = 0;
};

// Sign-in to the cloud account and local login.
// The hub's sign-in to the cloud account and the local sign-in of the dashboard and the command
// line (services/auth_service.h has the whole contract).
class AuthService {
 public:
  virtual ~AuthService() = default;
  // Signs in to the cloud account and stores the cloud tokens as the one auth record.
  virtual Result<models::Auth> Login(const Context& ctx, const std::string& email,
                                     const std::string& password) = 0;
  // Signs the hub out of the cloud: no cloud or local access token is left usable.
  virtual Status Logout(const Context& ctx) = 0;
  // hook runs before every sign-out.
  virtual void SetBeforeLogout(std::function<void()> hook) = 0;
  // Trades the stored cloud tokens for new ones; returns the updated auth record.
  virtual Result<models::Auth> RefreshToken(const Context& ctx) = 0;
  // Checks e-mail and password (through the cloud on the hub's first sign-in) and returns a new
  // local access token, which replaces the stored one.
  virtual Result<std::string> LocalLogin(const Context& ctx, const std::string& email,
                                         const std::string& password) = 0;
  // No error when e-mail and password are those of the hub's account.
  virtual Status VerifyCredentials(const Context& ctx, const std::string& email,
                                   const std::string& password) = 0;
  // Changes the account's password, in the cloud and then locally.
  virtual Status ChangePassword(const Context& ctx, const std::string& current_password,
                                const std::string& new_password) = 0;
};

// The dashboard's push hub (/ws); services/ws_hub.h has the whole contract.
class WSHub {
 public:
  virtual ~WSHub() = default;
  // Opens the hub to dashboards; never fails.
  virtual Status Start() = 0;
  // Closes every dashboard connection and refuses new ones until the next Start; does not wait.
  virtual void Stop() = 0;
  // Sends {action, data} to every connected dashboard (data left out when null); never waits.
  virtual void Broadcast(const std::string& action, const nlohmann::ordered_json& data) = 0;
  // Answers a request of GET /ws: the WebSocket upgrade, or the HTTP refusal.
  virtual void HandleUpgrade(platform::http::ServerRequest& req,
                             platform::http::ServerResponse& resp) = 0;
};

// The cloud command connection; it also sends the motion alerts (services/ws_client.h has the
// whole contract).
class WSClient : public eventmanager::MotionAlertSender {
 public:
  // Starts connecting and keeps reconnecting in the background; fails while a run is active.
  virtual Status Start() = 0;
  // Ends the connection and its reconnect loop.
  virtual void Stop() = 0;
  // Whether the connection is up, and the error that ended the last connection or attempt.
  virtual std::pair<bool, std::optional<Error>> ConnectionStatus() const = 0;
};

// Pulls the camera streams, re-serves them on loopback and runs their pipelines.
class MediaService {
 public:
  virtual ~MediaService() = default;
  // Stops the listeners, pending restarts, relays and the stream supervisor.
  virtual void Close() = 0;
  // Takes a new recording manager for the event recorders made from now on.
  virtual Status UpdateEventRecordingManager(
      std::shared_ptr<eventmanager::RecordingManager> manager) = 0;
  // Loads the current hub's streams and (re)starts their paths.
  virtual Status LoadCurrentHubStreams(const Context& ctx) = 0;
  // Rebuilds the frame pipelines of every ready path; restart_capture also restarts captures.
  virtual Status RestartFramePipelines(bool restart_capture) = 0;
  // Applies one hub channel's stored settings to its running paths.
  virtual Status ApplyHubChannelConfig(const Context& ctx, const std::string& hub_channel_id) = 0;
};

}  // namespace tamblo::services
