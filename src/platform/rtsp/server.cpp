// The loopback RTSP server: one network thread (an io_context run by a jthread), one
// Connection per accepted socket, and ServerStreams that fan RTP packets out to the
// connections playing them.
//
// Write path: WritePacketRTP marshals a packet once into a shared buffer, behind the 4-byte
// interleaved header of its first reader's channel, and keeps it with the stream until the end of
// its picture (an RTP marker of a video media, every packet of another media), until half a
// connection's queue (at most kMaxBatchFrames) waits, or at the latest kFlushDelay after the
// picture's first packet: the writer sets the stream's timer descriptor then, which wakes nobody,
// and disarms it when the picture goes out before, so that a picture whose marker comes in time
// wakes the network thread once, to write it. The picture's packets then go onto the bounded queue
// of every connection playing the media, under one lock per connection (a reader on another channel
// gets a header of its own in each frame), and the connections with no write in flight are kicked
// together, so that the network thread wakes once per picture, not once per packet per reader. The
// first kick of a batch posts one handler to the network thread, which writes each kicked
// connection's queue in gather writes of up to IOV_MAX buffers (a whole picture in one system call)
// on the non-blocking socket, and waits for the socket to take more only when it is full. A
// connection keeps at most one write in flight; its completion takes whatever piled up meanwhile in
// one gather write. No lock is held across I/O.
#include "platform/rtsp/server.h"

#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/random.h"
#include "base/task.h"
#include "base/text.h"
#include "platform/rtsp/internal.h"
#include "platform/rtsp/server_internal.h"
#include "platform/url/url.h"

namespace tamblo::platform::rtsp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kServerName = "tamblo";
constexpr std::string_view kPublic =
    "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER";
// Frames taken into one gather write: each takes one buffer, or two when it needs a header of
// its own, so that a batch is at most IOV_MAX buffers.
constexpr size_t kMaxBatchFrames = IOV_MAX / 2;
// Queue slots beyond write_queue_size kept for responses, which are never dropped. A peer
// that has this many responses unread is closed.
constexpr size_t kControlSlots = 32;
constexpr size_t kReadBufferSize = 4096;
// RTCP sender reports go out a second after PLAY, then at this interval.
constexpr std::chrono::seconds kSenderReportInterval{5};
// A session starts receiving an H.264/H.265 media at its first random-access picture, so that
// its decoder is not fed pictures whose references it never got; a stream without one for this
// long is passed on anyway.
constexpr std::chrono::seconds kKeyFrameWait{10};
// The longest a packet of a picture waits for the rest of its picture before it is written.
constexpr std::chrono::milliseconds kFlushDelay{5};
// The size of the interleaved header ("$", channel, 16-bit length).
constexpr size_t kInterleavedHeaderSize = 4;

std::atomic<uint64_t> stream_wakes{0};
void CountStreamWake() { stream_wakes.fetch_add(1, std::memory_order_relaxed); }

// Bytes shared by every connection they are queued on: one allocation per packet.
struct SharedBytes {
  std::shared_ptr<uint8_t[]> data;
  size_t size = 0;
};

SharedBytes CopyShared(std::span<const uint8_t> bytes) {
  SharedBytes b{std::make_shared_for_overwrite<uint8_t[]>(bytes.size()), bytes.size()};
  std::copy(bytes.begin(), bytes.end(), b.data.get());
  return b;
}

class Core;
class Connection;
class ServerStreamImpl;

// The RTP packet bytes behind their interleaved header on channel, in one buffer of MarshalSize
// + 4 bytes; size is MarshalSize. Fails on the same out-of-range fields as RtpPacket::Marshal,
// and on packets too large for a frame.
Result<SharedBytes> MarshalShared(const RtpPacket& pkt, uint8_t channel) {
  if (pkt.payload_type > 127) {
    return errors::Errorf("RTP payload type {} out of range", pkt.payload_type);
  }
  if (pkt.csrcs.size() > 15) return errors::Errorf("{} CSRCs, at most 15", pkt.csrcs.size());
  if (pkt.extension &&
      (pkt.extension->data.size() % 4 != 0 || pkt.extension->data.size() > 4 * 0xffff)) {
    return errors::New("RTP header extension length not a multiple of 4");
  }
  size_t size = pkt.MarshalSize();
  if (size > 0xffff) return errors::Errorf("RTP packet of {} bytes too large to interleave", size);
  SharedBytes buf{std::make_shared_for_overwrite<uint8_t[]>(kInterleavedHeaderSize + size), size};
  uint8_t* p = buf.data.get();
  *p++ = '$';
  *p++ = channel;
  auto put16 = [&p](uint16_t v) {
    *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v);
  };
  put16(static_cast<uint16_t>(size));
  auto put32 = [&p](uint32_t v) {
    *p++ = static_cast<uint8_t>(v >> 24);
    *p++ = static_cast<uint8_t>(v >> 16);
    *p++ = static_cast<uint8_t>(v >> 8);
    *p++ = static_cast<uint8_t>(v);
  };
  *p++ = static_cast<uint8_t>((2 << 6) | (pkt.padding_size ? 0x20 : 0) |
                              (pkt.extension ? 0x10 : 0) | pkt.csrcs.size());
  *p++ = static_cast<uint8_t>((pkt.marker ? 0x80 : 0) | pkt.payload_type);
  put16(pkt.sequence_number);
  put32(pkt.timestamp);
  put32(pkt.ssrc);
  for (uint32_t c : pkt.csrcs) put32(c);
  if (pkt.extension) {
    put16(pkt.extension->profile);
    put16(static_cast<uint16_t>(pkt.extension->data.size() / 4));
    p = std::copy(pkt.extension->data.begin(), pkt.extension->data.end(), p);
  }
  p = std::copy(pkt.payload.begin(), pkt.payload.end(), p);
  if (pkt.padding_size) {
    p = std::fill_n(p, pkt.padding_size - 1, uint8_t{0});
    *p++ = pkt.padding_size;
  }
  return buf;
}

