/*
 * Keeps a WebSocket open to the signalling server, registers the hub on it under its peer ID, and
 * turns the JSON records that arrive into handler calls. The first part maps message structs to
 * and from JSON and cuts the byte stream into separator-ended records; the client class below
 * builds on it. A background dial loop connects, listens until the connection ends, waits a
 * growing delay and connects again, with a second task sending pings. Answers and candidates go
 * out from the caller's own thread over the connection that the loop has published under the
 * mutex. Start must come before any send, and a send fails while no registered connection exists.
 */
#include "hub/webrtc/signaling_client.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/json.h"
#include "base/mutex.h"
#include "base/task.h"
#include "hub/clients/runtime/codec.h"
#include "hub/logger/logger.h"
#include "hub/logger/redact.h"
#include "platform/http/records.h"
#include "platform/http/wsclient.h"
#include "platform/url/url.h"

namespace tamblo::webrtc {

// Given back by a send made before registration or between two connections. Nothing is queued for
// later, so the caller has to decide whether to try again.
const Error ErrSignalingNotConnected = errors::New("signaling client is not connected");

namespace {

namespace runtime = clients::runtime;
namespace codec = clients::runtime::codec;
using platform::http::WebSocket;
using runtime::JSON;
using runtime::Writer;

constexpr std::string_view kTag = "p2p_signaling";
constexpr Duration kMaxReconnectDelay = std::chrono::seconds(60);
// How long closing a connection waits for the hub's answer.
constexpr Duration kCloseTimeout = std::chrono::seconds(1);

// Tells DialLoop that Connect reached the server but its run was over by then. The loop matches it
// with errors::Is and ends without logging a failure.
const Error ErrClientStopped = errors::New("signaling client stopped");
const Error ErrMissingArguments = errors::New("missing arguments");

// An ICE candidate's m-line index: an unsigned 16-bit number.
struct MLineIndex {
  using type = uint16_t;
  static void Write(Writer& w, type v) { w.Raw(std::to_string(v)); }
  static Status Read(const JSON& j, type& v) {
    int64_t n = 0;
    // Read as 64 bits first so that the range check sees the real number. Narrowing straight away
    // would turn 65536 into 0 and -1 into 65535, both of which look like valid indexes.
    TAMBLO_RETURN_IF_ERROR(codec::Int64::Read(j, n));
    if (n < 0 || n > 0xffff) return errors::Errorf("{} does not fit an unsigned 16-bit number", n);
    v = static_cast<type>(n);
    return OkStatus();
  }
};

// A received argument or record member kept as its compact JSON text.
struct RawJSON {
  using type = std::string;
  // The shape of an argument depends on the message's target, which may not have been read yet, so
  // the argument is turned back into text here and parsed again by UnmarshalFirstInto once the
  // type is known.
  static Status Read(const JSON& j, type& v) {
    v.clear();
    json::AppendValue(v, j, /*escape_html=*/false);
    return OkStatus();
  }
};

// Pairs with Writer's Omitted: an empty string becomes nullopt, and the member is left out instead
// of being written as "".
std::optional<std::string> UnlessEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// ---- the records (found by argument-dependent lookup from codec::Record) ----

void WriteJSON(Writer& w, const SDP& v) {
  w.BeginObject();
  w.Required<codec::Text>("\"sdp\":", v.sdp);
  w.Required<codec::Text>("\"type\":", v.type);
  w.EndObject();
}

Status ReadJSON(const JSON& j, SDP& v) {
  static constexpr std::array<std::string_view, 2> kKeys = {"sdp", "type"};
  // The index i is the key's position in kKeys, here 0 for "sdp" and 1 for "type". The array and
  // the tests on i must change together, or a value lands in the wrong field; the readers below
  // follow the same scheme.
  return runtime::ReadObject(j, "SDP", kKeys, [&](size_t i, const JSON& m) -> Status {
    if (i == 0) return runtime::ReadRequired<codec::Text>(m, v.sdp);
    return runtime::ReadRequired<codec::Text>(m, v.type);
  });
}

void WriteJSON(Writer& w, const ICECandidate& v) {
  w.BeginObject();
  w.Required<codec::Text>("\"candidate\":", v.candidate);
  w.Optional<MLineIndex>("\"sdpMLineIndex\":", v.sdpMLineIndex);
  w.Optional<codec::Text>("\"sdpMid\":", v.sdpMid);
  w.EndObject();
}

Status ReadJSON(const JSON& j, ICECandidate& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"candidate", "sdpMLineIndex", "sdpMid"};
  return runtime::ReadObject(j, "ICECandidate", kKeys, [&](size_t i, const JSON& m) -> Status {
    if (i == 0) return runtime::ReadRequired<codec::Text>(m, v.candidate);
    if (i == 1) return runtime::ReadOptional<MLineIndex>(m, v.sdpMLineIndex);
    return runtime::ReadOptional<codec::Text>(m, v.sdpMid);
  });
}

Status ReadJSON(const JSON& j, ICEServer& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"urls", "username", "credential"};
  return runtime::ReadObject(j, "ICEServer", kKeys, [&](size_t i, const JSON& m) -> Status {
    if (i == 0) return runtime::ReadRequired<codec::List<codec::Text>>(m, v.URLs);
    if (i == 1) return runtime::ReadRequired<codec::Text>(m, v.Username);
    return runtime::ReadRequired<codec::Text>(m, v.Credential);
  });
}

