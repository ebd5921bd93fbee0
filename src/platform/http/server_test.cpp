#include "platform/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>

#include "platform/http/router.h"
#include "platform/http/test_clients.h"
#include "platform/http/websocket.h"
#include "platform/httpclient/client.h"
#include "testing/testing.h"

namespace tamblo::platform::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RawConnection;
using namespace std::chrono_literals;

// A one-shot gate between a test and a handler.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::chrono::milliseconds ElapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// Starts server on an ephemeral port of 127.0.0.1.
void StartOnLoopback(Server& server) {
  auto bound = server.Listen({"127.0.0.1:0"});
  ASSERT_TRUE(bound) << bound.error();
  ASSERT_TRUE(server.Start());
}

TEST(ServerListenTest, TriesAddressesInOrderAndReportsEachFailure) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::acceptor busy(ioc, {net::ip::make_address("127.0.0.1"), 0});
  std::string busy_address = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());

  Server server([](ServerRequest&, ServerResponse& resp) { resp.Text(200, "ok"); });
  std::vector<std::string> failed;
  std::vector<std::string> messages;
  auto bound = server.Listen({busy_address, "example.invalid:80", "127.0.0.1:x", "127.0.0.1:0"},
                             [&](const std::string& address, const Error& err) {
                               failed.push_back(address);
                               messages.push_back(err.message());
                             });
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(bound->address, "127.0.0.1:0");
  EXPECT_EQ(bound->host, "127.0.0.1");
  EXPECT_NE(bound->port, 0);
  EXPECT_EQ(server.port(), bound->port);
  EXPECT_THAT(failed, ElementsAre(busy_address, "example.invalid:80", "127.0.0.1:x"));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "listen tcp " + busy_address + ": bind: address already in use");
  EXPECT_THAT(messages[1], HasSubstr("host must be an IP address or localhost"));
  EXPECT_THAT(messages[2], HasSubstr("invalid port"));

  Server second([](ServerRequest&, ServerResponse&) {});
  auto none = second.Listen({busy_address});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "listen tcp " + busy_address + ": bind: address already in use");
  EXPECT_FALSE(second.Start());
}

TEST(ServerTest, ServesSeveralRequestsOnOneConnectionAndPipelined) {
  std::atomic<int> served{0};
  Server server([&](ServerRequest& req, ServerResponse& resp) {
    ++served;
    resp.Text(200, req.method() + " " + req.target() + " from " + req.remote_address() +
                       " body=" + req.body());
  });
  StartOnLoopback(server);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.connected());

  auto first = conn.Do("POST", "/one", {}, "abc");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 200);
  EXPECT_THAT(first->body, HasSubstr("POST /one from 127.0.0.1:"));
  EXPECT_THAT(first->body, HasSubstr("body=abc"));
  EXPECT_TRUE(first->keep_alive);
  EXPECT_FALSE(first->headers.Get("Date").empty());
  auto second = conn.Do("GET", "/two?x=1");
  ASSERT_TRUE(second) << second.error();
  // Same connection: the same client port.
  EXPECT_EQ(first->body.substr(first->body.find(" from "), 22),
            second->body.substr(second->body.find(" from "), 22));

  // Two requests in one write are answered in order.
  ASSERT_TRUE(conn.Send(
      "GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /p2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
      "\r\nhi"));
  auto p1 = conn.Read();
  auto p2 = conn.Read();
  ASSERT_TRUE(p1 && p2);
  EXPECT_THAT(p1->body, HasSubstr("GET /p1"));
  EXPECT_THAT(p2->body, HasSubstr("POST /p2"));
  EXPECT_THAT(p2->body, HasSubstr("body=hi"));
  EXPECT_EQ(served.load(), 4);
  EXPECT_EQ(server.ActiveConnections(), 1u);
}

