// What the device, hub, user and support controllers need of services that this build does not
// offer (yet) through the hub services' own interfaces: each is seen through the one or two
// operations the controllers call. The composition root hands in an adapter over the real
// service, or nothing; controllers document what they answer without one.
//
// Implementations must be safe to call from any thread (each request runs on a task of its own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hub/api/dtos/dtos.h"
#include "hub/clients/core_clients.h"
#include "hub/models/records.h"
#include "hub/services/log_report_service.h"
#include "hub/services/onvif_service.h"

namespace tamblo::api {

// "invalid username or password": the camera refused the credentials. The ONVIF service fails
// with this error (or one wrapping it) so that the controller answers "device_auth_required".
inline const Error& ErrInvalidUsernameOrPassword = services::ErrInvalidCredentials;

// Reads an ONVIF camera into a device record (type "onvif", its channels and profiles) without
// storing anything (hub/services/onvif_service.h). GetDevice fails with
// ErrInvalidUsernameOrPassword when the camera refuses the credentials; any other failure has a
// text fit to show to the user after "Could not connect to device: ".
using OnvifServiceInterface = services::OnvifServiceInterface;

// The online status from the latest network scan of the camera discovery.
class DeviceOnlineChecker {
 public:
  virtual ~DeviceOnlineChecker() = default;
  // True when a camera with that URN (when given and not empty) answered the latest scan, or
  // else one with that host and, when a MAC is given, the same MAC.
  virtual bool IsDeviceOnline(const std::string& host, const std::optional<std::string>& urn,
                              const std::optional<std::string>& mac) const = 0;
};

// The local account's profile.
class UserServiceInterface {
 public:
  virtual ~UserServiceInterface() = default;
  // The stored user; fetched from the cloud account and stored when there is none yet.
  virtual Result<models::User> GetUserProfile(const Context& ctx) = 0;
  // Writes name, country, city, address and phone number by the record's ID (an absent field
  // is stored empty); e-mail, password hash, names, image and creation time are kept. Returns
  // the updated record.
  virtual Result<models::User> UpdateUserProfile(const Context& ctx, const models::User& user) = 0;
};

// A diagnostics report runs already: the log report service refuses a second one at once.
inline const Error& ErrLogReportInProgress = services::ErrReportInProgress;
// The hub holds no cloud sign-in, so there is nowhere to send a report.
inline const Error& ErrNotSignedIn = clients::ErrNotSignedIn;
// The cloud does not know this hub's installation under the signed-in account.
inline const Error& ErrInstallationNotRegistered = clients::ErrInstallationNotRegistered;

// Who asked for a diagnostics report.
inline constexpr std::string_view kLogReportTriggerCLI = services::kLogReportTriggerCLI;
inline constexpr std::string_view kLogReportTriggerUser = services::kLogReportTriggerUser;

// An uploaded diagnostics archive.
struct LogReport {
  std::string Reference;  // the archive's object key in the cloud
  int64_t SizeBytes = 0;
};

// Builds a diagnostics archive and uploads it to the support side of the cloud, one report at a
// time.
class LogReportServiceInterface {
 public:
  virtual ~LogReportServiceInterface() = default;
  // Runs one report under ctx with trigger (kLogReportTrigger...) and the user's note (may be
  // empty). Fails with ErrLogReportInProgress (at once) while another runs, ErrNotSignedIn,
  // ErrInstallationNotRegistered (or errors wrapping them), or any other error whose text is
  // fit to show to the user.
  virtual Result<LogReport> Report(const Context& ctx, std::string_view trigger,
                                   const std::string& note) = 0;
};

}  // namespace tamblo::api
