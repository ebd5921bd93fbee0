/*
 * Stores hub channels and attaches the rows they refer to. A read selects hub channel rows with a
 * condition that decides whether soft-deleted ones count, then usually passes them to Load with a
 * Relations value that says what to attach. Writes rest on the shared EntityTable; Create and
 * CreateOrUpdate add the choice between insert, overwrite and update, made inside a unit of work.
 * Code inside such a unit must use the context it is given, since handles and registered changes
 * are tied to it.
 */
#include "hub/repositories/hub_channel_repository.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/database/records.h"
#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories {

namespace {

using database::kNotDeleted;

const Error ErrHubChannelIDRequired = errors::New("hub channel ID is required for updates");

// What a read loads besides the hub channels themselves.
struct Relations {
  database::Sql hub_profiles_filter;  // HubProfiles (each with its whole Profile)
  bool channel = false;               // the non-deleted Channel and the channel's Device
  // Takes effect only together with channel: Load returns before this step when channel is false.
  bool channel_profiles = false;      // the channel's non-deleted Profiles
};
constexpr Relations kFiltered{.hub_profiles_filter = kNotDeleted, .channel = true};
// Leaves channel false, so GetAllIncludeDeleted returns hub channels without their Channel.
constexpr Relations kWhole{.hub_profiles_filter = ""};

// The columns an edit may change; modified_at only when the edit carries one.
std::vector<std::string_view> UpdateColumns(const models::HubChannel& hub_channel) {
  // A column not listed here keeps its stored value. Leaving out `deleted` means an Update alone
  // cannot bring back a soft-deleted hub channel; that is left to Create.
  std::vector<std::string_view> columns = {"name",
                                           "hub_id",
                                           "channel_id",
                                           "is_device_recording_enabled",
                                           "is_motion_detection_enabled",
                                           "allow_remote_access",
                                           "external_workflow_id",
                                           "is_event_analysis_notification_enabled",
                                           "is_motion_detection_notification_enabled"};
  // Without this condition, an edit that carries no time would replace the stored one with zero.
  if (!hub_channel.ModifiedAt.IsZero()) columns.push_back("modified_at");
  return columns;
}

class HubChannelRepositoryImpl final : public HubChannelsRepository {
 public:
  HubChannelRepositoryImpl(database::DB db, std::shared_ptr<session::Session> session,
                           std::shared_ptr<session::ChangeNotifier> notifier)
      : table_(std::move(db), std::move(session), std::move(notifier), models::ObjectTypeHubChannel,
               ErrHubChannelIDRequired, UpdateColumns) {}

  Status Create(const Context& ctx, models::HubChannel& hub_channel) override {
    // The lookup, the write and the registered change all use c rather than ctx, so that they
    // belong to the same unit of work.
    return table_.InUnitOfWork(ctx, [&](const Context& c) -> Status {
      auto h = table_.DB(c);
      bool revive = false;
      // A record without an ID has no row to bring back, so it goes straight to Insert, which
      // gives it a new ID.
      if (!hub_channel.ID.empty()) {
        // Counts soft-deleted rows only. A live row with this ID gives 0, so the record goes on to
        // Insert and fails there on the primary key; Create thus never overwrites a live hub
        // channel.
        TAMBLO_ASSIGN_OR_RETURN(int64_t n, database::Count<models::HubChannel>(
                                               h, "id = ? AND deleted = 1", {hub_channel.ID}));
        revive = n > 0;
      }
      if (revive) {
        // The user deleted this hub channel and it is being created again: the soft-deleted row
        // would block the insert on its primary key, so it takes the new record's values, as
        // the insert would have stored them.
        if (hub_channel.CreatedAt.IsZero()) hub_channel.CreatedAt = h.Now();
        // Save writes every column, so the record's own Deleted value replaces the stored one, and
        // CreatedAt had to be settled just before.
        TAMBLO_RETURN_IF_ERROR(database::Save(h, hub_channel));
      } else {
        TAMBLO_RETURN_IF_ERROR(database::Insert(h, hub_channel));
      }
      // Reached only after the write succeeded, so a refused insert registers nothing. The ID is
      // read here, after the write, because Insert may only just have assigned it.
      return session::RegisterChange(c, table_.notifier(), hub_channel.ID,
                                     models::ObjectTypeHubChannel, session::OperationCreate);
    });
  }

