/*
 * Implements four services that sit between callers and the repositories. Reads go straight to the
 * repository, while updates and deletes run inside internal::InUnitOfWork on the shared session,
 * marked as a user's change. Inside a unit the repository is called with the context the unit
 * passes in, not the caller's. The two hub services also compare the stored record with the new
 * one and report certain changes to analytics once the unit has succeeded. The classes are private
 * to this file and are reached through the factory functions at the end.
 */
#include "hub/services/entity_services.h"

#include <optional>
#include <utility>

#include "hub/services/service_internal.h"

namespace tamblo::services {

namespace {

class ChannelService final : public ChannelServiceInterface {
 public:
  ChannelService(std::shared_ptr<session::Session> session,
                 std::shared_ptr<repositories::ChannelsRepository> channels)
      : session_(std::move(session)), channels_(std::move(channels)) {}

  Result<models::Channel> GetChannel(const Context& ctx, const std::string& id) override {
    return channels_->GetByID(ctx, id);
  }
  Result<std::vector<models::Channel>> GetChannels(const Context& ctx) override {
    return channels_->GetAll(ctx);
  }
  // The channel is taken by value and captured by reference, so a ModifiedAt filled in inside the
  // unit is also in the channel returned. If the unit fails, its error is returned instead.
  Result<models::Channel> UpdateChannel(const Context& ctx, models::Channel channel) override {
    TAMBLO_RETURN_IF_ERROR(internal::InUnitOfWork(
        *session_, internal::UserChange(ctx), [&](const Context& tx) -> Status {
          // An edit that does not carry the modification time keeps the stored one.
          if (!channel.ID.empty() && channel.ModifiedAt.IsZero()) {
            // The lookup includes deleted records, so an edit of a deleted channel also picks up
            // its stored time. If the read fails, its error is dropped and Update runs with the
            // time still zero.
            if (auto stored = channels_->GetByIDIncludeDeleted(tx, channel.ID)) {
              channel.ModifiedAt = stored->ModifiedAt;
            }
          }
          return channels_->Update(tx, channel);
        }));
    return channel;
  }
  // The record is soft-deleted, which is why the IncludeDeleted lookup in UpdateChannel can still
  // find it.
  Status DeleteChannel(const Context& ctx, const std::string& id) override {
    return internal::InUnitOfWork(*session_, internal::UserChange(ctx),
                                  [&](const Context& tx) { return channels_->SoftDelete(tx, id); });
  }

 private:
  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<repositories::ChannelsRepository> channels_;
};

class ProfileService final : public ProfileServiceInterface {
 public:
  ProfileService(std::shared_ptr<session::Session> session,
                 std::shared_ptr<repositories::ProfilesRepository> profiles)
      : session_(std::move(session)), profiles_(std::move(profiles)) {}

  Result<models::Profile> GetProfile(const Context& ctx, const std::string& id) override {
    return profiles_->GetByID(ctx, id);
  }
  Result<std::vector<models::Profile>> GetProfiles(const Context& ctx) override {
    return profiles_->GetAll(ctx);
  }
  // Works like UpdateChannel: the stored time is read and the update made within the same unit,
  // and the caller gets back the profile with that time.
  Result<models::Profile> UpdateProfile(const Context& ctx, models::Profile profile) override {
    TAMBLO_RETURN_IF_ERROR(internal::InUnitOfWork(
        *session_, internal::UserChange(ctx), [&](const Context& tx) -> Status {
          // A time set by the caller is passed on untouched, and without an ID there is no stored
          // record to look up.
          if (!profile.ID.empty() && profile.ModifiedAt.IsZero()) {
            if (auto stored = profiles_->GetByIDIncludeDeleted(tx, profile.ID)) {
              profile.ModifiedAt = stored->ModifiedAt;
            }
          }
          return profiles_->Update(tx, profile);
        }));
    return profile;
  }
  Status DeleteProfile(const Context& ctx, const std::string& id) override {
    return internal::InUnitOfWork(*session_, internal::UserChange(ctx),
                                  [&](const Context& tx) { return profiles_->SoftDelete(tx, id); });
  }

 private:
  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<repositories::ProfilesRepository> profiles_;
};

class HubChannelService final : public HubChannelServiceInterface {
 public:
  HubChannelService(std::shared_ptr<session::Session> session,
                    std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
                    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics)
      : session_(std::move(session)),
        hub_channels_(std::move(hub_channels)),
        analytics_(std::move(analytics)) {}

