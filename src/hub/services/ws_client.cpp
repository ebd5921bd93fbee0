#include "hub/services/ws_client.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/task.h"
#include "hub/logger/logger.h"
#include "hub/logger/redact.h"
#include "platform/http/records.h"
#include "platform/http/wsclient.h"

namespace tamblo::services {

const Error ErrNoAccessToken = errors::New("no valid access token available");
const Error ErrNotConnected = errors::New("not connected");

namespace {

constexpr std::string_view kTag = "ws_client";
using platform::http::kRecordSeparator;
constexpr int kTypeCompletion = 3;
const Error ErrConnectionLost = errors::New("connection lost");

// One record of the command channel; "arguments" are not read.
struct InboundMessage {
  int type = 0;
  std::string target;
  std::string invocation_id;
  std::string error;
};

// Reads one record; fails when it is no JSON object or a known key has the wrong type.
Result<InboundMessage> DecodeRecord(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return errors::New("invalid JSON");
  if (!json.is_object())
    return errors::Errorf("a record is a JSON object, not {}", json.type_name());
  InboundMessage msg;
  auto text_field = [&](const char* key, std::string& out) -> Status {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return OkStatus();
    if (!it->is_string()) return errors::Errorf("{} is {}, not a string", key, it->type_name());
    out = it->get<std::string>();
    return OkStatus();
  };
  if (auto it = json.find("type"); it != json.end() && !it->is_null()) {
    if (!it->is_number_integer())
      return errors::Errorf("type is {}, not an integer", it->type_name());
    msg.type = it->get<int>();
  }
  if (auto st = text_field("target", msg.target); !st) return st.error();
  if (auto st = text_field("invocationId", msg.invocation_id); !st) return st.error();
  if (auto st = text_field("error", msg.error); !st) return st.error();
  return msg;
}

class WSClientImpl final : public CommandChannel {
 public:
  explicit WSClientImpl(WSClientOptions options) : options_(std::move(options)) {}

  ~WSClientImpl() override {
    Stop();
    std::vector<Task> loops;
    {
      MutexLock lock(conn_mu_);
      loops = std::move(retired_);
      loops.push_back(std::move(loop_));
    }
    for (auto& task : loops) task.Join();
  }

  // The handlers run on the dial loop only, which the destructor joins: they may hold this.
  void RegisterDefaultHandlers() {
    RegisterHandler("Sync", [this](const Context& ctx) { return HandleSync(ctx); });
    RegisterHandler("Logout", [this](const Context& ctx) { return HandleLogout(ctx); });
    RegisterHandler("DeleteAccount",
                    [this](const Context& ctx) { return HandleDeleteAccount(ctx); });
  }

  void RegisterHandler(const std::string& target, CommandHandler handler) override {
    WriterLock lock(mu_);
    handlers_[target] = std::move(handler);
  }

  Status Start() override {
    logger::Info(kTag, "Starting WSClient...");
    std::shared_ptr<platform::http::WebSocket> ending;
    {
      MutexLock lock(conn_mu_);
      if (running_) {
        // A run that has stopped reconnecting (the cloud's "Logout", or no access token
        // stored) only waits to end: a Start, as after a new sign-in, ends it now and begins
        // afresh instead of being refused until then.
        if (!ReconnectionStopped(*run_)) {
          return errors::New("ws client already running, call Stop() first");
        }
        logger::Debug(kTag, "The run that stopped reconnecting is replaced by a new one");
        ending = EndRunLocked();
      }
      auto run = std::make_shared<Run>();
      auto [ctx, cancel] = Context().WithValue<RunKey>(run).WithCancel();
      run_ = run;
      run_cancel_ = cancel;
      running_ = true;
      // The loops of earlier runs have been cancelled and end on their own; they are joined
      // once they have, or by the destructor.
      std::erase_if(retired_, [](Task& task) {
        if (!task.Finished()) return false;
        task.Join();
        return true;
      });
      if (loop_.Joinable()) retired_.push_back(std::move(loop_));
      loop_ = Task::Start("ws-client", ctx,
                          [this, run](const Context& run_ctx) { DialLoop(run_ctx, run); });
    }
    if (ending != nullptr) (void)ending->Close(1000, {}, std::chrono::seconds(1));
    return OkStatus();
  }

  void Stop() override {
    logger::Info(kTag, "Stopping WSClient...");
    std::shared_ptr<platform::http::WebSocket> conn;
    {
      MutexLock lock(conn_mu_);
      if (!running_) return;
      conn = EndRunLocked();
    }
    // The connection is bound to the run's context, so it is already being dropped.
    if (conn != nullptr) (void)conn->Close(1000, {}, std::chrono::seconds(1));
    logger::Info(kTag, "WSClient stopped");
  }

