#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>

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
// beyond max_connections_per_address the address's oldest silent connections make room for its
// new ones, and the rest of the cap stays free for others.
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
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(silent[i]->WaitClosed()) << "silent " << i;

  // Another client of the address gets in, in place of its oldest silent connection; once the
  // address's share is served, a further connection of it is refused.
  std::vector<std::unique_ptr<RawConnection>> served;
  for (int i = 9; i < 12; ++i) {
    served.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.2"));
    auto reply = served.back()->Do("GET", "/");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(silent[i]->WaitClosed()) << "silent " << i;
  }
  RawConnection one_more(server.port(), "127.0.0.2");
  EXPECT_FALSE(one_more.Do("GET", "/"));

  // The address gets its share back as its connections end.
  silent.clear();
  served.clear();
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
                {.first_request_timeout = 300ms, .max_connections = 4, .reserved_connections = 0});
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

// The caps under clients that take connections and never complete a request: loopback
// addresses 127.0.0.2 and up play the attacking hosts (a client socket bound to 127.0.0.N before
// it connects), and clients beside them must still be served promptly.

using Clock = std::chrono::steady_clock;
namespace net = testing::net;
namespace beast = testing::beast;
using tcp = testing::tcp;

std::string Loopback(int n) { return "127.0.0." + std::to_string(n); }

// Clients of one address that take connections and never complete a request: each of its
// sockets connects, then either says nothing or sends one byte of a header that never ends
// every drip_every, and connects again as soon as the server drops it. Runs on a thread of its
// own until destroyed.
class Holder {
 public:
  Holder(uint16_t port, std::string from, int silent, int drips, Clock::duration drip_every)
      : target_(net::ip::make_address("127.0.0.1"), port),
        from_(net::ip::make_address(from)),
        drip_every_(drip_every),
        work_(net::make_work_guard(ioc_)) {
    for (int i = 0; i < silent + drips; ++i) {
      slots_.push_back(std::make_unique<Slot>(*this, /*drip=*/i >= silent));
    }
    for (auto& slot : slots_) net::post(ioc_, [s = slot.get()] { s->Connect(); });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Holder() {
    net::post(ioc_, [this] {
      stopped_ = true;
      for (auto& slot : slots_) slot->Close();
    });
    work_.reset();
    thread_.join();
  }

  // Connections the server ended (each one followed by a new connect).
  size_t dropped() const { return dropped_.load(); }

 private:
  struct Slot {
    Slot(Holder& h, bool drip) : holder(h), socket(h.ioc_), timer(h.ioc_), drip(drip) {}

    void Connect() {
      beast::error_code ec;
      ++generation;
      socket = tcp::socket(holder.ioc_);
      socket.open(tcp::v4(), ec);
      if (!ec) socket.bind({holder.from_, 0}, ec);
      if (ec) return Retry();
      socket.async_connect(holder.target_, [this](beast::error_code e) {
        if (holder.stopped_) return;
        if (e) return Retry();
        sent = 0;
        Read();
        if (drip) Drip();
      });
    }
    // A connect that failed (say, for a moment without a free local port) is tried again soon.
    void Retry() {
      timer.expires_after(5ms);
      timer.async_wait([this](beast::error_code e) {
        if (!e && !holder.stopped_) Connect();
      });
    }
    void Read() {
      socket.async_read_some(net::buffer(sink), [this](beast::error_code e, size_t) {
        if (holder.stopped_) return;
        if (!e) return Read();
        ++holder.dropped_;
        timer.cancel();
        beast::error_code ignored;
        socket.close(ignored);
        Connect();
      });
    }
    void Drip() {
      timer.expires_after(holder.drip_every_);
      timer.async_wait([this, of = generation](beast::error_code e) {
        if (e || holder.stopped_ || of != generation) return;  // that connection is gone
        static constexpr std::string_view kHeader = "GET / HTTP/1.1\r\nHost: x\r\nX-Drip: ";
        byte = sent < kHeader.size() ? kHeader[sent] : 'd';
        ++sent;
        beast::error_code ignored;
        net::write(socket, net::buffer(&byte, 1), ignored);
        Drip();
      });
    }
    void Close() {
      beast::error_code ignored;
      timer.cancel();
      socket.close(ignored);
    }

    Holder& holder;
    tcp::socket socket;
    net::steady_timer timer;
    bool drip;
    uint64_t generation = 0;  // of the socket: one more at each connect
    size_t sent = 0;
    char byte = 0;
    std::array<char, 512> sink{};
  };

  tcp::endpoint target_;
  net::ip::address from_;
  Clock::duration drip_every_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::unique_ptr<Slot>> slots_;
  bool stopped_ = false;  // on the io_context's thread only
  std::atomic<size_t> dropped_{0};
  std::thread thread_;
};

// One client's request for the health route on a new connection from the address from: served
// when a 200 came back, within when it took, counted from the connect.
struct Probe {
  bool served = false;
  std::chrono::milliseconds took{0};
};

Probe ProbeHealth(uint16_t port, const std::string& from) {
  const auto start = Clock::now();
  Probe probe;
  RawConnection conn(port, from);
  if (conn.connected()) {
    auto reply = conn.Do("GET", "/api/v1/health");
    probe.served = reply && reply->status == 200 && reply->body == "ok";
  }
  probe.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return probe;
}

// What a client saw of its probes: how many were served within a second, and how long they took.
struct Tally {
  std::vector<Probe> probes;

