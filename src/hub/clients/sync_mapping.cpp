#include "hub/clients/sync_mapping.h"

#include <cstdint>
#include <tuple>

#include "hub/clients/service_calls.h"

namespace tamblo::clients {

namespace {

namespace core = core_api;
using models::Timestamp;

// ---- how one value travels, chosen by the local and the wire type ----

// A plain local value is always written and reads back as its zero when absent or null.
template <class T>
void ToWire(const T& v, std::optional<T>& wire) {
  wire = v;
}
template <class T>
void FromWire(const std::optional<T>& wire, T& v) {
  v = wire.value_or(T{});
}

// An optional local value is null when unset; numbers are narrowed to the wire's width.
template <class T, class W>
void ToWire(const std::optional<T>& v, std::optional<W>& wire) {
  wire.reset();
  if (v) wire = static_cast<W>(*v);
}
template <class T, class W>
void FromWire(const std::optional<W>& wire, std::optional<T>& v) {
  v.reset();
  if (wire) v = static_cast<T>(*wire);
}

// An ID text travels as a UUID: none when it does not read as one, empty text when absent.
void ToWire(const std::string& id, std::optional<runtime::UUID>& wire) { wire = RequireUUID(id); }
void FromWire(const std::optional<runtime::UUID>& wire, std::string& id) {
  id = UUIDToString(wire);
}

// A single ID text travels as a one-element list (none when it is not a UUID) and reads back
// as the list's first element.
void ToWire(const std::string& id, std::optional<std::vector<runtime::UUID>>& wire) {
  wire.reset();
  if (auto uuid = RequireUUID(id)) wire = std::vector<runtime::UUID>{*uuid};
}
void FromWire(const std::optional<std::vector<runtime::UUID>>& wire, std::string& id) {
  id = FirstUUIDToString(wire);
}

// One field of a local record L and the member of its sync record D it travels in.
template <class L, class LT, class D, class DT>
struct Field {
  LT L::*local;
  DT D::*wire;

