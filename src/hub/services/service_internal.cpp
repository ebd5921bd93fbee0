/*
 * Runs an operation inside a transaction that it opens or joins, and builds the properties of a
 * usage event. Only the call that opened a unit ends it, so nested operations succeed or fail
 * together.
 */
#include "hub/services/service_internal.h"

namespace tamblo::services::internal {

Status InUnitOfWork(session::Session& session, const Context& ctx,
                    const std::function<Status(const Context&)>& fn) {
  auto unit = session.Begin(ctx);
  if (!unit) {
    // A unit of work is already open on ctx: join it; its owner commits or rolls back.
    if (errors::Is(unit.error(), session::ErrInvalidTransaction)) return fn(ctx);
    return unit.error();
  }
  Status result = OkStatus();
  try {
    // Passing the unit's context instead of ctx lets nested calls find this unit and join it.
    result = fn((*unit)->Context());
  } catch (...) {
    (void)(*unit)->Rollback();
    throw;
  }
  // The rollback's own status is dropped, so the caller sees why fn failed.
  if (!result) {
    (void)(*unit)->Rollback();
    return result;
  }
  return (*unit)->Commit();
}

analytics::Properties DeviceAddedProperties(const models::Device& device, std::string_view origin) {
  analytics::Properties props{
      {"origin", origin}, {"device_name", device.Name}, {"channels_count", device.Channels.size()}};
  if (device.Manufacturer.has_value() && !device.Manufacturer->empty()) {
    props["device_manufacturer"] = *device.Manufacturer;
  }
  if (device.Model.has_value() && !device.Model->empty()) props["device_model"] = *device.Model;
  return props;
}

}  // namespace tamblo::services::internal
