// Request routing: a table of method + path patterns, route groups with a common prefix and
// middleware of their own, a global middleware chain, and a fallback for requests without a
// route.
//
//   http::Router router;
//   router.Use(AccessLog);                         // every request, also those without a route
//   router.NoRoute(ServeDashboardPage);            // default: 404 "404 page not found"
//   auto api = router.Group("/api").Group("/v1");
//   auto devices = api.Group("/devices");
//   devices.Use(RequireToken);                     // only the routes of this group
//   devices.Get("", ListDevices);                  // GET /api/v1/devices
//   devices.Get("/:id", GetDevice);                // GET /api/v1/devices/42
//   router.Get("/files/*path", ServeFile);         // GET /files/a/b.txt -> path "a/b.txt"
//
// Patterns are split on "/" into segments: a plain segment matches itself, ":name" matches any
// one non-empty segment, and "*name" (last segment only) matches the rest of the path, also an
// empty rest. At each level a plain segment is tried before a parameter, and a parameter before
// a catch-all; when the better choice leads nowhere further down, the next one is tried. Paths
// are matched in decoded form, so "%2F" separates segments like "/".
//
// A route's path is its groups' prefixes joined with its own path: "/" as the route's path
// keeps a trailing slash ("/api/v1/config/"), an empty one gives none ("/api/v1/devices").
//
// Per request:
//   - a route for the method and path: global middleware, then each enclosing group's
//     middleware from the outermost group in, then the route's own, then the handler;
//   - otherwise, when the path with its trailing slash added or removed has a route for the
//     method: a redirect there (301 for GET, 307 for other methods so that the body is sent
//     again), without any middleware;
//   - otherwise the global middleware and then the no-route handler. A path that has routes only
//     for other methods is handled the same way: there are no 405 answers.
// Middleware added with Use applies to every route of its router or group, also to routes
// registered before the call.
//
// A middleware runs code before the rest of the chain, calls next() to run it (at most once;
// further calls do nothing), and may run code after it returns (for instance to log the
// status). Not calling next() ends the chain: the response as the middleware left it is sent.
//
// A route may allow a larger body than the server's own limit, kept in a temporary file beyond a
// size (LimitBody, body.h); the server asks BodyLimitFor before it reads a body.
//
// Build the table before serving; Serve may then run on any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/body.h"
#include "platform/http/message.h"

namespace tamblo::platform::http {

using Handler = std::function<void(ServerRequest&, ServerResponse&)>;
using Next = std::function<void()>;
using Middleware = std::function<void(ServerRequest&, ServerResponse&, const Next& next)>;

// The catch-all parameter under which Files routes name the file ("/snapshots/*filepath").
inline constexpr std::string_view kFilePathParam = "filepath";

// The per-method registration helpers of Router and RouteGroup. A malformed pattern, or a method
// and path registered before, registers nothing and is recorded for Router::Err.
template <class Derived>
class RouteMethods {
 public:
  void Get(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Self().Handle("GET", path, std::move(h), std::move(mw));
  }
  void Head(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Self().Handle("HEAD", path, std::move(h), std::move(mw));
  }
  void Post(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Self().Handle("POST", path, std::move(h), std::move(mw));
  }
  void Put(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Self().Handle("PUT", path, std::move(h), std::move(mw));
  }
  void Patch(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Self().Handle("PATCH", path, std::move(h), std::move(mw));
  }
  void Delete(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Self().Handle("DELETE", path, std::move(h), std::move(mw));
  }
  void Options(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Self().Handle("OPTIONS", path, std::move(h), std::move(mw));
  }
  // GET and HEAD on prefix + "/*filepath", for a file server (files.h).
  void Files(std::string_view prefix, Handler h, std::vector<Middleware> mw = {}) {
    std::string pattern = std::string(prefix);
    while (!pattern.empty() && pattern.back() == '/') pattern.pop_back();
    pattern += "/*";
    pattern += kFilePathParam;
    Self().Handle("GET", pattern, h, mw);
    Self().Handle("HEAD", pattern, std::move(h), std::move(mw));
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

class Router;
namespace internal {
struct RouteTable;
struct RouteGroupNode;
}  // namespace internal

// A handle on a group of routes of one Router: a path prefix and middleware that only the
// group's routes (and those of its sub-groups) run. Copies refer to the same group. Valid while
// its Router lives.
class RouteGroup : public RouteMethods<RouteGroup> {
 public:
  // A sub-group whose prefix is this group's prefix joined with prefix.
  RouteGroup Group(std::string_view prefix) const;
  // Appends middleware run by every route of this group and its sub-groups.
  void Use(Middleware mw) const;
  // Registers method on the group's prefix joined with path.
  void Handle(std::string_view method, std::string_view path, Handler h,
              std::vector<Middleware> mw = {}) const;
  // Gives the route method and path (as registered on this group, before or after this call)
  // the body limit limit in place of the server's.
  void LimitBody(std::string_view method, std::string_view path, BodyLimit limit) const;
  // The full prefix ("/api/v1/devices").
  const std::string& prefix() const;

 private:
  friend class Router;
  RouteGroup(internal::RouteTable* table, internal::RouteGroupNode* node)
      : table_(table), node_(node) {}
  internal::RouteTable* table_;
  internal::RouteGroupNode* node_;
};

class Router : public RouteMethods<Router> {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends middleware run for every request: routed ones and the no-route fallback (not for
  // trailing-slash redirects).
  void Use(Middleware mw);
  // A group whose prefix is prefix.
  RouteGroup Group(std::string_view prefix);
  // Registers method and path outside every group.
  void Handle(std::string_view method, std::string_view path, Handler h,
              std::vector<Middleware> mw = {});

  // RouteGroup::LimitBody for a route registered outside every group.
  void LimitBody(std::string_view method, std::string_view path, BodyLimit limit);
  // The body limit of the route that method and path would be served by, or nullopt when the
  // route has none (or there is no route): the server's own limit applies then.
  std::optional<BodyLimit> BodyLimitFor(std::string_view method, std::string_view path) const;

  // The registrations that failed so far, joined (e.g. `route GET "/a/*x/b": catch-all must be
  // the last segment`); OkStatus when all succeeded. Server::Start refuses a router with errors.
  Status Err() const;

  // The method and full pattern of every route registered so far, in registration order.
  std::vector<std::pair<std::string, std::string>> Routes() const;

  // Sets the handler for requests without a route (run after the global middleware).
  void NoRoute(Handler h);
  // Runs only the no-route handler set with NoRoute (no middleware) and returns true; returns
  // false, leaving the response as it is, when none was set. For handlers that hand a request
  // on to the fallback (a file server's missing file).
  bool ServeNoRouteHandler(ServerRequest& req, ServerResponse& resp) const;

  // Routes one request (see the top of this file).
  void Serve(ServerRequest& req, ServerResponse& resp) const;

 private:
  std::unique_ptr<internal::RouteTable> table_;
};

}  // namespace tamblo::platform::http
