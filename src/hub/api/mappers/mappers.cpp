#include "hub/api/mappers/mappers.h"

#include <cctype>
#include <utility>

#include "platform/url/url.h"

namespace tamblo::api::mappers {
namespace {

int64_t Millis(const models::Timestamp& t) { return t.UnixMillis(); }

template <class In, class Out, class Fn>
std::vector<Out> MapAll(const std::vector<In>& list, Fn fn) {
  std::vector<Out> out;
  out.reserve(list.size());
  for (const In& item : list) out.push_back(fn(item));
  return out;
}

// The password of the user information of address: [begin, end) offsets, or none. Only URLs
// with an authority ("scheme://user:password@host/...") carry one.
std::optional<std::pair<size_t, size_t>> PasswordSpan(std::string_view address) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(address[0]))) return std::nullopt;
  for (size_t i = 1; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(address[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  size_t authority = sep + 3;
  size_t authority_end = address.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = address.size();
  std::string_view auth = address.substr(authority, authority_end - authority);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::nullopt;  // none or empty
  return std::pair{authority + colon + 1, authority + at};
}

// Splits "host:port" or "[v6]:port"; false for any other form (no colon, too many colons,
// stray brackets).
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0;
  size_t k = 0;
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != i) return false;  // "]" not directly followed by the last ":"
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(hostport.substr(i + 1));
  return true;
}

}  // namespace

// ---- record to reply ----

dtos::DeviceDTO ToDeviceDTO(const models::Device* device) {
  dtos::DeviceDTO dto;
  if (device == nullptr) return dto;
  const models::Device& d = *device;
  dto.ID = d.ID;
  dto.Name = d.Name;
  dto.URL = RedactURL(d.URL);
  dto.Scheme = d.Scheme;
  dto.Host = d.Host;
  dto.Port = d.Port;
  dto.Path = d.Path;
  dto.Model = d.Model;
  dto.Manufacturer = d.Manufacturer;
  dto.Firmware = d.Firmware;
  dto.HardwareID = d.HardwareID;
  dto.URN = d.URN;
  dto.MAC = d.MAC;
  dto.SerialNumber = d.SerialNumber;
  dto.Username = d.Username;
  // The password stays in the daemon.
  dto.DeviceType = d.DeviceType;
  dto.IsDemo = d.IsDemo.value_or(false);
  dto.Color = d.Color;
  dto.Icon = d.Icon;
  dto.IsOnline = false;
  dto.Deleted = d.Deleted;
  dto.Channels = ToChannelDTOs(d.Channels);
  dto.CreatedAt = Millis(d.CreatedAt);
  dto.UpdatedAt = Millis(d.ModifiedAt);
  return dto;
}

std::vector<dtos::DeviceDTO> ToDeviceDTOs(const std::vector<models::Device>& devices) {
  return MapAll<models::Device, dtos::DeviceDTO>(
      devices, [](const models::Device& d) { return ToDeviceDTO(&d); });
}

dtos::ChannelDTO ToChannelDTO(const models::Channel& c) {
  dtos::ChannelDTO dto;
  dto.ID = c.ID;
  dto.Name = c.Name;
  dto.SourceToken = c.SourceToken;
  dto.DeviceID = c.DeviceID;
  dto.DefaultProfileID = c.DefaultProfileID;
  dto.Profiles = ToProfileDTOs(c.Profiles);
  dto.CreatedAt = Millis(c.CreatedAt);
  dto.ModifiedAt = Millis(c.ModifiedAt);
  dto.Deleted = c.Deleted;
  return dto;
}

std::vector<dtos::ChannelDTO> ToChannelDTOs(const std::vector<models::Channel>& channels) {
  return MapAll<models::Channel, dtos::ChannelDTO>(channels, ToChannelDTO);
}

dtos::ProfileDTO ToProfileDTO(const models::Profile& p) {
  dtos::ProfileDTO dto;
  dto.ID = p.ID;
  dto.ChannelID = p.ChannelID;
  dto.Name = p.Name;
  dto.URL = RedactURL(p.URL);
  dto.Token = p.Token;
  if (p.SnapshotURL) dto.SnapshotURL = RedactURL(*p.SnapshotURL);
  dto.Width = p.Width;
  dto.Height = p.Height;
  dto.Transport = p.Transport;
  dto.CreatedAt = Millis(p.CreatedAt);
  dto.ModifiedAt = Millis(p.ModifiedAt);
  dto.Deleted = p.Deleted;
  return dto;
}

std::vector<dtos::ProfileDTO> ToProfileDTOs(const std::vector<models::Profile>& profiles) {
  return MapAll<models::Profile, dtos::ProfileDTO>(profiles, ToProfileDTO);
}

