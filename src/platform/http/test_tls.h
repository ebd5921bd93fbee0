// TLS for the tests of WebSocket clients: a test CA with server certificates made with the
// openssl command, a relay that puts TLS in front of a plain server on 127.0.0.1, and a
// WebSocket endpoint behind both that keeps what clients send it. Test code only.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo::platform::http::testing {

namespace tls_net = boost::asio;
namespace tls_ssl = boost::asio::ssl;
using tls_tcp = tls_net::ip::tcp;

// A test CA, a server certificate it signed for localhost and 127.0.0.1, one it signed for
// another name only, and a second CA that signed neither; made once with the openssl command.
class Certificates {
 public:
  static const Certificates& Get() {
    static Certificates* certs = new Certificates();
    return *certs;
  }
  std::string Path(std::string_view name) const { return dir_.Sub(std::string(name)); }
  bool ok() const { return ok_; }

 private:
  Certificates() : dir_("tamblo_wsclient_certs") {
    ok_ = MakeCa("ca") && MakeCa("other_ca") &&
          MakeServer("server", "subjectAltName=DNS:localhost,IP:127.0.0.1") &&
          MakeServer("misnamed", "subjectAltName=DNS:other.test");
  }
  bool OpenSsl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    auto out = process::Run(args, std::chrono::seconds(60));
    if (!out || !out->status.Success()) {
      ADD_FAILURE() << "openssl " << args[1] << " failed";
      return false;
    }
    return true;
  }
  bool MakeCa(const std::string& name) {
    return OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", Path(name + ".key"), "-out", Path(name + ".pem"), "-days",
                    "2", "-subj", "/CN=wsclient test " + name, "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"});
  }
  bool MakeServer(const std::string& name, const std::string& san) {
    std::ofstream(Path(name + ".ext")) << san << "\nextendedKeyUsage=serverAuth\n";
    return OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", Path(name + ".key"), "-out", Path(name + ".csr"), "-subj",
                    "/CN=" + name}) &&
           OpenSsl({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path("ca.pem"), "-CAkey",
                    Path("ca.key"), "-set_serial", "0x" + std::to_string(name.size()) + "01",
                    "-days", "2", "-extfile", Path(name + ".ext"), "-out", Path(name + ".pem")});
  }

  ::tamblo::testing::TempDir dir_;
  bool ok_ = false;
};

// Relays what from receives to to, until either fails; then ends self (a connection pair with
// End()). self keeps the pair and buf alive while the relay runs.
template <class Self, class From, class To>
void Pump(std::shared_ptr<Self> self, From& from, To& to, std::array<char, 16384>& buf) {
  from.async_read_some(tls_net::buffer(buf), [self = std::move(self), &from, &to, &buf](
                                                 boost::system::error_code ec, size_t n) {
    if (ec) return self->End();
    tls_net::async_write(to, tls_net::buffer(buf.data(), n),
                         [self, &from, &to, &buf](boost::system::error_code ec, size_t) {
                           if (ec) return self->End();
                           Pump(self, from, to, buf);
                         });
  });
}

// TLS in front of a plain server: each connection accepted on 127.0.0.1 is decrypted and
// relayed to the backend port, both ways, until either side ends.
class TlsRelay {
 public:
  TlsRelay(const std::string& cert, const std::string& key, uint16_t backend_port)
      : tls_(tls_ssl::context::tls_server),
        acceptor_(ioc_, tls_tcp::endpoint(tls_net::ip::make_address("127.0.0.1"), 0)),
        backend_(tls_net::ip::make_address("127.0.0.1"), backend_port) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, tls_ssl::context::pem);
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsRelay() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Pair : std::enable_shared_from_this<Pair> {
    Pair(tls_tcp::socket socket, tls_ssl::context& tls)
        : front(std::move(socket), tls), back(front.get_executor()) {}
    void End() {
      boost::system::error_code ignored;
      front.lowest_layer().close(ignored);
      back.close(ignored);
    }
    tls_ssl::stream<tls_tcp::socket> front;
    tls_tcp::socket back;
    std::array<char, 16384> up{}, down{};
  };

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tls_tcp::socket socket) {
      if (ec) return;
      auto pair = std::make_shared<Pair>(std::move(socket), tls_);
      pair->front.async_handshake(
          tls_ssl::stream_base::server, [this, pair](boost::system::error_code ec) {
            if (ec) return pair->End();
            pair->back.async_connect(backend_, [pair](boost::system::error_code ec) {
              if (ec) return pair->End();
              Pump(pair, pair->front, pair->back, pair->up);
              Pump(pair, pair->back, pair->front, pair->down);
            });
          });
      Accept();
    });
  }

  tls_net::io_context ioc_;
  tls_ssl::context tls_;
  tls_tcp::acceptor acceptor_;
  tls_tcp::endpoint backend_;
  std::thread thread_;
};

