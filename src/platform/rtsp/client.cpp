/*
 * Runs one RTSP session over a single TCP or TLS connection, with RTP and RTCP interleaved in the
 * same stream. Calling threads build requests, queue the bytes under mu_ and sleep on cv_; a
 * strand of the network loop writes the queue in order, parses what arrives, and either fills the
 * waiting request's slot or passes packets to callbacks. Playing needs Setup before Play, and
 * recording needs Announce, Setup, then Record; mode_, session_ and announced_ enforce this. The
 * first failure, or Close, is stored as the one end error, wakes the waiters and closes the
 * connection, after which requests and writes return that error.
 */
#include "platform/rtsp/client.h"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/random.h"
#include "base/text.h"
#include "platform/netloop/netloop.h"
#include "platform/rtsp/auth.h"
#include "platform/rtsp/internal.h"
#include "platform/rtsp/sdp.h"

namespace tamblo::platform::rtsp {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

// TEARDOWN is a courtesy to the server: Close does not wait longer than this for its answer.
constexpr auto kTeardownTimeout = std::chrono::seconds(1);
constexpr auto kReceiverReportPeriod = std::chrono::seconds(5);
// RFC 2326 12.37: a session without a timeout parameter times out after 60 s.
constexpr uint32_t kDefaultSessionTimeoutSeconds = 60;
// Bytes waiting to be written before WritePacketRTP waits for room (at most the write timeout).
constexpr size_t kMaxQueuedWriteBytes = 4 * 1024 * 1024;
// Size of the one buffer that reads reuse. A message longer than this arrives over several reads
// and is put together by the parser.
constexpr size_t kReadChunk = 64 * 1024;
// Sources counted per media for receiver reports; more SSRCs than this are not counted.
constexpr size_t kMaxSourcesPerMedia = 8;

// Wraps a refused answer so that callers can recognise it with errors::As<StatusError>, as
// EnsureOptions does, and tell it from a broken connection. A reason sent by the server wins over
// the standard phrase.
Error StatusErrorOf(const Response& res) {
  StatusError se{res.status_code,
                 res.reason.empty() ? std::string(ReasonPhrase(res.status_code)) : res.reason};
  // The text is formatted before se is moved into the error on the next line.
  std::string text = fmt::format("bad status code: {} ({})", se.status_code, se.reason);
  return errors::Make(std::move(se), std::move(text));
}

// The URL text sent in requests: credentials travel only in Authorization headers.
std::string WithoutUserinfo(const url::URL& u) {
  url::URL copy = u;
  copy.user.reset();
  return copy.String();
}

std::string WithoutUserinfo(std::string_view raw) {
  auto u = url::Parse(raw);
  // Text that does not parse, or has no credentials, is returned exactly as given rather than
  // rebuilt, so control values keep the server's spelling.
  if (!u || !u->user) return std::string(raw);
  return WithoutUserinfo(*u);
}

bool Is2xx(int code) { return code >= 200 && code < 300; }

// The RTP clock ticks of a duration, rounded down.
int64_t ToTicks(SteadyClock::duration d, uint32_t clock_rate) {
  // The 128-bit product matters for long sessions: at 90000 Hz a 64-bit one would overflow after
  // about 28 hours. Example: 10 ms is 10,000,000 ns, times 90000, divided by 1,000,000,000, which
  // gives 900 ticks.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<int64_t>(static_cast<__int128>(ns) * clock_rate / 1'000'000'000);
}

// The time line of one format (see client.h): its first packet's position on the session's
// line and the RTP timestamps seen so far.
struct FormatState {
  // Kept for identity only: OnPacketRTP compares it with the caller's pointer.
  format::Format* format = nullptr;
  // Zero means the format has no usable clock; its packets are then delivered without a position.
  uint32_t clock_rate = 0;
  Client::PacketCallback callback;
  TimestampUnwrapper unwrapper;
  bool started = false;
  int64_t first_pts = 0;        // the first packet's arrival on the session's line, in ticks
  int64_t first_unwrapped = 0;  // its unwrapped RTP timestamp
};

// Reception counters of one sender. They are created on the SSRC's first packet and read by
// SendReceiverReports.
struct SourceStats {
  uint32_t ssrc = 0;
  ReceptionStats stats;
};

// One set-up media.
struct MediaState {
  // The caller's media, used as a key: FindMedia compares the address, so later calls must pass
  // the same pointer that Setup got.
  const Media* media = nullptr;
  uint8_t rtp_channel = 0;
  uint8_t rtcp_channel = 0;
  uint32_t local_ssrc = 0;                 // the SSRC of our receiver reports
  // A payload type listed twice keeps its first format, because emplace does not replace an entry.
  std::map<uint8_t, FormatState> formats;  // by payload type
  std::vector<SourceStats> sources;
};

// The mode leaves kIdle at most once and no code sets it back, so one client plays or records a
// single time.
enum class Mode { kIdle, kPlay, kRecord };

// The client proper. Its network work runs on a strand of the shared network loop, and every
// handler it starts holds a reference to it, so that it lives until the last one has run; the
// Client handed out (ClientHandle below) closes it when destroyed.
class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  // Starts no work: shared_from_this needs an owning shared_ptr, which does not exist yet during
  // construction. Connect is therefore a separate call.
  ClientImpl(std::string scheme, std::string host, std::string port, ClientOptions options)
      : scheme_(std::move(scheme)),
        host_(std::move(host)),
        port_(std::move(port)),
        options_(std::move(options)),
        strand_(asio::make_strand(netloop::NetworkLoop::Shared().context())),
        socket_(strand_),
        read_timer_(strand_),
        write_timer_(strand_),
        keepalive_timer_(strand_),
        report_timer_(strand_),
        read_buffer_(kReadChunk) {}

