#include "platform/http/wsclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/http/server.h"
#include "platform/http/test_clients.h"
#include "platform/http/test_tls.h"
#include "testing/testing.h"

namespace tamblo::platform::http {
namespace {

using testing::Certificates;
using ::testing::HasSubstr;
using testing::TlsRelay;
using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certificates::Get().ok());
    router_.Get("/echo", [this](ServerRequest& req, ServerResponse& resp) {
      {
        std::lock_guard lock(mu_);
        seen_headers_ = req.headers();
      }
      (void)AcceptWebSocket(req, resp, [this](std::shared_ptr<WebSocket> ws) {
        ++sessions_;
        for (;;) {
          auto msg = ws->Read();
          if (!msg) {
            ended_.set_value(msg.error().message());
            return;
          }
          if (!ws->WriteText("echo:" + msg->data)) return;
        }
      });
    });
    router_.Get("/refuse",
                [](ServerRequest&, ServerResponse& resp) { resp.Text(401, "token expired"); });
    server_.emplace(router_, ServerOptions{.shutdown_grace = 2s});
    ASSERT_TRUE(server_->Listen({"127.0.0.1:0"}));
    ASSERT_TRUE(server_->Start());
    relay_.emplace(Cert("server.pem"), Cert("server.key"), server_->port());
  }
  void TearDown() override {
    relay_.reset();
    if (server_) server_->Stop();
  }

  static std::string Cert(std::string_view name) { return Certificates::Get().Path(name); }
  std::string Wss(std::string_view path, std::string_view host = "localhost") const {
    return fmt::format("wss://{}:{}{}", host, relay_->port(), path);
  }
  DialOptions Trusting() const { return {.ca_file = Cert("ca.pem")}; }
  HeaderMap SeenHeaders() {
    std::lock_guard lock(mu_);
    return seen_headers_;
  }

  Router router_;
  std::optional<Server> server_;
  std::optional<TlsRelay> relay_;
  std::atomic<int> sessions_{0};
  std::promise<std::string> ended_;
  std::mutex mu_;
  HeaderMap seen_headers_;
};

TEST_F(WsClientTest, TalksTextWithTheGivenHeadersOverTlsAndPlainTcp) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    sessions_ = 0;
    ended_ = {};
    DialOptions options = Trusting();
    options.headers.Add("Authorization", "Bearer abc");
    options.headers.Add("x-wkx-platform", "windows");
    std::string url =
        tls ? Wss("/echo?hub=1") : fmt::format("ws://127.0.0.1:{}/echo?hub=1", server_->port());
    auto ws = DialWebSocket(Context(), url, options);
    ASSERT_TRUE(ws) << ws.error();
    EXPECT_THAT((*ws)->remote_address(), HasSubstr("127.0.0.1:"));
    EXPECT_EQ(SeenHeaders().Get("Authorization"), "Bearer abc");
    EXPECT_EQ(SeenHeaders().Get("x-wkx-platform"), "windows");

    ASSERT_TRUE((*ws)->WriteText("{\"protocol\":\"json\",\"version\":1}\x1e"));
    auto reply = (*ws)->Read(5s);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->data, "echo:{\"protocol\":\"json\",\"version\":1}\x1e");
    EXPECT_FALSE(reply->binary);

    Status closed = (*ws)->Close(1000, "bye");
    ASSERT_TRUE(closed) << closed.error();
    auto ended = ended_.get_future();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_THAT(ended.get(), HasSubstr("close 1000"));
    EXPECT_EQ(sessions_.load(), 1);
  }
}

TEST_F(WsClientTest, RefusesServersWhoseCertificateDoesNotVerify) {
  TlsRelay misnamed(Cert("misnamed.pem"), Cert("misnamed.key"), server_->port());
  struct Case {
    const char* name;
    std::string url;
    std::string ca_file;
  } cases[] = {
      {"the system's authorities do not know the test CA", Wss("/echo"), ""},
      {"another CA's bundle", Wss("/echo"), Cert("other_ca.pem")},
      {"a certificate for another name", fmt::format("wss://127.0.0.1:{}/echo", misnamed.port()),
       Cert("ca.pem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = DialWebSocket(Context(), c.url, {.ca_file = c.ca_file});
    ASSERT_FALSE(ws);
    EXPECT_THAT(ws.error().message(), HasSubstr("websocket: tls handshake: "));
    EXPECT_THAT(ws.error().message(), HasSubstr("certificate verify failed"));
  }
  EXPECT_EQ(sessions_.load(), 0);
  EXPECT_TRUE(SeenHeaders().empty()) << "a request went to an unverified server";
}

TEST_F(WsClientTest, ARefusedUpgradeCarriesTheStatusAndTheBody) {
  auto ws = DialWebSocket(Context(), Wss("/refuse"), Trusting());
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "websocket: bad handshake (HTTP 401)");
  const auto* refused = errors::As<HandshakeRefused>(ws.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "token expired");

  auto missing = DialWebSocket(Context(), Wss("/nowhere"), Trusting());
  ASSERT_FALSE(missing);
  ASSERT_NE(errors::As<HandshakeRefused>(missing.error()), nullptr);
  EXPECT_EQ(errors::As<HandshakeRefused>(missing.error())->status, 404);
}

// A listener that never accepts: connecting succeeds through its backlog, nothing ever answers.
class SilentListener {
 public:
  SilentListener() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
};

TEST_F(WsClientTest, TheConnectLimitAndTheContextBreakADialOff) {
  SilentListener silent;
  const std::string url = fmt::format("wss://127.0.0.1:{}/", silent.port());

  auto timed_out =
      DialWebSocket(Context(), url, {.ca_file = Cert("ca.pem"), .connect_timeout = 200ms});
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(errors::Is(timed_out.error(), errors::DeadlineExceeded)) << timed_out.error();

  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto canceled = DialWebSocket(ctx, url, Trusting());
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errors::Is(canceled.error(), errors::Canceled)) << canceled.error();

  auto already = DialWebSocket(ctx, Wss("/echo"), Trusting());
  ASSERT_FALSE(already);
  EXPECT_TRUE(errors::Is(already.error(), errors::Canceled));
  EXPECT_EQ(sessions_.load(), 0);
}

TEST_F(WsClientTest, EndingTheContextDropsAnOpenConnection) {
  auto [ctx, cancel] = Context().WithCancel();
  auto ws = DialWebSocket(ctx, Wss("/echo"), Trusting());
  ASSERT_TRUE(ws) << ws.error();
  auto reading = std::async(std::launch::async, [ws = *ws] { return ws->Read(); });
  cancel();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto read = reading.get();
  ASSERT_FALSE(read);
  EXPECT_TRUE(errors::Is(read.error(), ErrWebSocketClosed)) << read.error();
  EXPECT_TRUE((*ws)->context().Done());
  EXPECT_FALSE((*ws)->WriteText("late"));
  auto ended = ended_.get_future();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tamblo::platform::http