TEST(ServerTest, ClosesWhenAskedOrForHttp10) {
  Server server([](ServerRequest&, ServerResponse& resp) { resp.Text(200, "ok"); });
  StartOnLoopback(server);
  {
    RawConnection conn(server.port());
    auto reply = conn.Do("GET", "/", {{"Connection", "close"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(reply->keep_alive);
    EXPECT_TRUE(conn.WaitClosed());
  }
  {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\nok"));
    EXPECT_THAT(conn.raw(), HasSubstr("HTTP/1.0 200 OK"));
    EXPECT_TRUE(conn.WaitClosed());
  }
}

TEST(ServerTest, HeadSendsHeadersOnlyAndBodylessStatusesHaveNoBody) {
  Server server([](ServerRequest& req, ServerResponse& resp) {
    if (req.path() == "/declared") {
      resp.SetHeader("Content-Length", "1234");  // a HEAD handler that did not build the body
      return;
    }
    if (req.path() == "/204") {
      resp.SetStatus(204);
      resp.Write("ignored");
      return;
    }
    resp.Text(200, "twelve bytes");
  });
  StartOnLoopback(server);
  RawConnection conn(server.port());
  auto head = conn.Do("HEAD", "/x");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->headers.Get("Content-Length"), "12");
  EXPECT_EQ(head->body, "");
  auto declared = conn.Do("HEAD", "/declared");
  ASSERT_TRUE(declared) << declared.error();
  EXPECT_EQ(declared->headers.Get("Content-Length"), "1234");
  auto no_content = conn.Do("GET", "/204");
  ASSERT_TRUE(no_content) << no_content.error();
  EXPECT_EQ(no_content->status, 204);
  EXPECT_EQ(no_content->body, "");
  EXPECT_FALSE(no_content->headers.Has("Content-Length"));
  // The connection is still in step.
  auto after = conn.Do("GET", "/x");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->body, "twelve bytes");
}

TEST(ServerTest, AnswersOversizedAndMalformedRequests) {
  Server server([](ServerRequest& req, ServerResponse& resp) { resp.Text(200, req.body()); },
                {.max_header_bytes = 1024, .max_body_bytes = 100});
  StartOnLoopback(server);
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"declared body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'a'),
       "HTTP/1.1 413"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" +
           std::string(128, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"header over the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Send(c.bytes));
    EXPECT_TRUE(conn.ReadUntil("\r\n\r\n"));
    EXPECT_TRUE(conn.raw().starts_with(c.status_line)) << conn.raw().substr(0, 40);
    EXPECT_TRUE(conn.WaitClosed());
  }

  // A body at the limit is fine.
  RawConnection conn(server.port());
  auto ok = conn.Do("POST", "/", {}, std::string(100, 'z'));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::string(100, 'z'));
}

// The open descriptors of this process that lead into dir: a temporary file that is unlinked
// but still open shows here as "<dir>/#<inode> (deleted)" or "<dir>/<name> (deleted)".
std::vector<std::string> OpenFilesUnder(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec && target.string().starts_with(dir.string() + "/")) {
      out.push_back(target.string());
    }
  }
  return out;
}