  // Blocks the caller until the lookup, the TCP connect and, for rtsps, the TLS handshake are
  // over. The promise lives on this stack; the handlers may hold its address because get returns
  // only after they have set it.
  Status Connect() {
    std::promise<Status> done;
    auto fut = done.get_future();
    asio::post(strand_, [this, self = shared_from_this(), &done] { StartConnect(&done); });
    Status st = fut.get();
    if (!st) {
      // Marks the client as ended and then waits for the strand, so a failed connect leaves no
      // open socket behind.
      Fail(st.error());
      StopNetwork();
    }
    return st;
  }

  Result<Response> Options(const url::URL& u) override {
    TakeCredentials(u);
    Request req;
    // A direct OPTIONS also counts as the one that EnsureOptions wants, since NoteOptions sets
    // options_done_.
    req.method = "OPTIONS";
    req.url = WithoutUserinfo(u);
    TAMBLO_ASSIGN_OR_RETURN(Response res, Do(std::move(req)));
    NoteOptions(res);
    return res;
  }

  Result<Description> Describe(const url::URL& u) override {
    TakeCredentials(u);
    TAMBLO_RETURN_IF_ERROR(EnsureOptions(u));
    Request req;
    req.method = "DESCRIBE";
    req.url = WithoutUserinfo(u);
    req.headers.Add("Accept", "application/sdp");
    // Passes a copy, since req.url is needed below as the fallback base.
    TAMBLO_ASSIGN_OR_RETURN(Response res, Do(req));
    // An answer without a Content-Type is accepted and left to the SDP parser. Parameters are cut
    // off first: "application/sdp; charset=utf-8" is compared as "application/sdp".
    if (auto ct = res.headers.Get("Content-Type")) {
      std::string_view v = text::TrimSpace(ct->substr(0, ct->find(';')));
      if (!text::EqualsIgnoreCase(v, "application/sdp")) {
        return errors::Errorf("unsupported Content-Type {}", text::Quote(*ct));
      }
    }
    auto sdp = ParseSessionDescription(res.body);
    if (!sdp) return errors::Errorf("invalid SDP: {}", sdp.error());
    // The base for relative control URLs is the first non-blank one of Content-Base,
    // Content-Location and the request URL. Credentials are stripped from it because the controls
    // later become request URLs.
    std::string base;
    if (auto cb = res.headers.Get("Content-Base"); cb && !text::TrimSpace(*cb).empty()) {
      base = WithoutUserinfo(text::TrimSpace(*cb));
    } else if (auto cl = res.headers.Get("Content-Location"); cl && !text::TrimSpace(*cl).empty()) {
      base = WithoutUserinfo(text::TrimSpace(*cl));
    } else {
      base = req.url;
    }
    auto desc = DescriptionFromSDP(*sdp, base);
    if (!desc) return errors::Errorf("invalid SDP: {}", desc.error());
    return desc;
  }

  // Checks the state under mu_, releases it for the round trip, which takes the lock itself, and
  // takes it again to record the result. The media is added only after every check on the answer
  // has passed, so a failed call leaves medias_ as it was.
  Result<Response> Setup(const std::string& base_url, const Media* media) override {
    if (media == nullptr) return errors::New("setup: no media");
    std::string control;
    bool record = false;
    {
      std::lock_guard lock(mu_);
      if (mode_ != Mode::kIdle)
        return errors::New("setup: the session is already playing or recording");
      // Each media takes two channels and a channel number is one byte: the 128th media has index
      // 127 and uses 254 and 255, the last pair that fits.
      if (medias_.size() >= 128) return errors::New("setup: too many medias");
      for (const auto& m : medias_) {
        if (m->media == media) return errors::New("setup: media already set up");
      }
      if (announced_) {
        // Announced medias are named by the controls DescriptionToSDP wrote: trackID=<index>.
        record = true;
        // The size serves as "not found", since it is one past the last valid index.
        size_t index = announced_->medias.size();
        for (size_t i = 0; i < announced_->medias.size(); ++i) {
          if (announced_->medias[i].get() == media) index = i;
        }
        if (index == announced_->medias.size()) {
          return errors::New("setup: media is not part of the announced description");
        }
        std::string base = base_url.empty() ? session_url_ : WithoutUserinfo(base_url);
        control = ResolveControl(base, fmt::format("trackID={}", index));
      } else {
        // A media without a control of its own is set up at the base URL. The base is also stored
        // for the later session-wide requests, so the last Setup decides it.
        control = WithoutUserinfo(media->control.empty() ? base_url : media->control);
        session_url_ = WithoutUserinfo(base_url);
      }
    }
    const auto index = static_cast<uint32_t>(medias_.size());
    Transport t;
    t.lower = LowerTransport::kTCP;
    t.unicast = true;
    // Pairs follow the order of setup: index 0 asks for channels 0 and 1, index 3 for 6 and 7.
    t.interleaved = Range{index * 2, index * 2 + 1};
    if (record) t.mode = "record";
    Request req;
    req.method = "SETUP";
    req.url = control;
    req.headers.Add("Transport", t.Format());
    TAMBLO_ASSIGN_OR_RETURN(Response res, Do(std::move(req)));

    auto session_value = res.headers.Get("Session");
    // The session id is required because later requests carry it, and Play and Record refuse to
    // start without one.
    if (!session_value) return errors::New("setup: the answer has no Session header");
    auto session = ParseSession(*session_value);
    if (!session) return errors::Errorf("setup: invalid Session header: {}", session.error());

    auto ms = std::make_unique<MediaState>();
    ms->media = media;
    // These are the channels asked for; they stand if the answer has no Transport header or names
    // no channels.
    ms->rtp_channel = static_cast<uint8_t>(index * 2);
    ms->rtcp_channel = static_cast<uint8_t>(index * 2 + 1);
    if (auto tv = res.headers.Get("Transport")) {
      auto ts = ParseTransports(*tv);
      if (!ts) return errors::Errorf("setup: invalid Transport header: {}", ts.error());
      if (ts->empty() || ts->front().lower != LowerTransport::kTCP) {
        return errors::New("setup: the server refused the TCP transport");
      }
      // The server may choose other channels than the ones asked for.
      if (auto il = ts->front().interleaved) {
        // Channel numbers are one byte in the frame header, and RTP and RTCP must differ because a
        // frame's kind is told by its channel alone.
        if (il->first > 255 || il->second > 255 || il->first == il->second) {
          return errors::New("setup: invalid interleaved channels");
        }
        ms->rtp_channel = static_cast<uint8_t>(il->first);
        ms->rtcp_channel = static_cast<uint8_t>(il->second);
      }
    }
    ms->local_ssrc = static_cast<uint32_t>(random::Uint64());
    // Builds the lookup that HandleFrame uses to find a packet's time line and callback from its
    // payload type.
    for (const auto& f : media->formats) {
      FormatState fs;
      fs.format = f.get();
      fs.clock_rate = f->ClockRate();
      ms->formats.emplace(f->payload_type, std::move(fs));
    }

    std::lock_guard lock(mu_);
    // Channels must be unique across medias: MediaOfChannel takes the first match, so a shared
    // channel would send one media's packets to another.
    for (const auto& m : medias_) {
      if (m->rtp_channel == ms->rtp_channel || m->rtp_channel == ms->rtcp_channel ||
          m->rtcp_channel == ms->rtp_channel || m->rtcp_channel == ms->rtcp_channel) {
        return errors::New("setup: the server reused interleaved channels");
      }
    }
    // All medias are controlled by one PLAY or RECORD, so they have to belong to the same session.
    if (session_ && session_->id != session->id) {
      return errors::New("setup: the server changed the session");
    }
    session_ = *session;
    medias_.push_back(std::move(ms));
    return res;
  }

