// The stored records: the hub's copy of the cloud account (user, devices, channels, profiles,
// layouts, the hub, hub channels, hub profiles), what stays on this hub (tokens, installation,
// settings, sync bookkeeping), and the two join tables.
//
// Each record is a plain structure; `Columns()` maps its fields one to one onto its table and
// names their JSON members (see fields.h). Relations (a device's channels, a hub profile's
// profile, ...) are members that are not columns; they are filled only where a read preloads
// them and are never serialised, except a layout's channels.
//
// Defaults: a field whose column declares a non-zero default starts at that default here, so a
// record built in code or decoded from JSON without the member is stored with the column's
// default, while a value set explicitly (false, 0, "") is stored as set. An optional field with a
// declared default (Device::IsDemo) that is still absent at insert takes the default. Reads of the
// four settings records replace zero fields in memory (AfterFind).
//
// Secrets: a column whose spec marks it secret (a password, a password hash, a token, or an
// address with a password in it) is blanked in every copy of the store that leaves the hub
// (database::WriteScrubbedCopy); a new secret column needs only that mark.
//
// Records are values: copy them freely; a record is not shared between threads while written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hub/models/array_string.h"
#include "hub/models/base.h"
#include "hub/models/fields.h"
#include "hub/models/object_type.h"
#include "hub/models/timestamp.h"

namespace tamblo::models {

struct Channel;
struct Profile;
struct Layout;
struct Hub;
struct HubChannel;
struct HubProfile;

// The one local account.
struct User : Base {
  std::string Email;
  std::optional<std::string> Password;  // bcrypt hash of the local password
  std::optional<std::string> Name;
  std::optional<std::string> FirstName;
  std::optional<std::string> LastName;
  std::optional<std::string> ProfileImage;
  std::optional<std::string> Country;
  std::optional<std::string> City;
  std::optional<std::string> Address;
  std::optional<std::string> PhoneNumber;

  static constexpr std::string_view TableName() { return "users"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&User::Email, {.name = "email", .type = "text", .json = "email"}),
            Col(&User::Password, {.name = "password",
                                  .type = "text",
                                  .json = "password",
                                  .omit_empty = true,
                                  .secret = Secret::kValue}),
            Col(&User::Name, {.name = "name", .type = "text", .json = "name", .omit_empty = true}),
            Col(&User::FirstName,
                {.name = "first_name", .type = "text", .json = "firstName", .omit_empty = true}),
            Col(&User::LastName,
                {.name = "last_name", .type = "text", .json = "lastName", .omit_empty = true}),
            Col(&User::ProfileImage, {.name = "profile_image",
                                      .type = "text",
                                      .json = "profileImage",
                                      .omit_empty = true}),
            Col(&User::Country,
                {.name = "country", .type = "text", .json = "country", .omit_empty = true}),
            Col(&User::City, {.name = "city", .type = "text", .json = "city", .omit_empty = true}),
            Col(&User::Address,
                {.name = "address", .type = "text", .json = "address", .omit_empty = true}),
            Col(&User::PhoneNumber, {.name = "phone_number",
                                     .type = "text",
                                     .json = "phoneNumber",
                                     .omit_empty = true}),
        });
  }
};

// A camera or other video source.
struct Device : Base {
  std::string Name;
  std::string URL;
  std::optional<std::string> Scheme;
  std::optional<std::string> Host;
  std::optional<int> Port;
  std::optional<std::string> Path;
  std::optional<std::string> Model;
  std::optional<std::string> Manufacturer;
  std::optional<std::string> Firmware;
  std::optional<std::string> HardwareID;
  std::optional<std::string> URN;
  std::optional<std::string> MAC;
  std::optional<std::string> SerialNumber;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  std::string DeviceType;
  std::optional<bool> IsDemo;  // absent at insert: stored as false
  std::optional<std::string> Color;
  std::optional<std::string> Icon;