  Status CreateOrUpdate(const Context& ctx, models::HubChannel& hub_channel) override {
    return table_.InUnitOfWork(ctx, [&](const Context& c) -> Status {
      // Only a non-deleted row is updated; anything else (no row, a soft-deleted row, a failed
      // read) goes to Create.
      Result<int64_t> live = database::Count<models::HubChannel>(
          table_.DB(c), "id = ? AND deleted = 0", {hub_channel.ID});
      // An empty ID matches no row and so ends up in Create as well. Passing c on lets the unit of
      // work that Create or Update opens join this one.
      if (!live || *live == 0) return Create(c, hub_channel);
      return Update(c, hub_channel);
    });
  }

  Status Delete(const Context& ctx, const std::string& id) override {
    return table_.Delete(ctx, id);
  }

  Result<std::vector<models::HubChannel>> FindAllByExternalWorkflowId(
      const Context& ctx, const std::string& workflow_id) override {
    return database::Find<models::HubChannel>(
        table_.DB(ctx), "WHERE external_workflow_id = ? AND deleted = 0", {workflow_id});
  }

  Result<std::vector<models::HubChannel>> GetAll(const Context& ctx) override {
    auto h = table_.DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(auto rows, database::Find<models::HubChannel>(h, "WHERE deleted = 0"));
    // Ptrs points into rows, so Load fills the relations in place, in the vector that is returned.
    TAMBLO_RETURN_IF_ERROR(Load(h, database::Ptrs(rows), kFiltered));
    return rows;
  }

  Result<std::vector<models::HubChannel>> GetAllIncludeDeleted(const Context& ctx) override {
    auto h = table_.DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(auto rows, database::Find<models::HubChannel>(h));
    TAMBLO_RETURN_IF_ERROR(Load(h, database::Ptrs(rows), kWhole));
    return rows;
  }

  Result<std::optional<models::HubChannel>> GetBestResolutionWithoutWorkflow(
      const Context& ctx) override {
    auto h = table_.DB(ctx);
    // Both tests on the workflow column are needed, since in SQL a NULL does not compare equal to
    // ''. The ordering puts the oldest first, which the tie-breaking in the loop below relies on;
    // the ID settles equal creation times.
    TAMBLO_ASSIGN_OR_RETURN(
        auto candidates,
        database::Find<models::HubChannel>(
            h,
            "WHERE (external_workflow_id = '' OR external_workflow_id IS NULL) AND deleted = 0 "
            "ORDER BY created_at ASC, id ASC"));
    TAMBLO_RETURN_IF_ERROR(
        Load(h, database::Ptrs(candidates), Relations{.hub_profiles_filter = kNotDeleted}));

    int64_t best_area = 0;
    const models::HubChannel* chosen = nullptr;
    for (const models::HubChannel& candidate : candidates) {
      for (const models::HubProfile& hub_profile : candidate.HubProfiles) {
        if (!hub_profile.Profile) continue;
        const models::Profile& profile = *hub_profile.Profile;
        // Both sides are widened before multiplying, so the product is computed in 64 bits. A
        // profile lacking either side counts as 0 and can never exceed best_area.
        const int64_t area = profile.Width && profile.Height
                                 ? int64_t{*profile.Width} * int64_t{*profile.Height}
                                 : 0;
        // Strictly greater, so an equal area leaves the older candidate in place: if A and then B
        // both offer 1920x1080, A sets 2073600 and B does not replace it.
        if (area > best_area) {
          best_area = area;
          chosen = &candidate;
        }
      }
      // Makes the oldest candidate the fallback when it has no sized profile. best_area is still 0
      // then, so a later candidate with a real area takes over.
      if (chosen == nullptr) chosen = &candidate;
    }
    if (chosen == nullptr) return std::optional<models::HubChannel>();
    // Copies the hub channel out, because chosen points into candidates, which ends with this
    // call.
    return std::optional<models::HubChannel>(*chosen);
  }

