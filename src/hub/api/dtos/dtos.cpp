#include "hub/api/dtos/dtos.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

namespace tamblo::api::dtos {
namespace {

// ---- writing ----

template <class T>
void PutOptional(json::Value& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

void PutNonEmpty(json::Value& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

template <class T>
void PutNonEmptyList(json::Value& out, const char* key, const std::vector<T>& list) {
  if (!list.empty()) out[key] = ToJSON(list);
}

// ---- reading ----

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The JSON type of v. The value itself is never part of an error: errors are logged, and a
// member may hold a secret.
std::string KindOf(const json::Value& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return v.type_name();
}

// Decodes the members of one JSON object into a record, stopping at the first failure. Field
// names in errors are the member's path from the top record ("DeviceDTO.channels.profiles.width").
class Reader {
 public:
  Reader(const json::Value& in, std::string path) : in_(in), path_(std::move(path)) {
    if (!in_.is_null() && !in_.is_object()) {
      status_ = errors::New(
          fmt::format("json: cannot unmarshal {} into value of type {}", KindOf(in_), path_));
    }
  }

  template <class T>
  Reader& Field(const char* key, T* out) {
    if (!status_ || !in_.is_object()) return *this;
    auto it = in_.find(key);
    if (it == in_.end()) return *this;
    status_ = Decode(*it, path_ + "." + key, out);
    return *this;
  }

  Status status() const { return status_; }

 private:
  static Error TypeError(const json::Value& got, const std::string& field, std::string_view want) {
    return errors::New(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                   KindOf(got), field, want));
  }

  static Status Decode(const json::Value& j, const std::string& field, std::string* out) {
    if (j.is_null()) return OkStatus();
    if (!j.is_string()) return TypeError(j, field, "string");
    *out = j.get<std::string>();
    return OkStatus();
  }
  static Status Decode(const json::Value& j, const std::string& field, bool* out) {
    if (j.is_null()) return OkStatus();
    if (!j.is_boolean()) return TypeError(j, field, "bool");
    *out = j.get<bool>();
    return OkStatus();
  }
  template <class I>
  requires(std::is_same_v<I, int> || std::is_same_v<I, int64_t>) static Status
      Decode(const json::Value& j, const std::string& field, I* out) {
    if (j.is_null()) return OkStatus();
    std::string_view want = std::is_same_v<I, int> ? "int" : "int64";
    if (!j.is_number_integer()) return TypeError(j, field, want);
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
        return TypeError(j, field, want);
      }
      *out = static_cast<I>(u);
      return OkStatus();
    }
    auto v = j.get<int64_t>();
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
      return TypeError(j, field, want);
    }
    *out = static_cast<I>(v);
    return OkStatus();
  }
  // A nested record.
  template <class R>
  requires requires(R* r) { FromJSON(json::Value(), r); }
  static Status Decode(const json::Value& j, const std::string& field, R* out) {
    if (j.is_null()) return OkStatus();
    if (!j.is_object()) return TypeError(j, field, "object");
    return FromJSONAt(j, field, out);
  }
  template <class T>
  static Status Decode(const json::Value& j, const std::string& field, std::optional<T>* out) {
    if (j.is_null()) {
      out->reset();
      return OkStatus();
    }
    T value{};
    TAMBLO_RETURN_IF_ERROR(Decode(j, field, &value));
    *out = std::move(value);
    return OkStatus();
  }
  template <class T>
  static Status Decode(const json::Value& j, const std::string& field, std::vector<T>* out) {
    if (j.is_null()) {
      out->clear();
      return OkStatus();
    }
    if (!j.is_array()) return TypeError(j, field, "array");
    std::vector<T> list;
    list.reserve(j.size());
    for (const json::Value& item : j) {
      T value{};
      TAMBLO_RETURN_IF_ERROR(Decode(item, field, &value));
      list.push_back(std::move(value));
    }
    *out = std::move(list);
    return OkStatus();
  }

  template <class R>
  static Status FromJSONAt(const json::Value& j, const std::string& path, R* out);

  const json::Value& in_;
  std::string path_;
  Status status_;
};

// The member lists of the records, shared by the top-level FromJSON and nested decoding.
Status Read(Reader&& r, ProfileDTO* out) {
  return r.Field("id", &out->ID)
      .Field("channelId", &out->ChannelID)
      .Field("name", &out->Name)
      .Field("url", &out->URL)
      .Field("token", &out->Token)
      .Field("snapshotUrl", &out->SnapshotURL)
      .Field("width", &out->Width)
      .Field("height", &out->Height)
      .Field("transport", &out->Transport)
      .Field("createdAt", &out->CreatedAt)
      .Field("modifiedAt", &out->ModifiedAt)
      .Field("deleted", &out->Deleted)
      .status();
}