  // Relations (not columns, not serialised).
  std::vector<Channel> Channels;  // channels.device_id
  std::vector<Hub> Hubs;          // join table hub_devices

  static constexpr std::string_view TableName() { return "devices"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&Device::Name, {.name = "name", .type = "text", .json = "name"}),
            Col(&Device::URL,
                {.name = "url", .type = "text", .json = "url", .secret = Secret::kURLPassword}),
            Col(&Device::Scheme, {.name = "scheme", .type = "text", .json = "scheme"}),
            Col(&Device::Host, {.name = "host", .type = "text", .json = "host"}),
            Col(&Device::Port, {.name = "port", .type = "integer", .json = "port"}),
            Col(&Device::Path, {.name = "path", .type = "text", .json = "path"}),
            Col(&Device::Model, {.name = "model", .type = "text", .json = "model"}),
            Col(&Device::Manufacturer,
                {.name = "manufacturer", .type = "text", .json = "manufacturer"}),
            Col(&Device::Firmware, {.name = "firmware", .type = "text", .json = "firmware"}),
            Col(&Device::HardwareID, {.name = "hardware_id", .type = "text", .json = "hardwareId"}),
            Col(&Device::URN, {.name = "urn", .type = "text", .json = "urn"}),
            Col(&Device::MAC, {.name = "mac", .type = "text", .json = "mac"}),
            Col(&Device::SerialNumber,
                {.name = "serial_number", .type = "text", .json = "serialNumber"}),
            Col(&Device::Username, {.name = "username", .type = "text", .json = "username"}),
            Col(&Device::Password,
                {.name = "password", .type = "text", .json = "password", .secret = Secret::kValue}),
            Col(&Device::DeviceType, {.name = "device_type", .type = "text", .json = "deviceType"}),
            Col(&Device::IsDemo, {.name = "is_demo",
                                  .type = "numeric",
                                  .json = "isDemo",
                                  .omit_empty = true,
                                  .default_sql = "false"}),
            Col(&Device::Color, {.name = "color", .type = "text", .json = "color"}),
            Col(&Device::Icon, {.name = "icon", .type = "text", .json = "icon"}),
        });
  }
};

// A dashboard arrangement of channels.
struct Layout : Base {
  std::string Name;
  std::optional<std::string> ChannelOrder;
  bool IsDemo = false;
  std::optional<std::string> Color;
  std::optional<std::string> Icon;
  std::optional<std::string> Role;
  ArrayString ResourceUsers;

  // Relation through the join table channels_layouts; serialised as "channels" (null while not
  // loaded or empty). No read of the store loads it.
  std::vector<Channel> Channels;

  static constexpr std::string_view TableName() { return "layouts"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&Layout::Name, {.name = "name", .type = "text", .json = "name"}),
            Col(&Layout::ChannelOrder,
                {.name = "channel_order", .type = "text", .json = "channelOrder"}),
            Col(&Layout::IsDemo, {.name = "is_demo", .type = "numeric", .json = "isDemo"}),
            Col(&Layout::Color, {.name = "color", .type = "text", .json = "color"}),
            Col(&Layout::Icon, {.name = "icon", .type = "text", .json = "icon"}),
            Col(&Layout::Role, {.name = "role", .type = "text", .json = "role"}),
            Col(&Layout::ResourceUsers,
                {.name = "resource_users", .type = "blob", .json = "resourceUsers"}),
        });
  }
};

// One video input of a device.
struct Channel : Base {
  std::string Name;
  std::optional<std::string> SourceToken;
  std::string DeviceID;
  std::optional<std::string> DefaultProfileID;

  // Relations (not serialised).
  std::optional<models::Device> Device;  // by DeviceID
  std::vector<Profile> Profiles;         // profiles.channel_id
  std::vector<Layout> Layouts;           // join table channels_layouts

