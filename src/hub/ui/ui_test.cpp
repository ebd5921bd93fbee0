/*
 * Tests the dashboard routes at two levels and then the generated file table itself. The fixture
 * class starts a loopback server on the fixture tree and sends it real requests, while the
 * registration tests use small handmade tables and call the router directly, without a socket.
 * Expected bodies are read from the fixture folder at run time, so the compiled table has to be
 * regenerated whenever a fixture file changes.
 */
#include "hub/ui/ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/http/server.h"
#include "platform/http/test_clients.h"

namespace tamblo::ui {

// The table tools/embedtree.py makes of testdata/dist (fixture.gen.cpp).
const platform::http::EmbeddedFiles* FixtureDashboard();

namespace {

namespace http = platform::http;
using http::testing::RawConnection;
using ::testing::HasSubstr;

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, not an error, so a mistyped fixture name only shows up later as a wrong body or length.
std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string FixtureFile(std::string_view name) {
  return ReadBytes(std::filesystem::path(TAMBLO_UI_FIXTURE_DIR) / name);
}

// The fixture dashboard on a loopback server.
class DashboardTest : public ::testing::Test {
 protected:
  // Each step needs the one before it, and the routes are all in place before the server is made
  // from the router. A failed ASSERT here skips the test body, so the tests use server_ without
  // checking it.
  void SetUp() override {
    ASSERT_NE(FixtureDashboard(), nullptr);
    ASSERT_TRUE(RegisterRoutes(&router_, FixtureDashboard()));
    ASSERT_TRUE(router_.Err());
    server_.emplace(router_);
    // Port 0 lets the system pick a free port, which the tests then read from server_->port().
    ASSERT_TRUE(server_->Listen({"127.0.0.1:0"}));
    ASSERT_TRUE(server_->Start());
  }

