/*
 * Tests the router's matching, registration and middleware, mostly over real connections: a test
 * builds a Router, wraps it in Served, which runs a Server on it, then sends requests through a
 * RawConnection and compares status, headers and body. Handlers and middleware leave their
 * evidence in the reply itself (Echo) or in a shared log (Trace), so an expected string tells both
 * which route ran and what it was given. Routes are added before Served is built, and the Router
 * has to outlive it. The last test does without a server and calls Router::Serve on a request made
 * by hand.
 */
#include "platform/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/server.h"
#include "platform/http/test_clients.h"

namespace tamblo::platform::http {
namespace {

using ::testing::HasSubstr;
using testing::RawConnection;

// Answers with its name and the path parameters: "hub id=42".
Handler Echo(std::string name) {
  // The name is captured by copy, since the handler runs long after Echo has returned. Parameters
  // are written in the order params() yields them, and the expected strings depend on that order,
  // as in "hub-device id=7 device=cam1".
  return [name](ServerRequest& req, ServerResponse& resp) {
    std::string out = name;
    for (const auto& [key, value] : req.params()) out += " " + key + "=" + value;
    resp.Text(200, out);
  };
}

// A router served on 127.0.0.1 for the length of a test.
class Served {
 public:
  // The server keeps a reference to router, not a copy, so router must live longer than this
  // object. Port 0 lets the system pick a free port, which port() then reports. The checks are
  // EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit Served(const Router& router) : server_(router) {
    auto bound = server_.Listen({"127.0.0.1:0"});
    EXPECT_TRUE(bound) << bound.error();
    auto started = server_.Start();
    EXPECT_TRUE(started) << started.error();
  }
  uint16_t port() const { return server_.port(); }

 private:
  // Its destructor stops the server and waits for the connection tasks, so no handler runs once a
  // Served is gone.
  Server server_;
};

// Each test gets a fresh table that mixes plain segments, parameters and catch-alls at the same
// level, so that the order of preference and the stepping back between them can be seen.
class RouterTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Get("/health", Echo("health"));
    auto hubs = router_.Group("/hubs");
    hubs.Get("", Echo("hubs"));
    hubs.Get("/current", Echo("current"));
    hubs.Get("/current/devices", Echo("current-devices"));
    hubs.Get("/:id", Echo("hub"));
    hubs.Get("/:id/devices/:device", Echo("hub-device"));
    hubs.Put("/:id", Echo("put-hub"));
    router_.Get("/a/b/d", Echo("a-b-d"));
    router_.Get("/a/:x/c", Echo("a-x-c"));
    router_.Get("/files/special", Echo("special"));
    router_.Get("/files/*path", Echo("files"));
    router_.Get("/mixed/:id", Echo("mixed-param"));
    router_.Get("/mixed/*rest", Echo("mixed-rest"));
    // The config routes end in a slash and the devices routes below do not, which gives the
    // redirect cases one example in each direction.
    auto config = router_.Group("/api").Group("/v1").Group("/config");
    config.Get("/", Echo("get-config"));
    config.Put("/", Echo("put-config"));
    config.Get("/build-info", Echo("build-info"));
    auto devices = router_.Group("/api/v1/devices");
    devices.Get("", Echo("list-devices"));
    devices.Post("", Echo("add-device"));
    router_.Post("/sync", Echo("sync"));
    // Gives "//double/" a slashless form that does have a route. The 404 expected for it therefore
    // shows that the redirect is withheld, not that there is nothing to redirect to.
    router_.Get("//double", Echo("double"));
    // One slash at each seam, whichever side brings it.
    router_.Group("/slashy/").Get("/x", Echo("slashy"));
    router_.Group("/plain").Group("sub").Get("y", Echo("plain-sub"));
    // Comes last because the table must be complete before a server runs on it.
    served_.emplace(router_);
  }

  Router router_;
  // Declared after router_, so it is destroyed first: the server has stopped before the table it
  // refers to goes away. It is optional because it can only be built at the end of SetUp.
  std::optional<Served> served_;
};

