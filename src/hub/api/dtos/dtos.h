// The JSON records of the local API: the two reply envelopes every controller answers with, the
// entity records (devices, channels, profiles, hubs, hub channels, hub profiles, the user) that
// the entity controllers read and write, the sign-in records of the auth controller, the
// records of the support and analytics routes, and those of the models and drafting tools.
//
//   resp.JSON(400, ToJSON(dtos::ResponseDTO{.Message = "Invalid update request",
//                                           .Status = dtos::StatusError}));
//   auto device = dtos::Bind<dtos::DeviceDTO>(req.body());   // Result<DeviceDTO>
//
// Each record lists its fields once in `Fields()` (fields.h): the JSON member names in wire
// order, which are omitted when empty, and the stored record's member each one maps to. Writing
// (ToJSON), reading (FromJSON, Bind) and the field-for-field part of the mappers all come from
// that list. Times are integer milliseconds since the Unix epoch. The examples, formats and
// enumerations of the tables describe the members in the API document only (dtos/schema.h); an
// enumeration is always a list of the constants the code writes into its member (those below,
// the models' and the updater's). Write the result with json::Marshal (ServerResponse::JSON does),
// which escapes "<", ">" and "&".
//
// Reading (Bind): the body must be one JSON value that decodes into the record: a JSON object
// (null counts as an empty one); unknown members are ignored; a missing or null member leaves its
// field as it is (absent for an optional one); a member of the wrong JSON type, an integer out of
// the field's range, malformed JSON and an empty body fail with a binding error. No record
// carries validation rules of its own.
//
// Secrets: DeviceDTO::Password and OnvifDeviceDTO::Password exist for request bodies; the mappers
// never fill a device's password into a reply record. The passwords of the sign-in records are
// request members only; LoginResponseDTO and CliTokenResponseDTO carry a token to its owner and
// are written nowhere else.
//
// Plain values; safe to copy and to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hub/api/dtos/fields.h"
#include "hub/models/records.h"

namespace tamblo::api::dtos {

// Values of ResponseDTO::Status.
inline constexpr std::string_view StatusSuccess = "success";
inline constexpr std::string_view StatusError = "error";
inline constexpr std::string_view kResponseStatuses[] = {StatusSuccess, StatusError};

// Values of DeviceDTO::DeviceType. Only "onvif" and "stream" can be added through the API; an
// update stores any text as given.
inline constexpr std::string_view DeviceTypeOnvif = "onvif";
inline constexpr std::string_view DeviceTypeStream = "stream";
inline constexpr std::string_view DeviceTypeMobileCamera = "mobileCamera";
inline constexpr std::string_view kDeviceTypes[] = {DeviceTypeOnvif, DeviceTypeStream,
                                                    DeviceTypeMobileCamera};

// Values of ProfileDTO::Transport; profiles the hub creates get "udp".
inline constexpr std::string_view TransportTypeUDP = "udp";
inline constexpr std::string_view TransportTypeTCP = "tcp";
inline constexpr std::string_view kTransportTypes[] = {TransportTypeUDP, TransportTypeTCP};

// Machine-readable reasons of ResponseDTO::Code.
inline constexpr std::string_view CodeHubRequired = "hub_required";
inline constexpr std::string_view CodeDeviceAuthRequired = "device_auth_required";
inline constexpr std::string_view kResponseCodes[] = {CodeHubRequired, CodeDeviceAuthRequired};

// A plain message reply, success or failure: {"message", "status"[, "code"]}.
struct ResponseDTO {
  std::string Message;
  std::string Status;
  std::string Code;  // omitted when empty

  static constexpr std::string_view TypeName() { return "ResponseDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&ResponseDTO::Message,
               {.json = "message", .example = "Device updated successfully"}),
        Member(&ResponseDTO::Status,
               {.json = "status", .example = "success", .enums = kResponseStatuses}),
        Member(&ResponseDTO::Code, {.json = "code",
                                    .omit_empty = true,
                                    .example = "hub_required",
                                    .enums = kResponseCodes}),
    };
  }
};

// The failure reply of the settings, token-creation, analytics and support areas:
// {"error", "message"}; Error is an upper-case code word or an HTTP reason word.
struct ErrorDTO {
  std::string Error;
  std::string Message;

  static constexpr std::string_view TypeName() { return "ErrorDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&ErrorDTO::Error, {.json = "error", .example = "VALIDATION_ERROR"}),
        Member(&ErrorDTO::Message, {.json = "message", .example = "Invalid request body"}),
    };
  }
};

