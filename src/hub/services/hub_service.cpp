/*
 * Carries out the hub operations over the repositories, with the installation record supplying the
 * ID that makes a hub the current one. Writes run in a lambda handed to internal::InUnitOfWork:
 * repository calls inside use its tx context, and the first error returned ends the work. Reads go
 * straight to the repositories with the caller's context. Usage events follow successful writes:
 * CreateHub and UpdateHub send theirs after the unit of work has returned, while AddDeviceToHub,
 * which may be running inside a caller's unit of work, leaves its event to a post-commit callback.
 */
#include "hub/services/hub_service.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/text.h"
#include "hub/logger/logger.h"
#include "hub/models/errors.h"
#include "hub/services/service_internal.h"

namespace tamblo::services {

// The extern declarations in the header give these constants external linkage, so callers can
// match the same objects with errors::Is.
const Error ErrNoInstallation = errors::New("no installation found - cannot create hub");
const Error ErrNoCurrentHub = errors::New("no current hub - cannot update hub");

namespace {

constexpr std::string_view kTag = "hub_service";

// The current local time in RFC 3339 form with whole seconds, the "date" of the hub events.
std::string NowDate() {
  return text::FormatRFC3339Local(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The profile the hub serves for a channel: among the profiles with a URL, the one with the
// largest known picture (the first on ties); a profile of unknown size only while nothing
// better was seen. Null when no profile has a URL.
const models::Profile* BestProfile(const std::vector<models::Profile>& profiles) {
  // Two kinds of "nothing" are kept apart: a null best means no candidate yet, a set best with an
  // empty best_area means a candidate of unknown size. The result points into the vector passed in
  // and is valid only as long as that vector is unchanged.
  const models::Profile* best = nullptr;
  std::optional<int64_t> best_area;
  for (const models::Profile& profile : profiles) {
    if (profile.URL.empty()) continue;
    std::optional<int64_t> area;
    if (profile.Width.has_value() && profile.Height.has_value()) {
      // Widened before multiplying, so the product is computed in 64 bits: 65536 x 65536 gives
      // 4294967296, too much for a 32-bit int.
      area = int64_t{*profile.Width} * int64_t{*profile.Height};
    }
    // The first profile with a URL is taken whatever its size, so an unsized one can still win
    // when nothing sized follows.
    if (best == nullptr) {
      best = &profile;
      best_area = area;
    } else if (area.has_value() && (!best_area.has_value() || *area > *best_area)) {
      // The strict comparison keeps the earlier profile on ties: after 1280x720, a 720x1280
      // profile has the same area, 921600, and does not replace it.
      best = &profile;
      best_area = area;
    }
  }
  return best;
}

class HubService final : public HubServiceInterface {
 public:
  HubService(std::shared_ptr<session::Session> session,
             std::shared_ptr<repositories::HubRepository> hubs,
             std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
             std::shared_ptr<repositories::HubProfilesRepository> hub_profiles,
             std::shared_ptr<InstallationService> installation,
             std::shared_ptr<AppConfigServiceInterface> app_config,
             std::shared_ptr<analytics::AnalyticsServiceInterface> analytics)
      : session_(std::move(session)),
        hubs_(std::move(hubs)),
        hub_channels_(std::move(hub_channels)),
        hub_profiles_(std::move(hub_profiles)),
        installation_(std::move(installation)),
        app_config_(std::move(app_config)),
        analytics_(std::move(analytics)) {}

  Status AddDeviceToHub(const Context& ctx, models::Hub& hub, models::Device& device) override {
    return internal::InUnitOfWork(
        *session_, internal::UserChange(ctx), [&](const Context& tx) -> Status {
          // The link comes first; if it fails, no hub channel is attempted.
          TAMBLO_RETURN_IF_ERROR(hubs_->AddDevice(tx, hub, device));
          // Channels and their profiles are taken from the device object and not loaded here, so
          // the caller must pass a device that has them filled in. With no channels, only the link
          // and the event result.
          for (const models::Channel& channel : device.Channels) {
            models::HubChannel hub_channel;
            hub_channel.HubID = hub.ID;
            hub_channel.ChannelID = channel.ID;
            // A lone channel adds nothing to the device name: "Garage" with "Main" stays "Garage",
            // but with "Main" and "Sub" the names become "Garage-Main" and "Garage-Sub".
            hub_channel.Name = device.Channels.size() < 2
                                   ? device.Name
                                   : fmt::format("{}-{}", device.Name, channel.Name);
            hub_channel.IsDeviceRecordingEnabled = true;
            hub_channel.IsMotionDetectionEnabled = true;
            hub_channel.AllowRemoteAccess = true;
            hub_channel.ExternalWorkflowId.clear();
            hub_channel.IsEventAnalysisNotificationEnabled = false;
            hub_channel.IsMotionDetectionNotificationEnabled = false;
            // Must come before the hub profile is built: hub_channel.ID is not assigned in this
            // function, yet the profile below takes it from this object.
            TAMBLO_RETURN_IF_ERROR(hub_channels_->Create(tx, hub_channel));

            const models::Profile* best = BestProfile(channel.Profiles);
            if (best == nullptr) {
              logger::Warning(
                  kTag, "No valid profile found for channel {}, skipping hub profile creation",
                  channel.ID);
              // Not a failure: the hub channel just created stays, and the next channel is
              // handled.
              continue;
            }
            models::HubProfile hub_profile;
            hub_profile.Name = best->Name;
            hub_profile.HubChannelID = hub_channel.ID;
            hub_profile.ProfileID = best->ID;
            hub_profile.Profile = *best;
            TAMBLO_RETURN_IF_ERROR(hub_profiles_->Create(tx, hub_profile));
          }
          // The callback captures values, since it may run after this method has returned. The
          // properties are built now, while device is still at hand, and the copied pointer keeps
          // the sink alive.
          if (analytics_ != nullptr) {
            // Reported once the link is committed, never for a rolled-back one.
            session::DeferPostCommit(
                tx, [analytics = analytics_, ctx,
                     props = internal::DeviceAddedProperties(device, "existing")] {
                  analytics->Track(ctx, analytics::events::kDeviceAdded, props);
                });
          }
          return OkStatus();
        });
  }

  Result<models::Hub> CreateHub(const Context& ctx, const std::string& name) override {
    TAMBLO_ASSIGN_OR_RETURN(auto installation, installation_->GetInstallation(ctx));
    if (!installation.has_value()) return ErrNoInstallation;

    models::Hub hub;
    // Sharing the installation's ID is what lets GetCurrentHub find this hub later.
    hub.ID = installation->ID;
    hub.Name = name;
    Status st = internal::InUnitOfWork(
        *session_, internal::UserChange(ctx), [&](const Context& tx) -> Status {
          // An existing hub keeps everything but its name.
          if (auto stored = hubs_->GetByIDIncludeDeleted(tx, hub.ID)) {
            // Taking the stored record whole preserves fields such as the channel order and role,
            // which the fresh hub would carry only as defaults. The name is set after the move, or
            // the stored one would overwrite it.
            hub = std::move(*stored);
            hub.Name = name;
          } else if (!errors::Is(stored.error(), models::ErrRecordNotFound)) {
            // Only "not found" means a first creation; another read error must not be mistaken for
            // a missing hub.
            return stored.error();
          }
          TAMBLO_RETURN_IF_ERROR(hubs_->CreateOrUpdate(tx, hub));
          // Shares the unit of work but returns nothing, so a settings failure cannot turn the
          // hub's creation into an error.
          MarkOnboardingCompleted(tx);
          return OkStatus();
        });
    if (!st) return st.error();

    if (analytics_ != nullptr) {
      analytics_->SetSuperProperty("hub_id", hub.ID);
      analytics_->Track(ctx, analytics::events::kHubCreated,
                        {{"hub_id", hub.ID}, {"hub_name", hub.Name}, {"date", NowDate()}});
      analytics_->SetUserProperties(ctx, {{"hub_id", hub.ID}, {"hub_name", hub.Name}});
    }
    return hub;
  }

  Result<std::optional<models::Hub>> GetCurrentHub(const Context& ctx) override {
    TAMBLO_ASSIGN_OR_RETURN(auto installation, installation_->GetInstallation(ctx));
    if (!installation.has_value()) return std::optional<models::Hub>();
    auto hub = hubs_->GetByID(ctx, installation->ID);
    if (!hub) {
      // A missing hub is an ordinary answer here, so it becomes an empty optional, while other
      // errors stay errors.
      if (errors::Is(hub.error(), models::ErrRecordNotFound)) return std::optional<models::Hub>();
      return hub.error();
    }
    return std::optional<models::Hub>(std::move(*hub));
  }

  Result<models::Hub> GetHub(const Context& ctx, const std::string& id) override {
    return hubs_->GetByID(ctx, id);
  }

  Result<std::vector<models::Hub>> GetHubs(const Context& ctx) override {
    return hubs_->GetAll(ctx);
  }

  Result<models::Hub> UpdateHub(const Context& ctx, const models::Hub& hub) override {
    // Declared outside the lambda because the event and the return value need the saved hub
    // afterwards.
    models::Hub current;
    Status st = internal::InUnitOfWork(*session_, internal::UserChange(ctx),
                                       [&](const Context& tx) -> Status {
                                         // Called with tx so that the read belongs to the same
                                         // unit of work as the write.
                                         TAMBLO_ASSIGN_OR_RETURN(auto found, GetCurrentHub(tx));
                                         if (!found.has_value()) return ErrNoCurrentHub;
                                         current = std::move(*found);
                                         // Only the name crosses over from the request; the ID
                                         // written is that of the loaded hub, even if hub.ID names
                                         // another.
                                         current.Name = hub.Name;
                                         return hubs_->CreateOrUpdate(tx, current);
                                       });
    if (!st) return st.error();
    if (analytics_ != nullptr) {
      analytics_->Track(ctx, analytics::events::kHubUpdated,
                        {{"hub_id", current.ID}, {"hub_name", current.Name}, {"date", NowDate()}});
    }
    return current;
  }

 private:
  // Sets the onboarding flag of the app settings; failures are only logged.
  void MarkOnboardingCompleted(const Context& tx) {
    // Without a settings service the hub is still created and no flag is set.
    if (app_config_ == nullptr) return;
    auto config = app_config_->GetConfig(tx);
    if (!config) {
      logger::Error(kTag, "Failed to get app config: {}", config.error());
      return;
    }
    // One field of the loaded settings changes before they are handed back whole, so the other
    // settings keep their values.
    config->IsOnboardingCompleted = true;
    if (auto saved = app_config_->UpdateConfig(tx, *config); !saved) {
      logger::Error(kTag, "Failed to update app config: {}", saved.error());
    }
  }

  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<repositories::HubRepository> hubs_;
  const std::shared_ptr<repositories::HubChannelsRepository> hub_channels_;
  const std::shared_ptr<repositories::HubProfilesRepository> hub_profiles_;
  const std::shared_ptr<InstallationService> installation_;
  const std::shared_ptr<AppConfigServiceInterface> app_config_;
  const std::shared_ptr<analytics::AnalyticsServiceInterface> analytics_;  // may be null
};

}  // namespace

// The service shares ownership of its collaborators. Only app_config and analytics are checked for
// null before use; the others must be set.
std::shared_ptr<HubServiceInterface> NewHubService(
    std::shared_ptr<session::Session> session, std::shared_ptr<repositories::HubRepository> hubs,
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels,
    std::shared_ptr<repositories::HubProfilesRepository> hub_profiles,
    std::shared_ptr<InstallationService> installation,
    std::shared_ptr<AppConfigServiceInterface> app_config,
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics) {
  return std::make_shared<HubService>(std::move(session), std::move(hubs), std::move(hub_channels),
                                      std::move(hub_profiles), std::move(installation),
                                      std::move(app_config), std::move(analytics));
}

}  // namespace tamblo::services