TEST_F(RouterTableTest, MatchesRoutesParamsCatchAllsAndFallsBack) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    // Compared with the Location header when status is 301 or 307, and with the body otherwise.
    std::string body_or_location;
  };
  // Some of the rows need the whole table to be understood. For "/a/b/c" the plain "b" only leads
  // on to "d", so matching steps back to ":x" and gives x=b. "/files/special/x" finds nothing
  // below "special", so the catch-all takes "special/x". "/files//etc/passwd" keeps its empty
  // segment, so the value starts with a slash. "/hubs/a%2Fb" becomes three segments, and no hub
  // route has that shape.
  const std::vector<Case> cases = {
      {"GET", "/health", 200, "health"},
      {"GET", "/hubs", 200, "hubs"},
      // A static segment wins over the parameter at the same level, for exactly its text.
      {"GET", "/hubs/current", 200, "current"},
      {"GET", "/hubs/currentx", 200, "hub id=currentx"},
      {"GET", "/hubs/42", 200, "hub id=42"},
      {"GET", "/hubs/current/devices", 200, "current-devices"},
      {"GET", "/hubs/7/devices/cam1", 200, "hub-device id=7 device=cam1"},
      // "current" leads nowhere for this path, so the parameter is tried.
      {"GET", "/hubs/current/devices/cam1", 200, "hub-device id=current device=cam1"},
      {"PUT", "/hubs/42", 200, "put-hub id=42"},
      // Parameters are decoded; an encoded slash separates segments.
      {"GET", "/hubs/a%20b", 200, "hub id=a b"},
      {"GET", "/hubs/a%2Fb", 404, "404 page not found"},
      {"GET", "/a/b/d", 200, "a-b-d"},
      {"GET", "/a/b/c", 200, "a-x-c x=b"},
      {"GET", "/files/special", 200, "special"},
      {"GET", "/files/special/x", 200, "files path=special/x"},
      {"GET", "/files/a/b.txt", 200, "files path=a/b.txt"},
      {"GET", "/files/", 200, "files path="},
      {"GET", "/files//etc/passwd", 200, "files path=/etc/passwd"},
      // A parameter beats a catch-all; the catch-all takes what the parameter cannot.
      {"GET", "/mixed/1", 200, "mixed-param id=1"},
      {"GET", "/mixed/1/2", 200, "mixed-rest rest=1/2"},
      {"GET", "/mixed/", 200, "mixed-rest rest="},
      {"GET", "/api/v1/config/", 200, "get-config"},
      {"PUT", "/api/v1/config/", 200, "put-config"},
      {"GET", "/api/v1/config/build-info", 200, "build-info"},
      {"GET", "/api/v1/devices", 200, "list-devices"},
      {"POST", "/api/v1/devices", 200, "add-device"},
      // Only the other trailing-slash form has a route: redirect, keeping the query.
      {"GET", "/api/v1/config", 301, "/api/v1/config/"},
      {"PUT", "/api/v1/config", 307, "/api/v1/config/"},
      {"GET", "/api/v1/config?x=1&y=2", 301, "/api/v1/config/?x=1&y=2"},
      {"GET", "/api/v1/devices/", 301, "/api/v1/devices"},
      {"POST", "/api/v1/devices/", 307, "/api/v1/devices"},
      {"GET", "/files", 301, "/files/"},
      {"GET", "/health/", 301, "/health"},
      // The redirect is per method: the other form has no route for DELETE.
      {"DELETE", "/api/v1/config", 404, "404 page not found"},
      // A path with routes for other methods only has no route: 404, not 405.
      {"DELETE", "/sync", 404, "404 page not found"},
      {"GET", "/sync", 404, "404 page not found"},
      {"HEAD", "/health", 404, ""},
      {"GET", "/nothing-here", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
      // Methods are case-sensitive.
      {"get", "/health", 404, "404 page not found"},
      // "//x" must never become a Location: it would name another host.
      {"GET", "//double", 200, "double"},
      {"GET", "/slashy/x", 200, "slashy"},
      {"GET", "/plain/sub/y", 200, "plain-sub"},
      {"GET", "//double/", 404, "404 page not found"},
  };
  RawConnection conn(served_->port());
  ASSERT_TRUE(conn.connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = conn.Do(c.method, c.target);
    // Fatal, since the lines below dereference reply; the EXPECT checks after it let the remaining
    // cases run.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 301 || c.status == 307) {
      EXPECT_EQ(reply->headers.Get("Location"), c.body_or_location);
      // The redirect is expected to carry its target in the header alone, with no text for the
      // client.
      EXPECT_EQ(reply->body, "");
    } else {
      EXPECT_EQ(reply->body, c.body_or_location);
    }
  }
}

