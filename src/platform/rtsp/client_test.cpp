/*
 * Tests the RTSP client against a GStreamer camera, a scripted server inside the test process, a
 * small TLS server and ffmpeg as the receiver of a published stream. The scripted server runs on
 * its own thread: it records each request and interleaved frame under a mutex, then hands the
 * request to the test's handler, which writes the answer bytes. DescribeAndSetup takes a client up
 * to the point before Play, because packet callbacks have to be registered there. Callbacks run on
 * a network thread, so what they share with the test body is atomic, guarded by a mutex, or read
 * only after Close has returned.
 */
#include "platform/rtsp/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/process/process.h"
#include "testing/allocations/allocations.h"
#include "testing/peers/camera.h"
#include "testing/testing.h"

namespace tamblo::platform::rtsp {
namespace {

using namespace std::chrono_literals;
using ::tamblo::testing::ThreadsOfThisProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using SteadyClock = std::chrono::steady_clock;
namespace tpeers = tamblo::testing::peers;

// The read timeout bounds the wait for an answer as well as silence after Play. A test in which
// the server stays quiet on purpose therefore picks a value above that pause, or a small one when
// the timeout itself is under test.
ClientOptions ShortTimeouts(std::chrono::milliseconds read = 2000ms) {
  ClientOptions o;
  o.read_timeout = read;
  o.write_timeout = 2000ms;
  return o;
}

// For the GStreamer camera, which builds and starts its encoder on the first DESCRIBE: seconds
// on a busy machine, most with the H.265 encoder.
ClientOptions CameraTimeouts() { return ShortTimeouts(20000ms); }

// ---------------------------------------------------------------------------------------------
// A scripted RTSP server of our own on 127.0.0.1, one connection at a time: it records every
// request and answers through a handler that writes whatever bytes the test wants.

class FakeServer {
 public:
  // Called for every request with the connection's socket; returns false to drop the
  // connection.
  using Handler = std::function<bool(const Request& req, int fd)>;

  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns. The thread is started in the body rather than the initialiser list
  // because mu_, cv_ and the vectors are declared after thread_ and must exist before Serve uses
  // them.
  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Both poll loops look at stop_ at least every 50 ms while idle, so the join is short unless a
  // handler is still running. The listening socket is closed only after the join; otherwise Serve
  // could poll a descriptor number that has been closed or reused.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string url(std::string_view path = "/cam") const {
    return fmt::format("rtsp://127.0.0.1:{}{}", port_, path);
  }