  void Write(const L& in, D& out) const { ToWire(in.*local, out.*wire); }
  void Read(const D& in, L& out) const { FromWire(in.*wire, out.*local); }
};
template <class L, class LT, class D, class DT>
constexpr Field<L, LT, D, DT> F(LT L::*local, DT D::*wire) {
  return {local, wire};
}

// ---- the field tables: what each record carries besides the head ----
// A wire member missing from its table goes out null or not at all (as the record's key
// allows) and is ignored when read.

using models::Device;
constexpr auto kDeviceFields = std::tuple{
    F(&Device::Color, &core::DeviceDtoV2::Color),
    F(&Device::DeviceType, &core::DeviceDtoV2::DeviceType),
    F(&Device::Firmware, &core::DeviceDtoV2::Firmware),
    F(&Device::HardwareID, &core::DeviceDtoV2::HardwareId),
    F(&Device::Host, &core::DeviceDtoV2::Host),
    F(&Device::Icon, &core::DeviceDtoV2::Icon),
    F(&Device::IsDemo, &core::DeviceDtoV2::IsDemo),
    F(&Device::MAC, &core::DeviceDtoV2::MacAddress),
    F(&Device::Manufacturer, &core::DeviceDtoV2::Manufacturer),
    F(&Device::Model, &core::DeviceDtoV2::Model),
    F(&Device::Name, &core::DeviceDtoV2::Name),
    F(&Device::Password, &core::DeviceDtoV2::Password),
    F(&Device::Path, &core::DeviceDtoV2::Path),
    F(&Device::Port, &core::DeviceDtoV2::Port),
    F(&Device::Scheme, &core::DeviceDtoV2::Scheme),
    F(&Device::SerialNumber, &core::DeviceDtoV2::SerialNumber),
    F(&Device::URL, &core::DeviceDtoV2::Url),
    F(&Device::URN, &core::DeviceDtoV2::Urn),
    F(&Device::Username, &core::DeviceDtoV2::Username),
};

using models::Channel;
constexpr auto kChannelFields = std::tuple{
    F(&Channel::DeviceID, &core::ChannelDtoV2::DeviceId),
    F(&Channel::Name, &core::ChannelDtoV2::Name),
    F(&Channel::SourceToken, &core::ChannelDtoV2::SourceToken),
};

using models::Profile;
constexpr auto kProfileFields = std::tuple{
    F(&Profile::ChannelID, &core::ProfileDtoV2::ChannelId),
    F(&Profile::Height, &core::ProfileDtoV2::Height),
    F(&Profile::Name, &core::ProfileDtoV2::Name),
    F(&Profile::SnapshotURL, &core::ProfileDtoV2::SnapshotUrl),
    F(&Profile::Token, &core::ProfileDtoV2::Token),
    F(&Profile::Transport, &core::ProfileDtoV2::Transport),
    F(&Profile::URL, &core::ProfileDtoV2::Url),
    F(&Profile::Width, &core::ProfileDtoV2::Width),
};

using models::Layout;
constexpr auto kLayoutFields = std::tuple{
    F(&Layout::ChannelOrder, &core::LayoutDtoV2::ChannelOrder),
    F(&Layout::Color, &core::LayoutDtoV2::Color),
    F(&Layout::Icon, &core::LayoutDtoV2::Icon),
    F(&Layout::IsDemo, &core::LayoutDtoV2::IsDemo),
    F(&Layout::Name, &core::LayoutDtoV2::Name),
    F(&Layout::Role, &core::LayoutDtoV2::Role),
};

using models::Hub;
constexpr auto kHubFields = std::tuple{
    F(&Hub::HubChannelOrder, &core::HubDtoV2::HubChannelOrder),
    F(&Hub::Name, &core::HubDtoV2::Name),
    F(&Hub::Role, &core::HubDtoV2::Role),
};

using models::HubChannel;
constexpr auto kHubChannelFields = std::tuple{
    F(&HubChannel::AllowRemoteAccess, &core::HubChannelDtoV2::AllowRemoteAccess),
    F(&HubChannel::ChannelID, &core::HubChannelDtoV2::ChannelId),
    F(&HubChannel::ExternalWorkflowId, &core::HubChannelDtoV2::ExternalWorkflowIds),
    F(&HubChannel::HubID, &core::HubChannelDtoV2::HubId),
    F(&HubChannel::IsDeviceRecordingEnabled, &core::HubChannelDtoV2::IsDeviceRecordingEnabled),
    F(&HubChannel::IsEventAnalysisNotificationEnabled,
      &core::HubChannelDtoV2::IsEventAnalysisNotificationEnabled),
    F(&HubChannel::IsMotionDetectionEnabled, &core::HubChannelDtoV2::IsMotionDetectionEnabled),
    F(&HubChannel::IsMotionDetectionNotificationEnabled,
      &core::HubChannelDtoV2::IsMotionDetectionNotificationEnabled),
    F(&HubChannel::Name, &core::HubChannelDtoV2::Name),
};

using models::HubProfile;
constexpr auto kHubProfileFields = std::tuple{
    F(&HubProfile::HlsUrl, &core::HubProfileDtoV2::HlsUrl),
    F(&HubProfile::HubChannelID, &core::HubProfileDtoV2::HubChannelId),
    F(&HubProfile::Name, &core::HubProfileDtoV2::Name),
    F(&HubProfile::ProfileID, &core::HubProfileDtoV2::ProfileId),
    F(&HubProfile::RtspUrl, &core::HubProfileDtoV2::RtspUrl),
    F(&HubProfile::WebRtcUrl, &core::HubProfileDtoV2::WebRtcUrl),
};

// ---- the head every sync record shares ----

template <class D>
void BaseToDto(const models::Base& in, D& out) {
  out.CreatedAt = in.CreatedAt.UnixMillis();  // the zero time: the zero instant of year 1
  out.Deleted = in.Deleted;
  out.Id = RequireUUID(in.ID);
  out.ModifiedAt = (in.ModifiedAt.IsZero() ? in.CreatedAt : in.ModifiedAt).UnixMillis();
}

Timestamp TimeFromWire(const std::optional<int64_t>& ms) {
  return ms ? Timestamp::FromUnixMillis(*ms) : Timestamp();
}

template <class D>
void DtoToBase(const D& in, models::Base& out) {
  out.ID = UUIDToString(in.Id);
  out.CreatedAt = TimeFromWire(in.CreatedAt);
  out.ModifiedAt = TimeFromWire(in.ModifiedAt);
  out.UpdatedAt = Timestamp();
  out.Deleted = in.Deleted.value_or(false);
}

template <class D, class L, class Fields>
D ToDto(const L& in, const Fields& fields) {
  D out;
  BaseToDto(in, out);
  std::apply([&](const auto&... f) { (f.Write(in, out), ...); }, fields);
  return out;
}

template <class L, class D, class Fields>
L ToModel(const D& in, const Fields& fields) {
  L out;
  DtoToBase(in, out);
  std::apply([&](const auto&... f) { (f.Read(in, out), ...); }, fields);
  return out;
}

// Each element of in through map, in order; an absent list gives an empty one.
template <class From, class To>
std::vector<To> MapList(const std::vector<From>& in, To (*map)(const From&)) {
  std::vector<To> out;
  out.reserve(in.size());
  for (const auto& e : in) out.push_back(map(e));
  return out;
}
template <class From, class To>
std::vector<To> MapList(const std::optional<std::vector<From>>& in, To (*map)(const From&)) {
  return in ? MapList(*in, map) : std::vector<To>{};
}

}  // namespace

std::string UUIDToString(const std::optional<runtime::UUID>& id) {
  return id ? id->String() : std::string();
}

std::optional<std::vector<std::string>> UUIDSliceToStrings(
    const std::optional<std::vector<runtime::UUID>>& ids) {
  if (!ids) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) out.push_back(id.String());
  return out;
}

