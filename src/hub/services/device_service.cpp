/*
 * Creates, reads, updates and soft-deletes camera devices, and keeps a device's channels and
 * profiles in step with the hub records made from them. Each write runs as a lambda inside
 * internal::InUnitOfWork, and the repositories must be given the tx context it receives, not the
 * caller's ctx, to take part in that unit. Creations and updates check their input before the unit
 * opens, so bad input is refused before a repository is called. Analytics events are queued in the
 * unit and sent only after it commits.
 */
#include "hub/services/device_service.h"

#include <utility>

#include "hub/logger/logger.h"
#include "hub/models/errors.h"
#include "hub/services/record_id.h"
#include "hub/services/service_internal.h"
#include "hub/utils/stream_url.h"

namespace tamblo::services {

const Error ErrDeviceNotFound = errors::New("device not found");
const Error ErrInvalidStreamURL =
    errors::New(errors::Kind::kMalformedArgument, "invalid stream URL");

namespace {

constexpr std::string_view kTag = "device_service";
// The device type of a camera added by its stream address: its URL is that address.
constexpr std::string_view kStreamDeviceType = "stream";

// url as a stream source, what naming it in the error.
Status CheckStreamURL(std::string_view what, const std::string& url) {
  if (auto st = utils::ValidateStreamURL(url); !st) {
    // For a profile named main the text starts "invalid stream URL of profile main: " and ends
    // with the validator's own message.
    return errors::Errorf("{} of {}: {}", ErrInvalidStreamURL, what, st.error());
  }
  return OkStatus();
}

// Every stream address of device that the hub would pull is one it can open.
Status ValidateStreamURLs(const models::Device& device) {
  // The device's own URL is checked only for the stream type; for another type it passes
  // unchecked, whatever it holds. An empty URL is accepted here.
  if (device.DeviceType == kStreamDeviceType && !device.URL.empty()) {
    TAMBLO_RETURN_IF_ERROR(CheckStreamURL(fmt::format("device {}", device.Name), device.URL));
  }
  for (const models::Channel& channel : device.Channels) {
    for (const models::Profile& profile : channel.Profiles) {
      // A profile may have no address yet, so an empty URL is skipped rather than refused.
      if (profile.URL.empty()) continue;
      TAMBLO_RETURN_IF_ERROR(CheckStreamURL(fmt::format("profile {}", profile.Name), profile.URL));
    }
  }
  return OkStatus();
}

// A failure of one deletion step: the cause's text goes into the message, unwrapped.
Error StepFailed(std::string_view what, const std::string& id, const Error& cause) {
  // With what "delete profile", id p1 and a cause reading "timeout", the message is
  // "device_service: Failed to delete profile p1: timeout". Only the text survives, so callers
  // cannot match the cause with errors::Is.
  return errors::New(fmt::format("device_service: Failed to {} {}: {}", what, id, cause.message()));
}

// Every ID given to the records a creation inserts (the device, its channels and their
// profiles) is a UUID or empty (CheckGivenID).
Status CheckGivenIDs(const models::Device& device) {
  TAMBLO_RETURN_IF_ERROR(CheckGivenID(device.ID));
  for (const models::Channel& channel : device.Channels) {
    TAMBLO_RETURN_IF_ERROR(CheckGivenID(channel.ID));
    for (const models::Profile& profile : channel.Profiles) {
      TAMBLO_RETURN_IF_ERROR(CheckGivenID(profile.ID));
    }
  }
  return OkStatus();
}

class DeviceService final : public DeviceServiceInterface {
 public:
  DeviceService(std::shared_ptr<session::Session> session,
                std::shared_ptr<repositories::DeviceRepository> devices,
                std::shared_ptr<repositories::ChannelsRepository> channels,
                std::shared_ptr<repositories::ProfilesRepository> profiles,
                std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
                std::shared_ptr<repositories::HubProfilesRepository> hub_profiles,
                std::shared_ptr<HubServiceInterface> hub_service,
                std::shared_ptr<analytics::AnalyticsServiceInterface> analytics)
      : session_(std::move(session)),
        devices_(std::move(devices)),
        channels_(std::move(channels)),
        profiles_(std::move(profiles)),
        hub_channels_(std::move(hub_channels)),
        hub_profiles_(std::move(hub_profiles)),
        hub_service_(std::move(hub_service)),
        analytics_(std::move(analytics)) {}