  size_t ServedWithinASecond() const {
    return std::ranges::count_if(probes, [](const Probe& p) { return p.served && p.took <= 1s; });
  }
  double Share() const {
    return probes.empty() ? 0.0 : static_cast<double>(ServedWithinASecond()) / probes.size();
  }
  std::string Describe() const {
    std::vector<long> took;
    for (const Probe& p : probes) took.push_back(p.took.count());
    std::ranges::sort(took);
    auto at = [&](double q) {
      return took.empty() ? 0L : took[std::min(took.size() - 1, static_cast<size_t>(q * took.size()))];
    };
    return fmt::format("{} of {} served within 1 s; took p50 {} ms, p99 {} ms, max {} ms",
                       ServedWithinASecond(), probes.size(), at(0.5), at(0.99),
                       took.empty() ? 0L : took.back());
  }
};

// Sends probes from the address from, one after the other, until the deadline.
Tally ProbeUntil(uint16_t port, const std::string& from, Clock::time_point deadline) {
  Tally tally;
  while (Clock::now() < deadline) tally.probes.push_back(ProbeHealth(port, from));
  return tally;
}

// Both ends of every connection of a test live in this process: lets it open up to wanted
// descriptors where the hard limit allows (the usual soft limit of 1024 is too few for an attack
// at the default caps).
void AllowDescriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

Server HealthServer(ServerOptions options) {
  return Server([](ServerRequest&, ServerResponse& resp) { resp.Text(200, "ok"); },
                std::move(options));
}

// Eight addresses hold every connection they can get, silent or dripping a header that never
// ends, and connect again whenever they are dropped. Another address and another client of an
// attacked address (a second device behind the same router) must still be served at once.
struct AttackCase {
  std::string name;
  ServerOptions options;
  int silent_per_address = 0;
  int drips_per_address = 0;
  std::chrono::seconds attack{0};
};

void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }

class ServerUnderAttackTest : public ::testing::TestWithParam<AttackCase> {};

TEST_P(ServerUnderAttackTest, ServesOtherClientsWithinASecond) {
  const AttackCase& c = GetParam();
  AllowDescriptors(8192);
  Server server = HealthServer(c.options);
  StartOnLoopback(server);
  auto attack = c.attack;
  if (const char* seconds = std::getenv("TAMBLO_CONNECTION_ATTACK_SECONDS")) {
    attack = std::chrono::seconds(std::atoi(seconds));  // for a longer measurement by hand
  }

  std::vector<std::unique_ptr<Holder>> holders;
  for (int n = 2; n <= 9; ++n) {
    holders.push_back(std::make_unique<Holder>(server.port(), Loopback(n), c.silent_per_address,
                                               c.drips_per_address, 2s));
  }
  // The attack holds (at least) half of the connections before the clients begin.
  ASSERT_TRUE(tamblo::testing::Eventually(
      [&] { return server.ActiveConnections() >= c.options.max_connections / 2; }, 30s));

  const auto deadline = Clock::now() + attack;
  Tally elsewhere;
  Tally beside;
  std::thread other([&] { elsewhere = ProbeUntil(server.port(), Loopback(10), deadline); });
  std::thread same([&] { beside = ProbeUntil(server.port(), Loopback(2), deadline); });
  other.join();
  same.join();
  size_t dropped = 0;
  for (const auto& h : holders) dropped += h->dropped();
  holders.clear();

  std::cout << c.name << ", " << attack.count() << " s of attack, " << dropped
            << " attacking connections dropped\n"
            << "  from another address: " << elsewhere.Describe() << "\n"
            << "  beside the attack on 127.0.0.2: " << beside.Describe() << std::endl;
  ASSERT_GE(elsewhere.probes.size(), 20u);
  ASSERT_GE(beside.probes.size(), 20u);
  EXPECT_GE(elsewhere.Share(), 0.99) << elsewhere.Describe();
  EXPECT_GE(beside.Share(), 0.99) << beside.Describe();
}