// A stream variant of a channel.
struct ProfileDTO {
  std::string ID;
  std::string ChannelID;
  std::string Name;
  std::string URL;
  std::optional<std::string> Token;
  std::optional<std::string> SnapshotURL;
  std::optional<int> Width;
  std::optional<int> Height;
  std::string Transport;  // always written
  int64_t CreatedAt = 0;
  int64_t ModifiedAt = 0;
  std::optional<bool> Deleted;  // replies always carry it

  static constexpr std::string_view TypeName() { return "ProfileDTO"; }
  static constexpr auto Fields() {
    using R = models::Profile;
    return std::tuple{
        Member(&ProfileDTO::ID, {.json = "id", .example = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
               &R::ID),
        Member(&ProfileDTO::ChannelID,
               {.json = "channelId", .example = "0c6e2b8a-3f1d-4e5c-a9b7-6d4f2e1c0b9a"},
               &R::ChannelID),
        Member(&ProfileDTO::Name, {.json = "name", .example = "Main stream"}, &R::Name),
        Member(&ProfileDTO::URL,
               {.json = "url", .example = "rtsp://192.0.2.10:554/stream1", .format = "uri"},
               &R::URL),
        Member(&ProfileDTO::Token, {.json = "token", .omit_empty = true, .example = "profile_1"},
               &R::Token),
        Member(&ProfileDTO::SnapshotURL,
               {.json = "snapshotUrl",
                .omit_empty = true,
                .example = "http://192.0.2.10/snapshot.jpg",
                .format = "uri"},
               &R::SnapshotURL),
        Member(&ProfileDTO::Width, {.json = "width", .omit_empty = true, .example = "1920"},
               &R::Width),
        Member(&ProfileDTO::Height, {.json = "height", .omit_empty = true, .example = "1080"},
               &R::Height),
        Member(&ProfileDTO::Transport,
               {.json = "transport", .example = "udp", .enums = kTransportTypes}, &R::Transport),
        Member(&ProfileDTO::CreatedAt,
               {.json = "createdAt", .mapping = kToReply, .example = "1768473000000"},
               &R::CreatedAt),
        Member(&ProfileDTO::ModifiedAt,
               {.json = "modifiedAt", .mapping = kToReply, .example = "1768473000000"},
               &R::ModifiedAt),
        Member(&ProfileDTO::Deleted, {.json = "deleted", .omit_empty = true, .mapping = kToReply},
               &R::Deleted),
    };
  }
};

// A video input of a device.
struct ChannelDTO {
  std::string ID;
  std::string Name;
  std::optional<std::string> SourceToken;
  std::string DeviceID;
  std::optional<std::string> DefaultProfileID;
  std::vector<ProfileDTO> Profiles;  // omitted when empty
  int64_t CreatedAt = 0;
  int64_t ModifiedAt = 0;
  std::optional<bool> Deleted;  // replies always carry it

  static constexpr std::string_view TypeName() { return "ChannelDTO"; }
  static constexpr auto Fields() {
    using R = models::Channel;
    return std::tuple{
        Member(&ChannelDTO::ID, {.json = "id", .example = "0c6e2b8a-3f1d-4e5c-a9b7-6d4f2e1c0b9a"},
               &R::ID),
        Member(&ChannelDTO::Name, {.json = "name", .example = "Front door"}, &R::Name),
        Member(&ChannelDTO::SourceToken,
               {.json = "sourceToken", .omit_empty = true, .example = "video_source_1"},
               &R::SourceToken),
        Member(&ChannelDTO::DeviceID,
               {.json = "deviceId", .example = "5b1f3c2e-8d4a-4f6b-9c7e-2a1d0e9f8b7c"},
               &R::DeviceID),
        Member(&ChannelDTO::DefaultProfileID,
               {.json = "defaultProfileId",
                .omit_empty = true,
                .example = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
               &R::DefaultProfileID),
        Member(&ChannelDTO::Profiles, {.json = "profiles", .omit_empty = true}, &R::Profiles),
        Member(&ChannelDTO::CreatedAt,
               {.json = "createdAt", .mapping = kToReply, .example = "1768473000000"},
               &R::CreatedAt),
        Member(&ChannelDTO::ModifiedAt,
               {.json = "modifiedAt", .mapping = kToReply, .example = "1768473000000"},
               &R::ModifiedAt),
        Member(&ChannelDTO::Deleted, {.json = "deleted", .omit_empty = true, .mapping = kToReply},
               &R::Deleted),
    };
  }
};

// A camera: reply record, and request body of device creation and update.
struct DeviceDTO {
  std::string ID;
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
  std::optional<std::string> Password;  // requests only; never filled in replies
  std::string DeviceType;               // always written
  std::optional<bool> IsDemo;           // replies always carry it
  std::optional<std::string> Color;
  std::optional<std::string> Icon;
  bool IsOnline = false;  // always written
  bool Deleted = false;   // omitted when false
  // Always written: null when there is no list, [] for an empty one.
  std::optional<std::vector<ChannelDTO>> Channels;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;  // the stored modification time