  static constexpr std::string_view TableName() { return "channels"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&Channel::Name, {.name = "name", .type = "text", .json = "name"}),
            Col(&Channel::SourceToken,
                {.name = "source_token", .type = "text", .json = "sourceToken"}),
            Col(&Channel::DeviceID, {.name = "device_id",
                                     .type = "text",
                                     .json = "deviceId",
                                     .index = true,
                                     .references = "devices"}),
            Col(&Channel::DefaultProfileID,
                {.name = "default_profile_id", .type = "text", .json = "defaultProfileId"}),
        });
  }
};

// One stream variant of a channel.
struct Profile : Base {
  std::string Name;
  std::string URL;  // the stream's RTSP address
  std::optional<std::string> Token;
  std::optional<std::string> SnapshotURL;
  std::optional<int> Width;
  std::optional<int> Height;
  std::string ChannelID;
  std::string Transport;

  // Relation (not serialised).
  std::optional<models::Channel> Channel;  // by ChannelID

  static constexpr std::string_view TableName() { return "profiles"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&Profile::Name, {.name = "name", .type = "text", .json = "name"}),
            Col(&Profile::URL,
                {.name = "url", .type = "text", .json = "url", .secret = Secret::kURLPassword}),
            Col(&Profile::Token, {.name = "token", .type = "text", .json = "token"}),
            Col(&Profile::SnapshotURL, {.name = "snapshot_url",
                                        .type = "text",
                                        .json = "snapshotUrl",
                                        .secret = Secret::kURLPassword}),
            Col(&Profile::Width, {.name = "width", .type = "integer", .json = "width"}),
            Col(&Profile::Height, {.name = "height", .type = "integer", .json = "height"}),
            Col(&Profile::ChannelID, {.name = "channel_id",
                                      .type = "text",
                                      .json = "channelId",
                                      .index = true,
                                      .references = "channels"}),
            Col(&Profile::Transport, {.name = "transport", .type = "text", .json = "transport"}),
        });
  }
};

// This hub as the cloud account knows it; its ID equals the installation's ID.
struct Hub : Base {
  std::string Name;
  std::string HubChannelOrder;
  std::string Role;

  // Relations (not serialised).
  std::vector<HubChannel> HubChannels;  // hub_channels.hub_id
  std::vector<Device> Devices;          // join table hub_devices

  static constexpr std::string_view TableName() { return "hubs"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&Hub::Name, {.name = "name", .type = "text", .json = "name"}),
            Col(&Hub::HubChannelOrder,
                {.name = "hub_channel_order", .type = "text", .json = "hubChannelOrder"}),
            Col(&Hub::Role, {.name = "role", .type = "text", .json = "role"}),
        });
  }
};

// The hub's record of one device channel and what the hub does with it.
struct HubChannel : Base {
  std::string HubID;
  std::string Name;
  std::string ChannelID;
  bool IsDeviceRecordingEnabled = true;
  bool IsMotionDetectionEnabled = true;
  bool AllowRemoteAccess = true;
  std::string ExternalWorkflowId;  // cloud analysis workflow; empty when none
  bool IsEventAnalysisNotificationEnabled = false;
  bool IsMotionDetectionNotificationEnabled = false;

  // Relations (not serialised).
  std::optional<models::Hub> Hub;          // by HubID
  std::optional<models::Channel> Channel;  // by ChannelID
  std::vector<HubProfile> HubProfiles;     // hub_profiles.hub_channel_id

  // An analysis workflow is attached.
  bool HasAnalysis() const { return !ExternalWorkflowId.empty(); }
  // Frame processing (motion detection) runs for the channel's streams.
  bool RunsMotionDetection() const { return IsMotionDetectionEnabled || HasAnalysis(); }
  // Event clips are recorded.
  bool RecordsEvents() const { return IsDeviceRecordingEnabled || HasAnalysis(); }
  // A segment recorder is needed (the same rule as RecordsEvents).
  bool NeedsSegmentRecorder() const { return IsDeviceRecordingEnabled || HasAnalysis(); }
  // Motion alerts are sent.
  bool SendsMotionAlerts() const {
    return IsMotionDetectionEnabled && IsMotionDetectionNotificationEnabled;
  }