// One queued piece of output: an RTP packet (shared, with its interleaved header) or a
// response text.
struct OutFrame {
  SharedBytes data;
  std::array<uint8_t, kInterleavedHeaderSize> header{};
  bool interleaved = false;
  bool rtp = false;  // counted against the connection's write_queue_size
  // The header in data (before its size bytes) is the one of this frame: header is unused.
  bool prefixed = false;
};

// A fixed ring of frames; never allocates after construction.
class FrameRing {
 public:
  explicit FrameRing(size_t capacity) : slots_(capacity) {}
  size_t size() const { return count_; }
  bool full() const { return count_ == slots_.size(); }
  void Push(OutFrame f) { PushSlot() = std::move(f); }
  // The slot of a new frame at the back, left as its last frame there left it.
  OutFrame& PushSlot() {
    OutFrame& slot = slots_[(head_ + count_) % slots_.size()];
    ++count_;
    return slot;
  }
  OutFrame Pop() {
    OutFrame f = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return f;
  }
  void Clear() {
    while (count_ > 0) Pop();
  }

 private:
  std::vector<OutFrame> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// A "host:port" text as an endpoint.
Result<tcp::endpoint> ParseEndpoint(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return errors::Errorf("address {}: missing port", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = internal::ParseUint(std::string_view(address).substr(colon + 1), 65535);
  if (!port) return errors::Errorf("address {}: invalid port", address);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return errors::Errorf("address {}: {}", address, ec.message());
  return tcp::endpoint(ip, static_cast<uint16_t>(*port));
}

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The state shared by the server, its connections and its streams.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(ServerOptions options)
      : options_(std::move(options)), work_(asio::make_work_guard(io_)), acceptor_(io_) {}

  asio::io_context& io() { return io_; }
  const ServerOptions& options() const { return options_; }
  tcp::acceptor& acceptor() { return acceptor_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Called by writers: each of conns has frames queued and no write in flight.
  void Kick(std::span<const std::shared_ptr<Connection>> conns);
  void StartAccept();
  void Add(const std::shared_ptr<Connection>& conn);
  void Remove(const Connection* conn);
  // Keeps stream to stop its wait for its flush timer on Shutdown.
  void AddStream(const std::shared_ptr<ServerStreamImpl>& stream);
  // On the network thread: closes the listener and every connection.
  void Shutdown();
  void ReleaseWork() { work_.reset(); }

 private:
  void RunKicks();

  ServerOptions options_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::atomic<bool> closed_{false};

  std::mutex conns_mu_;
  std::set<std::shared_ptr<Connection>> conns_;
  std::vector<std::weak_ptr<ServerStreamImpl>> streams_;  // guarded by conns_mu_

  std::mutex kick_mu_;
  std::vector<std::shared_ptr<Connection>> kicks_;
  bool kick_posted_ = false;
  std::vector<std::shared_ptr<Connection>> running_kicks_;  // network thread only
};

struct Track {
  size_t index = 0;
  uint8_t channel = 0;  // RTP; RTCP on channel + 1
};

// A session: the stream it set up and its tracks.
struct Session {
  std::string id;
  std::shared_ptr<ServerStreamImpl> stream;
  std::vector<Track> tracks;
  bool playing = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core* core, tcp::socket socket)
      : core_(core),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        queue_(core->options().write_queue_size + kControlSlots),
        parser_() {
    batch_.reserve(kMaxBatchFrames);
    buffers_.reserve(2 * kMaxBatchFrames);
    iovecs_.reserve(IOV_MAX);
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_address_ = EndpointText(ep);
    socket_.set_option(tcp::no_delay(true), ec);
    // Writes are our own sendmsg calls (WriteSome); reads stay asio's.
    socket_.non_blocking(true, ec);
  }

  void Start() {
    last_read_ = SteadyClock::now();
    Read();
    ArmTimer();
  }

  // From any thread: queues a run of RTP packets of one media under one lock, each behind
  // its interleaved header on some channel (MarshalShared). Returns the bytes queued; a
  // packet that finds the queue full (or the connection closed) is dropped. needs_kick is set
  // when the caller must kick the connection.
  uint64_t EnqueueRtp(std::span<const SharedBytes> run, uint8_t channel, bool& needs_kick) {
    needs_kick = false;
    uint64_t queued = 0;
    std::lock_guard lock(mu_);
    if (closed_flag_) return 0;
    const size_t limit = core_->options().write_queue_size;
    for (const SharedBytes& data : run) {
      if (rtp_queued_ >= limit) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      OutFrame& f = queue_.PushSlot();
      f.data = data;
      f.interleaved = true;
      f.rtp = true;
      f.prefixed = data.data[1] == channel;
      if (!f.prefixed) f.header = {data.data[0], channel, data.data[2], data.data[3]};
      ++rtp_queued_;
      queued += data.size;
    }
    if (queued > 0 && !writing_) {
      writing_ = true;
      needs_kick = true;
    }
    return queued;
  }

  // Network thread: starts a write when frames are queued and none is in flight.
  void StartWrite() {
    std::unique_lock lock(mu_);
    if (closed_flag_) return;
    if (write_in_flight_) return;
    if (queue_.size() == 0) {
      writing_ = false;
      if (close_after_flush_) {
        lock.unlock();
        Close();
      }
      return;
    }
    writing_ = true;
    write_in_flight_ = true;
    batch_.clear();
    buffers_.clear();
    while (queue_.size() > 0 && batch_.size() < kMaxBatchFrames) {
      OutFrame f = queue_.Pop();
      if (f.rtp) --rtp_queued_;
      batch_.push_back(std::move(f));
    }
    lock.unlock();
    for (const OutFrame& f : batch_) {
      if (f.prefixed) {
        buffers_.emplace_back(f.data.data.get(), kInterleavedHeaderSize + f.data.size);
        continue;
      }
      const uint8_t* bytes = f.data.data.get();
      if (f.interleaved) {
        buffers_.emplace_back(f.header.data(), f.header.size());
        bytes += f.rtp ? kInterleavedHeaderSize : 0;
      }
      buffers_.emplace_back(bytes, f.data.size);
    }
    write_started_ = SteadyClock::now();
    unwritten_ = 0;
    WriteSome();
  }

  // Network thread: writes what is left of buffers_ from unwritten_ on, in sendmsg calls of
  // up to IOV_MAX buffers (asio's own writes gather at most 64), and waits for the socket to
  // take more when it is full.
  void WriteSome() {
    for (;;) {
      size_t count = std::min<size_t>(buffers_.size() - unwritten_, IOV_MAX);
      iovecs_.resize(count);
      for (size_t k = 0; k < count; ++k) {
        const asio::const_buffer& b = buffers_[unwritten_ + k];
        iovecs_[k] = iovec{const_cast<void*>(b.data()), b.size()};
      }
      msghdr msg{};
      msg.msg_iov = iovecs_.data();
      msg.msg_iovlen = count;
      ssize_t sent = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          socket_.async_wait(tcp::socket::wait_write,
                             [self = shared_from_this()](boost::system::error_code ec) {
                               if (ec) {
                                 self->OnWritten(ec);
                                 return;
                               }
                               self->WriteSome();
                             });
          return;
        }
        OnWritten(boost::system::error_code(errno, boost::system::system_category()));
        return;
      }
      auto n = static_cast<size_t>(sent);
      while (unwritten_ < buffers_.size() && n >= buffers_[unwritten_].size()) {
        n -= buffers_[unwritten_++].size();
      }
      if (unwritten_ == buffers_.size()) {
        // Written in full. With nothing more queued the connection is idle at once; else the
        // next batch goes out from the network loop, not from here, so that a connection fed
        // as fast as it drains does not keep the loop to itself.
        bool idle;
        {
          std::lock_guard lock(mu_);
          idle = queue_.size() == 0;
          if (idle) write_in_flight_ = writing_ = false;
        }
        if (!idle) {
          asio::post(socket_.get_executor(),
                     [self = shared_from_this()] { self->OnWritten(boost::system::error_code()); });
          return;
        }
        batch_.clear();
        if (close_after_flush_) Close();
        return;
      }
      buffers_[unwritten_] += n;
    }
  }

  // Network thread. Idempotent.
  void Close();

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_flag_;
  }

  // Network thread: the stream this connection plays was closed.
  void OnStreamClosed() { Close(); }

 private:
  void OnWritten(boost::system::error_code ec) {
    {
      std::lock_guard lock(mu_);
      write_in_flight_ = false;
    }
    batch_.clear();
    if (ec) {
      Close();
      return;
    }
    StartWrite();
  }

  // Queues a response; responses are never dropped.
  void SendResponse(Response& res, std::optional<uint32_t> cseq) {
    QueueControl(ResponseFrame(res, cseq));
  }

  // The frame of a response with CSeq and Server set.
  static OutFrame ResponseFrame(Response& res, std::optional<uint32_t> cseq) {
    if (cseq) res.headers.Set("CSeq", std::to_string(*cseq));
    res.headers.Set("Server", std::string(kServerName));
    auto text = res.Serialize();
    if (!text) {
      // A handler's header with a forbidden character: answer without its headers.
      Response fallback;
      fallback.status_code = 500;
      if (cseq) fallback.headers.Set("CSeq", std::to_string(*cseq));
      fallback.headers.Set("Server", std::string(kServerName));
      text = fallback.Serialize().value_or("RTSP/1.0 500 Internal Server Error\r\n\r\n");
    }
    return OutFrame{
        CopyShared({reinterpret_cast<const uint8_t*>(text->data()), text->size()}), {}, false};
  }

 public:
  enum class PushResult { kQueued, kStartWrite, kOverflow, kClosed };

  // From any thread: puts a response or an RTCP packet of ours on the queue. The caller
  // finishes with Finish on the network thread.
  PushResult PushControl(OutFrame f) {
    std::lock_guard lock(mu_);
    if (closed_flag_) return PushResult::kClosed;
    if (queue_.full()) return PushResult::kOverflow;
    queue_.Push(std::move(f));
    if (writing_) return PushResult::kQueued;
    writing_ = true;
    return PushResult::kStartWrite;
  }

  // Network thread: a peer that lets more than kControlSlots of our own frames pile up
  // unread is closed.
  void Finish(PushResult r) {
    if (r == PushResult::kOverflow) {
      Close();
    } else if (r == PushResult::kStartWrite) {
      StartWrite();
    }
  }

 private:
  void QueueControl(OutFrame f) { Finish(PushControl(std::move(f))); }

  // Network thread: a sender report per track of the playing session, on its RTCP channel.
  void SendSenderReports();

  void SendStatus(int code, std::optional<uint32_t> cseq) {
    Response res;
    res.status_code = code;
    SendResponse(res, cseq);
  }

  void Read() {
    socket_.async_read_some(asio::buffer(read_buf_),
                            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(boost::system::error_code ec, size_t n) {
    if (ec || closed()) {
      Close();
      return;
    }
    last_read_ = SteadyClock::now();
    parser_.Feed(std::string_view(read_buf_.data(), n));
    for (;;) {
      auto msg = parser_.Next();
      if (!msg) {
        // Malformed input: answer 400 and drop the connection once the answer is out.
        EndSession();
        SendStatus(400, std::nullopt);
        close_after_flush_ = true;
        StartWriteOrClose();
        return;
      }
      if (!msg->has_value()) break;
      if (auto* req = std::get_if<Request>(&**msg)) {
        HandleRequest(*req);
        if (close_after_flush_) {
          StartWriteOrClose();
          return;
        }
      }
      // Interleaved frames (RTCP receiver reports) and stray responses only keep the
      // connection alive.
      if (closed()) return;
    }
    Read();
  }

  void StartWriteOrClose() {
    bool idle;
    {
      std::lock_guard lock(mu_);
      idle = !writing_;
    }
    if (idle) Close();
  }

  void ArmTimer() {
    const auto& o = core_->options();
    auto tick =
        std::min({std::chrono::duration_cast<std::chrono::milliseconds>(o.read_timeout),
                  std::chrono::duration_cast<std::chrono::milliseconds>(o.write_timeout),
                  std::chrono::duration_cast<std::chrono::milliseconds>(o.session_timeout)}) /
        4;
    tick = std::clamp(tick, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    timer_.expires_after(tick);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed()) return;
      if (self->TimedOut()) {
        self->Close();
        return;
      }
      self->ReportDrops();
      if (self->session_ && self->session_->playing &&
          SteadyClock::now() >= self->next_sender_report_) {
        self->SendSenderReports();
        self->next_sender_report_ = SteadyClock::now() + kSenderReportInterval;
      }
      self->ArmTimer();
    });
  }

  void ReportDrops() {
    const auto& report = core_->options().on_packets_dropped;
    if (!report) return;
    uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    auto now = SteadyClock::now();
    if (dropped == drops_reported_ || now < next_drop_report_) return;
    report(remote_address_, dropped - drops_reported_);
    drops_reported_ = dropped;
    next_drop_report_ = now + std::chrono::seconds(1);
  }

  bool TimedOut() {
    const auto& o = core_->options();
    auto now = SteadyClock::now();
    bool in_flight;
    {
      std::lock_guard lock(mu_);
      in_flight = write_in_flight_;
    }
    if (in_flight && now - write_started_ > o.write_timeout) return true;
    bool playing = session_ && session_->playing;
    auto limit = playing ? std::chrono::duration_cast<SteadyClock::duration>(o.session_timeout)
                         : std::chrono::duration_cast<SteadyClock::duration>(o.read_timeout);
    return now - last_read_ > limit;
  }

  ServerRequest MakeRequest(const Request& req, std::string path, std::string query) const {
    ServerRequest r;
    r.request = &req;
    r.path = std::move(path);
    r.query = std::move(query);
    r.remote_address = remote_address_;
    return r;
  }

  void HandleRequest(const Request& req);
  void HandleDescribe(const Request& req, uint32_t cseq);
  void HandleSetup(const Request& req, uint32_t cseq);
  void HandlePlay(const Request& req, uint32_t cseq);
  void HandleTeardown(const Request& req, uint32_t cseq);
  // The session the request names. Sends the error answer and returns false when it names
  // one this connection does not hold (or, with required, names none).
  bool CheckSession(const Request& req, uint32_t cseq, bool required);
  void EndSession();

  Core* core_;  // outlives every connection that can still run handlers
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string remote_address_;

  // Guarded by mu_: the output queue and the write state, shared with writer threads.
  mutable std::mutex mu_;
  FrameRing queue_;
  size_t rtp_queued_ = 0;
  bool writing_ = false;  // a write is in flight or a kick is pending
  bool write_in_flight_ = false;
  bool closed_flag_ = false;
  std::atomic<uint64_t> dropped_{0};

  // Network thread only.
  std::vector<OutFrame> batch_;
  std::vector<asio::const_buffer> buffers_;
  std::vector<iovec> iovecs_;  // the part of buffers_ handed to one sendmsg
  size_t unwritten_ = 0;       // the first buffer of buffers_ not yet written in full
  SteadyClock::time_point write_started_;
  SteadyClock::time_point last_read_;
  std::array<char, kReadBufferSize> read_buf_{};
  StreamParser parser_;
  bool close_after_flush_ = false;
  SteadyClock::time_point next_sender_report_;
  uint64_t drops_reported_ = 0;
  SteadyClock::time_point next_drop_report_;
  std::optional<Session> session_;
};