  Result<models::Device> CreateDeviceAndAddToHub(const Context& ctx, models::Device device,
                                                 models::Hub hub) override {
    TAMBLO_RETURN_IF_ERROR(CheckGivenIDs(device));
    TAMBLO_RETURN_IF_ERROR(ValidateStreamURLs(device));
    TAMBLO_RETURN_IF_ERROR(internal::InUnitOfWork(
        *session_, internal::UserChange(ctx), [&](const Context& tx) -> Status {
          // The device is stored before the hub step, which works on the same object. Both calls
          // share tx, so an error from AddDeviceToHub fails the whole unit, creation included.
          TAMBLO_RETURN_IF_ERROR(devices_->Create(tx, device));
          TAMBLO_RETURN_IF_ERROR(hub_service_->AddDeviceToHub(tx, hub, device));
          if (analytics_ != nullptr) {
            // Deferring keeps a rolled-back creation from being reported. The callback runs after
            // this lambda has returned, so it holds copies of what it needs, and it captures ctx
            // rather than tx because the unit is over by then.
            session::DeferPostCommit(
                tx, [analytics = analytics_, ctx,
                     props = internal::DeviceAddedProperties(device, "discovery")] {
                  analytics->Track(ctx, analytics::events::kDeviceAdded, props);
                });
          }
          return OkStatus();
        }));
    return device;
  }

  Status DeleteDevice(const Context& ctx, const std::string& id) override {
    return internal::InUnitOfWork(
        *session_, internal::UserChange(ctx), [&](const Context& tx) -> Status {
          // This load decides what the cascade covers: the loops below walk the channels and
          // profiles of the returned record. If it fails, its error is returned as it is and
          // nothing has been deleted.
          TAMBLO_ASSIGN_OR_RETURN(models::Device device, devices_->GetByID(tx, id));
          for (const models::Channel& channel : device.Channels) {
            // Children go before parents: hub records, then profiles, then the channel, and the
            // device last. The first failure leaves the lambda with an error, so no later step
            // runs.
            TAMBLO_RETURN_IF_ERROR(DeleteHubChannelsOf(tx, channel.ID));
            for (const models::Profile& profile : channel.Profiles) {
              if (auto s = profiles_->SoftDelete(tx, profile.ID); !s) {
                return StepFailed("delete profile", profile.ID, s.error());
              }
            }
            if (auto s = channels_->SoftDelete(tx, channel.ID); !s) {
              return StepFailed("delete channel", channel.ID, s.error());
            }
          }
          TAMBLO_RETURN_IF_ERROR(devices_->SoftDelete(tx, id));
          if (analytics_ != nullptr) {
            // The name is copied out because the loaded device is local to this lambda and gone
            // when the callback runs.
            session::DeferPostCommit(tx, [analytics = analytics_, ctx, id, name = device.Name] {
              analytics->Track(ctx, analytics::events::kDeviceRemoved,
                               {{"device_id", id}, {"device_name", name}});
            });
          }
          return OkStatus();
        });
  }

  Result<models::Device> GetDevice(const Context& ctx, const std::string& id) override {
    return devices_->GetByID(ctx, id);
  }

  Result<std::vector<models::Device>> GetDevices(const Context& ctx) override {
    return devices_->GetAll(ctx);
  }

  Result<models::Device> UpdateDevice(const Context& ctx, models::Device device) override {
    TAMBLO_RETURN_IF_ERROR(ValidateStreamURLs(device));
    TAMBLO_RETURN_IF_ERROR(internal::InUnitOfWork(
        *session_, internal::UserChange(ctx), [&](const Context& tx) -> Status {
          // A missing or empty password means "keep the stored one", so a caller can send back a
          // record without its password. It also means that this method cannot clear a password.
          if (!device.ID.empty() && (!device.Password.has_value() || device.Password->empty())) {
            auto stored = devices_->GetByID(tx, device.ID);
            // Going on without the stored record would overwrite the password with a blank one, so
            // a failed load stops the update.
            if (!stored) {
              return errors::Errorf("device_service: loading device {} to preserve password: {}",
                                    device.ID, stored.error());
            }
            device.Password = stored->Password;
            // A ModifiedAt set by the caller is kept; only a zero one is filled from the stored
            // record.
            if (device.ModifiedAt.IsZero()) device.ModifiedAt = stored->ModifiedAt;
          } else if (!device.ID.empty() && device.ModifiedAt.IsZero()) {
            // Reached when the caller supplies a password but no ModifiedAt. The lookup also finds
            // soft-deleted records, and its failure is not an error here: ModifiedAt stays zero
            // and Update decides the outcome.
            if (auto stored = devices_->GetByIDIncludeDeleted(tx, device.ID)) {
              device.ModifiedAt = stored->ModifiedAt;
            }
          }
          return devices_->Update(tx, device);
        }));
    return device;
  }

