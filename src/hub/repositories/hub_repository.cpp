/*
 * Stores hubs with their device links, and assembles the graph of related records around a hub
 * when it is read. Writes of the hub's own row go through a shared EntityTable, while AddDevice
 * and the reads issue their own queries on its handle. A read fetches the hubs first and then
 * fills one relation level at a time through pointers into the records already loaded, so each
 * level has to be loaded before the one below it. LoadHubChannels is the part that all four reads
 * share.
 */
#include "hub/repositories/hub_repository.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/database/records.h"
#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories {

namespace {

using database::kNotDeleted;

// Takes the time first and the hub ID second. It touches no other column, so linking a device
// leaves the name, role and modified_at stored for the hub alone.
constexpr database::Sql kTouch = "UPDATE `hubs` SET `updated_at` = ? WHERE `id` = ?";
// The devices of a hub are read through the join table, so the column is named in full.
constexpr database::Sql kDeviceNotDeleted = "`devices`.`deleted` = 0";

// Handed to the table, which returns it for an update without an ID. CreateOrUpdate therefore
// fails on such a hub and does not insert it under a new ID.
const Error ErrHubIDRequired = errors::New("hub ID is required for updates");
const Error ErrHubIDRequiredForLink = errors::New("hub ID is required to add a device");

// Hub channels and device links are not columns of this row, so an update leaves them alone, as it
// does `deleted`.
std::vector<std::string_view> UpdateColumns(const models::Hub&) {
  return {"name", "hub_channel_order", "role", "created_at", "modified_at"};
}

class HubRepositoryImpl final : public HubRepository {
 public:
  // No relation loader is passed to the table, because the reads below differ in what they load
  // and do it themselves.
  HubRepositoryImpl(database::DB db, std::shared_ptr<session::Session> session,
                    std::shared_ptr<session::ChangeNotifier> notifier)
      : table_(std::move(db), std::move(session), std::move(notifier), models::ObjectTypeHub,
               ErrHubIDRequired, UpdateColumns) {}

  Status AddDevice(const Context& ctx, models::Hub& hub, models::Device& device) override {
    // Checked before the unit of work starts, so a hub without an ID causes no write and no event.
    if (hub.ID.empty()) return ErrHubIDRequiredForLink;
    TAMBLO_RETURN_IF_ERROR(table_.InUnitOfWork(ctx, [&](const Context& c) -> Status {
      auto h = table_.DB(c);
      TAMBLO_ASSIGN_OR_RETURN(bool inserted, entity_ops::InsertUnlessExists(h, device));
      // Channels are inserted only along with a new device. For a device already stored, the
      // channels in the caller's record are ignored, just as its other fields are.
      if (inserted) TAMBLO_RETURN_IF_ERROR(entity_ops::InsertDeviceChannels(h, device));
      // Comes after the device insert, so the linked device has a row and device.ID is the ID it
      // is stored under.
      TAMBLO_RETURN_IF_ERROR(database::InsertJoinRow(h, models::HubDevice{hub.ID, device.ID}));
      // One reading of the clock serves both the row and the caller's record, so the two hold the
      // same updated_at.
      const models::Timestamp now = h.Now();
      TAMBLO_RETURN_IF_ERROR(h.Exec(kTouch, {now, hub.ID}));
      hub.UpdatedAt = now;
      return session::RegisterChange(c, table_.notifier(), hub.ID, models::ObjectTypeHub,
                                     session::OperationUpdate);
    }));
    // Reached only when the unit of work succeeded, so a failed link adds nothing to the caller's
    // list. Comparing by ID keeps repeats out: adding d3 twice leaves one d3, the copy from the
    // first call.
    const bool listed = std::any_of(hub.Devices.begin(), hub.Devices.end(),
                                    [&](const models::Device& d) { return d.ID == device.ID; });
    if (!listed) hub.Devices.push_back(device);
    return OkStatus();
  }

  Status CreateOrUpdate(const Context& ctx, models::Hub& hub) override {
    return table_.CreateOrUpdate(ctx, hub,
                                 [this](const Context& c, models::Hub& h) { return Create(c, h); });
  }

  Status Delete(const Context& ctx, const std::string& id) override {
    return table_.Delete(ctx, id);
  }

  Result<std::vector<models::Hub>> GetAll(const Context& ctx) override {
    auto h = table_.DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(auto hubs, database::Find<models::Hub>(h, "WHERE deleted = 0"));
    // These pointers refer to elements of hubs, so the vector must not grow or shrink while
    // relations are being loaded.
    auto ptrs = database::Ptrs(hubs);
    TAMBLO_ASSIGN_OR_RETURN(auto hub_channels, LoadHubChannels(h, ptrs, kNotDeleted));
    TAMBLO_RETURN_IF_ERROR(database::PreloadOne(h, hub_channels, &models::HubChannel::Channel,
                                                &models::HubChannel::ChannelID, kNotDeleted));
    // Flatten gathers the Channel records just filled in, so this must follow the load of
    // HubChannel::Channel; run earlier, it would find none to give profiles to.
    TAMBLO_RETURN_IF_ERROR(
        database::PreloadMany(h, database::Flatten(hub_channels, &models::HubChannel::Channel),
                              &models::Channel::Profiles, "channel_id", kNotDeleted));
    return hubs;
  }

