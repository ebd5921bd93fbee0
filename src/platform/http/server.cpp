#include "platform/http/server.h"

#include <sys/ioctl.h>
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/http/beast_internal.h"
#include "platform/http/internal.h"

namespace tamblo::platform::http {

namespace {

namespace bhttp = internal::bhttp;
namespace beast = internal::beast;
namespace net = internal::net;
using tcp = net::ip::tcp;

using internal::SV;

constexpr size_t kReadChunk = 16 * 1024;
// After a reply that ends a connection, how long unread input from the client is drained so
// that the reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1 << 20;

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error ListenError(std::string_view address, std::string_view step, const beast::error_code& ec) {
  return errors::Errorf("listen tcp {}: {}: {}", address, step, LowerFirst(ec.message()));
}

struct ListenAddress {
  std::string host;
  tcp::endpoint endpoint;
};

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    size_t close = address.find("]:");
    if (close == std::string_view::npos) {
      return errors::Errorf("listen tcp {}: missing port in address", address);
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return errors::Errorf("listen tcp {}: missing port in address", address);
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned port_number = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() ||
      port_number > 65535) {
    return errors::Errorf("listen tcp {}: invalid port {}", address, text::Quote(port));
  }
  std::string host_text = host.empty() ? "0.0.0.0" : std::string(host);
  net::ip::address ip;
  if (host_text == "localhost") {
    ip = net::ip::address_v4::loopback();
  } else {
    beast::error_code parse_ec;
    ip = net::ip::make_address(host_text, parse_ec);
    if (parse_ec) {
      return errors::Errorf("listen tcp {}: host must be an IP address or localhost", address);
    }
  }
  return ListenAddress{.host = host_text,
                       .endpoint = tcp::endpoint(ip, static_cast<uint16_t>(port_number))};
}

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

ServerOptions WithRouterBodyLimits(const Router& router, ServerOptions options) {
  if (!options.body_limit) {
    options.body_limit = [&router](std::string_view method, std::string_view path) {
      return router.BodyLimitFor(method, path);
    };
  }
  return options;
}

// A connection holds its socket and its io_context's descriptors (epoll, its interrupter and its
// timer); the rest of the process keeps what it had before.
constexpr rlim_t kDescriptorsPerConnection = 4;
constexpr rlim_t kDescriptorsBeside = 1024;

// Raises the process's soft limit on open descriptors so that connections fit beside the rest,
// as far as the hard limit allows; an error when they do not fit.
Status AllowDescriptorsFor(size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return errors::Errorf("http server: getrlimit: {}", std::strerror(errno));
  }
  const rlim_t wanted = connections * kDescriptorsPerConnection + kDescriptorsBeside;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return OkStatus();
  const rlim_t soft = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  if (soft > limit.rlim_cur) {
    limit.rlim_cur = soft;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return errors::Errorf("http server: setrlimit: {}", std::strerror(errno));
    }
  }
  if (soft < wanted) {
    return errors::Errorf("http server: {} connections need {} open descriptors, {} are allowed",
                          connections, wanted, soft);
  }
  return OkStatus();
}

bool BodylessStatus(int status) { return status / 100 == 1 || status == 204 || status == 304; }

bool WantsClose(const HeaderMap& headers) {
  for (std::string_view value : headers.Values("Connection")) {
    if (text::EqualsIgnoreCase(text::TrimSpace(value), "close")) return true;
  }
  return false;
}

}  // namespace

namespace internal {
class Connection;
}  // namespace internal
using internal::Connection;

class Server::Impl {
 public:
  Impl(Handler handler, ServerOptions options)
      : handler_(std::move(handler)), options_(std::move(options)), acceptor_(accept_ioc_) {}