  static constexpr std::string_view TypeName() { return "DeviceDTO"; }
  static constexpr auto Fields() {
    using R = models::Device;
    return std::tuple{
        Member(&DeviceDTO::ID,
               {.json = "id", .example = "5b1f3c2e-8d4a-4f6b-9c7e-2a1d0e9f8b7c", .format = "uuid"},
               &R::ID),
        Member(&DeviceDTO::Name, {.json = "name", .example = "Front door camera"}, &R::Name),
        Member(
            &DeviceDTO::URL,
            {.json = "url", .example = "http://192.0.2.10/onvif/device_service", .format = "uri"},
            &R::URL),
        Member(&DeviceDTO::Scheme, {.json = "scheme", .omit_empty = true, .example = "http"},
               &R::Scheme),
        Member(&DeviceDTO::Host, {.json = "host", .omit_empty = true, .example = "192.0.2.10"},
               &R::Host),
        Member(&DeviceDTO::Port, {.json = "port", .omit_empty = true, .example = "80"}, &R::Port),
        Member(&DeviceDTO::Path,
               {.json = "path", .omit_empty = true, .example = "/onvif/device_service"}, &R::Path),
        Member(&DeviceDTO::Model, {.json = "model", .omit_empty = true, .example = "Example Cam 2"},
               &R::Model),
        Member(&DeviceDTO::Manufacturer,
               {.json = "manufacturer", .omit_empty = true, .example = "Example Optics"},
               &R::Manufacturer),
        Member(&DeviceDTO::Firmware, {.json = "firmware", .omit_empty = true, .example = "1.2.3"},
               &R::Firmware),
        Member(&DeviceDTO::HardwareID, {.json = "hardwareId", .omit_empty = true}, &R::HardwareID),
        Member(&DeviceDTO::URN, {.json = "urn", .omit_empty = true}, &R::URN),
        Member(&DeviceDTO::MAC, {.json = "mac", .omit_empty = true, .example = "00:00:5e:00:53:01"},
               &R::MAC),
        Member(&DeviceDTO::SerialNumber,
               {.json = "serialNumber", .omit_empty = true, .example = "SN-0001"},
               &R::SerialNumber),
        Member(&DeviceDTO::Username, {.json = "username", .omit_empty = true, .example = "viewer"},
               &R::Username),
        Member(&DeviceDTO::Password,
               {.json = "password",
                .omit_empty = true,
                .mapping = kToRecord,
                .example = "example-password"},
               &R::Password),
        Member(&DeviceDTO::DeviceType,
               {.json = "deviceType", .example = "onvif", .enums = kDeviceTypes}, &R::DeviceType),
        Member(&DeviceDTO::IsDemo, {.json = "isDemo", .omit_empty = true, .example = "false"},
               &R::IsDemo),
        Member(&DeviceDTO::Color, {.json = "color", .omit_empty = true}, &R::Color),
        Member(&DeviceDTO::Icon, {.json = "icon", .omit_empty = true}, &R::Icon),
        Member(&DeviceDTO::IsOnline, {.json = "isOnline", .example = "true"}),
        Member(&DeviceDTO::Deleted, {.json = "deleted", .omit_empty = true}, &R::Deleted),
        Member(&DeviceDTO::Channels, {.json = "channels"}, &R::Channels),
        Member(&DeviceDTO::CreatedAt,
               {.json = "createdAt", .mapping = kToReply, .example = "1768473000000"},
               &R::CreatedAt),
        Member(&DeviceDTO::UpdatedAt,
               {.json = "updatedAt", .mapping = kToReply, .example = "1768473000000"},
               &R::ModifiedAt),
    };
  }
};

// The hub's record of one channel profile, with its published stream addresses.
struct HubProfileDTO {
  std::string ID;
  std::string Name;
  std::optional<std::string> WebRtcUrl;
  std::optional<std::string> RtspUrl;
  std::optional<std::string> HlsUrl;
  std::string HubChannelId;
  std::string ProfileId;
  int64_t CreatedAt = 0;
  int64_t ModifiedAt = 0;
  std::optional<bool> Deleted;        // replies always carry it
  std::optional<ProfileDTO> Profile;  // present when the profile was loaded

