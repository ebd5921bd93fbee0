// Our side of the fan-out benchmark (bench/stream_fanout): the packet path of one camera.
//
// Reads an H.264 elementary stream, splits it into access units and, at the stream's own pace
// (its SPS frame rate, else 25 fps), packetises each one with rtph264::Encoder and writes the
// packets into a streaming::Stream, as the RTSP client of a camera does. The Stream's
// RTSPStream is served by rtsp::Server on 127.0.0.1 under /bench, so every loopback reader of
// rtsp://127.0.0.1:<port>/bench gets the packets. The file plays in a loop, the RTP timestamps
// running on. Prints "port=<port>" once it listens; ends on SIGTERM or SIGINT.
//
// Usage: stream_fanout_server <file.h264> <RTP packet size>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hub/streaming/stream.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/nalu.h"
#include "platform/rtsp/formats.h"
#include "platform/rtsp/rtpcodec.h"
#include "platform/rtsp/server.h"

namespace {

using namespace tamblo;
namespace rtsp = tamblo::platform::rtsp;
namespace codecs = tamblo::platform::codecs;

std::atomic<bool> stopping{false};

void OnSignal(int) { stopping = true; }

class Handler final : public rtsp::ServerHandler {
 public:
  explicit Handler(std::function<std::shared_ptr<rtsp::ServerStream>()> stream)
      : stream_(std::move(stream)) {}

  StreamAnswer OnDescribe(const rtsp::ServerRequest& req) override { return Answer(req); }
  StreamAnswer OnSetup(const rtsp::ServerRequest& req) override { return Answer(req); }
  rtsp::Response OnPlay(const rtsp::ServerRequest&) override { return rtsp::Response{}; }

 private:
  StreamAnswer Answer(const rtsp::ServerRequest& req) {
    if (req.path != "/bench") return StreamAnswer{.response = rtsp::Response{.status_code = 404}};
    return StreamAnswer{.response = rtsp::Response{}, .stream = stream_()};
  }

  std::function<std::shared_ptr<rtsp::ServerStream>()> stream_;
};

int Fail(const Error& err) {
  std::fprintf(stderr, "stream_fanout_server: %s\n", fmt::to_string(err).c_str());
  return 1;
}

int Run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <file.h264> <RTP packet size>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const codecs::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t packet_size = std::strtoul(argv[2], nullptr, 10);
  if (file.empty() || packet_size < 100) {
    std::fprintf(stderr, "stream_fanout_server: empty file or packet size below 100\n");
    return 2;
  }

  auto nalus = codecs::SplitAnnexB(file);
  if (!nalus) return Fail(nalus.error());
  std::vector<std::vector<rtsp::Bytes>> aus;
  for (const auto& au : codecs::h264::SplitAccessUnits(*nalus)) {
    auto& out = aus.emplace_back();
    for (const auto& nalu : au) out.emplace_back(nalu.begin(), nalu.end());
  }
  rtsp::Bytes sps, pps;
  double fps = 25;
  for (const auto& nalu : *nalus) {
    auto type = codecs::h264::TypeOf(nalu);
    if (type == codecs::h264::NALUType::kSPS && sps.empty()) {
      sps.assign(nalu.begin(), nalu.end());
      if (auto parsed = codecs::h264::ParseSPS(nalu); parsed && parsed->FrameRate()) {
        fps = *parsed->FrameRate();
      }
    } else if (type == codecs::h264::NALUType::kPPS && pps.empty()) {
      pps.assign(nalu.begin(), nalu.end());
    }
  }
  if (aus.empty() || sps.empty() || pps.empty()) {
    std::fprintf(stderr, "stream_fanout_server: no access units or parameter sets\n");
    return 1;
  }

  auto format = std::make_shared<rtsp::format::H264>();
  format->payload_type = 96;
  format->packetization_mode = 1;
  format->SafeSetParams(sps, pps);
  auto media = std::make_shared<rtsp::Media>();
  media->type = "video";
  media->formats.push_back(format);

  streaming::Stream stream;
  stream.desc.title = "bench";
  stream.desc.medias.push_back(media);
  if (auto st = stream.Initialize(); !st) return Fail(st.error());

  std::unique_ptr<rtsp::Server> server;
  Handler handler([&] { return stream.RTSPStream(*server); });
  auto started =
      rtsp::Server::Start(rtsp::ServerOptions{.rtsp_address = "127.0.0.1:0", .handler = &handler});
  if (!started) return Fail(started.error());
  server = std::move(*started);
  const std::string address = server->Address();
  std::printf("port=%s\n", address.substr(address.rfind(':') + 1).c_str());
  std::fflush(stdout);

  rtsp::rtph264::Encoder encoder;
  encoder.payload_max_size = packet_size - 12;  // the RTP header of 12 bytes
  if (auto st = encoder.Init(); !st) return Fail(st.error());

  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto frame_duration = std::chrono::duration<double>(1.0 / fps);
  const double ticks_per_frame = 90000.0 / fps;
  for (uint64_t i = 0; !stopping; ++i) {
    const auto ts = static_cast<int64_t>(static_cast<double>(i) * ticks_per_frame);
    auto packets = encoder.Encode(aus[i % aus.size()]);
    if (!packets) return Fail(packets.error());
    const auto ntp = std::chrono::system_clock::now();
    for (auto& pkt : *packets) {
      pkt.timestamp = static_cast<uint32_t>(ts);
      stream.WriteRTPPacket(media.get(), format.get(), std::move(pkt), ntp, ts);
    }
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(frame_duration * (i + 1)));
  }
  stream.Close();
  server->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
