/*
 * Runs a worker per configured path that pulls a camera's RTSP stream into an in-memory Stream,
 * and answers local RTSP readers from those Streams. The two sides meet in a table of handles: a
 * worker enters its handle once the camera plays and takes it out when the connection ends, and
 * the local server's handler looks paths up there. Events follow the same steps. One mutex
 * serialises whole Load and Close calls, a second guards the tables; workers need the second one
 * to finish, so it is released before a worker is stopped.
 */
#include "hub/streaming/supervisor.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "base/context.h"
#include "base/task.h"
#include "hub/logger/logger.h"
#include "platform/rtsp/server.h"
#include "platform/url/url.h"

namespace tamblo::streaming {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kTag = "stream_supervisor";
constexpr auto kDefaultReconnectInterval = std::chrono::seconds(5);
constexpr size_t kWriteQueueSize = 512;
constexpr size_t kUDPMaxPayloadSize = 1472;
// What a stream keeps of its video since the latest key frame, for live viewers to start at:
// two seconds of 1080p at 6 Mbit/s.
constexpr size_t kKeyFrameBytes = 1536 * 1024;

// Handles are shared, so a caller may still hold one after its connection ended: path, URL and the
// closed Stream stay reachable, while Recorder then returns nullptr.
class ManagedStreamHandle final : public StreamHandle {
 public:
  ManagedStreamHandle(std::string path, std::shared_ptr<Stream> stream, std::string url)
      : path_(std::move(path)), stream_(std::move(stream)), url_(std::move(url)) {}

  std::string LocalRTSPURL() const override { return url_; }
  std::string PathName() const override { return path_; }
  std::shared_ptr<SegmentRecorder> Recorder() const override { return recorder_; }
  std::shared_ptr<Stream> GetStream() const override { return stream_; }

  void SetRecorder(std::shared_ptr<SegmentRecorder> recorder) { recorder_ = std::move(recorder); }

  // Closes the recorder, then the Stream.
  void Close() {
    // The recorder was made with this Stream in its settings, so it is stopped while the Stream is
    // still open. It is null when the path does not record.
    if (recorder_) {
      recorder_->Close();
      recorder_.reset();
    }
    stream_->Close();
  }

 private:
  std::string path_;
  std::shared_ptr<Stream> stream_;
  std::string url_;
  std::shared_ptr<SegmentRecorder> recorder_;
};

class Supervisor;

// One path's worker: connects, plays, waits for the end, reconnects; until cancelled.
class ManagedStream {
 public:
  ManagedStream(Supervisor* supervisor, StreamConfig config)
      : supervisor_(supervisor), config_(std::move(config)) {}

  void Start();
  // Cancels the worker and waits until it has announced "removed" and ended.
  void Stop() { task_.Stop(); }
  const StreamConfig& config() const { return config_; }

 private:
  // What a successful Connect passes to Run: the handle to publish and later close, and the client
  // whose end Run waits for.
  struct Connection {
    std::shared_ptr<ManagedStreamHandle> handle;
    std::shared_ptr<rtsp::Client> client;
  };

  void Run(const Context& ctx);
  Result<Connection> Connect(const Context& ctx);
  // False when cancelled before the interval passed.
  bool Pause(const Context& ctx) const;

  // Not owned. It stays valid because the supervisor's destructor calls Close, which stops the
  // workers in its table before any member goes away.
  Supervisor* supervisor_;
  StreamConfig config_;
  Task task_;
};

// DESCRIBE and SETUP each look the path up afresh, so a reader whose camera drops out between the
// two gets a 404 for the second. PLAY is answered without a lookup.
class LocalRTSPHandler final : public rtsp::ServerHandler {
 public:
  explicit LocalRTSPHandler(Supervisor* supervisor) : supervisor_(supervisor) {}
  StreamAnswer OnDescribe(const rtsp::ServerRequest& req) override { return Lookup(req); }
  StreamAnswer OnSetup(const rtsp::ServerRequest& req) override { return Lookup(req); }
  rtsp::Response OnPlay(const rtsp::ServerRequest&) override { return rtsp::Response{}; }

