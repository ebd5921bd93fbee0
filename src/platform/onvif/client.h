// An ONVIF SOAP client: one opened camera, to which requests of its device management and media
// services are sent (SOAP 1.2 over HTTP).
//
//   auto device = onvif::Device::Open(ctx, {.address = "192.0.2.7:80", .username = "admin",
//                                           .password = pw, .http = http::NewClient()});
//   if (!device) return device.error();
//   auto reply = (*device)->Call(ctx, onvif::Service::kMedia, onvif::GetProfilesRequest());
//   auto profiles = onvif::ParseProfiles(reply->body);
//
// Credentials go only to the camera the caller named, and never in the clear: every request
// carries a WS-Security UsernameToken with the password as a digest, and an HTTP Digest
// challenge of the camera is answered (Basic challenges are not: a camera that offers nothing
// else is treated as refusing the credentials). Redirects are not followed. The service
// addresses a camera lists (XAddrs) are used as given only when their host is the host the
// caller named; any other is moved onto the caller's host and port, keeping its path, so that a
// camera behind address translation, or a reply naming another machine, cannot send the
// credentials anywhere else.
//
// Every request is bounded: its connection by Limits::connect_timeout, the whole exchange by
// Limits::call_timeout (and by the caller's context), its reply by Limits::max_reply_bytes.
//
// A Device is used by one task at a time (it counts the uses of the camera's Digest nonce);
// different Devices may be used in parallel.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/httpclient/client.h"
#include "platform/onvif/messages.h"
#include "platform/rtsp/auth.h"

namespace tamblo::platform::onvif {

// The camera refused the credentials: an HTTP 401 that a Digest answer did not end, or a SOAP
// fault "NotAuthorized" to the capabilities request.
extern const Error ErrNotAuthorized;
// The camera did not list the service a request is for: "target endpoint service not found".
extern const Error ErrServiceNotFound;

struct Limits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds call_timeout = std::chrono::seconds(15);
  size_t max_reply_bytes = 2 << 20;
};

struct DeviceOptions {
  std::string address;  // "host:port", as the user gave it
  std::string username;
  std::string password;
  std::shared_ptr<http::Client> http;  // required
  Limits limits;
  // The UsernameToken's creation times (SystemClock() when null) and nonces (16 random bytes
  // when empty); tests fix them.
  const Clock* clock = nullptr;
  std::function<std::string()> nonce;
};

enum class Service { kDevice, kMedia };

class Device {
 public:
  // Opens the camera: sends GetCapabilities (all categories) to
  // "http://<address>/onvif/device_service" and learns the service addresses. Fails with
  // ErrNotAuthorized (the camera refused the credentials), or with "camera is not available at
  // <address> or it does not support ONVIF services" wrapping the cause (no answer, a status
  // other than 200, a reply that is not a capabilities envelope, an address that is not a host
  // and port).
  static Result<std::unique_ptr<Device>> Open(const Context& ctx, DeviceOptions options);

  // Sends one request body (see messages.h) to the service and returns the camera's answer,
  // whatever its status. Fails with ErrServiceNotFound, ErrNotAuthorized, or the HTTP client's
  // error (time-out, a reply larger than the limit, no connection).
  Result<http::Response> Call(const Context& ctx, Service service, std::string_view body);

  // The address a request for the service goes to (empty when the camera listed none).
  const std::string& endpoint(Service service) const;

 private:
  explicit Device(DeviceOptions options);

  // POSTs envelope to url, answering one Digest challenge.
  Result<http::Response> Post(const Context& ctx, const std::string& url, std::string_view body);

  DeviceOptions options_;
  std::string host_;  // the host of options_.address, brackets removed
  std::string device_endpoint_;
  std::string media_endpoint_;
  // The camera's last Digest challenge, answered on every later request.
  std::optional<rtsp::Authenticator> digest_;
};

// The service address a camera listed, as it is used: xaddr itself when it is an http or https
// URL on host (compared without regard to case), otherwise "http://" + address + its path and
// query. Empty when xaddr is empty or does not parse.
std::string ConfineXAddr(std::string_view xaddr, std::string_view host, std::string_view address);

}  // namespace tamblo::platform::onvif
