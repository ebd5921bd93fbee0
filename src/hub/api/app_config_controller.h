// AppConfigController: the hub's application settings and its self-update, behind the request
// guard under "/api/v1/config":
//
//   GET  "/"                 GetConfig          200 ConfigDTO
//   PUT  "/"                 UpdateConfig       200 ConfigDTO
//   GET  "/update-channels"  GetUpdateChannels  200 ["<the build's channel>"]
//   POST "/reset-hub"        ResetHub           200 {"message": "Hub reset successfully"}
//   POST "/check-update"     CheckForUpdate     200 UpdateInfoDTO (query "channel", optional)
//   POST "/download-update"  DownloadUpdate     200 {"message": ...}
//   POST "/install-update"   InstallUpdate      200 {"message": ...}
//   GET  "/update-status"    GetUpdateStatus    200 UpdateInfoDTO
//   GET  "/build-info"       GetBuildInfo       200 BuildInfoDTO
//
// The update channel is fixed per build (updater::BuildChannel): replies always name it, a
// change may name it (or nothing) but no other, and the stored channel is never read or written.
// Failures answer a ResponseDTO with status "error" and no code; the cause is logged at level
// error under the tag "app_config_controller" and, for the update steps, appended to the
// message. The service gets the request's values without its cancellation (ServiceContext), so
// a check, download or install once started runs to its end.
//
// The controller holds no mutable state; any number of requests may run at once.
#pragma once

#include <memory>

#include "hub/services/app_config_service.h"
#include "platform/http/message.h"

namespace tamblo::api {

class AppConfigController {
 public:
  explicit AppConfigController(std::shared_ptr<services::AppConfigServiceInterface> service);

  // 500 "Failed to get config".
  void GetConfig(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;
  // Body ConfigDTO: onboarding is only ever switched on, automatic update takes the value sent
  // (absent: off), an empty time or time format keeps the stored one, "analyticsEnabled" when
  // present stores the opt-out and switches usage analytics. 400 "Invalid update request" for a
  // body that does not bind, 400 "Invalid update channel \"<as sent>\": this build follows
  // <channel>" for a channel other than the build's, both before anything is read or stored;
  // 500 "Failed to get config", "Failed to update config" (nothing stored), "Failed to update
  // analytics setting" (the settings stay saved).
  void UpdateConfig(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;
  // 500 "Failed to get update channels".
  void GetUpdateChannels(platform::http::ServerRequest& req,
                         platform::http::ServerResponse& resp) const;
  // There is nothing on the hub to reset: the service accepts it and changes nothing. 500
  // "Failed to reset hub" when the service refuses it.
  void ResetHub(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;
  // "Update check failed: <error>": 400 when the channel is refused as unknown, else 500.
  void CheckForUpdate(platform::http::ServerRequest& req,
                      platform::http::ServerResponse& resp) const;
  // Runs the whole download and its check inside the request. 500 "Download failed: <error>".
  void DownloadUpdate(platform::http::ServerRequest& req,
                      platform::http::ServerResponse& resp) const;
  // Downloads first unless the artifact is ready, then installs. 500 "Install failed: <error>".
  void InstallUpdate(platform::http::ServerRequest& req,
                     platform::http::ServerResponse& resp) const;
  void GetUpdateStatus(platform::http::ServerRequest& req,
                       platform::http::ServerResponse& resp) const;
  void GetBuildInfo(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<services::AppConfigServiceInterface> service_;
};

}  // namespace tamblo::api