  // Hands out a copy, so a test can walk the list without the lock while the server thread goes on
  // appending.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method);
    return out;
  }
  // Waits until a request of this method arrived.
  bool WaitFor(const std::string& method, std::chrono::milliseconds timeout) {
    // The predicate is checked before the first wait, so a request that arrived earlier counts. A
    // timeout of 0 ms is thus a plain look at what has been recorded, which the TEARDOWN check
    // relies on.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& r : requests_) {
        if (r.method == method) return true;
      }
      return false;
    });
  }
  std::vector<InterleavedFrame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The count never goes down, so this reports that some connection has ended since the server
  // started, not that a particular one has.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_ > 0; });
  }

  // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would end the test process. The error is
  // dropped: the client leaving in the middle of a stream is normal in these tests.
  static void Send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The response is taken by value so that the request's CSeq can be set on it; the client numbers
  // its requests, and the answer has to carry the same number.
  static void Answer(int fd, const Request& req, Response res) {
    res.headers.Set("CSeq", std::string(req.headers.Get("CSeq").value_or("0")));
    Send(fd, res.Serialize().value());
  }
  // Channels follow the order of SETUP: with the description below, video RTP is channel 0, video
  // RTCP 1 and audio RTP 2.
  static void SendRtp(int fd, uint8_t channel, const RtpPacket& pkt) {
    Send(fd, SerializeFrame(channel, pkt.Marshal().value()).value());
  }

 private:
  // Connections are served strictly one after another; a further client connects into the listen
  // queue and gets no answer until the current connection has ended. closed_ is raised after the
  // descriptor is closed, so a test woken by WaitClosed knows that the socket is really gone.
  void Serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ServeConnection(fd);
      ::close(fd);
      {
        std::lock_guard lock(mu_);
        ++closed_;
      }
      cv_.notify_all();
    }
  }

  // The parser lives as long as the connection because a message may be split over several reads,
  // and one read may hold several messages; the inner loop drains them all before polling again.
  // Returning from here is how a connection is dropped, since Serve then closes it.
  void ServeConnection(int fd) {
    StreamParser parser;
    char buf[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      parser.Feed(std::string_view(buf, static_cast<size_t>(n)));
      for (;;) {
        auto msg = parser.Next();
        // Either check failing means there is no message to handle now, so the loop goes back to
        // poll for more bytes.
        if (!msg || !msg->has_value()) break;
        if (auto* frame = std::get_if<InterleavedFrame>(&**msg)) {
          std::lock_guard lock(mu_);
          // Frames are stored without a notification on cv_, so a test that waits for one has to
          // poll frames().
          frames_.push_back(std::move(*frame));
          continue;
        }
        auto* req = std::get_if<Request>(&**msg);
        if (req == nullptr) continue;
        {
          std::lock_guard lock(mu_);
          // The request is recorded before the handler runs, so it shows up in requests() even
          // when the handler drops the connection or never answers. The lock is released first: a
          // handler may sleep or block in a send, and the test must be able to read the list
          // meanwhile.
          requests_.push_back(*req);
        }
        cv_.notify_all();
        if (!handler_(*req, fd)) return;
      }
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it without taking mu_ while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<InterleavedFrame> frames_;
  int closed_ = 0;
};

// One H.264 video media (payload type 96) and one PCMU audio media (payload type 0).
constexpr std::string_view kTwoMediaSDP =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=fake\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\n"
    "a=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:trackID=1\r\n";

// Answers OPTIONS, DESCRIBE, SETUP and PLAY like a camera; on_play runs after the PLAY answer
// (or, with before_answer, before it).
struct CameraScript {
  // The client chooses its keep-alive from this list: with GET_PARAMETER in it that method is
  // used, without it OPTIONS.
  std::string public_methods = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER";
  // Only the part before the semicolon is the identifier that later requests must carry. The
  // timeout governs how often keep-alives come, so tests that want to see one lower it to 2
  // seconds.
  std::string session = "abc;timeout=60";
  std::function<void(int fd)> on_play;
  // When set, on_play writes its packets ahead of the PLAY answer on the same connection, so the
  // client has to take in RTP while its request is still waiting.
  bool before_answer = false;

  // Passing a script to FakeServer copies it into the handler, so its fields must be set before
  // that. on_play runs on the server's thread, and no further request is read until it returns.
  // Methods without a branch here, such as TEARDOWN and GET_PARAMETER, get a default Response with
  // only the CSeq added.
  bool operator()(const Request& req, int fd) const {
    Response res;
    if (req.method == "OPTIONS") {
      res.headers.Add("Public", public_methods);
    } else if (req.method == "DESCRIBE") {
      res.headers.Add("Content-Type", "application/sdp");
      res.headers.Add("Content-Base", req.url + "/");
      res.body = std::string(kTwoMediaSDP);
    } else if (req.method == "SETUP") {
      res.headers.Add("Session", session);
      // Echoing the header accepts exactly the interleaved channels the client proposed.
      res.headers.Add("Transport", std::string(req.headers.Get("Transport").value_or("")));
    } else if (req.method == "PLAY") {
      res.headers.Add("Session", session);
      if (before_answer && on_play) on_play(fd);
      FakeServer::Answer(fd, req, res);
      if (!before_answer && on_play) on_play(fd);
      return true;
    }
    FakeServer::Answer(fd, req, res);
    return true;
  }
};

// A camera that, once the test has seen Play return (played), sends what send writes.
CameraScript SendingOncePlayed(const std::atomic<bool>& played, std::function<void(int fd)> send) {
  CameraScript script;
  // The flag is captured by reference and polled on the server's thread, so it must be declared
  // before the server and outlive it. Waiting for it keeps packets from reaching a callback while
  // the test thread is still inside Play.
  script.on_play = [&played, send = std::move(send)](int fd) {
    while (!played) std::this_thread::sleep_for(1ms);
    send(fd);
  };
  return script;
}

// Describes, sets up every media and plays; the client and its description.
struct Playing {
  std::unique_ptr<Client> client;
  // Owns the Media and Format objects whose raw pointers are passed to Setup and OnPacketRTP. They
  // are held through smart pointers, so their addresses survive moving the description.
  Description desc;
};

// The first failing step returns its error. Medias are set up in the order of the description,
// which fixes their channels: the first gets 0 and 1, the second 2 and 3. Play is left to the
// caller, who registers callbacks first.
Result<Playing> DescribeAndSetup(const std::string& host, const std::string& raw_url,
                                 ClientOptions options) {
  TAMBLO_ASSIGN_OR_RETURN(auto u, url::Parse(raw_url));
  TAMBLO_ASSIGN_OR_RETURN(auto client, Client::Start("rtsp", host, options));
  TAMBLO_ASSIGN_OR_RETURN(auto desc, client->Describe(u));
  for (const auto& m : desc.medias) {
    TAMBLO_ASSIGN_OR_RETURN(auto res, client->Setup(desc.base_url, m.get()));
    (void)res;
  }
  return Playing{std::move(client), std::move(desc)};
}

// The NAL unit types an H.264 or H.265 RTP payload carries (single, aggregated, or the
// starting fragment).
std::vector<int> NalTypes(const std::vector<uint8_t>& p, bool h265) {
  std::vector<int> out;
  if (p.size() < 2) return out;
  if (!h265) {
    // The type is the low five bits of the first byte: 0x65 gives 5, 0x41 gives 1.
    int t = p[0] & 0x1f;
    // The second byte of a fragment holds the start flag in its top bit and the real type in its
    // low five bits. The bytes 0x7c 0x85 are a type 28 fragment that starts a NAL unit of type 5.
    // Later fragments lack the flag and add nothing, so a fragmented unit counts once.
    if (t == 28 && p.size() > 1 && (p[1] & 0x80)) out.push_back(p[1] & 0x1f);  // FU-A start
    if (t == 24) {                                                             // STAP-A
      // Each entry is a two-byte big-endian size followed by the unit. For 78 00 02 67 42 00 01 68
      // the first size is 2 and the unit at index 3 has type 7; i then moves from 1 to 5, where
      // the size is 1 and the unit at index 7 has type 8. A size of zero or one that runs past the
      // payload ends the walk, keeping the types found so far.
      for (size_t i = 1; i + 2 < p.size();) {
        size_t n = (size_t{p[i]} << 8) | p[i + 1];
        if (i + 2 + n > p.size() || n == 0) break;
        out.push_back(p[i + 2] & 0x1f);
        i += 2 + n;
      }
    }
    // Types below 24 are plain units that fill the whole payload; other types not handled above
    // yield nothing.
    if (t < 24) out.push_back(t);
    return out;
  }
  // H.265 has a two-byte header with the type in bits 1 to 6 of the first byte: 0x26 shifted right
  // by one is 19. The fragment header and the aggregated units therefore start at index 2, not 1
  // as in H.264.
  int t = (p[0] >> 1) & 0x3f;
  // For 0x62 0x01 0x93 the type is 49, the start flag is set in 0x93, and its low six bits give
  // 19.
  if (t == 49 && p.size() > 2 && (p[2] & 0x80)) out.push_back(p[2] & 0x3f);  // FU start
  if (t == 48) {                                                             // AP
    for (size_t i = 2; i + 2 < p.size();) {
      size_t n = (size_t{p[i]} << 8) | p[i + 1];
      if (i + 2 + n > p.size() || n == 0) break;
      out.push_back((p[i + 2] >> 1) & 0x3f);
      i += 2 + n;
    }
  }
  if (t < 48) out.push_back(t);
  return out;
}

bool IsKeyNal(int type, bool h265) { return h265 ? (type >= 16 && type <= 21) : type == 5; }

// ---------------------------------------------------------------------------------------------
// Reading from the real camera.

class CameraPlayTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CameraPlayTest, PacketsKeyFramesAndPresentationTimes) {
  const bool h265 = GetParam() == "h265";
  // A small picture, so that the encoder keeps close to real time on a busy machine too.
  auto cam =
      tpeers::RtspCamera::Start({.codec = GetParam(), .width = 320, .height = 240, .fps = 25});
  ASSERT_TRUE(cam) << cam.error();
  auto p = DescribeAndSetup(fmt::format("127.0.0.1:{}", (*cam)->port()), (*cam)->url(),
                            CameraTimeouts());
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->desc.medias.size(), 1u);
  const Media* media = p->desc.medias[0].get();
  ASSERT_EQ(media->formats.size(), 1u);
  const format::Format* fmt = media->formats[0].get();
  EXPECT_EQ(fmt->codec(), h265 ? format::Codec::kH265 : format::Codec::kH264);
  EXPECT_EQ(fmt->ClockRate(), 90000u);

  // Filled on a network thread and judged on the test thread; mu guards every field, so the
  // waiting predicate and the final checks both take it.
  struct Seen {
    std::mutex mu;
    int packets = 0;
    bool key = false;
    SteadyClock::time_point key_arrival;
    std::vector<std::pair<SteadyClock::time_point, int64_t>> arrivals;  // with the PTS
    bool pts_missing = false;
  } seen;
  p->client->OnPacketRTP(media, fmt, [&](RtpPacket& pkt, std::optional<int64_t> pts) {
    std::lock_guard lock(seen.mu);
    auto now = SteadyClock::now();
    if (!pts) {
      seen.pts_missing = true;
      return;
    }
    ++seen.packets;
    seen.arrivals.emplace_back(now, *pts);
    for (int t : NalTypes(pkt.payload, h265)) {
      if (IsKeyNal(t, h265) && !seen.key) {
        seen.key = true;
        seen.key_arrival = now;
      }
    }
  });
  // The arrival one second after the first (the encoder's start-up burst is over), from which
  // the PTS advance is compared with the wall clock below.
  const auto reference = [&seen] {
    // The caller must hold seen.mu. With no arrivals the search runs over an empty range, so
    // front() is never reached and end() comes back.
    return std::find_if(seen.arrivals.begin(), seen.arrivals.end(),
                        [&](const auto& a) { return a.first - seen.arrivals.front().first >= 1s; });
  };
  const auto play_time = SteadyClock::now();
  auto res = p->client->Play();
  ASSERT_TRUE(res) << res.error();
  // Plays until there is enough to judge: a busy machine may start the camera's encoder late
  // and run it below real time.
  tamblo::testing::Eventually(
      [&] {
        std::lock_guard lock(seen.mu);
        // Together with the two seconds required after the reference, which itself lies one second
        // in, this asks for at least three seconds of packets. The result of the wait is not
        // asserted: on a timeout the checks below say which condition was missed.
        if (!seen.key || seen.packets <= 50) return false;
        const auto ref = reference();
        return ref != seen.arrivals.end() && seen.arrivals.back().first - ref->first >= 2s;
      },
      60s);
  // Must come before the lock below is taken. Close waits for a running callback, and that
  // callback may itself be waiting for seen.mu, so closing with the mutex held would deadlock.
  p->client->Close();
  EXPECT_TRUE(errors::Is(p->client->Wait(), ErrClientTerminated));

  std::lock_guard lock(seen.mu);
  EXPECT_FALSE(seen.pts_missing);
  EXPECT_GT(seen.packets, 50);
  ASSERT_TRUE(seen.key) << "no key frame";
  EXPECT_LT(seen.key_arrival - play_time, 5s);
  // The first packet opens the time line; the camera's frames are spaced by its clock.
  EXPECT_EQ(seen.arrivals.front().second, 0);
  int64_t min_pts = 0;
  // The minimum starts at 0, so the check below fails only when some packet was placed before the
  // first one.
  for (const auto& [t, pts] : seen.arrivals) min_pts = std::min(min_pts, pts);
  EXPECT_GE(min_pts, 0);
  // From one second in to the end, the PTS advance follows the wall clock: loosely, since a
  // loaded machine slows the camera's encoder to a fraction of real time (the exact arithmetic
  // is checked against a scripted server below); a PTS in the wrong unit (milliseconds, or
  // another clock rate) is off by 90 times or more.
  const auto& last = seen.arrivals.back();
  const auto ref = reference();
  ASSERT_NE(ref, seen.arrivals.end());
  const double elapsed = std::chrono::duration<double>(last.first - ref->first).count();
  // At real time two seconds of arrivals advance the PTS by 180000 ticks, which gives 2.0 here.
  // Had the PTS been in milliseconds, the advance of 2000 would give 0.022, far below the lower
  // bound of 0.2.
  const double pts_seconds = static_cast<double>(last.second - ref->second) / 90000.0;
  EXPECT_GT(elapsed, 1.5);
  EXPECT_GT(pts_seconds, elapsed * 0.1) << "PTS span does not follow the arrival span";
  EXPECT_LT(pts_seconds, elapsed * 10) << "PTS span does not follow the arrival span";
}

