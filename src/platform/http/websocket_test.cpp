/*
 * Runs WebSocket sessions on a real server over loopback and checks what both ends see. The
 * fixture registers its routes first; a test may then change options_, calls Serve and connects a
 * client. Sessions run on the server's tasks and report to a Sessions object, where the test
 * thread waits for them with a limit, so a lost event fails a test instead of hanging it.
 */
#include "platform/http/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/http/server.h"
#include "platform/http/test_clients.h"

namespace tamblo::platform::http {
namespace {

using ::testing::HasSubstr;
using testing::RawConnection;
using testing::WsClient;
using namespace std::chrono_literals;

// What the server-side sessions of a test did, for the test thread to wait on.
class Sessions {
 public:
  // Keeping the pointer lets a test use a connection from its own thread, even after the session
  // has returned.
  void Opened(std::shared_ptr<WebSocket> ws) {
    std::lock_guard lock(mu_);
    open_.push_back(std::move(ws));
    cv_.notify_all();
  }
  // Entries are in the order the sessions ended, which need not be the order they opened in.
  void Ended(std::string why) {
    std::lock_guard lock(mu_);
    ended_.push_back(std::move(why));
    cv_.notify_all();
  }
  std::shared_ptr<WebSocket> WaitOpened(size_t n = 1) {
    std::unique_lock lock(mu_);
    // n counts from 1, so WaitOpened(2) returns only when two sessions have opened. After 5 s the
    // result is nullptr, which callers have to check.
    if (!cv_.wait_for(lock, 5s, [&] { return open_.size() >= n; })) return nullptr;
    return open_[n - 1];
  }
  // The reason the n-th session ended, or empty on time-out.
  std::string WaitEnded(size_t n = 1) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a session that ended before this call is found
    // too.
    if (!cv_.wait_for(lock, 5s, [&] { return ended_.size() >= n; })) return {};
    return ended_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<WebSocket>> open_;
  std::vector<std::string> ended_;
};

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One header is set before the handler and one after it. Seeing both on the client shows that
    // the handshake response is sent after the whole chain has run, with the status the handler
    // chose.
    router_.Use([](ServerRequest&, ServerResponse& resp, const Next& next) {
      resp.SetHeader("Cache-Control", "no-cache");
      next();
      resp.SetHeader("X-Status-Seen", std::to_string(resp.status()));
    });
    // Echoes every message until the connection ends.
    router_.Get("/echo", [this](ServerRequest& req, ServerResponse& resp) {
      (void)AcceptWebSocket(
          req, resp,
          [this](std::shared_ptr<WebSocket> ws) {
            sessions_.Opened(ws);
            for (;;) {
              auto msg = ws->Read();
              if (!msg) {
                // The suffix tells a connection ended by the server from one the client closed
                // while the server kept running.
                sessions_.Ended(msg.error().message() +
                                (ws->context().Done() ? " [context ended]" : ""));
                return;
              }
              // Replies in the kind it received, so the client can check that the text or binary
              // flag survives both directions.
              Status written = msg->binary ? ws->WriteBinary(msg->data) : ws->WriteText(msg->data);
              if (!written) {
                sessions_.Ended(written.error().message());
                return;
              }
            }
          },
          options_);
    });
    // Reads once with a short limit.
    router_.Get("/impatient", [this](ServerRequest& req, ServerResponse& resp) {
      (void)AcceptWebSocket(req, resp, [this](std::shared_ptr<WebSocket> ws) {
        // The client sends nothing on this route, so the limit is what ends the read.
        auto msg = ws->Read(150ms);
        sessions_.Ended(msg ? "message" : msg.error().message());
      });
    });
    // Closes from the server side.
    router_.Get("/bye", [this](ServerRequest& req, ServerResponse& resp) {
      (void)AcceptWebSocket(req, resp, [this](std::shared_ptr<WebSocket> ws) {
        // Returns once the client has answered the close frame, so the client must be reading for
        // this to report "closed".
        Status closed = ws->Close(4000, "bye");
        sessions_.Ended(closed ? "closed" : closed.error().message());
      });
    });
  }