  // Returns once the server has accepted PLAY. Callbacks must be registered before this call, and
  // they may already run before it returns.
  Result<Response> Play(std::optional<std::string> range) override {
    Request req;
    req.method = "PLAY";
    {
      std::lock_guard lock(mu_);
      if (mode_ != Mode::kIdle)
        return errors::New("play: the session is already playing or recording");
      if (medias_.empty() || !session_) return errors::New("play: no media is set up");
      if (announced_) return errors::New("play: the session was announced for recording");
      req.url = session_url_;
      // Set before the request goes out: from here Setup and OnPacketRTP change nothing, which
      // lets the strand read medias_ and the callbacks without the lock.
      mode_ = Mode::kPlay;
    }
    if (range) req.headers.Add("Range", *range);
    // Packets may come before the answer to PLAY: they are delivered from now on.
    asio::post(strand_, [this, self = shared_from_this()] {
      // Going through the strand keeps these fields free of locks and also makes the medias stored
      // by Setup visible to it.
      last_receive_ = SteadyClock::now();
      delivering_ = true;
    });
    TAMBLO_ASSIGN_OR_RETURN(Response res, Do(std::move(req)));
    asio::post(strand_, [this, self = shared_from_this()] {
      // The silence limit counts from the answer, so time spent waiting for PLAY is not held
      // against the stream.
      last_receive_ = SteadyClock::now();
      ArmReadTimer();
      ArmReportTimer();
      ArmKeepAlive();
    });
    return res;
  }

  Result<Response> Announce(const url::URL& u, const Description& desc) override {
    TakeCredentials(u);
    {
      std::lock_guard lock(mu_);
      // Announcing must come before the first Setup, because Setup picks its control URL and
      // transport mode by whether a description was announced.
      if (mode_ != Mode::kIdle || !medias_.empty()) {
        return errors::New("announce: the session is already set up");
      }
    }
    TAMBLO_RETURN_IF_ERROR(EnsureOptions(u));
    Request req;
    req.method = "ANNOUNCE";
    req.url = WithoutUserinfo(u);
    req.headers.Add("Content-Type", "application/sdp");
    req.body = DescriptionToSDP(desc).Marshal();
    TAMBLO_ASSIGN_OR_RETURN(Response res, Do(req));
    // State is stored only after the server accepted the description, so a refused ANNOUNCE can be
    // tried again.
    std::lock_guard lock(mu_);
    announced_ = desc;
    session_url_ = req.url;
    return res;
  }

  Result<Response> Record() override {
    Request req;
    req.method = "RECORD";
    {
      std::lock_guard lock(mu_);
      if (mode_ != Mode::kIdle)
        return errors::New("record: the session is already playing or recording");
      if (!announced_) return errors::New("record: nothing was announced");
      if (medias_.empty() || !session_) return errors::New("record: no media is set up");
      req.url = session_url_;
    }
    TAMBLO_ASSIGN_OR_RETURN(Response res, Do(std::move(req)));
    {
      std::lock_guard lock(mu_);
      // Set only after the answer, unlike in Play: until the server has accepted RECORD,
      // WritePacketRTP refuses packets.
      mode_ = Mode::kRecord;
    }
    // A recording server need not send anything, so there is no read timeout; the keep-alive
    // holds the session and a dead peer shows as a write timeout or a closed connection.
    asio::post(strand_, [this, self = shared_from_this()] { ArmKeepAlive(); });
    return res;
  }

  // Returns when the packet is queued, not when it is sent. A later write failure shows up in the
  // next call or in Wait.
  Status WritePacketRTP(const Media* media, const RtpPacket& pkt) override {
    const MediaState* ms = nullptr;
    {
      std::lock_guard lock(mu_);
      if (ended_) return *end_error_;
      if (mode_ != Mode::kRecord) return errors::New("write: the client is not recording");
      // The pointer stays valid after the lock is released: medias are held by unique_ptr, are
      // never removed, and none is added once the mode has left kIdle.
      ms = FindMedia(media);
    }
    if (ms == nullptr) return errors::New("write: media is not set up");
    TAMBLO_ASSIGN_OR_RETURN(auto bytes, pkt.Marshal());
    TAMBLO_ASSIGN_OR_RETURN(std::string frame, SerializeFrame(ms->rtp_channel, bytes));
    std::unique_lock lock(mu_);
    const auto deadline = SteadyClock::now() + options_.write_timeout;
    // WriteNext notifies after each finished message, which lets this wait see the room it made.
    // The limit is tested before adding, so the queue may pass it by one frame: at one byte below
    // 4 MiB a 1,400-byte frame still goes in, and the next one waits.
    if (!cv_.wait_until(lock, deadline,
                        [&] { return ended_ || out_bytes_ < kMaxQueuedWriteBytes; })) {
      return errors::New("write: timeout");
    }
    if (ended_) return *end_error_;
    Enqueue(std::move(frame));
    return OkStatus();
  }