  std::pair<bool, std::optional<Error>> ConnectionStatus() const override {
    MutexLock lock(conn_mu_);
    if (run_ == nullptr) return {false, std::nullopt};
    MutexLock run_lock(run_->mu);
    return {run_->connected, run_->last_error};
  }

  Status SendMotionDetected(const std::string& device_id) override {
    const uint64_t seq = invocation_seq_.fetch_add(1) + 1;
    const std::string invocation_id = fmt::format("motionDetected-{}", seq);
    std::string record;
    try {
      nlohmann::ordered_json msg = {{"arguments", nlohmann::ordered_json::array({device_id})},
                                    {"invocationId", invocation_id},
                                    {"target", "motionDetected"},
                                    {"type", 1}};
      record = msg.dump() + kRecordSeparator;
    } catch (const std::exception& e) {
      return errors::Errorf("failed to marshal motionDetected: {}", e.what());
    }
    std::shared_ptr<platform::http::WebSocket> conn;
    {
      MutexLock lock(conn_mu_);
      if (running_) {
        MutexLock run_lock(run_->mu);
        if (run_->connected) conn = run_->conn;
      }
    }
    if (conn == nullptr) return ErrNotConnected;
    // The socket sends concurrent writes one after the other.
    if (auto st = conn->WriteText(record, options_.write_timeout); !st) {
      return errors::Errorf("failed to send motionDetected: {}", st.error());
    }
    logger::Info(kTag, "Sent {} for device {}", invocation_id, device_id);
    return OkStatus();
  }

 private:
  // One run of the dial loop, from the Start that began it to its end. The loop and the
  // commands it runs change the state of their own run only: the loop of a run that has ended
  // may still be on its way out (in a command, or handling its lost connection) while the run
  // of a later Start connects.
  struct Run {
    Mutex mu;
    // The run's open connection, once its handshake went out.
    std::shared_ptr<platform::http::WebSocket> conn GUARDED_BY(mu);
    bool connected GUARDED_BY(mu) = false;           // conn is set and has not failed since
    std::optional<Error> last_error GUARDED_BY(mu);  // what ended the last connection or attempt
    int attempts GUARDED_BY(mu) = 0;  // failed attempts and lost connections since the last connect
    bool reconnection_stopped GUARDED_BY(mu) = false;  // the loop ends at its next turn
  };
  // The key under which a run's context carries its run, for the commands run on it. Held
  // weakly: the run holds nothing of its context, but the context outlives the loop.
  struct RunKey {
    using type = std::weak_ptr<Run>;
  };

  static bool ReconnectionStopped(Run& run) {
    MutexLock lock(run.mu);
    return run.reconnection_stopped;
  }

  // Ends the current run: cancels its context and takes its connection, for the caller to
  // close outside the lock.
  std::shared_ptr<platform::http::WebSocket> EndRunLocked() REQUIRES(conn_mu_) {
    running_ = false;
    if (run_cancel_) run_cancel_();
    MutexLock lock(run_->mu);
    run_->connected = false;
    return std::move(run_->conn);
  }

  void DialLoop(const Context& ctx, const std::shared_ptr<Run>& run) {
    while (!ctx.Done()) {
      if (ReconnectionStopped(*run)) {
        EndRun(run);
        return;
      }
      auto conn = Connect(ctx, *run);
      if (!conn) {
        logger::Error(kTag, "Failed to connect: {}", conn.error());
        HandleConnectionError(ctx, *run, conn.error());
      } else {
        Listen(ctx, *conn);
        logger::Warning(kTag, "Connection lost, attempting to reconnect...");
        HandleConnectionError(ctx, *run, ErrConnectionLost);
      }
      WaitReconnect(ctx, *run);
    }
  }

  // Ends run unless it has ended already (by Stop, or replaced by a later Start).
  void EndRun(const std::shared_ptr<Run>& run) {
    std::shared_ptr<platform::http::WebSocket> conn;
    {
      MutexLock lock(conn_mu_);
      if (run != run_ || !running_) return;
      conn = EndRunLocked();
    }
    if (conn != nullptr) (void)conn->Close(1000, {}, std::chrono::seconds(1));
  }

