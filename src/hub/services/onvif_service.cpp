/*
 * Talks to ONVIF cameras, either to tell whether a stored device still answers or to build a
 * complete device record from a user's input. Both paths open a client of their own and send each
 * request through one helper, which turns a refusal of the credentials into a single error.
 * Building a record asks for the device information, then the media profiles, then a stream and a
 * snapshot address per profile, and the first failed request ends it without a partial result.
 * Profiles that share a video source become one channel. Calls share nothing but the constant
 * options.
 */
#include "hub/services/onvif_service.h"

#include <charconv>
#include <utility>
#include <vector>

#include "hub/logger/logger.h"
#include "hub/logger/redact.h"
#include "hub/utils/stream_url.h"
#include "platform/onvif/messages.h"
#include "platform/url/url.h"

namespace tamblo::services {
namespace {

namespace onvif = platform::onvif;
using onvif::Service;

constexpr char kTag[] = "onvif_service";

// A URL a camera reported, fit for a log: without its password.
std::string ForLog(std::string_view text) {
  // Only text that parses as a URL with user information takes this way. The rest, such as an
  // error message that quotes a URL, goes to the text-based redaction below.
  if (auto parsed = platform::url::Parse(text); parsed && parsed->user.has_value()) {
    return parsed->Redacted();
  }
  return logger::RedactURLCredentials(text);
}

// The port text as a decimal number; 80 when it is not one.
int PortNumber(std::string_view text) {
  int port = 0;
  // from_chars stops at the first character that is not part of the number, so end must reach the
  // end of the text: "8080" gives 8080, while "81a" falls back to 80. So does "99999999999", which
  // overflows int.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 80;
  return port;
}

// One request of one call: sends body and reads the answer with parse (its status is not
// looked at). A refusal of the credentials is ErrInvalidCredentials; other failures are
// "call: <cause>" and "reply: decode: <cause>".
template <class Parse>
auto Ask(const Context& ctx, onvif::Device& device, Service service, const std::string& body,
         Parse parse) -> decltype(parse(std::string_view())) {
  // The return type is whatever parse returns, so one helper serves every kind of answer, and the
  // errors below convert to that type.
  auto res = device.Call(ctx, service, body);
  if (!res) {
    // Returned bare, without the "call" prefix. Only a refusal reported by Call itself is caught
    // here; one that arrives as a readable answer goes on to parse.
    if (errors::Is(res.error(), onvif::ErrNotAuthorized)) return ErrInvalidCredentials;
    return errors::Wrap(res.error(), "call");
  }
  auto parsed = parse(res->body);
  if (!parsed) return errors::Wrap(errors::Wrap(parsed.error(), "decode"), "reply");
  return parsed;
}

class OnvifService final : public OnvifServiceInterface {
 public:
  explicit OnvifService(OnvifServiceOptions options) : options_(std::move(options)) {}

  bool CheckDeviceStatus(const Context& ctx, const models::Device& device) override;
  Result<models::Device> GetDevice(const Context& ctx,
                                   const OnvifCameraInput& input) override;

 private:
  // Opens the camera at address; a refusal of the credentials is ErrInvalidCredentials, any
  // other failure the client's error unchanged.
  Result<std::unique_ptr<onvif::Device>> Open(const Context& ctx, std::string address,
                                              std::string username, std::string password) const;
  // The channels of the camera's media profiles, their addresses moved onto base.
  Result<std::vector<models::Channel>> GetAllChannels(const Context& ctx, onvif::Device& device,
                                                      const std::string& base) const;