 private:
  StreamAnswer Lookup(const rtsp::ServerRequest& req);
  Supervisor* supervisor_;
};

class Supervisor final : public StreamSupervisor {
 public:
  explicit Supervisor(StreamSupervisorOptions options)
      : options_(std::move(options)), handler_(this) {}
  ~Supervisor() override { Close(); }

  Status Open();

  // Workers go before the server: they call back into this object, and Lookup asks each Stream for
  // its RTSP side with this server. A second call finds an empty table and a null server_ and does
  // nothing.
  void Close() override {
    std::lock_guard load(load_mu_);
    StopWorkers();
    if (server_) {
      server_->Close();
      server_.reset();
    }
  }

  std::shared_ptr<StreamHandle> GetHandle(const std::string& path) const override {
    std::shared_lock lock(mu_);
    auto it = handles_.find(path);
    if (it == handles_.end()) return nullptr;
    // The copy keeps the handle alive for the caller even when its worker clears the table entry
    // right after the lock is released.
    return it->second;
  }

  void Load(const std::map<std::string, StreamConfig>& configs) override {
    // Whole calls run one at a time: a path never has two workers, and every worker started
    // here is in the table for the next Load or Close.
    std::lock_guard load(load_mu_);
    std::map<std::string, StreamConfig> wanted;
    for (const auto& [path, config] : configs) {
      StreamConfig copy = config;
      // The key replaces whatever name the caller filled in, and does so before the comparison
      // below; a differing name would otherwise make an unchanged path look changed and restart
      // it.
      copy.path_name = path;
      wanted.emplace(path, std::move(copy));
    }
    // Workers of removed or changed paths leave the table first and are stopped outside the
    // lock (a stop waits for the worker's connection to end).
    std::vector<std::unique_ptr<ManagedStream>> stale;
    {
      std::lock_guard lock(mu_);
      // Afterwards `wanted` holds just the paths that need a new worker. With a and b running and
      // a unchanged, b changed and c new, a is erased from `wanted`, b's old worker moves to
      // `stale`, and b and c remain to be started.
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto want = wanted.find(it->first);
        if (want != wanted.end() && want->second == it->second->config()) {
          wanted.erase(want);
          ++it;
        } else {
          stale.push_back(std::move(it->second));
          it = workers_.erase(it);
        }
      }
    }
    // Each Stop returns after the old worker has announced "removed", and all stops precede the
    // starts below, so a changed path's "removed" comes before its next "ready".
    for (auto& worker : stale) worker->Stop();
    std::lock_guard lock(mu_);
    for (auto& [path, config] : wanted) {
      auto worker = std::make_unique<ManagedStream>(this, std::move(config));
      // A worker that connects quickly waits in SetHandle until this lock is released, so its
      // handle appears after the worker table is complete.
      worker->Start();
      workers_[path] = std::move(worker);
    }
  }

  // The set compares the shared pointers, so subscribing the same queue twice still gives it one
  // copy of an event, and one unsubscribe removes it.
  void SubscribeEvents(const StreamEventQueue& queue) override {
    std::lock_guard lock(mu_);
    subscribers_.insert(queue);
  }
  // The exclusive lock waits for a PublishEvent that is still going through the set under its
  // shared lock; that is what makes this the last moment the queue can receive an event.
  void UnsubscribeEvents(const StreamEventQueue& queue) override {
    std::lock_guard lock(mu_);
    subscribers_.erase(queue);
  }

  std::string LocalBaseURL() const override { return local_base_url_; }

  // For the workers.
  std::string LocalRTSPURL(const std::string& path) const { return local_base_url_ + "/" + path; }
  // Lookup gets here only after finding a handle. Handles need a Load, so a request that arrives
  // before Open has stored server_ ends in a 404 without touching it.
  rtsp::Server& server() { return *server_; }
  const StreamSupervisorOptions& options() const { return options_; }

