// A small HTTP/1.1 server on 127.0.0.1 for tests of code that makes outgoing requests.
//
//   http::testing::TestServer server([](const auto& req) { return Reply{.status = 204}; });
//   client->Do(ctx, {.url = server.URL() + "/track"});
//   server.Requests()  // what arrived, in order
//
// It listens on an ephemeral port and serves one connection at a time on its own thread, one
// request per connection. A handler that must stall (to provoke time-outs) calls Hold, which
// returns early when the server stops, so destroying the server never waits long.
// Header-only so that the tests of other modules can use it; never linked into the program.
#pragma once

// Beast's parser trips GCC 12's maybe-uninitialized analysis in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpclient/client.h"

namespace tamblo::platform::http::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    Response view{.headers = headers};
    return view.Header(name);
  }
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit TestServer(Handler handler = {})
      : handler_(std::move(handler)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Run(); });
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { Stop(); }

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests received so far, in arrival order (recorded before the handler runs).
  std::vector<ReceivedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Waits until at least n requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

  // For handlers: waits for max or until the server stops, whichever comes first.
  void Hold(std::chrono::milliseconds max) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, max, [&] { return stopping_; });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    // Unblock the accept with a connection of our own.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool Stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void Run() {
    while (!Stopping()) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || Stopping()) continue;
      Serve(socket);
    }
  }

  void Serve(boost::asio::ip::tcp::socket& socket) {
    namespace bhttp = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(socket, buffer, parser, ec);
    if (ec) return;
    const auto& in = parser.get();

    ReceivedRequest req;
    req.method = std::string(in.method_string());
    req.target = std::string(in.target());
    for (const auto& field : in) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = in.body();
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    cv_.notify_all();

    Reply reply = handler_ ? handler_(req) : Reply{};
    bhttp::response<bhttp::string_body> out(static_cast<bhttp::status>(reply.status), in.version());
    for (const auto& [name, value] : reply.headers) out.insert(name, value);
    out.body() = std::move(reply.body);
    out.keep_alive(false);
    out.prepare_payload();
    if (in.method() == bhttp::verb::head) {
      bhttp::response_serializer<bhttp::string_body> serializer(out);
      bhttp::write_header(socket, serializer, ec);
    } else {
      bhttp::write(socket, out, ec);
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace tamblo::platform::http::testing