  static constexpr std::string_view TableName() { return "hub_channels"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&HubChannel::HubID,
                {.name = "hub_id", .type = "text", .json = "hubId", .references = "hubs"}),
            Col(&HubChannel::Name, {.name = "name", .type = "text", .json = "name"}),
            Col(&HubChannel::ChannelID, {.name = "channel_id",
                                         .type = "text",
                                         .json = "channelId",
                                         .index = true,
                                         .references = "channels"}),
            Col(&HubChannel::IsDeviceRecordingEnabled, {.name = "is_device_recording_enabled",
                                                        .type = "numeric",
                                                        .json = "isDeviceRecordingEnabled",
                                                        .default_sql = "true"}),
            Col(&HubChannel::IsMotionDetectionEnabled, {.name = "is_motion_detection_enabled",
                                                        .type = "numeric",
                                                        .json = "isMotionDetectionEnabled",
                                                        .default_sql = "true"}),
            Col(&HubChannel::AllowRemoteAccess, {.name = "allow_remote_access",
                                                 .type = "numeric",
                                                 .json = "allowRemoteAccess",
                                                 .default_sql = "true"}),
            Col(&HubChannel::ExternalWorkflowId,
                {.name = "external_workflow_id", .type = "text", .json = "externalWorkflowId"}),
            Col(&HubChannel::IsEventAnalysisNotificationEnabled,
                {.name = "is_event_analysis_notification_enabled",
                 .type = "numeric",
                 .json = "isEventAnalysisNotificationEnabled",
                 .default_sql = "false"}),
            Col(&HubChannel::IsMotionDetectionNotificationEnabled,
                {.name = "is_motion_detection_notification_enabled",
                 .type = "numeric",
                 .json = "isMotionDetectionNotificationEnabled",
                 .default_sql = "false"}),
        });
  }
};

// The hub's record of one channel profile it serves, with the cloud stream addresses.
struct HubProfile : Base {
  std::string Name;
  std::string HubChannelID;
  std::string ProfileID;
  std::optional<std::string> WebRtcUrl;
  std::optional<std::string> RtspUrl;
  std::optional<std::string> HlsUrl;

  // Relations (not serialised).
  std::optional<models::Profile> Profile;        // by ProfileID
  std::optional<models::HubChannel> HubChannel;  // by HubChannelID

  static constexpr std::string_view TableName() { return "hub_profiles"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&HubProfile::Name, {.name = "name", .type = "text", .json = "name"}),
            Col(&HubProfile::HubChannelID, {.name = "hub_channel_id",
                                            .type = "text",
                                            .json = "hubChannelId",
                                            .references = "hub_channels"}),
            Col(&HubProfile::ProfileID, {.name = "profile_id",
                                         .type = "text",
                                         .json = "profileId",
                                         .index = true,
                                         .references = "profiles"}),
            Col(&HubProfile::WebRtcUrl,
                {.name = "web_rtc_url", .type = "text", .json = "webRtcUrl"}),
            Col(&HubProfile::RtspUrl, {.name = "rtsp_url", .type = "text", .json = "rtspUrl"}),
            Col(&HubProfile::HlsUrl, {.name = "hls_url", .type = "text", .json = "hlsUrl"}),
        });
  }
};

// Join row of Hub::Devices and Device::Hubs.
struct HubDevice {
  std::string HubID;
  std::string DeviceID;

  static constexpr std::string_view TableName() { return "hub_devices"; }
  static constexpr auto Columns() {
    return std::tuple{
        Col(&HubDevice::HubID,
            {.name = "hub_id", .type = "uuid", .primary_key = true, .references = "hubs"}),
        Col(&HubDevice::DeviceID,
            {.name = "device_id", .type = "uuid", .primary_key = true, .references = "devices"}),
    };
  }
};

