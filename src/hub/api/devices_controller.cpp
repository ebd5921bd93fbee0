/*
 * Serves the device requests: listing, reading, adding, updating, deleting and attaching to the
 * current hub. A handler binds and checks its input, calls the device, hub or ONVIF service, and
 * translates failures into a reply. The helpers CurrentHub and ReadOnvifCamera share one
 * convention: when they return none they have already answered, so the caller must return without
 * writing to the response again. Both ways of adding a device end in CreateAndAnswer, which checks
 * the finished record before it is stored. Online status is not taken from the record but asked of
 * the discovery object while the reply is built.
 */
#include "hub/api/devices_controller.h"

#include <functional>
#include <utility>

#include "hub/api/mappers/input_checks.h"
#include "hub/api/mappers/mappers.h"
#include "hub/api/reply.h"
#include "hub/logger/logger.h"
#include "hub/utils/stream_url.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

// The log tag follows the kind of work, not the class: attaching to a hub logs under the hubs tag
// and talking to a camera under the ONVIF tag, although one controller does it all.
constexpr char kTag[] = "devices_controller";
constexpr char kHubsTag[] = "hubs_controller";
constexpr char kOnvifTag[] = "onvif_controller";

constexpr char kCreateFailed[] = "Failed to create device and assign to hub";
constexpr char kAssignFailed[] = "Failed to assign device to hub";
constexpr char kUpdateFailed[] = "Failed to update device";

constexpr Family kDevices{kTag, "Failed to get devices", "Failed to get device", kUpdateFailed};

// A 400 whose message is the failure's text after a fixed lead ("Could not connect to device: ").
void HandleError(http::ServerResponse& resp, std::string_view lead, const Error& err) {
  std::string message = fmt::format("{}{}", lead, err);
  // The text is passed as an argument, not as the format string, because it may contain braces
  // from the camera's error.
  logger::Error(kOnvifTag, "{}", message);
  RespondError(resp, 400, message);
}

// How a missing current hub is answered.
struct MissingHub {
  int status;
  std::string_view message;
  std::string_view code;
};
// Adding a device needs a hub first, so its absence is a 400 with a code that a client can test
// for. Attaching treats the hub as a resource that was not found and answers 404 without a code.
constexpr MissingHub kNoHubRequired{400, "No hub configured", dtos::CodeHubRequired};
constexpr MissingHub kNoHubNotFound{404, "Hub not found", {}};

// The current hub; answers (500 kAssignFailed, or missing) and returns none when it cannot be
// read or there is none.
std::optional<models::Hub> CurrentHub(services::HubServiceInterface& hubs, const Context& ctx,
                                      const char* tag, const MissingHub& missing,
                                      http::ServerResponse& resp) {
  // The result has two layers: the outer one is empty when the lookup failed, the inner one when
  // the lookup worked but there is no hub. The first is answered with 500, the second as the
  // caller chose through missing.
  auto hub = hubs.GetCurrentHub(ctx);
  if (!hub) {
    logger::Error(tag, "Failed to get hub: {}", hub.error());
    RespondError(resp, 500, kAssignFailed);
    return std::nullopt;
  }
  if (!hub->has_value()) {
    logger::Error(tag, "Hub not found");
    RespondError(resp, missing.status, missing.message, missing.code);
    return std::nullopt;
  }
  // Unwraps both layers, the result and the optional inside it; the checks above make this valid.
  return std::move(**hub);
}

}  // namespace

// Works out the online flag of one reply. A device counts as online only if it is an ONVIF device
// with a host and the discovery object confirms it; without discovery, for a stream or with an
// empty host the flag is false.
void SetDeviceOnlineStatus(const DeviceOnlineChecker* discovery, dtos::DeviceDTO& dto,
                           const models::Device& device) {
  // Set first so that the early returns below leave a definite offline, whatever the DTO held
  // before.
  dto.IsOnline = false;
  if (discovery == nullptr || dto.DeviceType != dtos::DeviceTypeOnvif) return;
  if (!device.Host || device.Host->empty()) return;
  dto.IsOnline = discovery->IsDeviceOnline(*device.Host, device.URN, device.MAC);
}