Status Read(Reader&& r, ChannelDTO* out) {
  return r.Field("id", &out->ID)
      .Field("name", &out->Name)
      .Field("sourceToken", &out->SourceToken)
      .Field("deviceId", &out->DeviceID)
      .Field("defaultProfileId", &out->DefaultProfileID)
      .Field("profiles", &out->Profiles)
      .Field("createdAt", &out->CreatedAt)
      .Field("modifiedAt", &out->ModifiedAt)
      .Field("deleted", &out->Deleted)
      .status();
}

Status Read(Reader&& r, DeviceDTO* out) {
  return r.Field("id", &out->ID)
      .Field("name", &out->Name)
      .Field("url", &out->URL)
      .Field("scheme", &out->Scheme)
      .Field("host", &out->Host)
      .Field("port", &out->Port)
      .Field("path", &out->Path)
      .Field("model", &out->Model)
      .Field("manufacturer", &out->Manufacturer)
      .Field("firmware", &out->Firmware)
      .Field("hardwareId", &out->HardwareID)
      .Field("urn", &out->URN)
      .Field("mac", &out->MAC)
      .Field("serialNumber", &out->SerialNumber)
      .Field("username", &out->Username)
      .Field("password", &out->Password)
      .Field("deviceType", &out->DeviceType)
      .Field("isDemo", &out->IsDemo)
      .Field("color", &out->Color)
      .Field("icon", &out->Icon)
      .Field("isOnline", &out->IsOnline)
      .Field("deleted", &out->Deleted)
      .Field("channels", &out->Channels)
      .Field("createdAt", &out->CreatedAt)
      .Field("updatedAt", &out->UpdatedAt)
      .status();
}

Status Read(Reader&& r, HubProfileDTO* out) {
  return r.Field("id", &out->ID)
      .Field("name", &out->Name)
      .Field("webRtcUrl", &out->WebRtcUrl)
      .Field("rtspUrl", &out->RtspUrl)
      .Field("hlsUrl", &out->HlsUrl)
      .Field("hubChannelId", &out->HubChannelId)
      .Field("profileId", &out->ProfileId)
      .Field("createdAt", &out->CreatedAt)
      .Field("modifiedAt", &out->ModifiedAt)
      .Field("deleted", &out->Deleted)
      .Field("profile", &out->Profile)
      .status();
}

Status Read(Reader&& r, HubChannelDTO* out) {
  return r.Field("id", &out->ID)
      .Field("name", &out->Name)
      .Field("hubId", &out->HubID)
      .Field("channelId", &out->ChannelID)
      .Field("isDeviceRecordingEnabled", &out->IsDeviceRecordingEnabled)
      .Field("isMotionDetectionEnabled", &out->IsMotionDetectionEnabled)
      .Field("allowRemoteAccess", &out->AllowRemoteAccess)
      .Field("externalWorkflowId", &out->ExternalWorkflowId)
      .Field("isEventAnalysisNotificationEnabled", &out->IsEventAnalysisNotificationEnabled)
      .Field("isMotionDetectionNotificationEnabled", &out->IsMotionDetectionNotificationEnabled)
      .Field("createdAt", &out->CreatedAt)
      .Field("modifiedAt", &out->ModifiedAt)
      .Field("deleted", &out->Deleted)
      .Field("hubProfiles", &out->HubProfiles)
      .Field("channels", &out->Channel)
      .Field("deviceId", &out->DeviceId)
      .status();
}

Status Read(Reader&& r, HubDTO* out) {
  return r.Field("id", &out->ID)
      .Field("name", &out->Name)
      .Field("hubChannels", &out->HubChannels)
      .Field("devices", &out->Devices)
      .status();
}

Status Read(Reader&& r, HubCreateDTO* out) { return r.Field("name", &out->Name).status(); }

Status Read(Reader&& r, UserDTO* out) {
  return r.Field("id", &out->ID)
      .Field("email", &out->Email)
      .Field("name", &out->Name)
      .Field("avatarUrl", &out->AvatarURL)
      .Field("address", &out->Address)
      .Field("city", &out->City)
      .Field("phoneNumber", &out->PhoneNumber)
      .Field("country", &out->Country)
      .Field("createdAt", &out->CreatedAt)
      .Field("updatedAt", &out->UpdatedAt)
      .status();
}