  Result<BoundAddress> Listen(
      const std::vector<std::string>& addresses,
      const std::function<void(const std::string&, const Error&)>& on_failure);
  Status Start();
  void Stop();
  uint16_t port() const { return port_; }
  size_t ActiveConnections() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return connections_.size();
  }

  const Handler& handler() const { return handler_; }
  const ServerOptions& options() const { return options_; }
  const Context& base_context() const { return base_ctx_; }
  void ReportError(const Error& err) const {
    if (options_.on_error) options_.on_error(err);
  }

 private:
  // An open connection and what it counts for in the caps.
  struct Held {
    std::shared_ptr<Connection> connection;
    net::ip::address peer;
    bool shed = false;  // shed by the accept loop: no longer counted
  };

  void AcceptLoop(const Context& ctx);
  // Takes one connection in (or refuses it); false when the server stops. Throws when what
  // takes or serves a connection cannot be made (out of descriptors or threads).
  bool AcceptOne(const Context& ctx);
  // Whether a new connection from peer fits in the caps, once connections that have not
  // completed a request are shed to make room (see ServerOptions::max_connections).
  bool AdmitLocked(const net::ip::address& peer) REQUIRES(mu_);
  // Sheds one connection that has not completed a request's header, of peer when given, else
  // of the address that holds the most; false when there is none.
  bool ShedOneLocked(const net::ip::address* peer) REQUIRES(mu_);
  size_t HeldByLocked(const net::ip::address& peer) const REQUIRES(mu_);
  void ForgetLocked(uint64_t id) REQUIRES(mu_);

  Handler handler_;
  ServerOptions options_;
  net::io_context accept_ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  Task accept_task_;
  Context base_ctx_;
  CancelFunc cancel_base_;

  mutable Mutex mu_;
  std::condition_variable cv_;
  // Every open connection by ID, so oldest first (shed ones until their task ends).
  std::map<uint64_t, Held> connections_ GUARDED_BY(mu_);
  // The connections that count for the caps: those not shed, in all and by address (never 0).
  size_t counted_ GUARDED_BY(mu_) = 0;
  std::map<net::ip::address, size_t> connections_per_address_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  TaskGroup connection_tasks_;
};

namespace internal {

// One accepted connection, served on its own task. The task runs the connection's io_context
// only while it waits for one operation, so the handlers between those waits may block. Other
// threads reach the connection only through handlers posted to that io_context, which run on
// the connection's task (BeginShutdown, Drop, Shed), and through its atomic flags (Fresh,
// Heard).
class Connection final : public ResponseSink {
 public:
  Connection(Server::Impl& server, std::shared_ptr<net::io_context> ioc, tcp::socket socket)
      : server_(server),
        ioc_(std::move(ioc)),
        stream_(std::move(socket)),
        fd_(stream_.socket().native_handle()) {
    beast::error_code ec;
    // Replies are written in pieces (header, chunks); none should wait for the previous ACK.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_address_ = EndpointText(ep);
  }

  void Run() {
    try {
      Loop();
    } catch (...) {
      // Whatever the server's own code throws ends this connection, never the process.
      (void)ReportThrown();
      dropped_.store(true);
    }
    if (ws_mode_.load()) return;
    if (dropped_.load()) {
      CloseSocket();
    } else {
      CloseGracefully();
    }
  }

  // Stop, first step: close the connection when it waits for a request; otherwise it ends after
  // the reply in progress. WebSocket connections get their close frame.
  void BeginShutdown() {
    stopping_.store(true);
    {
      std::lock_guard lock(mu_);
      if (websocket_) {
        websocket_->Terminate();
        return;
      }
    }
    net::post(*ioc_, [this] {
      if (idle_.load() && !ws_mode_.load()) CloseSocket();
    });
  }

  // For the accept loop, to make room: ends the connection when it has not completed a
  // request's header yet (true), and then it never serves one; false once it has.
  bool Shed() {
    Stage fresh = Stage::kFresh;
    if (!stage_.compare_exchange_strong(fresh, Stage::kShed)) return false;
    dropped_.store(true);
    net::post(*ioc_, [this] { CloseSocket(); });
    return true;
  }
  // Whether the connection has not completed a request's header yet (so may be shed).
  bool Fresh() const { return stage_.load() == Stage::kFresh; }
  // Whether some byte of a request arrived: read already, or waiting in the socket (a client
  // that sent its request at once, before this connection's task came to read it).
  bool Heard() const {
    if (heard_.load()) return true;
    // The descriptor may have been closed by now (and even reused): then the answer is only
    // less apt for a connection that is ending anyway.
    int waiting = 0;
    return ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0;
  }

