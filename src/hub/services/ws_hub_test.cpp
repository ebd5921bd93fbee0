/*
 * Runs the push hub behind a real server on the loopback address and checks what dashboards
 * receive, how connections end and which upgrades are refused. The fixture wires hub, router and
 * server together before each test and stops hub and server afterwards. Tests connect either a
 * WebSocket client or a raw connection whose headers they choose. Since a handshake can finish
 * before the hub has registered the connection, tests wait for the hub's log line before they
 * push. The captured log also shows drops and refusals; the origin rule is checked directly,
 * without a server.
 */
#include "hub/services/ws_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/test_clients.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::services {
namespace {

namespace http = platform::http;
using http::testing::RawConnection;
using http::testing::WsClient;
using namespace std::chrono_literals;

// Has to equal the hub's own tag, because captured log lines are matched by it.
constexpr char kTag[] = "ws_hub";

// The upgrade request of a dashboard, as raw header fields.
std::vector<std::pair<std::string, std::string>> UpgradeHeaders() {
  // Holds no Origin, which the hub accepts; a test that needs one appends it.
  return {{"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

// A hub served on GET /ws of a server on an ephemeral port of 127.0.0.1.
class WSHubTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve({}); }

  void Serve(WSHubOptions options) {
    // A second call replaces everything, so the old server goes before the router it was built on.
    server_.reset();
    hub_ = NewWSHub(options);
    // A failed ASSERT in a helper returns from the helper only, not from the test that called it.
    ASSERT_TRUE(hub_->Start());
    router_ = std::make_unique<http::Router>();
    router_->Get("/ws", [hub = hub_](http::ServerRequest& req, http::ServerResponse& resp) {
      hub->HandleUpgrade(req, resp);
    });
    server_ = std::make_unique<http::Server>(*router_);
    auto bound = server_->Listen({"127.0.0.1:0"});
    ASSERT_TRUE(bound) << bound.error();
    ASSERT_TRUE(server_->Start());
    port_ = bound->port;
  }

  void TearDown() override {
    // The hub stops first, so its write tasks are told to send their close messages before the
    // server is asked to stop. server_ is still null if an assertion ended Serve early.
    if (hub_ != nullptr) hub_->Stop();
    if (server_ != nullptr) server_->Stop();
  }

  // Waits until the hub has registered count connections since the test began.
  void AwaitConnections(size_t count) {
    // Counts log lines rather than reading the total in them: the total falls when a dashboard
    // leaves, while the number of lines only grows. After two connections, a Stop and one more
    // connection, the count to wait for is 3.
    auto registered = [&] {
      size_t n = 0;
      for (const auto& line : log_.Lines()) {
        n += line.tag == kTag && line.message.starts_with("Client connected.");
      }
      return n;
    };
    ASSERT_TRUE(testing::Eventually([&] { return registered() >= count; })) << log_.Dump();
  }

  std::unique_ptr<WsClient> Connect() {
    auto client = std::make_unique<WsClient>();
    auto connected = client->Connect(port_, "/ws");
    EXPECT_TRUE(connected) << connected.error();
    return client;
  }

  // Declared first and so destroyed last: it outlives the hub and server whose log lines it
  // captures.
  testing::LogCapture log_;
  std::shared_ptr<WSHub> hub_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
};

TEST_F(WSHubTest, EveryDashboardReceivesEachPush) {
  auto first = Connect();
  auto second = Connect();
  AwaitConnections(2);

  hub_->Broadcast("sync", nullptr);
  for (auto* client : {first.get(), second.get()}) {
    auto message = client->Read();
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(*message, R"({"action":"sync"})");
  }

  // The first push has been read by now, so the write task cannot join the two into one message.
  // The expected text relies on ordered_json keeping insertion order, status before progress.
  hub_->Broadcast("updateStatus", {{"status", "downloading"}, {"progress", 40}});
  for (auto* client : {first.get(), second.get()}) {
    auto message = client->Read();
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(*message,
              R"({"action":"updateStatus","data":{"status":"downloading","progress":40}})");
  }
}

TEST_F(WSHubTest, WhatADashboardSendsIsDiscardedUpToTheLimit) {
  auto client = Connect();
  AwaitConnections(1);
  // 512 bytes is exactly the default max_message_bytes. The push read next shows that the
  // connection survived and that nothing was sent in reply.
  ASSERT_TRUE(client->Write(std::string(512, 'a')));
  hub_->Broadcast("sync", nullptr);
  auto message = client->Read();
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(*message, R"({"action":"sync"})");

  // One byte over the limit. The hub itself sends only 1001 and 1013, so 1009 comes from the
  // WebSocket layer; the hub sees a failed Read and unregisters the connection.
  ASSERT_TRUE(client->Write(std::string(513, 'a')));
  auto ended = client->Read();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "closed 1009");  // message too big
  // The client may see the close before the server's task has reached Unregister, hence the wait.
  EXPECT_TRUE(testing::Eventually([&] {
    return log_.Has(kTag, "Client disconnected. Total clients: 0");
  })) << log_.Dump();
}

TEST(SameOriginTest, AcceptsNoOriginOrTheRequestsOwnHostAndPort) {
  struct Case {
    std::optional<std::string_view> origin;
    std::string_view host;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:3001", true},
      {"http://127.0.0.1:3001", "127.0.0.1:3001", true},
      {"https://LocalHost:3001", "localhost:3001", true},
      {"http://[::1]:3001", "[::1]:3001", true},
      {"http://127.0.0.1:5173", "127.0.0.1:3001", false},  // another port
      {"http://127.0.0.1", "127.0.0.1:3001", false},
      {"http://evil.example:3001", "127.0.0.1:3001", false},
      {"http://127.0.0.1:3001.evil.example", "127.0.0.1:3001", false},
      {"null", "127.0.0.1:3001", false},  // an opaque origin
      {"", "", false},
      {"%zz", "127.0.0.1:3001", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameOrigin(c.origin, c.host), c.allowed)
        << (c.origin ? text::Quote(*c.origin) : "no origin") << " for host " << c.host;
  }
}

TEST_F(WSHubTest, AnUpgradeFromAnotherOriginIsRefused) {
  // The raw client sends "Host: 127.0.0.1".
  struct Case {
    std::string origin;
    int status;
  };
  // As Host carries no port here, the origin without a port matches although the server listens on
  // port_, and the one with 5173 does not.
  for (const Case& c : {Case{"http://127.0.0.1", 101}, Case{"http://evil.example", 403},
                        Case{"http://127.0.0.1:5173", 403}}) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    auto headers = UpgradeHeaders();
    headers.emplace_back("Origin", c.origin);
    ASSERT_TRUE(conn.SendRequest("GET", "/ws", headers));
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.origin;
  }
  EXPECT_TRUE(log_.Has(kTag, "Failed to upgrade WebSocket connection: request origin not allowed"))
      << log_.Dump();
}