void SetDevicesOnlineStatus(const DeviceOnlineChecker* discovery,
                            std::vector<dtos::DeviceDTO>& dtos,
                            const std::vector<models::Device>& devices) {
  // Pairs replies and records by ID, not by position, so the two lists may differ in order or
  // length. A reply without a matching record stays offline.
  for (dtos::DeviceDTO& dto : dtos) {
    dto.IsOnline = false;
    for (const models::Device& device : devices) {
      if (device.ID == dto.ID) {
        SetDeviceOnlineStatus(discovery, dto, device);
        break;
      }
    }
  }
}

// The discovery object and the ONVIF service may be null: devices then show as offline, and
// requests that need a camera are answered with an internal error. The other two services are used
// without a check and must be present.
DevicesController::DevicesController(
    std::shared_ptr<services::DeviceServiceInterface> device_service,
    std::shared_ptr<services::HubServiceInterface> hub_service,
    std::shared_ptr<OnvifServiceInterface> onvif_service,
    std::shared_ptr<DeviceOnlineChecker> discovery)
    : device_service_(std::move(device_service)),
      hub_service_(std::move(hub_service)),
      onvif_service_(std::move(onvif_service)),
      discovery_(std::move(discovery)) {}

void DevicesController::HandleGetDevices(http::ServerRequest& req,
                                         http::ServerResponse& resp) const {
  // OnlineDTO is bound to this controller so that each listed device is converted together with
  // its current online status.
  AnswerList(kDevices, device_service_->GetDevices(ServiceContext(req)),
             std::bind_front(&DevicesController::OnlineDTO, this), resp);
}

void DevicesController::HandleGetDevice(http::ServerRequest& req,
                                        http::ServerResponse& resp) const {
  AnswerRecord(kDevices, kDevices.read_failed,
               device_service_->GetDevice(ServiceContext(req), std::string(req.Param("id"))),
               std::bind_front(&DevicesController::OnlineDTO, this), resp);
}

void DevicesController::HandleAddDevice(http::ServerRequest& req,
                                        http::ServerResponse& resp) const {
  // On a body that does not bind, BindOrRespond has already written the reply, so the handler only
  // returns.
  auto body = BindOrRespond<dtos::DeviceDTO>(req, resp, kTag, "Invalid add request");
  if (!body) return;
  const Context ctx = ServiceContext(req);
  // The hub is looked up before the device type is examined, so without a hub no camera is
  // contacted and no stream address is checked.
  auto hub = CurrentHub(*hub_service_, ctx, kTag, kNoHubRequired, resp);
  if (!hub) return;

  if (body->DeviceType == dtos::DeviceTypeOnvif) {
    auto camera = mappers::ToOnvifDeviceDTO(*body);
    if (!camera) return RespondError(resp, 400, camera.error().message());
    // The record comes from the camera; the request's other fields are not used.
    std::optional<models::Device> device = ReadOnvifCamera(ctx, *camera, resp);
    if (!device) return;
    return CreateAndAnswer(ctx, std::move(*device), *hub, resp);
  }

  if (body->DeviceType == dtos::DeviceTypeStream) {
    // The checks run from the simplest to the most specific, so a request lacking both name and
    // address is told about the name first.
    if (body->Name.empty()) return RespondError(resp, 400, "name is required");
    if (body->URL.empty()) return RespondError(resp, 400, "url is required");
    if (!utils::ValidateStreamURL(body->URL)) return RespondError(resp, 400, "invalid url");
    std::optional<models::Device> device = mappers::ToDeviceModel(*body);
    if (!device) return RespondError(resp, 400, "invalid device payload");

    // A stream has no camera to describe it, so its structure is made up here: one channel with
    // one profile that carries the address, with UDP as transport. The assignment to Channels
    // replaces any channels that the request brought along.
    device->DeviceType = std::string(dtos::DeviceTypeStream);
    models::Profile profile;
    profile.Name = "Profile 1";
    profile.URL = body->URL;
    profile.Transport = std::string(dtos::TransportTypeUDP);
    models::Channel channel;
    channel.Name = "Channel 1";
    channel.Profiles = {std::move(profile)};
    device->Channels = {std::move(channel)};
    return CreateAndAnswer(ctx, std::move(*device), *hub, resp);
  }

  // Reached for an unknown type and also for an empty one, since the type is not guessed from the
  // other fields.
  RespondError(resp, 400, "unsupported deviceType");
}