  void Serve() {
    server_.emplace(router_, ServerOptions{.shutdown_grace = 3s});
    // Port 0 lets the system pick a free port, which port() then reports. A failed ASSERT leaves
    // only Serve, not the test that called it.
    ASSERT_TRUE(server_->Listen({"127.0.0.1:0"}));
    ASSERT_TRUE(server_->Start());
  }
  uint16_t port() const { return server_->port(); }

  Router router_;
  WebSocketOptions options_;
  Sessions sessions_;
  // Declared last and so destroyed first, while the router, options and sessions that the handlers
  // reach through this still exist.
  std::optional<Server> server_;
};

TEST_F(WebSocketTest, EchoesTextAndBinaryWithTheChainsHeadersOnTheHandshake) {
  Serve();
  WsClient client;
  ASSERT_TRUE(client.Connect(port(), "/echo"));
  EXPECT_EQ(client.handshake_response().result_int(), 101u);
  EXPECT_EQ(testing::SV(client.handshake_response()["Cache-Control"]), "no-cache");
  EXPECT_EQ(testing::SV(client.handshake_response()["X-Status-Seen"]), "101");

  ASSERT_TRUE(client.Write("hello"));
  auto text = client.Read();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello");
  EXPECT_FALSE(client.last_binary());
  // The explicit length matters: the payload starts with a zero byte, so a plain C string would be
  // empty.
  ASSERT_TRUE(client.Write(std::string("\x00\x01\x02", 3), /*binary=*/true));
  auto binary = client.Read();
  ASSERT_TRUE(binary) << binary.error();
  EXPECT_EQ(*binary, std::string("\x00\x01\x02", 3));
  EXPECT_TRUE(client.last_binary());

  ASSERT_TRUE(client.Close(1000));
  // The session's read fails with the code from the client's close frame, which ClosedError puts
  // in the text.
  EXPECT_THAT(sessions_.WaitEnded(), HasSubstr("websocket: connection closed (read: close 1000"));
}

TEST_F(WebSocketTest, OtherThreadsWriteWhileTheSessionReads) {
  Serve();
  WsClient client;
  ASSERT_TRUE(client.Connect(port(), "/echo"));
  // The client's Connect can return before the session starts, so the pointer has to be waited
  // for.
  auto ws = sessions_.WaitOpened();
  ASSERT_NE(ws, nullptr);
  EXPECT_THAT(ws->remote_address(), HasSubstr("127.0.0.1:"));
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([ws, i] {
      // Four writers send 25 messages each, 100 in all, while the echo session sits in Read. The
      // order between writers is open; only the order within each one is checked.
      for (int j = 0; j < 25; ++j) EXPECT_TRUE(ws->WriteText(fmt::format("{}-{}", i, j)));
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(ws->Ping("p"));
  std::map<int, int> next_of_writer;
  for (int n = 0; n < 100; ++n) {
    auto msg = client.Read();
    ASSERT_TRUE(msg) << msg.error();
    // The digit before the dash names the writer, which works as long as there are fewer than ten.
    int writer = (*msg)[0] - '0';
    // One writer's messages arrive in the order it sent them.
    EXPECT_EQ(*msg, fmt::format("{}-{}", writer, next_of_writer[writer]++));
  }
  // A second concurrent Read is refused while the session reads.
  auto concurrent = ws->Read(50ms);
  // The client has sent nothing, so the session still holds the one permitted read. The second is
  // refused before its 50 ms limit plays a part.
  ASSERT_FALSE(concurrent);
  EXPECT_THAT(concurrent.error().message(), HasSubstr("concurrently"));
}

TEST_F(WebSocketTest, ReadTimeOutDropsTheConnection) {
  Serve();
  WsClient client;
  ASSERT_TRUE(client.Connect(port(), "/impatient"));
  std::string why = sessions_.WaitEnded();
  // A time-out wraps both errors: the deadline as the cause and the closed connection as the
  // consequence.
  EXPECT_THAT(why, HasSubstr("context deadline exceeded"));
  EXPECT_THAT(why, HasSubstr("websocket: connection closed"));
  // The server tore the socket down without a close frame, so the client's read fails as well.
  EXPECT_FALSE(client.Read(2s));
}

TEST_F(WebSocketTest, ServerSideCloseReachesTheClient) {
  Serve();
  WsClient client;
  ASSERT_TRUE(client.Connect(port(), "/bye"));
  // This read also answers the close frame; without it the server's Close would wait for its
  // handshake limit.
  auto msg = client.Read();
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().message(), "closed 4000");
  EXPECT_EQ(sessions_.WaitEnded(), "closed");
}

TEST_F(WebSocketTest, OversizedMessagesEndTheConnection) {
  // The route reads options_ when a request comes in, so the value has to be set before the client
  // connects. The 100-byte message is then well over the limit of 16.
  options_.max_message_bytes = 16;
  Serve();
  WsClient client;
  ASSERT_TRUE(client.Connect(port(), "/echo"));
  ASSERT_TRUE(client.Write(std::string(100, 'x')));
  // The server closes with 1009 (message too big); the client's read answers the close frame.
  auto msg = client.Read();
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().message(), "closed 1009");
  EXPECT_THAT(sessions_.WaitEnded(), HasSubstr("websocket: connection closed (read"));
}