  void SetHandle(const std::string& path, std::shared_ptr<ManagedStreamHandle> handle) {
    std::lock_guard lock(mu_);
    handles_[path] = std::move(handle);
  }
  // Removes the path's handle only when it is this very handle: a late cleanup never removes a
  // newer connection's handle.
  void ClearHandle(const std::string& path, const ManagedStreamHandle* handle) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(path);
    if (it != handles_.end() && it->second.get() == handle) handles_.erase(it);
  }

  // Takes mu_ itself, so callers must not hold it. TrySend does not wait, so one full queue delays
  // neither the worker nor the other subscribers.
  void PublishEvent(const std::string& path, StreamEventOperation op) const {
    StreamEvent event{path, op};
    std::shared_lock lock(mu_);
    for (const auto& queue : subscribers_) {
      if (!queue->TrySend(event)) {
        logger::Warning(kTag, "Dropping stream event {} due to slow subscriber",
                        FormatStreamEvent(event));
      }
    }
  }

 private:
  // Takes the worker table, then stops each old worker outside the lock (a finishing worker
  // needs the lock to clear its handle and announce "removed").
  void StopWorkers() {
    std::map<std::string, std::unique_ptr<ManagedStream>> old;
    {
      std::lock_guard lock(mu_);
      old.swap(workers_);
    }
    for (auto& [path, worker] : old) worker->Stop();
  }

  StreamSupervisorOptions options_;
  // Declared before server_, which is given a pointer to it, so it is destroyed after the server.
  LocalRTSPHandler handler_;
  std::unique_ptr<rtsp::Server> server_;
  // Written once in Open, before NewStreamSupervisor gives the object out, and therefore read
  // without a lock.
  std::string local_base_url_;

  // Held for a whole Load or Close, waits for stopping workers included. Where both locks are
  // needed, this one is taken first.
  std::mutex load_mu_;
  // Guards workers_, handles_ and subscribers_. Holding it while stopping a worker would deadlock,
  // as the worker takes it in ClearHandle and PublishEvent.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<ManagedStream>> workers_;
  std::map<std::string, std::shared_ptr<ManagedStreamHandle>> handles_;
  std::set<StreamEventQueue> subscribers_;
};