void DevicesController::HandleUpdateDevice(http::ServerRequest& req,
                                           http::ServerResponse& resp) const {
  auto body = BindOrRespond<dtos::DeviceDTO>(req, resp, kTag, "Invalid update request");
  if (!body) return;
  // The path names the device: a body naming another one is refused, one without an ID
  // takes the path's.
  const std::string_view path_id = req.Param("id");
  // For a path naming cam-1, a body with cam-2 is refused, while a body with cam-1 or no ID goes
  // on. This keeps a request from changing a device other than the one it addresses.
  if (!body->ID.empty() && body->ID != path_id) {
    logger::Error(kTag, "Invalid update request: id {} in body does not match the path's {}",
                  body->ID, path_id);
    return RespondError(resp, 400, "Invalid update request: id in body does not match the path");
  }
  std::optional<models::Device> device = mappers::ToDeviceModel(*body);
  if (!device) return RespondError(resp, 400, "invalid device payload");
  // Set before CheckDevice so that the check sees the ID that will be used for the update.
  device->ID = std::string(path_id);
  if (Status checked = mappers::CheckDevice(*device); !checked) {
    return RespondError(resp, 400, "Invalid update request: " + checked.error().message());
  }
  if (device->ID.empty()) {
    // The body names the device; without an ID there is nothing to update.
    return RespondFailure(resp, kTag, 400, kUpdateFailed,
                          errors::New("device ID is required for updates"));
  }

  const Context ctx = ServiceContext(req);
  // Replies show addresses with the password hidden, and a client may send such an address back.
  // Storing it unchanged would overwrite the real password with the placeholder, so the stored
  // record is read first. Any other address skips this extra read.
  if (mappers::IsRedactedURL(device->URL)) {
    // The address as a reply showed it, edited or not: keep the stored password inside it.
    auto stored = device_service_->GetDevice(ctx, device->ID);
    if (!stored) return RespondServiceError(resp, kTag, kUpdateFailed, stored.error());
    auto url = mappers::RestoreRedactedURL(device->URL, stored->URL);
    // Restoring can fail, and then nothing is written: the update happens only after this block.
    if (!url) return RespondError(resp, 400, "url: " + url.error().message());
    device->URL = std::move(*url);
  }
  auto updated = device_service_->UpdateDevice(ctx, std::move(*device));
  if (!updated) return RespondServiceError(resp, kTag, kUpdateFailed, updated.error());
  RespondSuccess(resp, "Device updated successfully");
}

void DevicesController::HandleDeleteDevice(http::ServerRequest& req,
                                           http::ServerResponse& resp) const {
  auto st = device_service_->DeleteDevice(ServiceContext(req), std::string(req.Param("id")));
  if (!st) return RespondServiceError(resp, kTag, "Failed to delete device", st.error());
  RespondSuccess(resp, "Device deleted successfully");
}

void DevicesController::HandleAssignDeviceToHub(http::ServerRequest& req,
                                                http::ServerResponse& resp) const {
  const Context ctx = ServiceContext(req);
  auto device = device_service_->GetDevice(ctx, std::string(req.Param("id")));
  // Whatever the reason for the failed read, the client sees 404; the actual error goes only to
  // the log.
  if (!device) {
    logger::Error(kHubsTag, "Failed to get device: {}", device.error());
    return RespondError(resp, 404, "Device not found");
  }
  auto hub = CurrentHub(*hub_service_, ctx, kHubsTag, kNoHubNotFound, resp);
  if (!hub) return;
  // Attaching makes new hub channels for every channel of the device; a device already on the
  // hub would get a second set, so it is left as it is.
  for (const models::Device& attached : hub->Devices) {
    // Answers exactly as a fresh attachment does, so repeating the request is harmless and a
    // client cannot tell the two apart.
    if (attached.ID == device->ID) return RespondSuccess(resp, "Device added to hub successfully");
  }
  if (auto st = hub_service_->AddDeviceToHub(ctx, *hub, *device); !st) {
    logger::Error(kHubsTag, "Failed to add device to hub: {}", st.error());
    return RespondError(resp, 500, kAssignFailed);
  }
  RespondSuccess(resp, "Device added to hub successfully");
}