INSTANTIATE_TEST_SUITE_P(
    Caps, ServerUnderAttackTest,
    ::testing::Values(
        AttackCase{.name = "LowerCaps",
                   .options = {.max_connections = 64, .max_connections_per_address = 16},
                   .silent_per_address = 16,
                   .drips_per_address = 4,
                   .attack = 15s},
        AttackCase{.name = "DefaultCaps",
                   .options = {},
                   .silent_per_address = 64,
                   .drips_per_address = 16,
                   .attack = 10s}),
    [](const auto& info) { return info.param.name; });

// An address that holds far more silent connections than its share still gets a new one of its
// own served at once: its oldest silent connections make room.
TEST(ServerConnectionsTest, AnAddressHoldingManySilentConnectionsIsStillServed) {
  Server server = HealthServer({});
  StartOnLoopback(server);
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 300; ++i) {
    silent.push_back(std::make_unique<RawConnection>(server.port(), Loopback(2)));
    ASSERT_TRUE(silent.back()->connected());
  }
  for (int i = 0; i < 10; ++i) {
    Probe probe = ProbeHealth(server.port(), Loopback(2));
    EXPECT_TRUE(probe.served) << "probe " << i;
    EXPECT_LE(probe.took, 1s) << "probe " << i;
  }
  // The address keeps no more than its share.
  EXPECT_TRUE(tamblo::testing::Eventually([&] { return server.ActiveConnections() <= 64; }));
}

// At the cap, a new connection takes the place of one that has not completed a request: of the
// address that holds the most, the oldest. A connection whose request was read is never shed,
// whether it streams its reply, serves a WebSocket or waits for its next request; with nothing
// left to shed, the new connection is refused.
TEST(ServerConnectionsTest, ShedsOnlyConnectionsThatHaveNotCompletedARequest) {
  Gate finish;
  Server server(
      [&](ServerRequest& req, ServerResponse& resp) {
        if (req.path() == "/ws") {
          ASSERT_TRUE(AcceptWebSocket(req, resp, [](std::shared_ptr<WebSocket> ws) {
            for (auto message = ws->Read(); message && ws->WriteText(message->data);) {
              message = ws->Read();
            }
          }));
          return;
        }
        if (req.path() != "/stream") return resp.Text(200, "ok");
        ASSERT_TRUE(resp.Flush());
        resp.Write("first;");
        ASSERT_TRUE(resp.Flush());
        ASSERT_TRUE(finish.Wait(10s));
        resp.Write("rest");
      },
      {.first_request_timeout = std::chrono::minutes(5),
       .max_connections = 6,
       .max_connections_per_address = 6,
       .reserved_connections = 0});
  StartOnLoopback(server);

  testing::WsClient websocket;
  ASSERT_TRUE(websocket.Connect(server.port(), "/ws"));
  RawConnection served(server.port(), Loopback(2));
  ASSERT_TRUE(served.Do("GET", "/"));
  RawConnection streaming(server.port(), Loopback(2));
  ASSERT_TRUE(streaming.SendRequest("GET", "/stream"));
  ASSERT_TRUE(streaming.ReadUntil("first;"));
  RawConnection dripping(server.port(), Loopback(2));
  ASSERT_TRUE(dripping.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  RawConnection silent(server.port(), Loopback(3));
  RawConnection later_silent(server.port(), Loopback(4));
  ASSERT_TRUE(tamblo::testing::Eventually([&] { return server.ActiveConnections() == 6; }));

  // Each new client sheds one: first of 127.0.0.2, which holds three, then the older of two
  // that hold one each.
  struct Step {
    const char* sheds;
    RawConnection* victim;
  };
  std::vector<std::unique_ptr<RawConnection>> newcomers;
  for (Step step : {Step{"the dripping one of the address holding the most", &dripping},
                    Step{"the older of the silent ones", &silent},
                    Step{"the last one not served", &later_silent}}) {
    SCOPED_TRACE(step.sheds);
    newcomers.push_back(std::make_unique<RawConnection>(server.port(), Loopback(5)));
    auto reply = newcomers.back()->Do("GET", "/");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "ok");
    EXPECT_TRUE(step.victim->WaitClosed());
  }

  // Every connection was served: none is shed, so the next one is refused.
  RawConnection refused(server.port(), Loopback(6));
  EXPECT_FALSE(refused.Do("GET", "/"));
  ASSERT_TRUE(websocket.Write("still here"));
  auto echoed = websocket.Read();
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, "still here");
  auto again = served.Do("GET", "/");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->body, "ok");
  finish.Open();
  EXPECT_TRUE(streaming.ReadUntil("rest"));
  for (auto& newcomer : newcomers) EXPECT_TRUE(newcomer->Do("GET", "/"));
}