// Join row of Channel::Layouts and Layout::Channels.
struct ChannelLayout {
  std::string ChannelID;
  std::string LayoutID;

  static constexpr std::string_view TableName() { return "channels_layouts"; }
  static constexpr auto Columns() {
    return std::tuple{
        Col(&ChannelLayout::ChannelID,
            {.name = "channel_id", .type = "uuid", .primary_key = true, .references = "channels"}),
        Col(&ChannelLayout::LayoutID,
            {.name = "layout_id", .type = "uuid", .primary_key = true, .references = "layouts"}),
    };
  }
};

// The stored tokens of the hub.
struct Auth : Base {
  std::optional<std::string> AccessToken;       // cloud account
  std::optional<std::string> RefreshToken;      // cloud account
  std::optional<std::string> LocalAccessToken;  // local API, issued at local sign-in

  static constexpr std::string_view TableName() { return "auths"; }
  static constexpr auto Columns() {
    return std::tuple_cat(Base::Columns(),
                          std::tuple{
                              Col(&Auth::AccessToken, {.name = "access_token",
                                                       .type = "text",
                                                       .json = "accessToken",
                                                       .secret = Secret::kValue}),
                              Col(&Auth::RefreshToken, {.name = "refresh_token",
                                                        .type = "text",
                                                        .json = "refreshToken",
                                                        .secret = Secret::kValue}),
                              Col(&Auth::LocalAccessToken, {.name = "local_access_token",
                                                            .type = "text",
                                                            .json = "localAccessToken",
                                                            .secret = Secret::kValue}),
                          });
  }
};

// One command-line access token; only its hash is stored.
struct CliToken : Base {
  std::string TokenHash;  // lower-case hex SHA-256 of the whole token; not serialised
  std::string UserID;
  std::string Name;

  static constexpr std::string_view TableName() { return "cli_tokens"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&CliToken::TokenHash, {.name = "token_hash", .type = "text", .unique = true}),
            Col(&CliToken::UserID, {.name = "user_id", .type = "text", .json = "userId"}),
            Col(&CliToken::Name, {.name = "name", .type = "text", .json = "name"}),
        });
  }
};

// This installation of the hub program as registered with the cloud.
struct Installation : Base {
  std::string Platform;
  std::optional<std::string> Language;
  std::optional<std::string> Locale;
  std::optional<std::string> OSVersion;
  std::optional<std::string> DeviceModel;
  std::optional<std::string> AppVersion;
  std::optional<std::string> UDID;
  std::optional<std::string> UserID;

  static constexpr std::string_view TableName() { return "installations"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&Installation::Platform, {.name = "platform", .type = "text", .json = "platform"}),
            Col(&Installation::Language, {.name = "language", .type = "text", .json = "language"}),
            Col(&Installation::Locale, {.name = "locale", .type = "text", .json = "locale"}),
            Col(&Installation::OSVersion,
                {.name = "os_version", .type = "text", .json = "osVersion"}),
            Col(&Installation::DeviceModel,
                {.name = "device_model", .type = "text", .json = "deviceModel"}),
            Col(&Installation::AppVersion,
                {.name = "app_version", .type = "text", .json = "appVersion"}),
            Col(&Installation::UDID, {.name = "ud_id", .type = "text", .json = "udid"}),
            Col(&Installation::UserID, {.name = "user_id", .type = "text", .json = "userId"}),
        });
  }
};

// The application settings (one row; its first values come from the settings repository).
struct Config : Base {
  bool IsOnboardingCompleted = false;
  bool AutoUpdateEnabled = false;
  std::string AutoUpdateTime;  // hours:minutes
  std::string UpdateChannel;
  std::string TimeFormat;
  bool AnalyticsOptOut = false;
  std::string AnalyticsDeviceID;
  std::string LastRunVersion;

