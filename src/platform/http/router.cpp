/*
 * Registers routes in a tree keyed by path segment and serves requests by walking it. Groups and
 * the router both register through RouteTable::Add, and a refused registration is kept for Err
 * instead of being returned. Serve looks the path up, fills the request's parameters and runs
 * global, group and route middleware around the handler; without a match it tries a trailing-slash
 * redirect, then the no-route handler. The table is changed and read without a lock, so
 * registration must be finished before requests are served from several threads.
 */
#include "platform/http/router.h"

#include <deque>
#include <map>
#include <optional>

#include "base/text.h"
#include "platform/url/url.h"

namespace tamblo::platform::http {

namespace internal {
// The prefix is already joined with those of the parents, so the parent link serves only to
// collect middleware. That list is read on each request.
struct RouteGroupNode {
  std::string prefix;
  const RouteGroupNode* parent = nullptr;
  std::vector<Middleware> middleware;
};
}  // namespace internal

namespace {

struct Route {
  std::string method;
  std::string pattern;
  // Names live here and not in the tree, so routes that share a parameter node may each name it
  // differently.
  std::vector<std::string> param_names;  // in path order, the catch-all last
  // Followed up to the root at serving time to find the groups' middleware.
  const internal::RouteGroupNode* group = nullptr;
  std::vector<Middleware> middleware;
  Handler handler;
  std::optional<BodyLimit> body_limit;
};

// One level of the path tree. Routes hang on the node their last segment leads to, by method.
struct TreeNode {
  // The transparent comparator lets a string_view segment be looked up without building a string.
  std::map<std::string, std::unique_ptr<TreeNode>, std::less<>> statics;
  std::unique_ptr<TreeNode> param;
  // Has routes but no children, since Add accepts a catch-all only as the last segment.
  std::unique_ptr<TreeNode> catch_all;
  std::map<std::string, const Route*, std::less<>> routes;
};

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. The path starts with "/".
std::vector<std::string_view> SplitPath(std::string_view path) {
  // The views point into the caller's path, which must outlive them.
  std::vector<std::string_view> segs;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// The prefix joined with path: "/" as path keeps a trailing slash, an empty path adds nothing.
// At the seam one slash is kept, so "/api/" + "/v1" and "/api" + "v1" both give "/api/v1".
std::string JoinPaths(std::string_view prefix, std::string_view path) {
  if (path.empty()) return prefix.empty() ? "/" : std::string(prefix);
  // The path is returned as it is, so "v1" on the router itself stays without a leading slash and
  // Add refuses it.
  if (prefix.empty()) return std::string(path);
  std::string out(prefix);
  if (out.ends_with('/') && path.starts_with('/')) {
    path.remove_prefix(1);
  } else if (!out.ends_with('/') && !path.starts_with('/')) {
    out += '/';
  }
  out += path;
  return out;
}

// The values are views into the path given to Lookup, so that path must stay alive while they are
// used.
struct Match {
  const Route* route = nullptr;
  std::vector<std::string_view> values;  // parameter values in path order
  std::string rest;                      // the catch-all value, when the route has one
};

// Tries the static child, then the parameter, then the catch-all, and backs out of a branch that
// fails deeper down. The method is part of the match: with GET /users/me and DELETE /users/:id, a
// DELETE of /users/me fails in the static branch and then matches with id "me".
bool MatchNode(const TreeNode& node, const std::vector<std::string_view>& segs, size_t i,
               std::string_view method, Match& m) {
  if (i == segs.size()) {
    auto it = node.routes.find(method);
    if (it == node.routes.end()) return false;
    m.route = it->second;
    return true;
  }
  std::string_view seg = segs[i];
  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    if (MatchNode(*it->second, segs, i + 1, method, m)) return true;
  }
  // An empty segment is no parameter value, so "/users/" does not match "/users/:id".
  if (node.param && !seg.empty()) {
    m.values.push_back(seg);
    if (MatchNode(*node.param, segs, i + 1, method, m)) return true;
    // Takes back the value of the failed branch; otherwise a catch-all found later would see
    // values shifted against its parameter names.
    m.values.pop_back();
  }
  if (node.catch_all) {
    auto it = node.catch_all->routes.find(method);
    if (it != node.catch_all->routes.end()) {
      m.route = it->second;
      m.rest.clear();
      for (size_t j = i; j < segs.size(); ++j) {
        if (j > i) m.rest += '/';
        m.rest.append(segs[j]);
      }
      return true;
    }
  }
  return false;
}

// Runs middleware[i..] and then the handler.
class Chain {
 public:
  Chain(std::vector<const Middleware*> middleware, const Handler* handler, ServerRequest& req,
        ServerResponse& resp)
      : middleware_(std::move(middleware)), handler_(handler), req_(req), resp_(resp) {}

