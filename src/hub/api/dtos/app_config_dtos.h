// The JSON records of the local API's application settings routes (/api/v1/config): the
// settings row as the dashboard reads and changes it, the self-updater's state and the build's
// identity.
//
//   auto body = dtos::Bind<dtos::ConfigDTO>(req.body());
//   resp.JSON(200, ToJSON(dtos::BuildInfoDTO{.Version = "0.9.1"}));
//
// The field tables follow fields.h: members in wire order, "omitted when empty" as marked. No
// record checks its own rules. Plain values; safe to copy and to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "hub/api/dtos/fields.h"
#include "hub/models/clock_time.h"
#include "hub/services/updater/channel.h"
#include "hub/services/updater/status.h"

namespace tamblo::api::dtos {

// The settings row: reply of the read and the change, and body of the change. In a body an
// absent flag reads as false and an absent text as empty; AnalyticsEnabled stays absent unless
// sent. Replies always carry every member.
struct ConfigDTO {
  bool IsOnboardingCompleted = false;
  bool AutoUpdateEnabled = false;
  std::string AutoUpdateTime;  // "HH:MM"
  std::string UpdateChannel;
  std::string TimeFormat;  // "24h" or "12h"
  std::optional<bool> AnalyticsEnabled;

  static constexpr std::string_view TypeName() { return "ConfigDTO"; }
  static constexpr auto Fields() {
    using D = ConfigDTO;
    return std::tuple{
        Member(&D::IsOnboardingCompleted, {.json = "isOnboardingCompleted", .example = "true"}),
        Member(&D::AutoUpdateEnabled, {.json = "autoUpdateEnabled", .example = "true"}),
        Member(&D::AutoUpdateTime, {.json = "autoUpdateTime", .example = "03:00"}),
        Member(&D::UpdateChannel,
               {.json = "updateChannel", .example = "stable", .enums = updater::kChannels}),
        Member(&D::TimeFormat,
               {.json = "timeFormat", .example = "24h", .enums = models::kTimeFormats}),
        Member(&D::AnalyticsEnabled, {.json = "analyticsEnabled", .example = "false"}),
    };
  }
};

// The self-updater's state as the update check and the update status answer it.
struct UpdateInfoDTO {
  std::string Status;
  std::string CurrentVersion;
  std::string NewVersion;  // omitted when empty, as are the members after it
  std::string Channel;
  std::string ReleasedAt;
  std::string Error;
  int Progress = 0;       // whole percent
  std::string ManagedBy;  // "homebrew" for an installation the package manager owns

  static constexpr std::string_view TypeName() { return "UpdateInfoDTO"; }
  static constexpr auto Fields() {
    using D = UpdateInfoDTO;
    return std::tuple{
        Member(&D::Status, {.json = "status", .example = "available", .enums = updater::kStatuses}),
        Member(&D::CurrentVersion, {.json = "currentVersion", .example = "0.9.1"}),
        Member(&D::NewVersion, {.json = "newVersion", .omit_empty = true, .example = "0.9.2"}),
        Member(&D::Channel, {.json = "channel",
                             .omit_empty = true,
                             .example = "stable",
                             .enums = updater::kChannels}),
        Member(&D::ReleasedAt, {.json = "releasedAt", .omit_empty = true}),
        Member(&D::Error, {.json = "error", .omit_empty = true}),
        Member(&D::Progress, {.json = "progress", .omit_empty = true, .example = "42"}),
        Member(&D::ManagedBy, {.json = "managedBy",
                               .omit_empty = true,
                               .example = "apt",
                               .enums = updater::kManagers}),
    };
  }
};

// The build's identity: its link-time values and the channel it follows.
struct BuildInfoDTO {
  std::string Version;
  std::string Environment;
  std::string BuildMode;
  std::string BuildDate;
  std::string CommitSHA;
  std::string UpdateChannel;

  static constexpr std::string_view TypeName() { return "BuildInfoDTO"; }
  static constexpr auto Fields() {
    using D = BuildInfoDTO;
    return std::tuple{
        Member(&D::Version, {.json = "version", .example = "0.9.1"}),
        Member(&D::Environment, {.json = "environment"}),
        Member(&D::BuildMode, {.json = "buildMode"}),
        Member(&D::BuildDate,
               {.json = "buildDate", .example = "2026-01-15T10:30:00Z", .format = "date-time"}),
        Member(&D::CommitSHA,
               {.json = "commitSHA", .example = "0123456789abcdef0123456789abcdef01234567"}),
        Member(&D::UpdateChannel,
               {.json = "updateChannel", .example = "stable", .enums = updater::kChannels}),
    };
  }
};

}  // namespace tamblo::api::dtos