void DevicesController::HandleAddNewDevice(http::ServerRequest& req,
                                           http::ServerResponse& resp) const {
  // This request describes a camera directly, so there is no deviceType to test as in
  // HandleAddDevice. From ReadOnvifCamera on, both take the same path.
  auto body = dtos::Bind<dtos::OnvifDeviceDTO>(req.body());
  if (!body) return HandleError(resp, "Invalid add new ONVIF device request: ", body.error());
  const Context ctx = ServiceContext(req);
  // The camera is contacted before the hub is looked up.
  std::optional<models::Device> device = ReadOnvifCamera(ctx, *body, resp);
  if (!device) return;
  // A missing hub is therefore reported only after the camera has answered: with a wrong camera
  // password and no hub, the client hears about the password first.
  auto hub = CurrentHub(*hub_service_, ctx, kHubsTag, kNoHubRequired, resp);
  if (!hub) return;
  CreateAndAnswer(ctx, std::move(*device), *hub, resp);
}

dtos::DeviceDTO DevicesController::OnlineDTO(const models::Device& device) const {
  dtos::DeviceDTO dto = mappers::ToDeviceDTO(device);
  SetDeviceOnlineStatus(discovery_.get(), dto, device);
  return dto;
}

std::optional<models::Device> DevicesController::ReadOnvifCamera(const Context& ctx,
                                                                 const dtos::OnvifDeviceDTO& camera,
                                                                 http::ServerResponse& resp) const {
  // Nothing that could not be stored, or that is no address, reaches the camera.
  if (Status checked = mappers::CheckOnvifDevice(camera); !checked) {
    RespondError(resp, 400, checked.error().message());
    return std::nullopt;
  }
  // Checked after the input, so a bad request still gets its 400 when no ONVIF service was given.
  if (onvif_service_ == nullptr) {
    logger::Error(kOnvifTag, "ONVIF service is not initialized.");
    RespondInternalError(resp);
    return std::nullopt;
  }
  auto device = onvif_service_->GetDevice(ctx, {.Name = camera.Name,
                                                .Hostname = camera.Hostname,
                                                .Port = camera.Port,
                                                .URN = camera.URN,
                                                .MAC = camera.MAC,
                                                .SerialNumber = camera.SerialNumber,
                                                .Username = camera.Username,
                                                .Password = camera.Password,
                                                .Path = camera.Path});
  if (device) return std::move(*device);
  // A rejected login gets its own code, so a client can tell it from a camera that could not be
  // reached. Other errors are passed on with their text.
  if (errors::Is(device.error(), ErrInvalidUsernameOrPassword)) {
    RespondError(resp, 400, "Device authentication failed", dtos::CodeDeviceAuthRequired);
  } else {
    HandleError(resp, "Could not connect to device: ", device.error());
  }
  return std::nullopt;
}

// Stores the finished record, attaches it to the hub and writes the reply, for both success and
// failure. The device is taken by value because it is handed over to the service.
void DevicesController::CreateAndAnswer(const Context& ctx, models::Device device,
                                        const models::Hub& hub, http::ServerResponse& resp) const {
  // Whether from the request or from the camera, only what fits its bounds is stored.
  if (Status checked = mappers::CheckDevice(device); !checked) {
    logger::Error(kTag, "Invalid add request: {}", checked.error());
    return RespondError(resp, 400, "Invalid add request: " + checked.error().message());
  }
  auto created = device_service_->CreateDeviceAndAddToHub(ctx, std::move(device), hub);
  // Tested before the general failure below, which would answer with the fixed creation text and a
  // status derived from the error instead of a plain "invalid id".
  if (!created && errors::Is(created.error(), services::ErrInvalidRecordID)) {
    // A given ID that could not name a record: the client's mistake.
    logger::Error(kTag, "Invalid add request: {}", created.error());
    return RespondError(resp, 400, "invalid id");
  }
  if (!created) {
    logger::Error(kTag, "Failed to create device and add to hub: {}", created.error());
    // The status depends on the kind of error, but the text is fixed; the details stay in the log
    // line above.
    return RespondError(resp, ServiceErrorStatus(created.error()), kCreateFailed);
  }
  // The body is the new device's ID as a bare JSON value, not an object around it.
  resp.JSON(201, json::Value(created->ID));
}

}  // namespace tamblo::api