TEST(RouterRegistrationTest, RecordsMalformedAndDuplicateRoutes) {
  struct Case {
    std::string method;
    std::string path;
    std::string error;  // empty: the registration succeeds
  };
  const std::vector<Case> cases = {
      {"GET", "/devices/:id", R"(route GET "/devices/:id": registered twice)"},
      // Same shape, other parameter name: the same route.
      {"GET", "/devices/:name", "registered twice"},
      {"GET", "/files/*rest", "registered twice"},
      {"GET", "/a/*rest/b", "catch-all must be the last segment"},
      {"GET", "/a/:", "parameter without a name"},
      {"GET", "/a/*", "catch-all without a name"},
      {"GET", "no-slash", "path must begin with"},
      {"", "/x", "empty method"},
      // Another method on an existing path is a new route.
      {"PUT", "/devices/:id", ""},
      {"GET", "/devices/:id/sub", ""},
  };
  // Each case starts from a new router, because Err keeps every failure so far and an earlier case
  // would show up in a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Router router;
    router.Get("/devices/:id", Echo("x"));
    router.Get("/files/*path", Echo("x"));
    // A Status converts to true when it holds no error, so this makes sure that the two base
    // routes are not the source of an error found below.
    ASSERT_TRUE(router.Err());
    // Handle takes the method as text, which lets a case pass an empty one; the helpers such as
    // Get fix it.
    router.Handle(c.method, c.path, Echo("x"));
    auto err = router.Err();
    using Listed = std::vector<std::pair<std::string, std::string>>;
    Listed listed = {{"GET", "/devices/:id"}, {"GET", "/files/*path"}};
    if (c.error.empty()) {
      EXPECT_TRUE(err) << err.error();
      // Routes lists in order of registration, so the new route is expected after the two base
      // ones.
      listed.emplace_back(c.method, c.path);
    } else {
      ASSERT_FALSE(err);
      EXPECT_THAT(err.error().message(), HasSubstr(c.error));
    }
    // Only the routes that registered are listed, with the pattern as given.
    EXPECT_EQ(router.Routes(), listed);
  }

  Router router;
  // A default-constructed std::function holds nothing to call, and registration is expected to
  // reject it instead of leaving the failure to the first request.
  router.Get("/x", Handler());
  router.Get("/a/*rest/b", Echo("x"));
  auto err = router.Err();
  ASSERT_FALSE(err);
  // Both failures are reported, one per line and in the order they were made: a bad registration
  // does not stop later ones from being checked.
  EXPECT_EQ(err.error().message(),
            "route GET \"/x\": no handler\n"
            "route GET \"/a/*rest/b\": catch-all must be the last segment");
  // A server refuses to start with such a router.
  Server server(router);
  ASSERT_TRUE(server.Listen({"127.0.0.1:0"}));
  auto started = server.Start();
  ASSERT_FALSE(started);
  // Start asks the router for its errors before it does anything else and puts "http server:
  // invalid routes" in front of them, so the message runs straight on into the first "route GET".
  EXPECT_THAT(started.error().message(), HasSubstr("http server: invalid routes: route GET"));
}