class ServerStreamImpl final : public ServerStream,
                               public std::enable_shared_from_this<ServerStreamImpl> {
 public:
  ServerStreamImpl(std::shared_ptr<Core> core, Description desc)
      : core_(std::move(core)),
        desc_(std::move(desc)),
        flush_wait_(core_->io()),
        readers_(desc_.medias.size()),
        clocks_(desc_.medias.size()),
        waiting_(desc_.medias.size()),
        kick_frames_(
            std::clamp<size_t>(core_->options().write_queue_size / 2, 1, kMaxBatchFrames)) {
    for (const auto& m : desc_.medias) {
      medias_.push_back(m.get());
      video_.push_back(m->type == "video");
    }
    flush_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (flush_fd_ >= 0) {
      boost::system::error_code ec;
      flush_wait_.assign(flush_fd_, ec);
      if (ec) {
        ::close(flush_fd_);
        flush_fd_ = -1;
      }
    }
  }
  // What waits for the end of its picture is written now.
  ~ServerStreamImpl() override {
    std::lock_guard lock(mu_);
    FlushLocked();
  }

  Status WritePacketRTP(const Media* media, const RtpPacket& pkt,
                        std::chrono::system_clock::time_point ntp) override {
    size_t index = 0;
    while (index < medias_.size() && medias_[index] != media) ++index;
    if (index == medias_.size()) return errors::New("media not in the stream's description");
    std::lock_guard lock(mu_);
    if (closed_) return OkStatus();
    MediaClock& clock = clocks_[index];
    clock.have = true;
    clock.ssrc = pkt.ssrc;
    clock.rtp_time = pkt.timestamp;
    clock.ntp = ntp;
    ++clock.packets;
    clock.octets += static_cast<uint32_t>(pkt.payload.size());
    auto& readers = readers_[index];
    if (readers.empty()) return OkStatus();
    TAMBLO_ASSIGN_OR_RETURN(SharedBytes data, MarshalShared(pkt, readers.front().channel));
    bool random_access = false;
    if (waiting_[index] > 0) {
      const format::Format* f = media->FindFormat(pkt.payload_type);
      random_access =
          internal::StartsRandomAccess(f ? f->codec() : format::Codec::kGeneric, pkt.payload);
    }
    if (!pending_.empty() && pending_media_ != index) FlushLocked();
    pending_media_ = index;
    pending_.push_back(std::move(data));
    pending_random_access_.push_back(random_access);
    // A video picture's packets go out together, after its last one (the marker), or once
    // they would fill half a reader's queue.
    // Without a flush timer (out of descriptors) every packet goes out at once.
    if (!video_[index] || pkt.marker || pending_.size() >= kick_frames_ || flush_fd_ < 0) {
      FlushLocked();
    } else if (!flush_armed_) {
      // The rest of the picture may not come: what waits is written after kFlushDelay anyway.
      // Setting the timer wakes nobody; a picture that ends in time disarms it unexpired.
      flush_armed_ = true;
      pending_since_ = SteadyClock::now();
      SetFlushTimer(kFlushDelay);
    }
    return OkStatus();
  }

  uint64_t BytesSent() const override { return bytes_sent_.load(std::memory_order_relaxed); }

  void Close() override {
    std::vector<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      FlushLocked();
      for (auto& media_readers : readers_) {
        for (auto& r : media_readers) conns.push_back(r.conn);
        media_readers.clear();
      }
    }
    std::sort(conns.begin(), conns.end());
    conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
    for (auto& c : conns) {
      asio::post(core_->io(), [c] { c->OnStreamClosed(); });
    }
  }

  const Description& desc() const override { return desc_; }

  Core* core() const { return core_.get(); }

  // Makes conn a reader of the given tracks after queueing its answer on it. False (and no
  // answer queued) when the stream is closed.
  bool AddReader(const std::shared_ptr<Connection>& conn, const std::vector<Track>& tracks,
                 OutFrame answer, Connection::PushResult& pushed) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // What waits came before this reader: it is not its.
    FlushLocked();
    pushed = conn->PushControl(std::move(answer));
    for (const Track& t : tracks) {
      Reader r{conn, t.channel, std::nullopt};
      for (const auto& f : medias_[t.index]->formats) {
        if (f->codec() == format::Codec::kH264 || f->codec() == format::Codec::kH265) {
          r.wait_key_until = SteadyClock::now() + kKeyFrameWait;
        }
      }
      if (r.wait_key_until) ++waiting_[t.index];
      readers_[t.index].push_back(std::move(r));
    }
    return true;
  }

  // Hands the packets that wait for the end of their picture to every reader of their media,
  // one run per reader under one lock, and kicks the connections that have no write going.
  void FlushLocked() {
    if (pending_.empty()) return;
    if (flush_armed_) {
      flush_armed_ = false;
      SetFlushTimer({});
    }
    std::span<const SharedBytes> run(pending_);
    std::optional<SteadyClock::time_point> now;
    uint64_t handed = 0;
    for (Reader& r : readers_[pending_media_]) {
      std::span<const SharedBytes> from = run;
      if (r.wait_key_until) {
        // A session starts at a random-access packet, or at any once it has waited long enough.
        if (!now) now = SteadyClock::now();
        size_t first = 0;
        if (*now < *r.wait_key_until) {
          while (first < run.size() && !pending_random_access_[first]) ++first;
        }
        if (first == run.size()) continue;
        r.wait_key_until.reset();
        --waiting_[pending_media_];
        from = run.subspan(first);
      }
      bool kick = false;
      handed += r.conn->EnqueueRtp(from, r.channel, kick);
      if (kick) kicks_.push_back(r.conn);
    }
    pending_.clear();
    pending_random_access_.clear();
    if (handed) bytes_sent_.fetch_add(handed, std::memory_order_relaxed);
    if (kicks_.empty()) return;
    core_->Kick(kicks_);
    kicks_.clear();
  }

  void RemoveReader(const Connection* conn) {
    std::lock_guard lock(mu_);
    // What came while the reader was one goes out to it first.
    FlushLocked();
    for (size_t i = 0; i < readers_.size(); ++i) {
      std::erase_if(readers_[i], [this, i, conn](const Reader& r) {
        if (r.conn.get() != conn) return false;
        if (r.wait_key_until) --waiting_[i];
        return true;
      });
    }
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // A sender report of a media from its latest packet, or nullopt before any.
  std::optional<SenderReport> Report(size_t index) const {
    std::lock_guard lock(mu_);
    const MediaClock& c = clocks_[index];
    if (!c.have) return std::nullopt;
    SenderReport sr;
    sr.ssrc = c.ssrc;
    sr.ntp_time = ToNtp(c.ntp);
    sr.rtp_time = c.rtp_time;
    sr.packet_count = c.packets;
    sr.octet_count = c.octets;
    return sr;
  }

 private:
  // What sender reports of a media say: the source and the time pair of its latest packet.
  struct MediaClock {
    bool have = false;
    uint32_t ssrc = 0;
    uint32_t rtp_time = 0;
    std::chrono::system_clock::time_point ntp;
    uint32_t packets = 0;
    uint32_t octets = 0;
  };
  // Sets the flush timer to expire after delay, or disarms it for a zero delay. Called under
  // mu_: the timer's descriptor is set from writer threads without waking the network thread.
  void SetFlushTimer(std::chrono::nanoseconds delay) {
    if (flush_fd_ < 0) return;
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(delay.count() / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(delay.count() % 1000000000);
    ::timerfd_settime(flush_fd_, 0, &spec, nullptr);
  }

 public:
  // Network thread: waits for the flush timer to expire, then writes what has waited
  // kFlushDelay for the end of its picture, and waits again.
  void WaitFlushTimer() {
    if (flush_fd_ < 0 || core_->closed()) return;
    flush_wait_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [weak = weak_from_this()](boost::system::error_code ec) {
                             if (ec) return;
                             auto self = weak.lock();
                             if (!self) return;
                             CountStreamWake();
                             self->OnFlushTimer();
                           });
  }

  // Network thread: ends the wait, so that the network loop can finish.
  void StopFlushWait() {
    boost::system::error_code ec;
    flush_wait_.cancel(ec);
  }

 private:
  void OnFlushTimer() {
    uint64_t expiries;
    // Nothing to read when the timer was set again since it expired.
    [[maybe_unused]] ssize_t n = ::read(flush_fd_, &expiries, sizeof(expiries));
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (flush_armed_) {
        // The timer may have expired for a picture since written; a later one waits its own time.
        auto due = pending_since_ + kFlushDelay;
        if (SteadyClock::now() >= due) {
          FlushLocked();
        } else {
          SetFlushTimer(due - SteadyClock::now());
        }
      }
    }
    WaitFlushTimer();
  }

  struct Reader {
    std::shared_ptr<Connection> conn;
    uint8_t channel = 0;
    // Set while the reader waits for a random-access picture (see kKeyFrameWait).
    std::optional<SteadyClock::time_point> wait_key_until;
  };

  std::shared_ptr<Core> core_;
  const Description desc_;
  std::vector<const Media*> medias_;  // the medias of desc_ in order, by identity
  std::vector<bool> video_;           // per media index: a video media (marker ends a picture)
  std::atomic<uint64_t> bytes_sent_{0};
  // A timer descriptor (see SetFlushTimer) waited for on the network thread (WaitFlushTimer).
  asio::posix::stream_descriptor flush_wait_;
  int flush_fd_ = -1;  // flush_wait_'s descriptor, or -1 when there is none

  // Guards readers_, clocks_, the pending kicks and closed_; held while packets are queued,
  // never across I/O.
  mutable std::mutex mu_;
  std::vector<std::vector<Reader>> readers_;  // per media index
  std::vector<MediaClock> clocks_;            // per media index
  std::vector<size_t> waiting_;  // per media index: its readers that wait for a key frame
  // The packets of one media (pending_media_) that wait for the end of their picture, with
  // whether each starts a random-access picture (computed only while a reader waits for one).
  std::vector<SharedBytes> pending_;
  std::vector<bool> pending_random_access_;
  size_t pending_media_ = 0;
  // Packets that make the stream flush before the end of their picture: half a connection's
  // queue, at most one gather write.
  const size_t kick_frames_;
  std::vector<std::shared_ptr<Connection>> kicks_;  // FlushLocked's, kept for its capacity
  bool flush_armed_ = false;  // the flush timer is set for what is pending since pending_since_
  SteadyClock::time_point pending_since_;
  bool closed_ = false;
};