  // Stop, last step: close the connection whatever it is doing.
  void Drop() {
    stopping_.store(true);
    dropped_.store(true);
    {
      std::lock_guard lock(mu_);
      if (websocket_) {
        websocket_->Abort();
        return;
      }
    }
    net::post(*ioc_, [this] {
      if (!ws_mode_.load()) CloseSocket();
    });
  }

  // ResponseSink, called by ServerResponse::Flush on this connection's task.
  Status Commit(const ServerResponse& resp) override {
    bhttp::response<bhttp::empty_body> res;
    res.version(version_);
    res.result(ValidStatus(resp.status()));
    if (Status copied = internal::CopyReplyHeaders(resp.headers(), res); !copied) {
      // Nothing was sent: the request is answered in place of the reply once the handler returns.
      refused_ = copied.error();
      stream_failed_ = true;
      return copied;
    }
    if (WantsClose(resp.headers()) || stopping_.load()) keep_alive_ = false;
    bool bodyless = head_ || BodylessStatus(resp.status());
    if (version_ >= 11 && !bodyless) {
      res.chunked(true);
      chunked_ = true;
    } else if (!bodyless) {
      keep_alive_ = false;  // HTTP/1.0: the body ends with the connection
    }
    discard_body_ = bodyless;
    res.keep_alive(keep_alive_);
    bhttp::response_serializer<bhttp::empty_body> serializer(res);
    stream_.expires_after(server_.options().write_timeout);
    auto ec = RunOp([&](auto handler) { bhttp::async_write_header(stream_, serializer, handler); });
    if (ec) {
      stream_failed_ = true;
      return errors::Errorf("write response header: {}", ec.message());
    }
    return OkStatus();
  }

  Status WriteChunk(std::string_view data) override {
    if (stream_failed_) return errors::New("write response: connection failed earlier");
    if (discard_body_ || data.empty()) return OkStatus();
    stream_.expires_after(server_.options().write_timeout);
    beast::error_code ec;
    if (chunked_) {
      ec = RunOp([&](auto handler) {
        net::async_write(stream_, bhttp::make_chunk(net::buffer(data.data(), data.size())),
                         handler);
      });
    } else {
      ec = RunOp([&](auto handler) {
        net::async_write(stream_, net::buffer(data.data(), data.size()), handler);
      });
    }
    if (ec) {
      stream_failed_ = true;
      return errors::Errorf("write response: {}", ec.message());
    }
    return OkStatus();
  }

 private:
  static unsigned ValidStatus(int status) {
    return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u;
  }

  // Starts one operation with a completion handler and runs the io_context until it is done
  // (together with any handler posted by Stop).
  template <class Initiate>
  beast::error_code RunOp(Initiate&& initiate, size_t* transferred = nullptr) {
    beast::error_code result = net::error::operation_aborted;
    size_t bytes = 0;
    bool done = false;
    initiate([&](beast::error_code ec, size_t n) {
      result = ec;
      bytes = n;
      done = true;
    });
    ioc_->restart();
    try {
      ioc_->run();
    } catch (...) {
      return ReportThrown();
    }
    if (!done) result = net::error::operation_aborted;
    if (transferred != nullptr) *transferred = bytes;
    return result;
  }

  // For a catch block around the server's own code (Beast, the standard library): reports the
  // exception and returns the error that ends the request with it: bhttp::error::header_limit
  // (431) for a field too long for Beast's messages, another one (400) for anything else.
  beast::error_code ReportThrown() {
    try {
      throw;
    } catch (const std::length_error& e) {
      server_.ReportError(errors::FromException(e, "http connection"));
      return bhttp::error::header_limit;
    } catch (const std::exception& e) {
      server_.ReportError(errors::FromException(e, "http connection"));
    } catch (...) {
      server_.ReportError(errors::New("http connection: unknown exception"));
    }
    return boost::system::errc::make_error_code(boost::system::errc::io_error);
  }

