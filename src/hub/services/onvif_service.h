// The ONVIF service: turns a camera's address and credentials into a device record ready to be
// stored (identity, one channel per video source configuration, one profile per media profile
// with its stream and snapshot addresses and picture size), and tells whether a stored ONVIF
// camera still answers with its stored credentials.
//
// The camera is reached through the ONVIF SOAP client (platform/onvif/client.h), which keeps
// the credentials to the host the user gave, never sends the password in the clear, bounds
// every request in time and every reply in size. Addresses the camera reports for its streams
// are moved onto the host the user gave (utils::TransformURL).
//
// Keeps no state between calls; each call opens the camera with an HTTP client of its own, so
// calls may run in parallel from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "hub/models/records.h"
#include "hub/session/session.h"
#include "platform/httpclient/client.h"
#include "platform/onvif/client.h"

namespace tamblo::services {

// "invalid username or password": the camera refused the credentials (an HTTP 401 or a
// NotAuthorized fault, or device information that came back empty).
inline const Error ErrInvalidCredentials = errors::New("invalid username or password");

// The camera to read, as the user names it: where its device service answers, the credentials
// to use, and what discovery knew of it (all text, the fields of the local API's ONVIF add
// request). SerialNumber is not used.
struct OnvifCameraInput {
  std::string Name;
  std::string Hostname;
  std::string Port;
  std::string URN;
  std::string MAC;
  std::string SerialNumber;
  std::string Username;
  std::string Password;
  std::string Path;
};

class OnvifServiceInterface {
 public:
  virtual ~OnvifServiceInterface() = default;
  // True when device is of type "onvif", has a host, user name and password, and the camera
  // opens (at the stored port, 80 when none is stored) and answers a device information
  // request; false otherwise.
  virtual bool CheckDeviceStatus(const Context& ctx, const models::Device& device) = 0;
  // The record read from the camera at device.Hostname:device.Port, not stored (no IDs).
  // ErrInvalidCredentials when the camera refuses the credentials; otherwise the error of the
  // step that failed: "camera is not available at <host>:<port> or it does not support ONVIF
  // services", or "call: ..." / "reply: decode: ..." of a request.
  virtual Result<models::Device> GetDevice(const Context& ctx, const OnvifCameraInput& device) = 0;
};

struct OnvifServiceOptions {
  // Time and size limits of every camera request.
  platform::onvif::Limits limits;
  // Makes the HTTP client of one call; platform::http::NewClient when empty.
  std::function<std::shared_ptr<platform::http::Client>()> new_http_client;
};

// session is the store's unit of work, which no operation uses (it may be null).
std::shared_ptr<OnvifServiceInterface> NewOnvifService(std::shared_ptr<session::Session> session,
                                                       OnvifServiceOptions options = {});

}  // namespace tamblo::services
