// Private to the services module: running an operation as one unit of work, and the usage
// event properties shared by the hub and device services.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/models/records.h"
#include "hub/session/session.h"

namespace tamblo::services::internal {

// Runs fn in the unit of work ctx carries, or else in a new one that is committed when fn
// succeeds and rolled back when it fails (or throws). Returns fn's error, else the commit's.
Status InUnitOfWork(session::Session& session, const Context& ctx,
                    const std::function<Status(const Context&)>& fn);

// ctx marked as a user change.
inline Context UserChange(const Context& ctx) {
  return session::WithOrigin(ctx, session::OriginUser);
}

// The properties of "device_added": origin, device name, channel count, and manufacturer and
// model when not empty.
analytics::Properties DeviceAddedProperties(const models::Device& device, std::string_view origin);

}  // namespace tamblo::services::internal