  // Works only between Setup and Play or Record. A call at another time, or with a pointer that
  // does not match, is ignored without an error; a second call replaces the first callback.
  void OnPacketRTP(const Media* media, const format::Format* format, PacketCallback cb) override {
    std::lock_guard lock(mu_);
    MediaState* ms = FindMedia(media);
    if (ms == nullptr || format == nullptr || mode_ != Mode::kIdle) return;
    auto it = ms->formats.find(format->payload_type);
    if (it == ms->formats.end() || it->second.format != format) return;
    it->second.callback = std::move(cb);
  }

  // Blocks until the client has ended, and returns the first cause: ErrClientTerminated after a
  // plain Close, or the earlier failure if there was one.
  Error Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_.load(); });
    return *end_error_;
  }

  // Sends TEARDOWN when there is a live session, then ends the client. After a call from outside
  // the strand returns, no packet callback is running or will run; a repeated call returns at once
  // without waiting for the first.
  void Close() override {
    bool teardown = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // A callback calling Close runs on the strand, which is also what would write TEARDOWN and
      // read its answer. Waiting there could only time out, so the request is skipped.
      teardown = session_.has_value() && !ended_ && !strand_.running_in_this_thread();
    }
    if (teardown) {
      Request req;
      req.method = "TEARDOWN";
      {
        std::lock_guard lock(mu_);
        req.url = session_url_;
      }
      (void)Do(std::move(req), kTeardownTimeout, /*fail_on_timeout=*/false);
    }
    // Has no effect if the client has already failed, so Wait keeps reporting the original error.
    Fail(ErrClientTerminated);
    StopNetwork();
  }

 private:
  // ---- requests (caller threads) ----

  void TakeCredentials(const url::URL& u) {
    std::lock_guard lock(mu_);
    // A URL without credentials leaves those of an earlier URL in place.
    if (u.user) {
      user_ = u.user->username();
      password_ = u.user->password();
      have_credentials_ = true;
    }
  }

  void NoteOptions(const Response& res) {
    std::lock_guard lock(mu_);
    options_done_ = true;
    // Starts from false, so the latest OPTIONS answer decides. Public may be repeated or hold a
    // comma-separated list, and both forms are searched.
    get_parameter_ = false;
    for (auto value : res.headers.GetAll("Public")) {
      for (auto method : internal::Split(value, ',')) {
        if (text::EqualsIgnoreCase(text::TrimSpace(method), "GET_PARAMETER")) get_parameter_ = true;
      }
    }
  }

  // OPTIONS once before the first DESCRIBE or ANNOUNCE, to learn the keep-alive method. Not
  // every server implements it, so a refusal is not an error.
  Status EnsureOptions(const url::URL& u) {
    {
      std::lock_guard lock(mu_);
      if (options_done_) return OkStatus();
    }
    Request req;
    req.method = "OPTIONS";
    req.url = WithoutUserinfo(u);
    auto res = Do(std::move(req));
    if (res) {
      NoteOptions(*res);
      return OkStatus();
    }
    // A StatusError proves that the connection works and the server merely refused; keep-alives
    // then use OPTIONS. Other errors, such as a timeout, are passed on.
    if (errors::As<StatusError>(res.error()) != nullptr) {
      std::lock_guard lock(mu_);
      options_done_ = true;
      return OkStatus();
    }
    return res.error();
  }

  // Adds CSeq, User-Agent, Session and Authorization. Called with mu_ held.
  Result<std::string> Prepare(Request& req, uint32_t* cseq) {
    *cseq = ++cseq_;
    // Set replaces an earlier value, which matters because Do sends the same request object again
    // after a 401.
    req.headers.Set("CSeq", std::to_string(*cseq));
    req.headers.Set("User-Agent", options_.user_agent);
    if (session_) req.headers.Set("Session", session_->id);
    if (auth_) {
      // The value is computed for each request because it covers the method and the URL.
      TAMBLO_ASSIGN_OR_RETURN(std::string a, auth_->Authorization(req.method, req.url));
      req.headers.Set("Authorization", std::move(a));
    } else {
      req.headers.Remove("Authorization");
    }
    TAMBLO_ASSIGN_OR_RETURN(std::string bytes, req.Serialize());
    // Runs with mu_ held, so the hook must not call back into the client: the mutex is not
    // recursive.
    if (options_.on_request) options_.on_request(req);
    return bytes;
  }

  // Where Deliver puts an answer. It lives on the stack of the waiting RoundTrip, so it must leave
  // pending_ before that function returns.
  struct Pending {
    std::optional<Result<Response>> result;
  };

  // Sends a request and waits for its answer; a 401 is answered once with the URL's
  // credentials. Status codes other than 2xx fail with a StatusError.
  Result<Response> Do(Request req, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                      bool fail_on_timeout = true) {
    for (int attempt = 0;; ++attempt) {
      TAMBLO_ASSIGN_OR_RETURN(Response res, RoundTrip(req, timeout, fail_on_timeout));
      // Only the first 401 is answered, so wrong credentials fail on the second one instead of
      // looping. For example, a request sent as CSeq 3 and refused is sent again as CSeq 4 with an
      // Authorization header.
      if (res.status_code == 401 && attempt == 0) {
        std::lock_guard lock(mu_);
        if (have_credentials_) {
          // A challenge we cannot answer leaves the 401 as the answer.
          auto challenges = ParseChallenges(res.headers);
          if (!challenges) return StatusErrorOf(res);
          auto a = Authenticator::New(user_, password_, *challenges);
          if (!a) return StatusErrorOf(res);
          auth_ = std::move(*a);
          continue;
        }
      }
      if (!Is2xx(res.status_code)) return StatusErrorOf(res);
      return res;
    }
  }

  // Two waits with separate limits: first until the request is fully written, then until its
  // answer is there. One full period may pass in each, because the second limit starts after the
  // write. Requests from several threads may overlap, as each waits for its own CSeq.
  Result<Response> RoundTrip(Request& req, std::optional<std::chrono::milliseconds> timeout,
                             bool fail_on_timeout) {
    const auto write_deadline = SteadyClock::now() + (timeout ? *timeout : options_.write_timeout);
    Pending pending;
    uint32_t cseq = 0;
    std::unique_lock lock(mu_);
    if (ended_) return *end_error_;
    TAMBLO_ASSIGN_OR_RETURN(std::string bytes, Prepare(req, &cseq));
    // Registered before the bytes are queued, under the same lock, so even an immediate answer
    // finds its slot.
    pending_[cseq] = &pending;
    const uint64_t id = Enqueue(std::move(bytes));
    // Every way out after registration goes through here with mu_ held. Skipping it would leave
    // pending_ pointing at a dead stack frame.
    auto finish = [&](Result<Response> r) {
      pending_.erase(cseq);
      return r;
    };
    if (!cv_.wait_until(lock, write_deadline, [&] { return ended_ || written_ >= id; })) {
      // Fail takes mu_ itself, so the lock is released around it and taken again for finish.
      lock.unlock();
      Error err = errors::Errorf("{}: write timeout", req.method);
      if (fail_on_timeout) Fail(err);
      lock.lock();
      return finish(err);
    }
    // An answer that has already arrived is used even if the connection ended right after it.
    if (ended_ && !pending.result) return finish(*end_error_);
    const auto read_deadline = SteadyClock::now() + (timeout ? *timeout : options_.read_timeout);
    if (!cv_.wait_until(lock, read_deadline, [&] { return ended_ || pending.result; })) {
      lock.unlock();
      Error err = errors::Errorf("{}: no answer within {}", req.method,
                                 text::FormatDuration(timeout ? *timeout : options_.read_timeout));
      if (fail_on_timeout) Fail(err);
      lock.lock();
      return finish(err);
    }
    if (!pending.result) return finish(*end_error_);
    return finish(std::move(*pending.result));
  }

  // Queues bytes for the strand; returns their number in the write order. Called with
  // mu_ held.
  uint64_t Enqueue(std::string bytes) {
    out_bytes_ += bytes.size();
    out_queue_.push_back(std::move(bytes));
    const uint64_t id = ++queued_;
    // writing_ stays true until WriteNext finds the queue empty, so only one write runs at a time.
    // Two overlapping writes could mix their bytes in the stream.
    if (!writing_) {
      writing_ = true;
      asio::post(strand_, [this, self = shared_from_this()] { WriteNext(); });
    }
    return id;
  }

  // Ends the client with err (the first error wins). Any thread.
  void Fail(const Error& err) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      // Both fields change under one lock, so whoever sees ended_ while holding mu_ can read
      // end_error_, which is not changed again.
      ended_ = true;
      end_error_ = err;
    }
    cv_.notify_all();
    asio::post(strand_, [this, self = shared_from_this()] { CloseTransport(); });
  }

  // Closes the connection on the strand and, called from outside it, waits until that is done:
  // every handler that could still call back has run by then (those after it see the end).
  void StopNetwork() {
    // Waiting here for a handler of the same strand would never finish, so the work is done
    // directly.
    if (strand_.running_in_this_thread()) {
      CloseTransport();
      return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(strand_, [this, self = shared_from_this(), &done] {
      CloseTransport();
      done.set_value();
    });
    fut.wait();
  }

  MediaState* FindMedia(const Media* media) {
    for (const auto& m : medias_) {
      if (m->media == media) return m.get();
    }
    return nullptr;
  }

  // ---- the strand (network loop) ----

  template <class F>
  void WithStream(F&& f) {
    // Once tls_ exists the socket has been moved into it, and socket_ must no longer be used for
    // traffic.
    if (tls_) {
      f(*tls_);
    } else {
      f(socket_);
    }
  }

  // Runs the connection steps as a chain of handlers with one timer over all of them. Each step
  // ends in finish, which reports exactly one result.
  void StartConnect(std::promise<Status>* done) {
    auto resolver = std::make_shared<tcp::resolver>(strand_);
    auto timer = std::make_shared<asio::steady_timer>(strand_);
    // Shared by all copies of finish. After a timeout the aborted connect or handshake also calls
    // it, and by then the promise may be gone with Connect's stack.
    auto finished = std::make_shared<bool>(false);
    auto finish = [this, self = shared_from_this(), done, timer, finished](Status st) {
      if (*finished) return;
      *finished = true;
      timer->cancel();
      // Reading starts before the caller is released, so the reader is in place before the first
      // request is queued.
      if (st) StartRead();
      done->set_value(std::move(st));
    };
    const std::string where = port_.empty() ? host_ : fmt::format("{}:{}", host_, port_);
    timer->expires_after(options_.read_timeout);
    timer->async_wait([this, self = shared_from_this(), resolver, finish, where](error_code ec) {
      if (ec) return;
      // Cancelling the lookup and closing the socket makes whichever step is pending complete with
      // an error, which finish then ignores.
      resolver->cancel();
      CloseTransport();
      finish(errors::Errorf("dial {}: timeout", where));
    });
    auto connect = [this, self = shared_from_this(), finish, where](const auto& endpoints) {
      asio::async_connect(socket_, endpoints,
                          [this, self, finish, where](error_code ec, const tcp::endpoint&) {
                            if (ec)
                              return finish(errors::Errorf("dial {}: {}", where, ec.message()));
                            error_code ignored;
                            // Turns off the delaying of small writes, so short requests and
                            // packets leave at once. A failure here costs only latency.
                            socket_.set_option(tcp::no_delay(true), ignored);
                            if (scheme_ != "rtsps") return finish(OkStatus());
                            StartHandshake(finish, where);
                          });
    };
    // An address and a port number need no lookup. Asio runs lookups on a thread of its own, one
    // per event context of the network loop, which cameras known by their address never need.
    error_code addr_ec;
    const asio::ip::address address = asio::ip::make_address(host_, addr_ec);
    uint16_t port = 0;
    const auto [end, port_ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
    // The whole port text must be a number that fits 16 bits. "554" connects directly, while
    // "554x" stops early and "70000" is out of range, so both go to the resolver.
    if (!addr_ec && port_ec == std::errc() && end == port_.data() + port_.size()) {
      connect(std::array<tcp::endpoint, 1>{tcp::endpoint(address, port)});
      return;
    }
    resolver->async_resolve(host_, port_,
                            [resolver, finish, where, connect](
                                error_code ec, const tcp::resolver::results_type& results) {
                              if (ec)
                                return finish(errors::Errorf("dial {}: {}", where, ec.message()));
                              connect(results);
                            });
  }

  template <class Finish>
  void StartHandshake(Finish finish, const std::string& where) {
    // The verification settings go on the context before the stream is made, because an SSL object
    // takes them over from its context at creation.
    tls_ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    if (options_.tls_verify) {
      tls_ctx_->set_default_verify_paths(ec);
      tls_ctx_->set_verify_mode(ssl::verify_peer);
      // The certificate must also be issued for this host; a valid chain alone would accept any
      // other host's certificate.
      tls_ctx_->set_verify_callback(ssl::host_name_verification(host_));
    } else {
      tls_ctx_->set_verify_mode(ssl::verify_none);
    }
    tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket_), *tls_ctx_);
    // SNI carries names only, never address literals.
    error_code addr_ec;
    asio::ip::make_address(host_, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(tls_->native_handle(), host_.c_str());
    tls_->async_handshake(ssl::stream_base::client, [finish, where](error_code ec) {
      if (ec) return finish(errors::Errorf("tls handshake with {}: {}", where, ec.message()));
      finish(OkStatus());
    });
  }

  // May run more than once, since Fail posts it and StopNetwork runs it again; repeated cancels
  // and closes do nothing. Pending operations complete with an error, and their calls to Fail
  // change nothing once the client has ended.
  void CloseTransport() {
    error_code ignored;
    read_timer_.cancel();
    write_timer_.cancel();
    keepalive_timer_.cancel();
    report_timer_.cancel();
    if (tls_) {
      tls_->next_layer().close(ignored);
    } else {
      socket_.close(ignored);
    }
  }

  // Read without the lock, once or twice per message; ended_ is set under it for the waiters.
  bool Ended() const { return ended_.load(std::memory_order_acquire); }

  // One read is pending at a time: OnRead starts the next only after parsing, because both use
  // read_buffer_.
  void StartRead() {
    WithStream([this](auto& s) {
      s.async_read_some(
          asio::buffer(read_buffer_),
          [this, self = shared_from_this()](error_code ec, size_t n) { OnRead(ec, n); });
    });
  }

  void OnRead(error_code ec, size_t n) {
    if (ec) {
      // A TLS peer that drops the connection without a closing message gives stream_truncated,
      // which is reported like a normal end of stream.
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        Fail(errors::New("connection closed by the server"));
      } else {
        Fail(errors::Errorf("read: {}", ec.message()));
      }
      return;
    }
    if (Ended()) return;
    // Any bytes count as life, answers and RTCP included, so the read timeout means total silence.
    last_receive_ = SteadyClock::now();
    parser_.Feed(std::span<const uint8_t>(read_buffer_.data(), n));
    // One read may hold several messages or only part of one. The loop takes out the complete
    // ones, and an empty result means more bytes are needed.
    for (;;) {
      auto next = parser_.NextView();
      if (!next) {
        Fail(errors::Errorf("invalid data from the server: {}", next.error()));
        return;
      }
      if (!next->has_value()) break;
      MessageView& msg = **next;
      if (auto* frame = std::get_if<InterleavedFrameView>(&msg)) {
        // Frames that arrive before PLAY was sent are dropped.
        if (delivering_) HandleFrame(*frame);
      } else if (auto* res = std::get_if<Response>(&msg)) {
        Deliver(std::move(*res));
      }
      // Requests of the server (some send GET_PARAMETER or ANNOUNCE) are not served.
      if (Ended()) return;
    }
    StartRead();
  }

  void Deliver(Response res) {
    // Runs on the strand without the lock. A hook that waits here for another request would block
    // the reader that has to deliver the answer.
    if (options_.on_response) options_.on_response(res);
    {
      std::lock_guard lock(mu_);
      auto cseq = GetCSeq(res.headers);
      Pending* target = nullptr;
      if (cseq) {
        if (auto it = pending_.find(*cseq); it != pending_.end()) target = it->second;
      } else if (pending_.size() == 1) {
        // Some cameras leave CSeq out; an answer is then taken as the one awaited.
        target = pending_.begin()->second;
      }
      // Answers to keep-alives (and late answers) have no waiter and are dropped.
      if (target == nullptr || target->result) return;
      target->result = std::move(res);
    }
    cv_.notify_all();
  }

  MediaState* MediaOfChannel(uint8_t channel, bool* rtcp) {
    for (const auto& m : medias_) {
      if (m->rtp_channel == channel) {
        *rtcp = false;
        return m.get();
      }
      if (m->rtcp_channel == channel) {
        *rtcp = true;
        return m.get();
      }
    }
    return nullptr;
  }

  // The frame's bytes are the parser's: used here and not kept.
  void HandleFrame(const InterleavedFrameView& frame) {
    bool rtcp = false;
    MediaState* ms = MediaOfChannel(frame.channel, &rtcp);
    if (ms == nullptr) return;
    const auto arrival = SteadyClock::now();
    if (rtcp) {
      auto packets = ParseRtcp(frame.payload);
      if (!packets) return;  // a malformed report is skipped, not fatal
      for (const auto& p : *packets) {
        if (const auto* sr = std::get_if<SenderReport>(&p)) {
          // A sender report matters only for a source whose packets have been seen; others are
          // ignored.
          for (auto& src : ms->sources) {
            if (src.ssrc == sr->ssrc) src.stats.OnSenderReport(*sr, arrival);
          }
        }
      }
      return;
    }
    // Every packet is parsed into the one object, whose buffers then serve the next packets.
    RtpPacket* pkt = &packet_;
    if (!RtpPacket::ParseInto(frame.payload, pkt)) return;  // skipped like any damaged packet
    auto it = ms->formats.find(pkt->payload_type);
    // Packets of a payload type that Setup did not record are dropped before they touch the
    // statistics or the time line.
    if (it == ms->formats.end()) return;
    FormatState& fs = it->second;

    SourceStats* src = nullptr;
    for (auto& s : ms->sources) {
      if (s.ssrc == pkt->ssrc) src = &s;
    }
    // Once eight sources are counted, packets of a ninth are still delivered but appear in no
    // receiver report.
    if (src == nullptr && ms->sources.size() < kMaxSourcesPerMedia) {
      ms->sources.push_back(SourceStats{pkt->ssrc, ReceptionStats(fs.clock_rate)});
      src = &ms->sources.back();
    }
    if (src != nullptr) src->stats.OnPacket(pkt->sequence_number, pkt->timestamp, arrival);

    // The packet's place on the session's time line (client.h).
    if (!timeline_start_) timeline_start_ = arrival;
    std::optional<int64_t> pts;
    if (fs.clock_rate != 0) {
      const int64_t unwrapped = fs.unwrapper.Unwrap(pkt->timestamp);
      if (!fs.started) {
        fs.started = true;
        // Arrival time places only the first packet; later ones follow their RTP timestamps, so
        // network jitter does not show. Example at 90000 Hz: a first packet 200 ms after the start
        // with timestamp 1000 gets 18000, and a later one with timestamp 4000 gets 18000 + 3000 =
        // 21000.
        fs.first_pts = ToTicks(arrival - *timeline_start_, fs.clock_rate);
        fs.first_unwrapped = unwrapped;
      }
      pts = fs.first_pts + (unwrapped - fs.first_unwrapped);
    }
    // The callback runs on the strand, so a slow one holds up reads, writes and timers. The packet
    // object is reused for the next packet, so the callback must copy what it wants to keep.
    if (fs.callback) fs.callback(*pkt, pts);
  }

  // Writes the front message and then calls itself from the completion handler until the queue is
  // empty or the client has ended.
  void WriteNext() {
    std::string* front = nullptr;
    {
      std::lock_guard lock(mu_);
      if (ended_ || out_queue_.empty()) {
        writing_ = false;
        return;
      }
      front = &out_queue_.front();  // deque elements stay in place while others are added
    }
    // The limit applies to each message as a whole, so a peer that stops reading is noticed even
    // if part of the message got through.
    write_timer_.expires_after(options_.write_timeout);
    write_timer_.async_wait([this, self = shared_from_this()](error_code ec) {
      if (!ec)
        Fail(errors::Errorf("write: timeout after {}",
                            text::FormatDuration(options_.write_timeout)));
    });
    WithStream([this, front](auto& s) {
      asio::async_write(s, asio::buffer(*front),
                        [this, self = shared_from_this()](error_code ec, size_t) {
                          write_timer_.cancel();
                          if (ec) {
                            Fail(errors::Errorf("write: {}", ec.message()));
                            return;
                          }
                          {
                            std::lock_guard lock(mu_);
                            // Only now is the message removed and its room released: the write was
                            // using the string inside the queue.
                            out_bytes_ -= out_queue_.front().size();
                            out_queue_.pop_front();
                            ++written_;
                          }
                          cv_.notify_all();
                          WriteNext();
                        });
    });
  }

  // The timer is not reset on each read; it checks the silence when it fires. With a 10 s timeout,
  // armed at 0 and data last seen at 7, it fires at 10, finds 3 s of silence and arms itself again
  // for 17.
  void ArmReadTimer() {
    if (Ended()) return;
    read_timer_.expires_at(last_receive_ + options_.read_timeout);
    read_timer_.async_wait([this, self = shared_from_this()](error_code ec) {
      if (ec) return;
      if (SteadyClock::now() - last_receive_ >= options_.read_timeout) {
        Fail(
            errors::Errorf("no data received for {}", text::FormatDuration(options_.read_timeout)));
        return;
      }
      ArmReadTimer();
    });
  }

  void ArmReportTimer() {
    if (Ended()) return;
    report_timer_.expires_after(kReceiverReportPeriod);
    report_timer_.async_wait([this, self = shared_from_this()](error_code ec) {
      if (ec) return;
      SendReceiverReports();
      ArmReportTimer();
    });
  }

  void SendReceiverReports() {
    const auto now = SteadyClock::now();
    std::vector<std::string> frames;
    // Read without the lock, which is possible because medias_ is fixed during play and the
    // statistics belong to the strand.
    for (const auto& m : medias_) {
      ReceiverReport rr;
      rr.ssrc = m->local_ssrc;
      for (auto& src : m->sources) {
        if (auto r = src.stats.MakeReport(src.ssrc, now)) rr.reports.push_back(*r);
      }
      // A media with nothing to report sends no frame.
      if (rr.reports.empty()) continue;
      auto bytes = MarshalReceiverReport(rr);
      if (!bytes) continue;
      auto frame = SerializeFrame(m->rtcp_channel, *bytes);
      if (frame) frames.push_back(std::move(*frame));
    }
    // Taken only for queueing, so building the reports does not hold up writers.
    std::lock_guard lock(mu_);
    if (ended_) return;
    for (auto& f : frames) {
      // Reports are dropped rather than queued behind a congested connection.
      if (out_bytes_ < kMaxQueuedWriteBytes) Enqueue(std::move(f));
    }
  }

  void ArmKeepAlive() {
    uint32_t timeout_seconds = kDefaultSessionTimeoutSeconds;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      if (session_ && session_->timeout_seconds && *session_->timeout_seconds > 0) {
        timeout_seconds = *session_->timeout_seconds;
      }
    }
    // Half the session timeout in milliseconds, but at least one second: 60 s gives 60 * 500 =
    // 30000 ms, and 1 s gives 500, raised to 1000. The LL constant makes the product 64 bits wide.
    auto period = std::chrono::milliseconds(std::max<int64_t>(1000, timeout_seconds * 500LL));
    keepalive_timer_.expires_after(period);
    keepalive_timer_.async_wait([this, self = shared_from_this()](error_code ec) {
      if (ec) return;
      SendKeepAlive();
      ArmKeepAlive();
    });
  }

  // The answer is not waited for: the reader drops it when it comes.
  void SendKeepAlive() {
    // Held across both calls, since Prepare and Enqueue require it. No Pending is registered, as a
    // wait would block the strand.
    std::lock_guard lock(mu_);
    if (ended_) return;
    Request req;
    req.method = get_parameter_ ? "GET_PARAMETER" : "OPTIONS";
    req.url = session_url_;
    uint32_t cseq = 0;
    auto bytes = Prepare(req, &cseq);
    if (!bytes) return;
    if (out_bytes_ < kMaxQueuedWriteBytes) Enqueue(std::move(*bytes));
  }

  const std::string scheme_;
  const std::string host_;
  const std::string port_;
  const ClientOptions options_;

  // Network objects: used on the strand only (and by the constructor/destructor).
  asio::strand<asio::io_context::executor_type> strand_;
  // Built on strand_, so its handlers run there. StartHandshake moves it into tls_.
  tcp::socket socket_;
  // Declared before tls_ so that it is destroyed after the stream made from it.
  std::unique_ptr<ssl::context> tls_ctx_;
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  asio::steady_timer keepalive_timer_;
  asio::steady_timer report_timer_;
  std::vector<uint8_t> read_buffer_;
  StreamParser parser_;
  RtpPacket packet_;  // the packet being handed to the callbacks
  SteadyClock::time_point last_receive_{};
  bool delivering_ = false;  // packets go to the callbacks (set when PLAY is sent)
  std::optional<SteadyClock::time_point> timeline_start_;

  // Guarded by mu_. medias_ (and the formats' callbacks) change only before PLAY/RECORD;
  // afterwards the strand reads them without the lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> ended_{false};
  // Separate from ended_: a client that failed has ended, but its Close must still run once to
  // wait for the strand.
  bool closed_ = false;
  std::optional<Error> end_error_;
  uint32_t cseq_ = 0;
  // Requests awaiting an answer, by CSeq. The slots belong to the waiting threads, which remove
  // them before returning.
  std::map<uint32_t, Pending*> pending_;
  std::deque<std::string> out_queue_;  // front: being written
  // Includes the message being written until its write completes.
  size_t out_bytes_ = 0;
  bool writing_ = false;
  uint64_t queued_ = 0;   // messages ever queued
  uint64_t written_ = 0;  // messages fully written
  bool have_credentials_ = false;
  std::string user_;
  std::string password_;
  std::optional<Authenticator> auth_;
  bool options_done_ = false;
  bool get_parameter_ = false;
  std::optional<SessionHeader> session_;
  std::string session_url_;  // PLAY, RECORD, TEARDOWN and keep-alives go here
  std::optional<Description> announced_;
  Mode mode_ = Mode::kIdle;
  std::vector<std::unique_ptr<MediaState>> medias_;
};

