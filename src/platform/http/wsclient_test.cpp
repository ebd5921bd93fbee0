#include "platform/http/wsclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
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

// An HTTP proxy on 127.0.0.1 that opens CONNECT tunnels to ports of 127.0.0.1 only (whatever host
// the request names), or refuses each with 407. Keeps every request's header.
class ConnectProxy {
 public:
  explicit ConnectProxy(bool refuse = false)
      : refuse_(refuse), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ConnectProxy() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  struct Tunnel : std::enable_shared_from_this<Tunnel> {
    explicit Tunnel(tcp::socket s) : front(std::move(s)), back(front.get_executor()) {}
    void End() {
      boost::system::error_code ignored;
      front.close(ignored);
      back.close(ignored);
    }
    tcp::socket front, back;
    net::streambuf head;
    std::string reply;
    std::array<char, 16384> up{}, down{};
  };

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto t = std::make_shared<Tunnel>(std::move(socket));
      net::async_read_until(t->front, t->head, "\r\n\r\n",
                            [this, t](boost::system::error_code ec, size_t n) {
                              if (ec) return t->End();
                              Serve(t, std::string(net::buffers_begin(t->head.data()),
                                                   net::buffers_begin(t->head.data()) + n));
                            });
      Accept();
    });
  }
  void Serve(const std::shared_ptr<Tunnel>& t, std::string request) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    // "CONNECT host:port HTTP/1.1"
    const size_t space = request.find(' ', 8);
    const size_t colon = request.rfind(':', space);
    const auto port =
        static_cast<uint16_t>(std::stoi(request.substr(colon + 1, space - colon - 1)));
    auto reply = [t](std::string text) {
      t->reply = std::move(text);
      net::async_write(t->front, net::buffer(t->reply), [t](boost::system::error_code ec, size_t) {
        if (ec || !t->reply.starts_with("HTTP/1.1 200")) return t->End();
        testing::Pump(t, t->front, t->back, t->up);
        testing::Pump(t, t->back, t->front, t->down);
      });
    };
    if (refuse_) {
      return reply("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    }
    t->back.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                          [t, reply](boost::system::error_code ec) {
                            if (ec) return t->End();
                            reply("HTTP/1.1 200 Connection established\r\n\r\n");
                          });
  }

  const bool refuse_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Sets the proxy variables of one case and unsets the others.
struct ProxyEnv {
  using Values = std::vector<std::pair<std::string, std::string>>;
  explicit ProxyEnv(const Values& values) {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      std::optional<std::string> value;
      for (const auto& [n, v] : values) {
        if (n == name) value = v;
      }
      vars.push_back(std::make_unique<::tamblo::testing::ScopedEnv>(name, value));
    }
  }
  std::vector<std::unique_ptr<::tamblo::testing::ScopedEnv>> vars;
};

TEST(ProxyFromEnvironmentTest, NamesTheProxyOfTheSchemeUnlessTheHostIsExempt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string target;
    std::string proxy;  // empty: direct
  } cases[] = {
      {"none set", {}, "wss://hub.test/s", ""},
      {"wss takes HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://p.test:3128"}, {"HTTP_PROXY", "http://q.test"}},
       "wss://hub.test/s",
       "http://p.test:3128"},
      {"ws takes HTTP_PROXY",
       {{"HTTPS_PROXY", "http://p.test:3128"}, {"HTTP_PROXY", "http://q.test"}},
       "ws://hub.test/s",
       "http://q.test"},
      {"lower case",
       {{"https_proxy", "http://p.test:3128"}},
       "wss://hub.test/s",
       "http://p.test:3128"},
      {"upper case first",
       {{"HTTPS_PROXY", "http://u.test"}, {"https_proxy", "http://l.test"}},
       "wss://hub.test/s",
       "http://u.test"},
      {"no scheme", {{"HTTPS_PROXY", "p.test:3128"}}, "wss://hub.test/s", "http://p.test:3128"},
      {"exempt name",
       {{"HTTPS_PROXY", "http://p.test"}, {"NO_PROXY", "other.test, hub.test"}},
       "wss://hub.test/s",
       ""},
      {"exempt domain",
       {{"HTTPS_PROXY", "http://p.test"}, {"no_proxy", ".test"}},
       "wss://a.hub.test/s",
       ""},
      {"a name is no suffix",
       {{"HTTPS_PROXY", "http://p.test"}, {"NO_PROXY", "ub.test"}},
       "wss://hub.test/s",
       "http://p.test"},
      {"every host", {{"HTTPS_PROXY", "http://p.test"}, {"NO_PROXY", "*"}}, "wss://hub.test/s", ""},
      {"the default port",
       {{"HTTPS_PROXY", "http://p.test"}, {"NO_PROXY", "hub.test:443"}},
       "wss://HUB.test/s",
       ""},
      {"another port",
       {{"HTTPS_PROXY", "http://p.test"}, {"NO_PROXY", "hub.test:8443"}},
       "wss://hub.test/s",
       "http://p.test"},
      {"an address",
       {{"HTTPS_PROXY", "http://p.test"}, {"NO_PROXY", "10.0.0.1,[::1]:443"}},
       "wss://[::1]/s",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv env(c.env);
    auto target = url::Parse(c.target);
    ASSERT_TRUE(target);
    auto proxy = ProxyFromEnvironment(*target);
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_EQ(*proxy ? (*proxy)->String() : "", c.proxy);
  }
  ProxyEnv env(ProxyEnv::Values{{"HTTPS_PROXY", "socks5://p.test:1080"}});
  auto refused = ProxyFromEnvironment(*url::Parse("wss://hub.test/s"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "websocket: proxy \"socks5://p.test:1080\": only http:// proxies are supported");
}

TEST_F(WsClientTest, DialsThroughTheEnvironmentsProxyOnlyWhenAsked) {
  ConnectProxy proxy;
  ProxyEnv env(ProxyEnv::Values{
      {"HTTPS_PROXY", fmt::format("http://user:pa%20ss@127.0.0.1:{}", proxy.port())},
      {"NO_PROXY", "example.test"}});
  DialOptions options = Trusting();
  auto direct = DialWebSocket(Context(), Wss("/echo"), options);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_THAT(proxy.requests(), ::testing::IsEmpty());

  options.proxy_from_environment = true;
  auto ws = DialWebSocket(Context(), Wss("/echo"), options);
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE((*ws)->WriteText("through"));
  auto reply = (*ws)->Read(5s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->data, "echo:through");
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string authority = fmt::format("localhost:{}", relay_->port());
  EXPECT_EQ(requests[0], fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: "
                                     "Basic dXNlcjpwYSBzcw==\r\n\r\n",
                                     authority));

  // The server's certificate is still checked end to end.
  auto unverified = DialWebSocket(
      Context(), Wss("/echo"), {.ca_file = Cert("other_ca.pem"), .proxy_from_environment = true});
  ASSERT_FALSE(unverified);
  EXPECT_THAT(unverified.error().message(), HasSubstr("certificate verify failed"));

  ConnectProxy refusing(/*refuse=*/true);
  ProxyEnv refused_env(
      ProxyEnv::Values{{"HTTPS_PROXY", fmt::format("127.0.0.1:{}", refusing.port())}});
  auto refused = DialWebSocket(Context(), Wss("/echo"), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "websocket: proxy CONNECT: HTTP 407");
  EXPECT_EQ(refusing.requests().size(), 1u);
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
