/*
 * Answers the HTTP requests that read and change channels, profiles, hub channels, hub profiles,
 * hubs and the user. A change runs in a fixed order: bind the body, turn it into a model, check
 * its bounds, call the service, then map the service's result back to a JSON record, and the first
 * step that fails ends the request with its own reply. The four entity controllers share the
 * AnswerList and AnswerRecord path and differ only in their Family texts, mappers and service,
 * except that a profile update may read the stored record first. The hub and user controllers
 * write their replies themselves.
 */
#include "hub/api/entity_controllers.h"

#include <string>
#include <utility>
#include <vector>

#include "hub/api/devices_controller.h"
#include "hub/api/dtos/dtos.h"
#include "hub/api/mappers/input_checks.h"
#include "hub/api/mappers/mappers.h"
#include "hub/api/reply.h"
#include "hub/logger/logger.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

// The prefix of each 400 that Checked sends, and the text the hub and user updates give
// BindOrRespond, so a body that cannot be bound and one that is out of bounds are reported under
// the same words.
constexpr char kInvalidUpdate[] = "Invalid update request";
// Sent with a 404 when the lookup of the current hub succeeds but finds none; a lookup that fails
// gives a 500 instead.
constexpr char kNoHub[] = "No hub found for this installation";

// The texts are given by position: log tag, list failure, single read failure, update failure.
// Keep that order in each Family below, since two swapped texts would still compile and only show
// up as a wrong message.
constexpr Family kChannels{"channels_controller", "Failed to get channels", "Failed to get channel",
                           "Failed to update channel"};
constexpr Family kProfiles{"profiles_controller", "Failed to get profiles", "Failed to get profile",
                           "Failed to update profile"};
constexpr Family kHubChannels{"hub_channels_controller", "Failed to get hub channels",
                              "Failed to get hub channel", "Failed to update hub channel"};
constexpr Family kHubProfiles{"hub_profiles_controller", "Failed to get hub profiles",
                              "Failed to get hub profile", "Failed to update hub profile"};

// Makes an owned copy of the path's id, so the service call does not depend on the request's own
// storage for it.
std::string IdParam(const http::ServerRequest& req) { return std::string(req.Param("id")); }

// False, having answered 400 "Invalid update request: <why>", when a record to store is out of
// its bounds (mappers::Check...).
bool Checked(const Status& checked, http::ServerResponse& resp) {
  // A true Status means the record passed. For a check whose message is "name is too long", the
  // client reads "Invalid update request: name is too long".
  if (checked) return true;
  RespondError(resp, 400, fmt::format("{}: {}", kInvalidUpdate, checked.error().message()));
  return false;
}

}  // namespace

// ---- channels ----

ChannelsController::ChannelsController(
    std::shared_ptr<services::ChannelServiceInterface> channel_service)
    : channel_service_(std::move(channel_service)) {}

void ChannelsController::HandleGetChannels(http::ServerRequest& req,
                                           http::ServerResponse& resp) const {
  // The mapper is passed as a function and is the same one the single read and the update use, so
  // a channel has one JSON form in all three replies.
  AnswerList(kChannels, channel_service_->GetChannels(ServiceContext(req)), mappers::ToChannelDTO,
             resp);
}

void ChannelsController::HandleGetChannel(http::ServerRequest& req,
                                          http::ServerResponse& resp) const {
  // The failure text is chosen here because AnswerRecord serves both reads and updates; the list
  // handlers pass just the Family.
  AnswerRecord(kChannels, kChannels.read_failed,
               channel_service_->GetChannel(ServiceContext(req), IdParam(req)),
               mappers::ToChannelDTO, resp);
}

void ChannelsController::HandleUpdateChannel(http::ServerRequest& req,
                                             http::ServerResponse& resp) const {
  // The member pointer supplies both the record type to bind and the member that holds its id,
  // which is why no template argument is written.
  auto body = BindPathRecord(req, resp, kChannels.tag, &dtos::ChannelDTO::ID);
  // Returns without writing anything, so it relies on BindPathRecord having already answered the
  // request.
  if (!body) return;
  models::Channel channel = mappers::ToChannelModel(*body);
  // Runs before the service call, so a record out of its bounds never reaches the service.
  if (!Checked(mappers::CheckChannel(channel), resp)) return;
  // The reply is built from what UpdateChannel returns, not from the body. The model is moved into
  // the call and must not be used after it.
  AnswerRecord(kChannels, kChannels.update_failed,
               channel_service_->UpdateChannel(ServiceContext(req), std::move(channel)),
               mappers::ToChannelDTO, resp);
}

