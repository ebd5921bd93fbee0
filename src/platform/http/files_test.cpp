/*
 * Checks how files are turned into replies, from single helper functions up to whole requests.
 * Media types, extensions, dates and embedded names are tested by direct calls, while the folder
 * and tree handlers are mostly reached over a loopback connection, so that target decoding,
 * routing and header writing take part. Each of those tests registers its routes first, starts a
 * server on the router and then runs a table of targets with the expected status, headers and
 * body. Files planted beside the served folder hold recognisable text, which makes an escape from
 * the folder visible in a reply.
 */
#include "platform/http/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/http/internal.h"
#include "platform/http/server.h"
#include "platform/http/test_clients.h"
#include "testing/testing.h"

namespace tamblo::platform::http {
namespace {

using ::testing::HasSubstr;
using testing::RawConnection;
using namespace std::string_literals;

// Runs a server for as long as the object lives. Declare it after the router it is given, because
// C++ destroys in reverse order and the server is then gone before the router.
class Served {
 public:
  explicit Served(const Router& router) : server_(router) {
    // Port 0 lets the system pick a free port, so a client has to ask port() for the real one.
    // Googletest's ASSERT macros cannot be used in a constructor, so a failure here is recorded
    // and the test carries on.
    EXPECT_TRUE(server_.Listen({"127.0.0.1:0"}));
    EXPECT_TRUE(server_.Start());
  }
  uint16_t port() const { return server_.port(); }