  static constexpr std::string_view TableName() { return "configs"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&Config::IsOnboardingCompleted, {.name = "is_onboarding_completed",
                                                 .type = "numeric",
                                                 .json = "isOnboardingCompleted"}),
            Col(&Config::AutoUpdateEnabled,
                {.name = "auto_update_enabled", .type = "numeric", .json = "autoUpdateEnabled"}),
            Col(&Config::AutoUpdateTime,
                {.name = "auto_update_time", .type = "text", .json = "autoUpdateTime"}),
            Col(&Config::UpdateChannel,
                {.name = "update_channel", .type = "text", .json = "updateChannel"}),
            Col(&Config::TimeFormat, {.name = "time_format", .type = "text", .json = "timeFormat"}),
            Col(&Config::AnalyticsOptOut,
                {.name = "analytics_opt_out", .type = "numeric", .json = "analyticsOptOut"}),
            Col(&Config::AnalyticsDeviceID,
                {.name = "analytics_device_id", .type = "text", .json = "analyticsDeviceId"}),
            Col(&Config::LastRunVersion,
                {.name = "last_run_version", .type = "text", .json = "lastRunVersion"}),
        });
  }
};

// The event-clip settings (one row).
struct EventRecordingConfig : Base {
  bool Enabled = true;
  int PreBufferDurationSeconds = 5;
  int PostBufferDurationSeconds = 5;
  int DebounceTimeoutSeconds = 5;
  int MinClipDurationSeconds = 3;
  int MaxClipDurationSeconds = 300;
  std::string OutputPath = "./event_clips";
  std::string UploadPath = "./upload_clips";
  int SegmentDurationSeconds = 5;
  int MaxSegments = 5;
  bool DeleteAfterUpload = true;

  // Replaces zero fields after a read (MaxSegments reads as 10, not its column default 5).
  void AfterFind();

  static constexpr std::string_view TableName() { return "event_recording_config"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&EventRecordingConfig::Enabled,
                {.name = "enabled", .type = "numeric", .json = "enabled", .default_sql = "true"}),
            Col(&EventRecordingConfig::PreBufferDurationSeconds,
                {.name = "pre_buffer_duration_seconds",
                 .type = "integer",
                 .json = "preBufferDurationSeconds",
                 .default_sql = "5"}),
            Col(&EventRecordingConfig::PostBufferDurationSeconds,
                {.name = "post_buffer_duration_seconds",
                 .type = "integer",
                 .json = "postBufferDurationSeconds",
                 .default_sql = "5"}),
            Col(&EventRecordingConfig::DebounceTimeoutSeconds, {.name = "debounce_timeout_seconds",
                                                                .type = "integer",
                                                                .json = "debounceTimeoutSeconds",
                                                                .default_sql = "5"}),
            Col(&EventRecordingConfig::MinClipDurationSeconds, {.name = "min_clip_duration_seconds",
                                                                .type = "integer",
                                                                .json = "minClipDurationSeconds",
                                                                .default_sql = "3"}),
            Col(&EventRecordingConfig::MaxClipDurationSeconds, {.name = "max_clip_duration_seconds",
                                                                .type = "integer",
                                                                .json = "maxClipDurationSeconds",
                                                                .default_sql = "300"}),
            Col(&EventRecordingConfig::OutputPath, {.name = "output_path",
                                                    .type = "text",
                                                    .json = "outputPath",
                                                    .default_sql = "'./event_clips'"}),
            Col(&EventRecordingConfig::UploadPath, {.name = "upload_path",
                                                    .type = "text",
                                                    .json = "uploadPath",
                                                    .default_sql = "'./upload_clips'"}),
            Col(&EventRecordingConfig::SegmentDurationSeconds, {.name = "segment_duration_seconds",
                                                                .type = "integer",
                                                                .json = "segmentDurationSeconds",
                                                                .default_sql = "5"}),
            Col(&EventRecordingConfig::MaxSegments, {.name = "max_segments",
                                                     .type = "integer",
                                                     .json = "maxSegments",
                                                     .default_sql = "5"}),
            Col(&EventRecordingConfig::DeleteAfterUpload, {.name = "delete_after_upload",
                                                           .type = "numeric",
                                                           .json = "deleteAfterUpload",
                                                           .default_sql = "true"}),
        });
  }
};