Status Read(Reader&& r, OnvifDeviceDTO* out) {
  return r.Field("name", &out->Name)
      .Field("hostname", &out->Hostname)
      .Field("port", &out->Port)
      .Field("urn", &out->URN)
      .Field("mac", &out->MAC)
      .Field("serialNumber", &out->SerialNumber)
      .Field("username", &out->Username)
      .Field("password", &out->Password)
      .Field("path", &out->Path)
      .status();
}

template <class R>
Status Reader::FromJSONAt(const json::Value& j, const std::string& path, R* out) {
  return Read(Reader(j, path), out);
}

}  // namespace

json::Value ToJSON(const ResponseDTO& r) {
  json::Value out = json::Value::object();
  out["message"] = r.Message;
  out["status"] = r.Status;
  PutNonEmpty(out, "code", r.Code);
  return out;
}

json::Value ToJSON(const ErrorDTO& r) {
  json::Value out = json::Value::object();
  out["error"] = r.Error;
  out["message"] = r.Message;
  return out;
}

json::Value ToJSON(const ProfileDTO& r) {
  json::Value out = json::Value::object();
  out["id"] = r.ID;
  out["channelId"] = r.ChannelID;
  out["name"] = r.Name;
  out["url"] = r.URL;
  PutOptional(out, "token", r.Token);
  PutOptional(out, "snapshotUrl", r.SnapshotURL);
  PutOptional(out, "width", r.Width);
  PutOptional(out, "height", r.Height);
  out["transport"] = r.Transport;
  out["createdAt"] = r.CreatedAt;
  out["modifiedAt"] = r.ModifiedAt;
  PutOptional(out, "deleted", r.Deleted);
  return out;
}

json::Value ToJSON(const ChannelDTO& r) {
  json::Value out = json::Value::object();
  out["id"] = r.ID;
  out["name"] = r.Name;
  PutOptional(out, "sourceToken", r.SourceToken);
  out["deviceId"] = r.DeviceID;
  PutOptional(out, "defaultProfileId", r.DefaultProfileID);
  PutNonEmptyList(out, "profiles", r.Profiles);
  out["createdAt"] = r.CreatedAt;
  out["modifiedAt"] = r.ModifiedAt;
  PutOptional(out, "deleted", r.Deleted);
  return out;
}

json::Value ToJSON(const DeviceDTO& r) {
  json::Value out = json::Value::object();
  out["id"] = r.ID;
  out["name"] = r.Name;
  out["url"] = r.URL;
  PutOptional(out, "scheme", r.Scheme);
  PutOptional(out, "host", r.Host);
  PutOptional(out, "port", r.Port);
  PutOptional(out, "path", r.Path);
  PutOptional(out, "model", r.Model);
  PutOptional(out, "manufacturer", r.Manufacturer);
  PutOptional(out, "firmware", r.Firmware);
  PutOptional(out, "hardwareId", r.HardwareID);
  PutOptional(out, "urn", r.URN);
  PutOptional(out, "mac", r.MAC);
  PutOptional(out, "serialNumber", r.SerialNumber);
  PutOptional(out, "username", r.Username);
  PutOptional(out, "password", r.Password);
  out["deviceType"] = r.DeviceType;
  PutOptional(out, "isDemo", r.IsDemo);
  PutOptional(out, "color", r.Color);
  PutOptional(out, "icon", r.Icon);
  out["isOnline"] = r.IsOnline;
  if (r.Deleted) out["deleted"] = true;
  out["channels"] = r.Channels ? ToJSON(*r.Channels) : json::Value(nullptr);
  out["createdAt"] = r.CreatedAt;
  out["updatedAt"] = r.UpdatedAt;
  return out;
}

json::Value ToJSON(const HubProfileDTO& r) {
  json::Value out = json::Value::object();
  out["id"] = r.ID;
  out["name"] = r.Name;
  PutOptional(out, "webRtcUrl", r.WebRtcUrl);
  PutOptional(out, "rtspUrl", r.RtspUrl);
  PutOptional(out, "hlsUrl", r.HlsUrl);
  out["hubChannelId"] = r.HubChannelId;
  out["profileId"] = r.ProfileId;
  out["createdAt"] = r.CreatedAt;
  out["modifiedAt"] = r.ModifiedAt;
  PutOptional(out, "deleted", r.Deleted);
  if (r.Profile) out["profile"] = ToJSON(*r.Profile);
  return out;
}

