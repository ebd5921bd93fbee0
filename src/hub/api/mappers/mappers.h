// Conversions between the stored records (hub/models) and the local API's records (api/dtos).
//
// Record to reply: every time becomes integer milliseconds since the epoch (rounded towards the
// earlier millisecond; the zero time gives -62135596800000); relations that were not loaded are
// left out (a device's channel list is then empty). What never leaves through a reply: a device's
// password, a user's password hash and first and last name, and the password part of a stream or
// snapshot address ("rtsp://admin:secret@cam/live" is shown as "rtsp://admin:xxxxx@cam/live";
// RestoreRedactedURL puts the stored password back when such an address comes back in an
// update, edited or not).
//
// Request to record: times, `deleted` flags (except a device's), `isOnline` and nested loaded
// records are never taken from a request.
//
// Which field goes to which member, and in which direction, is said once in each reply record's
// field table (dtos.h); the conversions here copy those fields and add only what is not a plain
// copy (redaction, the isDemo default, a hub channel's deviceId).
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hub/api/dtos/dtos.h"
#include "hub/models/records.h"

namespace tamblo::api::mappers {

// What a redacted password reads as.
inline constexpr std::string_view kRedactedPassword = "xxxxx";

// ---- record to reply ----

// With no device, an all-empty record (no channel list). Otherwise every field but the password;
// isDemo false when the record has none; isOnline false (the controller sets it).
dtos::DeviceDTO ToDeviceDTO(const models::Device* device);
inline dtos::DeviceDTO ToDeviceDTO(const models::Device& device) { return ToDeviceDTO(&device); }
std::vector<dtos::DeviceDTO> ToDeviceDTOs(const std::vector<models::Device>& devices);

// `deleted` always present; the loaded profiles.
dtos::ChannelDTO ToChannelDTO(const models::Channel& channel);
std::vector<dtos::ChannelDTO> ToChannelDTOs(const std::vector<models::Channel>& channels);

// `deleted` always present.
dtos::ProfileDTO ToProfileDTO(const models::Profile& profile);
std::vector<dtos::ProfileDTO> ToProfileDTOs(const std::vector<models::Profile>& profiles);

// With no hub, empty `id` and `name` and no lists. Devices inside a hub read isOnline false.
dtos::HubDTO ToHubDTO(const models::Hub* hub);
inline dtos::HubDTO ToHubDTO(const models::Hub& hub) { return ToHubDTO(&hub); }
std::vector<dtos::HubDTO> ToHubDTOs(const std::vector<models::Hub>& hubs);

// `channels` (one object) and `deviceId` only when the channel was loaded.
dtos::HubChannelDTO ToHubChannelDTO(const models::HubChannel& hub_channel);
std::vector<dtos::HubChannelDTO> ToHubChannelDTOs(const std::vector<models::HubChannel>& list);

// `profile` only when the profile was loaded.
dtos::HubProfileDTO ToHubProfileDTO(const models::HubProfile& hub_profile);
std::vector<dtos::HubProfileDTO> ToHubProfileDTOs(const std::vector<models::HubProfile>& list);

dtos::UserDTO ToUserDTO(const models::User& user);

// ---- request to record ----

// None when `id`, `name` and `url` are all empty. Otherwise the device with its `deleted` flag,
// the password as sent, isDemo false when absent, and the channels of ToChannels.
std::optional<models::Device> ToDeviceModel(const dtos::DeviceDTO& dto);

// Channels with their profiles (the editable fields only).
std::vector<models::Channel> ToChannels(const std::vector<dtos::ChannelDTO>& dtos);
models::Channel ToChannelModel(const dtos::ChannelDTO& dto);

// The editable fields of a profile: id, name, url, token, snapshotUrl, width, height, channelId,
// transport.
models::Profile ToProfileModel(const dtos::ProfileDTO& dto);

// A hub channel with its five flags as sent (false when missing) and its hub profiles.
models::HubChannel ToHubChannelModel(const dtos::HubChannelDTO& dto);

// The editable fields of a hub profile: id, name, webRtcUrl, rtspUrl, hlsUrl, hubChannelId,
// profileId.
models::HubProfile ToHubProfileModel(const dtos::HubProfileDTO& dto);

// The address of an ONVIF camera derived from a device request: host, port and path from the
// request, the missing ones taken from `url` (port by scheme: 443 for https and rtsps, 554 for
// rtsp, else 80). Fails with "hostname is required for onvif devices" when no host is found.
// serialNumber is always empty.
Result<dtos::OnvifDeviceDTO> ToOnvifDeviceDTO(const dtos::DeviceDTO& dto);

// The rename of a hub: id and name.
models::Hub ToHubModel(const dtos::HubDTO& dto);

// The profile fields of a user: name, address, city, phoneNumber, country (never id, email or
// the profile image).
models::User ToUserModel(const dtos::UserDTO& dto);

// ---- addresses with a password ----

// The refusal of an address that comes back with the placeholder password where it cannot
// stand for the stored one: the user name is not the stored address's, or the stored address
// has no password. The client's mistake (400), its text says what to do.
extern const Error ErrRedactedPasswordNotKept;

// address with the password of its user information replaced by kRedactedPassword; unchanged
// when it carries no password.
std::string RedactURL(std::string_view address);
// True when address carries a redacted password.
bool IsRedactedURL(std::string_view address);
// The address to store when an update sends incoming in place of the stored address. An
// incoming address whose password is the placeholder gets the stored password back in its
// place, whatever scheme, host, port, path or query it names now, provided its user name is the
// stored one (compared decoded); with another user name, or when the stored address has no
// password, the placeholder stands for no password the hub knows, and the result is
// ErrRedactedPasswordNotKept. Any other address is taken as sent: a typed password replaces
// the stored one, an address without a password has none.
Result<std::string> RestoreRedactedURL(const std::string& incoming, const std::string& stored);

}  // namespace tamblo::api::mappers