// The frame capture settings (one row).
struct FrameCaptureConfig : Base {
  int MaxConcurrentStreams = 10;
  int CircularBufferSize = 10;
  int ChannelBufferSize = 50;
  int DefaultFrameRate = 2;
  int DefaultTargetWidth = 320;

  // Replaces zero fields after a read.
  void AfterFind();

  static constexpr std::string_view TableName() { return "frame_capture_configs"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&FrameCaptureConfig::MaxConcurrentStreams, {.name = "max_concurrent_streams",
                                                            .type = "integer",
                                                            .json = "maxConcurrentStreams",
                                                            .default_sql = "10"}),
            Col(&FrameCaptureConfig::CircularBufferSize, {.name = "circular_buffer_size",
                                                          .type = "integer",
                                                          .json = "circularBufferSize",
                                                          .default_sql = "10"}),
            Col(&FrameCaptureConfig::ChannelBufferSize, {.name = "channel_buffer_size",
                                                         .type = "integer",
                                                         .json = "channelBufferSize",
                                                         .default_sql = "50"}),
            Col(&FrameCaptureConfig::DefaultFrameRate, {.name = "default_frame_rate",
                                                        .type = "integer",
                                                        .json = "defaultFrameRate",
                                                        .default_sql = "2"}),
            Col(&FrameCaptureConfig::DefaultTargetWidth, {.name = "default_target_width",
                                                          .type = "integer",
                                                          .json = "defaultTargetWidth",
                                                          .default_sql = "320"}),
        });
  }
};

// The frame processing settings (one row).
struct FrameProcessingConfig : Base {
  int ChannelBufferSize = 10;
  int MaxProcessorsPerStream = 3;
  bool EnablePerformanceMonitoring = true;
  bool UseGPU = true;

  // Replaces zero fields after a read.
  void AfterFind();

  static constexpr std::string_view TableName() { return "frame_processing_configs"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&FrameProcessingConfig::ChannelBufferSize, {.name = "channel_buffer_size",
                                                            .type = "integer",
                                                            .json = "channelBufferSize",
                                                            .default_sql = "10"}),
            Col(&FrameProcessingConfig::MaxProcessorsPerStream,
                {.name = "max_processors_per_stream",
                 .type = "integer",
                 .json = "maxProcessorsPerStream",
                 .default_sql = "3"}),
            Col(&FrameProcessingConfig::EnablePerformanceMonitoring,
                {.name = "enable_performance_monitoring",
                 .type = "numeric",
                 .json = "enablePerformanceMonitoring",
                 .default_sql = "true"}),
            Col(&FrameProcessingConfig::UseGPU,
                {.name = "use_gpu", .type = "numeric", .json = "useGPU", .default_sql = "true"}),
        });
  }
};

// The motion-detection and capture settings of one hub channel (at most one row each).
struct HubChannelConfig : Base {
  std::string HubChannelID;
  std::optional<int> FrameRate;    // absent: the capture default
  std::optional<int> TargetWidth;  // absent: the capture default
  bool MotionDetectionEnabled = true;
  int64_t MaxProcessingTimeMs = 200;
  int FrameSkipCount = 0;
  int History = 500;
  double VarThreshold = 16.0;
  std::string MotionDetectionMask;  // the exclusion mask as the local API stores it

  // Relation (not serialised).
  std::optional<models::HubChannel> HubChannel;  // by HubChannelID

  // Replaces zero fields after a read.
  void AfterFind();