  void CloseSocket() {
    beast::error_code ignored;
    auto& socket = stream_.socket();
    if (!socket.is_open()) return;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Ends the connection after the last reply: no more sending, then whatever the client still
  // sends is read and dropped for a short while, so that closing does not reset the
  // connection before the client has read the reply.
  void CloseGracefully() {
    beast::error_code ignored;
    auto& socket = stream_.socket();
    if (!socket.is_open()) return;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    size_t drained = 0;
    std::array<char, 4096> sink{};
    while (drained < kLingerBytes && !stopping_.load()) {
      size_t n = 0;
      auto ec =
          RunOp([&](auto handler) { stream_.async_read_some(net::buffer(sink), handler); }, &n);
      if (ec) break;
      drained += n;
    }
    CloseSocket();
  }

  void Loop() {
    const ServerOptions& opts = server_.options();
    // The first request's header must be complete by this time; the other waits bound it too.
    std::optional<std::chrono::steady_clock::time_point> first_request_deadline =
        std::chrono::steady_clock::now() + opts.first_request_timeout;
    auto deadline_after = [&](Duration wait) {
      auto at = std::chrono::steady_clock::now() + wait;
      return first_request_deadline ? std::min(at, *first_request_deadline) : at;
    };
    for (;;) {
      if (stopping_.load()) return;
      if (buffer_.size() == 0) {
        idle_.store(true);
        stream_.expires_at(deadline_after(opts.idle_timeout));
        size_t n = 0;
        auto ec = RunOp(
            [&](auto handler) { stream_.async_read_some(buffer_.prepare(kReadChunk), handler); },
            &n);
        idle_.store(false);
        if (ec) return;
        buffer_.commit(n);
        heard_.store(true);
      }

      // No body limit yet: the route's decides, once the header names the route.
      internal::RequestParser parser(opts.max_header_bytes, std::numeric_limits<uint64_t>::max());
      stream_.expires_at(deadline_after(opts.read_header_timeout));
      auto ec =
          RunOp([&](auto handler) { bhttp::async_read_header(stream_, buffer_, parser, handler); });
      if (ec) return ReplyToReadError(ec);
      if (first_request_deadline) {
        // From here on the connection is a client's that is being served: never shed.
        Stage fresh = Stage::kFresh;
        if (!stage_.compare_exchange_strong(fresh, Stage::kEngaged)) return;  // shed meanwhile
        first_request_deadline.reset();
      }

      std::optional<BodyLimit> large = LargeBodyLimit(parser.get());
      const uint64_t limit = large ? large->max_bytes : opts.max_body_bytes;
      if (parser.is_done()) {
        stream_.expires_never();
        if (large) {
          if (!Serve(parser.get(), Result<RequestBody>(RequestBody()))) return;
        } else if (!Serve(parser.get())) {
          return;
        }
        continue;
      }
      auto length = parser.content_length();
      if (length && *length > limit) {
        if (!large) return ReplyToReadError(bhttp::error::body_limit);
        // The handler answers a body it will not get; the connection ends after the reply.
        stream_.expires_never();
        Serve(parser.get(), Result<RequestBody>(TooLarge(limit)));
        return;
      }
      const auto& header = parser.get();
      if (header.version() >= 11 &&
          text::EqualsIgnoreCase(text::TrimSpace(SV(header[bhttp::field::expect])),
                                 "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(opts.write_timeout);
        ec = RunOp([&](auto handler) {
          net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()), handler);
        });
        if (ec) return;
      }
      stream_.expires_after(opts.read_body_timeout);
      if (!large) {
        parser.body_limit(limit);
        ec = RunOp([&](auto handler) { bhttp::async_read(stream_, buffer_, parser, handler); });
        if (ec) return ReplyToReadError(ec);
        stream_.expires_never();
        if (!Serve(parser.get())) return;
        continue;
      }
      internal::LargeBodyParser body_parser(std::move(parser), limit, *large);
      ec = RunOp([&](auto handler) { bhttp::async_read(stream_, buffer_, body_parser, handler); });
      stream_.expires_never();
      auto& body = body_parser.get().body();
      if (ec && (ec == bhttp::error::body_limit || body.error)) {
        // What the handler is told of a body it did not get whole; the connection ends after.
        Error why = body.error ? *body.error : TooLarge(limit);
        internal::BeastRequest msg(std::move(body_parser.get().base()));
        Serve(msg, Result<RequestBody>(why));
        return;
      }
      if (ec) return ReplyToReadError(ec);
      Result<RequestBody> received = body.writer.Finish();
      internal::BeastRequest msg(std::move(body_parser.get().base()));
      if (!Serve(msg, std::move(received))) return;
    }
  }

