// Outgoing HTTP over libcurl: one request in, one buffered response out.
//
//   auto client = http::NewClient();
//   http::Request req{.method = "POST", .url = url, .headers = {{"Content-Type",
//   "application/json"}},
//                     .body = payload, .timeout = std::chrono::seconds(10)};
//   TAMBLO_ASSIGN_OR_RETURN(http::Response res, client->Do(ctx, req));
//   if (res.status != 200) ...
//
// Do returns an error only when no HTTP response arrived (bad request, connection or TLS
// failure, time-out, cancellation); any status code the server answered with, 4xx and 5xx
// included, is a Response for the caller to judge.
//
// A Client holds no per-request state: one instance may be shared by every task and used from
// any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tamblo::platform::http {

// Header fields in the order they are sent or were received; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // sent as given ("GET", "POST", "PUT", "HEAD", ...)
  std::string url;             // absolute http:// or https:// URL
  Headers headers;             // sent in this order; no Content-Type is added when none is given
  std::string body;            // sent when not empty
  // A body read in pieces while it is sent, in place of body (a large file): read fills up to
  // n bytes of buf and returns how many, 0 at the end, or an error, which ends the request with
  // it. size is the exact length, sent as Content-Length.
  struct BodySource {
    std::function<Result<size_t>(char* buf, size_t n)> read;
    uint64_t size = 0;
  };
  std::optional<BodySource> body_source;
  // Limit for the whole exchange; zero means only the context limits it.
  std::chrono::milliseconds timeout{0};
  // Limit for making the connection (TCP and TLS handshake), within timeout; zero: libcurl's
  // own (300 s), or timeout when that is shorter.
  std::chrono::milliseconds connect_timeout{0};
  // The most body bytes read from the response; a longer body ends the request with an error
  // wrapping ErrResponseTooLarge (for replies of peers that are not trusted). Zero: no limit.
  size_t max_response_bytes = 0;
  // Proxy URL ("http://127.0.0.1:9090"). Without one the request connects directly; proxy
  // variables of the environment are never consulted.
  std::optional<std::string> proxy;
  // Verify the server's certificate and host name for https. Leave on outside of tests.
  bool verify_tls = true;
  // A file of CA certificates (PEM) to verify the server with instead of the system's bundle,
  // such as a test CA's; empty: the system's bundle.
  std::string ca_file;
};

struct Response {
  int status = 0;
  std::string reason;  // the reason phrase of the final status line, as received; may be empty
  Headers headers;     // of the final response, in received order, names as the server wrote them
  std::string body;

  // The value of the first header named name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// The cause wrapped by errors of requests that ran past Request::timeout.
extern const Error ErrTimeout;
// The cause wrapped by errors of requests whose response body passed
// Request::max_response_bytes.
extern const Error ErrResponseTooLarge;
// The cause wrapped by errors of requests that got no reply from the peer: no connection, a
// failed TLS handshake, a connection that broke (the error's text says which).
extern const Error ErrNetwork;

class Client {
 public:
  virtual ~Client() = default;

  // Sends req and reads the whole response. Ends early, with an error wrapping ctx.Err(), once
  // ctx is cancelled or its deadline passes. Error texts name the method and the URL without
  // its query and credentials.
  virtual Result<Response> Do(const Context& ctx, const Request& req) = 0;
};

// A client over libcurl (initialised once per process, on first use).
std::shared_ptr<Client> NewClient();

// url without user information, query and fragment: the form of a URL that may be logged.
std::string RedactURL(std::string_view url);

}  // namespace tamblo::platform::http
