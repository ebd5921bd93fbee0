#include "platform/rtsp/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/nalu.h"
#include "platform/process/process.h"
#include "platform/rtsp/rtpcodec.h"
#include "platform/rtsp/sdp.h"
#include "platform/rtsp/server_internal.h"
#include "testing/testing.h"

namespace tamblo::platform::rtsp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// ---- The H.264 test clip: 4 s of 640x480 at 25 fps, one key frame a second. ----

struct Clip {
  Bytes sps;
  Bytes pps;
  std::vector<std::vector<Bytes>> aus;  // access units without parameter sets
};

// Made once per test program with ffmpeg; empty aus when that failed (see the error text).
const Clip& TestClip(std::string* error) {
  static std::string err;
  static const Clip clip = [] {
    Clip c;
    static testing::TempDir dir("server_test");
    std::string file = dir.Sub("clip.h264");
    auto out = process::Run({"/usr/bin/ffmpeg",
                             "-nostdin",
                             "-v",
                             "error",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc=size=640x480:rate=25",
                             "-t",
                             "4",
                             "-c:v",
                             "libx264",
                             "-bf",
                             "0",
                             "-g",
                             "25",
                             "-bsf:v",
                             "h264_mp4toannexb",
                             "-f",
                             "h264",
                             file},
                            60s);
    if (!out || !out->status.Success()) {
      err = out ? out->err : out.error().message();
      return c;
    }
    std::string data = testing::ReadFile(file);
    codecs::ByteView view(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    auto nalus = codecs::SplitAnnexB(view);
    if (!nalus) {
      err = nalus.error().message();
      return c;
    }
    for (const auto& au : codecs::h264::SplitAccessUnits(*nalus)) {
      std::vector<Bytes> units;
      for (codecs::ByteView n : au) {
        auto type = codecs::h264::TypeOf(n);
        if (type == codecs::h264::NALUType::kSPS && c.sps.empty()) c.sps.assign(n.begin(), n.end());
        if (type == codecs::h264::NALUType::kPPS && c.pps.empty()) c.pps.assign(n.begin(), n.end());
        if (!codecs::h264::IsParameterSet(n)) units.emplace_back(n.begin(), n.end());
      }
      if (!units.empty()) c.aus.push_back(std::move(units));
    }
    return c;
  }();
  *error = err;
  return clip;
}

Description H264Description(const Bytes& sps, const Bytes& pps) {
  auto f = std::make_shared<format::H264>();
  f->payload_type = 96;
  f->packetization_mode = 1;
  f->SafeSetParams(sps, pps);
  auto m = std::make_shared<Media>();
  m->type = "video";
  m->formats.push_back(f);
  Description d;
  d.title = "test";
  d.medias.push_back(m);
  return d;
}

// ---- The handler: streams by path. ----

class TestHandler : public ServerHandler {
 public:
  void Add(const std::string& path, std::shared_ptr<ServerStream> stream) {
    std::lock_guard lock(mu_);
    streams_[path] = std::move(stream);
  }
  std::vector<std::string> SetupPaths() const {
    std::lock_guard lock(mu_);
    return setup_paths_;
  }

  StreamAnswer OnDescribe(const ServerRequest& req) override { return Find(req.path); }
  StreamAnswer OnSetup(const ServerRequest& req) override {
    {
      std::lock_guard lock(mu_);
      setup_paths_.push_back(req.path);
    }
    return Find(req.path);
  }
  Response OnPlay(const ServerRequest&) override { return Response{}; }

 private:
  StreamAnswer Find(const std::string& path) {
    std::lock_guard lock(mu_);
    StreamAnswer a;
    auto it = streams_.find(path);
    if (it == streams_.end()) {
      a.response.status_code = 404;
    } else {
      a.stream = it->second;
    }
    return a;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServerStream>> streams_;
  std::vector<std::string> setup_paths_;
};

// Writes the clip to a stream in a loop at its frame rate, from its own thread.
class ClipFeeder {
 public:
  ClipFeeder(const Clip& clip, std::shared_ptr<ServerStream> stream)
      : clip_(clip), stream_(std::move(stream)) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  std::string error() {
    thread_.request_stop();
    thread_.join();
    return error_;
  }

 private:
  void Run(std::stop_token stop) {
    rtph264::Encoder enc;
    enc.payload_type = 96;
    if (auto st = enc.Init(); !st) {
      error_ = st.error().message();
      return;
    }
    const Media* media = stream_->desc().medias[0].get();
    auto next = Clock::now();
    uint32_t ts = 0;
    for (size_t i = 0; !stop.stop_requested(); ++i) {
      const auto& au = clip_.aus[i % clip_.aus.size()];
      std::vector<Bytes> units = au;
      if (codecs::h264::ContainsRandomAccess(std::span<const Bytes>(au))) {
        units.insert(units.begin(), {clip_.sps, clip_.pps});
      }
      auto pkts = enc.Encode(units);
      if (!pkts) {
        error_ = pkts.error().message();
        return;
      }
      for (auto& p : *pkts) {
        p.timestamp = ts;
        if (auto st = stream_->WritePacketRTP(media, p, std::chrono::system_clock::now()); !st) {
          error_ = st.error().message();
          return;
        }
      }
      ts += 3600;
      next += 40ms;
      std::this_thread::sleep_until(next);
    }
  }

  const Clip& clip_;
  std::shared_ptr<ServerStream> stream_;
  std::string error_;
  std::jthread thread_;
};

// ---- A blocking RTSP client over a plain socket, for the protocol cases. ----

class RawClient {
 public:
  // Connects to "127.0.0.1:port"; a receive buffer size > 0 is set before connecting.
  explicit RawClient(const std::string& address, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends a request with the next CSeq and returns its answer; interleaved frames that
  // arrive meanwhile are kept for Frame().
  std::optional<Response> Do(const std::string& method, const std::string& url,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = method;
    req.url = url;
    req.headers.Add("CSeq", std::to_string(++cseq_));
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    auto text = req.Serialize();
    if (!text || !Send(*text)) return std::nullopt;
    return ReadResponse();
  }

  std::optional<Response> ReadResponse(Clock::duration timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (auto msg = Next(deadline)) {
      if (auto* res = std::get_if<Response>(&*msg)) return std::move(*res);
      if (auto* f = std::get_if<InterleavedFrame>(&*msg)) frames_.push_back(std::move(*f));
    }
    return std::nullopt;
  }

  // The next interleaved frame, or nullopt on timeout or end of the connection.
  std::optional<InterleavedFrame> Frame(Clock::duration timeout = 5s) {
    if (!frames_.empty()) {
      auto f = std::move(frames_.front());
      frames_.erase(frames_.begin());
      return f;
    }
    auto deadline = Clock::now() + timeout;
    while (auto msg = Next(deadline)) {
      if (auto* f = std::get_if<InterleavedFrame>(&*msg)) return std::move(*f);
    }
    return std::nullopt;
  }

  // Reads and discards until the server ends the connection; false when it is still open
  // after timeout.
  bool WaitClosed(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    char buf[65536];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  std::optional<Message> Next(Clock::time_point deadline) {
    for (;;) {
      auto msg = parser_.Next();
      if (!msg) return std::nullopt;
      if (msg->has_value()) return std::move(**msg);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return std::nullopt;
      parser_.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  uint32_t cseq_ = 0;
  StreamParser parser_;
  std::vector<InterleavedFrame> frames_;
};

constexpr char kTcpTransport[] = "RTP/AVP/TCP;unicast;interleaved=0-1";

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Close();
  }

  void StartServer(ServerOptions options = {}) {
    options.rtsp_address = "127.0.0.1:0";
    options.handler = &handler_;
    auto s = Server::Start(std::move(options));
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }

  std::string Url(const std::string& path) const { return "rtsp://" + server_->Address() + path; }

  // SETUP (trackID=0) and PLAY on client; the SETUP answer's Transport.
  std::string Play(RawClient& c, const std::string& path,
                   const std::string& transport = kTcpTransport) {
    auto setup = c.Do("SETUP", Url(path) + "/trackID=0", {{"Transport", transport}});
    EXPECT_TRUE(setup && setup->status_code == 200);
    if (!setup || setup->status_code != 200) return "";
    auto session = ParseSession(setup->headers.Get("Session").value_or(""));
    EXPECT_TRUE(session);
    if (!session) return "";
    auto play = c.Do("PLAY", Url(path) + "/", {{"Session", session->id}});
    EXPECT_TRUE(play && play->status_code == 200);
    return std::string(setup->headers.Get("Transport").value_or(""));
  }

  // Starts the server with one SyntheticStream served at "/cam"; its media is media_.
  std::shared_ptr<ServerStream> ServeSyntheticCam();

  TestHandler handler_;
  std::unique_ptr<Server> server_;
  const Media* media_ = nullptr;
};

// A stream of one H.264 media fed with made-up packets, for the raw clients.
std::shared_ptr<ServerStream> SyntheticStream(Server& server) {
  return ServerStream::New(server, H264Description({0x67, 0x42, 0x00, 0x1e}, {0x68, 0xce}));
}

RtpPacket MakePacket(uint16_t seq, size_t payload_size) {
  RtpPacket p;
  p.payload_type = 96;
  p.sequence_number = seq;
  p.timestamp = seq * 100u;
  p.ssrc = 0x11223344;
  p.marker = seq % 4 == 0;
  p.payload.assign(payload_size, static_cast<uint8_t>(seq));
  p.payload[0] = seq == 0 ? 0x65 : 0x41;  // an IDR slice first, then non-IDR slices
  return p;
}

std::shared_ptr<ServerStream> ServerTest::ServeSyntheticCam() {
  StartServer();
  if (!server_) return nullptr;
  auto stream = SyntheticStream(*server_);
  handler_.Add("/cam", stream);
  media_ = stream->desc().medias[0].get();
  return stream;
}

// ---- Tests ----

TEST(StartsRandomAccessTest, FindsKeyFramesInEveryPacketForm) {
  using format::Codec;
  struct Case {
    std::string name;
    Codec codec;
    std::vector<uint8_t> payload;
    bool want;
  };
  const std::vector<Case> cases = {
      {"h264 IDR", Codec::kH264, {0x65, 0x88}, true},
      {"h264 SPS", Codec::kH264, {0x67, 0x42}, true},
      {"h264 non-IDR", Codec::kH264, {0x41, 0x9a}, false},
      {"h264 PPS alone", Codec::kH264, {0x68, 0xce}, false},
      {"h264 STAP-A SPS PPS", Codec::kH264, {0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xce}, true},
      {"h264 STAP-A SEI non-IDR", Codec::kH264, {0x78, 0, 2, 0x06, 0x05, 0, 2, 0x41, 0x9a}, false},
      {"h264 STAP-A size past end", Codec::kH264, {0x78, 0, 9, 0x67}, false},
      {"h264 FU-A IDR start", Codec::kH264, {0x7c, 0x85, 0x88}, true},
      {"h264 FU-A IDR middle", Codec::kH264, {0x7c, 0x05, 0x88}, false},
      {"h264 FU-A non-IDR start", Codec::kH264, {0x7c, 0x81, 0x9a}, false},
      {"h264 empty", Codec::kH264, {}, false},
      {"h265 IDR_W_RADL", Codec::kH265, {19 << 1, 1, 0xaf}, true},
      {"h265 CRA", Codec::kH265, {21 << 1, 1, 0xaf}, true},
      {"h265 VPS", Codec::kH265, {32 << 1, 1, 0x0c}, true},
      {"h265 TRAIL_R", Codec::kH265, {1 << 1, 1, 0xaf}, false},
      {"h265 AP VPS", Codec::kH265, {48 << 1, 1, 0, 2, 32 << 1, 1}, true},
      {"h265 AP trail", Codec::kH265, {48 << 1, 1, 0, 2, 1 << 1, 1}, false},
      {"h265 FU IDR start", Codec::kH265, {49 << 1, 1, 0x80 | 19, 0xaf}, true},
      {"h265 FU IDR middle", Codec::kH265, {49 << 1, 1, 19, 0xaf}, false},
      {"h265 short", Codec::kH265, {0x26}, false},
      {"other codec", Codec::kOpus, {0x00}, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(internal::StartsRandomAccess(tc.codec, tc.payload), tc.want) << tc.name;
  }
}

TEST_F(ServerTest, RealReadersPlayTheStream) {
  std::string clip_error;
  const Clip& clip = TestClip(&clip_error);
  ASSERT_FALSE(clip.aus.empty()) << clip_error;
  ASSERT_FALSE(clip.sps.empty());
  StartServer();
  auto stream = ServerStream::New(*server_, H264Description(clip.sps, clip.pps));
  handler_.Add("/cam/main", stream);
  ClipFeeder feeder(clip, stream);

  // ffprobe sees the codec and the picture size.
  auto probe = process::Run(
      {"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
       "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", Url("/cam/main")},
      30s);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_TRUE(probe->status.Success()) << probe->err;
  EXPECT_EQ(text::TrimSpace(probe->out), "h264,640,480") << probe->err;

  // Three ffmpeg decoders and a GStreamer pipeline at once, each for three seconds.
  auto gst = process::Start(
      {.argv = {"gst-launch-1.0", "-q", "rtspsrc", "location=" + Url("/cam/main"), "protocols=tcp",
                "!", "rtph264depay", "!", "avdec_h264", "!", "fakesink"},
       .stderr_mode = process::Stdio::kNull});
  ASSERT_TRUE(gst) << gst.error();
  std::vector<Result<process::Output>> outs(3, errors::New("not run"));
  {
    std::vector<std::jthread> readers;
    for (auto& out : outs) {
      readers.emplace_back([&out, url = Url("/cam/main")] {
        out = process::Run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                            "-i", url, "-t", "3", "-f", "null", "-"},
                           30s);
      });
    }
  }
  for (auto& out : outs) {
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->status.Success()) << out->status.String();
    EXPECT_EQ(out->err, "");
  }
  // The pipeline is still playing after the decoders are done: it met no error.
  auto gst_status = gst->WaitFor(100ms);
  ASSERT_TRUE(gst_status);
  EXPECT_FALSE(gst_status->has_value()) << "gst-launch ended: " << (*gst_status)->String();
  (void)gst->Terminate();
  (void)gst->WaitFor(5s);

  EXPECT_GT(stream->BytesSent(), 100'000u);
  EXPECT_EQ(feeder.error(), "");
  // The SETUP requests were looked up under the DESCRIBE path.
  for (const auto& p : handler_.SetupPaths()) EXPECT_EQ(p, "/cam/main");
}

TEST_F(ServerTest, AnswersRequests) {
  StartServer();
  auto stream = SyntheticStream(*server_);
  handler_.Add("/cam", stream);
  RawClient c(server_->Address());
  ASSERT_TRUE(c.connected());

  struct Case {
    std::string name;
    std::string method;
    std::string url;  // a path is made a URL of the server
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"options", "OPTIONS", "*", {}, 200},
      {"describe unknown path", "DESCRIBE", "/nothing", {}, 404},
      {"setup over UDP",
       "SETUP",
       "/cam/trackID=0",
       {{"Transport", "RTP/AVP;unicast;client_port=5000-5001"}},
       461},
      {"setup multicast",
       "SETUP",
       "/cam/trackID=0",
       {{"Transport", "RTP/AVP/TCP;multicast;interleaved=0-1"}},
       461},
      {"setup without transport", "SETUP", "/cam/trackID=0", {}, 400},
      {"setup unknown path", "SETUP", "/nothing/trackID=0", {{"Transport", kTcpTransport}}, 404},
      {"setup unknown track", "SETUP", "/cam/trackID=3", {{"Transport", kTcpTransport}}, 404},
      {"play without setup", "PLAY", "/cam/", {}, 454},
      {"play unknown session", "PLAY", "/cam/", {{"Session", "0123456789abcdef"}}, 454},
      {"teardown without session", "TEARDOWN", "/cam/", {}, 454},
      {"get_parameter", "GET_PARAMETER", "/cam/", {}, 200},
      {"set_parameter", "SET_PARAMETER", "/cam/", {}, 200},
      {"announce", "ANNOUNCE", "/cam", {}, 501},
      {"record", "RECORD", "/cam", {}, 501},
      {"pause", "PAUSE", "/cam", {}, 501},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = c.Do(tc.method, tc.url == "*" ? tc.url : Url(tc.url), tc.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status_code, tc.status);
    EXPECT_TRUE(res->headers.Has("Server"));
    EXPECT_TRUE(res->headers.Has("CSeq"));
  }

  // OPTIONS names every method served; the CSeq is echoed.
  auto options = c.Do("OPTIONS", Url("/cam"));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->headers.Get("Public").value_or(""),
            "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER");
  EXPECT_EQ(options->headers.Get("CSeq").value_or(""), std::to_string(cases.size() + 1));

  // DESCRIBE: the SDP of the stream, with controls against Content-Base.
  auto describe = c.Do("DESCRIBE", Url("/cam"));
  ASSERT_TRUE(describe);
  ASSERT_EQ(describe->status_code, 200);
  EXPECT_EQ(describe->headers.Get("Content-Type").value_or(""), "application/sdp");
  EXPECT_EQ(describe->headers.Get("Content-Base").value_or(""), Url("/cam") + "/");
  auto sdp = ParseSessionDescription(describe->body);
  ASSERT_TRUE(sdp) << sdp.error() << "\n" << describe->body;
  ASSERT_EQ(sdp->medias.size(), 1u);
  EXPECT_EQ(sdp->medias[0].control, "trackID=0");
  EXPECT_EQ(MediaURL(Url("/cam") + "/", *sdp, sdp->medias[0]), Url("/cam/trackID=0"));

  // A request without CSeq gets 400 and the connection goes on.
  ASSERT_TRUE(c.Send("OPTIONS * RTSP/1.0\r\n\r\n"));
  auto no_cseq = c.ReadResponse();
  ASSERT_TRUE(no_cseq);
  EXPECT_EQ(no_cseq->status_code, 400);

  // SETUP: a 16-digit session with its timeout; the path given to the handler lost its
  // trackID segment; a SETUP naming another stream in the same session is refused.
  handler_.Add("/other", SyntheticStream(*server_));
  auto setup = c.Do("SETUP", Url("/cam/trackID=0"), {{"Transport", kTcpTransport}});
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->status_code, 200);
  auto session = ParseSession(setup->headers.Get("Session").value_or(""));
  ASSERT_TRUE(session);
  EXPECT_THAT(session->id, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(session->timeout_seconds, 60u);
  EXPECT_EQ(setup->headers.Get("Transport").value_or(""), kTcpTransport);
  auto other = c.Do("SETUP", Url("/other/trackID=0"),
                    {{"Transport", kTcpTransport}, {"Session", session->id}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status_code, 455);
  EXPECT_EQ(handler_.SetupPaths().back(), "/other");
  EXPECT_EQ(handler_.SetupPaths()[handler_.SetupPaths().size() - 2], "/cam");
  auto teardown = c.Do("TEARDOWN", Url("/cam/"), {{"Session", session->id}});
  ASSERT_TRUE(teardown);
  EXPECT_EQ(teardown->status_code, 200);
}

TEST_F(ServerTest, MalformedRequestIsAnsweredAndClosedWhileOthersGoOn) {
  StartServer();
  RawClient bystander(server_->Address());
  ASSERT_TRUE(bystander.connected());
  const std::vector<std::string> inputs = {
      "GARBAGE\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: x\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq 1\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999999\r\n\r\n",
      std::string("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX: ") + std::string(70000, 'a') + "\r\n\r\n",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.substr(0, 60));
    RawClient c(server_->Address());
    ASSERT_TRUE(c.connected());
    c.Send(input);
    auto res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status_code, 400);
    EXPECT_TRUE(c.WaitClosed(5s));
    auto ok = bystander.Do("OPTIONS", "*");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status_code, 200);
  }
}

