/*
 * Talks to an ONVIF camera by posting SOAP envelopes over HTTP. Device::Open checks the configured
 * address, asks the camera for its capabilities and keeps the service addresses it reports, after
 * ConfineXAddr has tied them to the configured host. Call then picks the address of a service, and
 * Post sends the request with credentials and answers a Digest challenge. The answer is kept in
 * digest_ for later requests of the same Device.
 */
#include "platform/onvif/client.h"

#include <utility>

#include "base/random.h"
#include "base/text.h"
#include "platform/url/url.h"

namespace tamblo::platform::onvif {

// Returned as they are, without a wrapping message, so that callers can test for them.
const Error ErrNotAuthorized = errors::New("not authorized");
const Error ErrServiceNotFound = errors::New("target endpoint service not found");

namespace {

constexpr std::string_view kContentType = "application/soap+xml; charset=utf-8";

// The host of "host:port" (brackets of an IPv6 literal removed), when address is nothing but a
// host and a port: no user information, path, query or fragment that would send the request
// elsewhere than the user meant.
Result<std::string> HostOf(std::string_view address) {
  auto parsed = url::Parse("http://" + std::string(address) + "/");
  // The last comparison requires the parsed host, port included, to be the whole address. An
  // address such as cam/x already fails on its path, which parses as /x/.
  if (!parsed || parsed->user.has_value() || parsed->host.empty() || parsed->path != "/" ||
      !parsed->raw_query.empty() || parsed->force_query || !parsed->fragment.empty() ||
      std::string(address) != parsed->host) {
    return errors::New("not a host and port");
  }
  return parsed->Hostname();
}

}  // namespace

// Returns the service address to use, or an empty string if xaddr has no usable host. An HTTP or
// HTTPS address on the configured host keeps its own scheme and port. Any other keeps only its
// request URI: with address cam:8080, a path /onvif/media reported for host inner is requested
// from cam:8080 over http. Requests with credentials thus stay on the configured host.
std::string ConfineXAddr(std::string_view xaddr, std::string_view host, std::string_view address) {
  auto parsed = url::Parse(text::TrimSpace(xaddr));
  if (xaddr.empty() || !parsed || parsed->host.empty()) return {};
  if ((parsed->scheme == "http" || parsed->scheme == "https") && !parsed->user.has_value() &&
      text::EqualsIgnoreCase(parsed->Hostname(), host)) {
    return parsed->String();
  }
  return "http://" + std::string(address) + parsed->RequestURI();
}

Device::Device(DeviceOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<Device>> Device::Open(const Context& ctx, DeviceOptions options) {
  // Formatted before options is moved into the device below; after that, the address must be read
  // from options_.
  const std::string unavailable = fmt::format(
      "camera is not available at {} or it does not support ONVIF services", options.address);
  auto host = HostOf(options.address);
  if (!host) return errors::WithCause(unavailable, host.error());
  std::unique_ptr<Device> device(new Device(std::move(options)));
  device->host_ = *host;
  device->device_endpoint_ = "http://" + device->options_.address + "/onvif/device_service";

  auto res = device->Post(ctx, device->device_endpoint_, GetCapabilitiesRequest());
  if (!res) {
    // Passed on unwrapped, so that wrong credentials are not reported as an unavailable camera.
    if (errors::Is(res.error(), ErrNotAuthorized)) return res.error();
    return errors::WithCause(unavailable, res.error());
  }
  if (res->status != 200) {
    // A camera may refuse the credentials with a SOAP fault under a status other than 401, which
    // Post does not handle. The two tests mean that the body parsed and that it held a fault.
    auto fault = ParseFault(res->body);
    if (fault && *fault && (*fault)->NotAuthorized()) return ErrNotAuthorized;
    return errors::WithCause(unavailable,
                             errors::Errorf("GetCapabilities answered status {}", res->status));
  }
  auto caps = ParseCapabilities(res->body);
  if (!caps) return errors::WithCause(unavailable, caps.error());
  const std::string& address = device->options_.address;
  // With no usable address reported, the default device address stays. The media address has no
  // default: it becomes empty, and Call then returns ErrServiceNotFound.
  if (std::string xaddr = ConfineXAddr(caps->device_xaddr, device->host_, address);
      !xaddr.empty()) {
    device->device_endpoint_ = std::move(xaddr);
  }
  device->media_endpoint_ = ConfineXAddr(caps->media_xaddr, device->host_, address);
  return device;
}

const std::string& Device::endpoint(Service service) const {
  return service == Service::kMedia ? media_endpoint_ : device_endpoint_;
}

Result<http::Response> Device::Call(const Context& ctx, Service service, std::string_view body) {
  const std::string& url = endpoint(service);
  if (url.empty()) return ErrServiceNotFound;
  return Post(ctx, url, body);
}

Result<http::Response> Device::Post(const Context& ctx, const std::string& url,
                                    std::string_view body) {
  const Clock& clock = options_.clock != nullptr ? *options_.clock : SystemClock();
  auto request_uri = url::Parse(url);
  if (!request_uri) return errors::Errorf("service address: {}", request_uri.error());
  // The Digest answer is computed over the request URI, not over the full URL.
  const std::string uri = request_uri->RequestURI();

  http::Request req{.method = "POST",
                    .url = url,
                    .timeout = options_.limits.call_timeout,
                    .connect_timeout = options_.limits.connect_timeout,
                    .max_response_bytes = options_.limits.max_reply_bytes};
  // The Digest answer learnt from an earlier request goes out first; when the camera challenges
  // it (a nonce that expired), the new challenge is answered once. A challenge of this request's
  // own that is refused again means the credentials are wrong.
  bool answered_fresh_challenge = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Built anew for each attempt, so the second request carries a fresh nonce and time instead of
    // repeating a token the camera has seen.
    UsernameToken token{.username = options_.username,
                        .password = options_.password,
                        .nonce = options_.nonce ? options_.nonce() : random::Bytes(16),
                        .created = text::FormatRFC3339UTCSeconds(clock.Now())};
    req.body = Envelope(body, token);
    req.headers = {{"Content-Type", std::string(kContentType)}};
    if (digest_) {
      TAMBLO_ASSIGN_OR_RETURN(std::string authorization, digest_->Authorization("POST", uri));
      req.headers.emplace_back("Authorization", std::move(authorization));
    }
    TAMBLO_ASSIGN_OR_RETURN(http::Response res, options_.http->Do(ctx, req));
    // Any other status, errors included, goes back to the caller, who reads the fault in the body.
    if (res.status != 401) return res;
    if (answered_fresh_challenge) return ErrNotAuthorized;
    // Only a Digest challenge is answered: the password never goes out in the clear, so a
    // camera that offers Basic alone gets no answer.
    std::vector<rtsp::Challenge> challenges;
    for (const auto& [name, value] : res.headers) {
      if (!text::EqualsIgnoreCase(name, "WWW-Authenticate")) continue;
      auto parsed = rtsp::ParseChallenges(value);
      // A header that does not parse is skipped; another one may still hold a Digest challenge.
      if (!parsed) continue;
      for (auto& c : *parsed) {
        if (text::EqualsIgnoreCase(c.scheme, "Digest")) challenges.push_back(std::move(c));
      }
    }
    if (challenges.empty()) return ErrNotAuthorized;
    auto auth = rtsp::Authenticator::New(options_.username, options_.password, challenges);
    if (!auth || !auth->digest()) return ErrNotAuthorized;
    digest_ = std::move(*auth);
    answered_fresh_challenge = true;
  }
  return ErrNotAuthorized;
}

}  // namespace tamblo::platform::onvif
