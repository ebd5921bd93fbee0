/*
 * Recognises WebSocket handshakes and runs the connections, offering blocking calls on top of
 * Beast's asynchronous stream. AcceptWebSocket only leaves a session in the response; Handshake
 * answers the upgrade on the calling thread, and StartIo gives the io_context a task of its own.
 * After that, reads, writes, pings and closes each become a WebSocketOp that Submit posts to that
 * task, while the caller sleeps in Await until Completed wakes it. mu_ guards the running and
 * finished flags and the count of operations in flight. Finish must end all this before the object
 * goes, because the handlers hold a plain this.
 */
#include "platform/http/websocket.h"

#include "base/text.h"
#include "platform/http/internal.h"
#include "platform/http/tls_internal.h"

namespace tamblo::platform::http {

const Error ErrWebSocketClosed = errors::New("websocket: connection closed");

namespace {

// True when the comma-separated header list contains token (ASCII case ignored).
bool HasToken(const ServerRequest& req, std::string_view name, std::string_view token) {
  // A header can be repeated and each value can be a list. For "keep-alive, Upgrade" the first
  // pass compares "keep-alive" and drops 11 characters; the second trims " Upgrade" and matches
  // "upgrade".
  for (std::string_view value : req.headers().Values(name)) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      if (text::EqualsIgnoreCase(text::TrimSpace(value.substr(0, comma)), token)) return true;
      // Needed for termination: npos + 1 wraps to 0, so remove_prefix would remove nothing and the
      // loop would spin.
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

bool IsWebSocketUpgrade(const ServerRequest& req) {
  return req.method() == "GET" && HasToken(req, "Connection", "upgrade") &&
         HasToken(req, "Upgrade", "websocket") &&
         text::TrimSpace(req.Header("Sec-WebSocket-Version")) == "13" &&
         !text::TrimSpace(req.Header("Sec-WebSocket-Key")).empty();
}

Status AcceptWebSocket(const ServerRequest& req, ServerResponse& resp, WebSocketSession session,
                       WebSocketOptions options) {
  if (!IsWebSocketUpgrade(req)) {
    resp.Text(400, "400 bad request: not a websocket handshake");
    return errors::New("websocket: the request is not a websocket handshake");
  }
  // No bytes go out here. The status and the parked upgrade are all the handler leaves behind, so
  // middleware can still add headers to the handshake response.
  resp.SetStatus(101);
  resp.SetBody({});
  internal::ResponseAccess::SetUpgrade(
      resp, std::make_shared<WebSocketUpgrade>(
                WebSocketUpgrade{.session = std::move(session), .options = options}));
  return OkStatus();
}

namespace internal {

namespace {

// A marker that WebSocketOp::WaitFor tests for, not a length to wait: adding it to the current
// time would overflow.
constexpr auto kWaitForever = Duration::max();
// Payload limits of control frames (RFC 6455: 125 bytes; a close frame's code takes two).
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kMaxCloseReason = 123;
// How long Stop leaves a peer to answer the close frame.
constexpr auto kTerminateGrace = std::chrono::seconds(1);
// How long Finish waits for operations in flight once the socket is closed.
constexpr auto kDrainLimit = std::chrono::seconds(2);

// Both forms wrap ErrWebSocketClosed. Only bws::error::closed has a close frame to report, which
// gives texts such as "read: close 1000"; other failures show the error code's message.
Error ClosedError(std::string_view what, const beast::error_code& ec,
                  const bws::close_reason& reason) {
  if (ec == bws::error::closed) {
    return errors::Errorf(
        "{} ({}: close {} {})", ErrWebSocketClosed, what, reason.code,
        text::Quote(std::string_view(reason.reason.data(), reason.reason.size())));
  }
  return errors::Errorf("{} ({}: {})", ErrWebSocketClosed, what, ec.message());
}

}  // namespace

// One operation, shared by the waiting caller and the io task. It owns its payload, so a caller
// that gives up after a time-out does not pull the buffer from under a write in progress.
struct WebSocketOp {
  enum class Kind { kRead, kText, kBinary, kPing, kClose };
  Kind kind = Kind::kRead;
  std::string data;          // payload to send, or the message read
  bws::close_reason reason;  // kClose: the frame to send; kRead: the peer's close frame
  bool binary = false;       // kRead: the message was binary

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;

  // The results in data, reason and binary must be stored before this call; setting done under mu
  // is what makes them visible to the waiter.
  void Complete(beast::error_code code) {
    {
      std::lock_guard lock(mu);
      done = true;
      ec = code;
    }
    cv.notify_all();
  }
  // True when the op completed within timeout.
  bool WaitFor(Duration timeout) {
    std::unique_lock lock(mu);
    if (timeout == kWaitForever) {
      cv.wait(lock, [&] { return done; });
      return true;
    }
    return cv.wait_for(lock, timeout, [&] { return done; });
  }
};

template <class NextLayer>
AsyncWebSocket<NextLayer>::AsyncWebSocket(std::shared_ptr<net::io_context> ioc, NextLayer stream,
                                          Context ctx, CancelFunc cancel,
                                          std::string remote_address, WebSocketOptions options)
    : ioc_(std::move(ioc)),
      ws_(std::move(stream)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      remote_address_(std::move(remote_address)),
      options_(options),
      drop_timer_(*ioc_) {}

template <class NextLayer>
AsyncWebSocket<NextLayer>::~AsyncWebSocket() {
  // Handlers on the io task capture this without owning it, so that task has to be joined before
  // the members are destroyed.
  Finish();
}

template <class NextLayer>
void AsyncWebSocket<NextLayer>::ApplyOptions() {
  bws::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options_.handshake_timeout;
  timeouts.idle_timeout =
      options_.idle_timeout > Duration::zero() ? options_.idle_timeout : bws::stream_base::none();
  // Keep-alive pings are timed from the idle limit, so without a limit they are switched off too.
  timeouts.keep_alive_pings = options_.keep_alive_pings && options_.idle_timeout > Duration::zero();
  // The websocket stream keeps its own timers; a deadline left on the TCP layer would cut the
  // connection independently of them.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(timeouts);
  ws_.read_message_max(options_.max_message_bytes);
}

template <class NextLayer>
void AsyncWebSocket<NextLayer>::StartIo() {
  std::lock_guard lock(mu_);
  if (io_running_ || finished_) return;
  // The work guard keeps run() from returning while no operation is pending. restart() clears the
  // stopped state left by an earlier run, such as the one in Handshake.
  work_.emplace(net::make_work_guard(*ioc_));
  ioc_->restart();
  io_running_ = true;
  io_task_ = Task::Start("http-ws-io", Context(), [ioc = ioc_](const Context&) { ioc->run(); });
}

template <class NextLayer>
bool AsyncWebSocket<NextLayer>::Post(std::function<void()> fn) {
  // The check and the post share one lock, so nothing can be queued after Finish has set
  // finished_. False means fn will not run.
  std::lock_guard lock(mu_);
  if (!io_running_ || finished_) return false;
  net::post(*ioc_, std::move(fn));
  return true;
}

template <class NextLayer>
bool AsyncWebSocket<NextLayer>::Submit(const std::shared_ptr<Op>& op) {
  std::lock_guard lock(mu_);
  if (!io_running_ || finished_) return false;
  // Unlike Post, this counts the operation, and Completed takes it off again. Finish waits for the
  // count to reach 0.
  ++outstanding_;
  net::post(*ioc_, [this, op] { Start(op); });
  return true;
}

template <class NextLayer>
void AsyncWebSocket<NextLayer>::Start(const std::shared_ptr<Op>& op) {
  if (op->kind == Op::Kind::kRead) {
    ws_.async_read(read_buffer_, [this, op](beast::error_code ec, size_t) {
      if (!ec) {
        op->data = beast::buffers_to_string(read_buffer_.data());
        op->binary = !ws_.got_text();
      } else if (ec == bws::error::closed) {
        op->reason = ws_.reason();
      }
      // Emptied on failure as well, so the next read starts with no leftover bytes. The message
      // was copied into op->data above.
      read_buffer_.consume(read_buffer_.size());
      Completed(op, ec);
    });
    return;
  }
  // Beast allows one write at a time, so text, binary, ping and close frames share one queue. It
  // needs no lock because only the io task touches it.
  writes_.push_back(op);
  if (!writing_) StartNextWrite();
}

template <class NextLayer>
void AsyncWebSocket<NextLayer>::StartNextWrite() {
  if (writes_.empty()) return;
  writing_ = true;
  std::shared_ptr<Op> op = writes_.front();
  // Holding op keeps the payload alive until Beast has finished with it. The entry leaves the
  // queue before the next one starts, and a failed write does not stop later ones from being tried
  // and completed.
  auto done = [this, op](beast::error_code ec, size_t = 0) {
    writes_.pop_front();
    writing_ = false;
    Completed(op, ec);
    StartNextWrite();
  };
  switch (op->kind) {
    case Op::Kind::kText:
    case Op::Kind::kBinary:
      ws_.binary(op->kind == Op::Kind::kBinary);
      ws_.async_write(net::buffer(op->data), done);
      break;
    case Op::Kind::kPing:
      ws_.async_ping(bws::ping_data(op->data.data(), op->data.size()),
                     [done](beast::error_code ec) mutable { done(ec); });
      break;
    case Op::Kind::kClose:
      ws_.async_close(op->reason, [done](beast::error_code ec) mutable { done(ec); });
      break;
    case Op::Kind::kRead:
      break;
  }
}

template <class NextLayer>
void AsyncWebSocket<NextLayer>::Completed(const std::shared_ptr<Op>& op, beast::error_code ec) {
  // The caller gets its result before the count drops, so when Finish sees 0 no operation is still
  // waiting for its outcome.
  op->Complete(ec);
  {
    std::lock_guard lock(mu_);
    --outstanding_;
  }
  cv_.notify_all();
}

template <class NextLayer>
void AsyncWebSocket<NextLayer>::Teardown() {
  // Closing the socket makes pending operations complete with an error, which is how blocked
  // callers get released. Must run on the io task, or when that task does not exist; repeated
  // calls are harmless.
  drop_timer_.cancel();
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  if (socket.is_open()) {
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
}

template <class NextLayer>
Status AsyncWebSocket<NextLayer>::Await(const std::shared_ptr<Op>& op, Duration timeout,
                                        std::string_view what) {
  if (!op->WaitFor(timeout)) {
    // The frame may be half sent or half read: the connection cannot go on.
    Post([this] { Teardown(); });
    // Gives the aborted operation time to complete, so a call may last up to 2 s beyond its limit.
    // The result is a time-out even if the operation finishes in this window.
    op->WaitFor(kDrainLimit);
    return errors::Errorf("{} ({}: {})", ErrWebSocketClosed, what, errors::DeadlineExceeded);
  }
  if (op->ec) return ClosedError(what, op->ec, op->reason);
  return OkStatus();
}

template <class NextLayer>
Result<WebSocketMessage> AsyncWebSocket<NextLayer>::DoRead(Duration timeout) {
  // The refused call must leave reading_ alone, as the flag belongs to the read in progress. Its
  // error does not wrap ErrWebSocketClosed because the connection goes on.
  if (reading_.exchange(true)) return errors::New("websocket: Read called concurrently");
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::kRead;
  Status status = Submit(op)
                      ? Await(op, timeout > Duration::zero() ? timeout : kWaitForever, "read")
                      : Status(errors::Errorf("{} (read)", ErrWebSocketClosed));
  reading_.store(false);
  if (!status) return status.error();
  return WebSocketMessage{.data = std::move(op->data), .binary = op->binary};
}

template <class NextLayer>
Status AsyncWebSocket<NextLayer>::DoWrite(std::string_view data, bool binary, Duration timeout) {
  auto op = std::make_shared<Op>();
  op->kind = binary ? Op::Kind::kBinary : Op::Kind::kText;
  op->data = std::string(data);
  if (!Submit(op)) return errors::Errorf("{} (write)", ErrWebSocketClosed);
  // The limit runs from submission, so time spent queued behind other writes counts towards it.
  return Await(op, timeout > Duration::zero() ? timeout : options_.write_timeout, "write");
}

template <class NextLayer>
Status AsyncWebSocket<NextLayer>::DoPing(std::string_view payload, Duration timeout) {
  // Rejected before anything is queued, so the connection stays usable.
  if (payload.size() > kMaxControlPayload) {
    return errors::New("websocket: ping payload longer than 125 bytes");
  }
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::kPing;
  op->data = std::string(payload);
  if (!Submit(op)) return errors::Errorf("{} (ping)", ErrWebSocketClosed);
  return Await(op, timeout > Duration::zero() ? timeout : options_.write_timeout, "ping");
}

template <class NextLayer>
Status AsyncWebSocket<NextLayer>::DoClose(uint16_t code, std::string_view reason,
                                          Duration timeout) {
  // Shared with Terminate, so at most one close frame is queued. A later caller gets success at
  // once, without learning how the first close went.
  if (close_sent_.exchange(true)) return OkStatus();
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::kClose;
  op->reason.code = code;
  // An overlong reason is cut, not refused: 123 bytes plus the 2-byte code fill the 125 bytes a
  // control frame may hold.
  op->reason.reason.assign(reason.data(), std::min(reason.size(), kMaxCloseReason));
  if (!Submit(op)) return errors::Errorf("{} (close)", ErrWebSocketClosed);
  Status status =
      Await(op, timeout > Duration::zero() ? timeout : options_.handshake_timeout, "close");
  // The socket goes whatever the outcome. The zero wait below is a poll: op->ec may be read only
  // once the operation is done.
  Post([this] { Teardown(); });
  // A close that the peer answered (or one that raced the peer's own close) is a success, also
  // when the peer then drops TLS without its own closing alert.
  if (!status && op->WaitFor(Duration::zero()) &&
      (op->ec == bws::error::closed || op->ec == net::error::eof ||
       op->ec == net::ssl::error::stream_truncated)) {
    return OkStatus();
  }
  return status;
}

template <class NextLayer>
void AsyncWebSocket<NextLayer>::Terminate() {
  // The context ends before the close frame is queued, so a session whose read then fails already
  // finds it done. Nothing here waits for the peer.
  cancel_();
  if (!close_sent_.exchange(true)) {
    auto op = std::make_shared<Op>();
    op->kind = Op::Kind::kClose;
    op->reason.code = bws::close_code::going_away;
    Submit(op);
  }
  Post([this] {
    drop_timer_.expires_after(kTerminateGrace);
    drop_timer_.async_wait([this](beast::error_code ec) {
      // Teardown cancels this timer, and the cancelled wait arrives with an error and is ignored.
      if (!ec) Teardown();
    });
  });
}

template <class NextLayer>
void AsyncWebSocket<NextLayer>::Abort() {
  cancel_();
  Post([this] { Teardown(); });
}

template <class NextLayer>
void AsyncWebSocket<NextLayer>::Finish() {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    running = io_running_;
  }
  if (running) {
    (void)DoClose(bws::close_code::normal, {}, options_.handshake_timeout);
    std::unique_lock lock(mu_);
    // Posted directly because Post would lock mu_ again. It has to precede finished_, and the wait
    // below releases the lock so that Completed can lower the count.
    net::post(*ioc_, [this] { Teardown(); });
    finished_ = true;
    cv_.wait_for(lock, kDrainLimit, [&] { return outstanding_ == 0; });
    work_.reset();
    ioc_->stop();
  } else {
    std::lock_guard lock(mu_);
    finished_ = true;
    // No task runs the io_context here, so the socket can be closed from this thread.
    Teardown();
  }
  io_task_.Join();
  cancel_();
}

// The member templates are defined in this source file, so other files can link only against the
// stream types listed here. A new one needs its own line.
template class AsyncWebSocket<beast::tcp_stream>;
template class AsyncWebSocket<beast::ssl_stream<beast::tcp_stream>>;

Status ServerWebSocket::Handshake(const BeastRequest& req, bhttp::fields extra) {
  ApplyOptions();
  ws().set_option(bws::stream_base::decorator([extra = std::move(extra)](bws::response_type& res) {
    // insert adds a field beside one of the same name instead of replacing it. name_string carries
    // names that Beast has no constant for.
    for (const auto& field : extra) res.insert(field.name(), field.name_string(), field.value());
  }));

  // Starts as a failure, so a run() that returned without calling the handler would not pass for a
  // handshake.
  beast::error_code result = net::error::would_block;
  ws().async_accept(req, [&](beast::error_code ec) { result = ec; });
  io_context().restart();
  // Drives the accept to its end on this thread, which is why the handler may refer to the local
  // result. It must not overlap the task started by StartIo.
  io_context().run();
  if (result) return errors::Errorf("websocket handshake: {}", result.message());
  return OkStatus();
}

}  // namespace internal
}  // namespace tamblo::platform::http