INSTANTIATE_TEST_SUITE_P(Codecs, CameraPlayTest, ::testing::Values("h264", "h265"));

TEST(ClientCameraTest, AuthenticationAndStatusErrors) {
  // Contains ':' and '@', which also delimit the user information in a URL, so the login succeeds
  // only if the password is escaped in the URL and restored intact by the parser.
  const std::string password = "s3cr:et@pw";
  auto cam = tpeers::RtspCamera::Start({.user = "viewer", .password = password});
  ASSERT_TRUE(cam) << cam.error();
  const std::string host = fmt::format("127.0.0.1:{}", (*cam)->port());
  const std::string wrong = "wrong-Pa55";

  struct Case {
    std::string name;
    std::string url;
    int want_status;  // 0: success
    // Strings that must not turn up in the error text.
    std::vector<std::string> secrets;
  };
  std::string right_404 = (*cam)->url();
  // Replaces the 7 characters of "/stream", searching from the end so that only the path is
  // touched; the credentials stay right and the server gets as far as looking up the path.
  right_404.replace(right_404.rfind("/stream"), 7, "/nothing");
  const Case cases[] = {
      {"right password", (*cam)->url(), 0, {}},
      {"wrong password", (*cam)->url_with("viewer", wrong), 401, {wrong}},
      {"no credentials", (*cam)->url_with("", ""), 401, {}},
      {"unknown path", right_404, 404, {password}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = url::Parse(c.url);
    ASSERT_TRUE(u) << u.error();
    auto client = Client::Start("rtsp", host, CameraTimeouts());
    ASSERT_TRUE(client) << client.error();
    auto desc = (*client)->Describe(*u);
    if (c.want_status == 0) {
      ASSERT_TRUE(desc) << desc.error();
      EXPECT_EQ(desc->medias.size(), 1u);
      // Setup and Play follow the successful DESCRIBE to show that later requests are authorised
      // too.
      auto res = (*client)->Setup(desc->base_url, desc->medias[0].get());
      EXPECT_TRUE(res) << res.error();
      res = (*client)->Play();
      EXPECT_TRUE(res) << res.error();
    } else {
      ASSERT_FALSE(desc);
      const auto* se = errors::As<StatusError>(desc.error());
      ASSERT_NE(se, nullptr) << desc.error();
      EXPECT_EQ(se->status_code, c.want_status);
      EXPECT_THAT(desc.error().message(), HasSubstr(fmt::format("{}", c.want_status)));
      if (c.want_status == 404) {
        EXPECT_EQ(desc.error().message(), "bad status code: 404 (Not Found)");
      }
      for (const auto& s : c.secrets) EXPECT_THAT(desc.error().message(), Not(HasSubstr(s)));
    }
    (*client)->Close();
  }
}

TEST(ClientCameraTest, CameraKilledWhilePlayingEndsTheClient) {
  auto cam = tpeers::RtspCamera::Start();
  ASSERT_TRUE(cam) << cam.error();
  auto p = DescribeAndSetup(fmt::format("127.0.0.1:{}", (*cam)->port()), (*cam)->url(),
                            CameraTimeouts());
  ASSERT_TRUE(p) << p.error();
  std::atomic<int> packets{0};
  p->client->OnPacketRTP(p->desc.medias[0].get(), p->desc.medias[0]->formats[0].get(),
                         [&](RtpPacket&, std::optional<int64_t>) { ++packets; });
  ASSERT_TRUE(p->client->Play());
  EXPECT_TRUE(tamblo::testing::Eventually([&] { return packets.load() > 0; }, 30s));
  (*cam)->Kill();
  const auto killed = SteadyClock::now();
  Error err = p->client->Wait();
  // The read timeout here is 20 s, so ending within 3 s shows that the client noticed the
  // connection closing and did not merely run into silence.
  EXPECT_LT(SteadyClock::now() - killed, 3s);
  EXPECT_FALSE(errors::Is(err, ErrClientTerminated)) << err;
  p->client->Close();
  EXPECT_FALSE(errors::Is(p->client->Wait(), ErrClientTerminated)) << "Close replaced the error";
}

// ---------------------------------------------------------------------------------------------
// Against the scripted server: the exact requests, the time line and broken servers.

TEST(ClientFakeServerTest, RequestsKeepAliveTeardownAndTimeLine) {
  // The second media's first packet comes 200 ms after the first one's; the video timestamps
  // wrap around 2^32.
  CameraScript script;
  script.session = "abc;timeout=2";  // keep-alive every second
  script.before_answer = true;       // the first packets overtake the PLAY answer
  script.on_play = [](int fd) {
    RtpPacket v;
    v.payload_type = 96;
    v.ssrc = 1;
    v.payload = {0x65, 0x88};
    v.sequence_number = 10;
    v.timestamp = 0xFFFFFF00u;
    FakeServer::SendRtp(fd, 0, v);
    std::this_thread::sleep_for(200ms);
    RtpPacket a;
    a.payload_type = 0;
    a.ssrc = 2;
    a.payload = {1, 2, 3};
    a.timestamp = 777;
    FakeServer::SendRtp(fd, 2, a);
    v.sequence_number = 11;
    v.timestamp = 0x00000100u;  // 512 ticks after the first, across the wrap
    FakeServer::SendRtp(fd, 0, v);
    v.sequence_number = 12;
    v.timestamp = 0xFFFFFE00u;  // before the first: a negative step
    FakeServer::SendRtp(fd, 0, v);
  };
  FakeServer server(script);
  auto u = url::Parse("rtsp://user:pw@" + server.host() + "/cam").value();
  // The hooks are called from more than one thread: answers are reported on the network loop,
  // requests also from the test thread.
  std::mutex hook_mu;
  std::vector<std::string> sent, answered;  // as the hooks saw them
  ClientOptions options = ShortTimeouts(5000ms);
  options.on_request = [&](const Request& r) {
    std::lock_guard lock(hook_mu);
    sent.push_back(r.method);
  };
  options.on_response = [&](const Response& r) {
    std::lock_guard lock(hook_mu);
    answered.push_back(std::to_string(r.status_code));
  };
  auto client = Client::Start("rtsp", server.host(), options);
  ASSERT_TRUE(client) << client.error();
  auto desc = (*client)->Describe(u);
  ASSERT_TRUE(desc) << desc.error();
  ASSERT_EQ(desc->medias.size(), 2u);
  EXPECT_EQ(desc->base_url, server.url("/cam/"));
  for (const auto& m : desc->medias) ASSERT_TRUE((*client)->Setup(desc->base_url, m.get()));

  std::mutex mu;
  std::vector<std::pair<char, int64_t>> pts;  // 'v' or 'a'
  for (size_t i = 0; i < 2; ++i) {
    const Media* m = desc->medias[i].get();
    const char kind = i == 0 ? 'v' : 'a';
    (*client)->OnPacketRTP(m, m->formats[0].get(),
                           [&, kind](RtpPacket&, std::optional<int64_t> packet_pts) {
                             std::lock_guard lock(mu);
                             // A missing PTS is recorded as -1, which matches none of the values
                             // expected below.
                             pts.emplace_back(kind, packet_pts.value_or(-1));
                           });
  }
  ASSERT_TRUE((*client)->Play());
  ASSERT_TRUE(server.WaitFor("GET_PARAMETER", 3s)) << "no keep-alive";
  (*client)->Close();
  EXPECT_TRUE(errors::Is((*client)->Wait(), ErrClientTerminated));
  // Waiting for the server to finish the connection ensures that TEARDOWN has been recorded before
  // the lists are compared.
  ASSERT_TRUE(server.WaitClosed(2s));
  {
    std::lock_guard lock(hook_mu);
    EXPECT_EQ(sent, server.methods());
    EXPECT_EQ(answered.size(), sent.size());
  }

  auto reqs = server.requests();
  std::vector<std::string> methods;
  for (const auto& r : reqs) {
    // How many keep-alives were sent depends on timing, so they are left out before the exact
    // order is checked.
    if (r.method != "GET_PARAMETER") methods.push_back(r.method);
  }
  EXPECT_THAT(methods,
              ::testing::ElementsAre("OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY", "TEARDOWN"));
  uint32_t last_cseq = 0;
  bool first_setup = true;
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.method);
    auto cseq = GetCSeq(r.headers);
    ASSERT_TRUE(cseq);
    EXPECT_GT(*cseq, last_cseq);
    last_cseq = *cseq;
    EXPECT_EQ(r.headers.Get("User-Agent").value_or(""), "tamblo");
    EXPECT_THAT(r.url, Not(HasSubstr("pw"))) << "credentials in a request URL";
    // The first SETUP is sent before the server has given out a session. Its answer carries
    // "abc;timeout=2", and the requests after it must send back "abc" without the parameter.
    if (r.method == "SETUP" && first_setup) {
      first_setup = false;
      EXPECT_FALSE(r.headers.Has("Session"));
    } else if (r.method == "SETUP" || r.method == "PLAY" || r.method == "TEARDOWN" ||
               r.method == "GET_PARAMETER") {
      EXPECT_EQ(r.headers.Get("Session").value_or(""), "abc");
    }
  }
  // The fixed indices rely on no keep-alive being sent before PLAY: 1 is DESCRIBE, 2 and 3 are the
  // SETUPs, 4 is PLAY.
  EXPECT_EQ(reqs[1].headers.Get("Accept").value_or(""), "application/sdp");
  // The media's relative control attribute "trackID=0" is appended to the Content-Base, which ends
  // in a slash.
  EXPECT_EQ(reqs[2].url, server.url("/cam/trackID=0"));
  EXPECT_EQ(reqs[2].headers.Get("Transport").value_or(""), "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(reqs[3].headers.Get("Transport").value_or(""), "RTP/AVP/TCP;unicast;interleaved=2-3");
  // PLAY addresses the base URL of the whole presentation, so one request starts both medias.
  EXPECT_EQ(reqs[4].url, server.url("/cam/"));

  std::lock_guard lock(mu);
  // All four packets were written ahead of the PLAY answer, so a client that discarded early
  // packets would fail here.
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_EQ(pts[0], std::make_pair('v', int64_t{0}));
  // Audio at 8 kHz placed at its arrival, about 200 ms into the line.
  EXPECT_EQ(pts[1].first, 'a');
  // 200 ms at PCMU's 8000 Hz are 1600 ticks; the tolerance of 400 ticks allows 50 ms of jitter.
  // The sender's RTP timestamp of 777 has no influence, since a format's first packet is placed by
  // its arrival.
  EXPECT_NEAR(static_cast<double>(pts[1].second), 1600, 400);
  // Modulo 2^32, 0x00000100 minus 0xFFFFFF00 is 0x200, hence 512. For the last packet, 0xFFFFFE00
  // minus 0xFFFFFF00 is -0x100, hence -256 rather than a jump of nearly 2^32.
  EXPECT_EQ(pts[2], std::make_pair('v', int64_t{512}));
  EXPECT_EQ(pts[3], std::make_pair('v', int64_t{-256}));
}