  void Run(size_t i) {
    // Past the last middleware comes the handler; a null or empty one is skipped.
    if (i == middleware_.size()) {
      if (handler_ != nullptr && *handler_) (*handler_)(req_, resp_);
      return;
    }
    bool called = false;
    // Captures this call's local flag by reference, so a middleware must call next before it
    // returns and must not keep it. One that never calls next ends the chain there, and the
    // handler does not run.
    Next next = [this, i, &called] {
      // A second call does nothing, so the rest of the chain runs at most once.
      if (called) return;
      called = true;
      Run(i + 1);
    };
    (*middleware_[i])(req_, resp_, next);
  }

 private:
  std::vector<const Middleware*> middleware_;
  const Handler* handler_;
  ServerRequest& req_;
  ServerResponse& resp_;
};

void DefaultNoRoute(ServerRequest&, ServerResponse& resp) { resp.Text(404, "404 page not found"); }

}  // namespace

namespace internal {
struct RouteTable {
  std::deque<RouteGroupNode> groups;  // deque: stable addresses
  // Tree nodes point at these elements, and appending to a deque leaves them where they are.
  std::deque<Route> routes;
  TreeNode root;
  std::vector<Middleware> global;
  Handler no_route;
  std::vector<Error> registration_errors;

  // The first group made is the root, which the Router constructor creates and the router's own
  // methods reach as groups.front().
  RouteGroupNode* NewGroup(std::string prefix, const RouteGroupNode* parent) {
    groups.push_back(RouteGroupNode{.prefix = std::move(prefix), .parent = parent});
    return &groups.back();
  }

  // Walks the pattern, making tree nodes as needed, and stores the route only once every check has
  // passed. Nodes made before a refusal stay, but they hold no route and so match nothing.
  Status Add(std::string_view method, std::string pattern, const RouteGroupNode* group,
             std::vector<Middleware> mw, Handler h) {
    auto fail = [&](std::string_view why) {
      return errors::Errorf("route {} {}: {}", method, text::Quote(pattern), why);
    };
    if (method.empty()) return fail("empty method");
    if (!pattern.starts_with('/')) return fail("path must begin with \"/\"");
    if (!h) return fail("no handler");
    // The segments are views into pattern, which is why pattern is moved only after the loop, and
    // the names are copied.
    auto segs = SplitPath(pattern);
    std::vector<std::string> names;
    TreeNode* node = &root;
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string_view seg = segs[i];
      if (seg.starts_with(':')) {
        if (seg.size() == 1) return fail("parameter without a name");
        names.emplace_back(seg.substr(1));
        if (!node->param) node->param = std::make_unique<TreeNode>();
        node = node->param.get();
      } else if (seg.starts_with('*')) {
        if (seg.size() == 1) return fail("catch-all without a name");
        if (i + 1 != segs.size()) return fail("catch-all must be the last segment");
        names.emplace_back(seg.substr(1));
        if (!node->catch_all) node->catch_all = std::make_unique<TreeNode>();
        node = node->catch_all.get();
      } else {
        auto it = node->statics.find(seg);
        if (it == node->statics.end()) {
          it = node->statics.emplace(std::string(seg), std::make_unique<TreeNode>()).first;
        }
        node = it->second.get();
      }
    }
    // Compares positions in the tree, not pattern text: GET "/a/:id" and GET "/a/:name" end on the
    // same node, so the second is refused.
    if (node->routes.contains(method)) return fail("registered twice");
    routes.push_back(Route{.method = std::string(method),
                           .pattern = std::move(pattern),
                           .param_names = std::move(names),
                           .group = group,
                           .middleware = std::move(mw),
                           .handler = std::move(h)});
    // Must follow the push, so that the pointer is to the stored route and not to a temporary.
    node->routes.emplace(routes.back().method, &routes.back());
    return OkStatus();
  }

  Status SetBodyLimit(std::string_view method, const std::string& pattern, BodyLimit limit) {
    for (Route& route : routes) {
      // Matches the pattern's text, parameter names included, so a limit for "/u/:name" does not
      // find a route registered as "/u/:id". A later limit replaces an earlier one.
      if (route.method == method && route.pattern == pattern) {
        route.body_limit = std::move(limit);
        return OkStatus();
      }
    }
    return errors::Errorf("route {} {}: body limit for a route that is not registered", method,
                          text::Quote(pattern));
  }

  std::optional<Match> Lookup(std::string_view method, std::string_view path) const {
    // SplitPath drops the first byte without looking at it, so an empty path or one without a
    // leading slash must stop here.
    if (!path.starts_with('/')) return std::nullopt;
    Match m;
    if (!MatchNode(root, SplitPath(path), 0, method, m)) return std::nullopt;
    return m;
  }
};
}  // namespace internal

RouteGroup RouteGroup::Group(std::string_view prefix) const {
  return RouteGroup(table_, table_->NewGroup(JoinPaths(node_->prefix, prefix), node_));
}

// Also applies to routes this group already registered, because the list is read when a request is
// served.
void RouteGroup::Use(Middleware mw) const { node_->middleware.push_back(std::move(mw)); }

void RouteGroup::Handle(std::string_view method, std::string_view path, Handler h,
                        std::vector<Middleware> mw) const {
  Status added =
      table_->Add(method, JoinPaths(node_->prefix, path), node_, std::move(mw), std::move(h));
  // The caller gets no result; the failure shows up only through Router::Err.
  if (!added) table_->registration_errors.push_back(added.error());
}

