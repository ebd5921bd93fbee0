// The Beast side of the server, shared by server.cpp, websocket.cpp and the fuzz target; not
// part of the folder's interface.
#pragma once

// Beast's parser trips GCC 12's maybe-uninitialized analysis in optimised builds (clang, which
// builds the fuzz target, has no such warning).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/task.h"
#include "platform/http/body.h"
#include "platform/http/message.h"
#include "platform/http/websocket.h"

namespace tamblo::platform::http::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;

using BeastRequest = bhttp::request<bhttp::string_body>;

inline std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

// The longest field name or value a Beast message holds: its fields throw std::length_error
// beyond.
inline constexpr size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

// The server's request parser: Beast's, with limits on the whole header, on the body and on each
// field name and value (at most kMaxFieldBytes). A field beyond its limit, in the header or in
// the trailer of a chunked body, fails the parse with bhttp::error::header_limit where Beast's
// own parser would throw. A parser whose header is complete can be turned into one of another
// body type for the body (before any of it is read).
template <class Body>
class BasicRequestParser final : public bhttp::request_parser<Body> {
 public:
  BasicRequestParser(size_t max_header_bytes, uint64_t max_body_bytes,
                     size_t max_field_bytes = kMaxFieldBytes)
      : max_field_bytes_(std::min(max_field_bytes, kMaxFieldBytes)) {
    this->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    this->body_limit(max_body_bytes);
  }

  // Takes over other after its header, for a body of max_body_bytes at most made from
  // body_args.
  template <class OtherBody, class... Args>
  BasicRequestParser(BasicRequestParser<OtherBody>&& other, uint64_t max_body_bytes,
                     Args&&... body_args)
      : bhttp::request_parser<Body>(static_cast<bhttp::request_parser<OtherBody>&&>(other),
                                    std::forward<Args>(body_args)...),
        max_field_bytes_(other.max_field_bytes()) {
    this->body_limit(max_body_bytes);
  }

  size_t max_field_bytes() const { return max_field_bytes_; }

 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > max_field_bytes_ || value.size() > max_field_bytes_) {
      ec = bhttp::error::header_limit;
      return;
    }
    // What Beast's parser does with a field.
    this->get().insert(name, name_string, value);
  }

  size_t max_field_bytes_;
};

using RequestParser = BasicRequestParser<bhttp::string_body>;

// A Beast body that is read into a RequestBodyWriter (a body in memory up to a size, then in a
// temporary file). A failure of the writer stops the parse with bhttp::error::body_limit for
// ErrBodyTooLarge, else with an I/O error; value_type::error then holds it.
struct LargeBody {
  struct value_type {
    explicit value_type(BodyLimit limit) : writer(std::move(limit)) {}
    RequestBodyWriter writer;
    std::optional<Error> error;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        Status appended = body_.writer.Append(
            std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
        if (!appended) {
          body_.error = appended.error();
          ec = errors::Is(appended.error(), ErrBodyTooLarge)
                   ? beast::error_code(bhttp::error::body_limit)
                   : boost::system::errc::make_error_code(boost::system::errc::io_error);
          return n;
        }
        n += buffer.size();
      }
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using LargeBodyParser = BasicRequestParser<LargeBody>;

// The request a handler sees for msg, whose body it takes. Fails for a malformed target.
Result<ServerRequest> ToServerRequest(BeastRequest& msg);

// Appends the fields of from to to, leaving out those with an invalid name or a name in skip
// (ignoring case), with CR and LF in values replaced by spaces. Fails at the first name or value
// longer than max_field_bytes (at most kMaxFieldBytes), leaving to partly filled.
Status CopyFields(const HeaderMap& from, std::initializer_list<std::string_view> skip,
                  bhttp::fields& to, size_t max_field_bytes = kMaxFieldBytes);
// Copies a handler's reply headers onto the Beast message of the reply: CopyFields without the
// framing fields that the server computes itself, and "Date" unless the handler set it.
Status CopyReplyHeaders(const HeaderMap& from, bhttp::fields& to,
                        size_t max_field_bytes = kMaxFieldBytes);

// One operation on a WebSocket connection (websocket.cpp).
struct WebSocketOp;

// One end of a WebSocket connection over NextLayer: a TCP stream, or TLS over one (the
// instantiations websocket.cpp provides). Its owner builds it from the stream, does the opening
// handshake on ws() after ApplyOptions, then runs StartIo; from then on a task of its own runs
// the io_context, and every operation on the stream happens there. Finish (or the destructor)
// ends it.
template <class NextLayer>
class AsyncWebSocket : public WebSocket {
 public:
  AsyncWebSocket(std::shared_ptr<net::io_context> ioc, NextLayer stream, Context ctx,
                 CancelFunc cancel, std::string remote_address, WebSocketOptions options);
  ~AsyncWebSocket() override;

