// DevicesController: the cameras area of the local API under "/api/v1/devices" (behind the
// request guard).
//
//   GET    ""             HandleGetDevices         200 [DeviceDTO] with isOnline set
//   POST   ""             HandleAddDevice          201 "<new device ID>" (a JSON string)
//   GET    "/:id"         HandleGetDevice          200 DeviceDTO with isOnline set
//   PUT    "/:id"         HandleUpdateDevice       200 {"Device updated successfully"}
//   DELETE "/:id"         HandleDeleteDevice       200 {"Device deleted successfully"}
//   PUT    "/:id/assign"  HandleAssignDeviceToHub  200 {"Device added to hub successfully"}
//   POST   "/onvif/add"   HandleAddNewDevice       201 "<new device ID>"
//
// A camera is added either as a plain stream URL ("stream": stored with exactly one channel
// "Channel 1" holding one profile "Profile 1" over "udp") or as an ONVIF camera that the hub
// reads itself ("onvif"); both are stored and put on the current hub in one unit of work, so a
// failed creation leaves nothing behind. Updates name the device by the body's `id` (the path's
// ID is not used) and keep the stored password when the body carries none; an address shown
// with its password redacted (mappers.h) and sent back unchanged keeps the stored password too.
// Assigning a device that the current hub already holds succeeds without attaching it again
// (which would give its channels a second set of hub channels).
//
// A device is created under the body's `id` when that is a UUID (or without one, under a new
// ID); any other `id` answers 400 {"invalid id"} and nothing is stored.
//
// Every failure answers a ResponseDTO with status "error" (see the .cpp for each text); service
// errors are logged at level error and never shown. Without an ONVIF reader, ONVIF cameras
// cannot be read: those requests answer 500 {"error": "Internal server error"}. Without a
// discovery service every device reads offline.
//
// Holds no mutable state; any number of requests may run at once.
#pragma once

#include <memory>
#include <vector>

#include "hub/api/collaborators.h"
#include "hub/api/dtos/dtos.h"
#include "hub/models/records.h"
#include "hub/services/device_service.h"
#include "hub/services/hub_service.h"
#include "hub/services/record_id.h"
#include "platform/http/message.h"

namespace tamblo::api {

// Sets isOnline of dto: with a checker, for a device of type exactly "onvif" whose stored record
// has a host, from the latest scan (host, URN and MAC of the stored record); else false.
void SetDeviceOnlineStatus(const DeviceOnlineChecker* discovery, dtos::DeviceDTO& dto,
                           const models::Device& device);
// The same for each record of dtos, paired with the first stored device of the same ID.
void SetDevicesOnlineStatus(const DeviceOnlineChecker* discovery,
                            std::vector<dtos::DeviceDTO>& dtos,
                            const std::vector<models::Device>& devices);

class DevicesController {
 public:
  // device_service and hub_service are required; onvif_service and discovery may be null.
  DevicesController(std::shared_ptr<services::DeviceServiceInterface> device_service,
                    std::shared_ptr<services::HubServiceInterface> hub_service,
                    std::shared_ptr<OnvifServiceInterface> onvif_service,
                    std::shared_ptr<DeviceOnlineChecker> discovery);

  void HandleGetDevices(platform::http::ServerRequest& req,
                        platform::http::ServerResponse& resp) const;
  void HandleAddDevice(platform::http::ServerRequest& req,
                       platform::http::ServerResponse& resp) const;
  void HandleGetDevice(platform::http::ServerRequest& req,
                       platform::http::ServerResponse& resp) const;
  void HandleUpdateDevice(platform::http::ServerRequest& req,
                          platform::http::ServerResponse& resp) const;
  void HandleDeleteDevice(platform::http::ServerRequest& req,
                          platform::http::ServerResponse& resp) const;
  void HandleAssignDeviceToHub(platform::http::ServerRequest& req,
                               platform::http::ServerResponse& resp) const;
  void HandleAddNewDevice(platform::http::ServerRequest& req,
                          platform::http::ServerResponse& resp) const;

 private:
  // The reply record of device with isOnline set.
  dtos::DeviceDTO OnlineDTO(const models::Device& device) const;
  // Reads the camera; answers and returns none on failure.
  std::optional<models::Device> ReadOnvifCamera(const Context& ctx,
                                                const dtos::OnvifDeviceDTO& camera,
                                                platform::http::ServerResponse& resp) const;
  // Stores device on hub and answers 201 with its ID, or 500.
  void CreateAndAnswer(const Context& ctx, models::Device device, const models::Hub& hub,
                       platform::http::ServerResponse& resp) const;

  const std::shared_ptr<services::DeviceServiceInterface> device_service_;
  const std::shared_ptr<services::HubServiceInterface> hub_service_;
  const std::shared_ptr<OnvifServiceInterface> onvif_service_;  // may be null
  const std::shared_ptr<DeviceOnlineChecker> discovery_;        // may be null
};

}  // namespace tamblo::api