// A route with a body limit of its own: bodies past the in-memory size go to a temporary file
// that the handler reads as a stream; a body past the limit reaches the handler as an error and
// ends the connection; no temporary file outlives its reply.
TEST(ServerTest, RouteWithABodyLimitSpillsLargeBodiesAndLetsTheHandlerRefuseTooLargeOnes) {
  tamblo::testing::TempDir temp("http_large_body");
  Router router;
  std::atomic<bool> saw_file{false};
  std::atomic<size_t> files_open_in_handler{0};
  router.Post("/upload", [&](ServerRequest& req, ServerResponse& resp) {
    Result<RequestBody> body = req.LargeBody();
    if (!body) {
      resp.Text(errors::Is(body.error(), ErrBodyTooLarge) ? 400 : 500, body.error().message());
      return;
    }
    if (body->in_file()) saw_file = true;
    files_open_in_handler = OpenFilesUnder(temp.path()).size();
    auto in = body->Open(0, body->size());
    std::string all((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    resp.Text(200, fmt::format("{} {} {}", req.body().size(), all.size(),
                               all == std::string(all.size(), 'x') ? "same" : "different"));
  });
  router.LimitBody("POST", "/upload",
                   {.max_bytes = 64 * 1024, .memory_bytes = 1024, .temp_dir = temp.path()});
  router.Post("/plain", [](ServerRequest& req, ServerResponse& resp) {
    resp.Text(200, std::to_string(req.body().size()));
  });
  ASSERT_TRUE(router.Err());
  Server server(router, {.max_body_bytes = 100});
  StartOnLoopback(server);

  struct Case {
    std::string name;
    std::string body;
    std::string reply;
    bool in_file;
  };
  const std::vector<Case> cases = {
      {"in memory", std::string(1024, 'x'), "0 1024 same", false},
      {"in a file", std::string(50'000, 'x'), "0 50000 same", true},
      {"at the limit", std::string(64 * 1024, 'x'), "0 65536 same", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    saw_file = false;
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.SendRequest("POST", "/upload", {}, c.body));
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.reply);
    EXPECT_EQ(saw_file.load(), c.in_file);
    EXPECT_EQ(files_open_in_handler.load(), c.in_file ? 1u : 0u);
    // Kept alive: the next request on the connection is served too.
    ASSERT_TRUE(conn.SendRequest("POST", "/plain", {}, "abc"));
    auto next = conn.Read();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->body, "3");
    EXPECT_THAT(OpenFilesUnder(temp.path()), IsEmpty());
  }

  const std::vector<std::pair<std::string, std::string>> too_large = {
      {"declared", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n" +
                       std::string(65537, 'x')},
      {"chunked", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      fmt::format("{:x}\r\n", 70'000) + std::string(70'000, 'x') + "\r\n0\r\n\r\n"},
  };
  for (const auto& [name, bytes] : too_large) {
    SCOPED_TRACE(name);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Send(bytes));
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "request body too large (more than 65536 bytes)");
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_THAT(OpenFilesUnder(temp.path()), IsEmpty());
  }
  // The server's own limit still holds elsewhere.
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.SendRequest("POST", "/plain", {}, std::string(101, 'x')));
  auto refused = conn.Read();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 413);
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// Beast's messages cannot hold a header field of 64 KiB or more. Such a field, received or about
// to be sent, ends its request with 431, and the server goes on serving.
TEST(ServerTest, FieldsTooLongToHoldEndOnlyTheirRequest) {
  const std::string kLong(70000, 'a');
  std::mutex mu;
  std::vector<std::string> reported;
  Router router;
  router.Get("/config/", [](ServerRequest&, ServerResponse& resp) { resp.Text(200, "config"); });
  router.Post("/", [](ServerRequest& req, ServerResponse& resp) { resp.Text(200, req.body()); });
  router.Get("/echo", [](ServerRequest& req, ServerResponse& resp) {
    resp.SetHeader("X-Echo", req.Query("v"));
    resp.Text(200, "ok");
  });
  router.Get("/flushed", [](ServerRequest& req, ServerResponse& resp) {
    resp.SetHeader("X-Echo", req.Query("v"));
    EXPECT_FALSE(resp.Flush());
    resp.Write("late");
  });
  router.Get("/ws", [](ServerRequest& req, ServerResponse& resp) {
    ASSERT_TRUE(AcceptWebSocket(req, resp, [](std::shared_ptr<WebSocket>) {}));
    resp.SetHeader("X-Echo", req.Query("v"));
  });
  Server server(router, {.on_error = [&](const Error& err) {
                  std::lock_guard lock(mu);
                  reported.push_back(err.message());
                }});
  StartOnLoopback(server);

  const std::string kUpgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    bool reply_side;  // the handler's reply could not be sent: reported through on_error
  };
  const std::vector<Case> cases = {
      {"request field value", "GET /config/ HTTP/1.1\r\nHost: x\r\nX-Big: " + kLong + "\r\n\r\n",
       false},
      {"request field name", "GET /config/ HTTP/1.1\r\nHost: x\r\n" + kLong + ": 1\r\n\r\n", false},
      {"trailer field",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n"
       "X-Trailer: " +
           kLong + "\r\n\r\n",
       false},
      {"trailing-slash redirect", "GET /config?" + kLong + " HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"reply field", "GET /echo?v=" + kLong + " HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"flushed reply field", "GET /flushed?v=" + kLong + " HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"websocket handshake field",
       "GET /ws?v=" + kLong + " HTTP/1.1\r\nHost: x\r\n" + kUpgrade + "\r\n", true},
  };
  size_t reply_side = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Send(c.bytes));
    EXPECT_TRUE(conn.ReadUntil("\r\n\r\n"));
    EXPECT_TRUE(conn.raw().starts_with("HTTP/1.1 431")) << conn.raw().substr(0, 40);
    EXPECT_TRUE(conn.WaitClosed());
    if (c.reply_side) ++reply_side;

    RawConnection next(server.port());
    auto reply = next.Do("GET", "/config/");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "config");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(reported.size(), reply_side);
  for (const auto& message : reported) EXPECT_THAT(message, HasSubstr("too long")) << message;
}