TEST(ClientFakeServerTest, KeepAliveFallsBackToOptions) {
  CameraScript script;
  script.public_methods = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN";
  script.session = "s1;timeout=2";
  FakeServer server(script);
  auto p = DescribeAndSetup(server.host(), server.url(), ShortTimeouts(5000ms));
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->client->Play());
  // With a session timeout of 2 s a keep-alive comes every second, so 1.5 s falls between the
  // first and the second. The expected count of two OPTIONS is the one sent before DESCRIBE plus
  // this keep-alive.
  std::this_thread::sleep_for(1500ms);
  p->client->Close();
  auto methods = server.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "OPTIONS"), 2)
      << ::testing::PrintToString(methods);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "GET_PARAMETER"), 0);
}

TEST(ClientFakeServerTest, ReceiverReportsAndSenderReports) {
  std::atomic<bool> stop{false};
  std::thread sender;
  CameraScript script;
  script.on_play = [&](int fd) {
    // Sending needs its own thread: on_play runs on the server's thread, which has to return to
    // reading or the client's reports would never be recorded.
    sender = std::thread([&, fd] {
      RtpPacket v;
      v.payload_type = 96;
      v.ssrc = 0x1234;
      v.payload = {0x41, 0x00};
      for (uint16_t seq = 100; !stop; ++seq) {
        // The increment still runs, so the numbers go from 104 to 106 and the receiver must count
        // exactly one packet as lost.
        if (seq == 105) continue;  // one packet lost
        v.sequence_number = seq;
        // 3600 ticks at 90 kHz are the 40 ms between two packets.
        v.timestamp = seq * 3600u;
        FakeServer::SendRtp(fd, 0, v);
        // Sent about 0.4 s into the stream, well ahead of the first receiver report after 5 s, so
        // that report can already refer to it.
        if (seq == 110) {
          SenderReport sr;
          sr.ssrc = 0x1234;
          sr.ntp_time = 0x0102030405060708ull;
          sr.rtp_time = v.timestamp;
          FakeServer::Send(fd, SerializeFrame(1, MarshalSenderReport(sr).value()).value());
        }
        std::this_thread::sleep_for(40ms);
      }
    });
  };
  FakeServer server(script);
  auto p = DescribeAndSetup(server.host(), server.url(), ShortTimeouts());
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->client->Play());
  std::optional<ReceiverReport> rr;
  // Eight seconds leave room for one report at the 5 s interval. Each round looks again at all
  // frames recorded so far, because frames() returns the whole list.
  for (auto deadline = SteadyClock::now() + 8s; !rr && SteadyClock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    for (const auto& f : server.frames()) {
      EXPECT_EQ(f.channel, 1) << "a report on a channel other than the video's RTCP one";
      auto packets = ParseRtcp(f.payload);
      ASSERT_TRUE(packets) << packets.error();
      for (const auto& pkt : *packets) {
        if (const auto* r = std::get_if<ReceiverReport>(&pkt)) rr = *r;
      }
    }
  }
  // The sender is stopped and joined before the client closes. It writes to the server's
  // descriptor, which is closed, and whose number may be reused, once the connection ends.
  stop = true;
  if (sender.joinable()) sender.join();
  p->client->Close();
  ASSERT_TRUE(rr) << "no receiver report";
  ASSERT_EQ(rr->reports.size(), 1u);
  const auto& block = rr->reports[0];
  EXPECT_EQ(block.ssrc, 0x1234u);
  EXPECT_EQ(block.cumulative_lost, 1);
  EXPECT_GT(block.extended_highest_sequence, 110u);
  // The last-SR field is the middle 32 bits of the 64-bit NTP time: of 0x0102030405060708 the two
  // outer bytes on each side are dropped, leaving 0x03040506.
  EXPECT_EQ(block.last_sr, 0x03040506u) << "the sender report was not taken in";
}