// ---- profiles ----

ProfilesController::ProfilesController(
    std::shared_ptr<services::ProfileServiceInterface> profile_service)
    : profile_service_(std::move(profile_service)) {}

void ProfilesController::HandleGetProfiles(http::ServerRequest& req,
                                           http::ServerResponse& resp) const {
  AnswerList(kProfiles, profile_service_->GetProfiles(ServiceContext(req)), mappers::ToProfileDTO,
             resp);
}

void ProfilesController::HandleGetProfile(http::ServerRequest& req,
                                          http::ServerResponse& resp) const {
  AnswerRecord(kProfiles, kProfiles.read_failed,
               profile_service_->GetProfile(ServiceContext(req), IdParam(req)),
               mappers::ToProfileDTO, resp);
}

void ProfilesController::HandleUpdateProfile(http::ServerRequest& req,
                                             http::ServerResponse& resp) const {
  auto body = BindPathRecord(req, resp, kProfiles.tag, &dtos::ProfileDTO::ID);
  if (!body) return;
  // Built once because this update may call the service twice, for the stored profile and for the
  // change itself.
  const Context ctx = ServiceContext(req);
  models::Profile profile = mappers::ToProfileModel(*body);
  if (!Checked(mappers::CheckProfile(profile), resp)) return;
  // The optional is tested before it is dereferenced, so a body without a snapshot address gives
  // false. The flag also guards the second dereference further down.
  bool snapshot_redacted = profile.SnapshotURL && mappers::IsRedactedURL(*profile.SnapshotURL);
  // One redacted address is enough to need the stored profile. When neither is redacted, the extra
  // read is skipped and the body's addresses go to the service as they came.
  if (mappers::IsRedactedURL(profile.URL) || snapshot_redacted) {
    // Addresses as a reply showed them, edited or not: keep the stored passwords inside them.
    auto stored = profile_service_->GetProfile(ctx, profile.ID);
    // A failed read is reported with the update's text, since an update is what the client asked
    // for, and nothing has been stored at this point.
    if (!stored) {
      return RespondServiceError(resp, kProfiles.tag, kProfiles.update_failed, stored.error());
    }
    // Also runs when only the snapshot address is redacted, so url passes through here in both
    // cases.
    auto url = mappers::RestoreRedactedURL(profile.URL, stored->URL);
    if (!url) return RespondError(resp, 400, "url: " + url.error().message());
    profile.URL = std::move(*url);
    if (snapshot_redacted) {
      // A stored profile without a snapshot address is passed as empty text, so the helper decides
      // what a redacted address with no stored counterpart means; its error becomes a 400.
      auto snapshot =
          mappers::RestoreRedactedURL(*profile.SnapshotURL, stored->SnapshotURL.value_or(""));
      // The prefix tells the client which of the two addresses was refused, using the JSON
      // member's name.
      if (!snapshot) return RespondError(resp, 400, "snapshotUrl: " + snapshot.error().message());
      profile.SnapshotURL = std::move(*snapshot);
    }
  }
  AnswerRecord(kProfiles, kProfiles.update_failed,
               profile_service_->UpdateProfile(ctx, std::move(profile)), mappers::ToProfileDTO,
               resp);
}

// ---- hub channels ----

HubChannelsController::HubChannelsController(
    std::shared_ptr<services::HubChannelServiceInterface> hub_channel_service)
    : hub_channel_service_(std::move(hub_channel_service)) {}

void HubChannelsController::HandleGetHubChannels(http::ServerRequest& req,
                                                 http::ServerResponse& resp) const {
  AnswerList(kHubChannels, hub_channel_service_->GetHubChannels(ServiceContext(req)),
             mappers::ToHubChannelDTO, resp);
}

void HubChannelsController::HandleGetHubChannel(http::ServerRequest& req,
                                                http::ServerResponse& resp) const {
  AnswerRecord(kHubChannels, kHubChannels.read_failed,
               hub_channel_service_->GetHubChannel(ServiceContext(req), IdParam(req)),
               mappers::ToHubChannelDTO, resp);
}