  static constexpr std::string_view TypeName() { return "HubProfileDTO"; }
  static constexpr auto Fields() {
    using R = models::HubProfile;
    return std::tuple{
        Member(&HubProfileDTO::ID,
               {.json = "id", .example = "7f6e5d4c-3b2a-4190-8f7e-6d5c4b3a2918"}, &R::ID),
        Member(&HubProfileDTO::Name, {.json = "name", .example = "Main stream"}, &R::Name),
        Member(&HubProfileDTO::WebRtcUrl,
               {.json = "webRtcUrl",
                .omit_empty = true,
                .example = "https://streams.example.com/front-door/whep",
                .format = "uri"},
               &R::WebRtcUrl),
        Member(&HubProfileDTO::RtspUrl,
               {.json = "rtspUrl",
                .omit_empty = true,
                .example = "rtsp://streams.example.com:8554/front-door",
                .format = "uri"},
               &R::RtspUrl),
        Member(&HubProfileDTO::HlsUrl,
               {.json = "hlsUrl",
                .omit_empty = true,
                .example = "https://streams.example.com/front-door/index.m3u8",
                .format = "uri"},
               &R::HlsUrl),
        Member(&HubProfileDTO::HubChannelId,
               {.json = "hubChannelId", .example = "e4d3c2b1-a0f9-4e8d-b7c6-5a4b3c2d1e0f"},
               &R::HubChannelID),
        Member(&HubProfileDTO::ProfileId,
               {.json = "profileId", .example = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
               &R::ProfileID),
        Member(&HubProfileDTO::CreatedAt,
               {.json = "createdAt", .mapping = kToReply, .example = "1768473000000"},
               &R::CreatedAt),
        Member(&HubProfileDTO::ModifiedAt,
               {.json = "modifiedAt", .mapping = kToReply, .example = "1768473000000"},
               &R::ModifiedAt),
        Member(&HubProfileDTO::Deleted,
               {.json = "deleted", .omit_empty = true, .mapping = kToReply}, &R::Deleted),
        Member(&HubProfileDTO::Profile,
               {.json = "profile", .omit_empty = true, .mapping = kToReply}, &R::Profile),
    };
  }
};

// The hub's record of one device channel.
struct HubChannelDTO {
  std::string ID;
  std::string Name;
  std::string HubID;
  std::string ChannelID;
  bool IsDeviceRecordingEnabled = false;
  bool IsMotionDetectionEnabled = false;
  bool AllowRemoteAccess = false;
  std::string ExternalWorkflowId;  // omitted when empty
  bool IsEventAnalysisNotificationEnabled = false;
  bool IsMotionDetectionNotificationEnabled = false;
  int64_t CreatedAt = 0;
  int64_t ModifiedAt = 0;
  std::optional<bool> Deleted;             // replies always carry it
  std::vector<HubProfileDTO> HubProfiles;  // omitted when empty
  // ONE channel object under the plural key "channels"; present when the channel was loaded.
  std::optional<ChannelDTO> Channel;
  std::string DeviceId;  // omitted when empty; the device of the loaded channel

