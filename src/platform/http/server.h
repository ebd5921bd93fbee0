// An HTTP/1.1 server over Boost.Beast.
//
//   http::Router router;  // routes, groups, middleware (router.h)
//   http::Server server(router, {.max_body_bytes = 8 << 20});
//   auto bound = server.Listen({"0.0.0.0:3001", "0.0.0.0:8642", "0.0.0.0:0"},
//                              [](const std::string& addr, const Error& err) { /* log */ });
//   if (!bound) return bound.error();
//   if (auto started = server.Start(); !started) return started.error();
//   ... bound->port ...
//   server.Stop();  // bounded: see ServerOptions::shutdown_grace
//
// Each connection is served on a task of its own (so handlers may block, e.g. to stream a
// reply), one request after the other (keep-alive; pipelined requests are answered in order).
// Every wait on the network is bounded by the options below. A new connection must have sent
// its first request's header within first_request_timeout (a connection that was served may
// then wait up to idle_timeout for its next request). The connections are capped in all
// (max_connections) and by IP address (max_connections_per_address). At a cap, connections that
// have not completed a request's header yet are shed to make room for the new one before it is
// refused: of the address holding the most (at the address's own cap: of that address), the
// oldest of those that have sent nothing, else the oldest (so a client that sent its request at
// once goes after the silent ones). A connection whose request header was complete is never
// shed, whatever it does next (reading a body, streaming a reply, waiting for its next request,
// serving a WebSocket). reserved_connections of the cap are kept for addresses that hold no
// connection. So clients which connect and say nothing, or trickle a header in, cannot lock the
// others out, however many addresses they come from. A connection takes four descriptors of the
// process: Start raises the soft limit on open descriptors so that max_connections fit beside
// 1024 for the rest of the process, as far as the hard limit allows (a limit too low for them
// is reported through on_error). Out of descriptors or threads all the same, a new connection
// waits in the system's queue: the failure goes to on_error, and the server tries again 50 ms
// later.
//
// A request whose header or body is larger than allowed is answered 431 or 413 (a route with a
// body limit of its own answers a body beyond it itself: see ServerOptions::body_limit) and its
// connection closed; a malformed one 400. A header field name or value of 64 KiB or more (the
// most a Beast message holds) is answered 431 too, whether it is received or about to be sent: a
// reply that would carry one (say, a redirect whose Location echoes a very long target) is
// reported through on_error and replaced by 431. Anything else the server's own code throws is
// reported the same way and ends the request (400 while it is being read) and its connection,
// never the process.
// A handler that throws gets a 500 with an empty body (or, once its reply was flushed, a dropped
// connection). Responses carry "Date"; "Content-Length" is computed (for HEAD a handler may set
// it without sending the body); header values have CR and LF replaced by spaces.
//
// Stop ends accepting, closes idle keep-alive connections at once, lets requests in progress
// finish for up to shutdown_grace, then ends the request contexts and drops what is left. Stop
// therefore returns within about shutdown_grace plus a second, provided handlers return once
// their request's context ends. Listen, Start and Stop are for the owner and are not to be
// called concurrently; the destructor stops the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/http/body.h"
#include "platform/http/router.h"

namespace tamblo::platform::http {

namespace internal {
class Connection;
}  // namespace internal

struct ServerOptions {
  // Waiting for the next request on an open connection.
  Duration idle_timeout = std::chrono::seconds(120);
  // A new connection: from its accept until its first request's header is complete (the waits
  // for its first byte and for its header are bounded by this as well as by their own options).
  Duration first_request_timeout = std::chrono::seconds(10);
  // Reading one request's header, from its first byte on.
  Duration read_header_timeout = std::chrono::seconds(30);
  // Reading one request's body.
  Duration read_body_timeout = std::chrono::minutes(5);
  // Each write of a reply (a streamed reply: each flushed piece).
  Duration write_timeout = std::chrono::minutes(1);
  // How long Stop lets requests in progress finish.
  Duration shutdown_grace = std::chrono::seconds(5);
  size_t max_header_bytes = 1 << 20;
  uint64_t max_body_bytes = 32 << 20;
  // The body limit of a request by method and decoded path, in place of max_body_bytes held in
  // memory; nullopt keeps max_body_bytes. A body within it reaches the handler through
  // ServerRequest::LargeBody (body() stays empty); a larger one is not read, the handler sees
  // ErrBodyTooLarge there instead, and the connection ends after the reply. Empty: a server of a
  // Router asks Router::BodyLimitFor, any other has none.
  std::function<std::optional<BodyLimit>(std::string_view method, std::string_view path)>
      body_limit;
  // The most open connections; at the cap a new one sheds a connection that has not completed
  // a request (see the top of this file), and is closed at once when there is none.
  size_t max_connections = 256;
  // The most connections from one IP address (so one client takes at most a quarter of
  // max_connections by default); beyond, the same as for max_connections, among the address's
  // own connections.
  size_t max_connections_per_address = 64;
  // Of max_connections, this many are taken only by addresses that hold no connection, so that a
  // new client gets in while others hold every connection they may (at most half of
  // max_connections is kept so).
  size_t reserved_connections = 32;
  // Told about failures that no caller sees (a handler or WebSocket session that threw, a reply
  // that could not be sent, a failing accept). Runs on connection tasks; must be safe to call
  // concurrently.
  std::function<void(const Error&)> on_error;
};

// The address a server bound.
struct BoundAddress {
  std::string address;  // the entry of the list that bound ("0.0.0.0:0")
  std::string host;     // its host ("0.0.0.0")
  uint16_t port = 0;    // the actual port (the one the system chose for port 0)
};

class Server {
 public:
  // Serves requests with handler.
  explicit Server(Handler handler, ServerOptions options = {});
  // Serves requests with router, which must outlive the server. Start fails when one of the
  // router's registrations failed (Router::Err).
  explicit Server(const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the first address of the list that can be bound ("host:port" with an IP address or
  // "localhost", "[::1]:8080"; port 0: any free port). on_failure, when given, hears of each
  // address that failed, in order. Fails with the last error ("listen tcp 0.0.0.0:80: bind:
  // permission denied") when none binds.
  Result<BoundAddress> Listen(
      const std::vector<std::string>& addresses,
      const std::function<void(const std::string& address, const Error& err)>& on_failure = {});
  // Starts accepting connections on the bound address.
  Status Start();
  // Stops the server (see the top of this file). Idempotent.
  void Stop();

  // The bound port; 0 before Listen.
  uint16_t port() const;
  // The number of open connections (WebSocket ones included).
  size_t ActiveConnections() const;

 private:
  friend class internal::Connection;
  class Impl;
  std::unique_ptr<Impl> impl_;
  const Router* router_ = nullptr;  // set when serving a Router, for its registration errors
};

}  // namespace tamblo::platform::http