void HubChannelsController::HandleUpdateHubChannel(http::ServerRequest& req,
                                                   http::ServerResponse& resp) const {
  auto body = BindPathRecord(req, resp, kHubChannels.tag, &dtos::HubChannelDTO::ID);
  if (!body) return;
  models::HubChannel hub_channel = mappers::ToHubChannelModel(*body);
  if (!Checked(mappers::CheckHubChannel(hub_channel), resp)) return;
  // Unlike a profile update, nothing stored is read or merged first: the checked model goes
  // straight to the service.
  AnswerRecord(kHubChannels, kHubChannels.update_failed,
               hub_channel_service_->UpdateHubChannel(ServiceContext(req), std::move(hub_channel)),
               mappers::ToHubChannelDTO, resp);
}

// ---- hub profiles ----

HubProfilesController::HubProfilesController(
    std::shared_ptr<services::HubProfileServiceInterface> hub_profile_service)
    : hub_profile_service_(std::move(hub_profile_service)) {}

void HubProfilesController::HandleGetHubProfiles(http::ServerRequest& req,
                                                 http::ServerResponse& resp) const {
  AnswerList(kHubProfiles, hub_profile_service_->GetHubProfiles(ServiceContext(req)),
             mappers::ToHubProfileDTO, resp);
}

void HubProfilesController::HandleGetHubProfile(http::ServerRequest& req,
                                                http::ServerResponse& resp) const {
  AnswerRecord(kHubProfiles, kHubProfiles.read_failed,
               hub_profile_service_->GetHubProfile(ServiceContext(req), IdParam(req)),
               mappers::ToHubProfileDTO, resp);
}

void HubProfilesController::HandleUpdateHubProfile(http::ServerRequest& req,
                                                   http::ServerResponse& resp) const {
  auto body = BindPathRecord(req, resp, kHubProfiles.tag, &dtos::HubProfileDTO::ID);
  if (!body) return;
  models::HubProfile hub_profile = mappers::ToHubProfileModel(*body);
  if (!Checked(mappers::CheckHubProfile(hub_profile), resp)) return;
  AnswerRecord(kHubProfiles, kHubProfiles.update_failed,
               hub_profile_service_->UpdateHubProfile(ServiceContext(req), std::move(hub_profile)),
               mappers::ToHubProfileDTO, resp);
}

// ---- hubs ----

namespace {
// The hub handlers use no Family, so the tag stands alone and each failure text is written where
// it is used.
constexpr char kHubsTag[] = "hubs_controller";
}  // namespace

// The discovery checker is used only for the online status in the current hub's device list; the
// other handlers need just the service.
HubsController::HubsController(std::shared_ptr<services::HubServiceInterface> hub_service,
                               std::shared_ptr<DeviceOnlineChecker> discovery)
    : hub_service_(std::move(hub_service)), discovery_(std::move(discovery)) {}

void HubsController::HandleGetHubs(http::ServerRequest& req, http::ServerResponse& resp) const {
  auto hubs = hub_service_->GetHubs(ServiceContext(req));
  // This failure is given a fixed 500, while HandleGetHub passes its error to RespondServiceError
  // without naming a status.
  if (!hubs) return RespondFailure(resp, kHubsTag, 500, "Failed to get hubs", hubs.error());
  resp.JSON(200, dtos::ToJSON(mappers::ToHubDTOs(*hubs)));
}

void HubsController::HandleGetHub(http::ServerRequest& req, http::ServerResponse& resp) const {
  auto hub = hub_service_->GetHub(ServiceContext(req), IdParam(req));
  if (!hub) return RespondServiceError(resp, kHubsTag, "Failed to get hub", hub.error());
  resp.JSON(200, dtos::ToJSON(mappers::ToHubDTO(*hub)));
}

void HubsController::HandleGetCurrentHub(http::ServerRequest& req,
                                         http::ServerResponse& resp) const {
  auto hub = hub_service_->GetCurrentHub(ServiceContext(req));
  if (!hub) {
    return RespondFailure(resp, kHubsTag, 500, "Failed to get current hub", hub.error());
  }
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // a hub exists. Both must be tested before the double dereference below.
  if (!hub->has_value()) return RespondError(resp, 404, kNoHub);
  resp.JSON(200, dtos::ToJSON(mappers::ToHubDTO(**hub)));
}

