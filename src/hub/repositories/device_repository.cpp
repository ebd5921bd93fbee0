#include "hub/repositories/device_repository.h"

#include <string_view>
#include <utility>

#include "hub/database/records.h"
#include "hub/repositories/entity_ops.h"

namespace tamblo::repositories {

namespace {

using database::kNotDeleted;

const Error ErrDeviceIDRequired = errors::New("device ID is required for updates");

class DevicesRepository final : public DeviceRepository {
 public:
  DevicesRepository(database::DB db, std::shared_ptr<session::Session> session,
                    std::shared_ptr<session::ChangeNotifier> notifier)
      : db_(std::move(db)), session_(std::move(session)), notifier_(std::move(notifier)) {}

  Status Create(const Context& ctx, models::Device& device) override {
    auto insert = [&](const Context& c) -> Status {
      auto h = session::DB(c, db_);
      TAMBLO_RETURN_IF_ERROR(database::Insert(h, device));
      TAMBLO_RETURN_IF_ERROR(entity_ops::InsertDeviceChannels(h, device));
      return entity_ops::RegisterDeviceTree(c, notifier_, device);
    };
    return entity_ops::InUnitOfWork(session_, db_, ctx, insert);
  }

  Status CreateOrUpdate(const Context& ctx, models::Device& device) override {
    return entity_ops::InUnitOfWork(session_, db_, ctx, [&](const Context& c) -> Status {
      Status updated = Update(c, device);
      if (errors::Is(updated, models::ErrRecordNotFound)) return Create(c, device);
      return updated;
    });
  }

  Status Delete(const Context& ctx, const std::string& id) override {
    return entity_ops::DeleteByID<models::Device>(ctx, db_, session_, notifier_,
                                                  models::ObjectTypeDevice, id);
  }

  Result<std::vector<models::Device>> GetAll(const Context& ctx) override {
    auto h = session::DB(ctx, db_);
    TAMBLO_ASSIGN_OR_RETURN(auto devices, database::Find<models::Device>(h, "WHERE deleted = 0"));
    TAMBLO_RETURN_IF_ERROR(LoadChannels(h, database::Ptrs(devices), kNotDeleted));
    return devices;
  }

  Result<std::vector<models::Device>> GetAllIncludeDeleted(const Context& ctx) override {
    auto h = session::DB(ctx, db_);
    TAMBLO_ASSIGN_OR_RETURN(auto devices, database::Find<models::Device>(h));
    TAMBLO_RETURN_IF_ERROR(LoadChannels(h, database::Ptrs(devices), ""));
    return devices;
  }

  Result<models::Device> GetByID(const Context& ctx, const std::string& id) override {
    auto h = session::DB(ctx, db_);
    TAMBLO_ASSIGN_OR_RETURN(auto device,
                            database::First<models::Device>(h, "id = ? AND deleted = 0", {id}));
    TAMBLO_RETURN_IF_ERROR(LoadChannels(h, database::Ptrs(device), kNotDeleted));
    return device;
  }

  Result<models::Device> GetByIDIncludeDeleted(const Context& ctx, const std::string& id) override {
    auto h = session::DB(ctx, db_);
    TAMBLO_ASSIGN_OR_RETURN(auto device, database::First<models::Device>(h, "id = ?", {id}));
    TAMBLO_RETURN_IF_ERROR(LoadChannels(h, database::Ptrs(device), ""));
    return device;
  }

  Result<std::vector<models::Device>> GetByType(const Context& ctx,
                                                const std::string& device_type) override {
    auto h = session::DB(ctx, db_);
    TAMBLO_ASSIGN_OR_RETURN(
        auto devices,
        database::Find<models::Device>(h, "WHERE device_type = ? AND deleted = 0", {device_type}));
    TAMBLO_RETURN_IF_ERROR(LoadChannels(h, database::Ptrs(devices), kNotDeleted));
    return devices;
  }

  Status SoftDelete(const Context& ctx, const std::string& id) override {
    return entity_ops::SoftDeleteByID<models::Device>(
        ctx, db_, session_, notifier_, models::ObjectTypeDevice, id, session::OperationUpdate);
  }

  Status Update(const Context& ctx, models::Device& device) override {
    if (device.ID.empty()) return ErrDeviceIDRequired;
    std::vector<std::string_view> columns = {
        "name",          "url",          "scheme",     "host",        "port",    "path",
        "model",         "manufacturer", "firmware",   "hardware_id", "urn",     "mac",
        "serial_number", "username",     "password",   "device_type", "is_demo", "color",
        "icon",          "created_at",   "modified_at"};
    // A record that carries no password (an edit that did not touch it, a cloud record without
    // one) must not erase the camera password; an empty text clears it on purpose.
    if (!device.Password) std::erase(columns, std::string_view("password"));
    return entity_ops::InUnitOfWork(session_, db_, ctx, [&](const Context& c) -> Status {
      TAMBLO_ASSIGN_OR_RETURN(int64_t n,
                              database::UpdateColumns(session::DB(c, db_), device, columns));
      if (n == 0) return models::ErrRecordNotFound;
      return session::RegisterChange(c, notifier_, device.ID, models::ObjectTypeDevice,
                                     session::OperationUpdate);
    });
  }

 private:
  // Loads the channels of devices and the channels' profiles, both with the same filter.
  static Status LoadChannels(const database::Handle& h, const std::vector<models::Device*>& devices,
                             database::Sql filter) {
    TAMBLO_RETURN_IF_ERROR(
        database::PreloadMany(h, devices, &models::Device::Channels, "device_id", filter));
    return database::PreloadMany(h, database::Flatten(devices, &models::Device::Channels),
                                 &models::Channel::Profiles, "channel_id", filter);
  }

  database::DB db_;
  std::shared_ptr<session::Session> session_;
  std::shared_ptr<session::ChangeNotifier> notifier_;
};

}  // namespace

std::shared_ptr<DeviceRepository> NewDeviceRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier) {
  return std::make_shared<DevicesRepository>(std::move(db), std::move(session),
                                             std::move(notifier));
}

}  // namespace tamblo::repositories