  // The body limit of the route the request goes to, when it has one of its own.
  std::optional<BodyLimit> LargeBodyLimit(const internal::BeastRequest& msg) const {
    const ServerOptions& opts = server_.options();
    if (!opts.body_limit) return std::nullopt;
    auto req = ServerRequest::Make(std::string(SV(msg.method_string())), SV(msg.target()));
    if (!req) return std::nullopt;  // answered 400 by Serve
    return opts.body_limit(req->method(), req->path());
  }

  static Error TooLarge(uint64_t limit) {
    return errors::WithCause(
        fmt::format("{} (more than {} bytes)", ErrBodyTooLarge.message(), limit), ErrBodyTooLarge);
  }

  void ReplyToReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      WriteError(413, "413 request body too large");
    } else if (ec == bhttp::error::header_limit) {
      WriteError(431, "431 request header fields too large");
    } else if (ec == beast::error::timeout || ec == net::error::eof ||
               ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
               ec == net::error::operation_aborted || ec == net::error::connection_reset ||
               ec == net::error::bad_descriptor || ec == net::error::broken_pipe) {
      // Nothing to answer: the client went away, stalled, or the server is stopping.
    } else {
      WriteError(400, "400 bad request");
    }
  }

  // A plain-text reply for a request that could not be read; the connection ends after it.
  void WriteError(int status, std::string_view text) {
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status));
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::date, internal::FormatHTTPDate(std::chrono::system_clock::now()));
    res.body() = std::string(text);
    res.keep_alive(false);
    res.prepare_payload();
    stream_.expires_after(server_.options().write_timeout);
    RunOp([&](auto handler) { bhttp::async_write(stream_, res, handler); });
  }

  // Handles one request; false when the connection ends after it. large is the body of a
  // route with a body limit of its own, or why it was not read whole (the connection then ends
  // after the reply, since the rest of the body was not read).
  bool Serve(internal::BeastRequest& msg, std::optional<Result<RequestBody>> large = std::nullopt) {
    auto made = internal::ToServerRequest(msg);
    if (!made) {
      WriteError(400, "400 bad request: invalid request target");
      return false;
    }
    ServerRequest& req = *made;
    req.SetRemoteAddress(remote_address_);
    req.SetContext(server_.base_context());
    const bool body_unread = large && !large->has_value();
    if (large) req.SetLargeBody(std::move(*large));

    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    keep_alive_ = msg.keep_alive() && !stopping_.load() && !body_unread;
    chunked_ = false;
    discard_body_ = false;
    stream_failed_ = false;
    refused_.reset();

    ServerResponse resp;
    internal::ResponseAccess::SetSink(resp, this);
    bool threw = false;
    try {
      server_.handler()(req, resp);
    } catch (const std::exception& e) {
      threw = true;
      server_.ReportError(errors::FromException(
          e, fmt::format("http handler for {} {}", req.method(), req.path())));
    } catch (...) {
      threw = true;
      server_.ReportError(
          errors::Errorf("http handler for {} {}: unknown exception", req.method(), req.path()));
    }
    internal::ResponseAccess::SetSink(resp, nullptr);

    if (refused_) return RefuseReply(req, *refused_);
    if (threw) {
      if (resp.committed()) return false;  // half a reply went out: drop the connection
      resp = ServerResponse();
      resp.SetStatus(500);
    }
    if (resp.upgrading() && !resp.committed()) {
      RunWebSocket(msg, req, resp);
      return false;
    }
    if (resp.committed()) return FinishStreamed(resp);
    return WriteResponse(req, resp);
  }

  // A reply that cannot be sent, for a header field too long for Beast's messages (in practice
  // the request's own target or fields echoed back, such as a redirect's Location): reported,
  // and the request answered 431 instead.
  bool RefuseReply(const ServerRequest& req, const Error& err) {
    server_.ReportError(
        errors::Wrap(err, fmt::format("http reply to {} {}", req.method(), req.path())));
    WriteError(431, "431 request header fields too large");
    return false;
  }

  bool WriteResponse(const ServerRequest& req, const ServerResponse& resp) {
    bhttp::response<bhttp::string_body> res;
    res.version(version_);
    int status = static_cast<int>(ValidStatus(resp.status()));
    res.result(static_cast<unsigned>(status));
    if (Status copied = internal::CopyReplyHeaders(resp.headers(), res); !copied) {
      return RefuseReply(req, copied.error());
    }
    if (WantsClose(resp.headers()) || stopping_.load()) keep_alive_ = false;
    bool header_only = head_ || BodylessStatus(status);
    if (BodylessStatus(status)) {
      // No body and no length.
    } else if (head_) {
      auto declared = resp.headers().Find("Content-Length");
      uint64_t length = resp.body().size();
      if (resp.body().empty() && declared) {
        uint64_t parsed = 0;
        auto [ptr, ec] =
            std::from_chars(declared->data(), declared->data() + declared->size(), parsed);
        if (ec == std::errc() && ptr == declared->data() + declared->size()) length = parsed;
      }
      res.content_length(length);
    } else {
      res.body() = resp.body();
      res.content_length(resp.body().size());
    }
    res.keep_alive(keep_alive_);
    stream_.expires_after(server_.options().write_timeout);
    beast::error_code ec;
    if (header_only) {
      bhttp::response_serializer<bhttp::string_body> serializer(res);
      ec = RunOp([&](auto handler) { bhttp::async_write_header(stream_, serializer, handler); });
    } else {
      ec = RunOp([&](auto handler) { bhttp::async_write(stream_, res, handler); });
    }
    return !ec && keep_alive_;
  }

  bool FinishStreamed(const ServerResponse& resp) {
    if (stream_failed_) return false;
    if (!resp.body().empty() && !WriteChunk(resp.body())) return false;
    if (chunked_ && !discard_body_) {
      stream_.expires_after(server_.options().write_timeout);
      auto ec = RunOp(
          [&](auto handler) { net::async_write(stream_, bhttp::make_chunk_last(), handler); });
      if (ec) return false;
    }
    return keep_alive_;
  }

  void RunWebSocket(const internal::BeastRequest& msg, const ServerRequest& req,
                    const ServerResponse& resp) {
    bhttp::fields extra;
    if (Status copied = internal::CopyFields(resp.headers(),
                                             {"Upgrade", "Connection", "Sec-WebSocket-Accept",
                                              "Content-Length", "Transfer-Encoding"},
                                             extra);
        !copied) {
      RefuseReply(req, copied.error());
      return;
    }
    auto upgrade = internal::ResponseAccess::Upgrade(resp);
    auto [ctx, cancel] = req.context().WithCancel();
    ws_mode_.store(true);
    auto ws = std::make_shared<internal::ServerWebSocket>(ioc_, std::move(stream_), ctx, cancel,
                                                          remote_address_, upgrade->options);
    if (!ws->Handshake(msg, std::move(extra))) {
      ws->Finish();
      return;
    }
    ws->StartIo();
    {
      std::lock_guard lock(mu_);
      websocket_ = ws;
    }
    if (stopping_.load()) ws->Terminate();
    try {
      if (upgrade->session) upgrade->session(ws);
    } catch (const std::exception& e) {
      server_.ReportError(errors::FromException(e, "websocket session"));
    } catch (...) {
      server_.ReportError(errors::New("websocket session: unknown exception"));
    }
    ws->Finish();
    std::lock_guard lock(mu_);
    websocket_.reset();
  }

  Server::Impl& server_;
  std::shared_ptr<net::io_context> ioc_;  // declared before the stream: destroyed after it
  beast::tcp_stream stream_;
  const int fd_;  // the socket's descriptor, for Heard
  beast::flat_buffer buffer_;
  std::string remote_address_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> idle_{false};     // waiting for the next request
  std::atomic<bool> ws_mode_{false};  // the stream was handed to a WebSocket
  // kFresh until the first request's header is complete (kEngaged), unless the accept loop
  // sheds it before (kShed).
  enum class Stage { kFresh, kEngaged, kShed };
  std::atomic<Stage> stage_{Stage::kFresh};
  std::atomic<bool> heard_{false};  // a byte of a request arrived

  std::mutex mu_;
  std::shared_ptr<internal::ServerWebSocket> websocket_;

  // The request being answered (connection task only).
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  bool chunked_ = false;
  bool discard_body_ = false;
  bool stream_failed_ = false;
  std::optional<Error> refused_;  // the reply could not be sent (see RefuseReply)
};

}  // namespace internal