  static constexpr std::string_view TypeName() { return "HubChannelDTO"; }
  static constexpr auto Fields() {
    using R = models::HubChannel;
    using D = HubChannelDTO;
    return std::tuple{
        Member(&D::ID, {.json = "id", .example = "e4d3c2b1-a0f9-4e8d-b7c6-5a4b3c2d1e0f"}, &R::ID),
        Member(&D::Name, {.json = "name", .example = "Front door"}, &R::Name),
        Member(&D::HubID, {.json = "hubId", .example = "2d1c0b9a-8f7e-4d6c-b5a4-3f2e1d0c9b8a"},
               &R::HubID),
        Member(&D::ChannelID,
               {.json = "channelId", .example = "0c6e2b8a-3f1d-4e5c-a9b7-6d4f2e1c0b9a"},
               &R::ChannelID),
        Member(&D::IsDeviceRecordingEnabled, {.json = "isDeviceRecordingEnabled"},
               &R::IsDeviceRecordingEnabled),
        Member(&D::IsMotionDetectionEnabled, {.json = "isMotionDetectionEnabled"},
               &R::IsMotionDetectionEnabled),
        Member(&D::AllowRemoteAccess, {.json = "allowRemoteAccess"}, &R::AllowRemoteAccess),
        Member(&D::ExternalWorkflowId, {.json = "externalWorkflowId", .omit_empty = true},
               &R::ExternalWorkflowId),
        Member(&D::IsEventAnalysisNotificationEnabled,
               {.json = "isEventAnalysisNotificationEnabled"},
               &R::IsEventAnalysisNotificationEnabled),
        Member(&D::IsMotionDetectionNotificationEnabled,
               {.json = "isMotionDetectionNotificationEnabled"},
               &R::IsMotionDetectionNotificationEnabled),
        Member(&D::CreatedAt,
               {.json = "createdAt", .mapping = kToReply, .example = "1768473000000"},
               &R::CreatedAt),
        Member(&D::ModifiedAt,
               {.json = "modifiedAt", .mapping = kToReply, .example = "1768473000000"},
               &R::ModifiedAt),
        Member(&D::Deleted, {.json = "deleted", .omit_empty = true, .mapping = kToReply},
               &R::Deleted),
        Member(&D::HubProfiles, {.json = "hubProfiles", .omit_empty = true}, &R::HubProfiles),
        Member(&D::Channel, {.json = "channels", .omit_empty = true, .mapping = kToReply},
               &R::Channel),
        Member(&D::DeviceId, {.json = "deviceId",
                              .omit_empty = true,
                              .example = "5b1f3c2e-8d4a-4f6b-9c7e-2a1d0e9f8b7c"}),
    };
  }
};

// The hub: reply record, and request body of the hub rename.
struct HubDTO {
  std::string ID;
  std::string Name;
  std::vector<HubChannelDTO> HubChannels;  // omitted when empty
  std::vector<DeviceDTO> Devices;          // omitted when empty

  static constexpr std::string_view TypeName() { return "HubDTO"; }
  static constexpr auto Fields() {
    using R = models::Hub;
    return std::tuple{
        Member(&HubDTO::ID, {.json = "id", .example = "2d1c0b9a-8f7e-4d6c-b5a4-3f2e1d0c9b8a"},
               &R::ID),
        Member(&HubDTO::Name, {.json = "name", .example = "Home hub"}, &R::Name),
        Member(&HubDTO::HubChannels,
               {.json = "hubChannels", .omit_empty = true, .mapping = kToReply}, &R::HubChannels),
        Member(&HubDTO::Devices, {.json = "devices", .omit_empty = true, .mapping = kToReply},
               &R::Devices),
    };
  }
};

// Request body of hub creation.
struct HubCreateDTO {
  std::string Name;

  static constexpr std::string_view TypeName() { return "HubCreateDTO"; }
  static constexpr auto Fields() {
    return std::tuple{Member(&HubCreateDTO::Name, {.json = "name", .example = "Home hub"})};
  }
};

// The local account's profile.
struct UserDTO {
  std::string ID;
  std::string Email;
  std::optional<std::string> Name;
  std::optional<std::string> AvatarURL;  // the stored profile image
  std::optional<std::string> Address;
  std::optional<std::string> City;
  std::optional<std::string> PhoneNumber;
  std::optional<std::string> Country;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;  // the stored modification time