  Result<std::shared_ptr<platform::http::WebSocket>> Connect(const Context& ctx, Run& run) {
    auto auth = options_.auth_repo->Get(ctx);
    if (!auth) return errors::Errorf("failed to get auth: {}", auth.error());
    if (!auth->has_value() || !(*auth)->AccessToken || (*auth)->AccessToken->empty()) {
      return ErrNoAccessToken;
    }
    if (!options_.url.starts_with("wss://")) {
      return errors::New(
          "the command socket address is not wss://; the access token is sent over TLS only");
    }
    clients::runtime::Headers headers;
    headers.emplace_back("Authorization", "Bearer " + *(*auth)->AccessToken);
    if (options_.standard_headers != nullptr)
      options_.standard_headers->ApplyToHeader(ctx, headers);
    platform::http::DialOptions dial{.ca_file = options_.ca_file,
                                     .connect_timeout = options_.handshake_timeout};
    for (const auto& [name, value] : headers) dial.headers.Add(name, value);
    dial.options.idle_timeout = options_.idle_timeout;
    dial.options.keep_alive_pings = true;
    dial.options.write_timeout = options_.write_timeout;

    logger::Info(kTag, "Connecting to WebSocket: {}", logger::Redact(options_.url));
    auto conn = platform::http::DialWebSocket(ctx, options_.url, dial);
    if (!conn) {
      if (const auto* refused = errors::As<platform::http::HandshakeRefused>(conn.error())) {
        return errors::Errorf("failed to dial WebSocket (HTTP {}): {}", refused->status,
                              conn.error());
      }
      return errors::Errorf("failed to dial WebSocket: {}", conn.error());
    }
    if (auto st = SendHandshake(**conn); !st) {
      (void)(*conn)->Close(1000, {}, std::chrono::seconds(1));
      return errors::Errorf("failed to send protocol handshake: {}", st.error());
    }
    {
      MutexLock lock(run.mu);
      // Ending a run cancels its context before it takes the run's connection, so a run ended
      // meanwhile publishes none: the new connection is dropped with the context.
      if (ctx.Done()) return ctx.Err().error();
      run.conn = *conn;
      run.connected = true;
      run.last_error.reset();
      run.attempts = 0;
    }
    logger::Info(kTag, "WebSocket connected successfully");
    return *conn;
  }

  Status SendHandshake(platform::http::WebSocket& conn) {
    const std::string record =
        nlohmann::ordered_json{{"protocol", "json"}, {"version", 1}}.dump() + kRecordSeparator;
    if (auto st = conn.WriteText(record, options_.write_timeout); !st) {
      return errors::Errorf("failed to send handshake: {}", st.error());
    }
    logger::Info(kTag, "Protocol handshake sent successfully");
    return OkStatus();
  }

  void Listen(const Context& ctx, const std::shared_ptr<platform::http::WebSocket>& conn) {
    while (!ctx.Done()) {
      auto msg = conn->Read();
      if (!msg) {
        logger::Error(kTag, "Failed to read message: {}", msg.error());
        return;
      }
      if (auto st = Dispatch(ctx, msg->data); !st) {
        logger::Error(kTag, "Failed to process message: {}", st.error());
      }
    }
  }

  // Handles every record of one message; the failures of all of them, joined.
  Status Dispatch(const Context& ctx, std::string_view message) {
    logger::Debug(kTag, "Raw message received: {}", logger::Redact(message));
    std::vector<Error> failures;
    for (std::string_view record : platform::http::SplitRecords(message)) {
      if (auto st = DispatchRecord(ctx, record); !st) failures.push_back(st.error());
    }
    return errors::Join(failures);
  }