  http::Router router_;
  // Optional because it can only be built once the routes are registered. Being declared after
  // router_, it is destroyed first.
  std::optional<http::Server> server_;
};

TEST_F(DashboardTest, ServesThePageTheAssetsAndTheRootFiles) {
  const std::string page = FixtureFile("index.html");
  const std::string html = "text/html; charset=utf-8";
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string type;
    std::string body;  // HEAD: the body GET would send, for Content-Length
  };
  // The rows with dot segments pin down that a path is matched as sent, not resolved first:
  // "/assets/../images/logo.png" stays with the assets route and gets a 404 although
  // images/logo.png exists, and "/images/../assets/app-fixture.js" gets the page instead of the
  // script.
  const std::vector<Case> cases = {
      {"GET", "/", 200, html, page},
      {"HEAD", "/", 200, html, page},
      {"GET", "/settings", 200, html, page},
      {"HEAD", "/settings", 200, html, page},
      {"GET", "/cameras/configure", 200, html, page},
      {"GET", "/api/v1/nothing-here", 200, html, page},
      {"DELETE", "/settings", 200, html, page},
      {"POST", "/login", 200, html, page},
      {"GET", "/assets/app-fixture.js", 200, "text/javascript; charset=utf-8",
       FixtureFile("assets/app-fixture.js")},
      {"HEAD", "/assets/style-fixture.css", 200, "text/css; charset=utf-8",
       FixtureFile("assets/style-fixture.css")},
      {"GET", "/assets/empty.txt", 200, "text/plain; charset=utf-8", ""},
      // A missing script or style sheet is a plain 404, never the page.
      {"GET", "/assets/app-missing.js", 404, "", ""},
      {"HEAD", "/assets/style-missing.css", 404, "", ""},
      {"GET", "/assets/", 404, "", ""},
      {"GET", "/assets/%2e%2e/index.html", 404, "", ""},
      {"GET", "/assets/../images/logo.png", 404, "", ""},
      // Files outside /assets come from the no-route handler.
      {"GET", "/images/logo.png", 200, "image/png", FixtureFile("images/logo.png")},
      {"GET", "/images/icon.svg", 200, "image/svg+xml", FixtureFile("images/icon.svg")},
      {"GET", "/images/sub/%C3%BCn%C3%AFcode%20name.svg", 200, "image/svg+xml",
       FixtureFile("images/sub/ünïcode name.svg")},
      {"GET", "/LICENSE", 200, "text/plain; charset=utf-8", FixtureFile("LICENSE")},
      // A folder, a name with ".." and a file under another method: the page.
      {"GET", "/images", 200, html, page},
      {"GET", "/images/", 200, html, page},
      {"GET", "/images/sub", 200, html, page},
      {"GET", "/images/%2e%2e/assets/app-fixture.js", 200, html, page},
      {"GET", "/images/../assets/app-fixture.js", 200, html, page},
      {"DELETE", "/images/logo.png", 200, html, page},
  };
  RawConnection conn(server_->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = conn.Do(c.method, c.target);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    // The rows with an empty type are the 404 ones, whose Content-Type is left unchecked.
    if (!c.type.empty()) {
      EXPECT_EQ(reply->headers.Get("Content-Type"), c.type);
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(reply->body, "");
      // The length has to be that of the GET body although nothing is sent; the missing style
      // sheet has an empty body, so its row expects "0".
      EXPECT_EQ(reply->headers.Get("Content-Length"), std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(reply->body, c.body);
    }
    // Checked on the 404 replies as well as on the files and the page.
    EXPECT_FALSE(reply->headers.Has("Last-Modified"));
  }
}

TEST_F(DashboardTest, AnswersRangeAndConditionalRequestsByTheStandardRules) {
  const std::string logo = FixtureFile("images/logo.png");
  const std::string script = FixtureFile("assets/app-fixture.js");
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    // Empty for the replies that send the whole file, where no Content-Range is expected.
    std::string content_range;
  };
  const std::string script_size = std::to_string(script.size());
  // Both ends of a byte range count, so "bytes=0-7" is eight bytes, and "bytes=-4" means the last
  // four, from size - 4 to size - 1. The script fixture therefore needs at least 8 bytes, and at
  // most 100000 for the 416 row to hold. In the last row the If-Range date has no file time to
  // match, so the range is ignored and the whole script comes back.
  const std::vector<Case> cases = {
      {"/assets/app-fixture.js",
       {{"Range", "bytes=0-7"}},
       206,
       script.substr(0, 8),
       "bytes 0-7/" + script_size},
      {"/assets/app-fixture.js",
       {{"Range", "bytes=-4"}},
       206,
       script.substr(script.size() - 4),
       "bytes " + std::to_string(script.size() - 4) + "-" + std::to_string(script.size() - 1) +
           "/" + script_size},
      {"/images/logo.png",
       {{"Range", "bytes=8-"}},
       206,
       logo.substr(8),
       "bytes 8-" + std::to_string(logo.size() - 1) + "/" + std::to_string(logo.size())},
      {"/assets/app-fixture.js", {{"Range", "bytes=100000-"}}, 416, "", "bytes */" + script_size},
      // The tree has no times and no tags: a conditional request gets the whole file.
      {"/assets/app-fixture.js", {{"If-None-Match", "\"fixture\""}}, 200, script, ""},
      {"/assets/app-fixture.js",
       {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}},
       200,
       script,
       ""},
      {"/images/logo.png", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200, logo, ""},
      {"/assets/app-fixture.js",
       {{"Range", "bytes=0-3"}, {"If-Range", "Fri, 01 Jan 2100 00:00:00 GMT"}},
       200,
       script,
       ""},
  };
  RawConnection conn(server_->port());
  for (const Case& c : cases) {
    // Reads the first header of the row, so a row must list at least one.
    SCOPED_TRACE(c.target + " " + c.headers.front().first);
    auto reply = conn.Do("GET", c.target, c.headers);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    // For a 416 only the status and the headers are compared; the empty body in that row is not
    // used.
    if (c.status != 416) {
      EXPECT_EQ(reply->body, c.body);
    }
    EXPECT_EQ(reply->headers.Get("Content-Range"), c.content_range);
    EXPECT_EQ(reply->headers.Get("Accept-Ranges"), "bytes");
  }
}

