// A Stream re-served on the loopback RTSP server and read back by the RTSP client into a second
// Stream through BindRTSPSource.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "hub/streaming/stream.h"
#include "platform/rtsp/client.h"
#include "platform/rtsp/server.h"
#include "platform/url/url.h"

namespace tamblo::streaming {
namespace {

namespace rtsp = platform::rtsp;
namespace format = platform::rtsp::format;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const Bytes kSPS = {0x67, 0x42, 0xC0, 0x1E, 0xD9};
const Bytes kPPS = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x04};

// Answers DESCRIBE and SETUP through the same path, so both requests get whatever RTSPStream
// returns for the one Stream, and PLAY is accepted with a default response. The Stream is held by
// reference and must outlive the handler.
class Handler : public rtsp::ServerHandler {
 public:
  explicit Handler(Stream& stream) : stream_(stream) {}
  void SetServer(rtsp::Server* server) { server_ = server; }

  StreamAnswer OnDescribe(const rtsp::ServerRequest& req) override { return Answer(req); }
  StreamAnswer OnSetup(const rtsp::ServerRequest& req) override { return Answer(req); }
  rtsp::Response OnPlay(const rtsp::ServerRequest&) override { return rtsp::Response{}; }

  // Keeps every stream handed out, in request order, so the test can compare the pointers.
  std::vector<std::shared_ptr<rtsp::ServerStream>> answered;

 private:
  // Any path but /cam gets a 404 and leaves the answer's stream unset. Otherwise server_ is
  // dereferenced, so SetServer has to run before the first request arrives.
  StreamAnswer Answer(const rtsp::ServerRequest& req) {
    StreamAnswer a;
    if (req.path != "/cam") {
      a.response.status_code = 404;
      return a;
    }
    a.stream = stream_.RTSPStream(*server_);
    answered.push_back(a.stream);
    return a;
  }
  Stream& stream_;
  // Null at first because the server's options need the handler's address before the server
  // exists.
  rtsp::Server* server_ = nullptr;
};

TEST(StreamRTSPTest, LoopbackServerServesTheStreamAndBindRTSPSourceReadsItBack) {
  // The camera side.
  Stream source;
  auto media = std::make_shared<rtsp::Media>();
  media->type = "video";
  auto h264 = std::make_shared<format::H264>();
  h264->payload_type = 96;
  h264->SafeSetParams(kSPS, kPPS);
  media->formats.push_back(h264);
  source.desc.medias.push_back(media);
  ASSERT_TRUE(source.Initialize().has_value());

  Handler handler(source);
  rtsp::ServerOptions options;
  // Port 0 lets the system pick a free port; the client and the URL take the real one from
  // Address().
  options.rtsp_address = "127.0.0.1:0";
  options.handler = &handler;
  auto server = rtsp::Server::Start(std::move(options));
  ASSERT_TRUE(server.has_value()) << server.error();
  handler.SetServer(server->get());

  // The reading side.
  rtsp::ClientOptions copts;
  copts.read_timeout = 5000ms;
  auto client = rtsp::Client::Start("rtsp", (*server)->Address(), copts);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto u = platform::url::Parse("rtsp://" + (*server)->Address() + "/cam");
  ASSERT_TRUE(u.has_value());
  auto desc = (*client)->Describe(*u);
  ASSERT_TRUE(desc.has_value()) << desc.error();
  for (const auto& m : desc->medias) {
    ASSERT_TRUE((*client)->Setup(desc->base_url, m.get()).has_value());
  }
  ASSERT_FALSE(handler.answered.empty());
  for (const auto& s : handler.answered) EXPECT_EQ(s, handler.answered.front()) << "made once";

  Stream copy;
  // Copies the shared pointers, not the medias, so the Media objects passed to Setup are the same
  // ones BindRTSPSource registers callbacks for.
  copy.desc = *desc;
  ASSERT_TRUE(copy.Initialize().has_value());
  BindRTSPSource(**client, copy.desc.medias, copy);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<const unit::Unit>> got;
  int reader = 0;
  const rtsp::Media* copy_media = copy.desc.medias[0].get();
  copy.AddReader(&reader, copy_media, copy_media->formats[0].get(),
                 [&](const std::shared_ptr<const unit::Unit>& unit) {
                   std::lock_guard lock(mu);
                   got.push_back(unit);
                   cv.notify_all();
                   return OkStatus();
                 });
  // The reader is running before Play, so the first packet the server sends already has somewhere
  // to go.
  copy.StartReader(&reader);
  ASSERT_TRUE((*client)->Play().has_value());

  // An access unit with its parameter sets in a STAP-A, then three slices.
  auto write = [&](Bytes payload, uint16_t seq, uint32_t ts) {
    rtsp::RtpPacket pkt;
    pkt.payload_type = 96;
    // Every packet here ends its picture, so each one gives a complete access unit.
    pkt.marker = true;
    pkt.sequence_number = seq;
    pkt.timestamp = ts;
    pkt.ssrc = 0xCAFE;
    pkt.payload = std::move(payload);
    source.WriteRTPPacket(media.get(), h264.get(), std::move(pkt), std::chrono::system_clock::now(),
                          ts);
  };
  // STAP-A header: NRI 3, type 24. Each NAL unit follows behind a 16-bit big-endian size, whose
  // high byte can be a plain 0 because these units are shorter than 256 bytes. The five-byte kSPS
  // becomes 00 05 and its bytes; the whole payload is 1 + 7 + 6 + 7 = 21 bytes.
  Bytes stap = {0x78};
  for (const Bytes& n : {kSPS, kPPS, kIDR}) {
    stap.push_back(0);
    stap.push_back(static_cast<uint8_t>(n.size()));
    stap.insert(stap.end(), n.begin(), n.end());
  }
  write(stap, 10, 90000);
  for (uint16_t i = 1; i <= 3; ++i) {
    std::this_thread::sleep_for(20ms);
    // Sequence numbers 11 to 13 with timestamps 93000, 96000 and 99000.
    write(kSlice, static_cast<uint16_t>(10 + i), 90000 + 3000u * i);
  }

  {
    std::unique_lock lock(mu);
    // Four units: the aggregated one and three slices. The wait is bounded, so a lost packet fails
    // the test instead of hanging it.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() >= 4; })) << got.size();
  }
  // Once the reader is removed its function no longer runs, so got is read below without the lock.
  copy.RemoveReader(&reader);
  (*client)->Close();

  const auto& first = dynamic_cast<const unit::H264&>(*got[0]);
  EXPECT_EQ(first.au, (std::vector<Bytes>{kSPS, kPPS, kIDR}));
  ASSERT_EQ(first.rtp_packets.size(), 1u);
  EXPECT_EQ(first.rtp_packets[0].payload, stap);
  for (size_t i = 1; i < 4; ++i) {
    const auto& h = dynamic_cast<const unit::H264&>(*got[i]);
    EXPECT_EQ(h.au, std::vector<Bytes>{kSlice});
    // Compares distances from the first unit, so the result does not depend on where the reading
    // side's time line starts.
    EXPECT_EQ(h.pts - first.pts, static_cast<int64_t>(3000 * i));
  }
  EXPECT_GT(source.BytesSent(), 0u) << "the server stream's bytes count as sent";
  EXPECT_GT(copy.BytesSent(), 0u);

  source.Close();
  copy.Close();
  (*server)->Close();
}

}  // namespace
}  // namespace tamblo::streaming