TEST(ClientFakeServerTest, SilentServerEndsTheClientAfterTheReadTimeout) {
  FakeServer server(CameraScript{});  // answers, then sends no packet
  auto p = DescribeAndSetup(server.host(), server.url(), ShortTimeouts(800ms));
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->client->Play());
  // Taken after Play has returned, while the client's silence may count from the slightly earlier
  // PLAY answer; that is why the lower bound is 700 ms and not 800. The script's session timeout
  // of 60 s keeps keep-alive answers from breaking the silence.
  const auto start = SteadyClock::now();
  Error err = p->client->Wait();
  const auto took = SteadyClock::now() - start;
  EXPECT_THAT(err.message(), HasSubstr("no data received"));
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 2s);
  p->client->Close();
}

TEST(ClientFakeServerTest, BrokenAnswersFailTheRequestWithoutHanging) {
  struct Case {
    std::string name;
    std::function<void(const Request&, int)> describe;  // how DESCRIBE is answered
    std::string want;                                   // in the error text
  };
  // Must be larger than the header size the client's parser accepts. It is declared before the
  // cases because one of their handlers captures it by reference.
  const std::string huge_header(70 * 1024, 'x');
  const Case cases[] = {
      {"not RTSP", [](const Request&, int fd) { FakeServer::Send(fd, "HTTP/1.1 200 OK\r\n\r\n"); },
       "invalid data"},
      {"bad header line",
       [](const Request& r, int fd) {
         FakeServer::Send(fd, fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nno colon\r\n\r\n",
                                          r.headers.Get("CSeq").value_or("")));
       },
       "invalid data"},
      {"oversized header",
       [&](const Request&, int fd) {
         FakeServer::Send(fd, "RTSP/1.0 200 OK\r\nX-Big: " + huge_header + "\r\n\r\n");
       },
       "invalid data"},
      {"oversized body",
       [](const Request& r, int fd) {
         // The announced body never follows. The expected error is "invalid data" and not a
         // missing answer, so the client must reject the length itself instead of waiting for the
         // bytes.
         FakeServer::Send(fd, fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nContent-Length: "
                                          "999999999\r\n\r\n",
                                          r.headers.Get("CSeq").value_or("")));
       },
       "invalid data"},
      {"bad SDP",
       [](const Request& r, int fd) {
         Response res;
         // The status, CSeq and content type are all in order, so the failure can only come from
         // parsing the body.
         res.headers.Add("Content-Type", "application/sdp");
         res.body = "this is not a description";
         FakeServer::Answer(fd, r, res);
       },
       "invalid SDP"},
      {"no answer", [](const Request&, int) {}, "no answer within"},
      {"server error",
       [](const Request& r, int fd) {
         Response res;
         res.status_code = 503;
         FakeServer::Answer(fd, r, res);
       },
       "bad status code: 503 (Service Unavailable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server and connection. Requests other than DESCRIBE are answered
    // normally, so the error checked below belongs to DESCRIBE.
    FakeServer server([&](const Request& req, int fd) {
      if (req.method == "DESCRIBE") {
        c.describe(req, fd);
        return true;
      }
      FakeServer::Answer(fd, req, Response{});
      return true;
    });
    auto client = Client::Start("rtsp", server.host(), ShortTimeouts(700ms));
    ASSERT_TRUE(client) << client.error();
    const auto start = SteadyClock::now();
    auto desc = (*client)->Describe(url::Parse(server.url()).value());
    // The case without an answer uses up the full read timeout of 700 ms; the limit leaves about
    // as much again for a slow machine.
    EXPECT_LT(SteadyClock::now() - start, 1500ms);
    ASSERT_FALSE(desc);
    EXPECT_THAT(desc.error().message(), HasSubstr(c.want));
    (*client)->Close();
  }
}

