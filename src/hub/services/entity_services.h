// The channel, profile, hub channel and hub profile services: reads and user edits of single
// records for the local API's entity controllers.
//
// Every write is a user change (change origin "user") in one unit of work of its own; a failed
// write leaves the store as it was. Updates write the record's columns by its ID and never its
// relations; an update that matches no row fails with the store's not-found error
// (models::ErrRecordNotFound). The hub channel and hub profile services send usage events when
// an analytics sink is set.
//
// No state of their own; safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/models/records.h"
#include "hub/repositories/channels_repository.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/repositories/hub_profile_repository.h"
#include "hub/repositories/profiles_repository.h"
#include "hub/session/session.h"

namespace tamblo::services {

class ChannelServiceInterface {
 public:
  virtual ~ChannelServiceInterface() = default;
  // The non-deleted channel, without profiles; models::ErrRecordNotFound.
  virtual Result<models::Channel> GetChannel(const Context& ctx, const std::string& id) = 0;
  // The non-deleted channels, without profiles.
  virtual Result<std::vector<models::Channel>> GetChannels(const Context& ctx) = 0;
  // Writes name, source token, device ID and default profile ID by ID ("channel ID is required
  // for updates" without one). Returns the written record.
  virtual Result<models::Channel> UpdateChannel(const Context& ctx, models::Channel channel) = 0;
  // Soft-deletes one channel (its profiles stay).
  virtual Status DeleteChannel(const Context& ctx, const std::string& id) = 0;
};

class ProfileServiceInterface {
 public:
  virtual ~ProfileServiceInterface() = default;
  // The non-deleted profile; models::ErrRecordNotFound.
  virtual Result<models::Profile> GetProfile(const Context& ctx, const std::string& id) = 0;
  // The non-deleted profiles.
  virtual Result<std::vector<models::Profile>> GetProfiles(const Context& ctx) = 0;
  // Writes name, URL, token, snapshot URL, width, height, channel ID and transport by ID
  // ("profile ID is required for updates" without one). Returns the written record.
  virtual Result<models::Profile> UpdateProfile(const Context& ctx, models::Profile profile) = 0;
  // Soft-deletes one profile.
  virtual Status DeleteProfile(const Context& ctx, const std::string& id) = 0;
};

// The one operation the hub channel settings controller needs.
class HubChannelUpdater {
 public:
  virtual ~HubChannelUpdater() = default;
  // Writes name, hub ID, channel ID, the five flags and the external workflow ID by ID (the
  // modification time only when the record carries one; "hub channel ID is required for
  // updates" without an ID). Tracks "device_channel_updated" when device recording or motion
  // detection changed. Returns the written record.
  virtual Result<models::HubChannel> UpdateHubChannel(const Context& ctx,
                                                      models::HubChannel hub_channel) = 0;
};

class HubChannelServiceInterface : public HubChannelUpdater {
 public:
  // The non-deleted hub channel with its hub profiles (each with its profile) and its channel
  // (with the channel's device and profiles); models::ErrRecordNotFound.
  virtual Result<models::HubChannel> GetHubChannel(const Context& ctx, const std::string& id) = 0;
  // The non-deleted hub channels with their hub profiles, channel and the channel's device.
  virtual Result<std::vector<models::HubChannel>> GetHubChannels(const Context& ctx) = 0;
  // Soft-deletes one hub channel (its hub profiles stay).
  virtual Status DeleteHubChannel(const Context& ctx, const std::string& id) = 0;
};

class HubProfileServiceInterface {
 public:
  virtual ~HubProfileServiceInterface() = default;
  // The non-deleted hub profile with its profile; models::ErrRecordNotFound.
  virtual Result<models::HubProfile> GetHubProfile(const Context& ctx, const std::string& id) = 0;
  // The non-deleted hub profiles, each with its profile.
  virtual Result<std::vector<models::HubProfile>> GetHubProfiles(const Context& ctx) = 0;
  // Writes name, the WebRTC, RTSP and HLS URLs, hub channel ID and profile ID by ID (a record
  // without an ID is not found). Tracks "device_profile_updated" when the profile ID changed.
  // Returns the written record.
  virtual Result<models::HubProfile> UpdateHubProfile(const Context& ctx,
                                                      models::HubProfile hub_profile) = 0;
  // Soft-deletes one hub profile.
  virtual Status DeleteHubProfile(const Context& ctx, const std::string& id) = 0;
};

std::shared_ptr<ChannelServiceInterface> NewChannelService(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<repositories::ChannelsRepository> channels);
std::shared_ptr<ProfileServiceInterface> NewProfileService(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<repositories::ProfilesRepository> profiles);
// analytics may be null (no usage events).
std::shared_ptr<HubChannelServiceInterface> NewHubChannelService(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics);
// analytics may be null (no usage events).
std::shared_ptr<HubProfileServiceInterface> NewHubProfileService(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<repositories::HubProfilesRepository> hub_profiles,
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics);

}  // namespace tamblo::services
