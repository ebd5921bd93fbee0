// The JSON records of the local API: the two reply envelopes every controller answers with, and
// the entity records (devices, channels, profiles, hubs, hub channels, hub profiles, the user)
// that the entity controllers read and write.
//
//   resp.JSON(400, ToJSON(dtos::ResponseDTO{.Message = "Invalid update request",
//                                           .Status = dtos::StatusError}));
//   auto device = dtos::Bind<dtos::DeviceDTO>(req.body());   // Result<DeviceDTO>
//
// Writing (ToJSON): members in the order of the record's fields; an absent optional field is left
// out, a present one is written even when it is empty or zero; fields documented "omitted when
// empty" are left out for an empty text or list. Times are integer milliseconds since the Unix
// epoch. Write the result with json::Marshal (ServerResponse::JSON does), which escapes "<", ">"
// and "&".
//
// Reading (Bind): the body must be one JSON value that decodes into the record: a JSON object
// (null counts as an empty one); unknown members are ignored; a missing or null member leaves its
// field as it is (absent for an optional one); a member of the wrong JSON type, an integer out of
// the field's range, malformed JSON and an empty body fail with a binding error. No record
// carries validation rules of its own.
//
// Secrets: DeviceDTO::Password and OnvifDeviceDTO::Password exist for request bodies; the mappers
// never fill a device's password into a reply record.
//
// Plain values; safe to copy and to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tamblo::api::dtos {

// Values of ResponseDTO::Status.
inline constexpr std::string_view StatusSuccess = "success";
inline constexpr std::string_view StatusError = "error";

// Values of DeviceDTO::DeviceType. Only "onvif" and "stream" can be added through the API; an
// update stores any text as given.
inline constexpr std::string_view DeviceTypeOnvif = "onvif";
inline constexpr std::string_view DeviceTypeStream = "stream";
inline constexpr std::string_view DeviceTypeMobileCamera = "mobileCamera";

// Values of ProfileDTO::Transport; profiles the hub creates get "udp".
inline constexpr std::string_view TransportTypeUDP = "udp";
inline constexpr std::string_view TransportTypeTCP = "tcp";

// Machine-readable reasons of ResponseDTO::Code.
inline constexpr std::string_view CodeHubRequired = "hub_required";
inline constexpr std::string_view CodeDeviceAuthRequired = "device_auth_required";

// A plain message reply, success or failure: {"message", "status"[, "code"]}.
struct ResponseDTO {
  std::string Message;
  std::string Status;
  std::string Code;  // omitted when empty
};

// The failure reply of the settings, token-creation, analytics and support areas:
// {"error", "message"}; Error is an upper-case code word or an HTTP reason word.
struct ErrorDTO {
  std::string Error;
  std::string Message;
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
};

// The hub: reply record, and request body of the hub rename.
struct HubDTO {
  std::string ID;
  std::string Name;
  std::vector<HubChannelDTO> HubChannels;  // omitted when empty
  std::vector<DeviceDTO> Devices;          // omitted when empty
};

// Request body of hub creation.
struct HubCreateDTO {
  std::string Name;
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
};

// The JSON form of each record (see the top of this file).
json::Value ToJSON(const ResponseDTO& r);
json::Value ToJSON(const ErrorDTO& r);
json::Value ToJSON(const ProfileDTO& r);
json::Value ToJSON(const ChannelDTO& r);
json::Value ToJSON(const DeviceDTO& r);
json::Value ToJSON(const HubProfileDTO& r);
json::Value ToJSON(const HubChannelDTO& r);
json::Value ToJSON(const HubDTO& r);
json::Value ToJSON(const HubCreateDTO& r);
json::Value ToJSON(const UserDTO& r);
json::Value ToJSON(const OnvifDeviceDTO& r);
// A JSON array of the records' forms, in order ([] when empty).
template <class T>
json::Value ToJSON(const std::vector<T>& list) {
  json::Value out = json::Value::array();
  for (const T& item : list) out.push_back(ToJSON(item));
  return out;
}

// Reads a decoded JSON value into out (see the top of this file); fields whose members are
// missing keep their value.
Status FromJSON(const json::Value& in, ProfileDTO* out);
Status FromJSON(const json::Value& in, ChannelDTO* out);
Status FromJSON(const json::Value& in, DeviceDTO* out);
Status FromJSON(const json::Value& in, HubProfileDTO* out);
Status FromJSON(const json::Value& in, HubChannelDTO* out);
Status FromJSON(const json::Value& in, HubDTO* out);
Status FromJSON(const json::Value& in, HubCreateDTO* out);
Status FromJSON(const json::Value& in, UserDTO* out);
Status FromJSON(const json::Value& in, OnvifDeviceDTO* out);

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