Status ReadJSON(const JSON& j, WebRTCConfig& v) {
  static constexpr std::array<std::string_view, 1> kKeys = {"iceServers"};
  // With a single key there is nothing to tell apart, so the index is ignored. A second key would
  // need the test on it that the other readers have.
  return runtime::ReadObject(j, "WebRTCConfig", kKeys, [&](size_t, const JSON& m) -> Status {
    return runtime::ReadRequired<codec::List<codec::Record<ICEServer>>>(m, v.iceServers);
  });
}

Status ReadJSON(const JSON& j, ExchangeSDPMessage& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"sdp", "channelId", "sourcePeerId"};
  return runtime::ReadObject(j, "exchangeSDPMessage", kKeys,
                             [&](size_t i, const JSON& m) -> Status {
                               if (i == 0)
                                 return runtime::ReadRequired<codec::Record<SDP>>(m, v.sdp);
                               if (i == 1)
                                 return runtime::ReadRequired<codec::Text>(m, v.channel_id);
                               return runtime::ReadRequired<codec::Text>(m, v.source_peer_id);
                             });
}

Status ReadJSON(const JSON& j, ExchangeICEMessage& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"iceCandidate", "channelId",
                                                            "sourcePeerId"};
  return runtime::ReadObject(
      j, "exchangeICEMessage", kKeys, [&](size_t i, const JSON& m) -> Status {
        if (i == 0) return runtime::ReadRequired<codec::Record<ICECandidate>>(m, v.ice_candidate);
        if (i == 1) return runtime::ReadRequired<codec::Text>(m, v.channel_id);
        return runtime::ReadRequired<codec::Text>(m, v.source_peer_id);
      });
}

Status ReadJSON(const JSON& j, InboundMessage& v) {
  static constexpr std::array<std::string_view, 4> kKeys = {"type", "target", "arguments", "error"};
  // Refuses a record that is a bare number, string, array or null before any member is looked at,
  // with an error naming the kind that was found.
  if (!j.is_object()) return errors::Errorf("cannot decode {} as a record", runtime::KindName(j));
  return runtime::ReadObject(j, "inboundMessage", kKeys, [&](size_t i, const JSON& m) -> Status {
    if (i == 0) return runtime::ReadRequired<codec::Int32>(m, v.type);
    if (i == 1) return runtime::ReadRequired<codec::Text>(m, v.target);
    if (i == 2) return runtime::ReadRequired<codec::List<RawJSON>>(m, v.arguments);
    return runtime::ReadRequired<codec::Text>(m, v.error);
  });
}

namespace {

// The argument of a sent answer or candidate: "targetPeerId", "channelId" unless empty, then
// the record itself under key ("\"sdp\":", "\"iceCandidate\":").
template <class R>
std::string ExchangeArgument(const std::string& target, const std::string& channel,
                             std::string_view key, const R& record) {
  Writer w;
  w.BeginObject();
  w.Required<codec::Text>("\"targetPeerId\":", target);
  w.Omitted<codec::Text>("\"channelId\":", UnlessEmpty(channel));
  w.Required<codec::Record<R>>(key, record);
  w.EndObject();
  return std::move(w.out());
}

// Reads the first argument and ignores further ones. When the argument is missing or is not JSON,
// out keeps its old value; otherwise it is reset first, so members absent from the message cannot
// show values from an earlier use. A failure in ReadJSON can leave it partly filled.
template <class T>
Status UnmarshalFirstInto(const InboundMessage& message, T& out) {
  if (message.arguments.empty()) return ErrMissingArguments;
  TAMBLO_ASSIGN_OR_RETURN(JSON j, runtime::ParseJSON(message.arguments.front()));
  out = T{};
  return ReadJSON(j, out);
}

}  // namespace