TEST(ClientFakeServerTest, CloseIsPromptWhateverTheServerDoes) {
  // DESCRIBE is never answered: Close from another thread ends the waiting request.
  {
    FakeServer server([](const Request& req, int fd) {
      if (req.method != "DESCRIBE") FakeServer::Answer(fd, req, Response{});
      return true;
    });
    auto client = Client::Start("rtsp", server.host(), ShortTimeouts(10000ms));
    ASSERT_TRUE(client) << client.error();
    std::thread closer([&] {
      // Gives Describe time to be waiting for its answer. The read timeout is 10 s, so returning
      // within 1.5 s with ErrClientTerminated can only be the work of Close.
      std::this_thread::sleep_for(300ms);
      (*client)->Close();
    });
    const auto start = SteadyClock::now();
    auto desc = (*client)->Describe(url::Parse(server.url()).value());
    EXPECT_LT(SteadyClock::now() - start, 1500ms);
    closer.join();
    ASSERT_FALSE(desc);
    EXPECT_TRUE(errors::Is(desc.error(), ErrClientTerminated)) << desc.error();
  }
  // TEARDOWN is never answered: Close gives up after a short wait.
  {
    CameraScript script;
    FakeServer server([&](const Request& req, int fd) {
      // Returning true without answering keeps the connection open, so Close gets neither a reply
      // nor a disconnect and has to rely on its own time limit.
      return req.method == "TEARDOWN" ? true : script(req, fd);
    });
    auto p = DescribeAndSetup(server.host(), server.url(), ShortTimeouts(10000ms));
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->client->Play());
    const auto start = SteadyClock::now();
    p->client->Close();
    EXPECT_LT(SteadyClock::now() - start, 2s);
    EXPECT_TRUE(server.WaitFor("TEARDOWN", 0ms));
    EXPECT_TRUE(errors::Is(p->client->Wait(), ErrClientTerminated));
  }
}

// Clients wait on the program's shared network loop, not on a thread each; each still gets its
// own answers, and closing one leaves the others working. (The fake server serves one
// connection at a time, in the order they came.)
TEST(ClientFakeServerTest, ManyClientsShareTheNetworkThreads) {
  FakeServer server([](const Request& req, int fd) {
    FakeServer::Answer(fd, req, Response{});
    return true;
  });
  // The first client may start the shared loop; later ones add no thread (an address needs no
  // lookup, so not even Asio's lookup thread of each of the loop's contexts).
  std::vector<std::unique_ptr<Client>> clients;
  size_t threads_with_one = 0;
  for (int i = 0; i < 6; ++i) {
    auto client = Client::Start("rtsp", server.host(), ShortTimeouts());
    ASSERT_TRUE(client) << client.error();
    clients.push_back(std::move(*client));
    // The baseline is taken after the first client, so threads started along with the shared loop
    // are already included.
    if (i == 0) threads_with_one = ThreadsOfThisProcess();
  }
  EXPECT_EQ(ThreadsOfThisProcess(), threads_with_one);
  for (auto& c : clients) {
    // The order matters: the server answers only the connection it is serving, the oldest one.
    // Destroying each client after its request closes that connection and lets the server accept
    // the next; without the reset the second request would time out.
    EXPECT_TRUE(c->Options(url::Parse(server.url()).value()));
    c.reset();
  }
}

// A client destroyed from its own packet callback (a reader giving up on what it received)
// closes its connection; no callback follows and nothing of it is used afterwards.
TEST(ClientFakeServerTest, AClientMayBeDestroyedFromItsOwnPacketCallback) {
  std::atomic<bool> played{false};  // packets come once Play has returned
  CameraScript script = SendingOncePlayed(played, [](int fd) {
    RtpPacket v;
    v.payload_type = 96;
    v.ssrc = 0x1234;
    v.payload = {0x41, 0x00};
    for (uint16_t seq = 1; seq <= 20; ++seq) {
      v.sequence_number = seq;
      FakeServer::SendRtp(fd, 0, v);
    }
  });
  FakeServer server(script);
  auto p = DescribeAndSetup(server.host(), server.url(), ShortTimeouts());
  ASSERT_TRUE(p) << p.error();
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
  const Media* video = p->desc.medias[0].get();
  p->client->OnPacketRTP(video, video->formats[0].get(), [&](RtpPacket&, std::optional<int64_t>) {
    ++calls;
    // Destroying on the second of 20 packets leaves more on the way, so a client that went on
    // delivering would raise the count above 2.
    if (calls == 2) {
      p->client.reset();
      destroyed = true;
    }
  });
  ASSERT_TRUE(p->client->Play());
  played = true;
  ASSERT_TRUE(tamblo::testing::Eventually([&] { return destroyed.load(); }, 5s));
  EXPECT_TRUE(server.WaitClosed(5000ms));
  // Leaves time for a stray callback to show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 2);
}