// ---- Core ----

void Core::Kick(std::span<const std::shared_ptr<Connection>> conns) {
  bool post = false;
  {
    std::lock_guard lock(kick_mu_);
    kicks_.insert(kicks_.end(), conns.begin(), conns.end());
    if (!kick_posted_) {
      kick_posted_ = true;
      post = true;
    }
  }
  if (post) asio::post(io_, [this] { RunKicks(); });
}

void Core::RunKicks() {
  CountStreamWake();
  {
    std::lock_guard lock(kick_mu_);
    std::swap(kicks_, running_kicks_);
    kick_posted_ = false;
  }
  for (auto& c : running_kicks_) c->StartWrite();
  running_kicks_.clear();
}

void Core::StartAccept() {
  acceptor_.async_accept([self = shared_from_this()](boost::system::error_code ec,
                                                     tcp::socket socket) {
    if (self->closed()) return;
    if (!ec) {
      auto conn = std::make_shared<Connection>(self.get(), std::move(socket));
      self->Add(conn);
      conn->Start();
    } else if (ec == asio::error::operation_aborted) {
      return;
    }
    // Transient accept errors (out of descriptors) are retried after a pause.
    if (ec) {
      auto timer = std::make_shared<asio::steady_timer>(self->io_, std::chrono::milliseconds(100));
      timer->async_wait([self, timer](boost::system::error_code) {
        if (!self->closed()) self->StartAccept();
      });
      return;
    }
    self->StartAccept();
  });
}