  // Stores a device without linking it to a hub or sending an analytics event. The log line comes
  // before the checks, so a refused device is logged too.
  Result<models::Device> CreateDevice(const Context& ctx, models::Device device) override {
    // The record carries the camera's password: only what identifies it is logged.
    logger::Info(
        kTag, "Creating device: {}",
        fmt::format("{{ID:{} Name:{} DeviceType:{}}}", device.ID, device.Name, device.DeviceType));
    TAMBLO_RETURN_IF_ERROR(CheckGivenIDs(device));
    TAMBLO_RETURN_IF_ERROR(ValidateStreamURLs(device));
    TAMBLO_RETURN_IF_ERROR(
        internal::InUnitOfWork(*session_, internal::UserChange(ctx),
                               [&](const Context& tx) { return devices_->Create(tx, device); }));
    return device;
  }

 private:
  // Soft-deletes every non-deleted hub channel of the device channel with its hub profiles. A
  // channel the hub does not serve has none.
  Status DeleteHubChannelsOf(const Context& tx, const std::string& channel_id) {
    // ID of the hub channel deleted in the previous pass. Each pass looks up one hub channel and
    // deletes it, relying on the lookup to skip deleted ones. With h1 and h2 present, the passes
    // find h1, then h2, then nothing, which ends the loop.
    std::string previous;
    while (true) {
      auto hub_channel = hub_channels_->GetByChannelId(tx, channel_id);
      if (!hub_channel) {
        // Not found is the normal way out, on the first pass or after the last deletion; any other
        // error is a real failure.
        if (errors::Is(hub_channel.error(), models::ErrRecordNotFound)) return OkStatus();
        return StepFailed("get hub channel", channel_id, hub_channel.error());
      }
      // Getting the same record again means its deletion did not hide it from the lookup. Without
      // this check the loop would never end.
      if (hub_channel->ID == previous) {
        return StepFailed("delete hub channel", hub_channel->ID,
                          errors::New("still present after deletion"));
      }
      previous = hub_channel->ID;
      // Hub profiles go first because they are reached through the hub channel, which the next
      // lookup no longer returns once it is deleted.
      for (const models::HubProfile& hub_profile : hub_channel->HubProfiles) {
        if (auto s = hub_profiles_->SoftDelete(tx, hub_profile.ID); !s) {
          return StepFailed("delete hub profile", hub_profile.ID, s.error());
        }
      }
      if (auto s = hub_channels_->SoftDelete(tx, hub_channel->ID); !s) {
        return StepFailed("delete hub channel", hub_channel->ID, s.error());
      }
    }
  }

  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<repositories::DeviceRepository> devices_;
  const std::shared_ptr<repositories::ChannelsRepository> channels_;
  const std::shared_ptr<repositories::ProfilesRepository> profiles_;
  const std::shared_ptr<repositories::HubChannelsRepository> hub_channels_;
  const std::shared_ptr<repositories::HubProfilesRepository> hub_profiles_;
  const std::shared_ptr<HubServiceInterface> hub_service_;
  const std::shared_ptr<analytics::AnalyticsServiceInterface> analytics_;  // may be null
};

}  // namespace

// Only analytics may be null; the other dependencies are dereferenced without a check, so they
// must be set.
std::shared_ptr<DeviceServiceInterface> NewDeviceService(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<repositories::DeviceRepository> devices,
    std::shared_ptr<repositories::ChannelsRepository> channels,
    std::shared_ptr<repositories::ProfilesRepository> profiles,
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
    std::shared_ptr<repositories::HubProfilesRepository> hub_profiles,
    std::shared_ptr<HubServiceInterface> hub_service,
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics) {
  return std::make_shared<DeviceService>(std::move(session), std::move(devices),
                                         std::move(channels), std::move(profiles),
                                         std::move(hub_channels), std::move(hub_profiles),
                                         std::move(hub_service), std::move(analytics));
}

}  // namespace tamblo::services
