// WebSocket connections dialled from here: "wss://" over TLS, "ws://" over plain TCP.
//
//   auto ws = http::DialWebSocket(ctx, "wss://cloud.example/hub",
//                                 {.ca_file = ca, .headers = headers});
//   if (!ws) return ws.error();  // errors::As<http::HandshakeRefused> for a refused upgrade
//   (*ws)->WriteText("hello");
//   while (auto msg = (*ws)->Read()) { ... }
//
// A server's certificate is always verified, against the given CA bundle or the system's, and
// must name the host of the URL. The returned connection offers what a server-side WebSocket
// does (websocket.h): writes from any number of threads alongside one Read at a time, every wait
// bounded, pings answered inside Read. It lives until the dialling context ends (then it is
// dropped at once and Read fails), Close is called or the last reference goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/http/message.h"
#include "platform/http/websocket.h"
#include "platform/url/url.h"

namespace tamblo::platform::http {

struct DialOptions {
  // PEM file of the authorities a "wss://" server's certificate is checked against; empty: the
  // system's. There is no way to turn the check off.
  std::string ca_file;
  // Sent with the opening handshake (the handshake's own fields are left out).
  HeaderMap headers;
  // Limit for resolving, connecting, the TLS handshake and the opening handshake together (the
  // dialling context's deadline, when earlier, applies too).
  Duration connect_timeout = std::chrono::seconds(45);
  // The open connection's limits (handshake_timeout bounds the closing handshake).
  WebSocketOptions options;
  // Dial through the proxy the environment names for the URL (ProxyFromEnvironment), over an
  // HTTP CONNECT tunnel; TLS and the opening handshake then run end to end through it.
  bool proxy_from_environment = false;
};

// The payload of the dial error when the server answered the opening handshake with anything
// other than 101: "websocket: bad handshake (HTTP 401)".
struct HandshakeRefused {
  int status = 0;
  HeaderMap headers;
  std::string body;

  std::string Message() const;
};

// The proxy the environment names for a dial of target: HTTPS_PROXY for "wss://", HTTP_PROXY
// for "ws://" (each also in lower case, the upper-case name first), unless NO_PROXY (or
// no_proxy) exempts the host. NO_PROXY is a comma-separated list of "*" (every host), host names
// (matching the name and its subdomains; a leading "." changes nothing) and IP addresses, each
// optionally with ":port". A proxy given without scheme is taken as "http://"; only http:// is
// supported. nullopt: dial directly. Errors read "websocket: proxy ...".
Result<std::optional<url::URL>> ProxyFromEnvironment(const url::URL& target);

// Dials url ("ws://" or "wss://"). The connection ends when ctx ends. Errors name the step that
// failed ("websocket: tls handshake: certificate verify failed"); a passed limit wraps
// errors::DeadlineExceeded, an ended ctx its error.
Result<std::shared_ptr<WebSocket>> DialWebSocket(const Context& ctx, std::string_view url,
                                                 const DialOptions& options = {});

}  // namespace tamblo::platform::http