// reserved_connections of the cap are for addresses that hold none: an address whose
// connections were all served cannot take them, a new address can.
TEST(ServerConnectionsTest, KeepsRoomForAddressesThatHoldNone) {
  Server server = HealthServer(
      {.max_connections = 6, .max_connections_per_address = 6, .reserved_connections = 2});
  StartOnLoopback(server);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port(), Loopback(2)));
    ASSERT_TRUE(held.back()->Do("GET", "/")) << i;
  }

  struct Case {
    int from;
    bool served;
  };
  for (Case c : {Case{2, false}, Case{3, true}, Case{4, true}, Case{5, false}}) {
    SCOPED_TRACE(Loopback(c.from));
    held.push_back(std::make_unique<RawConnection>(server.port(), Loopback(c.from)));
    EXPECT_EQ(static_cast<bool>(held.back()->Do("GET", "/")), c.served);
  }
}

// The descriptors this process has open now.
size_t OpenDescriptors() { return tamblo::testing::ListDir("/proc/self/fd").size(); }

// Takes every descriptor the process may still open, for the scope (the soft limit is lowered
// so that there are few), and then gives them back.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = OpenDescriptors() + 16;
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO)) taken_.push_back(fd);
  }
  ~AllDescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// A socket of the system's own, bound to a loopback address: one descriptor, nothing else.
class PlainSocket {
 public:
  explicit PlainSocket(const std::string& from) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in local{.sin_family = AF_INET};
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~PlainSocket() { ::close(fd_); }
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;

  bool Connect(uint16_t port) {
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port)};
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }

 private:
  int fd_;
};

// Out of descriptors, the server cannot take a connection in (nor make what serves one); it
// reports that and goes on once descriptors are free again, and never ends the process.
TEST(ServerConnectionsTest, OutOfDescriptorsReportsAndGoesOn) {
  std::atomic<int> out_of_descriptors{0};
  Server server([](ServerRequest&, ServerResponse& resp) { resp.Text(200, "ok"); },
                {.first_request_timeout = std::chrono::minutes(5),
                 .on_error = [&](const Error& err) {
                   if (err.message().find("open files") != std::string::npos) {
                     ++out_of_descriptors;
                   }
                 }});
  StartOnLoopback(server);
  // The clients' descriptors are made first; then none is left for the server, which fails
  // to take them in, and again at its next try.
  std::vector<std::unique_ptr<PlainSocket>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<PlainSocket>(Loopback(2)));
  {
    AllDescriptorsTaken taken;
    for (auto& socket : silent) ASSERT_TRUE(socket->Connect(server.port()));
    ASSERT_TRUE(tamblo::testing::Eventually([&] { return out_of_descriptors.load() >= 2; }));
    silent.clear();
  }
  auto reply = RawConnection(server.port(), Loopback(3)).Do("GET", "/");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "ok");
}

// Each connection takes several descriptors of the process, so a server at the default caps
// needs more than the usual soft limit of 1024: it raises the limit as far as the hard limit
// allows, and another client is still served at once while every connection is held.
TEST(ServerConnectionsTest, HoldsItsConnectionsWithinTheUsualDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4096) {
    GTEST_SKIP() << "the hard limit on open descriptors is " << saved.rlim_max;
  }
  rlimit usual = saved;
  usual.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
  struct Restore {
    rlimit saved;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{saved};
  {
    Server server = HealthServer({});
    StartOnLoopback(server);
    std::vector<std::unique_ptr<PlainSocket>> silent;
    for (int i = 0; i < 300; ++i) {
      silent.push_back(std::make_unique<PlainSocket>(Loopback(2 + i % 8)));
      ASSERT_TRUE(silent.back()->Connect(server.port()));
    }
    ASSERT_TRUE(
        tamblo::testing::Eventually([&] { return server.ActiveConnections() >= 256 - 32; }));
    Probe probe = ProbeHealth(server.port(), Loopback(10));
    EXPECT_TRUE(probe.served);
    EXPECT_LE(probe.took, 1s);
  }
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