  // Sets the options' time limits and message limit on the stream; before the handshake.
  void ApplyOptions();
  // The stream, for the opening handshake on the calling task before StartIo.
  bws::stream<NextLayer>& ws() { return ws_; }
  net::io_context& io_context() { return *ioc_; }
  const WebSocketOptions& options() const { return options_; }

  // Starts the task that runs the io_context.
  void StartIo();
  // For Stop, from any thread: ends context(), sends a close frame (1001) unless one was sent
  // and drops the connection one second later at the latest. Does not wait.
  void Terminate();
  // From any thread: ends context() and drops the connection now. Does not wait.
  void Abort();
  // After the session: closes the connection (politely when still open), waits for the
  // operations in flight and joins the io task. Idempotent.
  void Finish();

  const Context& context() const override { return ctx_; }
  const std::string& remote_address() const override { return remote_address_; }

 protected:
  Result<WebSocketMessage> DoRead(Duration timeout) override;
  Status DoWrite(std::string_view data, bool binary, Duration timeout) override;
  Status DoPing(std::string_view payload, Duration timeout) override;
  Status DoClose(uint16_t code, std::string_view reason, Duration timeout) override;

 private:
  using Op = WebSocketOp;

  // Queues op and starts it on the io task; false when the connection is finished.
  bool Submit(const std::shared_ptr<Op>& op);
  // Waits for op; on time-out drops the connection and reports the time-out.
  Status Await(const std::shared_ptr<Op>& op, Duration timeout, std::string_view what);
  // Posts fn to the io task unless finished; true when posted.
  bool Post(std::function<void()> fn);
  // io task only:
  void Start(const std::shared_ptr<Op>& op);
  void StartNextWrite();
  void Completed(const std::shared_ptr<Op>& op, beast::error_code ec);
  void Teardown();

  std::shared_ptr<net::io_context> ioc_;  // declared first: destroyed after the stream
  bws::stream<NextLayer> ws_;
  Context ctx_;
  CancelFunc cancel_;
  std::string remote_address_;
  WebSocketOptions options_;
  Task io_task_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool io_running_ = false;  // StartIo ran and Finish has not yet stopped it
  bool finished_ = false;
  int outstanding_ = 0;  // submitted operations not completed yet

  std::atomic<bool> reading_{false};
  std::atomic<bool> close_sent_{false};

  // io task only.
  std::deque<std::shared_ptr<Op>> writes_;
  bool writing_ = false;
  beast::flat_buffer read_buffer_;
  net::steady_timer drop_timer_;
};

// The server end of one WebSocket connection. The connection task builds it from its stream,
// runs Handshake, StartIo and the session, then Finish.
class ServerWebSocket final : public AsyncWebSocket<beast::tcp_stream> {
 public:
  using AsyncWebSocket::AsyncWebSocket;

  // Answers req with 101 and the fields of extra (see CopyFields); runs on the calling task,
  // before StartIo.
  Status Handshake(const BeastRequest& req, bhttp::fields extra);
};

}  // namespace tamblo::platform::http::internal