TEST(ServerTest, ExpectContinueGetsAnInterimReplyOrAnEarlyRefusal) {
  Server server([](ServerRequest& req, ServerResponse& resp) { resp.Text(200, req.body()); },
                {.max_body_bytes = 100});
  StartOnLoopback(server);
  {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Send(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(conn.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_TRUE(conn.Send("hello"));
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\nhello"));
    EXPECT_THAT(conn.raw(), HasSubstr("HTTP/1.1 200 OK"));
  }
  {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.Send(
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\n"));
    EXPECT_TRUE(conn.raw().starts_with("HTTP/1.1 413")) << conn.raw();
    EXPECT_TRUE(conn.WaitClosed());
  }
}

TEST(ServerTest, ClosesIdleAndStalledConnections) {
  Server server([](ServerRequest&, ServerResponse& resp) { resp.Text(200, "ok"); },
                {.idle_timeout = 200ms, .read_header_timeout = 200ms});
  StartOnLoopback(server);
  {
    RawConnection idle(server.port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.WaitClosed(5s));
    EXPECT_GE(ElapsedSince(start), 150ms);
  }
  {
    RawConnection after_request(server.port());
    ASSERT_TRUE(after_request.Do("GET", "/"));
    EXPECT_TRUE(after_request.WaitClosed(5s));
  }
  {
    RawConnection stalled(server.port());
    ASSERT_TRUE(stalled.Send("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finished
    EXPECT_TRUE(stalled.WaitClosed(5s));
  }
}

TEST(ServerTest, StreamsFlushedPiecesWhileTheHandlerRuns) {
  Gate first_seen;
  Server server([&](ServerRequest&, ServerResponse& resp) {
    resp.SetHeader("Content-Type", "application/json-seq");
    ASSERT_TRUE(resp.Flush());
    resp.Write("{\"n\":1}\n");
    ASSERT_TRUE(resp.Flush());
    ASSERT_TRUE(first_seen.Wait());
    resp.SetHeader("X-Too-Late", "1");  // the header is gone already
    resp.Write("{\"n\":2}\n");          // sent when the handler returns
  });
  StartOnLoopback(server);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.SendRequest("GET", "/discover"));
  ASSERT_TRUE(conn.ReadUntil("{\"n\":1}\n"));
  EXPECT_THAT(conn.raw(), HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(conn.raw(), HasSubstr("Content-Type: application/json-seq"));
  EXPECT_THAT(conn.raw(), ::testing::Not(HasSubstr("n\":2")));
  first_seen.Open();
  ASSERT_TRUE(conn.ReadUntil("\r\n0\r\n\r\n"));
  EXPECT_THAT(conn.raw(), HasSubstr("{\"n\":2}\n"));
  EXPECT_THAT(conn.raw(), ::testing::Not(HasSubstr("X-Too-Late")));
  // The connection stays usable after a chunked reply.
  auto next = conn.Do("GET", "/again");
  EXPECT_TRUE(next) << next.error();
}

TEST(ServerTest, HandlerExceptionsBecome500AndAreReported) {
  std::mutex mu;
  std::vector<std::string> reported;
  Server server(
      [](ServerRequest& req, ServerResponse& resp) {
        resp.SetHeader("X-Partial", "1");
        resp.Write("half");
        if (req.path() == "/throw") throw std::runtime_error("boom");
        if (req.path() == "/throw-after-flush") {
          (void)resp.Flush();
          throw std::runtime_error("late boom");
        }
        resp.Text(200, "fine");
      },
      {.on_error = [&](const Error& err) {
        std::lock_guard lock(mu);
        reported.push_back(err.message());
      }});
  StartOnLoopback(server);
  RawConnection conn(server.port());
  auto failed = conn.Do("GET", "/throw");
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "");
  EXPECT_FALSE(failed->headers.Has("X-Partial"));
  auto fine = conn.Do("GET", "/ok");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->body, "fine");

  RawConnection late(server.port());
  ASSERT_TRUE(late.SendRequest("GET", "/throw-after-flush"));
  EXPECT_TRUE(late.WaitClosed());
  EXPECT_THAT(late.raw(), ::testing::Not(HasSubstr("\r\n0\r\n\r\n")));

  std::lock_guard lock(mu);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], "http handler for GET /throw: boom");
}

TEST(ServerTest, HeaderValuesCannotInjectFields) {
  Server server([](ServerRequest& req, ServerResponse& resp) {
    resp.SetHeader("X-Echo", req.Query("v"));
    resp.SetHeader("Bad Name", "x");
    resp.Text(200, "ok");
  });
  StartOnLoopback(server);
  RawConnection conn(server.port());
  auto reply = conn.Do("GET", "/?v=a%0D%0AX-Injected:%201");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->headers.Get("X-Echo"), "a  X-Injected: 1");
  EXPECT_FALSE(reply->headers.Has("X-Injected"));
  EXPECT_FALSE(reply->headers.Has("Bad Name"));
}

