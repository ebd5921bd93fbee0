// Clients for the tests of this folder, over Beast on 127.0.0.1: an HTTP/1.1 connection that
// sends request targets exactly as given (no dot-segment clean-up, unlike curl), keeps the
// connection open and reads one response at a time, and a WebSocket client. Every wait has a
// deadline. Test code only.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/message.h"

namespace tamblo::platform::http::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

inline std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// Starts an operation with its completion handler and runs ioc until it completes; after
// timeout, cancel() is called (it must make the operation finish) and its result returned.
template <class Start, class Cancel>
beast::error_code RunWithin(net::io_context& ioc, std::chrono::milliseconds timeout, Start start,
                            Cancel cancel, size_t* transferred = nullptr) {
  beast::error_code result = net::error::would_block;
  bool done = false;
  size_t bytes = 0;
  start([&](beast::error_code ec, size_t n = 0) {
    result = ec;
    bytes = n;
    done = true;
  });
  ioc.restart();
  ioc.run_for(timeout);
  if (!done) {
    cancel();
    ioc.restart();
    ioc.run_for(2s);
    if (!done) result = net::error::timed_out;
  }
  if (transferred != nullptr) *transferred = bytes;
  return result;
}

struct RawReply {
  int status = 0;
  HeaderMap headers;
  std::string body;
  bool keep_alive = true;
};

class RawConnection {
 public:
  // Connects to port on 127.0.0.1 from the loopback address from (another one than 127.0.0.1
  // makes a client of a different address).
  explicit RawConnection(uint16_t port, std::string_view from = "127.0.0.1") : socket_(ioc_) {
    beast::error_code ec;
    socket_.open(tcp::v4(), ec);
    if (!ec) socket_.bind({net::ip::make_address(from), 0}, ec);
    if (!ec) socket_.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    beast::error_code ec;
    net::write(socket_, net::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Sends one request; Content-Length is added for a body.
  bool SendRequest(std::string_view method, std::string_view target,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string_view body = {}) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    out += "Host: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return Send(out);
  }

  // Reads one response (for a HEAD request pass head, so that no body is expected).
  Result<RawReply> Read(bool head = false, std::chrono::milliseconds timeout = 5s) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    auto ec = RunWithin(
        ioc_, timeout, [&](auto h) { bhttp::async_read(socket_, buffer_, parser, h); },
        [&] { socket_.close(); });
    if (ec) return errors::Errorf("read response: {}", ec.message());
    RawReply reply;
    const auto& msg = parser.get();
    reply.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) reply.headers.Add(SV(f.name_string()), SV(f.value()));
    reply.body = msg.body();
    reply.keep_alive = msg.keep_alive();
    return reply;
  }

  Result<RawReply> Do(std::string_view method, std::string_view target,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string_view body = {}) {
    if (!SendRequest(method, target, std::move(headers), body)) {
      return errors::New("send request failed");
    }
    return Read(method == "HEAD");
  }

  // Reads raw bytes until text appears in what was received; false on time-out or close.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (raw_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      std::array<char, 4096> chunk{};
      size_t n = 0;
      auto ec = RunWithin(
          ioc_, left, [&](auto h) { socket_.async_read_some(net::buffer(chunk), h); },
          [&] { socket_.cancel(); }, &n);
      if (ec) return false;
      raw_.append(chunk.data(), n);
    }
    return true;
  }
  const std::string& raw() const { return raw_; }

  // True when the server closes the connection within timeout (bytes still buffered are read
  // and dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      std::array<char, 4096> chunk{};
      bool timed_out = false;
      auto ec = RunWithin(
          ioc_, left, [&](auto h) { socket_.async_read_some(net::buffer(chunk), h); },
          [&] {
            timed_out = true;
            socket_.cancel();
          });
      if (timed_out) return false;
      if (ec) return true;  // end of stream or reset
    }
  }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string raw_;
  bool connected_ = false;
};

class WsClient {
 public:
  WsClient() : ws_(ioc_) {}

  // Connects and completes the handshake for target; the 101 response is kept.
  Status Connect(uint16_t port, std::string_view target, std::chrono::milliseconds timeout = 5s) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return errors::Errorf("connect: {}", ec.message());
    ec = RunWithin(
        ioc_, timeout,
        [&](auto h) {
          ws_.async_handshake(handshake_, "127.0.0.1", std::string(target),
                              [h](beast::error_code e) mutable { h(e); });
        },
        [&] { beast::get_lowest_layer(ws_).close(); });
    if (ec) return errors::Errorf("handshake: {}", ec.message());
    return OkStatus();
  }

  const bws::response_type& handshake_response() const { return handshake_; }

  Status Write(std::string_view text, bool binary = false) {
    ws_.binary(binary);
    auto ec = RunWithin(
        ioc_, 5s, [&](auto h) { ws_.async_write(net::buffer(text.data(), text.size()), h); },
        [&] { beast::get_lowest_layer(ws_).close(); });
    if (ec) return errors::Errorf("write: {}", ec.message());
    return OkStatus();
  }

  // The next message; the error names Beast's reason (e.g. "The WebSocket stream was
  // gracefully closed at both endpoints").
  Result<std::string> Read(std::chrono::milliseconds timeout = 5s) {
    beast::flat_buffer buffer;
    bool timed_out = false;
    auto ec = RunWithin(
        ioc_, timeout, [&](auto h) { ws_.async_read(buffer, h); },
        [&] {
          timed_out = true;
          beast::get_lowest_layer(ws_).close();
        });
    if (timed_out) return errors::New("read timed out");
    if (ec == bws::error::closed) return errors::Errorf("closed {}", ws_.reason().code);
    if (ec) return errors::Errorf("read: {}", ec.message());
    last_binary_ = ws_.got_binary();
    return beast::buffers_to_string(buffer.data());
  }
  bool last_binary() const { return last_binary_; }

  Status Close(uint16_t code = 1000) {
    auto ec = RunWithin(
        ioc_, 5s,
        [&](auto h) {
          ws_.async_close(bws::close_reason(code), [h](beast::error_code e) mutable { h(e); });
        },
        [&] { beast::get_lowest_layer(ws_).close(); });
    if (ec) return errors::Errorf("close: {}", ec.message());
    return OkStatus();
  }

 private:
  net::io_context ioc_;
  bws::stream<tcp::socket> ws_;
  bws::response_type handshake_;
  bool last_binary_ = false;
};

}  // namespace tamblo::platform::http::testing