// Records the order in which middleware and handlers run.
class Trace {
 public:
  // Writes "name>" on the way in and "<name" on the way out, so the nesting of the chain can be
  // read from the log. The middleware keeps a pointer to this Trace, which must therefore outlive
  // the router and its server.
  Middleware Step(std::string name) {
    return [this, name](ServerRequest&, ServerResponse&, const Next& next) {
      Add(name + ">");
      next();
      Add("<" + name);
    };
  }
  Handler Final(std::string name) {
    return [this, name](ServerRequest&, ServerResponse& resp) {
      Add(name);
      resp.Text(200, name);
    };
  }
  // Locked because steps are added on the server's connection task while the test's own thread
  // calls Take. Each step is followed by a space, which is why the expected strings end in one.
  void Add(const std::string& s) {
    std::lock_guard lock(mu_);
    steps_ += s + " ";
  }
  // Empties the log as it returns it, so that each case sees only the steps of its own request.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(steps_, {});
  }

 private:
  std::mutex mu_;
  std::string steps_;
};

TEST(RouterMiddlewareTest, RunsGlobalGroupAndRouteMiddlewareInOrder) {
  Trace trace;
  Router router;
  router.Use(trace.Step("global1"));
  auto api = router.Group("/api");
  api.Use(trace.Step("api"));
  auto v1 = api.Group("/v1");
  // The braces hold the route's own middleware, which is expected innermost, next to the handler,
  // although it is given before v1 has any.
  v1.Get("/thing", trace.Final("thing"), {trace.Step("route")});
  v1.Use(trace.Step("v1"));  // after the route: still applies to it
  router.Use(trace.Step("global2"));
  router.Get("/outside", trace.Final("outside"));
  router.Get("/redirected/", trace.Final("redirected"));
  router.NoRoute(trace.Final("fallback"));
  Served served(router);
  RawConnection conn(served.port());

  struct Case {
    std::string target;
    int status;
    std::string steps;
  };
  const std::vector<Case> cases = {
      {"/api/v1/thing", 200,
       "global1> global2> api> v1> route> thing <route <v1 <api <global2 <global1 "},
      // Group middleware only runs for the group's routes.
      {"/outside", 200, "global1> global2> outside <global2 <global1 "},
      // The no-route handler runs behind the global chain only.
      {"/api/v1/missing", 200, "global1> global2> fallback <global2 <global1 "},
      // A trailing-slash redirect runs no middleware at all.
      {"/redirected", 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = conn.Do("GET", c.target);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    // The log is complete by now: the server writes a reply that was not flushed only after the
    // handler and the whole chain around it have returned, so even "<global1" was added before the
    // client got its answer.
    EXPECT_EQ(trace.Take(), c.steps);
  }
}

// A key for a request's context: the struct itself tells one value from another, and type names
// what is stored under it.
struct SourceKey {
  using type = std::string;
};

TEST(RouterMiddlewareTest, MiddlewareCanStopTheChainAddHeadersAndPassValues) {
  Router router;
  // Global: a header on every reply that passes the chain, set after the rest has run.
  router.Use([](ServerRequest&, ServerResponse& resp, const Next& next) {
    // The rest of the chain has to run first, since the status is not settled until then.
    // Middleware further in that stops the chain still returns through here, so a refusal gets the
    // header too, with 401.
    next();
    resp.SetHeader("X-Seen-Status", std::to_string(resp.status()));
  });
  router.Use([](ServerRequest&, ServerResponse& resp, const Next& next) {
    // Set before next(), so it is on the response whatever the inner chain decides, including when
    // a group's middleware refuses the request.
    resp.SetHeader("Cache-Control", "no-store");
    next();
  });
  auto guarded = router.Group("/guarded");
  guarded.Use([](ServerRequest& req, ServerResponse& resp, const Next& next) {
    if (req.Header("Authorization") != "Bearer good") {
      resp.JSON(401, {{"error", "Unauthorized"}});
      return;  // the handler must not run
    }
    req.WithValue<SourceKey>("ui");
    next();
    // The count of handler runs, expected to be 1 after the accepted request, is what proves this.
    next();  // a second call does nothing
  });
  int handler_runs = 0;
  guarded.Get("/data", [&](ServerRequest& req, ServerResponse& resp) {
    ++handler_runs;
    // Value returns a pointer to the stored string, null when nothing was stored. The reply "ui"
    // thus shows that the value set by the middleware reached the handler.
    const std::string* source = req.context().Value<SourceKey>();
    resp.Text(200, source ? *source : "none");
  });
  // Only the form with the slash is registered, so that "/open" is answered by a redirect.
  router.Get("/open/", Echo("open"));
  Served served(router);
  RawConnection conn(served.port());

  auto refused = conn.Do("GET", "/guarded/data");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"({"error":"Unauthorized"})");
  EXPECT_EQ(refused->headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(refused->headers.Get("X-Seen-Status"), "401");
  EXPECT_EQ(refused->headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(handler_runs, 0);

  auto accepted = conn.Do("GET", "/guarded/data", {{"Authorization", "Bearer good"}});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->body, "ui");
  EXPECT_EQ(handler_runs, 1);

  // No route matches, yet both global headers are expected: the fallback runs inside the global
  // chain.
  auto missing = conn.Do("GET", "/nowhere");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->headers.Get("X-Seen-Status"), "404");
  EXPECT_EQ(missing->headers.Get("Cache-Control"), "no-store");

  auto redirect = conn.Do("GET", "/open");
  ASSERT_TRUE(redirect) << redirect.error();
  EXPECT_EQ(redirect->status, 301);
  // The global middleware would have set both headers, so their absence shows that the redirect
  // was sent without it.
  EXPECT_FALSE(redirect->headers.Has("Cache-Control"));
  EXPECT_FALSE(redirect->headers.Has("X-Seen-Status"));
}