  Result<models::HubChannel> GetHubChannel(const Context& ctx, const std::string& id) override {
    return hub_channels_->GetByID(ctx, id);
  }
  Result<std::vector<models::HubChannel>> GetHubChannels(const Context& ctx) override {
    return hub_channels_->GetAll(ctx);
  }
  // Reads the old record before Update overwrites it, then compares old and new after the unit to
  // decide whether an event is due.
  Result<models::HubChannel> UpdateHubChannel(const Context& ctx,
                                              models::HubChannel hub_channel) override {
    // Declared outside the lambda so that the old values outlive the unit. It stays empty for a
    // channel without an ID or one that could not be read, and then no event is sent.
    std::optional<models::HubChannel> stored;
    TAMBLO_RETURN_IF_ERROR(internal::InUnitOfWork(
        *session_, internal::UserChange(ctx), [&](const Context& tx) -> Status {
          if (!hub_channel.ID.empty()) {
            // A failed read only means there is nothing to compare with.
            if (auto found = hub_channels_->GetByID(tx, hub_channel.ID)) stored = std::move(*found);
          }
          return hub_channels_->Update(tx, hub_channel);
        }));
    // A failed unit has already returned above, so an update that was not made is not reported.
    if (analytics_ != nullptr && stored.has_value()) {
      analytics::Properties props{{"channel_id", hub_channel.ChannelID}};
      if (hub_channel.IsDeviceRecordingEnabled != stored->IsDeviceRecordingEnabled) {
        props["recording"] = hub_channel.IsDeviceRecordingEnabled;
      }
      if (hub_channel.IsMotionDetectionEnabled != stored->IsMotionDetectionEnabled) {
        props["motion_detection"] = hub_channel.IsMotionDetectionEnabled;
      }
      // channel_id is always in props, so a size above 1 means at least one flag changed. If
      // recording goes from false to true and motion detection stays the same, the size is 2 and
      // the event carries recording = true; with no flag changed the size is 1 and nothing is
      // sent.
      if (props.size() > 1) {
        analytics_->Track(ctx, analytics::events::kDeviceChannelUpdated, props);
      }
    }
    return hub_channel;
  }
  Status DeleteHubChannel(const Context& ctx, const std::string& id) override {
    return internal::InUnitOfWork(*session_, internal::UserChange(ctx), [&](const Context& tx) {
      return hub_channels_->SoftDelete(tx, id);
    });
  }

 private:
  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<repositories::HubChannelsRepository> hub_channels_;
  const std::shared_ptr<analytics::AnalyticsServiceInterface> analytics_;  // may be null
};

class HubProfileService final : public HubProfileServiceInterface {
 public:
  HubProfileService(std::shared_ptr<session::Session> session,
                    std::shared_ptr<repositories::HubProfilesRepository> hub_profiles,
                    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics)
      : session_(std::move(session)),
        hub_profiles_(std::move(hub_profiles)),
        analytics_(std::move(analytics)) {}

  Result<models::HubProfile> GetHubProfile(const Context& ctx, const std::string& id) override {
    return hub_profiles_->GetByID(ctx, id);
  }
  Result<std::vector<models::HubProfile>> GetHubProfiles(const Context& ctx) override {
    return hub_profiles_->GetAll(ctx);
  }
  // One lookup serves two purposes: it supplies a missing ModifiedAt and keeps the old record for
  // the comparison after the unit.
  Result<models::HubProfile> UpdateHubProfile(const Context& ctx,
                                              models::HubProfile hub_profile) override {
    std::optional<models::HubProfile> stored;
    TAMBLO_RETURN_IF_ERROR(internal::InUnitOfWork(
        *session_, internal::UserChange(ctx), [&](const Context& tx) -> Status {
          if (!hub_profile.ID.empty()) {
            if (auto found = hub_profiles_->GetByIDIncludeDeleted(tx, hub_profile.ID)) {
              // A deleted record still lends its time but does not count as a previous state, so
              // no event follows. The record is copied, not moved, because the next line still
              // reads found.
              if (!found->Deleted) stored = *found;
              if (hub_profile.ModifiedAt.IsZero()) hub_profile.ModifiedAt = found->ModifiedAt;
            }
          }
          return hub_profiles_->Update(tx, hub_profile);
        }));
    // Only a switch to another profile is reported; renaming the hub profile or changing its other
    // fields is not.
    if (analytics_ != nullptr && stored.has_value() && stored->ProfileID != hub_profile.ProfileID) {
      analytics::Properties props{{"new_profile_id", hub_profile.ProfileID}};
      // The hub profile's own name comes first, then the name of the profile attached to it. If
      // both are empty the key is left out and the event carries just the ID.
      if (!hub_profile.Name.empty()) {
        props["new_profile_name"] = hub_profile.Name;
      } else if (hub_profile.Profile.has_value() && !hub_profile.Profile->Name.empty()) {
        props["new_profile_name"] = hub_profile.Profile->Name;
      }
      analytics_->Track(ctx, analytics::events::kDeviceProfileUpdated, props);
    }
    return hub_profile;
  }
  Status DeleteHubProfile(const Context& ctx, const std::string& id) override {
    return internal::InUnitOfWork(*session_, internal::UserChange(ctx), [&](const Context& tx) {
      return hub_profiles_->SoftDelete(tx, id);
    });
  }

 private:
  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<repositories::HubProfilesRepository> hub_profiles_;
  const std::shared_ptr<analytics::AnalyticsServiceInterface> analytics_;  // may be null
};

}  // namespace

// Callers get only the interface. The service shares ownership of the session and repository, so
// both live at least as long as it does.
std::shared_ptr<ChannelServiceInterface> NewChannelService(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<repositories::ChannelsRepository> channels) {
  return std::make_shared<ChannelService>(std::move(session), std::move(channels));
}

std::shared_ptr<ProfileServiceInterface> NewProfileService(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<repositories::ProfilesRepository> profiles) {
  return std::make_shared<ProfileService>(std::move(session), std::move(profiles));
}

// analytics may be null; updates then work the same but send no events.
std::shared_ptr<HubChannelServiceInterface> NewHubChannelService(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics) {
  return std::make_shared<HubChannelService>(std::move(session), std::move(hub_channels),
                                             std::move(analytics));
}

// As with the hub channel service, a null analytics turns off the events and nothing else.
std::shared_ptr<HubProfileServiceInterface> NewHubProfileService(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<repositories::HubProfilesRepository> hub_profiles,
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics) {
  return std::make_shared<HubProfileService>(std::move(session), std::move(hub_profiles),
                                             std::move(analytics));
}

}  // namespace tamblo::services