  Result<models::HubChannel> GetByChannelId(const Context& ctx,
                                            const std::string& channel_id) override {
    auto h = table_.DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(auto row, database::First<models::HubChannel>(
                                          h, "channel_id = ? AND deleted = 0", {channel_id}));
    TAMBLO_RETURN_IF_ERROR(Load(h, database::Ptrs(row), kFiltered));
    return row;
  }

  Result<models::HubChannel> GetByID(const Context& ctx, const std::string& id) override {
    auto h = table_.DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(auto row,
                            database::First<models::HubChannel>(h, "id = ? AND deleted = 0", {id}));
    // Adds the one relation that GetAll and GetByChannelId leave out.
    Relations relations = kFiltered;
    relations.channel_profiles = true;
    TAMBLO_RETURN_IF_ERROR(Load(h, database::Ptrs(row), relations));
    return row;
  }

  Result<models::HubChannel> GetByIDIncludeDeleted(const Context& ctx,
                                                   const std::string& id) override {
    auto h = table_.DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(auto row, database::First<models::HubChannel>(h, "id = ?", {id}));
    TAMBLO_RETURN_IF_ERROR(
        Load(h, database::Ptrs(row), Relations{.hub_profiles_filter = "", .channel = true}));
    return row;
  }

  Status SoftDelete(const Context& ctx, const std::string& id) override {
    // The row stays in the table, yet the change is announced with the same operation as a
    // removal.
    return table_.SoftDelete(ctx, id, session::OperationDelete);
  }

  Status Update(const Context& ctx, models::HubChannel& hub_channel) override {
    return table_.Update(ctx, hub_channel);
  }

 private:
  // Attaches relations from the parent down: hub profiles before their Profile, the Channel before
  // its Device and Profiles. Each deeper step works on the records the step above has just filled
  // in, so the order must be kept.
  static Status Load(const database::Handle& h, const std::vector<models::HubChannel*>& rows,
                     const Relations& relations) {
    TAMBLO_RETURN_IF_ERROR(database::PreloadMany(h, rows, &models::HubChannel::HubProfiles,
                                                 "hub_channel_id", relations.hub_profiles_filter));
    // No filter is given, so a hub profile gets its Profile even when that profile is
    // soft-deleted.
    TAMBLO_RETURN_IF_ERROR(
        database::PreloadOne(h, database::Flatten(rows, &models::HubChannel::HubProfiles),
                             &models::HubProfile::Profile, &models::HubProfile::ProfileID));
    if (!relations.channel) return OkStatus();
    TAMBLO_RETURN_IF_ERROR(database::PreloadOne(h, rows, &models::HubChannel::Channel,
                                                &models::HubChannel::ChannelID, kNotDeleted));
    // Must come after the Channel preload, which fills the field gathered here.
    auto channels = database::Flatten(rows, &models::HubChannel::Channel);
    TAMBLO_RETURN_IF_ERROR(database::PreloadOne(h, channels, &models::Channel::Device,
                                                &models::Channel::DeviceID, kNotDeleted));
    if (!relations.channel_profiles) return OkStatus();
    return database::PreloadMany(h, channels, &models::Channel::Profiles, "channel_id",
                                 kNotDeleted);
  }

  // Carries out Update, Delete and SoftDelete by itself, and gives the other methods their handle,
  // unit of work and notifier.
  entity_ops::EntityTable<models::HubChannel> table_;
};

}  // namespace

std::shared_ptr<HubChannelsRepository> NewHubChannelRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<HubChannelRepositoryImpl>(std::move(db), std::move(session),
                                                    std::move(notifier));
}

}  // namespace tamblo::repositories