TEST(ServerTest, JsonRepliesThroughTheProjectClient) {
  Router router;
  router.Post("/echo", [](ServerRequest& req, ServerResponse& resp) {
    resp.JSON(201, {{"got", req.body()}, {"type", req.Header("content-type")}});
  });
  Server server(router);
  StartOnLoopback(server);
  auto client = NewClient();
  auto res =
      client->Do(Context(), {.method = "POST",
                             .url = "http://127.0.0.1:" + std::to_string(server.port()) + "/echo",
                             .headers = {{"Content-Type", "text/plain"}},
                             .body = "<a&b>",
                             .timeout = 5s});
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body, R"({"got":"\u003ca\u0026b\u003e","type":"text/plain"})");
}

TEST(ServerTest, RefusesConnectionsBeyondTheLimit) {
  Server server([](ServerRequest&, ServerResponse& resp) { resp.Text(200, "ok"); },
                {.max_connections = 1});
  StartOnLoopback(server);
  RawConnection first(server.port());
  ASSERT_TRUE(first.Do("GET", "/"));
  RawConnection second(server.port());
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_TRUE(first.Do("GET", "/"));
}

// Connections that one address holds open without a word cannot lock the other clients out:
// beyond max_connections_per_address that address's connections are closed at once, and the
// rest of the cap stays free for others.
TEST(ServerTest, OneAddressCannotTakeEveryConnection) {
  Server server([](ServerRequest& req, ServerResponse& resp) { resp.Text(200, req.path()); },
                {.first_request_timeout = std::chrono::minutes(5),
                 .max_connections = 8,
                 .max_connections_per_address = 3});
  StartOnLoopback(server);
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 12; ++i) {
    silent.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(silent.back()->connected());
  }

  for (std::string from : {"127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(from);
    RawConnection fresh(server.port(), from);
    auto reply = fresh.Do("GET", "/api/v1/health");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "/api/v1/health");
  }
  EXPECT_TRUE(tamblo::testing::Eventually([&] { return server.ActiveConnections() == 3; }));
  RawConnection one_more(server.port(), "127.0.0.2");
  EXPECT_FALSE(one_more.Do("GET", "/"));

  // The address gets its share back as its connections end.
  silent.clear();
  EXPECT_TRUE(tamblo::testing::Eventually([&] { return server.ActiveConnections() == 0; }));
  RawConnection again(server.port(), "127.0.0.2");
  EXPECT_TRUE(again.Do("GET", "/"));
}