dtos::HubDTO ToHubDTO(const models::Hub* hub) {
  dtos::HubDTO dto;
  if (hub == nullptr) return dto;
  dto.ID = hub->ID;
  dto.Name = hub->Name;
  dto.HubChannels = ToHubChannelDTOs(hub->HubChannels);
  dto.Devices = ToDeviceDTOs(hub->Devices);
  return dto;
}

std::vector<dtos::HubDTO> ToHubDTOs(const std::vector<models::Hub>& hubs) {
  return MapAll<models::Hub, dtos::HubDTO>(hubs, [](const models::Hub& h) { return ToHubDTO(&h); });
}

dtos::HubChannelDTO ToHubChannelDTO(const models::HubChannel& hc) {
  dtos::HubChannelDTO dto;
  dto.ID = hc.ID;
  dto.Name = hc.Name;
  dto.HubID = hc.HubID;
  dto.ChannelID = hc.ChannelID;
  dto.IsDeviceRecordingEnabled = hc.IsDeviceRecordingEnabled;
  dto.IsMotionDetectionEnabled = hc.IsMotionDetectionEnabled;
  dto.AllowRemoteAccess = hc.AllowRemoteAccess;
  dto.ExternalWorkflowId = hc.ExternalWorkflowId;
  dto.IsEventAnalysisNotificationEnabled = hc.IsEventAnalysisNotificationEnabled;
  dto.IsMotionDetectionNotificationEnabled = hc.IsMotionDetectionNotificationEnabled;
  dto.CreatedAt = Millis(hc.CreatedAt);
  dto.ModifiedAt = Millis(hc.ModifiedAt);
  dto.Deleted = hc.Deleted;
  dto.HubProfiles = ToHubProfileDTOs(hc.HubProfiles);
  if (hc.Channel) {
    dto.Channel = ToChannelDTO(*hc.Channel);
    dto.DeviceId = hc.Channel->DeviceID;
  }
  return dto;
}

std::vector<dtos::HubChannelDTO> ToHubChannelDTOs(const std::vector<models::HubChannel>& list) {
  return MapAll<models::HubChannel, dtos::HubChannelDTO>(list, ToHubChannelDTO);
}

dtos::HubProfileDTO ToHubProfileDTO(const models::HubProfile& hp) {
  dtos::HubProfileDTO dto;
  dto.ID = hp.ID;
  dto.Name = hp.Name;
  dto.WebRtcUrl = hp.WebRtcUrl;
  dto.RtspUrl = hp.RtspUrl;
  dto.HlsUrl = hp.HlsUrl;
  dto.HubChannelId = hp.HubChannelID;
  dto.ProfileId = hp.ProfileID;
  dto.CreatedAt = Millis(hp.CreatedAt);
  dto.ModifiedAt = Millis(hp.ModifiedAt);
  dto.Deleted = hp.Deleted;
  if (hp.Profile) dto.Profile = ToProfileDTO(*hp.Profile);
  return dto;
}

std::vector<dtos::HubProfileDTO> ToHubProfileDTOs(const std::vector<models::HubProfile>& list) {
  return MapAll<models::HubProfile, dtos::HubProfileDTO>(list, ToHubProfileDTO);
}

dtos::UserDTO ToUserDTO(const models::User& u) {
  dtos::UserDTO dto;
  dto.ID = u.ID;
  dto.Email = u.Email;
  dto.Name = u.Name;
  dto.AvatarURL = u.ProfileImage;
  dto.Address = u.Address;
  dto.City = u.City;
  dto.PhoneNumber = u.PhoneNumber;
  dto.Country = u.Country;
  dto.CreatedAt = Millis(u.CreatedAt);
  dto.UpdatedAt = Millis(u.ModifiedAt);
  return dto;
}

// ---- request to record ----

std::optional<models::Device> ToDeviceModel(const dtos::DeviceDTO& dto) {
  if (dto.ID.empty() && dto.Name.empty() && dto.URL.empty()) return std::nullopt;
  models::Device d;
  d.ID = dto.ID;
  d.Deleted = dto.Deleted;
  d.Name = dto.Name;
  d.URL = dto.URL;
  d.Scheme = dto.Scheme;
  d.Host = dto.Host;
  d.Port = dto.Port;
  d.Path = dto.Path;
  d.Model = dto.Model;
  d.Manufacturer = dto.Manufacturer;
  d.Firmware = dto.Firmware;
  d.HardwareID = dto.HardwareID;
  d.URN = dto.URN;
  d.MAC = dto.MAC;
  d.SerialNumber = dto.SerialNumber;
  d.Username = dto.Username;
  d.Password = dto.Password;
  d.DeviceType = dto.DeviceType;
  d.IsDemo = dto.IsDemo.value_or(false);
  d.Color = dto.Color;
  d.Icon = dto.Icon;
  d.Channels = dto.Channels ? ToChannels(*dto.Channels) : std::vector<models::Channel>{};
  return d;
}