  static constexpr std::string_view TypeName() { return "UserDTO"; }
  static constexpr auto Fields() {
    using R = models::User;
    return std::tuple{
        Member(
            &UserDTO::ID,
            {.json = "id", .mapping = kToReply, .example = "1a2b3c4d-5e6f-4a1b-9c2d-3e4f5a6b7c8d"},
            &R::ID),
        Member(&UserDTO::Email,
               {.json = "email",
                .mapping = kToReply,
                .example = "user@example.com",
                .format = "email"},
               &R::Email),
        Member(&UserDTO::Name, {.json = "name", .omit_empty = true, .example = "Alex Example"},
               &R::Name),
        Member(&UserDTO::AvatarURL, {.json = "avatarUrl", .omit_empty = true, .mapping = kToReply},
               &R::ProfileImage),
        Member(&UserDTO::Address, {.json = "address", .omit_empty = true}, &R::Address),
        Member(&UserDTO::City, {.json = "city", .omit_empty = true, .example = "Springfield"},
               &R::City),
        Member(&UserDTO::PhoneNumber, {.json = "phoneNumber", .omit_empty = true}, &R::PhoneNumber),
        Member(&UserDTO::Country, {.json = "country", .omit_empty = true}, &R::Country),
        Member(&UserDTO::CreatedAt,
               {.json = "createdAt", .mapping = kToReply, .example = "1768473000000"},
               &R::CreatedAt),
        Member(&UserDTO::UpdatedAt,
               {.json = "updatedAt", .mapping = kToReply, .example = "1768473000000"},
               &R::ModifiedAt),
    };
  }
};

// What the ONVIF service needs to contact a camera; also the request body of the ONVIF add
// route. Every member is text and always written (Port in decimal).
struct OnvifDeviceDTO {
  std::string Name;
  std::string Hostname;
  std::string Port;
  std::string URN;
  std::string MAC;
  std::string SerialNumber;
  std::string Username;
  std::string Password;
  std::string Path;

  static constexpr std::string_view TypeName() { return "OnvifDeviceDTO"; }
  static constexpr auto Fields() {
    using D = OnvifDeviceDTO;
    return std::tuple{
        Member(&D::Name, {.json = "name", .example = "Front door camera"}),
        Member(&D::Hostname, {.json = "hostname", .example = "192.0.2.10"}),
        Member(&D::Port, {.json = "port", .example = "80"}),
        Member(&D::URN, {.json = "urn"}),
        Member(&D::MAC, {.json = "mac"}),
        Member(&D::SerialNumber, {.json = "serialNumber"}),
        Member(&D::Username, {.json = "username", .example = "viewer"}),
        Member(&D::Password, {.json = "password", .example = "example-password"}),
        Member(&D::Path, {.json = "path", .example = "/onvif/device_service"}),
    };
  }
};

// Request body of the dashboard's sign-in.
struct LoginDTO {
  std::string Email;
  std::string Password;

  static constexpr std::string_view TypeName() { return "LoginDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&LoginDTO::Email,
               {.json = "email", .example = "user@example.com", .format = "email"}),
        Member(&LoginDTO::Password, {.json = "password", .example = "example-password"}),
    };
  }
};

// Reply of the dashboard's sign-in: the local access token.
struct LoginResponseDTO {
  std::string AccessToken;

  static constexpr std::string_view TypeName() { return "LoginResponseDTO"; }
  static constexpr auto Fields() {
    return std::tuple{Member(&LoginResponseDTO::AccessToken,
                             {.json = "accessToken", .example = "eyJhbGciOi...example"})};
  }
};

// Request body of the password change.
struct PasswordChangeDTO {
  std::string CurrentPassword;
  std::string NewPassword;

  static constexpr std::string_view TypeName() { return "PasswordChangeDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&PasswordChangeDTO::CurrentPassword,
               {.json = "currentPassword", .example = "example-password"}),
        Member(&PasswordChangeDTO::NewPassword,
               {.json = "newPassword", .example = "another-example-password"}),
    };
  }
};

// Request body of the CLI token creation; Name labels the token ("cli" when empty).
struct CliTokenRequestDTO {
  std::string Email;
  std::string Password;
  std::string Name;

  static constexpr std::string_view TypeName() { return "CliTokenRequestDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&CliTokenRequestDTO::Email,
               {.json = "email", .example = "user@example.com", .format = "email"}),
        Member(&CliTokenRequestDTO::Password, {.json = "password", .example = "example-password"}),
        Member(&CliTokenRequestDTO::Name, {.json = "name", .example = "laptop"}),
    };
  }
};

// Reply of the CLI token creation: the new token, which is shown this once.
struct CliTokenResponseDTO {
  std::string Token;

  static constexpr std::string_view TypeName() { return "CliTokenResponseDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&CliTokenResponseDTO::Token, {.json = "token", .example = "example-cli-token"})};
  }
};

// Request body of the diagnostics upload (optional); the controller limits Note to 4000
// characters.
struct ReportLogsRequestDTO {
  std::string Note;

  static constexpr std::string_view TypeName() { return "ReportLogsRequestDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&ReportLogsRequestDTO::Note,
               {.json = "note", .example = "The front door stream stops every evening."})};
  }
};