TEST_F(WSHubTest, ADashboardThatDoesNotReadIsDisconnectedWhileOthersKeepReceiving) {
  // SetUp has already started a hub with default options; it is stopped and replaced by one whose
  // queues hold 4 frames, so that a stalled dashboard overflows soon.
  TearDown();
  Serve({.send_queue_frames = 4, .write_timeout = 2s});

  // The slow dashboard completes the handshake and then reads nothing at all.
  RawConnection slow(port_);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.SendRequest("GET", "/ws", UpgradeHeaders()));
  auto handshake = slow.Read();
  ASSERT_TRUE(handshake) << handshake.error();
  ASSERT_EQ(handshake->status, 101);

  // Two dashboards that read every push, each on a task of its own.
  struct Reader {
    std::unique_ptr<WsClient> client;
    // Starts at -1 so that the first push, seq 0, passes the check for last_seq + 1. Atomic
    // because the test thread polls it while the reader thread writes it.
    std::atomic<int> last_seq{-1};
    std::atomic<bool> out_of_order{false};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 2; ++i) {
    auto reader = std::make_unique<Reader>();
    reader->client = Connect();
    readers.push_back(std::move(reader));
  }
  // Three: the slow dashboard and the two readers.
  AwaitConnections(3);
  for (auto& reader : readers) {
    reader->thread = std::thread([r = reader.get()] {
      while (auto message = r->client->Read(30s)) {
        std::string_view rest = *message;  // frames joined by line feeds
        while (!rest.empty()) {
          // Without a line feed find returns npos, which min turns into the length of the rest, so
          // the last frame is taken whole.
          size_t end = std::min(rest.find('\n'), rest.size());
          int seq = nlohmann::json::parse(rest.substr(0, end))["data"]["seq"].get<int>();
          if (seq != r->last_seq.load() + 1) r->out_of_order = true;
          r->last_seq = seq;
          // Skips the frame and its line feed: a 10-byte frame followed by another removes 11
          // bytes. For the last frame end + 1 would pass the end, so min stops at the size and the
          // loop finishes.
          rest.remove_prefix(std::min(end + 1, rest.size()));
        }
      }
    });
  }

  // Pushes large enough to fill the slow dashboard's socket buffers, one at a time so that the
  // readers never fall behind, until the slow one is dropped.
  const std::string filler(64 << 10, 'x');
  const std::string dropped = "is not keeping up";
  int sent = 0;
  // Broadcast logs the drop before it returns, so the next check of the condition sees it. The
  // bound caps the attempt at 2000 pushes of 64 KiB filler, 125 MiB. After the loop, sent is also
  // the next unused seq.
  for (; sent < 2000 && !log_.HasSubstring(kTag, dropped); ++sent) {
    hub_->Broadcast("updateStatus", {{"seq", sent}, {"filler", filler}});
    for (auto& reader : readers) {
      ASSERT_TRUE(testing::Eventually([&] { return reader->last_seq.load() >= sent; }, 30s))
          << "push " << sent;
    }
  }
  ASSERT_TRUE(log_.HasSubstring(kTag, dropped)) << log_.Dump();
  EXPECT_TRUE(log_.HasSubstring(kTag, "Dashboard 127.0.0.1:")) << log_.Dump();

  // The others go on receiving; the slow one's connection ends.
  hub_->Broadcast("updateStatus", {{"seq", sent}});
  for (auto& reader : readers) {
    EXPECT_TRUE(testing::Eventually([&] { return reader->last_seq.load() == sent; }, 30s));
  }
  EXPECT_TRUE(slow.WaitClosed(30s));
  // Exactly one is expected: the drop erases the connection from the hub's set, so later pushes no
  // longer offer it frames.
  int warnings = 0;
  for (const auto& line : log_.Lines()) {
    if (line.message.find(dropped) != std::string::npos) {
      EXPECT_EQ(line.level, logger::kWarning);
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);

  // Must come before the joins: a reader leaves its loop only when Read fails, which the hub's
  // close brings about.
  hub_->Stop();
  for (auto& reader : readers) {
    reader->thread.join();
    EXPECT_FALSE(reader->out_of_order.load());
  }
}