json::Value ToJSON(const HubChannelDTO& r) {
  json::Value out = json::Value::object();
  out["id"] = r.ID;
  out["name"] = r.Name;
  out["hubId"] = r.HubID;
  out["channelId"] = r.ChannelID;
  out["isDeviceRecordingEnabled"] = r.IsDeviceRecordingEnabled;
  out["isMotionDetectionEnabled"] = r.IsMotionDetectionEnabled;
  out["allowRemoteAccess"] = r.AllowRemoteAccess;
  PutNonEmpty(out, "externalWorkflowId", r.ExternalWorkflowId);
  out["isEventAnalysisNotificationEnabled"] = r.IsEventAnalysisNotificationEnabled;
  out["isMotionDetectionNotificationEnabled"] = r.IsMotionDetectionNotificationEnabled;
  out["createdAt"] = r.CreatedAt;
  out["modifiedAt"] = r.ModifiedAt;
  PutOptional(out, "deleted", r.Deleted);
  PutNonEmptyList(out, "hubProfiles", r.HubProfiles);
  if (r.Channel) out["channels"] = ToJSON(*r.Channel);
  PutNonEmpty(out, "deviceId", r.DeviceId);
  return out;
}

json::Value ToJSON(const HubDTO& r) {
  json::Value out = json::Value::object();
  out["id"] = r.ID;
  out["name"] = r.Name;
  PutNonEmptyList(out, "hubChannels", r.HubChannels);
  PutNonEmptyList(out, "devices", r.Devices);
  return out;
}

json::Value ToJSON(const HubCreateDTO& r) { return json::Value{{"name", r.Name}}; }

json::Value ToJSON(const UserDTO& r) {
  json::Value out = json::Value::object();
  out["id"] = r.ID;
  out["email"] = r.Email;
  PutOptional(out, "name", r.Name);
  PutOptional(out, "avatarUrl", r.AvatarURL);
  PutOptional(out, "address", r.Address);
  PutOptional(out, "city", r.City);
  PutOptional(out, "phoneNumber", r.PhoneNumber);
  PutOptional(out, "country", r.Country);
  out["createdAt"] = r.CreatedAt;
  out["updatedAt"] = r.UpdatedAt;
  return out;
}

json::Value ToJSON(const OnvifDeviceDTO& r) {
  json::Value out = json::Value::object();
  out["name"] = r.Name;
  out["hostname"] = r.Hostname;
  out["port"] = r.Port;
  out["urn"] = r.URN;
  out["mac"] = r.MAC;
  out["serialNumber"] = r.SerialNumber;
  out["username"] = r.Username;
  out["password"] = r.Password;
  out["path"] = r.Path;
  return out;
}

Status FromJSON(const json::Value& in, ProfileDTO* out) {
  return Read(Reader(in, "ProfileDTO"), out);
}
Status FromJSON(const json::Value& in, ChannelDTO* out) {
  return Read(Reader(in, "ChannelDTO"), out);
}
Status FromJSON(const json::Value& in, DeviceDTO* out) {
  return Read(Reader(in, "DeviceDTO"), out);
}
Status FromJSON(const json::Value& in, HubProfileDTO* out) {
  return Read(Reader(in, "HubProfileDTO"), out);
}
Status FromJSON(const json::Value& in, HubChannelDTO* out) {
  return Read(Reader(in, "HubChannelDTO"), out);
}
Status FromJSON(const json::Value& in, HubDTO* out) { return Read(Reader(in, "HubDTO"), out); }
Status FromJSON(const json::Value& in, HubCreateDTO* out) {
  return Read(Reader(in, "HubCreateDTO"), out);
}
Status FromJSON(const json::Value& in, UserDTO* out) { return Read(Reader(in, "UserDTO"), out); }
Status FromJSON(const json::Value& in, OnvifDeviceDTO* out) {
  return Read(Reader(in, "OnvifDeviceDTO"), out);
}

Result<json::Value> ParseBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return errors::New("EOF");
  try {
    return json::Value::parse(body);
  } catch (const json::Value::parse_error& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while
    // parsing value - invalid literal; last read: 'x'" without the tag and without the text
    // last read, which may be part of a secret.
    if (auto close = what.find("] ");
        what.starts_with("[json.exception.") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    if (auto last = what.find("; last read:"); last != std::string_view::npos) {
      what = what.substr(0, last);
    }
    return errors::New(fmt::format("invalid JSON: {}", what));
  } catch (const std::exception& e) {
    return errors::New(fmt::format("invalid JSON: {}", e.what()));
  }
}

}  // namespace tamblo::api::dtos
