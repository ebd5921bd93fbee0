// The sync wire form of the local records and back: the one place that says which field of a
// local record travels under which key of a sync record, and how.
//
//   core_api::SyncRequestModelV2 body = SyncRequestToDto(request);
//   SyncResponse reply = SyncDtoToResponse(*decoded);
//
// The rules every record follows:
//   - the head: "createdAt" always written (the zero time as the zero instant of year 1,
//     -62135596800000), "modifiedAt" written as "createdAt" when unset, "deleted" always
//     written, "id" left out when the ID is empty or not a UUID; UpdatedAt never travels and
//     reads back as the zero time;
//   - times are whole milliseconds since the epoch, read back in the local zone; an absent
//     time reads as the zero time;
//   - an ID field holds a UUID: an ID that does not read as one goes out as null or is left
//     out (as the record's key allows) and reads back as empty text when absent;
//   - an optional local field goes out as null when unset and reads back unset when absent
//     or null; a plain local field is always written and reads back as its zero when absent;
//   - the wire fields the hub does not keep go out as null (or not at all) and are ignored on
//     reading;
//   - a hub channel's analysis workflow goes out as a one-element "externalWorkflowIds" list
//     when it is a UUID (else the key is left out) and reads back as the list's first element.
//
// Nothing here fails: a value that does not convert is left out as above. Every function is
// pure and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/clients/core_api/core_api.gen.h"
#include "hub/clients/sync_client.h"
#include "hub/models/records.h"

namespace tamblo::clients {

// ---- UUID helpers ----

// The canonical text of id, or empty text for none.
std::string UUIDToString(const std::optional<runtime::UUID>& id);
// The canonical texts of ids in order, or none for none.
std::optional<std::vector<std::string>> UUIDSliceToStrings(
    const std::optional<std::vector<runtime::UUID>>& ids);
// The canonical text of the first of ids, or empty text for none or an empty list.
std::string FirstUUIDToString(const std::optional<std::vector<runtime::UUID>>& ids);

// ---- records, one function per direction and kind ----

core_api::DeviceDtoV2 DeviceToDto(const models::Device& device);
models::Device DeviceDtoToModel(const core_api::DeviceDtoV2& dto);

core_api::ChannelDtoV2 ChannelToDto(const models::Channel& channel);
models::Channel ChannelDtoToModel(const core_api::ChannelDtoV2& dto);

core_api::ProfileDtoV2 ProfileToDto(const models::Profile& profile);
models::Profile ProfileDtoToModel(const core_api::ProfileDtoV2& dto);

core_api::LayoutDtoV2 LayoutToDto(const models::Layout& layout);
models::Layout LayoutDtoToModel(const core_api::LayoutDtoV2& dto);

core_api::HubDtoV2 HubToDto(const models::Hub& hub);
models::Hub HubDtoToModel(const core_api::HubDtoV2& dto);

core_api::HubChannelDtoV2 HubChannelToDto(const models::HubChannel& hub_channel);
models::HubChannel HubChannelDtoToModel(const core_api::HubChannelDtoV2& dto);

core_api::HubProfileDtoV2 HubProfileToDto(const models::HubProfile& hub_profile);
models::HubProfile HubProfileDtoToModel(const core_api::HubProfileDtoV2& dto);

// ---- the exchange ----

// The request body: every list written (also when empty), in the request's order, and the
// timestamp always written.
core_api::SyncRequestModelV2 SyncRequestToDto(const SyncRequest& request);

// The reply in local records: absent record lists give empty lists, absent ID lists none, an
// absent timestamp 0, and each element of "errors" one SyncError. The reply's user, profile
// picture and resource users are not read.
SyncResponse SyncDtoToResponse(const core_api::SyncDtoV2& dto);

// The SyncError of one element of a reply's "errors".
SyncError ErrorDtoToSyncError(const core_api::ErrorDto& dto);

}  // namespace tamblo::clients