TEST_F(WSHubTest, StopClosesEveryConnectionAndStartAcceptsNewOnes) {
  auto first = Connect();
  auto second = Connect();
  AwaitConnections(2);

  hub_->Stop();
  for (auto* client : {first.get(), second.get()}) {
    auto ended = client->Read(10s);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "closed 1001");
  }
  EXPECT_TRUE(log_.Has(kTag, "WSHub stopped"));

  // Stopped: pushes go nowhere, upgrades are refused, a second Stop does nothing.
  hub_->Broadcast("sync", nullptr);
  hub_->Stop();
  // Only the hub is stopped; the server still routes the request to it, and the hub answers 503.
  RawConnection refused(port_);
  ASSERT_TRUE(refused.SendRequest("GET", "/ws", UpgradeHeaders()));
  auto reply = refused.Read();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 503);

  ASSERT_TRUE(hub_->Start());
  auto third = Connect();
  // Counts from the start of the test: the two closed connections and this one.
  AwaitConnections(3);
  hub_->Broadcast("logout", nullptr);
  auto message = third->Read();
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(*message, R"({"action":"logout"})");
}

TEST_F(WSHubTest, APlainRequestIsNoUpgrade) {
  RawConnection conn(port_);
  auto reply = conn.Do("GET", "/ws");
  ASSERT_TRUE(reply) << reply.error();
  // The hub runs and there is no Origin, so the request passes both of the hub's own checks; the
  // refusal comes from AcceptWebSocket, whose error the hub logs.
  EXPECT_EQ(reply->status, 400);
  EXPECT_TRUE(log_.HasSubstring(kTag, "Failed to upgrade WebSocket connection: websocket:"))
      << log_.Dump();
}

}  // namespace
}  // namespace tamblo::services
