#include "hub/api/mappers/mappers.h"

#include <cctype>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/text.h"
#include "platform/url/url.h"

namespace tamblo::api::mappers {
namespace {

namespace url = platform::url;

// ---- what is not a plain copy ----

// Called after the table's fields were copied into a reply; records without an overload of
// their own need nothing more.
template <class Stored, class Dto>
void FinishReply(const Stored&, Dto&) {}

void FinishReply(const models::Profile& p, dtos::ProfileDTO& dto) {
  dto.URL = RedactURL(p.URL);
  if (p.SnapshotURL) dto.SnapshotURL = RedactURL(*p.SnapshotURL);
}

void FinishReply(const models::Device& d, dtos::DeviceDTO& dto) {
  dto.URL = RedactURL(d.URL);
  dto.IsDemo = d.IsDemo.value_or(false);
}

void FinishReply(const models::HubChannel& hc, dtos::HubChannelDTO& dto) {
  if (hc.Channel) dto.DeviceId = hc.Channel->DeviceID;
}

// Called after the table's fields were copied from a request into a record.
template <class Dto, class Stored>
void FinishRecord(const Dto&, Stored&) {}

void FinishRecord(const dtos::DeviceDTO& dto, models::Device& d) {
  d.IsDemo = dto.IsDemo.value_or(false);
}

// ---- the field-for-field part, from the records' field tables ----

template <class Dto, class Stored>
Dto Reply(const Stored& record);
template <class Stored, class Dto>
Stored Take(const Dto& dto);

// Copies one value of a mapped field across, converting where the two sides differ: a time
// becomes its milliseconds, a value fills an optional, an absent optional gives the empty value,
// lists are copied item by item, and a record becomes a reply record (or back) through Reply or
// Take, so that nested records get their own finishing.
template <class From, class To>
void Convert(const From& from, To& to) {
  if constexpr (std::is_same_v<From, To>) {
    to = from;
  } else if constexpr (std::is_same_v<From, models::Timestamp> && std::is_same_v<To, int64_t>) {
    to = from.UnixMillis();
  } else if constexpr (dtos::IsOptional<From>::value && dtos::IsOptional<To>::value) {
    to.reset();
    if (from) Convert(*from, to.emplace());
  } else if constexpr (dtos::IsOptional<To>::value) {
    Convert(from, to.emplace());
  } else if constexpr (dtos::IsOptional<From>::value) {
    to = To{};
    if (from) Convert(*from, to);
  } else if constexpr (dtos::IsVector<From>::value && dtos::IsVector<To>::value) {
    to.clear();
    to.reserve(from.size());
    for (const auto& item : from) Convert(item, to.emplace_back());
  } else if constexpr (dtos::ApiRecord<To>) {
    to = Reply<To>(from);
  } else if constexpr (dtos::ApiRecord<From>) {
    to = Take<To>(from);
  } else {
    static_assert(sizeof(From) == 0, "no conversion between these field types");
  }
}

// The reply record of a stored record: every field mapped towards replies, then FinishReply.
template <class Dto, class Stored>
Dto Reply(const Stored& record) {
  Dto dto;
  dtos::ForEachMappedField<Dto, dtos::Mapping::kToReply>(
      [&](const auto& field) { Convert(field.In(record), field.Of(dto)); });
  FinishReply(record, dto);
  return dto;
}

// The stored record of a request: every field mapped towards records, then FinishRecord.
template <class Stored, class Dto>
Stored Take(const Dto& dto) {
  Stored record;
  dtos::ForEachMappedField<Dto, dtos::Mapping::kToRecord>(
      [&](const auto& field) { Convert(field.Of(dto), field.In(record)); });
  FinishRecord(dto, record);
  return record;
}

template <class To, class From>
std::vector<To> ConvertAll(const std::vector<From>& list) {
  std::vector<To> out;
  Convert(list, out);
  return out;
}

}  // namespace

// ---- record to reply ----

dtos::DeviceDTO ToDeviceDTO(const models::Device* device) {
  if (device == nullptr) return dtos::DeviceDTO{};
  return Reply<dtos::DeviceDTO>(*device);
}

std::vector<dtos::DeviceDTO> ToDeviceDTOs(const std::vector<models::Device>& devices) {
  return ConvertAll<dtos::DeviceDTO>(devices);
}

dtos::ChannelDTO ToChannelDTO(const models::Channel& channel) {
  return Reply<dtos::ChannelDTO>(channel);
}

std::vector<dtos::ChannelDTO> ToChannelDTOs(const std::vector<models::Channel>& channels) {
  return ConvertAll<dtos::ChannelDTO>(channels);
}

dtos::ProfileDTO ToProfileDTO(const models::Profile& profile) {
  return Reply<dtos::ProfileDTO>(profile);
}

std::vector<dtos::ProfileDTO> ToProfileDTOs(const std::vector<models::Profile>& profiles) {
  return ConvertAll<dtos::ProfileDTO>(profiles);
}

dtos::HubDTO ToHubDTO(const models::Hub* hub) {
  if (hub == nullptr) return dtos::HubDTO{};
  return Reply<dtos::HubDTO>(*hub);
}

std::vector<dtos::HubDTO> ToHubDTOs(const std::vector<models::Hub>& hubs) {
  return ConvertAll<dtos::HubDTO>(hubs);
}

dtos::HubChannelDTO ToHubChannelDTO(const models::HubChannel& hub_channel) {
  return Reply<dtos::HubChannelDTO>(hub_channel);
}

std::vector<dtos::HubChannelDTO> ToHubChannelDTOs(const std::vector<models::HubChannel>& list) {
  return ConvertAll<dtos::HubChannelDTO>(list);
}

dtos::HubProfileDTO ToHubProfileDTO(const models::HubProfile& hub_profile) {
  return Reply<dtos::HubProfileDTO>(hub_profile);
}

std::vector<dtos::HubProfileDTO> ToHubProfileDTOs(const std::vector<models::HubProfile>& list) {
  return ConvertAll<dtos::HubProfileDTO>(list);
}

dtos::UserDTO ToUserDTO(const models::User& user) { return Reply<dtos::UserDTO>(user); }

// ---- request to record ----

std::optional<models::Device> ToDeviceModel(const dtos::DeviceDTO& dto) {
  if (dto.ID.empty() && dto.Name.empty() && dto.URL.empty()) return std::nullopt;
  return Take<models::Device>(dto);
}

std::vector<models::Channel> ToChannels(const std::vector<dtos::ChannelDTO>& dtos) {
  return ConvertAll<models::Channel>(dtos);
}

models::Channel ToChannelModel(const dtos::ChannelDTO& dto) { return Take<models::Channel>(dto); }

models::Profile ToProfileModel(const dtos::ProfileDTO& dto) { return Take<models::Profile>(dto); }

models::HubChannel ToHubChannelModel(const dtos::HubChannelDTO& dto) {
  return Take<models::HubChannel>(dto);
}

models::HubProfile ToHubProfileModel(const dtos::HubProfileDTO& dto) {
  return Take<models::HubProfile>(dto);
}

models::Hub ToHubModel(const dtos::HubDTO& dto) { return Take<models::Hub>(dto); }

models::User ToUserModel(const dtos::UserDTO& dto) { return Take<models::User>(dto); }

Result<dtos::OnvifDeviceDTO> ToOnvifDeviceDTO(const dtos::DeviceDTO& dto) {
  std::string host = dto.Host.value_or("");
  std::string port = dto.Port && *dto.Port > 0 ? std::to_string(*dto.Port) : "";
  std::string path = dto.Path.value_or("");

  if ((host.empty() || port.empty() || path.empty()) && !dto.URL.empty()) {
    if (auto parsed = platform::url::Parse(dto.URL)) {
      if (host.empty()) {
        // Without a port the host stays as the URL writes it, brackets and all.
        url::HostPort split = url::SplitHostPort(parsed->host);
        if (split.port) {
          host = split.host;
          if (port.empty()) port = *split.port;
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
  auto span = url::PasswordSpan(address);
  if (!span) return std::string(address);
  std::string out(address.substr(0, span->first));
  out += kRedactedPassword;
  out += address.substr(span->second);
  return out;
}

bool IsRedactedURL(std::string_view address) {
  auto span = url::PasswordSpan(address);
  return span && address.substr(span->first, span->second - span->first) == kRedactedPassword;
}

const Error ErrRedactedPasswordNotKept = errors::New("the redacted password cannot be kept");

namespace {

// The user name of address as written, before the password at span (address has an authority:
// PasswordSpan found the span in it).
std::string_view UserOf(std::string_view address, std::pair<size_t, size_t> span) {
  const size_t begin = address.find("://") + 3;
  return address.substr(begin, span.first - 1 - begin);
}

// A user name percent-decoded, or as written when it holds a malformed escape.
std::string Decoded(std::string_view user) {
  auto decoded = url::PathUnescape(user);
  return decoded ? *decoded : std::string(user);
}

}  // namespace

Result<std::string> RestoreRedactedURL(const std::string& incoming, const std::string& stored) {
  auto shown = url::PasswordSpan(incoming);
  if (!shown || std::string_view(incoming).substr(shown->first, shown->second - shown->first) !=
                    kRedactedPassword) {
    return incoming;
  }
  const std::string user = Decoded(UserOf(incoming, *shown));
  auto kept = url::PasswordSpan(stored);
  if (!kept) {
    return errors::WithCause(
        fmt::format("{} stands for a saved password, and this camera has none saved: type the "
                    "password",
                    text::Quote(kRedactedPassword)),
        ErrRedactedPasswordNotKept);
  }
  if (const std::string stored_user = Decoded(UserOf(stored, *kept)); stored_user != user) {
    return errors::WithCause(
        fmt::format("{} stands for the saved password of user {} only: type the password of "
                    "user {}",
                    text::Quote(kRedactedPassword), text::Quote(stored_user), text::Quote(user)),
        ErrRedactedPasswordNotKept);
  }
  std::string out = incoming.substr(0, shown->first);
  out.append(stored, kept->first, kept->second - kept->first);
  out.append(incoming, shown->second);
  return out;
}

}  // namespace tamblo::api::mappers
