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
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hub/streaming/stream.h"
#include "platform/rtsp/formats.h"
#include "platform/rtsp/server.h"
#include "stream_fanout_source.h"

namespace {

using namespace tamblo;
namespace rtsp = tamblo::platform::rtsp;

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
  auto source = bench::LoadFanoutSource(argc, argv);
  if (!source) return Fail(source.error());

  auto format = std::make_shared<rtsp::format::H264>();
  format->payload_type = 96;
  format->packetization_mode = 1;
  format->SafeSetParams(source->sps, source->pps);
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

  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  Status played = bench::PlayFanoutSource(
      *source, stopping, [&](std::vector<rtsp::RtpPacket>& packets, int64_t ts) -> Status {
        const auto ntp = std::chrono::system_clock::now();
        for (auto& pkt : packets) {
          stream.WriteRTPPacket(media.get(), format.get(), std::move(pkt), ntp, ts);
        }
        return OkStatus();
      });
  if (!played) return Fail(played.error());
  stream.Close();
  server->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