TEST(RegisterRoutesTest, RefusesWhatCannotBeServed) {
  // Holds an asset but no page, so that the request at the end of the test could find something if
  // a route had been added too early.
  http::EmbeddedFiles without_index{{"assets/app.js", {"x", {}}}};
  http::Router router;
  struct Case {
    std::string name;
    http::Router* router;
    const http::EmbeddedFiles* dist;
    // Only the start of the message; the cause that follows the colon is not pinned down.
    std::string error;
  } cases[] = {
      {"no router", nullptr, FixtureDashboard(), "router is nil"},
      {"no tree", &router, nullptr, "failed to init embedded UI FS: "},
      {"no index.html", &router, &without_index, "embedded UI missing index.html: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = RegisterRoutes(c.router, c.dist);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.error));
  }
  // A refused tree registers nothing: requests without a route keep the router's 404.
  auto req = http::ServerRequest::Make("GET", "/assets/app.js");
  ASSERT_TRUE(req);
  http::ServerResponse resp;
  router.Serve(*req, resp);
  EXPECT_EQ(resp.status(), 404);
  EXPECT_EQ(resp.body(), "404 page not found");
}

// Without an assets route "/assets/app.js" is just another unknown path and gets the page with
// status 200, where the fixture tree answers a missing asset with 404. The file "app.js" at the
// root is still found by name.
TEST(RegisterRoutesTest, ATreeWithoutAssetsSendsEveryPathThroughTheFallback) {
  http::EmbeddedFiles tree{{"index.html", {"<p>page</p>", {}}}, {"app.js", {"js();", {}}}};
  http::Router router;
  ASSERT_TRUE(RegisterRoutes(&router, &tree));
  for (const auto& [target, body] : std::map<std::string, std::string>{
           {"/app.js", "js();"}, {"/assets/app.js", "<p>page</p>"}, {"/", "<p>page</p>"}}) {
    auto req = http::ServerRequest::Make("GET", target);
    ASSERT_TRUE(req);
    http::ServerResponse resp;
    router.Serve(*req, resp);
    EXPECT_EQ(resp.status(), 200) << target;
    EXPECT_EQ(resp.body(), body) << target;
  }
}

// The generated table holds the fixture tree exactly: every file, byte for byte, and nothing
// else (no folders, no names of its own).
TEST(EmbeddedTreeTest, TheFixtureTreeRoundTripsByteForByte) {
  const http::EmbeddedFiles* table = FixtureDashboard();
  ASSERT_NE(table, nullptr);
  std::map<std::string, std::string> on_disk;
  const std::filesystem::path root(TAMBLO_UI_FIXTURE_DIR);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // The table has entries for files only, so folders are left out of the comparison.
    if (!entry.is_regular_file()) continue;
    // The path relative to the root, written with "/" on any system, has the same form as a table
    // key, such as "images/logo.png".
    on_disk[entry.path().lexically_relative(root).generic_string()] = ReadBytes(entry.path());
  }
  std::map<std::string, std::string> embedded;
  for (const auto& [name, file] : *table) {
    embedded[name] = std::string(file.data);
    // The generated entries carry no type of their own, so the types expected in the route test
    // are worked out when a file is served.
    EXPECT_EQ(file.content_type, "") << name;
  }
  // Comparing whole maps catches a missing file, an extra one and a changed byte alike.
  EXPECT_EQ(embedded, on_disk);
  // Equal maps would also pass if the fixture had lost its empty file; this keeps that case in the
  // test.
  EXPECT_TRUE(embedded.contains("assets/empty.txt"));
  // 270 bytes in all. If the name were absent, operator[] would add an empty entry and the size
  // check would fail with 0.
  EXPECT_EQ(embedded["images/logo.png"].size(), 8u + 256u + 6u);
}

// TAMBLO_UI_HAS_WEB has to agree with whether the build really made a table, since it chooses
// which of the two outcomes is expected.
TEST(EmbeddedTreeTest, ThisBuildCarriesADashboardOnlyWithWebSources) {
  const http::EmbeddedFiles* built_in = BuiltInDashboard();
#ifdef TAMBLO_UI_HAS_WEB
  ASSERT_NE(built_in, nullptr);
  // RegisterRoutes refuses a table without this file, so a built-in one must have it.
  EXPECT_NE(http::FindEmbeddedFile(*built_in, "index.html"), nullptr);
#else
  EXPECT_EQ(built_in, nullptr);
  http::Router router;
  // The null table passes through the one-argument overload and is turned into an error by the
  // other.
  auto st = RegisterRoutes(&router);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("failed to init embedded UI FS"));
#endif
}

}  // namespace
}  // namespace tamblo::ui