std::string FirstUUIDToString(const std::optional<std::vector<runtime::UUID>>& ids) {
  return ids && !ids->empty() ? ids->front().String() : std::string();
}

core::DeviceDtoV2 DeviceToDto(const Device& v) {
  return ToDto<core::DeviceDtoV2>(v, kDeviceFields);
}
Device DeviceDtoToModel(const core::DeviceDtoV2& v) { return ToModel<Device>(v, kDeviceFields); }

core::ChannelDtoV2 ChannelToDto(const Channel& v) {
  return ToDto<core::ChannelDtoV2>(v, kChannelFields);
}
Channel ChannelDtoToModel(const core::ChannelDtoV2& v) {
  return ToModel<Channel>(v, kChannelFields);
}

core::ProfileDtoV2 ProfileToDto(const Profile& v) {
  return ToDto<core::ProfileDtoV2>(v, kProfileFields);
}
Profile ProfileDtoToModel(const core::ProfileDtoV2& v) {
  return ToModel<Profile>(v, kProfileFields);
}

core::LayoutDtoV2 LayoutToDto(const Layout& v) {
  return ToDto<core::LayoutDtoV2>(v, kLayoutFields);
}
Layout LayoutDtoToModel(const core::LayoutDtoV2& v) { return ToModel<Layout>(v, kLayoutFields); }

core::HubDtoV2 HubToDto(const Hub& v) { return ToDto<core::HubDtoV2>(v, kHubFields); }
Hub HubDtoToModel(const core::HubDtoV2& v) { return ToModel<Hub>(v, kHubFields); }

core::HubChannelDtoV2 HubChannelToDto(const HubChannel& v) {
  return ToDto<core::HubChannelDtoV2>(v, kHubChannelFields);
}
HubChannel HubChannelDtoToModel(const core::HubChannelDtoV2& v) {
  return ToModel<HubChannel>(v, kHubChannelFields);
}

core::HubProfileDtoV2 HubProfileToDto(const HubProfile& v) {
  return ToDto<core::HubProfileDtoV2>(v, kHubProfileFields);
}
HubProfile HubProfileDtoToModel(const core::HubProfileDtoV2& v) {
  return ToModel<HubProfile>(v, kHubProfileFields);
}

core::SyncRequestModelV2 SyncRequestToDto(const SyncRequest& request) {
  core::SyncRequestModelV2 out;
  out.Channels = MapList(request.Channels, &ChannelToDto);
  out.Devices = MapList(request.Devices, &DeviceToDto);
  out.HubChannels = MapList(request.HubChannels, &HubChannelToDto);
  out.HubProfiles = MapList(request.HubProfiles, &HubProfileToDto);
  out.Hubs = MapList(request.Hubs, &HubToDto);
  out.Layouts = MapList(request.Layouts, &LayoutToDto);
  out.Profiles = MapList(request.Profiles, &ProfileToDto);
  out.Timestamp = request.Timestamp;
  return out;
}

SyncError ErrorDtoToSyncError(const core::ErrorDto& dto) {
  return {.Code = dto.ErrorCode.value_or(0),
          .Message = dto.ErrorMessage.value_or(""),
          .AdditionalInfo = dto.AdditionalInfo};
}

SyncResponse SyncDtoToResponse(const core::SyncDtoV2& dto) {
  SyncResponse out;
  out.Timestamp = dto.Timestamp.value_or(0);
  out.Devices = MapList(dto.Devices, &DeviceDtoToModel);
  out.Channels = MapList(dto.Channels, &ChannelDtoToModel);
  out.Profiles = MapList(dto.Profiles, &ProfileDtoToModel);
  out.Layouts = MapList(dto.Layouts, &LayoutDtoToModel);
  out.Hubs = MapList(dto.Hubs, &HubDtoToModel);
  out.HubChannels = MapList(dto.HubChannels, &HubChannelDtoToModel);
  out.HubProfiles = MapList(dto.HubProfiles, &HubProfileDtoToModel);
  out.DeviceIds = UUIDSliceToStrings(dto.DeviceIds);
  out.ChannelIds = UUIDSliceToStrings(dto.ChannelIds);
  out.ProfileIds = UUIDSliceToStrings(dto.ProfileIds);
  out.LayoutIds = UUIDSliceToStrings(dto.LayoutIds);
  out.HubIds = UUIDSliceToStrings(dto.HubIds);
  out.HubChannelIds = UUIDSliceToStrings(dto.HubChannelIds);
  out.HubProfileIds = UUIDSliceToStrings(dto.HubProfileIds);
  out.Errors = MapList(dto.Errors, &ErrorDtoToSyncError);
  return out;
}

}  // namespace tamblo::clients