// A WebSocket endpoint at one path of a server on 127.0.0.1, reached over TLS (a TlsRelay with
// the "server" certificate of Certificates) or directly over plain TCP. It keeps the headers of
// every request and every accepted connection, which stays open until its peer ends it or the
// hub stops. While a refusal status is set, it answers upgrades with that status and a body
// naming the request's headers, one "name: value" line each.
class WebSocketHub {
 public:
  explicit WebSocketHub(std::string path) : path_(std::move(path)) {
    EXPECT_TRUE(Certificates::Get().ok());
    router_.Get(path_, [this](ServerRequest& req, ServerResponse& resp) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req.headers());
      }
      if (const int status = refuse_.load(); status != 0) {
        std::string body;
        for (const auto& [name, value] : req.headers()) body += name + ": " + value + "\n";
        resp.Text(status, body);
        return;
      }
      (void)AcceptWebSocket(req, resp, [this](std::shared_ptr<WebSocket> ws) {
        {
          std::lock_guard lock(mu_);
          sessions_.push_back(ws);
        }
        ws->context().Wait();
      });
    });
    server_.emplace(router_, ServerOptions{.shutdown_grace = std::chrono::seconds(1)});
    EXPECT_TRUE(server_->Listen({"127.0.0.1:0"}));
    EXPECT_TRUE(server_->Start());
    relay_.emplace(Certificates::Get().Path("server.pem"), Certificates::Get().Path("server.key"),
                   server_->port());
  }
  ~WebSocketHub() {
    relay_.reset();
    server_->Stop();
  }
  WebSocketHub(const WebSocketHub&) = delete;
  WebSocketHub& operator=(const WebSocketHub&) = delete;

  // "wss://localhost:<TLS port><path>".
  std::string Url() const { return fmt::format("wss://localhost:{}{}", relay_->port(), path_); }
  // "ws://127.0.0.1:<plain port><path>".
  std::string PlainUrl() const {
    return fmt::format("ws://127.0.0.1:{}{}", server_->port(), path_);
  }
  // Answers upgrades with status from now on; 0 accepts them again.
  void Refuse(int status) { refuse_ = status; }
  std::vector<HeaderMap> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Every request's value of the header name ("" where it had none), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& headers : Requests()) values.emplace_back(headers.Get(name));
    return values;
  }
  size_t SessionCount() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
  }
  // The n-th accepted connection (from 1), once there is one; nullptr when none came within
  // 10 s.
  std::shared_ptr<WebSocket> Session(size_t n = 1) const {
    if (!::tamblo::testing::Eventually([&] { return SessionCount() >= n; })) return nullptr;
    std::lock_guard lock(mu_);
    return sessions_[n - 1];
  }

 private:
  const std::string path_;
  Router router_;
  std::optional<Server> server_;
  std::optional<TlsRelay> relay_;
  std::atomic<int> refuse_{0};
  mutable std::mutex mu_;
  std::vector<HeaderMap> requests_;
  std::vector<std::shared_ptr<WebSocket>> sessions_;
};

}  // namespace tamblo::platform::http::testing
