// TLS for the tests of WebSocket clients: a test CA with server certificates made with the
// openssl command, and a relay that puts TLS in front of a plain server on 127.0.0.1. Test code
// only.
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
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    template <class From, class To>
    void Pump(From& from, To& to, std::array<char, 16384>& buf) {
      from.async_read_some(tls_net::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                     boost::system::error_code ec, size_t n) {
        if (ec) return self->End();
        tls_net::async_write(to, tls_net::buffer(buf.data(), n),
                             [self, &from, &to, &buf](boost::system::error_code ec, size_t) {
                               if (ec) return self->End();
                               self->Pump(from, to, buf);
                             });
      });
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
              pair->Pump(pair->front, pair->back, pair->up);
              pair->Pump(pair->back, pair->front, pair->down);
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

}  // namespace tamblo::platform::http::testing