Result<BoundAddress> Server::Impl::Listen(
    const std::vector<std::string>& addresses,
    const std::function<void(const std::string&, const Error&)>& on_failure) {
  if (acceptor_.is_open()) return errors::New("http server: already listening");
  std::optional<Error> last;
  auto fail = [&](const std::string& address, Error err) {
    if (on_failure) on_failure(address, err);
    last = std::move(err);
  };
  for (const std::string& address : addresses) {
    auto parsed = ParseListenAddress(address);
    if (!parsed) {
      fail(address, parsed.error());
      continue;
    }
    beast::error_code ec;
    acceptor_.open(parsed->endpoint.protocol(), ec);
    if (ec) {
      fail(address, ListenError(address, "socket", ec));
      continue;
    }
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor_.bind(parsed->endpoint, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      fail(address, ListenError(address, "bind", ec));
      continue;
    }
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      fail(address, ListenError(address, "listen", ec));
      continue;
    }
    port_ = acceptor_.local_endpoint(ec).port();
    return BoundAddress{.address = address, .host = parsed->host, .port = port_};
  }
  if (last) return *last;
  return errors::New("http server: no listen address given");
}

Status Server::Impl::Start() {
  if (Status fits = AllowDescriptorsFor(options_.max_connections); !fits) {
    ReportError(fits.error());  // serves all the same, with fewer connections at most
  }
  MutexLock lock(mu_);
  if (started_) return errors::New("http server: already started");
  if (stopping_) return errors::New("http server: stopped");
  if (!acceptor_.is_open()) return errors::New("http server: not listening");
  started_ = true;
  std::tie(base_ctx_, cancel_base_) = Context().WithCancel();
  accept_task_ =
      Task::Start("http-accept", Context(), [this](const Context& ctx) { AcceptLoop(ctx); });
  return OkStatus();
}