void HubsController::HandleGetCurrentHubDevices(http::ServerRequest& req,
                                                http::ServerResponse& resp) const {
  auto hub = hub_service_->GetCurrentHub(ServiceContext(req));
  if (!hub) {
    return RespondFailure(resp, kHubsTag, 500, "Failed to get current hub devices", hub.error());
  }
  if (!hub->has_value()) return RespondError(resp, 404, kNoHub);
  // A reference into hub, not a copy, so hub has to stay alive and unmoved until the online status
  // has been set.
  const std::vector<models::Device>& devices = (*hub)->Devices;
  std::vector<dtos::DeviceDTO> out = mappers::ToDeviceDTOs(devices);
  // Must come after the mapping and before the reply: it fills in the records in out, using the
  // models they were made from.
  SetDevicesOnlineStatus(discovery_.get(), out, devices);
  resp.JSON(200, dtos::ToJSON(out));
}

void HubsController::HandleUpdateHub(http::ServerRequest& req, http::ServerResponse& resp) const {
  auto body = BindOrRespond<dtos::HubDTO>(req, resp, kHubsTag, kInvalidUpdate);
  if (!body) return;
  if (!Checked(mappers::CheckName("name", body->Name), resp)) return;
  // No id is taken from the path here; the service receives only the request's context and the
  // model made from the body.
  auto updated = hub_service_->UpdateHub(ServiceContext(req), mappers::ToHubModel(*body));
  if (!updated) return RespondFailure(resp, kHubsTag, 500, "Failed to update hub", updated.error());
  resp.JSON(200, dtos::ToJSON(mappers::ToHubDTO(*updated)));
}

void HubsController::HandleAddHub(http::ServerRequest& req, http::ServerResponse& resp) const {
  auto body = BindOrRespond<dtos::HubCreateDTO>(req, resp, kHubsTag, "Invalid request");
  if (!body) return;
  // Tested apart from the bounds check so that a missing name, which binds as empty text, gets its
  // own message and a log entry.
  if (body->Name.empty()) {
    logger::Error(kHubsTag, "Hub name is required");
    return RespondError(resp, 400, "Hub name is required");
  }
  // Does not go through Checked, because that would answer "Invalid update request" to a request
  // that creates a hub.
  if (Status checked = mappers::CheckName("name", body->Name); !checked) {
    return RespondError(resp, 400, "Invalid request: " + checked.error().message());
  }
  // Only the name is passed on; the rest of the new hub comes from the service, and the reply
  // shows the hub it returns.
  auto hub = hub_service_->CreateHub(ServiceContext(req), body->Name);
  if (!hub) return RespondFailure(resp, kHubsTag, 500, "Failed to create hub", hub.error());
  resp.JSON(200, dtos::ToJSON(mappers::ToHubDTO(*hub)));
}

// ---- user ----

namespace {
constexpr char kUserTag[] = "user_controller";
}  // namespace

UserController::UserController(std::shared_ptr<UserServiceInterface> user_service)
    : user_service_(std::move(user_service)) {}

void UserController::HandleUserProfile(http::ServerRequest& req, http::ServerResponse& resp) const {
  auto user = user_service_->GetUserProfile(ServiceContext(req));
  if (!user) {
    return RespondServiceError(resp, kUserTag, "Failed to get user profile", user.error());
  }
  resp.JSON(200, dtos::ToJSON(mappers::ToUserDTO(*user)));
}

void UserController::HandleUpdateUserProfile(http::ServerRequest& req,
                                             http::ServerResponse& resp) const {
  auto body = BindOrRespond<dtos::UserDTO>(req, resp, kUserTag, kInvalidUpdate);
  if (!body) return;
  if (!Checked(mappers::CheckUserProfile(*body), resp)) return;
  const Context ctx = ServiceContext(req);
  // The current user is read first because its id decides which user is changed; if the read
  // fails, nothing is written.
  auto current = user_service_->GetUserProfile(ctx);
  if (!current) {
    return RespondServiceError(resp, kUserTag, "Failed to get current user", current.error());
  }
  // Only the profile fields come from the body; its id, email, avatarUrl and times are ignored.
  models::User user = mappers::ToUserModel(*body);
  // Has to follow the conversion, which assigns the whole model and would overwrite an id set
  // earlier.
  user.ID = current->ID;
  auto updated = user_service_->UpdateUserProfile(ctx, user);
  if (!updated) {
    return RespondFailure(resp, kUserTag, 500, "Failed to update user profile", updated.error());
  }
  resp.JSON(200, dtos::ToJSON(mappers::ToUserDTO(*updated)));
}

}  // namespace tamblo::api