// A new connection has first_request_timeout to send its first request, however slowly it
// trickles in; one that was served waits for its next request up to idle_timeout. So silent
// connections filling the cap soon make room.
TEST(ServerTest, NewConnectionsMustSendTheirFirstRequestSoon) {
  // idle_timeout and read_header_timeout keep their defaults (2 minutes, 30 s).
  Server server([](ServerRequest&, ServerResponse& resp) { resp.Text(200, "ok"); },
                {.first_request_timeout = 300ms, .max_connections = 4});
  StartOnLoopback(server);

  RawConnection served(server.port());
  ASSERT_TRUE(served.Do("GET", "/"));
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.2"));
  }
  auto start = std::chrono::steady_clock::now();
  for (auto& conn : silent) EXPECT_TRUE(conn->WaitClosed(5s));
  EXPECT_GE(ElapsedSince(start), 250ms);
  ASSERT_TRUE(tamblo::testing::Eventually([&] { return server.ActiveConnections() == 1; }));

  start = std::chrono::steady_clock::now();
  RawConnection trickle(server.port(), "127.0.0.2");
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's');
  bool cut_off = false;
  for (size_t i = 0; i < request.size() && ElapsedSince(start) < 8s; ++i) {
    if (!trickle.Send(request.substr(i, 1))) {
      cut_off = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cut_off || trickle.WaitClosed(1s));

  // The served connection outlived them all and is still in use.
  auto reply = served.Do("GET", "/");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "ok");
  // And a fresh client gets in.
  RawConnection fresh(server.port(), "127.0.0.3");
  EXPECT_TRUE(fresh.Do("GET", "/"));
}

TEST(ServerStopTest, ClosesIdleKeepAliveConnectionsAtOnce) {
  Server server([](ServerRequest&, ServerResponse& resp) { resp.Text(200, "ok"); });
  StartOnLoopback(server);
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.Do("GET", "/"));     // the connection stays open (idle timeout: 2 minutes)
  RawConnection silent(server.port());  // connected, never sent anything
  ASSERT_TRUE(silent.connected());
  auto start = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(ElapsedSince(start), 2s);
  EXPECT_TRUE(conn.WaitClosed(1s));
  EXPECT_TRUE(silent.WaitClosed(1s));
  EXPECT_EQ(server.ActiveConnections(), 0u);
  RawConnection refused(server.port());
  EXPECT_TRUE(!refused.connected() || refused.WaitClosed(1s));
  server.Stop();  // again: nothing to do
}

TEST(ServerStopTest, LetsRequestsFinishWithinTheGraceThenEndsTheirContexts) {
  Gate slow_started;
  Gate stuck_started;
  std::atomic<bool> stuck_saw_cancel{false};
  Server server(
      [&](ServerRequest& req, ServerResponse& resp) {
        if (req.path() == "/slow") {
          slow_started.Open();
          std::this_thread::sleep_for(200ms);
          resp.Text(200, "finished");
          return;
        }
        stuck_started.Open();
        // Waits for its context, as handlers must.
        stuck_saw_cancel = req.context().WaitFor(30s);
        resp.Text(503, "stopped");
      },
      {.shutdown_grace = 700ms});
  StartOnLoopback(server);
  RawConnection slow(server.port());
  RawConnection stuck(server.port());
  ASSERT_TRUE(slow.SendRequest("GET", "/slow"));
  ASSERT_TRUE(stuck.SendRequest("GET", "/stuck"));
  ASSERT_TRUE(slow_started.Wait());
  ASSERT_TRUE(stuck_started.Wait());

  auto start = std::chrono::steady_clock::now();
  server.Stop();
  auto took = ElapsedSince(start);
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(stuck_saw_cancel.load());

  auto finished = slow.Read();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->status, 200);
  EXPECT_EQ(finished->body, "finished");
  EXPECT_FALSE(finished->keep_alive);  // no further requests on a stopping server
  EXPECT_TRUE(stuck.WaitClosed(1s));
}

}  // namespace
}  // namespace tamblo::platform::http