std::vector<models::Channel> ToChannels(const std::vector<dtos::ChannelDTO>& dtos) {
  return MapAll<dtos::ChannelDTO, models::Channel>(dtos, ToChannelModel);
}

models::Channel ToChannelModel(const dtos::ChannelDTO& dto) {
  models::Channel c;
  c.ID = dto.ID;
  c.Name = dto.Name;
  c.SourceToken = dto.SourceToken;
  c.DeviceID = dto.DeviceID;
  c.DefaultProfileID = dto.DefaultProfileID;
  c.Profiles = MapAll<dtos::ProfileDTO, models::Profile>(dto.Profiles, ToProfileModel);
  return c;
}

models::Profile ToProfileModel(const dtos::ProfileDTO& dto) {
  models::Profile p;
  p.ID = dto.ID;
  p.Name = dto.Name;
  p.URL = dto.URL;
  p.Token = dto.Token;
  p.SnapshotURL = dto.SnapshotURL;
  p.Width = dto.Width;
  p.Height = dto.Height;
  p.ChannelID = dto.ChannelID;
  p.Transport = dto.Transport;
  return p;
}

models::HubChannel ToHubChannelModel(const dtos::HubChannelDTO& dto) {
  models::HubChannel hc;
  hc.ID = dto.ID;
  hc.Name = dto.Name;
  hc.HubID = dto.HubID;
  hc.ChannelID = dto.ChannelID;
  hc.IsDeviceRecordingEnabled = dto.IsDeviceRecordingEnabled;
  hc.IsMotionDetectionEnabled = dto.IsMotionDetectionEnabled;
  hc.AllowRemoteAccess = dto.AllowRemoteAccess;
  hc.ExternalWorkflowId = dto.ExternalWorkflowId;
  hc.IsEventAnalysisNotificationEnabled = dto.IsEventAnalysisNotificationEnabled;
  hc.IsMotionDetectionNotificationEnabled = dto.IsMotionDetectionNotificationEnabled;
  hc.HubProfiles =
      MapAll<dtos::HubProfileDTO, models::HubProfile>(dto.HubProfiles, ToHubProfileModel);
  return hc;
}

models::HubProfile ToHubProfileModel(const dtos::HubProfileDTO& dto) {
  models::HubProfile hp;
  hp.ID = dto.ID;
  hp.Name = dto.Name;
  hp.WebRtcUrl = dto.WebRtcUrl;
  hp.RtspUrl = dto.RtspUrl;
  hp.HlsUrl = dto.HlsUrl;
  hp.HubChannelID = dto.HubChannelId;
  hp.ProfileID = dto.ProfileId;
  return hp;
}

Result<dtos::OnvifDeviceDTO> ToOnvifDeviceDTO(const dtos::DeviceDTO& dto) {
  std::string host = dto.Host.value_or("");
  std::string port = dto.Port && *dto.Port > 0 ? std::to_string(*dto.Port) : "";
  std::string path = dto.Path.value_or("");

  if ((host.empty() || port.empty() || path.empty()) && !dto.URL.empty()) {
    if (auto parsed = platform::url::Parse(dto.URL)) {
      if (host.empty()) {
        std::string h;
        std::string p;
        if (SplitHostPort(parsed->host, &h, &p)) {
          host = h;
          if (port.empty()) port = p;
        } else {
          host = parsed->host;
        }
      }
      if (port.empty()) {
        if (parsed->scheme == "https" || parsed->scheme == "rtsps") {
          port = "443";
        } else if (parsed->scheme == "rtsp") {
          port = "554";
        } else {
          port = "80";
        }
      }
      if (path.empty()) path = parsed->EscapedPath();
    }
  }
  if (host.empty()) return errors::New("hostname is required for onvif devices");

  dtos::OnvifDeviceDTO out;
  out.Name = dto.Name;
  out.Hostname = host;
  out.Port = port.empty() ? "80" : port;
  out.URN = dto.URN.value_or("");
  out.MAC = dto.MAC.value_or("");
  out.Username = dto.Username.value_or("");
  out.Password = dto.Password.value_or("");
  out.SerialNumber = "";
  out.Path = path;
  return out;
}

// ---- addresses with a password ----

std::string RedactURL(std::string_view address) {
  auto span = PasswordSpan(address);
  if (!span) return std::string(address);
  std::string out(address.substr(0, span->first));
  out += kRedactedPassword;
  out += address.substr(span->second);
  return out;
}

bool IsRedactedURL(std::string_view address) {
  auto span = PasswordSpan(address);
  return span && address.substr(span->first, span->second - span->first) == kRedactedPassword;
}

std::string RestoreRedactedURL(const std::string& incoming, const std::string& stored) {
  if (IsRedactedURL(incoming) && incoming == RedactURL(stored)) return stored;
  return incoming;
}

}  // namespace tamblo::api::mappers