TEST(ClientFakeServerTest, SteadyReceptionAllocatesNothingPerPacket) {
  // Bursts of video packets of varying sizes, many to a read, and a sender report now and then;
  // the callback keeps nothing, so what is allocated on the network thread between two packets
  // is the client's own doing.
  constexpr int kPackets = 2000;
  constexpr int kWarmUp = 200;
  std::atomic<bool> played{false};
  CameraScript script = SendingOncePlayed(played, [&](int fd) {
    RtpPacket v;
    v.payload_type = 96;
    v.ssrc = 0x1234;
    SenderReport sr;
    sr.ssrc = v.ssrc;
    const std::string report = SerializeFrame(1, MarshalSenderReport(sr).value()).value();
    std::string burst;
    for (int i = 0; i < kPackets; ++i) {
      v.sequence_number = static_cast<uint16_t>(i);
      // Integer division gives ten consecutive packets one timestamp, like the packets of one
      // picture: packet 37 gets 3 * 6000 = 18000. The marker is set on the tenth of each group,
      // here packet 39.
      v.timestamp = static_cast<uint32_t>(i / 10 * 6000);
      v.marker = i % 10 == 9;
      v.payload.assign(1000 + i % 400, 0x41);
      burst += SerializeFrame(0, v.Marshal().value()).value();
      if (i % 100 == 50) burst += report;
      // Flushes after every 50 packets. kPackets is a multiple of 50, so the last burst goes out
      // with packet 1999 and nothing stays behind.
      if (i % 50 == 49) {
        FakeServer::Send(fd, burst);
        burst.clear();
      }
    }
  });
  FakeServer server(script);
  auto p = DescribeAndSetup(server.host(), server.url(), ShortTimeouts());
  ASSERT_TRUE(p) << p.error();

  // Written on the network thread only, read after Close.
  std::thread::id last_thread;
  uint64_t last_count = 0;
  uint64_t allocated = 0;
  // At most 2000 - 200 = 1800 gaps between packets can be measured. The test wants more than 900
  // of them, and with all 1800 it tolerates fewer than 225 allocations.
  int measured = 0, wrong = 0;
  std::atomic<int> received{0};
  const Media* video = p->desc.medias[0].get();
  p->client->OnPacketRTP(video, video->formats[0].get(),
                         [&](RtpPacket& pkt, std::optional<int64_t>) {
                           // Read before anything else, and last_count is read again at the end,
                           // so the difference covers only the stretch between two callbacks and
                           // leaves out what the checks here may allocate.
                           const uint64_t count = ::tamblo::testing::allocations::OfThisThread();
                           const int i = received.load();
                           // Sizes run from 1000 to 1399: packet 1234 must have 1034 bytes.
                           // Checking content as well as order catches a reused buffer that still
                           // holds an earlier packet.
                           if (pkt.sequence_number != i || pkt.payload.size() != 1000u + i % 400 ||
                               pkt.payload.back() != 0x41 || pkt.marker != (i % 10 == 9)) {
                             ++wrong;
                           }
                           // The counter belongs to a thread, so a difference means something only
                           // when the previous callback ran on the same one. The first kWarmUp
                           // packets are left out so that start-up allocations do not count.
                           if (i >= kWarmUp && std::this_thread::get_id() == last_thread) {
                             allocated += count - last_count;
                             ++measured;
                           }
                           last_thread = std::this_thread::get_id();
                           last_count = ::tamblo::testing::allocations::OfThisThread();
                           // Stored last, because the test thread takes the final value as the
                           // sign that all packets have been handled.
                           received.store(i + 1);
                         });
  ASSERT_TRUE(p->client->Play());
  played = true;
  ASSERT_TRUE(tamblo::testing::Eventually([&] { return received.load() == kPackets; }, 10s))
      << received.load() << " packets";
  // Close returns once no callback runs, which is what allows the plain counters to be read below
  // without a lock.
  p->client->Close();
  EXPECT_EQ(wrong, 0);
  // The loop threads may hand the client over between reads; most pairs are measured still.
  ASSERT_GT(measured, (kPackets - kWarmUp) / 2);
  // A read (of some 50 packets here), a timer or a report may allocate now and then; a packet
  // may not.
  EXPECT_LT(allocated, static_cast<uint64_t>(measured) / 8)
      << allocated << " allocations over " << measured << " packets";
}

TEST(ClientFakeServerTest, ServerClosingOrUnreachable) {
  // A server that drops the connection on DESCRIBE.
  FakeServer server([](const Request& req, int fd) {
    // Returning false makes the server close the socket without an answer.
    if (req.method == "DESCRIBE") return false;
    FakeServer::Answer(fd, req, Response{});
    return true;
  });
  auto client = Client::Start("rtsp", server.host(), ShortTimeouts());
  ASSERT_TRUE(client) << client.error();
  auto desc = (*client)->Describe(url::Parse(server.url()).value());
  ASSERT_FALSE(desc);
  EXPECT_THAT(desc.error().message(), HasSubstr("connection closed"));
  // The client has already ended, so Wait returns at once with the error that ended it, the same
  // one Describe reported.
  EXPECT_THAT((*client)->Wait().message(), HasSubstr("connection closed"));
  // Requests after the end fail at once with the same error.
  auto res = (*client)->Options(url::Parse(server.url()).value());
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("connection closed"));
  (*client)->Close();
  (*client)->Close();

  // Nothing listens on a freed port.
  auto port = tpeers::FreeLoopbackPort();
  ASSERT_TRUE(port);
  auto none = Client::Start("rtsp", fmt::format("127.0.0.1:{}", *port), ShortTimeouts());
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("refused"));
  EXPECT_FALSE(Client::Start("http", "127.0.0.1:1", ShortTimeouts()));
}

// ---------------------------------------------------------------------------------------------
// rtsps: a TLS server of our own with a self-signed certificate.

