/*
 * Turns HTTP requests for the hub's settings and self-update into service calls and the results
 * into JSON replies. Handlers that can fail share one shape: call the service with a context made
 * from the request, answer a failure and return at once, otherwise reply 200 with a DTO or a short
 * message. The file-local helpers convert models to DTOs and word the replies. Changing settings
 * takes more steps: the whole body is checked first, then merged into the stored config, saved,
 * and only then is analytics switched.
 */
#include "hub/api/app_config_controller.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "hub/api/dtos/app_config_dtos.h"
#include "hub/api/reply.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/models/clock_time.h"
#include "hub/services/updater/channel.h"

namespace tamblo::api {

namespace {

constexpr char kTag[] = "app_config_controller";

// Analytics comes in as a separate argument because the caller may know a newer value than the
// config holds. The channel is taken from the build, so nothing in the config can alter what the
// reply names.
dtos::ConfigDTO ToDTO(const models::Config& config, bool analytics_enabled) {
  // Designated initializers must follow the order in which ConfigDTO declares its fields, so a new
  // field has to go in at its matching place.
  return {.IsOnboardingCompleted = config.IsOnboardingCompleted,
          .AutoUpdateEnabled = config.AutoUpdateEnabled,
          .AutoUpdateTime = config.AutoUpdateTime,
          .UpdateChannel = updater::BuildChannel(),
          .TimeFormat = config.TimeFormat,
          .AnalyticsEnabled = analytics_enabled};
}

// Copies field by field; Channel is passed on as the service reported it, unlike the config
// overload, which asks the build.
dtos::UpdateInfoDTO ToDTO(const updater::UpdateInfo& info) {
  return {.Status = info.Status,
          .CurrentVersion = info.CurrentVersion,
          .NewVersion = info.NewVersion,
          .Channel = info.Channel,
          .ReleasedAt = info.ReleasedAt,
          .Error = info.Error,
          .Progress = info.Progress,
          .ManagedBy = info.ManagedBy};
}

// 200 {"message"}.
void RespondMessage(platform::http::ServerResponse& resp, std::string_view message) {
  resp.JSON(200, json::Value{{"message", message}});
}

// The failure of an update step: status with "<prefix><error>".
void RespondStepFailure(platform::http::ServerResponse& resp, int status, std::string_view prefix,
                        const Error& err) {
  // One string serves both the log and the client, so the text of the service's error is visible
  // to the caller.
  std::string message = std::string(prefix) + err.message();
  logger::Error(kTag, "{}", message);
  RespondError(resp, status, message);
}

}  // namespace

// The service must not be null: every handler except GetBuildInfo calls through it without a
// check.
AppConfigController::AppConfigController(
    std::shared_ptr<services::AppConfigServiceInterface> service)
    : service_(std::move(service)) {}

void AppConfigController::GetConfig(platform::http::ServerRequest& req,
                                    platform::http::ServerResponse& resp) const {
  auto config = service_->GetConfig(ServiceContext(req));
  if (!config) return RespondFailure(resp, kTag, 500, "Failed to get config", config.error());
  // Storage keeps an opt-out while the API speaks of enabled, hence the negation: AnalyticsOptOut
  // true is sent as AnalyticsEnabled false.
  resp.JSON(200, dtos::ToJSON(ToDTO(*config, !config->AnalyticsOptOut)));
}

void AppConfigController::UpdateConfig(platform::http::ServerRequest& req,
                                       platform::http::ServerResponse& resp) const {
  auto body = BindOrRespond<dtos::ConfigDTO>(req, resp, kTag, "Invalid update request");
  // The bind helper has already answered the request here, so a second reply must not be written.
  if (!body) return;
  // A daily time the update job cannot read would let it install at any hour.
  if (!body->AutoUpdateTime.empty() && !models::ParseClockTime(body->AutoUpdateTime)) {
    return RespondFailure(resp, kTag, 400, "autoUpdateTime must be H:MM or HH:MM (24-hour clock)",
                          errors::Errorf("autoUpdateTime {}", text::Quote(body->AutoUpdateTime)));
  }
  // Empty passes because it means "keep the stored format" in the merge below.
  if (!body->TimeFormat.empty() && !models::IsTimeFormat(body->TimeFormat)) {
    return RespondFailure(resp, kTag, 400, "timeFormat must be 12h or 24h",
                          errors::Errorf("timeFormat {}", text::Quote(body->TimeFormat)));
  }
  // A channel of only spaces trims to empty and counts as not sent. The normalized result serves
  // purely as a yes or no and is not stored.
  if (std::string_view channel = text::TrimSpace(body->UpdateChannel); !channel.empty()) {
    if (auto accepted = updater::NormalizeAvailableChannel(channel); !accepted) {
      return RespondFailure(resp, kTag, 400,
                            fmt::format("Invalid update channel {}: this build follows {}",
                                        text::Quote(body->UpdateChannel), updater::BuildChannel()),
                            accepted.error());
    }
  }

  const Context ctx = ServiceContext(req);
  // The merge starts from the stored config, so fields the body doesn't carry, such as
  // AnalyticsOptOut, go back to the service as they were read.
  auto config = service_->GetConfig(ctx);
  if (!config) return RespondFailure(resp, kTag, 500, "Failed to get config", config.error());
  // With true stored and false sent, the OR gives true, so a client that omits the flag can't
  // restart onboarding.
  config->IsOnboardingCompleted = config->IsOnboardingCompleted || body->IsOnboardingCompleted;
  config->AutoUpdateEnabled = body->AutoUpdateEnabled;
  if (!body->AutoUpdateTime.empty()) config->AutoUpdateTime = body->AutoUpdateTime;
  if (!body->TimeFormat.empty()) config->TimeFormat = body->TimeFormat;
  auto saved = service_->UpdateConfig(ctx, *config);
  if (!saved) return RespondFailure(resp, kTag, 500, "Failed to update config", saved.error());

  // An optional separates "not sent" from an explicit false. Coming after the save, this step is
  // not reached when saving fails.
  if (body->AnalyticsEnabled.has_value()) {
    if (auto st = service_->SetAnalyticsEnabled(ctx, *body->AnalyticsEnabled); !st) {
      return RespondFailure(resp, kTag, 500, "Failed to update analytics setting", st.error());
    }
  }
  // The saved config was returned before analytics was switched, so the value sent takes
  // precedence. With an opt-out stored and true sent, the reply says true, where the saved copy
  // alone would give false.
  resp.JSON(200,
            dtos::ToJSON(ToDTO(*saved, body->AnalyticsEnabled.value_or(!saved->AnalyticsOptOut))));
}

void AppConfigController::GetUpdateChannels(platform::http::ServerRequest& req,
                                            platform::http::ServerResponse& resp) const {
  auto channels = service_->GetUpdateChannels(ServiceContext(req));
  if (!channels) {
    return RespondFailure(resp, kTag, 500, "Failed to get update channels", channels.error());
  }
  resp.JSON(200, json::Value(*channels));
}

void AppConfigController::ResetHub(platform::http::ServerRequest& req,
                                   platform::http::ServerResponse& resp) const {
  if (auto st = service_->ResetHub(ServiceContext(req)); !st) {
    return RespondFailure(resp, kTag, 500, "Failed to reset hub", st.error());
  }
  RespondMessage(resp, "Hub reset successfully");
}

void AppConfigController::CheckForUpdate(platform::http::ServerRequest& req,
                                         platform::http::ServerResponse& resp) const {
  auto info = service_->CheckForUpdates(ServiceContext(req), req.Query("channel"));
  if (!info) {
    // An unknown channel is the caller's mistake and gets 400; any other error counts as the hub's
    // own failure.
    const int status = errors::Is(info.error(), updater::ErrUnknownUpdateChannel) ? 400 : 500;
    return RespondStepFailure(resp, status, "Update check failed: ", info.error());
  }
  // Success can still carry no update info; the reply then becomes a DTO with the idle status, so
  // clients get the same shape either way.
  resp.JSON(200, dtos::ToJSON(ToDTO(info->value_or(
                     updater::UpdateInfo{.Status = std::string(updater::kStatusIdle)}))));
}

void AppConfigController::DownloadUpdate(platform::http::ServerRequest& req,
                                         platform::http::ServerResponse& resp) const {
  if (auto st = service_->DownloadUpdate(ServiceContext(req)); !st) {
    return RespondStepFailure(resp, 500, "Download failed: ", st.error());
  }
  RespondMessage(resp, "Update downloaded and ready to install");
}

void AppConfigController::InstallUpdate(platform::http::ServerRequest& req,
                                        platform::http::ServerResponse& resp) const {
  if (auto st = service_->InstallUpdate(ServiceContext(req)); !st) {
    return RespondStepFailure(resp, 500, "Install failed: ", st.error());
  }
  RespondMessage(resp, "Update installation started");
}

void AppConfigController::GetUpdateStatus(platform::http::ServerRequest& req,
                                          platform::http::ServerResponse& resp) const {
  // The service returns the status directly rather than a result that can fail, so there is no
  // error branch.
  resp.JSON(200, dtos::ToJSON(ToDTO(service_->GetUpdateStatus(ServiceContext(req)))));
}

void AppConfigController::GetBuildInfo(platform::http::ServerRequest&,
                                       platform::http::ServerResponse& resp) const {
  // Built from build constants and the build's channel alone, so it answers without the request or
  // the service.
  resp.JSON(200, dtos::ToJSON(dtos::BuildInfoDTO{.Version = buildinfo::kVersion,
                                                 .Environment = buildinfo::kEnvironment,
                                                 .BuildMode = buildinfo::kBuildMode,
                                                 .BuildDate = buildinfo::kBuildDate,
                                                 .CommitSHA = buildinfo::kCommitSHA,
                                                 .UpdateChannel = updater::BuildChannel()}));
}

}  // namespace tamblo::api