void Server::Impl::AcceptLoop(const Context& ctx) {
  while (!ctx.Done()) {
    try {
      if (!AcceptOne(ctx)) return;
    } catch (const std::exception& e) {
      // Out of descriptors or threads: what takes a connection in or serves it could not be
      // made. The connection is not taken; the next try comes after a pause.
      ReportError(errors::FromException(e, "http server: accept"));
      ctx.WaitFor(std::chrono::milliseconds(50));
    }
  }
}

bool Server::Impl::AcceptOne(const Context& ctx) {
  auto ioc = std::make_shared<net::io_context>(1);
  beast::error_code accept_ec = net::error::operation_aborted;
  std::optional<tcp::socket> socket;
  acceptor_.async_accept(*ioc, [&](beast::error_code ec, tcp::socket s) {
    accept_ec = ec;
    if (!ec) socket.emplace(std::move(s));
  });
  accept_ioc_.restart();
  accept_ioc_.run();
  if (accept_ec || !socket) {
    if (ctx.Done() || !acceptor_.is_open() || accept_ec == net::error::operation_aborted) {
      return false;
    }
    ReportError(errors::Errorf("http server: accept: {}", accept_ec.message()));
    ctx.WaitFor(std::chrono::milliseconds(50));  // e.g. out of descriptors: do not spin
    return true;
  }
  beast::error_code peer_ec;
  const net::ip::address peer = socket->remote_endpoint(peer_ec).address();
  std::shared_ptr<Connection> connection;
  uint64_t id = 0;
  {
    MutexLock lock(mu_);
    if (stopping_ || peer_ec || !AdmitLocked(peer)) {
      beast::error_code ignored;
      socket->close(ignored);
      return !stopping_;
    }
    id = next_id_++;
    connection = std::make_shared<Connection>(*this, ioc, std::move(*socket));
    connections_.emplace(id, Held{.connection = connection, .peer = peer});
    ++counted_;
    ++connections_per_address_[peer];
  }
  try {
    connection_tasks_.Go("http-conn", [this, id, connection] {
      connection->Run();
      {
        MutexLock lock(mu_);
        ForgetLocked(id);
      }
      cv_.notify_all();
    });
  } catch (...) {
    // No task for it: the connection is dropped (its socket closes with it).
    MutexLock lock(mu_);
    ForgetLocked(id);
    throw;
  }
  return true;
}