  Result<std::vector<models::Hub>> GetAllIncludeDeleted(const Context& ctx) override {
    auto h = table_.DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(auto hubs, database::Find<models::Hub>(h));
    // Stops at what LoadHubChannels fills: Channel and Devices stay unset in this read.
    TAMBLO_RETURN_IF_ERROR(LoadHubChannels(h, database::Ptrs(hubs), ""));
    return hubs;
  }

  Result<models::Hub> GetByID(const Context& ctx, const std::string& id) override {
    auto h = table_.DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(auto hub,
                            database::First<models::Hub>(h, "id = ? AND deleted = 0", {id}));
    // Wraps the single hub as a list of pointers, so the preloads used for many hubs fill this one
    // in place.
    auto hubs = database::Ptrs(hub);

    // The filter applies to the device row and not to the link: a soft-deleted device is left out
    // while its hub_devices row remains.
    TAMBLO_RETURN_IF_ERROR(database::PreloadJoin<models::HubDevice>(
        h, hubs, &models::Hub::Devices, "hub_id", "device_id", kDeviceNotDeleted));
    auto devices = database::Flatten(hubs, &models::Hub::Devices);
    TAMBLO_RETURN_IF_ERROR(
        database::PreloadMany(h, devices, &models::Device::Channels, "device_id", kNotDeleted));
    TAMBLO_RETURN_IF_ERROR(
        database::PreloadMany(h, database::Flatten(devices, &models::Device::Channels),
                              &models::Channel::Profiles, "channel_id", kNotDeleted));

    // The second branch loads its own Channel records. A channel of a linked device that a hub
    // channel also serves appears twice in the result, and the Device set below belongs only to
    // the copy under HubChannel.
    TAMBLO_ASSIGN_OR_RETURN(auto hub_channels, LoadHubChannels(h, hubs, kNotDeleted));
    TAMBLO_RETURN_IF_ERROR(database::PreloadOne(h, hub_channels, &models::HubChannel::Channel,
                                                &models::HubChannel::ChannelID, kNotDeleted));
    auto channels = database::Flatten(hub_channels, &models::HubChannel::Channel);
    TAMBLO_RETURN_IF_ERROR(
        database::PreloadMany(h, channels, &models::Channel::Profiles, "channel_id", kNotDeleted));
    TAMBLO_RETURN_IF_ERROR(database::PreloadOne(h, channels, &models::Channel::Device,
                                                &models::Channel::DeviceID, kNotDeleted));
    return hub;
  }

  Result<models::Hub> GetByIDIncludeDeleted(const Context& ctx, const std::string& id) override {
    auto h = table_.DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(auto hub, database::First<models::Hub>(h, "id = ?", {id}));
    TAMBLO_RETURN_IF_ERROR(LoadHubChannels(h, database::Ptrs(hub), ""));
    return hub;
  }

  Status SoftDelete(const Context& ctx, const std::string& id) override {
    // Published as an update, since the hub's row stays; only Delete, which removes it, registers
    // a delete.
    return table_.SoftDelete(ctx, id, session::OperationUpdate);
  }

 private:
  // Runs in the unit of work CreateOrUpdate gives it.
  Status Create(const Context& ctx, models::Hub& hub) {
    // The insert precedes the registration, so a failed insert registers nothing.
    TAMBLO_RETURN_IF_ERROR(database::Insert(table_.DB(ctx), hub));
    return session::RegisterChange(ctx, table_.notifier(), hub.ID, models::ObjectTypeHub,
                                   session::OperationCreate);
  }

  // Loads the HubChannels of hubs, their HubProfiles and those hub profiles' Profile, all with
  // the same filter. Returns the loaded hub channels.
  static Result<std::vector<models::HubChannel*>> LoadHubChannels(
      const database::Handle& h, const std::vector<models::Hub*>& hubs, database::Sql filter) {
    TAMBLO_RETURN_IF_ERROR(
        database::PreloadMany(h, hubs, &models::Hub::HubChannels, "hub_id", filter));
    auto hub_channels = database::Flatten(hubs, &models::Hub::HubChannels);
    TAMBLO_RETURN_IF_ERROR(database::PreloadMany(h, hub_channels, &models::HubChannel::HubProfiles,
                                                 "hub_channel_id", filter));
    // Goes last because it needs the hub profiles loaded just above. With kNotDeleted, a live hub
    // profile whose Profile is deleted is kept, with that Profile unset.
    TAMBLO_RETURN_IF_ERROR(
        database::PreloadOne(h, database::Flatten(hub_channels, &models::HubChannel::HubProfiles),
                             &models::HubProfile::Profile, &models::HubProfile::ProfileID, filter));
    // The pointers lead into the HubChannels vectors of hubs, so callers may use them only while
    // those vectors stay unchanged.
    return hub_channels;
  }

  entity_ops::EntityTable<models::Hub> table_;
};

}  // namespace

std::shared_ptr<HubRepository> NewHubRepository(database::DB db,
                                                std::shared_ptr<session::Session> session,
                                                std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<HubRepositoryImpl>(std::move(db), std::move(session),
                                             std::move(notifier));
}

}  // namespace tamblo::repositories