// Must come after Handle and be given the same method and path on the same prefix, since the
// joined pattern is looked up among the registered routes.
void RouteGroup::LimitBody(std::string_view method, std::string_view path, BodyLimit limit) const {
  Status set = table_->SetBodyLimit(method, JoinPaths(node_->prefix, path), std::move(limit));
  if (!set) table_->registration_errors.push_back(set.error());
}

const std::string& RouteGroup::prefix() const { return node_->prefix; }

Router::Router() : table_(std::make_unique<internal::RouteTable>()) {
  table_->NewGroup("", nullptr);  // the root: routes registered on the router itself
}
// Defined here, where RouteTable is a complete type, as destroying the unique_ptr requires. Moving
// a router hands over the table without changing its address.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Global middleware runs ahead of all group and route middleware, and also around the no-route
// handler.
void Router::Use(Middleware mw) { table_->global.push_back(std::move(mw)); }

RouteGroup Router::Group(std::string_view prefix) {
  return RouteGroup(table_.get(), &table_->groups.front()).Group(prefix);
}

void Router::Handle(std::string_view method, std::string_view path, Handler h,
                    std::vector<Middleware> mw) {
  RouteGroup(table_.get(), &table_->groups.front())
      .Handle(method, path, std::move(h), std::move(mw));
}

void Router::LimitBody(std::string_view method, std::string_view path, BodyLimit limit) {
  RouteGroup(table_.get(), &table_->groups.front()).LimitBody(method, path, std::move(limit));
}

// Uses the same lookup as Serve, so the limit is that of the route that would match. No match and
// a route without a limit both give nullopt.
std::optional<BodyLimit> Router::BodyLimitFor(std::string_view method,
                                              std::string_view path) const {
  auto m = table_->Lookup(method, path);
  if (!m) return std::nullopt;
  return m->route->body_limit;
}

Status Router::Err() const { return errors::Join(table_->registration_errors); }

// Lists the routes in registration order; refused ones were never stored and do not appear.
std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(table_->routes.size());
  for (const auto& route : table_->routes) out.emplace_back(route.method, route.pattern);
  return out;
}

void Router::NoRoute(Handler h) { table_->no_route = std::move(h); }

// Calls the handler directly, without the global middleware that Serve would run. When none is set
// it returns false and leaves the response alone.
bool Router::ServeNoRouteHandler(ServerRequest& req, ServerResponse& resp) const {
  if (!table_->no_route) return false;
  table_->no_route(req, resp);
  return true;
}

void Router::Serve(ServerRequest& req, ServerResponse& resp) const {
  // Holds pointers into the table, so the middleware must not be changed while a request runs.
  std::vector<const Middleware*> chain;
  for (const auto& mw : table_->global) chain.push_back(&mw);

  if (auto m = table_->Lookup(req.method(), req.path())) {
    const Route& route = *m->route;
    req.params_.clear();
    for (size_t i = 0; i < route.param_names.size(); ++i) {
      std::string value = i < m->values.size() ? std::string(m->values[i]) : m->rest;
      req.params_.emplace_back(route.param_names[i], std::move(value));
    }
    req.route_ = route.pattern;
    std::vector<const internal::RouteGroupNode*> groups;
    // Collected from the innermost group outwards, then walked in reverse so that outer groups
    // wrap inner ones.
    for (const auto* g = route.group; g != nullptr; g = g->parent) groups.push_back(g);
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      for (const auto& mw : (*it)->middleware) chain.push_back(&mw);
    }
    for (const auto& mw : route.middleware) chain.push_back(&mw);
    Chain(std::move(chain), &route.handler, req, resp).Run(0);
    return;
  }

  // The same path with the trailing slash toggled. A path beginning with "//" is never
  // redirected: as a Location it would name another host.
  const std::string& raw = req.raw_path();
  // The size check leaves out "/", which would become an empty path.
  if (raw.size() > 1 && raw.starts_with('/') && !raw.starts_with("//")) {
    std::string toggled = raw.ends_with('/') ? raw.substr(0, raw.size() - 1) : raw + "/";
    // The slash is toggled on the raw path so that the Location keeps its escapes; the decoded
    // form serves only for the lookup. A path that cannot be decoded goes on to the no-route
    // handler.
    auto decoded = url::PathUnescape(toggled);
    if (decoded && table_->Lookup(req.method(), *decoded)) {
      std::string location = toggled;
      if (!req.raw_query().empty()) location += "?" + req.raw_query();
      // 307 makes the client repeat the method and body, whereas after a 301 many clients turn a
      // POST into a GET. No middleware runs for this answer.
      resp.Redirect(req.method() == "GET" ? 301 : 307, location);
      return;
    }
  }

  // Static because the chain keeps only a pointer to the handler.
  static const Handler kDefaultNoRoute = DefaultNoRoute;
  const Handler* fallback = table_->no_route ? &table_->no_route : &kDefaultNoRoute;
  Chain(std::move(chain), fallback, req, resp).Run(0);
}

}  // namespace tamblo::platform::http
