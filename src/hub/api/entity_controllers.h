// The entity areas of the local API besides devices (devices_controller.h), each behind the
// request guard:
//
//   "/channels", "/profiles", "/hub-channels", "/hub-profiles":
//     GET ""      Handle{Get}<Kind>s    200 [record]
//     GET "/:id"  HandleGet<Kind>       200 record
//     PUT "/:id"  HandleUpdate<Kind>    200 the record as written
//   "/hubs":
//     GET ""                 HandleGetHubs               200 [HubDTO] (hub channels, no devices)
//     GET "/current"         HandleGetCurrentHub         200 HubDTO, 404 without a hub
//     GET "/current/devices" HandleGetCurrentHubDevices  200 [DeviceDTO] with isOnline set
//     PUT "/current"         HandleUpdateHub             200 HubDTO under its new name
//     POST ""                HandleAddHub                200 HubDTO (creates or renames)
//     GET "/:id"             HandleGetHub                200 HubDTO with devices
//   "/users":
//     GET "/profile"  HandleUserProfile        200 UserDTO
//     PUT "/profile"  HandleUpdateUserProfile  200 UserDTO as updated
//
// Updates name the record by the body's `id` (the path's ID is not used) and replace every
// editable field: a field missing from the body is stored empty (flags false). Times, `deleted`
// and nested loaded records of a body are never passed on. Failures answer a ResponseDTO with
// status "error" and no code: 400 "Invalid update request" / "Invalid request" / "Hub name is
// required" for unusable bodies, 404 "No hub found for this installation", 500 with a fixed
// message per operation when a service fails (an unknown ID included); the service's error is
// only logged, at level error under the controller's tag.
//
// The controllers hold no mutable state; any number of requests may run at once.
#pragma once

#include <memory>

#include "hub/api/collaborators.h"
#include "hub/services/entity_services.h"
#include "hub/services/hub_service.h"
#include "platform/http/message.h"

namespace tamblo::api {

// Log tag "channels_controller".
class ChannelsController {
 public:
  explicit ChannelsController(std::shared_ptr<services::ChannelServiceInterface> channel_service);
  void HandleGetChannels(platform::http::ServerRequest& req,
                         platform::http::ServerResponse& resp) const;
  void HandleGetChannel(platform::http::ServerRequest& req,
                        platform::http::ServerResponse& resp) const;
  void HandleUpdateChannel(platform::http::ServerRequest& req,
                           platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<services::ChannelServiceInterface> channel_service_;
};

// Log tag "profiles_controller". An address sent back as a reply showed it (password redacted)
// keeps the stored password.
class ProfilesController {
 public:
  explicit ProfilesController(std::shared_ptr<services::ProfileServiceInterface> profile_service);
  void HandleGetProfiles(platform::http::ServerRequest& req,
                         platform::http::ServerResponse& resp) const;
  void HandleGetProfile(platform::http::ServerRequest& req,
                        platform::http::ServerResponse& resp) const;
  void HandleUpdateProfile(platform::http::ServerRequest& req,
                           platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<services::ProfileServiceInterface> profile_service_;
};

// Log tag "hub_channels_controller".
class HubChannelsController {
 public:
  explicit HubChannelsController(
      std::shared_ptr<services::HubChannelServiceInterface> hub_channel_service);
  void HandleGetHubChannels(platform::http::ServerRequest& req,
                            platform::http::ServerResponse& resp) const;
  void HandleGetHubChannel(platform::http::ServerRequest& req,
                           platform::http::ServerResponse& resp) const;
  void HandleUpdateHubChannel(platform::http::ServerRequest& req,
                              platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<services::HubChannelServiceInterface> hub_channel_service_;
};

// Log tag "hub_profiles_controller".
class HubProfilesController {
 public:
  explicit HubProfilesController(
      std::shared_ptr<services::HubProfileServiceInterface> hub_profile_service);
  void HandleGetHubProfiles(platform::http::ServerRequest& req,
                            platform::http::ServerResponse& resp) const;
  void HandleGetHubProfile(platform::http::ServerRequest& req,
                           platform::http::ServerResponse& resp) const;
  void HandleUpdateHubProfile(platform::http::ServerRequest& req,
                              platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<services::HubProfileServiceInterface> hub_profile_service_;
};

// Log tag "hubs_controller".
class HubsController {
 public:
  // hub_service is required; discovery may be null (every device then reads offline).
  HubsController(std::shared_ptr<services::HubServiceInterface> hub_service,
                 std::shared_ptr<DeviceOnlineChecker> discovery);
  void HandleGetHubs(platform::http::ServerRequest& req,
                     platform::http::ServerResponse& resp) const;
  void HandleGetCurrentHub(platform::http::ServerRequest& req,
                           platform::http::ServerResponse& resp) const;
  void HandleGetCurrentHubDevices(platform::http::ServerRequest& req,
                                  platform::http::ServerResponse& resp) const;
  void HandleUpdateHub(platform::http::ServerRequest& req,
                       platform::http::ServerResponse& resp) const;
  void HandleAddHub(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;
  void HandleGetHub(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<services::HubServiceInterface> hub_service_;
  const std::shared_ptr<DeviceOnlineChecker> discovery_;  // may be null
};

// Log tag "user_controller".
class UserController {
 public:
  explicit UserController(std::shared_ptr<UserServiceInterface> user_service);
  void HandleUserProfile(platform::http::ServerRequest& req,
                         platform::http::ServerResponse& resp) const;
  void HandleUpdateUserProfile(platform::http::ServerRequest& req,
                               platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<UserServiceInterface> user_service_;
};

}  // namespace tamblo::api