TEST(RouterServeTest, WorksOnHandBuiltRequestsAndParsesQueries) {
  Router router;
  router.Get("/items/:id", [](ServerRequest& req, ServerResponse& resp) {
    // Find gives null for a key that is not in the query, hence the empty list in its place; for a
    // repeated key it gives all the values, here "1" and "2".
    resp.JSON(200, {{"id", req.Param("id")},
                    {"route", req.route()},
                    {"q", req.Query("q")},
                    {"tags", req.query().Find("tag") ? *req.query().Find("tag")
                                                     : std::vector<std::string>{}}});
  });
  // The query is split before it is decoded, so "a+b%26c" stays one value and becomes "a b&c". The
  // malformed "%zz" in the query does not make the request fail, unlike the one in a path below.
  auto req = ServerRequest::Make("GET", "/items/x%2By?q=a+b%26c&tag=1&tag=2&bad=%zz");
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->path(), "/items/x+y");
  EXPECT_EQ(req->raw_path(), "/items/x%2By");
  ServerResponse resp;
  router.Serve(*req, resp);
  EXPECT_EQ(resp.status(), 200);
  EXPECT_EQ(resp.body(), R"({"id":"x+y","route":"/items/:id","q":"a b\u0026c","tags":["1","2"]})");

  EXPECT_FALSE(ServerRequest::Make("GET", "/bad%zzpath"));
  // A target in absolute form, as sent to proxies, is reduced to its path and query; scheme, host
  // and port do not take part in routing.
  auto absolute = ServerRequest::Make("GET", "http://127.0.0.1:8080/items/7?q=1");
  ASSERT_TRUE(absolute) << absolute.error();
  EXPECT_EQ(absolute->path(), "/items/7");
  EXPECT_EQ(absolute->raw_query(), "q=1");
}

}  // namespace
}  // namespace tamblo::platform::http