TEST_F(WebSocketTest, PlainRequestsToAWebSocketRouteGet400) {
  Serve();
  RawConnection conn(port());
  auto reply = conn.Do("GET", "/echo");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 400);
  // The middleware also ran after the refusal and saw its status.
  EXPECT_EQ(reply->headers.Get("X-Status-Seen"), "400");
  // Both token checks pass here; the request fails because it has no Sec-WebSocket-Version and no
  // key.
  auto upgrade_only =
      conn.Do("GET", "/echo", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  ASSERT_TRUE(upgrade_only) << upgrade_only.error();
  EXPECT_EQ(upgrade_only->status, 400);
}

TEST_F(WebSocketTest, StopClosesOpenConnectionsAndEndsTheirContexts) {
  Serve();
  WsClient first;
  WsClient second;
  ASSERT_TRUE(first.Connect(port(), "/echo"));
  ASSERT_TRUE(second.Connect(port(), "/echo"));
  // Both sessions must be running before Stop, or there would be fewer than two connections to
  // close.
  ASSERT_NE(sessions_.WaitOpened(2), nullptr);
  EXPECT_EQ(server_->ActiveConnections(), 2u);

  // The first client answers the close frame (its Read does); the second never reads, so the
  // server drops it after its grace.
  std::thread reader([&] {
    auto msg = first.Read(5s);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().message(), "closed 1001");
  });
  auto start = std::chrono::steady_clock::now();
  server_->Stop();
  auto took = std::chrono::steady_clock::now() - start;
  // Joined only after Stop, since the close frame that Stop sends is what ends this read.
  reader.join();
  // The silent client costs about the 1 s left for a close answer, so Stop should return before
  // the 3 s shutdown grace is used up.
  EXPECT_LT(took, 3s);
  // Which session ends first is not fixed, so both entries are held to the same expectations.
  for (size_t n = 1; n <= 2; ++n) {
    std::string why = sessions_.WaitEnded(n);
    EXPECT_THAT(why, HasSubstr("websocket: connection closed")) << why;
    EXPECT_THAT(why, HasSubstr("[context ended]")) << why;
  }
  EXPECT_EQ(server_->ActiveConnections(), 0u);
  // Sessions still owns the connection, so the object is valid although its socket is gone.
  auto ws = sessions_.WaitOpened(1);
  ASSERT_NE(ws, nullptr);
  // A connection that the server dropped refuses further work at once.
  auto write = ws->WriteText("late");
  ASSERT_FALSE(write);
  EXPECT_TRUE(errors::Is(write.error(), ErrWebSocketClosed));
}

}  // namespace
}  // namespace tamblo::platform::http
