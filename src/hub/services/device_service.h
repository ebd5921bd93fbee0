// DeviceService: the cameras (devices) with their channels and profiles, as the local API's
// devices controller manages them.
//
// Every write is a user change (change origin "user"). Creating a device and putting it on the
// hub is one unit of work; deleting one soft-deletes, in one unit of work, the device, its
// channels and profiles and the hub channels and hub profiles the hub made for it. A failed
// operation leaves the store as it was. Usage events go to the analytics sink when one is set.
//
// No state of its own; safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/models/records.h"
#include "hub/repositories/channels_repository.h"
#include "hub/repositories/device_repository.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/repositories/hub_profile_repository.h"
#include "hub/repositories/profiles_repository.h"
#include "hub/services/hub_service.h"
#include "hub/services/record_id.h"
#include "hub/session/session.h"

namespace tamblo::services {

// "device not found": DeleteDevice found no device.
extern const Error ErrDeviceNotFound;
// "invalid stream URL": a device to store carries a stream address the hub could never pull
// (utils::ValidateStreamURL). Wrapped, with the address's fault after it; nothing is stored.
// Kind kMalformedArgument: the fault may quote the address, credentials included.
extern const Error ErrInvalidStreamURL;

class DeviceServiceInterface {
 public:
  virtual ~DeviceServiceInterface() = default;

  // Create and update refuse, with ErrInvalidStreamURL, a device whose profile URL or whose own
  // address as a "stream" camera is set but is no stream source (an rtsp or rtsps URL with a
  // host).

  // Inserts device with its channels and profiles (records without an ID get one) and adds it
  // to hub (HubServiceInterface::AddDeviceToHub), all in one unit of work; any failure rolls
  // everything back and is returned. A given ID that is not a UUID is ErrInvalidRecordID
  // (record_id.h), before anything is written. Tracks "device_added" with origin "existing" and,
  // after the commit, with origin "discovery". Returns the stored device.
  virtual Result<models::Device> CreateDeviceAndAddToHub(const Context& ctx, models::Device device,
                                                         models::Hub hub) = 0;
  // Soft-deletes the device, its channels and their profiles, and the hub channels and hub
  // profiles made for those channels, in one unit of work. An unknown or deleted ID is
  // models::ErrRecordNotFound. Failures read "device_service: Failed to ... %s: %v". Tracks
  // "device_removed".
  virtual Status DeleteDevice(const Context& ctx, const std::string& id) = 0;
  // The non-deleted device with its non-deleted channels and their non-deleted profiles;
  // models::ErrRecordNotFound for an unknown or deleted ID.
  virtual Result<models::Device> GetDevice(const Context& ctx, const std::string& id) = 0;
  // The non-deleted devices, loaded as GetDevice.
  virtual Result<std::vector<models::Device>> GetDevices(const Context& ctx) = 0;
  // Writes the device's columns by ID (never its channels). With an ID and no password (absent
  // or empty) the stored password is kept ("device_service: loading device %s to preserve
  // password: %w" when the stored device cannot be read). "device ID is required for updates"
  // without an ID; models::ErrRecordNotFound when no row matches. Returns the written record.
  virtual Result<models::Device> UpdateDevice(const Context& ctx, models::Device device) = 0;
  // Inserts the device with its channels and profiles as a user change; not on the hub. Given
  // IDs as for CreateDeviceAndAddToHub.
  virtual Result<models::Device> CreateDevice(const Context& ctx, models::Device device) = 0;
};

// analytics may be null (no usage events).
std::shared_ptr<DeviceServiceInterface> NewDeviceService(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<repositories::DeviceRepository> devices,
    std::shared_ptr<repositories::ChannelsRepository> channels,
    std::shared_ptr<repositories::ProfilesRepository> profiles,
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
    std::shared_ptr<repositories::HubProfilesRepository> hub_profiles,
    std::shared_ptr<HubServiceInterface> hub_service,
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics);

}  // namespace tamblo::services
