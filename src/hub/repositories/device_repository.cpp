/*
 * Stores and reads devices together with their channels and profiles. Most operations go straight
 * to one EntityTable, which opens the unit of work, registers the change and loads the children
 * through LoadChannels. The code here adds what is particular to devices: the update column list,
 * inserting the whole tree, and the lookup by type. Inserting runs from parent to child, because a
 * child copies its parent's ID, and changes are registered last, when the IDs are filled in.
 */
#include "hub/repositories/device_repository.h"

#include <string_view>
#include <utility>

#include "hub/database/records.h"
#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories {

namespace {

using database::kNotDeleted;

const Error ErrDeviceIDRequired = errors::New("device ID is required for updates");

// Chosen for each record: 21 columns when it carries a password, 20 when it does not. The deleted
// flag is absent, so an update can neither delete nor revive a device.
std::vector<std::string_view> UpdateColumns(const models::Device& device) {
  std::vector<std::string_view> columns = {
      "name",          "url",          "scheme",     "host",        "port",    "path",
      "model",         "manufacturer", "firmware",   "hardware_id", "urn",     "mac",
      "serial_number", "username",     "password",   "device_type", "is_demo", "color",
      "icon",          "created_at",   "modified_at"};
  // A record that carries no password (an edit that did not touch it, a cloud record without
  // one) must not erase the camera password; an empty text clears it on purpose.
  if (!device.Password) std::erase(columns, std::string_view("password"));
  return columns;
}

class DevicesRepository final : public DeviceRepository {
 public:
  DevicesRepository(database::DB db, std::shared_ptr<session::Session> session,
                    std::shared_ptr<session::ChangeNotifier> notifier)
      : table_(std::move(db), std::move(session), std::move(notifier), models::ObjectTypeDevice,
               ErrDeviceIDRequired, UpdateColumns, LoadChannels) {}

  // The device goes first because its insert may generate the ID that InsertDeviceChannels copies
  // into the channels. An error in any step returns from the lambda and fails the whole unit of
  // work.
  Status Create(const Context& ctx, models::Device& device) override {
    auto insert = [&](const Context& c) -> Status {
      // Takes the handle from c, the context of the unit of work; one taken from ctx could run
      // outside the new transaction.
      auto h = table_.DB(c);
      TAMBLO_RETURN_IF_ERROR(database::Insert(h, device));
      TAMBLO_RETURN_IF_ERROR(entity_ops::InsertDeviceChannels(h, device));
      return entity_ops::RegisterDeviceTree(c, table_.notifier(), device);
    };
    return table_.InUnitOfWork(ctx, insert);
  }

  // The callback is this class's Create, so a new device brings its channels along. It receives
  // the context of the open unit of work and joins it rather than starting another.
  Status CreateOrUpdate(const Context& ctx, models::Device& device) override {
    return table_.CreateOrUpdate(ctx, device, [this](const Context& c, models::Device& d) {
      return Create(c, d);
    });
  }

  Status Delete(const Context& ctx, const std::string& id) override { return table_.Delete(ctx, id); }

  Result<std::vector<models::Device>> GetAll(const Context& ctx) override {
    return table_.All(ctx, /*include_deleted=*/false);
  }

  Result<std::vector<models::Device>> GetAllIncludeDeleted(const Context& ctx) override {
    return table_.All(ctx, /*include_deleted=*/true);
  }

  Result<models::Device> GetByID(const Context& ctx, const std::string& id) override {
    return table_.ByID(ctx, id, /*include_deleted=*/false);
  }

  Result<models::Device> GetByIDIncludeDeleted(const Context& ctx, const std::string& id) override {
    return table_.ByID(ctx, id, /*include_deleted=*/true);
  }

  Result<std::vector<models::Device>> GetByType(const Context& ctx,
                                                const std::string& device_type) override {
    auto h = table_.DB(ctx);
    TAMBLO_ASSIGN_OR_RETURN(
        auto devices,
        database::Find<models::Device>(h, "WHERE device_type = ? AND deleted = 0", {device_type}));
    // EntityTable has no lookup by type, so the loader that All and ByID call by themselves is
    // called here by hand.
    TAMBLO_RETURN_IF_ERROR(LoadChannels(h, database::Ptrs(devices), kNotDeleted));
    return devices;
  }

  Status SoftDelete(const Context& ctx, const std::string& id) override {
    return table_.SoftDelete(ctx, id, session::OperationUpdate);
  }

  Status Update(const Context& ctx, models::Device& device) override {
    return table_.Update(ctx, device);
  }

 private:
  // Loads the channels of devices and the channels' profiles, both with the same filter.
  static Status LoadChannels(const database::Handle& h, const std::vector<models::Device*>& devices,
                             database::Sql filter) {
    TAMBLO_RETURN_IF_ERROR(
        database::PreloadMany(h, devices, &models::Device::Channels, "device_id", filter));
    // Needs the channels from the step above, since it collects them from the devices. A channel
    // filtered out there hides its profiles too, even those not deleted.
    return database::PreloadMany(h, database::Flatten(devices, &models::Device::Channels),
                                 &models::Channel::Profiles, "channel_id", filter);
  }

  entity_ops::EntityTable<models::Device> table_;
};

}  // namespace

std::shared_ptr<DeviceRepository> NewDeviceRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<DevicesRepository>(std::move(db), std::move(session),
                                             std::move(notifier));
}

}  // namespace tamblo::repositories
