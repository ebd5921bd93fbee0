#include "hub/services/ws_hub.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "hub/logger/logger.h"
#include "platform/http/websocket.h"
#include "platform/url/url.h"

namespace tamblo::services {

namespace http = platform::http;

namespace {

constexpr char kTag[] = "ws_hub";

// Close codes the hub sends.
constexpr uint16_t kCloseGoingAway = 1001;      // the hub stops
constexpr uint16_t kCloseTryAgainLater = 1013;  // the dashboard fell behind

// One dashboard connection: its socket, its queue of encoded frames and why it is closing.
struct Conn {
  Conn(std::shared_ptr<http::WebSocket> socket, size_t queue_frames)
      : ws(std::move(socket)), send(queue_frames) {}

  std::shared_ptr<http::WebSocket> ws;
  Channel<std::string> send;
  // The close code the write task sends once send is closed.
  std::atomic<uint16_t> close_code{kCloseGoingAway};
};

class Hub final : public WSHub, public std::enable_shared_from_this<Hub> {
 public:
  explicit Hub(WSHubOptions options) : options_(options) {}

  Status Start() override {
    WriterLock lock(mu_);
    if (running_) return OkStatus();
    running_ = true;
    clients_.clear();
    logger::Info(kTag, "WSHub started");
    return OkStatus();
  }

  void Stop() override {
    std::set<std::shared_ptr<Conn>> clients;
    {
      WriterLock lock(mu_);
      if (!running_) return;
      running_ = false;
      clients.swap(clients_);
    }
    for (const auto& conn : clients) CloseQueue(*conn, kCloseGoingAway);
    logger::Info(kTag, "WSHub stopped");
  }

  void Broadcast(const std::string& action, const nlohmann::ordered_json& data) override {
    std::string frame;
    try {
      json::Value message{{"action", action}};
      if (!data.is_null()) message["data"] = data;
      frame = json::Marshal(message);
    } catch (const std::exception& e) {
      logger::Error(kTag, "Failed to marshal broadcast message: {}", e.what());
      return;
    }
    std::vector<std::shared_ptr<Conn>> behind;
    {
      ReaderLock lock(mu_);
      if (!running_) return;
      for (const auto& conn : clients_) {
        if (!conn->send.TrySend(frame)) behind.push_back(conn);
      }
    }
    if (!behind.empty()) DropBehind(behind);
  }

  void HandleUpgrade(http::ServerRequest& req, http::ServerResponse& resp) override {
    if (!Running()) {
      logger::Error(kTag, "Failed to upgrade WebSocket connection: {}",
                    "the push hub is not running");
      resp.Text(503, "Service Unavailable\n");
      return;
    }
    if (!SameOrigin(req.headers().Find("Origin"), req.Header("Host"))) {
      logger::Error(kTag, "Failed to upgrade WebSocket connection: {}",
                    "request origin not allowed");
      resp.Text(403, "Forbidden\n");
      return;
    }
    http::WebSocketOptions ws_options{
        .idle_timeout = options_.idle_timeout,
        .keep_alive_pings = true,
        .write_timeout = options_.write_timeout,
        .max_message_bytes = options_.max_message_bytes,
    };
    std::weak_ptr<Hub> weak = weak_from_this();
    auto session = [weak](std::shared_ptr<http::WebSocket> ws) {
      if (auto hub = weak.lock()) hub->Serve(std::move(ws));
    };
    if (auto accepted = http::AcceptWebSocket(req, resp, std::move(session), ws_options);
        !accepted) {
      logger::Error(kTag, "Failed to upgrade WebSocket connection: {}", accepted.error());
    }
  }

 private:
  bool Running() const {
    ReaderLock lock(mu_);
    return running_;
  }

  // The session of one connection, on the server's connection task: registers it, runs its
  // write task and reads until the connection ends.
  void Serve(std::shared_ptr<http::WebSocket> ws) {
    auto conn = std::make_shared<Conn>(std::move(ws), options_.send_queue_frames);
    if (!Register(conn)) {
      (void)conn->ws->Close(kCloseGoingAway, {}, options_.close_timeout);
      return;
    }
    Task writer =
        Task::Start("ws-hub-write", Context(), [this, conn](const Context&) { WritePump(*conn); });
    // What a dashboard sends only keeps the connection alive.
    while (true) {
      auto message = conn->ws->Read();
      if (!message) {
        logger::Debug(kTag, "Dashboard {} connection ended: {}", conn->ws->remote_address(),
                      message.error());
        break;
      }
    }
    Unregister(conn);
    conn->send.Close();  // ends the write task also when Stop or a drop did not
    writer.Join();
  }

  bool Register(const std::shared_ptr<Conn>& conn) {
    WriterLock lock(mu_);
    if (!running_) return false;
    clients_.insert(conn);
    logger::Info(kTag, "Client connected. Total clients: {}", clients_.size());
    return true;
  }

  void Unregister(const std::shared_ptr<Conn>& conn) {
    WriterLock lock(mu_);
    if (clients_.erase(conn) == 0) return;
    logger::Info(kTag, "Client disconnected. Total clients: {}", clients_.size());
  }

  // Removes the connections whose queue was full and has them closed.
  void DropBehind(const std::vector<std::shared_ptr<Conn>>& behind) {
    WriterLock lock(mu_);
    for (const auto& conn : behind) {
      if (clients_.erase(conn) == 0) continue;  // already gone: dropped or stopped meanwhile
      CloseQueue(*conn, kCloseTryAgainLater);
      logger::Warning(kTag,
                      "Dashboard {} is not keeping up ({} pushes waiting): disconnecting it. "
                      "Total clients: {}",
                      conn->ws->remote_address(), options_.send_queue_frames, clients_.size());
    }
  }

  static void CloseQueue(Conn& conn, uint16_t code) {
    conn.close_code.store(code);
    conn.send.Close();
  }

  // The write task of one connection: each wake-up sends every waiting frame as one message;
  // once the queue is closed and drained, the close message.
  void WritePump(Conn& conn) {
    while (auto frame = conn.send.Receive()) {
      std::string message = std::move(*frame);
      while (auto more = conn.send.TryReceive()) {
        message += '\n';
        message += *more;
      }
      if (!conn.ws->WriteText(message, options_.write_timeout)) return;
    }
    (void)conn.ws->Close(conn.close_code.load(), {}, options_.close_timeout);
  }

  const WSHubOptions options_;
  mutable SharedMutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  std::set<std::shared_ptr<Conn>> clients_ GUARDED_BY(mu_);
};

}  // namespace

bool SameOrigin(const std::optional<std::string_view>& origin, std::string_view host) {
  if (!origin.has_value()) return true;
  auto parsed = platform::url::Parse(*origin);
  if (!parsed || parsed->host.empty()) return false;
  return text::EqualsIgnoreCase(parsed->host, host);
}

std::shared_ptr<WSHub> NewWSHub(WSHubOptions options) { return std::make_shared<Hub>(options); }

}  // namespace tamblo::services