// What Client::Start hands out: closes the client when destroyed, from any thread (its own
// packet callbacks included); the client itself goes when its last handler has run.
class ClientHandle final : public Client {
 public:
  explicit ClientHandle(std::shared_ptr<ClientImpl> impl) : impl_(std::move(impl)) {}
  // Dropping the reference alone would not stop anything, because pending handlers hold their own
  // references to the client.
  ~ClientHandle() override { impl_->Close(); }

  Result<Response> Options(const url::URL& u) override { return impl_->Options(u); }
  Result<Description> Describe(const url::URL& u) override { return impl_->Describe(u); }
  Result<Response> Setup(const std::string& base_url, const Media* media) override {
    return impl_->Setup(base_url, media);
  }
  Result<Response> Play(std::optional<std::string> range) override {
    return impl_->Play(std::move(range));
  }
  Result<Response> Announce(const url::URL& u, const Description& desc) override {
    return impl_->Announce(u, desc);
  }
  Result<Response> Record() override { return impl_->Record(); }
  Status WritePacketRTP(const Media* media, const RtpPacket& pkt) override {
    return impl_->WritePacketRTP(media, pkt);
  }
  void OnPacketRTP(const Media* media, const format::Format* format, PacketCallback cb) override {
    impl_->OnPacketRTP(media, format, std::move(cb));
  }
  Error Wait() override { return impl_->Wait(); }
  void Close() override { impl_->Close(); }

 private:
  std::shared_ptr<ClientImpl> impl_;
};

}  // namespace

// Checks the scheme, fills in the port and blocks until the connection stands or has failed. The
// handle is made only after success, so a caller never gets an unconnected client.
Result<std::unique_ptr<Client>> Client::Start(std::string_view scheme, std::string_view host,
                                              ClientOptions options) {
  std::string s = text::ToLower(scheme);
  if (s != "rtsp" && s != "rtsps")
    return errors::Errorf("unsupported scheme {}", text::Quote(scheme));
  url::HostPort split = url::SplitHostPort(host);
  std::string h(split.host);
  std::string port(split.port.value_or(""));
  if (h.empty()) return errors::New("missing host");
  // The standard ports: 554 for rtsp and 322 for rtsps.
  if (port.empty()) port = s == "rtsps" ? "322" : "554";
  auto client = std::make_shared<ClientImpl>(s, std::move(h), std::move(port), std::move(options));
  TAMBLO_RETURN_IF_ERROR(client->Connect());
  return std::unique_ptr<Client>(std::make_unique<ClientHandle>(std::move(client)));
}

}  // namespace tamblo::platform::rtsp