size_t Server::Impl::HeldByLocked(const net::ip::address& peer) const {
  auto it = connections_per_address_.find(peer);
  return it == connections_per_address_.end() ? 0 : it->second;
}

bool Server::Impl::AdmitLocked(const net::ip::address& peer) {
  if (HeldByLocked(peer) >= options_.max_connections_per_address) {
    // The address's own connections that have said nothing make room for its new one, so
    // that another client behind the same address gets in.
    if (!ShedOneLocked(&peer)) return false;
  }
  // The reserve is for addresses that hold no connection: the others share the rest.
  const size_t reserve = std::min(options_.reserved_connections, options_.max_connections / 2);
  for (;;) {
    const size_t limit = HeldByLocked(peer) == 0 ? options_.max_connections
                                                 : options_.max_connections - reserve;
    if (counted_ < limit) return true;
    if (!ShedOneLocked(nullptr)) return false;
  }
}

bool Server::Impl::ShedOneLocked(const net::ip::address* peer) {
  auto candidate = [&](const Held& held) REQUIRES(mu_) {
    return !held.shed && held.connection->Fresh() && (peer == nullptr || held.peer == *peer);
  };
  for (;;) {
    // The most that an address with a candidate holds.
    size_t most = 0;
    for (const auto& [id, held] : connections_) {
      if (candidate(held)) most = std::max(most, HeldByLocked(held.peer));
    }
    if (most == 0) return false;
    // Of the candidates of such an address, the oldest that has sent nothing, else the oldest
    // (connections_ is in the order of acceptance). Heard asks the socket only of candidates
    // not yet read from, so the scan mostly ends at the first silent one.
    Held* victim = nullptr;
    for (auto& [id, held] : connections_) {
      if (!candidate(held) || HeldByLocked(held.peer) != most) continue;
      if (victim == nullptr) victim = &held;
      if (!held.connection->Heard()) {
        victim = &held;
        break;
      }
    }
    // It may have completed its header just now; then it is no candidate any longer.
    if (!victim->connection->Shed()) continue;
    victim->shed = true;
    --counted_;
    if (auto it = connections_per_address_.find(victim->peer); --it->second == 0) {
      connections_per_address_.erase(it);
    }
    return true;
  }
}

void Server::Impl::ForgetLocked(uint64_t id) {
  auto it = connections_.find(id);
  if (!it->second.shed) {
    --counted_;
    if (auto from = connections_per_address_.find(it->second.peer); --from->second == 0) {
      connections_per_address_.erase(from);
    }
  }
  connections_.erase(it);
}

void Server::Impl::Stop() {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (!started_) {
      beast::error_code ignored;
      acceptor_.close(ignored);
      return;
    }
  }
  net::post(accept_ioc_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
  accept_task_.Stop();
  {
    // The loop may have ended before it ran the posted close.
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

  auto snapshot = [this] {
    std::vector<std::shared_ptr<Connection>> out;
    MutexLock lock(mu_);
    for (const auto& [id, held] : connections_) out.push_back(held.connection);
    return out;
  };
  for (const auto& c : snapshot()) c->BeginShutdown();
  {
    const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_grace;
    MutexLock lock(mu_);
    while (!connections_.empty()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) break;
      mu_.WaitFor(cv_, left);
    }
  }
  cancel_base_();
  for (const auto& c : snapshot()) c->Drop();
  connection_tasks_.Wait();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::Server(const Router& router, ServerOptions options)
    : Server([&router](ServerRequest& req, ServerResponse& resp) { router.Serve(req, resp); },
             WithRouterBodyLimits(router, std::move(options))) {
  router_ = &router;
}

Server::~Server() { Stop(); }

Result<BoundAddress> Server::Listen(
    const std::vector<std::string>& addresses,
    const std::function<void(const std::string&, const Error&)>& on_failure) {
  return impl_->Listen(addresses, on_failure);
}

Status Server::Start() {
  if (router_ != nullptr) {
    if (Status routes = router_->Err(); !routes) {
      return errors::Wrap(routes.error(), "http server: invalid routes");
    }
  }
  return impl_->Start();
}
void Server::Stop() { impl_->Stop(); }
uint16_t Server::port() const { return impl_->port(); }
size_t Server::ActiveConnections() const { return impl_->ActiveConnections(); }

}  // namespace tamblo::platform::http
