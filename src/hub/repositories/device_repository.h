// DeviceRepository: the only way the program reads and writes devices (cameras and other video
// sources), together with the channels and profiles that hang off them.
//
// The entity repositories share these rules:
//   - every operation runs its statements on session::DB(ctx, db), so it joins the caller's
//     unit of work when ctx carries one;
//   - a successful write registers one change event per record written (session::RegisterChange)
//     with the origin of ctx: recorded in the notifier's journal within the write's unit of
//     work (a journal failure fails the write), then published after the commit, never after a
//     rollback;
//   - updates write a fixed column set (absent optional values as NULL) and reach soft-deleted
//     rows too; an update or delete that touches no row fails with models::ErrRecordNotFound;
//   - user deletions are soft (SoftDelete sets `deleted`), deletions by the cloud sync are hard
//     (Delete), and reads skip soft-deleted rows unless their name ends in IncludeDeleted;
//   - database errors are returned unchanged; list reads promise no order.
// Every write runs in a unit of work: the caller's, or outside one a unit of its own, so that a
// record, its related records and the journal entries of all of them are stored whole or not
// at all.
//
// Records are passed by reference: a write fills in what the store gives (ID, times) and leaves
// relation lists as they were, whatever the outcome. Implementations hold no state of their own
// and are safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/database/db.h"
#include "hub/models/records.h"
#include "hub/session/notifier.h"
#include "hub/session/session.h"

namespace tamblo::repositories {

class DeviceRepository {
 public:
  virtual ~DeviceRepository() = default;

  // Inserts device with its channels and their profiles (each child pointing at its parent; a
  // child stored already under its ID keeps its columns but is moved to the new parent).
  // Registers "CREATE" for the device, then for each channel followed by its profiles.
  virtual Status Create(const Context& ctx, models::Device& device) = 0;
  // Update, or Create when no row has the device's ID (its channels and profiles are then
  // inserted with it). An empty ID fails as in Update.
  virtual Status CreateOrUpdate(const Context& ctx, models::Device& device) = 0;
  // Removes the row for good; its channels, profiles and hub links stay. Registers "DELETE".
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  // The non-deleted devices, each with its non-deleted channels and their non-deleted profiles.
  virtual Result<std::vector<models::Device>> GetAll(const Context& ctx) = 0;
  // Every device with all its channels and profiles.
  virtual Result<std::vector<models::Device>> GetAllIncludeDeleted(const Context& ctx) = 0;
  // The non-deleted device with that ID (channels and profiles as GetAll), or
  // models::ErrRecordNotFound.
  virtual Result<models::Device> GetByID(const Context& ctx, const std::string& id) = 0;
  // The device with that ID, deleted or not, with all its channels and profiles, or
  // models::ErrRecordNotFound.
  virtual Result<models::Device> GetByIDIncludeDeleted(const Context& ctx,
                                                       const std::string& id) = 0;
  // The non-deleted devices whose DeviceType is device_type (channels and profiles as GetAll).
  virtual Result<std::vector<models::Device>> GetByType(const Context& ctx,
                                                        const std::string& device_type) = 0;
  // Marks the device deleted. Registers "UPDATE", also when it was deleted already.
  virtual Status SoftDelete(const Context& ctx, const std::string& id) = 0;
  // Writes name, url, scheme, host, port, path, model, manufacturer, firmware, hardware_id, urn,
  // mac, serial_number, username, password, device_type, is_demo, color, icon, created_at and
  // modified_at; never channels, never `deleted`. An absent Password means "unchanged" and
  // keeps the stored password; an empty text clears it. Fails with "device ID is required for
  // updates" when the ID is empty. Registers "UPDATE".
  virtual Status Update(const Context& ctx, models::Device& device) = 0;
};

// The repository over db. session is the application's root unit of work (used to keep
// multi-statement writes whole); notifier receives the change events.
std::shared_ptr<DeviceRepository> NewDeviceRepository(
    database::DB db, std::shared_ptr<session::Session> session,
    std::shared_ptr<session::ChangeNotifier> notifier);

}  // namespace tamblo::repositories
