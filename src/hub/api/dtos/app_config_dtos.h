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
        Member(&D::IsOnboardingCompleted, {.json = "isOnboardingCompleted"}),
        Member(&D::AutoUpdateEnabled, {.json = "autoUpdateEnabled"}),
        Member(&D::AutoUpdateTime, {.json = "autoUpdateTime"}),
        Member(&D::UpdateChannel, {.json = "updateChannel"}),
        Member(&D::TimeFormat, {.json = "timeFormat"}),
        Member(&D::AnalyticsEnabled, {.json = "analyticsEnabled"}),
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
        Member(&D::Status, {.json = "status"}),
        Member(&D::CurrentVersion, {.json = "currentVersion"}),
        Member(&D::NewVersion, {.json = "newVersion", .omit_empty = true}),
        Member(&D::Channel, {.json = "channel", .omit_empty = true}),
        Member(&D::ReleasedAt, {.json = "releasedAt", .omit_empty = true}),
        Member(&D::Error, {.json = "error", .omit_empty = true}),
        Member(&D::Progress, {.json = "progress", .omit_empty = true}),
        Member(&D::ManagedBy, {.json = "managedBy", .omit_empty = true}),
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
        Member(&D::Version, {.json = "version"}),
        Member(&D::Environment, {.json = "environment"}),
        Member(&D::BuildMode, {.json = "buildMode"}),
        Member(&D::BuildDate, {.json = "buildDate"}),
        Member(&D::CommitSHA, {.json = "commitSHA"}),
        Member(&D::UpdateChannel, {.json = "updateChannel"}),
    };
  }
};

}  // namespace tamblo::api::dtos