  Status DispatchRecord(const Context& ctx, std::string_view record) {
    logger::Debug(kTag, "Cleaned message: {}", logger::Redact(record));
    auto msg = DecodeRecord(record);
    if (!msg) {
      logger::Error(kTag, "Failed to unmarshal message '{}': {}", logger::Redact(record),
                    msg.error());
      return errors::Errorf("failed to unmarshal message: {}", msg.error());
    }
    logger::Debug(kTag, "Received server command: target='{}', type={}", msg->target, msg->type);
    if (msg->type == kTypeCompletion) {
      if (!msg->error.empty()) {
        logger::Error(kTag, "Backend rejected {}: {}", msg->invocation_id, msg->error);
      } else {
        logger::Info(kTag, "Backend accepted {}", msg->invocation_id);
      }
      return OkStatus();
    }
    if (msg->target.empty()) {
      logger::Debug(kTag, "Received message with empty target, treating as heartbeat/status");
      return OkStatus();
    }
    CommandHandler handler;
    {
      ReaderLock lock(mu_);
      if (auto it = handlers_.find(msg->target); it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
      logger::Warning(kTag, "No handler for target {}", text::Quote(msg->target));
      return OkStatus();
    }
    return handler(ctx);
  }

  Status HandleSync(const Context& ctx) {
    return RunCommand("Sync", "sync", "Failed to sync",
                      [&] { return options_.sync->Sync(ctx, /*force=*/false); });
  }

  // Stops reconnection of the run the command came on; the connection stays until it is lost.
  Status HandleLogout(const Context& ctx) {
    return RunCommand("Logout", "logout", "Failed to logout", [&] {
      if (const auto* weak = ctx.Value<RunKey>(); weak != nullptr) {
        if (auto run = weak->lock(); run != nullptr) {
          MutexLock lock(run->mu);
          run->reconnection_stopped = true;
        }
      }
      return options_.auth->Logout(ctx);
    });
  }

  // The sign-out deletes the access token, so the next attempt stops reconnection.
  Status HandleDeleteAccount(const Context& ctx) {
    return RunCommand("DeleteAccount", "deleteAccount", "Failed to delete account (logout)",
                      [&] { return options_.auth->Logout(ctx); });
  }

  // Runs the steps of one command, then tells the dashboards with push; a failure is logged
  // after failure and pushes nothing.
  Status RunCommand(std::string_view name, const std::string& push, std::string_view failure,
                    const std::function<Status()>& steps) {
    logger::Debug(kTag, "Processing {} action from server", name);
    if (auto st = steps(); !st) {
      logger::Error(kTag, "{}: {}", failure, st.error());
      return st;
    }
    Push(push);
    logger::Debug(kTag, "{} action completed successfully", name);
    return OkStatus();
  }

  void Push(const std::string& action) {
    if (options_.broadcaster != nullptr) options_.broadcaster->Broadcast(action, nullptr);
  }

  // What the loop of run does after a failed attempt or a lost connection: it closes the run's
  // own connection, if any, and counts the attempt.
  void HandleConnectionError(const Context& ctx, Run& run, const Error& err) {
    std::shared_ptr<platform::http::WebSocket> conn;
    int attempts = 0;
    bool stop = false;
    {
      MutexLock lock(run.mu);
      run.connected = false;
      run.last_error = err;
      attempts = ++run.attempts;
      conn = std::move(run.conn);
      if (errors::Is(err, ErrNoAccessToken)) {
        run.reconnection_stopped = true;
        stop = true;
      }
    }
    if (conn != nullptr) (void)conn->Close(1000, {}, std::chrono::seconds(1));
    if (stop) {
      logger::Debug(kTag, "No valid access token available, stopping reconnection attempts");
      return;
    }
    if (IsTokenExpired(err)) {
      logger::Debug(kTag, "Token appears to be expired, attempting refresh");
      if (auto st = RefreshToken(ctx); !st) {
        logger::Error(kTag, "Failed to refresh token: {}", st.error());
      }
    }
    logger::Debug(kTag, "Will reconnect (attempt {})", attempts);
  }

  // An upgrade refused with 401: the access token is no longer accepted.
  static bool IsTokenExpired(const Error& err) {
    const auto* refused = errors::As<platform::http::HandshakeRefused>(err);
    return refused != nullptr && refused->status == 401;
  }

  Status RefreshToken(const Context& ctx) {
    logger::Debug(kTag, "Attempting to refresh token...");
    if (auto renewed = options_.auth->RefreshToken(ctx); !renewed) {
      return errors::Errorf("failed to refresh token: {}", renewed.error());
    }
    logger::Debug(kTag, "Token refreshed successfully");
    return OkStatus();
  }

  void WaitReconnect(const Context& ctx, Run& run) {
    int attempts = 0;
    {
      MutexLock lock(run.mu);
      attempts = run.attempts;
    }
    (void)ctx.WaitFor(
        ReconnectDelay(attempts, options_.reconnect_delay, options_.max_reconnect_delay));
  }

  const WSClientOptions options_;

  mutable SharedMutex mu_;
  std::map<std::string, CommandHandler> handlers_ GUARDED_BY(mu_);

  // Taken before a run's own mutex when both are.
  mutable Mutex conn_mu_;
  // The latest run; kept once it has ended, so that ConnectionStatus tells how it ended.
  std::shared_ptr<Run> run_ GUARDED_BY(conn_mu_);
  bool running_ GUARDED_BY(conn_mu_) = false;       // run_ has not ended
  CancelFunc run_cancel_ GUARDED_BY(conn_mu_);      // ends run_'s context
  Task loop_ GUARDED_BY(conn_mu_);                  // run_'s dial loop
  std::vector<Task> retired_ GUARDED_BY(conn_mu_);  // loops of earlier runs, cancelled

  std::atomic<uint64_t> invocation_seq_{0};
};

}  // namespace

Duration ReconnectDelay(int attempts, Duration base, Duration max) {
  const int exponent = std::clamp(attempts - 1, 0, 16);
  Duration delay = base * (int64_t{1} << exponent);
  return std::min(delay, max);
}

std::shared_ptr<CommandChannel> NewWSClient(WSClientOptions options) {
  auto client = std::make_shared<WSClientImpl>(std::move(options));
  client->RegisterDefaultHandlers();
  return client;
}

}  // namespace tamblo::services