// Arguments must already be JSON text, because they are inserted as they stand. A target
// registerClient with the argument "abc", quotes included, gives the members
// "target":"registerClient","arguments":["abc"] after the type. Empty targets and empty argument
// lists are left out, so a ping carries its type alone.
std::string EncodeFrame(const OutboundMessage& message) {
  Writer w;
  w.BeginObject();
  w.Required<codec::Int32>("\"type\":", message.type);
  w.Omitted<codec::Text>("\"target\":", UnlessEmpty(message.target));
  if (!message.arguments.empty()) {
    // Raw writes exactly the text it is given, so the comma between members has to be asked for
    // here, and again between the elements of the array.
    w.Separator();
    w.Raw("\"arguments\":");
    w.BeginArray();
    for (const auto& argument : message.arguments) {
      w.Separator();
      w.Raw(argument);
    }
    w.EndArray();
  }
  w.EndObject();
  // The receiver finds the end of a record by this byte, not by the WebSocket message boundary, so
  // a frame without it would be taken as incomplete.
  w.out().push_back(platform::http::kRecordSeparator);
  return std::move(w.out());
}

// One WebSocket message may hold several records, returned in order of arrival. The result is all
// or nothing: if the third of three records is malformed, the two good ones before it are dropped
// with it.
Result<std::vector<InboundMessage>> DecodeFrames(std::string_view data) {
  std::vector<InboundMessage> messages;
  for (std::string_view piece : platform::http::SplitRecords(data)) {
    InboundMessage message;
    // The lambda catches the early return hidden in the macro, so that parse and read errors both
    // reach the check below and get the offending text added.
    Status read = [&]() -> Status {
      TAMBLO_ASSIGN_OR_RETURN(JSON j, runtime::ParseJSON(piece));
      return ReadJSON(j, message);
    }();
    if (!read) {
      // This error ends up in the log, and a record can carry credentials, so the text goes
      // through Redact before it is quoted.
      return errors::Errorf("unmarshal signaling frame {}: {}", text::Quote(logger::Redact(piece)),
                            read.error());
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

Status UnmarshalFirst(const InboundMessage& message, ExchangeSDPMessage& out) {
  return UnmarshalFirstInto(message, out);
}
Status UnmarshalFirst(const InboundMessage& message, ExchangeICEMessage& out) {
  return UnmarshalFirstInto(message, out);
}
Status UnmarshalFirst(const InboundMessage& message, WebRTCConfig& out) {
  return UnmarshalFirstInto(message, out);
}

// Doubles base with each wait, up to 16 times base, and never exceeds the cap. A base of 5 seconds
// gives 5, 10, 20, 40 and then 60, since 80 is over the cap; a base of 2 seconds levels off at 32.
// The clamp also keeps the shift in range when waits grows large during a long outage.
Duration SignalingReconnectDelay(int waits, Duration base) {
  return std::min(base * (int64_t{1} << std::clamp(waits, 0, 4)), kMaxReconnectDelay);
}

namespace {

// Must be the first thing sent on a new connection. It does not pass through EncodeFrame, so the
// separator is written into the literal.
constexpr std::string_view kHandshakeRecord = "{\"protocol\":\"json\",\"version\":1}\x1e";

// Each run has one dial loop, and each connection one ping task; senders come from other threads.
// The mutex guards the shared state and is released before any network call, sleep or join, so a
// slow socket does not hold up IsConnected or Stop.
class SignalingClientImpl final : public SignalingClient {
 public:
  // The initialisers read options_, not the parameter, which has been moved from by then. This
  // relies on options_ being declared before clock_ and url_for_logs_. A clock passed in is held
  // by reference and must outlive the client.
  explicit SignalingClientImpl(SignalingClientOptions options)
      : options_(std::move(options)),
        clock_(options_.clock != nullptr ? *options_.clock : SystemClock()),
        url_for_logs_(logger::Redact(options_.url)) {}

  // The loop's task captures this, so it has to be joined before the members go away.
  ~SignalingClientImpl() override { Stop(); }

  // Success means that the loop was launched, not that a connection exists. Dial and token
  // failures are logged and retried by the loop and do not reach the caller.
  Status Start() override {
    {
      MutexLock lock(mu_);
      if (running_) return errors::New("signaling client already running");
      running_ = true;
      connected_ = false;
      attempts_ = 0;
      // Stop clears running_ before it joins the old loop, so another thread can start run 2 while
      // run 1 is still dialling. When that dial succeeds, Connect finds run_ at 2 instead of 1 and
      // gives its socket up instead of publishing it.
      const uint64_t run = ++run_;
      // Started under the lock so that a Stop on another thread finds running_ and loop_ set
      // together and has a task to join.
      loop_ = Task::Start("p2p-signaling", Context(),
                          [this, run](const Context& ctx) { DialLoop(ctx, run); });
    }
    logger::Info(kTag, "Signaling client started ({})", url_for_logs_);
    return OkStatus();
  }

  void Stop() override {
    Task loop;
    std::shared_ptr<WebSocket> conn;
    {
      MutexLock lock(mu_);
      if (!running_) return;
      running_ = false;
      connected_ = false;
      // The task and the socket are moved out so that the waiting below happens without the lock;
      // the loop takes the same lock on its way out, and joining while holding it would deadlock.
      // A second Stop arriving meanwhile returns at once, without waiting for the first.
      loop = std::move(loop_);
      conn = std::move(conn_);
    }
    // The order matters: after Cancel the loop takes the end of its read as a stop and does not
    // reconnect, Close then ends a read in progress, and Join waits for the loop, including any
    // handler call it is in.
    loop.Cancel();
    if (conn != nullptr) (void)conn->Close(1000, {}, kCloseTimeout);
    loop.Join();
    logger::Info(kTag, "Signaling client stopped");
  }

  // Becomes true once the registration frame has been written; it does not wait for the server to
  // accept it.
  bool IsConnected() const override {
    MutexLock lock(mu_);
    return connected_;
  }

  bool IsRunning() const override {
    MutexLock lock(mu_);
    return running_;
  }

  Status SendICECandidate(const std::string& target_peer_id, const std::string& channel_id,
                          const ICECandidate& candidate) override {
    return Invoke("exchangeIceCandidate",
                  ExchangeArgument(target_peer_id, channel_id, "\"iceCandidate\":", candidate));
  }

  Status SendSDP(const std::string& target_peer_id, const std::string& channel_id,
                 const SDP& sdp) override {
    return Invoke("exchangeSdp", ExchangeArgument(target_peer_id, channel_id, "\"sdp\":", sdp));
  }

 private:
  // OkStatus means the frame was written to the socket. If the server reports a failed invocation,
  // that arrives later as a completion record, which Dispatch logs; the sender is not told.
  Status Invoke(std::string target, std::string argument) {
    std::shared_ptr<WebSocket> conn;
    {
      MutexLock lock(mu_);
      if (conn_ == nullptr || !connected_) return ErrSignalingNotConnected;
      // The copy keeps the socket alive after the lock is released, even if the loop drops conn_
      // at that moment.
      conn = conn_;
    }
    return WriteFrame(*conn, EncodeFrame({.type = kMessageInvocation,
                                          .target = std::move(target),
                                          .arguments = {std::move(argument)}}));
  }

  // The socket sends concurrent writes one after the other, each whole, so the ping, answers
  // and candidates never interleave within a message.
  Status WriteFrame(WebSocket& conn, std::string_view frame) {
    if (auto st = conn.WriteText(frame, options_.write_timeout); !st) {
      return errors::Errorf("write signaling frame: {}", st.error());
    }
    return OkStatus();
  }

  void DialLoop(const Context& ctx, uint64_t run) {
    while (!ctx.Done()) {
      auto conn = Connect(ctx, run);
      if (!conn) {
        // A stop during the attempt ends the loop without a word.
        if (errors::Is(conn.error(), ErrClientStopped) || ctx.Done()) return;
        logger::Warning(kTag, "Connect failed: {}", conn.error());
        if (!WaitReconnect(ctx)) return;
        continue;
      }
      // The lambda takes its own share of the socket, and the task's context descends from the
      // loop's, so cancelling the run ends the pings too.
      Task ping = Task::Start("p2p-sig-ping", ctx,
                              [this, conn = *conn](const Context& c) { PingLoop(c, conn); });
      Listen(ctx, **conn);
      ping.Stop();
      {
        MutexLock lock(mu_);
        // Stop may have taken conn_ already, or a newer run may have put its own connection there.
        // Clearing it without this test would disconnect that newer run.
        if (conn_ == *conn) {
          conn_.reset();
          connected_ = false;
        }
      }
      (void)(*conn)->Close(1000, {}, kCloseTimeout);
      if (ctx.Done()) return;
      logger::Warning(kTag, "Signaling connection lost, reconnecting");
      if (!WaitReconnect(ctx)) return;
    }
  }

  // Makes one attempt, from URL check to registration. Token and peer ID are asked for on every
  // attempt, so a reconnect does not reuse an expired token. From the dial onwards each failing
  // path closes the socket itself, because nobody else knows of it yet.
  Result<std::shared_ptr<WebSocket>> Connect(const Context& ctx, uint64_t run) {
    auto url = platform::url::Parse(options_.url);
    if (!url) return errors::Errorf("signaling URL: {}", url.error());
    // Checked before the token is fetched, so a plain ws address ends the attempt with no
    // credential requested or sent.
    if (url->scheme != "wss" && !(url->scheme == "ws" && options_.allow_plain_ws_for_tests)) {
      return errors::New(
          "the signaling address is not wss://; the access token is sent over TLS only");
    }
    auto token = options_.token(ctx);
    if (!token) return errors::Errorf("access token: {}", token.error());
    auto peer_id = options_.peer_id(ctx);
    if (!peer_id) return errors::Errorf("peer id: {}", peer_id.error());

    DialHeaders headers{{"Authorization", "Bearer " + *token}};
    // The callback gets the list with Authorization already in it and can change entries as well
    // as add them.
    if (options_.headers) options_.headers(ctx, headers);
    platform::http::DialOptions dial{.ca_file = options_.ca_file,
                                     .connect_timeout = options_.handshake_timeout,
                                     .proxy_from_environment = true};
    for (const auto& [name, value] : headers) dial.headers.Add(name, value);
    // Each read has its own limit; the hub's own pings keep nothing alive here.
    dial.options.idle_timeout = Duration::zero();
    dial.options.keep_alive_pings = false;
    dial.options.write_timeout = options_.write_timeout;
    auto conn = platform::http::DialWebSocket(ctx, options_.url, dial);
    if (!conn) return errors::Errorf("dial {}: {}", url_for_logs_, conn.error());

    // Handshake and registration are sent back to back without waiting for a reply. The reply is
    // read later by Listen, and Dispatch logs a rejection.
    if (auto st = WriteFrame(**conn, kHandshakeRecord); !st) {
      (void)(*conn)->Close(1000, {}, kCloseTimeout);
      return errors::Errorf("handshake: {}", st.error());
    }
    const std::string registration = EncodeFrame(
        {.type = kMessageInvocation, .target = "registerClient", .arguments = {Quoted(*peer_id)}});
    if (auto st = WriteFrame(**conn, registration); !st) {
      (void)(*conn)->Close(1000, {}, kCloseTimeout);
      return errors::Errorf("registerClient: {}", st.error());
    }
    bool registered = false;
    {
      // Publishing comes last, so no answer or candidate can go out ahead of the registration. The
      // back-off count is reset here and not after the dial, so a server that accepts connections
      // but fails during registration still meets growing delays.
      MutexLock lock(mu_);
      if (running_ && run_ == run) {
        conn_ = *conn;
        connected_ = true;
        attempts_ = 0;
        registered = true;
      }
    }
    // Stop never saw this socket in conn_ and could not close it, so it is closed here.
    if (!registered) {
      (void)(*conn)->Close(1000, {}, kCloseTimeout);
      return ErrClientStopped;
    }
    logger::Info(kTag, "Registered as peer {}", *peer_id);
    return *conn;
  }

  // Gives s as a JSON string literal, quotes and escapes included, as EncodeFrame expects of an
  // argument.
  static std::string Quoted(const std::string& s) {
    Writer w;
    w.String(s);
    return std::move(w.out());
  }

  // Returns when a read fails or the server sends a close record. Silence longer than read_timeout
  // counts as a failed read, which is how a dead link is noticed. Handlers run on this task, so a
  // slow one delays the reading of later messages.
  void Listen(const Context& ctx, WebSocket& conn) {
    for (;;) {
      auto msg = conn.Read(options_.read_timeout);
      if (!msg) {
        if (!ctx.Done()) logger::Warning(kTag, "Read failed: {}", msg.error());
        return;
      }
      auto records = DecodeFrames(msg->data);
      if (!records) {
        logger::Warning(kTag, "{}", records.error());
        continue;
      }
      for (const InboundMessage& record : *records) {
        // Records ahead of the close in the same message have been dispatched by now; those after
        // it are dropped.
        if (record.type == kMessageClose) {
          logger::Warning(kTag, "Server closed the session: {}", record.error);
          return;
        }
        Dispatch(ctx, record);
      }
    }
  }

  // A payload that cannot be decoded is logged and skipped, and the connection stays up. The
  // handler is called without a null test, so the options must supply one.
  void Dispatch(const Context& ctx, const InboundMessage& msg) {
    switch (msg.type) {
      case kMessageHandshakeReply:
        if (!msg.error.empty()) logger::Error(kTag, "Handshake rejected: {}", msg.error);
        return;
      case kMessageCompletion:
        if (!msg.error.empty()) logger::Warning(kTag, "Invocation failed: {}", msg.error);
        return;
      case kMessageInvocation:
        break;
      // Server pings end here. They need no answer, and their arrival has already satisfied the
      // read limit in Listen.
      default:
        return;
    }
    const std::string& target = msg.target;
    if (target.empty()) return;
    if (target == "error") {
      logger::Warning(kTag, "Signaling error: {}",
                      msg.arguments.empty() ? std::string() : msg.arguments.front());
    } else if (target == "exchangeSdp") {
      ExchangeSDPMessage exchange;
      if (auto st = UnmarshalFirst(msg, exchange); !st) {
        logger::Warning(kTag, "Bad exchangeSdp payload: {}", st.error());
      } else if (exchange.sdp.type == "offer") {
        options_.handler->HandleOffer(ctx, exchange.source_peer_id, exchange.channel_id,
                                      exchange.sdp);
      } else {
        logger::Debug(kTag, "Ignoring {} from {}", exchange.sdp.type, exchange.source_peer_id);
      }
    } else if (target == "webRTCConfig") {
      WebRTCConfig config;
      if (auto st = UnmarshalFirst(msg, config); !st) {
        logger::Warning(kTag, "Bad webRTCConfig payload: {}", st.error());
      } else {
        options_.handler->HandleWebRTCConfig(config);
      }
    } else if (target == "exchangeIceCandidate") {
      ExchangeICEMessage exchange;
      if (auto st = UnmarshalFirst(msg, exchange); !st) {
        logger::Warning(kTag, "Bad exchangeIceCandidate payload: {}", st.error());
      } else {
        options_.handler->HandleICECandidate(exchange.source_peer_id, exchange.channel_id,
                                             exchange.ice_candidate);
      }
    } else {
      logger::Debug(kTag, "Ignoring target {}", text::Quote(target));
    }
  }

  // Pings conn every ping period until it is no longer the registered connection, a ping
  // fails or ctx ends (the dial loop ends it when the connection is over).
  void PingLoop(const Context& ctx, const std::shared_ptr<WebSocket>& conn) {
    const std::string ping = EncodeFrame({.type = kMessagePing});
    // The wait comes first, so the first ping goes out one full period after registration.
    while (!ctx.WaitFor(options_.ping_period)) {
      {
        MutexLock lock(mu_);
        if (conn_ != conn) return;
      }
      // A failed ping ends this task alone. The loop learns of the broken connection from its own
      // read.
      if (!WriteFrame(*conn, ping)) return;
    }
  }

  // Waits the back-off delay; false when ctx ended first.
  bool WaitReconnect(const Context& ctx) {
    int waits = 0;
    {
      MutexLock lock(mu_);
      // The count before the increment is used, so the first wait after a registration is the
      // plain base delay. The lock is released before the sleep, which would otherwise block
      // senders and Stop for up to a minute.
      waits = attempts_++;
    }
    return clock_.Sleep(SignalingReconnectDelay(waits, options_.reconnect_delay), ctx);
  }

  const SignalingClientOptions options_;
  Clock& clock_;
  const std::string url_for_logs_;  // the URL with any secret it carries taken out

  mutable Mutex mu_;
  std::shared_ptr<WebSocket> conn_ GUARDED_BY(mu_);  // the registered connection
  bool running_ GUARDED_BY(mu_) = false;
  bool connected_ GUARDED_BY(mu_) = false;  // registered on conn_
  int attempts_ GUARDED_BY(mu_) = 0;        // back-off waits since the last registration
  uint64_t run_ GUARDED_BY(mu_) = 0;        // counts the starts, so a loop knows its own run
  Task loop_ GUARDED_BY(mu_);               // the dial loop of the current run
};

}  // namespace

// The client comes back idle; it dials nothing until Start is called.
std::unique_ptr<SignalingClient> NewSignalingClient(SignalingClientOptions options) {
  return std::make_unique<SignalingClientImpl>(std::move(options));
}

}  // namespace tamblo::webrtc