 private:
  Server server_;
};

TEST(ContentTypeTest, ByExtensionAndByContent) {
  EXPECT_EQ(ContentTypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(ContentTypeByExtension(".unknown"), "");
  EXPECT_EQ(ContentTypeByExtension(""), "");
  struct ExtCase {
    std::string name;
    std::string ext;
  };
  // Only a dot after the last slash counts, so the one in "dir.d/README" gives no extension, while
  // a leading dot makes the whole of ".hidden" the extension.
  for (const auto& c : std::vector<ExtCase>{{"a/b.min.js", ".js"},
                                            {"archive.tar.gz", ".gz"},
                                            {"dir.d/README", ""},
                                            {"noext", ""},
                                            {".hidden", ".hidden"}}) {
    EXPECT_EQ(Extension(c.name), c.ext) << c.name;
  }
  struct SniffCase {
    std::string data;
    std::string type;
  };
  // Blanks before the markup do not hide HTML, control bytes turn otherwise readable text into
  // binary, and empty data counts as text.
  for (const auto& c :
       std::vector<SniffCase>{{"\x89PNG\r\n\x1a\n...."s, "image/png"},
                              {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
                              {"  <!doctype html><html>", "text/html; charset=utf-8"},
                              {"<p>hi</p>", "text/html; charset=utf-8"},
                              {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
                              {"plain words\n", "text/plain; charset=utf-8"},
                              {"bin\x01\x02"s, "application/octet-stream"},
                              {"", "text/plain; charset=utf-8"}}) {
    EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
  }
}

TEST(HttpDateTest, FormatsAndParsesImfFixdate) {
  // Seconds since the Unix epoch for the date below, so formatting and parsing are both checked
  // against a fixed value and not just against each other.
  Time t = Time(std::chrono::seconds(784111777));
  EXPECT_EQ(internal::FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(internal::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  // The older form with a full weekday and a two-digit year is refused, as is an unknown month
  // name; both give nullopt, not a guessed time.
  EXPECT_EQ(internal::ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(internal::ParseHTTPDate("Sun, 06 Foo 1994 08:49:37 GMT"), std::nullopt);
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The served folder sits one level below the temporary directory, which leaves room for real
    // files just outside it. Without them, a path that escaped would still end in 404 and the test
    // would prove nothing.
    root_ = dir_.path() / "root";
    std::filesystem::create_directories(root_ / "sub");
    tamblo::testing::WriteFile(root_ / "a.txt", "0123456789");
    tamblo::testing::WriteFile(root_ / "sub" / "b.json", "{}");
    tamblo::testing::WriteFile(root_ / "photo.PNG", "\x89PNG\r\n\x1a\nimage-bytes"s);
    tamblo::testing::WriteFile(root_ / "blob", "<html><body>x</body></html>");
    tamblo::testing::WriteFile(dir_.path() / "secret.txt", "top secret");
    std::filesystem::create_directories(dir_.path() / "etc");
    tamblo::testing::WriteFile(dir_.path() / "etc" / "passwd", "root:x:0:0");

    router_.Files("/static", FileServer(root_));
    router_.Files("/fallback",
                  FileServer(root_, {.not_found = [](ServerRequest& req, ServerResponse& resp) {
                               // Writes a body without setting a status or type, so the reply
                               // shows the 404 that was set beforehand and carries no
                               // "Content-Type". The path is printed decoded, which is why
                               // "%2e%2e" comes back as "..".
                               resp.Write("fallback after " + std::to_string(resp.status()) +
                                          " for " + req.path());
                             }}));
    served_.emplace(router_);
  }

  tamblo::testing::TempDir dir_;
  std::filesystem::path root_;
  Router router_;
  // Optional because the server is built only at the end of SetUp, once files and routes exist.
  // Being the last member, it is destroyed before the router and the temporary directory.
  std::optional<Served> served_;
};

TEST_F(FileServerTest, ServesFilesWithTypesAndRefusesEverythingElse) {
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  // An empty type stands for a missing header. "./sub//b.json" loses its "." and empty segments
  // and becomes "sub/b.json", but "sub/../a.txt" is 404 although it would resolve to a file inside
  // the folder: ".." is refused, never resolved. The absolute paths matter because joining one
  // onto a std::filesystem::path replaces the left side, so "/etc/passwd" would otherwise name the
  // system's own file.
  const std::vector<Case> cases = {
      {"/static/a.txt", 200, "text/plain; charset=utf-8", "0123456789"},
      {"/static/sub/b.json", 200, "application/json", "{}"},
      {"/static/./sub//b.json", 200, "application/json", "{}"},
      {"/static/photo.PNG", 200, "image/png", "\x89PNG\r\n\x1a\nimage-bytes"s},
      {"/static/blob", 200, "text/html; charset=utf-8", "<html><body>x</body></html>"},
      {"/static/missing.txt", 404, "", ""},
      // Folders are not listed.
      {"/static/", 404, "", ""},
      {"/static/sub", 404, "", ""},
      {"/static/sub/", 404, "", ""},
      // Nothing outside the folder, however the path is spelled.
      {"/static/../secret.txt", 404, "", ""},
      {"/static/%2e%2e/secret.txt", 404, "", ""},
      {"/static/%2E%2E%2Fsecret.txt", 404, "", ""},
      {"/static/..%2fsecret.txt", 404, "", ""},
      {"/static/sub/../../secret.txt", 404, "", ""},
      {"/static/sub/%2e%2e/%2e%2e/secret.txt", 404, "", ""},
      {"/static/sub/../a.txt", 404, "", ""},
      {"/static/a.txt%00.png", 404, "", ""},
      // An absolute path stays below the folder: root/etc/passwd does not exist.
      {"/static//etc/passwd", 404, "", ""},
      {"/static/%2Fetc%2Fpasswd", 404, "", ""},
      {"/static/" + (dir_.path() / "secret.txt").string(), 404, "", ""},
      // A missing file hands over to the not-found handler with 404 set.
      {"/fallback/nope", 404, "", "fallback after 404 for /fallback/nope"},
      {"/fallback/%2e%2e/secret.txt", 404, "", "fallback after 404 for /fallback/../secret.txt"},
      {"/fallback/a.txt", 200, "text/plain; charset=utf-8", "0123456789"},
  };
  RawConnection conn(served_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = conn.Do("GET", c.target);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->headers.Get("Content-Type"), c.type);
    EXPECT_EQ(reply->body, c.body);
    // Checked for every case, so planted text is caught even if an expected body in the table is
    // edited by mistake.
    EXPECT_THAT(reply->body, ::testing::Not(HasSubstr("top secret")));
    EXPECT_THAT(reply->body, ::testing::Not(HasSubstr("root:x")));
  }
}

TEST_F(FileServerTest, HeadRangesAndConditionalRequests) {
  RawConnection conn(served_->port());
  auto full = conn.Do("GET", "/static/a.txt");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->headers.Get("Accept-Ranges"), "bytes");
  // The server's own date is kept and sent back below. HTTP dates hold whole seconds, so the 304
  // case also requires that a fraction of a second in the file's time does not make it look newer.
  std::string modified(full->headers.Get("Last-Modified"));
  ASSERT_FALSE(modified.empty());

  auto head = conn.Do("HEAD", "/static/a.txt");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "10");
  EXPECT_EQ(head->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head->body, "");

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string content_range;
    std::string body;
  };
  // The file has 10 bytes, at positions 0 to 9. "-2" starts at 10 - 2 = 8, "5-100" is cut to end
  // at 9, and "10-" begins just past the end, so it gets 416 with only the size. A reversed range
  // or an unknown unit is ignored, not rejected.
  const std::vector<Case> cases = {
      {{{"Range", "bytes=0-3"}}, 206, "bytes 0-3/10", "0123"},
      {{{"Range", "bytes=7-"}}, 206, "bytes 7-9/10", "789"},
      {{{"Range", "bytes=-2"}}, 206, "bytes 8-9/10", "89"},
      {{{"Range", "bytes=5-100"}}, 206, "bytes 5-9/10", "56789"},
      {{{"Range", "bytes=10-"}}, 416, "bytes */10", "requested range not satisfiable"},
      // Several ranges, or a malformed header: the whole file.
      {{{"Range", "bytes=0-1,4-5"}}, 200, "", "0123456789"},
      {{{"Range", "bytes=5-2"}}, 200, "", "0123456789"},
      {{{"Range", "items=0-1"}}, 200, "", "0123456789"},
      {{{"If-Modified-Since", modified}}, 304, "", ""},
      {{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200, "", "0123456789"},
      // If-Range with the current date keeps the range; an old date gets the whole file.
      {{{"Range", "bytes=0-0"}, {"If-Range", modified}}, 206, "bytes 0-0/10", "0"},
      {{{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       "",
       "0123456789"},
  };
  for (const auto& c : cases) {
    // Reads the first header, so a case must have at least one.
    SCOPED_TRACE(c.headers[0].first + ": " + c.headers[0].second);
    auto reply = conn.Do("GET", "/static/a.txt", c.headers);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->headers.Get("Content-Range"), c.content_range);
    EXPECT_EQ(reply->body, c.body);
  }
}

TEST(ServeFileTest, RefusesWhatIsNoRegularFile) {
  tamblo::testing::TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, so a regression here may
  // show up as a hanging test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  auto req = ServerRequest::Make("GET", "/");
  ASSERT_TRUE(req);
  // Joining the empty name leaves the path of the directory itself, which covers folders.
  for (const auto& name : {"fifo", "missing", ""}) {
    ServerResponse resp;
    EXPECT_FALSE(ServeFile(*req, resp, dir.path() / name)) << name;
    // A new response starts with status 200 and no headers. Finding both unchanged shows that the
    // caller can still send a reply of its own.
    EXPECT_EQ(resp.status(), 200);
    EXPECT_TRUE(resp.headers().empty());
  }
}

const EmbeddedFiles& Dashboard() {
  // Static, because the entries are views that must stay valid while routers serve them. A view
  // made from a literal ends at its first NUL, so data containing one would need an explicit
  // length. An empty second field leaves the type to the extension or, as for "robots", to the
  // content; the type given for "data.bin" wins over both.
  static const EmbeddedFiles files = {
      {"index.html", {"<!doctype html><title>Dash</title>", ""}},
      {"assets/app-1234.js", {"console.log(1)", ""}},
      {"assets/style.css", {"body{}", ""}},
      {"images/logo.svg", {"<svg/>", ""}},
      {"data.bin", {"\x01\x02", "application/x-custom"}},
      {"robots", {"User-agent: *", ""}},
  };
  return files;
}

TEST(EmbeddedFilesTest, ServesTheTreeAndFallsBackToTheIndexPage) {
  Router router;
  router.Files("/assets", EmbeddedFileServer(Dashboard(), "assets",
                                             {.not_found = [&router](auto& req, auto& resp) {
                                               // The router is captured by reference and used only
                                               // when a request arrives, so the no-route handler
                                               // may be registered further down. For
                                               // "/assets/app-0000.js" the status is 404 on entry,
                                               // then the fallback finds no such file either and
                                               // sends the index page with 200.
                                               router.ServeNoRouteHandler(req, resp);
                                             }}));
  router.Get("/", SinglePageApp(Dashboard()));
  router.NoRoute(SinglePageApp(Dashboard()));
  Served served(router);

  const std::string page = "<!doctype html><title>Dash</title>";
  const std::string html = "text/html; charset=utf-8";
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  // Removing one slash from "//data.bin" leaves "/data.bin", which is no clean name, so the page
  // is sent and not the file. "/images" is only a prefix of a key, and POST gets the page even
  // where a file exists.
  const std::vector<Case> cases = {
      {"GET", "/", 200, html, page},
      {"GET", "/settings", 200, html, page},
      {"GET", "/cameras/configure", 200, html, page},
      {"DELETE", "/settings", 200, html, page},
      {"POST", "/images/logo.svg", 200, html, page},
      {"GET", "/assets/app-1234.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"GET", "/assets/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"GET", "/images/logo.svg", 200, "image/svg+xml", "<svg/>"},
      {"GET", "/data.bin", 200, "application/x-custom", "\x01\x02"},
      {"GET", "/robots", 200, "text/plain; charset=utf-8", "User-agent: *"},
      // A missing asset goes through the no-route handler: the page, not a 404.
      {"GET", "/assets/app-0000.js", 200, html, page},
      {"GET", "/assets/", 200, html, page},
      // Names that are no clean path never leave the tree.
      {"GET", "/images/%2e%2e/data.bin", 200, html, page},
      {"GET", "/assets/../data.bin", 200, html, page},
      {"GET", "//data.bin", 200, html, page},
      {"GET", "/images/", 200, html, page},
      {"GET", "/images", 200, html, page},
  };
  RawConnection conn(served.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = conn.Do(c.method, c.target);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->headers.Get("Content-Type"), c.type);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_FALSE(reply->headers.Has("Last-Modified"));
  }

  auto head = conn.Do("HEAD", "/assets/style.css");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(head->headers.Get("Content-Length"), "6");
  EXPECT_EQ(head->body, "");
  // Goes through the no-route handler, so ranges work there too: positions 1 to 3 of "<svg/>" are
  // "svg".
  auto range = conn.Do("GET", "/images/logo.svg", {{"Range", "bytes=1-3"}});
  ASSERT_TRUE(range) << range.error();
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "svg");
}

TEST(EmbeddedFilesTest, WithoutAnIndexPageAnswers404) {
  EmbeddedFiles empty;
  Router router;
  router.NoRoute(SinglePageApp(empty, {.missing_index_text = "UI not available"}));
  auto req = ServerRequest::Make("GET", "/anything");
  ASSERT_TRUE(req);
  ServerResponse resp;
  // Calls the router directly; no connection is needed to see the status, body and type.
  router.Serve(*req, resp);
  EXPECT_EQ(resp.status(), 404);
  EXPECT_EQ(resp.body(), "UI not available");
  EXPECT_EQ(resp.headers().Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(EmbeddedFilesTest, FindAcceptsOnlyCleanRelativeNames) {
  // "a/../b" is deliberately a key of the map. A plain lookup would find it, so nullptr proves
  // that the name itself is checked.
  EmbeddedFiles files = {{"a/b.txt", {"x", ""}}, {"a/../b", {"y", ""}}};
  EXPECT_NE(FindEmbeddedFile(files, "a/b.txt"), nullptr);
  for (const auto& name :
       {"", "/a/b.txt", "a//b.txt", "./a/b.txt", "a/./b.txt", "a/b.txt/", "a/../b", "a"}) {
    EXPECT_EQ(FindEmbeddedFile(files, name), nullptr) << name;
  }
}

}  // namespace
}  // namespace tamblo::platform::http
