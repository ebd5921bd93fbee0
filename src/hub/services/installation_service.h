// The installation service: the one record that describes this installation of the hub (its ID
// is also the hub's ID, hub_service.h).
//
// EnsureInstallationUpToDate creates the record on first launch with a fresh device identifier
// (UDID) and refreshes it on every later call with the platform, the system information, the
// app version and the signed-in user; ID and UDID never change once stored. The saved record is
// then reported to the cloud in a background task of the service (through an
// InstallationReporter), whose outcome is only logged. Log lines carry the tag
// "installation_service".
//
// Safe to call from any thread. The service owns its report tasks: destroying it waits for the
// running ones (each bounded by the reporter's own time limits).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hub/buildinfo/platform.h"
#include "hub/clients/core_clients.h"
#include "hub/models/records.h"
#include "hub/repositories/installation_repository.h"
#include "hub/repositories/user_repository.h"
#include "hub/services/hub_services.h"
#include "hub/services/sysinfo/sysinfo.h"
#include "hub/session/session.h"

namespace tamblo::services {

// Sends the installation record to the cloud's installation endpoint.
class InstallationReporter {
 public:
  virtual ~InstallationReporter() = default;
  // Reports installation; the cloud's reply is not kept.
  virtual Status ReportInstallation(const Context& ctx,
                                    const models::Installation& installation) = 0;
};

// The reporter over the cloud's installation endpoint.
std::shared_ptr<InstallationReporter> NewCloudInstallationReporter(
    std::shared_ptr<clients::InstallationClient> client);

// What the refresh writes besides the store's facts; the defaults describe this process.
struct InstallationEnvironment {
  std::string platform = buildinfo::kOS;
  // Empty: the build's version, or "0.0.1" when the build carries none.
  std::string app_version;
  // Null: sysinfo::Collect.
  std::function<sysinfo::SystemInfo()> collect;
};

// A new device identifier: 32 lower-case hex digits from the secure random source (which ends
// the process rather than hand out weak values).
std::string GenerateUDID();

// reporter may be null (nothing is reported).
std::shared_ptr<InstallationService> NewInstallationService(
    std::shared_ptr<session::Session> session,
    std::shared_ptr<repositories::InstallationRepository> installations,
    std::shared_ptr<InstallationReporter> reporter,
    std::shared_ptr<repositories::UserRepository> users, InstallationEnvironment environment = {});

}  // namespace tamblo::services