void Core::Add(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(conns_mu_);
  conns_.insert(conn);
}

void Core::Remove(const Connection* conn) {
  std::lock_guard lock(conns_mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() == conn) {
      conns_.erase(it);
      return;
    }
  }
}

void Core::Shutdown() {
  closed_.store(true, std::memory_order_release);
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::set<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(conns_mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c->Close();
  std::vector<std::weak_ptr<ServerStreamImpl>> streams;
  {
    std::lock_guard lock(conns_mu_);
    streams.swap(streams_);
  }
  for (auto& weak : streams) {
    if (auto s = weak.lock()) s->StopFlushWait();
  }
  {
    std::lock_guard lock(kick_mu_);
    kicks_.clear();
  }
}

void Core::AddStream(const std::shared_ptr<ServerStreamImpl>& stream) {
  std::lock_guard lock(conns_mu_);
  std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
  streams_.push_back(stream);
}

// ---- Connection ----

void Connection::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_flag_) return;
    closed_flag_ = true;
    queue_.Clear();
    rtp_queued_ = 0;
  }
  EndSession();
  boost::system::error_code ec;
  timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  core_->Remove(this);
}

void Connection::SendSenderReports() {
  std::vector<Track> tracks = session_->tracks;
  std::shared_ptr<ServerStreamImpl> stream = session_->stream;
  for (const Track& t : tracks) {
    auto sr = stream->Report(t.index);
    if (!sr) continue;
    auto bytes = MarshalSenderReport(*sr);
    if (!bytes) continue;
    uint8_t ch = static_cast<uint8_t>(t.channel + 1);
    uint16_t n = static_cast<uint16_t>(bytes->size());
    QueueControl(OutFrame{CopyShared(*bytes),
                          {'$', ch, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                          true,
                          false});
    if (closed()) return;
  }
}

void Connection::EndSession() {
  if (session_ && session_->stream) session_->stream->RemoveReader(this);
  session_.reset();
}

bool Connection::CheckSession(const Request& req, uint32_t cseq, bool required) {
  auto header = req.headers.Get("Session");
  if (!header) {
    if (required && !session_) {
      SendStatus(454, cseq);
      return false;
    }
    return true;
  }
  auto parsed = ParseSession(*header);
  if (!parsed || !session_ || parsed->id != session_->id) {
    SendStatus(454, cseq);
    return false;
  }
  return true;
}

void Connection::HandleRequest(const Request& req) {
  auto cseq = GetCSeq(req.headers);
  if (!cseq) {
    SendStatus(400, std::nullopt);
    return;
  }
  const std::string& m = req.method;
  if (m == "OPTIONS") {
    Response res;
    res.headers.Set("Public", std::string(kPublic));
    if (session_ && req.headers.Has("Session")) res.headers.Set("Session", session_->id);
    SendResponse(res, *cseq);
  } else if (m == "DESCRIBE") {
    HandleDescribe(req, *cseq);
  } else if (m == "SETUP") {
    HandleSetup(req, *cseq);
  } else if (m == "PLAY") {
    HandlePlay(req, *cseq);
  } else if (m == "TEARDOWN") {
    HandleTeardown(req, *cseq);
  } else if (m == "GET_PARAMETER" || m == "SET_PARAMETER") {
    if (!CheckSession(req, *cseq, false)) return;
    Response res;
    if (session_ && req.headers.Has("Session")) res.headers.Set("Session", session_->id);
    SendResponse(res, *cseq);
  } else {
    SendStatus(501, *cseq);
  }
}

// The path and query of a request URL, and the track of a trailing "trackID=N" segment
// (removed from the path, or from the query when the URL had one).
struct ParsedTarget {
  std::string path;
  std::string query;
  std::optional<size_t> track;
};

std::optional<size_t> TrackOf(std::string_view segment) {
  constexpr std::string_view kPrefix = "trackID=";
  if (!text::HasPrefix(segment, kPrefix)) return std::nullopt;
  auto n = internal::ParseUint(segment.substr(kPrefix.size()), 1000000);
  if (!n || text::TrimSpace(segment) != segment) return std::nullopt;
  return *n;
}

Result<ParsedTarget> ParseTarget(const std::string& raw) {
  TAMBLO_ASSIGN_OR_RETURN(url::URL u, url::Parse(raw));
  if (u.scheme != "rtsp" && u.scheme != "rtsps") {
    return errors::Errorf("unsupported URL scheme {}", text::Quote(u.scheme));
  }
  ParsedTarget t;
  t.path = u.path.empty() ? "/" : u.path;
  t.query = u.raw_query;
  auto strip = [](std::string& s) -> std::optional<size_t> {
    size_t slash = s.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    auto track = TrackOf(std::string_view(s).substr(slash + 1));
    if (track) s.erase(slash);
    return track;
  };
  if (!t.query.empty()) {
    // "rtsp://h/p?q/trackID=0": the control was appended to a base with a query.
    t.track = strip(t.query);
  }
  if (!t.track) {
    t.track = strip(t.path);
    if (t.track && t.path.empty()) t.path = "/";
  }
  return t;
}

void Connection::HandleDescribe(const Request& req, uint32_t cseq) {
  auto target = ParseTarget(req.url);
  if (!target) {
    SendStatus(400, cseq);
    return;
  }
  ServerRequest sreq = MakeRequest(req, target->path, target->query);
  auto answer = core_->options().handler->OnDescribe(sreq);
  Response res = std::move(answer.response);
  if (res.status_code == 200) {
    if (!answer.stream) {
      SendStatus(500, cseq);
      return;
    }
    res.headers.Set("Content-Type", "application/sdp");
    std::string base = req.url;
    if (base.empty() || base.back() != '/') base += '/';
    res.headers.Set("Content-Base", base);
    res.body = DescriptionToSDP(answer.stream->desc()).Marshal();
  }
  SendResponse(res, cseq);
}

void Connection::HandleSetup(const Request& req, uint32_t cseq) {
  if (!CheckSession(req, cseq, false)) return;
  if (session_ && session_->playing) {
    SendStatus(455, cseq);
    return;
  }
  auto target = ParseTarget(req.url);
  if (!target) {
    SendStatus(400, cseq);
    return;
  }
  auto transport_header = req.headers.Get("Transport");
  if (!transport_header) {
    SendStatus(400, cseq);
    return;
  }
  auto transports = ParseTransports(*transport_header);
  if (!transports) {
    SendStatus(400, cseq);
    return;
  }
  const Transport* chosen = nullptr;
  for (const Transport& t : *transports) {
    if (t.lower == LowerTransport::kTCP && t.profile == "RTP/AVP" && t.unicast != false &&
        (!t.mode || text::EqualsIgnoreCase(*t.mode, "PLAY"))) {
      chosen = &t;
      break;
    }
  }
  if (!chosen) {
    SendStatus(461, cseq);
    return;
  }

  ServerRequest sreq = MakeRequest(req, target->path, target->query);
  auto answer = core_->options().handler->OnSetup(sreq);
  if (answer.response.status_code != 200) {
    SendResponse(answer.response, cseq);
    return;
  }
  auto stream = std::dynamic_pointer_cast<ServerStreamImpl>(answer.stream);
  if (!stream || stream->core() != core_) {
    SendStatus(500, cseq);
    return;
  }
  size_t media_count = stream->desc().medias.size();
  size_t index = 0;
  if (target->track) {
    index = *target->track;
  } else if (media_count != 1) {
    // Aggregate SETUP of a stream with several medias.
    SendStatus(459, cseq);
    return;
  }
  if (index >= media_count) {
    SendStatus(404, cseq);
    return;
  }
  if (session_ && session_->stream != stream) {
    SendStatus(455, cseq);
    return;
  }
  if (!session_) session_ = Session{random::Hex(8), stream, {}, false};

  // The channels asked for, unless taken by another track of the session or out of range;
  // else the lowest free pair.
  std::erase_if(session_->tracks, [index](const Track& t) { return t.index == index; });
  auto taken = [this](uint32_t ch) {
    for (const Track& t : session_->tracks) {
      if (ch == t.channel || ch == t.channel + 1u) return true;
    }
    return false;
  };
  std::optional<uint8_t> channel;
  if (chosen->interleaved && chosen->interleaved->first <= 254 &&
      chosen->interleaved->second == chosen->interleaved->first + 1 &&
      !taken(chosen->interleaved->first) && !taken(chosen->interleaved->second)) {
    channel = static_cast<uint8_t>(chosen->interleaved->first);
  } else {
    for (uint32_t ch = 0; ch <= 254; ch += 2) {
      if (!taken(ch) && !taken(ch + 1)) {
        channel = static_cast<uint8_t>(ch);
        break;
      }
    }
  }
  if (!channel) {
    SendStatus(453, cseq);
    return;
  }
  session_->tracks.push_back(Track{index, *channel});

  Transport reply;
  reply.profile = "RTP/AVP";
  reply.lower = LowerTransport::kTCP;
  reply.unicast = true;
  reply.interleaved = Range{*channel, *channel + 1u};
  Response res = std::move(answer.response);
  res.headers.Set("Transport", reply.Format());
  SessionHeader sh{session_->id, static_cast<uint32_t>(std::max<int64_t>(
                                     1, core_->options().session_timeout.count()))};
  res.headers.Set("Session", sh.Format());
  SendResponse(res, cseq);
}

void Connection::HandlePlay(const Request& req, uint32_t cseq) {
  if (!CheckSession(req, cseq, true)) return;
  if (session_->tracks.empty()) {
    SendStatus(455, cseq);
    return;
  }
  auto target = ParseTarget(req.url);
  if (!target) {
    SendStatus(400, cseq);
    return;
  }
  if (session_->playing) {
    Response res;
    res.headers.Set("Session", session_->id);
    SendResponse(res, cseq);
    return;
  }
  if (session_->stream->closed()) {
    EndSession();
    SendStatus(454, cseq);
    return;
  }
  ServerRequest sreq = MakeRequest(req, target->path, target->query);
  Response res = core_->options().handler->OnPlay(sreq);
  if (res.status_code != 200) {
    SendResponse(res, cseq);
    return;
  }
  res.headers.Set("Session", session_->id);
  // The answer is queued as the session becomes a reader, under the stream's lock: it precedes
  // every packet, and a client that has it will get every packet written from then on.
  PushResult pushed = PushResult::kClosed;
  bool added = session_->stream->AddReader(shared_from_this(), session_->tracks,
                                           ResponseFrame(res, cseq), pushed);
  Finish(pushed);
  if (closed()) return;
  if (!added) {
    // The stream ended meanwhile.
    EndSession();
    SendStatus(454, cseq);
    return;
  }
  session_->playing = true;
  next_sender_report_ = SteadyClock::now() + std::chrono::seconds(1);
}

void Connection::HandleTeardown(const Request& req, uint32_t cseq) {
  if (!CheckSession(req, cseq, true)) return;
  EndSession();
  SendStatus(200, cseq);
}

// ---- Server ----

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~ServerImpl() override { Close(); }

  Status Run() {
    boost::system::error_code ec;
    auto ep = core_->acceptor().local_endpoint(ec);
    if (ec) return errors::Errorf("listener address: {}", ec.message());
    address_ = EndpointText(ep);
    core_->StartAccept();
    thread_ = std::jthread([core = core_] {
      SetThreadName("rtsp-server");
      for (;;) {
        try {
          core->io().run();
          return;
        } catch (const std::exception&) {
          // A handler threw (allocation failure); keep serving.
        }
      }
    });
    return OkStatus();
  }

  void Close() override {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    if (!thread_.joinable()) return;
    asio::post(core_->io(), [core = core_] { core->Shutdown(); });
    core_->ReleaseWork();
    thread_.join();
  }

  std::string Address() const override { return address_; }

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
  std::string address_;
  std::jthread thread_;
  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace

namespace internal {
uint64_t StreamWakes() { return stream_wakes.load(std::memory_order_relaxed); }
}  // namespace internal

std::shared_ptr<ServerStream> ServerStream::New(Server& server, Description desc) {
  auto& impl = static_cast<ServerImpl&>(server);
  auto stream = std::make_shared<ServerStreamImpl>(impl.core(), std::move(desc));
  impl.core()->AddStream(stream);
  asio::post(impl.core()->io(), [weak = std::weak_ptr<ServerStreamImpl>(stream)] {
    if (auto self = weak.lock()) self->WaitFlushTimer();
  });
  return stream;
}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  if (options.handler == nullptr) return errors::New("RTSP server without a handler");
  if (options.write_queue_size == 0) options.write_queue_size = 1;
  auto listen = options.listen;
  std::string address = options.rtsp_address;
  auto core = std::make_shared<Core>(std::move(options));
  try {
    if (listen) {
      TAMBLO_ASSIGN_OR_RETURN(tcp::acceptor given, listen(core->io(), address));
      if (!given.is_open()) return errors::Errorf("listener for {} is not open", address);
      // Taken over by descriptor, which also holds should the hook have made it elsewhere.
      tcp::endpoint ep = given.local_endpoint();
      auto fd = given.release();
      core->acceptor().assign(ep.protocol(), fd);
      // Listening already is fine: this only sets the backlog.
      core->acceptor().listen(asio::socket_base::max_listen_connections);
    } else {
      TAMBLO_ASSIGN_OR_RETURN(tcp::endpoint ep, ParseEndpoint(address));
      tcp::acceptor& a = core->acceptor();
      a.open(ep.protocol());
      a.set_option(tcp::acceptor::reuse_address(true));
      a.bind(ep);
      a.listen(asio::socket_base::max_listen_connections);
    }
  } catch (const boost::system::system_error& e) {
    return errors::Errorf("listen on {}: {}", address, e.code().message());
  }
  auto server = std::make_unique<ServerImpl>(core);
  TAMBLO_RETURN_IF_ERROR(server->Run());
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace tamblo::platform::rtsp