// Reply of the diagnostics upload: the object key support staff find the archive by, and its
// size.
struct ReportLogsResponseDTO {
  std::string Reference;
  int64_t SizeBytes = 0;

  static constexpr std::string_view TypeName() { return "ReportLogsResponseDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&ReportLogsResponseDTO::Reference, {.json = "reference"}),
        Member(&ReportLogsResponseDTO::SizeBytes, {.json = "sizeBytes", .example = "524288"}),
    };
  }
};

// Request body of a usage event reported by the dashboard or the command line. Properties is
// kept as sent (null when absent); the controller checks its kind and members.
struct AnalyticsEventDTO {
  std::string Event;
  json::Value Properties;

  static constexpr std::string_view TypeName() { return "AnalyticsEventDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&AnalyticsEventDTO::Event, {.json = "event"}),
        Member(&AnalyticsEventDTO::Properties, {.json = "properties", .omit_empty = true}),
    };
  }
};

// One AI model a workflow configuration may use, as the platform describes it. Capabilities is
// null when the platform sent none.
struct AIModelDTO {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string Description;
  std::optional<std::vector<std::string>> Capabilities;
  bool SupportsImage = false;
  bool SupportsStream = false;
  bool SupportsVideo = false;
  int64_t MaxContextLength = 0;

  static constexpr std::string_view TypeName() { return "AIModelDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&AIModelDTO::ID, {.json = "id"}),
        Member(&AIModelDTO::Name, {.json = "name"}),
        Member(&AIModelDTO::Provider, {.json = "provider"}),
        Member(&AIModelDTO::Description, {.json = "description"}),
        Member(&AIModelDTO::Capabilities, {.json = "capabilities"}),
        Member(&AIModelDTO::SupportsImage, {.json = "supportsImage"}),
        Member(&AIModelDTO::SupportsStream, {.json = "supportsStream"}),
        Member(&AIModelDTO::SupportsVideo, {.json = "supportsVideo"}),
        Member(&AIModelDTO::MaxContextLength, {.json = "maxContextLength"}),
    };
  }
};

// The members a workflow configuration request carries besides its name or ID.
struct ConfigurationSettingsDTO {
  std::string Name;
  std::string Prompt;
  std::string JsonSchema;
  std::string AiModelID;
  std::optional<int64_t> MaxTokens;
  std::optional<int64_t> TopK;
  std::optional<double> Temperature;
  std::optional<double> TopP;

  // Their fields, in the order of the request records.
  static constexpr auto SettingsFields() {
    using D = ConfigurationSettingsDTO;
    return std::tuple{
        Member(&D::Name, {.json = "name"}),
        Member(&D::Prompt, {.json = "prompt"}),
        Member(&D::JsonSchema, {.json = "jsonSchema"}),
        Member(&D::AiModelID, {.json = "aiModelId"}),
        Member(&D::MaxTokens, {.json = "maxTokens"}),
        Member(&D::TopK, {.json = "topK"}),
        Member(&D::Temperature, {.json = "temperature"}),
        Member(&D::TopP, {.json = "topP"}),
    };
  }
};

// Request body of POST /configurations; the controller requires a non-empty Name. SourcePrompt
// is accepted and not used.
struct CreateConfigurationRequestDTO : ConfigurationSettingsDTO {
  std::string SourcePrompt;

  static constexpr std::string_view TypeName() { return "CreateConfigurationRequestDTO"; }
  static constexpr auto Fields() {
    return std::tuple_cat(
        SettingsFields(),
        std::tuple{Member(&CreateConfigurationRequestDTO::SourcePrompt, {.json = "sourcePrompt"})});
  }
};

// Request body of PATCH /configurations, the whole configuration; the controller requires a
// non-empty ID.
struct UpdateConfigurationRequestDTO : ConfigurationSettingsDTO {
  std::string ID;

  static constexpr std::string_view TypeName() { return "UpdateConfigurationRequestDTO"; }
  static constexpr auto Fields() {
    return std::tuple_cat(std::tuple{Member(&UpdateConfigurationRequestDTO::ID, {.json = "id"})},
                          SettingsFields());
  }
};