  // Read by Open for each camera: the factory, when set, makes a new HTTP client every time, and
  // the limits are passed along.
  const OnvifServiceOptions options_;
};

Result<std::unique_ptr<onvif::Device>> OnvifService::Open(const Context& ctx, std::string address,
                                                          std::string username,
                                                          std::string password) const {
  auto device = onvif::Device::Open(
      ctx,
      {.address = std::move(address),
       .username = std::move(username),
       .password = std::move(password),
       .http = options_.new_http_client ? options_.new_http_client() : platform::http::NewClient(),
       .limits = options_.limits});
  // The error may be read only when opening failed, so !device has to be tested first.
  if (!device && errors::Is(device.error(), onvif::ErrNotAuthorized)) {
    return ErrInvalidCredentials;
  }
  return device;
}

bool OnvifService::CheckDeviceStatus(const Context& ctx, const models::Device& device) {
  // Treats a missing value like an empty one. The dereferences of Host, Username and Password
  // below rely on this check having passed.
  if (device.DeviceType != "onvif" || device.Host.value_or("").empty() ||
      device.Username.value_or("").empty() || device.Password.value_or("").empty()) {
    return false;
  }
  // A device without a port is tried on 80, so host "cam" becomes "cam:80".
  auto camera = Open(ctx, *device.Host + ":" + std::to_string(device.Port.value_or(80)),
                     *device.Username, *device.Password);
  if (!camera) return false;
  // An opened client alone is not enough: the camera must also answer this request with something
  // that parses. The caller gets no reason for a false.
  return Ask(ctx, **camera, Service::kDevice, onvif::GetDeviceInformationRequest(),
             onvif::ParseDeviceInformation)
      .has_value();
}

Result<models::Device> OnvifService::GetDevice(const Context& ctx,
                                               const OnvifCameraInput& input) {
  // The port goes into the address as the text the user typed; PortNumber is applied only to the
  // number stored in the record.
  TAMBLO_ASSIGN_OR_RETURN(
      std::unique_ptr<onvif::Device> camera,
      Open(ctx, input.Hostname + ":" + input.Port, input.Username, input.Password));
  TAMBLO_ASSIGN_OR_RETURN(onvif::DeviceInformation info,
                          Ask(ctx, *camera, Service::kDevice, onvif::GetDeviceInformationRequest(),
                              onvif::ParseDeviceInformation));
  // A camera that refuses the credentials may answer with a fault in place of the information.
  if (info.manufacturer.empty() && info.model.empty() && info.firmware_version.empty() &&
      info.serial_number.empty() && info.hardware_id.empty()) {
    // All five fields have to be empty to get here; a camera that reports just its model is
    // accepted.
    return ErrInvalidCredentials;
  }
  const std::string base = "http://" + input.Hostname + ":" + input.Port;
  // Fetched before the record is filled, so a failure returns an error and not a device without
  // channels.
  TAMBLO_ASSIGN_OR_RETURN(std::vector<models::Channel> channels,
                          GetAllChannels(ctx, *camera, base));

  models::Device device;
  device.Name = input.Name;
  device.URL = base;
  device.Host = input.Hostname;
  device.Port = PortNumber(input.Port);
  device.Path = input.Path;
  // The strings are moved out of info, which is why the test for empty fields has to come earlier.
  device.Manufacturer = std::move(info.manufacturer);
  device.Model = std::move(info.model);
  device.Firmware = std::move(info.firmware_version);
  device.SerialNumber = std::move(info.serial_number);
  device.HardwareID = std::move(info.hardware_id);
  device.URN = input.URN;
  device.MAC = input.MAC;
  device.Username = input.Username;
  device.Password = input.Password;
  // CheckDeviceStatus returns false for any other type. It also reads the Host, Port, Username and
  // Password set above.
  device.DeviceType = "onvif";
  device.Channels = std::move(channels);
  return device;
}

Result<std::vector<models::Channel>> OnvifService::GetAllChannels(const Context& ctx,
                                                                  onvif::Device& device,
                                                                  const std::string& base) const {
  TAMBLO_ASSIGN_OR_RETURN(
      std::vector<onvif::MediaProfile> profiles,
      Ask(ctx, device, Service::kMedia, onvif::GetProfilesRequest(), onvif::ParseProfiles));
  // Groups in the order their video source configuration first appears; a profile without one
  // joins the group of the empty token.
  std::vector<models::Channel> channels;
  // Sends two requests per profile, one after the other, so three profiles cost seven requests
  // with the one for the list. If either address cannot be fetched, the whole list fails.
  for (const onvif::MediaProfile& p : profiles) {
    TAMBLO_ASSIGN_OR_RETURN(std::string stream_uri,
                            Ask(ctx, device, Service::kMedia, onvif::GetStreamUriRequest(p.token),
                                onvif::ParseMediaUri));
    TAMBLO_ASSIGN_OR_RETURN(std::string snapshot_uri,
                            Ask(ctx, device, Service::kMedia, onvif::GetSnapshotUriRequest(p.token),
                                onvif::ParseMediaUri));
    utils::TransformResult stream = utils::TransformURL(stream_uri, base);
    // A failed transform is only logged, and the profile still takes the url that TransformURL
    // returned. The error message goes through ForLog too, since it may quote the camera's URL.
    if (!stream.status) {
      logger::Warning(kTag, "Failed to transform stream URL {}: {}", ForLog(stream_uri),
                      ForLog(stream.status.error().message()));
    }
    utils::TransformResult snapshot = utils::TransformURL(snapshot_uri, base);
    if (!snapshot.status) {
      logger::Warning(kTag, "Failed to transform snapshot URL {}: {}", ForLog(snapshot_uri),
                      ForLog(snapshot.status.error().message()));
    }
    models::Profile profile;
    profile.Name = p.name;
    profile.URL = std::move(stream.url);
    profile.Token = p.token;
    profile.SnapshotURL = std::move(snapshot.url);
    // A size of 0 means that the camera reported none.
    profile.Width = p.width.value_or(0);
    profile.Height = p.height.value_or(0);
    profile.Transport = "udp";

    const std::string source = p.video_source_token.value_or("");
    // A linear search keeps the channels in order of first appearance. Profiles with sources A, B,
    // A give channel A with the first and third profile and channel B with the second.
    auto group = std::find_if(channels.begin(), channels.end(),
                              [&](const models::Channel& c) { return c.SourceToken == source; });
    if (group == channels.end()) {
      models::Channel channel;
      channel.SourceToken = source;
      channels.push_back(std::move(channel));
      // push_back may reallocate the vector and in any case invalidates the old end iterator, so
      // group must be taken anew.
      group = std::prev(channels.end());
    }
    group->Profiles.push_back(std::move(profile));
  }
  // Names follow the final order and count from 1: in the example above A is "Camera 1" and B
  // "Camera 2". A camera without profiles yields an empty list.
  for (size_t i = 0; i < channels.size(); ++i) {
    channels[i].Name = fmt::format("Camera {}", i + 1);
  }
  return channels;
}

}  // namespace

// The class is local to its source file, so callers get it through this function and see only the
// interface.
std::shared_ptr<OnvifServiceInterface> NewOnvifService(
    std::shared_ptr<session::Session> /*session*/, OnvifServiceOptions options) {
  return std::make_shared<OnvifService>(std::move(options));
}

}  // namespace tamblo::services