  static constexpr std::string_view TableName() { return "hub_channel_configs"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&HubChannelConfig::HubChannelID, {.name = "hub_channel_id",
                                                  .type = "text",
                                                  .json = "hubChannelId",
                                                  .unique = true,
                                                  .references = "hub_channels"}),
            Col(&HubChannelConfig::FrameRate, {.name = "frame_rate",
                                               .type = "integer",
                                               .json = "frameRate",
                                               .omit_empty = true,
                                               .default_sql = "NULL"}),
            Col(&HubChannelConfig::TargetWidth, {.name = "target_width",
                                                 .type = "integer",
                                                 .json = "targetWidth",
                                                 .omit_empty = true,
                                                 .default_sql = "NULL"}),
            Col(&HubChannelConfig::MotionDetectionEnabled, {.name = "motion_detection_enabled",
                                                            .type = "numeric",
                                                            .json = "motionDetectionEnabled",
                                                            .default_sql = "true"}),
            Col(&HubChannelConfig::MaxProcessingTimeMs, {.name = "max_processing_time_ms",
                                                         .type = "integer",
                                                         .json = "maxProcessingTimeMs",
                                                         .default_sql = "200"}),
            Col(&HubChannelConfig::FrameSkipCount, {.name = "frame_skip_count",
                                                    .type = "integer",
                                                    .json = "frameSkipCount",
                                                    .default_sql = "0"}),
            Col(&HubChannelConfig::History,
                {.name = "history", .type = "integer", .json = "history", .default_sql = "500"}),
            Col(&HubChannelConfig::VarThreshold, {.name = "var_threshold",
                                                  .type = "real",
                                                  .json = "varThreshold",
                                                  .default_sql = "16"}),
            Col(&HubChannelConfig::MotionDetectionMask,
                {.name = "motion_detection_mask", .type = "text", .json = "motionDetectionMask"}),
        });
  }
};

// The watermarks of the cloud sync (one row).
struct SyncState : Base {
  int64_t LastUpdateTime = 0;       // last applied cloud sync, as the sync service sets it
  int64_t LastLocalSyncedTime = 0;  // last upload of local changes

  static constexpr std::string_view TableName() { return "sync_states"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&SyncState::LastUpdateTime,
                {.name = "last_update_time", .type = "integer", .json = "lastUpdateTime"}),
            Col(&SyncState::LastLocalSyncedTime, {.name = "last_local_synced_time",
                                                  .type = "integer",
                                                  .json = "lastLocalSyncedTime"}),
        });
  }
};

// One entry of the journal of records the user changed since the last upload. Its time of
// change is Base::UpdatedAt.
struct SyncItem : Base {
  std::string ObjectId;
  models::ObjectType ObjectType;

  static constexpr std::string_view TableName() { return "sync_items"; }
  static constexpr auto Columns() {
    return std::tuple_cat(
        Base::Columns(),
        std::tuple{
            Col(&SyncItem::ObjectId, {.name = "object_id", .type = "text", .json = "ObjectId"}),
            Col(&SyncItem::ObjectType,
                {.name = "object_type", .type = "text", .json = "ObjectType"}),
        });
  }
};

// A record type with the common head.
template <class R>
concept Record = Table<R> && std::is_base_of_v<Base, R>;

// The JSON form of a record (members in table order; a layout's channels last).
template <Record R>
json::Value ToJSON(const R& record) {
  json::Value out = json::Value::object();
  EncodeColumns(record, out);
  return out;
}
json::Value ToJSON(const Layout& layout);

// Reads a record's JSON form into record: present members overwrite their field, missing ones
// leave it as it is (so a record decoded into a fresh value keeps the column defaults).
template <Record R>
Status FromJSON(const json::Value& in, R* record) {
  return DecodeColumns(in, record);
}
Status FromJSON(const json::Value& in, Layout* layout);

// nlohmann conversion: `json::Value j = device;`, also for lists of records.
template <Record R>
void to_json(json::Value& out, const R& record) {  // NOLINT: nlohmann's name
  out = ToJSON(record);
}

}  // namespace tamblo::models
