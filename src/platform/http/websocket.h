// WebSocket connections accepted from a route handler.
//
//   router.Get("/ws", [&hub](http::ServerRequest& req, http::ServerResponse& resp) {
//     (void)http::AcceptWebSocket(req, resp, [&hub](std::shared_ptr<http::WebSocket> ws) {
//       hub.Add(ws);                  // other tasks may call ws->WriteText from now on
//       while (ws->Read()) {          // until the peer closes, the connection fails or the
//       }                             // server stops
//       hub.Remove(ws);
//     });
//   });
//
// The session runs on the connection's own task once the handler and the middleware around it
// have returned; the connection is closed when the session returns. The server owns every
// connection: Stop sends each a close frame (1001, going away), ends its context() and drops
// it when the peer does not answer within a second.
//
// A WebSocket may be used from several threads at once: writes from any number of threads are
// sent one after the other in call order, alongside one Read at a time. Every wait is bounded.
// A read or write that times out drops the connection (a WebSocket cannot resume in the middle
// of a frame).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/http/message.h"

namespace tamblo::platform::http {

// Wrapped by every failure of a WebSocket operation: the connection is over (the peer closed
// it, it was closed here, it broke, or an operation timed out; time-outs also wrap
// errors::DeadlineExceeded).
extern const Error ErrWebSocketClosed;

struct WebSocketOptions {
  // Limit for the opening handshake and for the closing one.
  Duration handshake_timeout = std::chrono::seconds(10);
  // Nothing received for this long ends the connection (zero: no limit). With keep_alive_pings
  // a ping goes out when half of it passed quietly, so a live peer's pong keeps it open.
  Duration idle_timeout = std::chrono::seconds(60);
  bool keep_alive_pings = true;
  // Limit of a write, ping or close whose call gives none.
  Duration write_timeout = std::chrono::seconds(10);
  // Longest message Read accepts; a longer one ends the connection.
  size_t max_message_bytes = 1 << 20;
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;  // false: a text message
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next message. Waits at most timeout (zero: until a message arrives or the connection
  // ends). Control frames are handled inside: pings are answered, a close frame is answered and
  // ends the connection. One Read at a time; a second concurrent Read fails.
  Result<WebSocketMessage> Read(Duration timeout = Duration::zero()) { return DoRead(timeout); }
  // Sends one text (or binary) message; zero timeout: the options' write_timeout.
  Status WriteText(std::string_view text, Duration timeout = Duration::zero()) {
    return DoWrite(text, false, timeout);
  }
  Status WriteBinary(std::string_view data, Duration timeout = Duration::zero()) {
    return DoWrite(data, true, timeout);
  }
  // Sends a ping with payload (at most 125 bytes); its pong is consumed by Read.
  Status Ping(std::string_view payload = {}, Duration timeout = Duration::zero()) {
    return DoPing(payload, timeout);
  }
  // Sends a close frame and waits for the peer's answer (zero timeout: the handshake limit),
  // then drops the connection. Later calls do nothing.
  Status Close(uint16_t code = 1000, std::string_view reason = {},
               Duration timeout = Duration::zero()) {
    return DoClose(code, reason, timeout);
  }

  // Ends when the connection ends or the server stops; carries the request context's values.
  virtual const Context& context() const = 0;
  // The peer as "ip:port".
  virtual const std::string& remote_address() const = 0;

 protected:
  virtual Result<WebSocketMessage> DoRead(Duration timeout) = 0;
  virtual Status DoWrite(std::string_view data, bool binary, Duration timeout) = 0;
  virtual Status DoPing(std::string_view payload, Duration timeout) = 0;
  virtual Status DoClose(uint16_t code, std::string_view reason, Duration timeout) = 0;
};

using WebSocketSession = std::function<void(std::shared_ptr<WebSocket>)>;

// What a handler that accepted an upgrade leaves in its response for the server.
struct WebSocketUpgrade {
  WebSocketSession session;
  WebSocketOptions options;
};

// True when req asks for a WebSocket: GET with "Connection: upgrade", "Upgrade: websocket",
// "Sec-WebSocket-Version: 13" and a "Sec-WebSocket-Key".
bool IsWebSocketUpgrade(const ServerRequest& req);

// Accepts req as a WebSocket handshake: sets the status 101, so that middleware after the
// handler sees it, and leaves the session for the server, which completes the handshake (with
// the headers the response holds by then) and runs it. Fails, answering 400, when req is no
// WebSocket handshake.
Status AcceptWebSocket(const ServerRequest& req, ServerResponse& resp, WebSocketSession session,
                       WebSocketOptions options = {});

}  // namespace tamblo::platform::http