TEST_F(ServerTest, FansPacketsOutToEverySession) {
  StartServer();
  auto stream = SyntheticStream(*server_);
  handler_.Add("/cam", stream);
  const Media* media = stream->desc().medias[0].get();

  // Channels as asked, or the first free pair when none are asked for.
  RawClient a(server_->Address()), b(server_->Address()), c(server_->Address());
  EXPECT_EQ(Play(a, "/cam"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(Play(b, "/cam", "RTP/AVP/TCP;unicast;interleaved=6-7"),
            "RTP/AVP/TCP;unicast;interleaved=6-7");
  EXPECT_EQ(Play(c, "/cam", "RTP/AVP/TCP"), "RTP/AVP/TCP;unicast;interleaved=0-1");

  // Sessions start at a key frame: what comes before is not theirs.
  for (uint16_t seq = 100; seq < 103; ++seq) {
    ASSERT_TRUE(stream->WritePacketRTP(media, MakePacket(seq, 500), {}));
  }
  EXPECT_EQ(stream->BytesSent(), 0u);

  uint64_t total = 0;
  uint32_t payload_total = 0;
  std::vector<std::vector<uint8_t>> sent;
  for (uint16_t seq = 0; seq < 20; ++seq) {
    RtpPacket p = MakePacket(seq, 100 + seq * 50);
    if (seq == 5) p.padding_size = 4;
    if (seq == 6) p.csrcs = {1, 2};
    auto bytes = p.Marshal();
    ASSERT_TRUE(bytes);
    total += bytes->size();
    payload_total += p.payload.size();
    sent.push_back(*bytes);
    ASSERT_TRUE(stream->WritePacketRTP(media, p, std::chrono::system_clock::now()));
  }
  struct Reader {
    RawClient* client;
    uint8_t channel;
  };
  for (auto [client, channel] : {Reader{&a, 0}, Reader{&b, 6}, Reader{&c, 0}}) {
    for (size_t i = 0; i < sent.size(); ++i) {
      auto f = client->Frame();
      ASSERT_TRUE(f) << "frame " << i;
      EXPECT_EQ(f->channel, channel);
      EXPECT_EQ(f->payload, sent[i]) << "frame " << i;
    }
  }
  EXPECT_EQ(stream->BytesSent(), 3 * total);

  // A sender report follows on the RTCP channel, for the latest packet.
  auto rtcp = b.Frame(3s);
  ASSERT_TRUE(rtcp);
  EXPECT_EQ(rtcp->channel, 7);
  auto reports = ParseRtcp(rtcp->payload);
  ASSERT_TRUE(reports) << reports.error();
  ASSERT_EQ(reports->size(), 1u);
  auto* sr = std::get_if<SenderReport>(&(*reports)[0]);
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->ssrc, 0x11223344u);
  EXPECT_EQ(sr->rtp_time, 1900u);
  // The counts are the source's, the three packets before the key frame included.
  EXPECT_EQ(sr->packet_count, 23u);
  EXPECT_EQ(sr->octet_count, payload_total + 3 * 500);

  // A media of another description is refused.
  auto foreign = H264Description({0x67}, {0x68});
  EXPECT_FALSE(stream->WritePacketRTP(foreign.medias[0].get(), MakePacket(1, 10), {}));

  // Closing the stream ends the sessions playing it; later writes go nowhere.
  stream->Close();
  EXPECT_TRUE(a.WaitClosed(5s));
  EXPECT_TRUE(b.WaitClosed(5s));
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_TRUE(stream->WritePacketRTP(media, MakePacket(30, 100), {}));
  EXPECT_EQ(stream->BytesSent(), 3 * total);
}

// The packets of a picture are written together after its marker; those whose picture never
// ends go out all the same, also to a session that ends before they are written.
TEST_F(ServerTest, PacketsOfAnUnfinishedPictureStillGoOut) {
  auto stream = ServeSyntheticCam();
  ASSERT_TRUE(stream);
  const Media* media = media_;
  RawClient c(server_->Address());
  auto setup = c.Do("SETUP", Url("/cam/trackID=0"), {{"Transport", kTcpTransport}});
  ASSERT_TRUE(setup && setup->status_code == 200);
  auto session = ParseSession(setup->headers.Get("Session").value_or(""));
  ASSERT_TRUE(session);
  auto play = c.Do("PLAY", Url("/cam/"), {{"Session", session->id}});
  ASSERT_TRUE(play && play->status_code == 200);

  auto write = [&](uint16_t seq, bool marker) {
    RtpPacket p = MakePacket(seq, 200);
    p.marker = marker;
    EXPECT_TRUE(stream->WritePacketRTP(media, p, std::chrono::system_clock::now()));
  };
  auto expect_frames = [&](uint16_t first, uint16_t end) {
    for (uint16_t seq = first; seq < end; ++seq) {
      auto f = c.Frame();
      ASSERT_TRUE(f) << "packet " << seq;
      auto pkt = RtpPacket::Parse(f->payload);
      ASSERT_TRUE(pkt);
      EXPECT_EQ(pkt->sequence_number, seq);
    }
  };
  // A picture without its marker, nothing written after it.
  write(0, false);
  write(1, false);
  expect_frames(0, 2);
  // A picture with its marker, then one cut short by the end of the session.
  write(2, false);
  write(3, true);
  write(4, false);
  auto teardown = c.Do("TEARDOWN", Url("/cam/"), {{"Session", session->id}});
  ASSERT_TRUE(teardown);
  EXPECT_EQ(teardown->status_code, 200);
  expect_frames(2, 5);
}

// A picture whose marker comes in the same burst as its first packet wakes the network thread
// once, to write it, and nothing wakes it after that.
TEST_F(ServerTest, EachPictureWakesTheNetworkThreadOnce) {
  auto stream = ServeSyntheticCam();
  ASSERT_TRUE(stream);
  const Media* media = media_;
  RawClient c(server_->Address());
  Play(c, "/cam");

  constexpr uint16_t kPictures = 20, kPacketsPerPicture = 3;
  const uint64_t before = internal::StreamWakes();
  for (uint16_t picture = 0; picture < kPictures; ++picture) {
    for (uint16_t k = 0; k < kPacketsPerPicture; ++k) {
      uint16_t seq = picture * kPacketsPerPicture + k;
      RtpPacket p = MakePacket(seq, 300);
      p.marker = k == kPacketsPerPicture - 1;
      ASSERT_TRUE(stream->WritePacketRTP(media, p, std::chrono::system_clock::now()));
    }
    for (uint16_t k = 0; k < kPacketsPerPicture; ++k) ASSERT_TRUE(c.Frame()) << picture;
    // Longer than a picture ever waits for its marker, so that anything armed for it is due.
    std::this_thread::sleep_for(20ms);
  }
  // A writer held up between two packets of a picture past the flush delay (a loaded machine)
  // costs its picture one wake more; two of them are let pass.
  EXPECT_LE(internal::StreamWakes() - before, kPictures + 2u);
}

// A picture of many packets goes out whole to readers that take it slowly, on the channel each
// asked for: the writes that the socket takes only in part resume where they stopped.
TEST_F(ServerTest, LargePictureReachesSlowReadersWhole) {
  StartServer({.write_queue_size = 4096});
  auto stream = SyntheticStream(*server_);
  handler_.Add("/cam", stream);
  const Media* media = stream->desc().medias[0].get();
  RawClient a(server_->Address(), 4096), b(server_->Address(), 4096);
  Play(a, "/cam");
  Play(b, "/cam", "RTP/AVP/TCP;unicast;interleaved=6-7");

  // Two pictures of 1500 packets (about 2 MB each), far more than one gather write and than
  // the readers' buffers hold; payload sizes vary so that writes end inside packets.
  constexpr uint16_t kPackets = 1500;
  std::vector<std::vector<uint8_t>> sent;
  for (uint16_t seq = 0; seq < 2 * kPackets; ++seq) {
    RtpPacket p = MakePacket(seq, 700 + (seq * 37) % 700);
    p.marker = seq % kPackets == kPackets - 1;
    auto bytes = p.Marshal();
    ASSERT_TRUE(bytes);
    sent.push_back(*bytes);
    ASSERT_TRUE(stream->WritePacketRTP(media, p, std::chrono::system_clock::now()));
  }
  struct Reader {
    RawClient* client;
    uint8_t channel;
  };
  for (auto [client, channel] : {Reader{&a, 0}, Reader{&b, 6}}) {
    for (size_t i = 0; i < sent.size(); ++i) {
      auto f = client->Frame();
      ASSERT_TRUE(f) << "channel " << int{channel} << " frame " << i;
      ASSERT_EQ(f->channel, channel) << "frame " << i;
      ASSERT_EQ(f->payload, sent[i]) << "channel " << int{channel} << " frame " << i;
    }
  }
}

// Packets reach each session in the order written, across medias, from the moment it plays:
// a session that starts in the middle of a picture gets the rest of it, not what came before.
TEST_F(ServerTest, SessionsGetPacketsInOrderFromWhenTheyPlay) {
  StartServer();
  Description desc;
  desc.title = "test";
  for (const char* type : {"video", "audio"}) {
    auto m = std::make_shared<Media>();
    m->type = type;
    auto f = std::make_shared<format::MJPEG>();
    m->formats.push_back(f);
    desc.medias.push_back(m);
  }
  auto stream = ServerStream::New(*server_, desc);
  handler_.Add("/cam", stream);
  const Media* video = stream->desc().medias[0].get();
  const Media* audio = stream->desc().medias[1].get();

  // a plays both medias in one session, b the video only.
  RawClient a(server_->Address()), b(server_->Address());
  auto setup = a.Do("SETUP", Url("/cam/trackID=0"), {{"Transport", kTcpTransport}});
  ASSERT_TRUE(setup && setup->status_code == 200);
  auto session = ParseSession(setup->headers.Get("Session").value_or(""));
  ASSERT_TRUE(session);
  setup = a.Do("SETUP", Url("/cam/trackID=1"),
               {{"Transport", "RTP/AVP/TCP;unicast;interleaved=2-3"}, {"Session", session->id}});
  ASSERT_TRUE(setup && setup->status_code == 200);
  auto play = a.Do("PLAY", Url("/cam/"), {{"Session", session->id}});
  ASSERT_TRUE(play && play->status_code == 200);

  auto write = [&](const Media* media, uint16_t seq, bool marker) {
    RtpPacket p = MakePacket(seq, 100);
    p.payload_type = 26;
    p.marker = marker;
    EXPECT_TRUE(stream->WritePacketRTP(media, p, std::chrono::system_clock::now()));
  };
  write(video, 0, false);
  Play(b, "/cam");
  write(video, 1, false);
  write(audio, 2, true);
  write(video, 3, false);
  write(video, 4, true);

  struct Case {
    RawClient* client;
    std::vector<std::pair<uint8_t, uint16_t>> frames;  // channel, sequence number
  };
  for (const auto& [client, frames] :
       {Case{&a, {{0, 0}, {0, 1}, {2, 2}, {0, 3}, {0, 4}}}, Case{&b, {{0, 1}, {0, 3}, {0, 4}}}}) {
    for (auto [channel, seq] : frames) {
      auto f = client->Frame();
      ASSERT_TRUE(f) << "packet " << seq;
      EXPECT_EQ(f->channel, channel) << "packet " << seq;
      auto pkt = RtpPacket::Parse(f->payload);
      ASSERT_TRUE(pkt);
      EXPECT_EQ(pkt->sequence_number, seq);
    }
  }
}

TEST_F(ServerTest, StalledReaderIsDroppedWithoutSlowingOthers) {
  std::atomic<uint64_t> dropped{0};
  // At this rate the queue holds 128 ms for the reading session: a busy machine may leave the
  // network thread unscheduled for tens of milliseconds, which a smaller queue would have to
  // pay for in packets.
  StartServer({.write_timeout = 1s,
               .write_queue_size = 512,
               .on_packets_dropped = [&dropped](const std::string& remote, uint64_t n) {
                 EXPECT_THAT(remote, ::testing::StartsWith("127.0.0.1:"));
                 dropped += n;
               }});
  auto stream = SyntheticStream(*server_);
  handler_.Add("/cam", stream);
  const Media* media = stream->desc().medias[0].get();

  RawClient stalled(server_->Address(), 4096);
  Play(stalled, "/cam");
  RawClient good(server_->Address());
  Play(good, "/cam");

  std::atomic<bool> writing{true};
  std::atomic<size_t> received{0};
  std::jthread reader([&] {
    for (;;) {
      bool more = writing.load();
      if (good.Frame(more ? 200ms : 500ms)) {
        received.fetch_add(1);
      } else if (!more) {
        break;
      }
    }
  });

  // About 5.6 MB/s for 4 s: far more than the stalled connection's buffers hold.
  constexpr size_t kPackets = 16000;
  Clock::duration slowest{};
  auto next = Clock::now();
  for (size_t i = 0; i < kPackets; ++i) {
    RtpPacket p = MakePacket(static_cast<uint16_t>(i), 1400);
    auto start = Clock::now();
    ASSERT_TRUE(stream->WritePacketRTP(media, p, std::chrono::system_clock::now()));
    slowest = std::max(slowest, Clock::now() - start);
    if (i % 40 == 39) {
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
  writing = false;
  reader.join();

  // The writer never waited on the network, and the reading session got (nearly) everything.
  EXPECT_LT(slowest, 200ms);
  EXPECT_GE(received.load(), kPackets * 9 / 10);
  // The stalled connection lost packets and was closed by the write timeout: what it holds
  // ends in EOF.
  EXPECT_GT(dropped.load(), 0u);
  EXPECT_TRUE(stalled.WaitClosed(5s));
}

TEST_F(ServerTest, TimeoutsCloseSilentConnections) {
  StartServer({.read_timeout = 300ms, .session_timeout = 1s});
  auto stream = SyntheticStream(*server_);
  handler_.Add("/cam", stream);

  RawClient idle(server_->Address());
  ASSERT_TRUE(idle.connected());
  auto start = Clock::now();
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_GE(Clock::now() - start, 250ms);

  // While playing the session timeout applies; a keep-alive renews it.
  RawClient playing(server_->Address());
  Play(playing, "/cam");
  std::this_thread::sleep_for(600ms);
  auto keepalive = playing.Do("GET_PARAMETER", Url("/cam/"));
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->status_code, 200);
  std::this_thread::sleep_for(600ms);
  auto again = playing.Do("OPTIONS", "*");
  ASSERT_TRUE(again) << "closed although a keep-alive came within the session timeout";
  EXPECT_TRUE(playing.WaitClosed(5s));
}

TEST_F(ServerTest, ListenHookAndCloseEndConnections) {
  std::string asked;
  ServerOptions options;
  options.rtsp_address = "127.0.0.1:0";
  options.handler = &handler_;
  options.listen = [&asked](boost::asio::io_context& io,
                            const std::string& address) -> Result<boost::asio::ip::tcp::acceptor> {
    asked = address;
    boost::asio::ip::tcp::acceptor a(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a;
  };
  auto s = Server::Start(std::move(options));
  ASSERT_TRUE(s) << s.error();
  server_ = std::move(*s);
  EXPECT_EQ(asked, "127.0.0.1:0");
  EXPECT_THAT(server_->Address(), ::testing::MatchesRegex("127\\.0\\.0\\.1:[1-9][0-9]*"));

  auto stream = SyntheticStream(*server_);
  handler_.Add("/cam", stream);
  RawClient playing(server_->Address());
  Play(playing, "/cam");
  RawClient idle(server_->Address());
  ASSERT_TRUE(idle.connected());
  server_->Close();
  server_->Close();
  EXPECT_TRUE(playing.WaitClosed(2s));
  EXPECT_TRUE(idle.WaitClosed(2s));
  // Writes after the server ended are harmless.
  EXPECT_TRUE(stream->WritePacketRTP(stream->desc().medias[0].get(), MakePacket(1, 100), {}));
}

}  // namespace
}  // namespace tamblo::platform::rtsp