Status Supervisor::Open() {
  // The listener is opened here, so that its failure has its own message, and handed to the
  // server through the listen hook; the port stays held from bind to listen.
  asio::io_context probe;
  tcp::acceptor listener(probe);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port; local_endpoint below reads back which one it was.
  // Each later step runs only while ec is clear, so the first error is the one reported.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = listener.local_endpoint(ec);
  if (ec) {
    return errors::Errorf("failed to allocate local RTSP listener: {}", errors::New(ec.message()));
  }
  std::string address = fmt::format("127.0.0.1:{}", local.port());

  // release gives up the descriptor without closing it, so it can move from this temporary
  // io_context to the server's own. The shared cell lets the hook and the failure path below agree
  // on who owns it: -1 means it has been taken.
  auto native = std::make_shared<tcp::acceptor::native_handle_type>(listener.release(ec));
  if (ec) {
    return errors::Errorf("failed to allocate local RTSP listener: {}", errors::New(ec.message()));
  }
  rtsp::ServerOptions opts;
  opts.rtsp_address = address;
  opts.handler = &handler_;
  opts.on_packets_dropped = [](const std::string& remote, uint64_t dropped) {
    logger::Warning(kTag, "Local RTSP reader {} is too slow, discarding {} packets", remote,
                    dropped);
  };
  opts.listen = [native, address](asio::io_context& io,
                                  const std::string& addr) -> Result<tcp::acceptor> {
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    // The first call for our address takes the descriptor and leaves -1 behind, so a repeated call
    // for the same address opens a listener of its own instead of using the descriptor twice.
    if (addr == address && *native >= 0) {
      acceptor.assign(tcp::v4(), std::exchange(*native, -1), ec);
    } else {
      // Any other address gets a listener of its own.
      auto parsed = platform::url::Parse("rtsp://" + addr);
      if (!parsed) return parsed.error();
      tcp::endpoint ep(asio::ip::make_address(parsed->Hostname(), ec),
                       static_cast<uint16_t>(std::atoi(parsed->Port().c_str())));
      if (!ec) acceptor.open(ep.protocol(), ec);
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(ep, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) return errors::New(ec.message());
    return acceptor;
  };
  auto server = rtsp::Server::Start(std::move(opts));
  if (!server) {
    // If the start failed before the hook ran, the descriptor is still ours to close; once the
    // hook has taken it, the cell holds -1 and the acceptor owns it.
    if (*native >= 0) ::close(std::exchange(*native, -1));
    return errors::Errorf("failed to start local RTSP server: {}", server.error());
  }
  server_ = std::move(*server);
  local_base_url_ = "rtsp://" + address;
  logger::Info(kTag, "Local RTSP server listening on {}", local_base_url_);
  return OkStatus();
}

rtsp::ServerHandler::StreamAnswer LocalRTSPHandler::Lookup(const rtsp::ServerRequest& req) {
  std::string_view path = req.path;
  // The handle table is keyed without a leading slash: a request for "/cam/main" looks up
  // "cam/main".
  if (path.starts_with('/')) path.remove_prefix(1);
  auto handle = supervisor_->GetHandle(std::string(path));
  StreamAnswer answer;
  if (!handle) {
    answer.response.status_code = 404;
    return answer;
  }
  answer.stream = handle->GetStream()->RTSPStream(supervisor_->server());
  return answer;
}

// The task keeps `this`, so the object must not move while it runs. The supervisor holds it by
// unique_ptr, and moving that between its containers leaves the address unchanged.
void ManagedStream::Start() {
  task_ =
      Task::Start("stream-worker", Context::Background(), [this](const Context& ctx) { Run(ctx); });
}

bool ManagedStream::Pause(const Context& ctx) const {
  auto interval = config_.reconnect_interval;
  // Without the default, a zero interval would retry an unreachable camera in a tight loop.
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultReconnectInterval;
  return !ctx.WaitFor(interval);
}

// Each way out of the loop leads to one final "removed". A path that never connected announces
// nothing else, and one cancelled while playing goes from "ready" straight to "removed" with no
// "not_ready" between.
void ManagedStream::Run(const Context& ctx) {
  const std::string& path = config_.path_name;
  while (true) {
    auto conn = Connect(ctx);
    if (!conn) {
      // Cancellation closes the client and so makes Connect fail; that is not reported as a
      // connection problem.
      if (ctx.Done()) break;
      logger::Warning(kTag, "Failed to connect stream {}: {}", path, conn.error());
      if (!Pause(ctx)) break;
      continue;
    }

    // The handle is entered before the event, so a subscriber reacting to "ready" can already look
    // it up.
    supervisor_->SetHandle(path, conn->handle);
    supervisor_->PublishEvent(path, StreamEventOperation::kReady);

    // The worker waits for the connection's end itself; cancellation closes the client, which
    // ends the wait. Unregistering the callback waits for a Close it is running, so the client's
    // network thread has stopped before the handle closes below.
    auto client = conn->client;
    std::optional<Error> closing;
    {
      auto interrupt = ctx.OnDone([client] { client->Close(); });
      closing = client->Wait();
    }
    // Needed when the connection ended by itself, as the cancel callback has then not closed the
    // client.
    client->Close();

    // The handle leaves the table before it closes, so new readers get a 404 rather than a closing
    // Stream, and before "not_ready", so a subscriber no longer finds it.
    supervisor_->ClearHandle(path, conn->handle.get());
    conn->handle->Close();

    if (ctx.Done()) break;
    logger::Warning(kTag, "Stream {} became unavailable: {}", path,
                    closing ? closing->message() : std::string("terminated"));
    supervisor_->PublishEvent(path, StreamEventOperation::kNotReady);
    if (!Pause(ctx)) break;
  }
  supervisor_->PublishEvent(path, StreamEventOperation::kRemoved);
}

// Does one attempt, without retrying. Every failure after the client has started closes it again,
// and once the handle exists that is closed too, which also stops a recorder already made.
Result<ManagedStream::Connection> ManagedStream::Connect(const Context& ctx) {
  const platform::url::URL& source = config_.source;
  auto started = rtsp::Client::Start(source.scheme, source.host, supervisor_->options().client);
  if (!started) return started.error();
  std::shared_ptr<rtsp::Client> client = std::move(*started);
  // Cancellation interrupts a request in progress.
  auto interrupt = ctx.OnDone([client] { client->Close(); });

  auto desc = client->Describe(source);
  if (!desc) {
    client->Close();
    return desc.error();
  }

  auto stream = std::make_shared<Stream>();
  stream->write_queue_size = kWriteQueueSize;
  stream->udp_max_payload_size = kUDPMaxPayloadSize;
  stream->key_frame_bytes = kKeyFrameBytes;
  stream->desc = *desc;
  // The camera already delivers RTP packets, so the Stream is not asked to generate them. These
  // fields are set before Initialize runs.
  stream->generate_rtp_packets = false;
  if (auto st = stream->Initialize(); !st) {
    client->Close();
    return st.error();
  }

  Connection conn;
  conn.client = client;
  conn.handle = std::make_shared<ManagedStreamHandle>(config_.path_name, stream,
                                                      supervisor_->LocalRTSPURL(config_.path_name));
  // The recorder is in place before Play starts the packets. A missing factory costs the
  // recording, not the stream.
  if (config_.record) {
    const auto& factory = supervisor_->options().new_recorder;
    if (factory) {
      conn.handle->SetRecorder(factory(SegmentRecorderSettings{
          .path_format = config_.record_path,
          .format = config_.record_format,
          .part_duration = config_.part_duration,
          .segment_duration = config_.segment_duration,
          .path_name = config_.path_name,
          .stream = stream,
      }));
    } else {
      logger::Warning(kTag, "Stream {} asks for recording, but no segment recorder is available",
                      config_.path_name);
    }
  }

  for (const auto& media : desc->medias) {
    if (auto res = client->Setup(desc->base_url, media.get()); !res) {
      conn.handle->Close();
      client->Close();
      return res.error();
    }
  }
  // Bound before Play, because packets may arrive as soon as the camera accepts it.
  BindRTSPSource(*client, desc->medias, *stream);
  if (auto res = client->Play(); !res) {
    conn.handle->Close();
    client->Close();
    return res.error();
  }
  return conn;
}

}  // namespace

std::string_view OperationText(StreamEventOperation op) {
  switch (op) {
    case StreamEventOperation::kReady:
      return "ready";
    case StreamEventOperation::kNotReady:
      return "not_ready";
    case StreamEventOperation::kRemoved:
      return "removed";
  }
  // Reached only with a value that is none of the enumerators.
  return "";
}

std::string FormatStreamEvent(const StreamEvent& event) {
  return fmt::format("{{PathName:{} Operation:{}}}", event.path_name,
                     OperationText(event.operation));
}

Result<std::unique_ptr<StreamSupervisor>> NewStreamSupervisor(StreamSupervisorOptions options) {
  auto supervisor = std::make_unique<Supervisor>(std::move(options));
  // On failure the macro returns the error and the supervisor is destroyed; its Close then finds
  // no workers and no server.
  TAMBLO_RETURN_IF_ERROR(supervisor->Open());
  return std::unique_ptr<StreamSupervisor>(std::move(supervisor));
}

}  // namespace tamblo::streaming