// One workflow configuration of the platform.
struct ConfigurationResponseDTO {
  std::string ID;
  std::string Name;
  std::string Prompt;
  std::string SourcePrompt;  // omitted when empty
  std::string JsonSchema;
  std::string AiModelID;
  std::optional<int64_t> MaxTokens;  // the four numbers: omitted when absent
  std::optional<int64_t> TopK;
  std::optional<double> Temperature;
  std::optional<double> TopP;

  static constexpr std::string_view TypeName() { return "ConfigurationResponseDTO"; }
  static constexpr auto Fields() {
    using D = ConfigurationResponseDTO;
    return std::tuple{
        Member(&D::ID, {.json = "id"}),
        Member(&D::Name, {.json = "name"}),
        Member(&D::Prompt, {.json = "prompt"}),
        Member(&D::SourcePrompt, {.json = "sourcePrompt", .omit_empty = true}),
        Member(&D::JsonSchema, {.json = "jsonSchema"}),
        Member(&D::AiModelID, {.json = "aiModelId"}),
        Member(&D::MaxTokens, {.json = "maxTokens", .omit_empty = true}),
        Member(&D::TopK, {.json = "topK", .omit_empty = true}),
        Member(&D::Temperature, {.json = "temperature", .omit_empty = true}),
        Member(&D::TopP, {.json = "topP", .omit_empty = true}),
    };
  }
};

// Reply of POST /workflows/:id/analyze: the new asset and the analysis run started on it.
struct AnalyzeWorkflowResponseDTO {
  std::string AssetID;
  std::string SessionID;
  std::string Status;

  static constexpr std::string_view TypeName() { return "AnalyzeWorkflowResponseDTO"; }
  static constexpr auto Fields() {
    using D = AnalyzeWorkflowResponseDTO;
    return std::tuple{
        Member(&D::AssetID, {.json = "assetId"}),
        Member(&D::SessionID, {.json = "sessionId"}),
        Member(&D::Status, {.json = "status"}),
    };
  }
};

// Request body of the drafting tools; the controller requires a non-empty Description.
struct GenerateRequestDTO {
  std::string Description;
  std::optional<std::string> UserPrompt;
  std::optional<std::string> SystemPrompt;

  static constexpr std::string_view TypeName() { return "GenerateRequestDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&GenerateRequestDTO::Description, {.json = "description"}),
        Member(&GenerateRequestDTO::UserPrompt, {.json = "userPrompt"}),
        Member(&GenerateRequestDTO::SystemPrompt, {.json = "systemPrompt"}),
    };
  }
};

// Reply of the prompt-and-schema draft.
struct GeneratePromptAndSchemaResponseDTO {
  std::string WorkflowName;
  std::string UserPrompt;
  std::string OutputSchema;

  static constexpr std::string_view TypeName() { return "GeneratePromptAndSchemaResponseDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&GeneratePromptAndSchemaResponseDTO::WorkflowName, {.json = "workflowName"}),
        Member(&GeneratePromptAndSchemaResponseDTO::UserPrompt, {.json = "userPrompt"}),
        Member(&GeneratePromptAndSchemaResponseDTO::OutputSchema, {.json = "outputSchema"}),
    };
  }
};

// Reply of the schema draft: the JSON schema as text.
struct GenerateSchemaResponseDTO {
  std::string OutputSchema;

  static constexpr std::string_view TypeName() { return "GenerateSchemaResponseDTO"; }
  static constexpr auto Fields() {
    return std::tuple{Member(&GenerateSchemaResponseDTO::OutputSchema, {.json = "outputSchema"})};
  }
};

// Reply of the user-prompt draft.
struct GenerateUserPromptResponseDTO {
  std::string WorkflowName;
  std::string Prompt;

  static constexpr std::string_view TypeName() { return "GenerateUserPromptResponseDTO"; }
  static constexpr auto Fields() {
    return std::tuple{
        Member(&GenerateUserPromptResponseDTO::WorkflowName, {.json = "workflowName"}),
        Member(&GenerateUserPromptResponseDTO::Prompt, {.json = "prompt"}),
    };
  }
};

// Parses body as JSON: "EOF" for an empty body, the parser's message for malformed text.
Result<json::Value> ParseBody(std::string_view body);

// Binds a request body into a fresh record of type T.
template <class T>
Result<T> Bind(std::string_view body) {
  TAMBLO_ASSIGN_OR_RETURN(json::Value value, ParseBody(body));
  T record;
  TAMBLO_RETURN_IF_ERROR(FromJSON(value, &record));
  return record;
}

}  // namespace tamblo::api::dtos