TEST(ClientTlsTest, RtspsDescribesAndVerifiesOnlyWhenAsked) {
  namespace asio = boost::asio;
  namespace ssl = boost::asio::ssl;
  tamblo::testing::TempDir dir;
  const std::string cert = dir.Sub("cert.pem"), key = dir.Sub("key.pem");
  // The certificate is signed by its own key, so verification cannot reach a known authority. The
  // key is written without a passphrase, since the server loads it without supplying one.
  auto gen = process::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                           "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=camera.test"},
                          30s);
  ASSERT_TRUE(gen && gen->status.Success()) << (gen ? gen->err : gen.error().message());

  asio::io_context io;
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain_file(cert);
  ctx.use_private_key_file(key, ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::atomic<int> handshakes_ok{0};
  std::thread srv([&] {
    // Serves exactly the two connections the test makes, the verifying client first. Each needs a
    // new stream because a TLS session cannot be reused for another connection.
    for (int i = 0; i < 2; ++i) {
      ssl::stream<asio::ip::tcp::socket> st(io, ctx);
      boost::system::error_code ec;
      acceptor.accept(st.next_layer(), ec);
      if (ec) return;
      st.handshake(ssl::stream_base::server, ec);
      if (ec) continue;  // the verifying client refuses the certificate
      ++handshakes_ok;
      StreamParser parser;
      char buf[4096];
      for (;;) {
        size_t n = st.read_some(asio::buffer(buf), ec);
        // The client closing its connection ends the read with an error, which leads on to the
        // next accept or to the end of the thread.
        if (ec) break;
        parser.Feed(std::string_view(buf, n));
        for (auto msg = parser.Next(); msg && msg->has_value(); msg = parser.Next()) {
          auto* req = std::get_if<Request>(&**msg);
          if (req == nullptr) continue;
          Response res;
          res.headers.Set("CSeq", std::string(req->headers.Get("CSeq").value_or("0")));
          if (req->method == "DESCRIBE") {
            res.headers.Add("Content-Type", "application/sdp");
            res.body = std::string(kTwoMediaSDP);
          }
          asio::write(st, asio::buffer(res.Serialize().value()), ec);
        }
      }
    }
  });
  const std::string host = fmt::format("127.0.0.1:{}", port);
  const auto u = url::Parse(fmt::format("rtsps://{}/cam", host)).value();

  // Both clients talk to the same server and certificate, so tls_verify alone decides between
  // refusal and success.
  ClientOptions verify = ShortTimeouts();
  verify.tls_verify = true;
  auto refused = Client::Start("rtsps", host, verify);
  ASSERT_FALSE(refused) << "a self-signed certificate was accepted";
  EXPECT_THAT(refused.error().message(), HasSubstr("tls handshake"));

  auto client = Client::Start("rtsps", host, ShortTimeouts());
  ASSERT_TRUE(client) << client.error();
  auto desc = (*client)->Describe(u);
  ASSERT_TRUE(desc) << desc.error();
  EXPECT_EQ(desc->medias.size(), 2u);
  // This server sends no Content-Base, so the base URL falls back to the URL of the request.
  EXPECT_EQ(desc->base_url, u.String());
  (*client)->Close();
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  // The shutdown above wakes an accept that is still waiting, for example when a client never
  // connected, so the join cannot hang there. A single completed handshake then confirms that the
  // verifying client did not get through.
  srv.join();
  EXPECT_EQ(handshakes_ok.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Publishing to ffmpeg in listen mode what the camera sends.

TEST(RecordClientTest, PublishesTheCameraToFfmpeg) {
  tamblo::testing::TempDir dir;
  auto cam = tpeers::RtspCamera::Start();
  ASSERT_TRUE(cam) << cam.error();
  // The source is only set up here and starts playing once the publisher is recording, so the
  // camera's first packets are forwarded too.
  auto source = DescribeAndSetup(fmt::format("127.0.0.1:{}", (*cam)->port()), (*cam)->url(),
                                 CameraTimeouts());
  ASSERT_TRUE(source) << source.error();

  auto port = tpeers::FreeLoopbackPort();
  ASSERT_TRUE(port);
  const std::string publish_url = fmt::format("rtsp://127.0.0.1:{}/live", *port);
  const std::string out = dir.Sub("out.mp4");
  process::Options po;
  // ffmpeg acts as the RTSP server, copies the stream without re-encoding and stops by itself
  // after 3 seconds of media, so its exit status tells whether the published stream was usable.
  po.argv = {"/usr/bin/ffmpeg",
             "-v",
             "error",
             "-rtsp_flags",
             "listen",
             "-listen_timeout",
             "20",
             "-i",
             publish_url,
             "-t",
             "3",
             "-c",
             "copy",
             "-y",
             out};
  po.stderr_mode = process::Stdio::kInherit;
  auto ffmpeg = process::Start(po);
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();

  // ffmpeg accepts a single connection: retry connecting until it listens.
  std::unique_ptr<Client> pub;
  // A refused connection means that ffmpeg is not listening yet. The first one that succeeds must
  // be kept as the publisher: a mere probe would use up the only connection ffmpeg takes.
  for (auto deadline = SteadyClock::now() + 10s; SteadyClock::now() < deadline;) {
    auto c = Client::Start("rtsp", fmt::format("127.0.0.1:{}", *port), ShortTimeouts(5000ms));
    if (c) {
      pub = std::move(*c);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(pub, nullptr) << "ffmpeg does not listen";
  const auto& desc = source->desc;
  auto res = pub->Announce(url::Parse(publish_url).value(), desc);
  ASSERT_TRUE(res) << res.error();
  for (const auto& m : desc.medias) {
    // Uses the source's own Media objects, so the same pointer identifies the media when reading
    // and when writing. The base URL is that of the publisher, since the tracks now live under the
    // new address.
    res = pub->Setup(publish_url, m.get());
    ASSERT_TRUE(res) << res.error();
  }
  const Media* media = desc.medias[0].get();
  // Writing before RECORD is refused.
  EXPECT_FALSE(pub->WritePacketRTP(media, RtpPacket{}));
  res = pub->Record();
  ASSERT_TRUE(res) << res.error();

  std::atomic<int> written{0};
  std::mutex err_mu;
  std::optional<Error> write_err;
  source->client->OnPacketRTP(media, media->formats[0].get(),
                              [&](RtpPacket& pkt, std::optional<int64_t>) {
                                // Runs on the network loop, forwarding each packet as it arrives.
                                // Writes start to fail once ffmpeg has its 3 seconds and leaves
                                // while the camera still sends, so a failure here does not fail
                                // the test; only successful writes are counted.
                                auto st = pub->WritePacketRTP(media, pkt);
                                if (st) {
                                  ++written;
                                } else {
                                  std::lock_guard lock(err_mu);
                                  if (!write_err) write_err = st.error();
                                }
                              });
  ASSERT_TRUE(source->client->Play());

  auto status = ffmpeg->WaitFor(15s);
  ASSERT_TRUE(status);
  // The outer result says whether waiting worked; an empty inner value means that ffmpeg was still
  // running after 15 s and has to be killed.
  if (!status->has_value()) {
    (void)ffmpeg->Kill();
    FAIL() << "ffmpeg did not finish";
  }
  EXPECT_TRUE(status->value().Success()) << status->value().String();
  EXPECT_GT(written.load(), 50);
  // Stops the forwarding callback before the publisher is closed. The callback refers to pub and
  // err_mu, which are declared after source and so would be destroyed before its client.
  source->client->Close();
  // ffmpeg has gone: the publisher ends, and writes fail.
  Error end = pub->Wait();
  EXPECT_FALSE(errors::Is(end, ErrClientTerminated)) << end;
  EXPECT_FALSE(pub->WritePacketRTP(media, RtpPacket{}));
  pub->Close();

  // The file is probed only after ffmpeg has exited, because an MP4 file gets its index when it is
  // finished.
  auto probe = process::Run(
      {"/usr/bin/ffprobe", "-v", "error", "-of", "json", "-show_streams", "-count_frames", out},
      20s);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_THAT(probe->out, HasSubstr("\"codec_name\": \"h264\""));
  EXPECT_THAT(probe->out, HasSubstr("\"width\": 640"));
}

}  // namespace
}  // namespace tamblo::platform::rtsp
