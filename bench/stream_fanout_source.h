// The camera side shared by the senders of the fan-out benchmark (stream_fanout_server and its
// floor, stream_fanout_floor): an H.264 elementary stream file split into access units, and a
// loop that packetises them at the stream's own pace, as a camera sends them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/codecs/h264.h"
#include "platform/codecs/nalu.h"
#include "platform/rtsp/rtp.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::bench {

struct FanoutSource {
  // The access units, their NAL units without start codes.
  std::vector<std::vector<platform::rtsp::Bytes>> aus;
  platform::rtsp::Bytes sps, pps;  // the first of each
  double fps = 25;                 // the SPS frame rate, else 25
  size_t packet_size = 0;          // of the RTP packets, header included
};

// The source a sender's command line names: "<file.h264> <RTP packet size>". Fails on other
// arguments, a packet size below 100, and a file that cannot be read or has no access units or
// parameter sets.
inline Result<FanoutSource> LoadFanoutSource(int argc, char** argv) {
  namespace codecs = platform::codecs;
  if (argc != 3) return errors::New("usage: <file.h264> <RTP packet size>");
  const std::string path = argv[1];
  FanoutSource source;
  source.packet_size = std::strtoul(argv[2], nullptr, 10);
  if (source.packet_size < 100) return errors::New("packet size below 100");
  std::ifstream in(path, std::ios::binary);
  const codecs::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.empty()) return errors::Errorf("{}: empty or unreadable", path);
  TAMBLO_ASSIGN_OR_RETURN(auto nalus, codecs::SplitAnnexB(file));
  for (const auto& au : codecs::h264::SplitAccessUnits(nalus)) {
    auto& out = source.aus.emplace_back();
    for (const auto& nalu : au) out.emplace_back(nalu.begin(), nalu.end());
  }
  for (const auto& nalu : nalus) {
    auto type = codecs::h264::TypeOf(nalu);
    if (type == codecs::h264::NALUType::kSPS && source.sps.empty()) {
      source.sps.assign(nalu.begin(), nalu.end());
      if (auto parsed = codecs::h264::ParseSPS(nalu); parsed && parsed->FrameRate()) {
        source.fps = *parsed->FrameRate();
      }
    } else if (type == codecs::h264::NALUType::kPPS && source.pps.empty()) {
      source.pps.assign(nalu.begin(), nalu.end());
    }
  }
  if (source.aus.empty() || source.sps.empty() || source.pps.empty()) {
    return errors::Errorf("{}: no access units or parameter sets", path);
  }
  return source;
}

// Until stopping, packetises the access units in a loop (the RTP timestamps running on) into
// RTP packets of source.packet_size bytes and hands each picture's packets to picture, one
// picture per frame period. Returns the first error of the packetiser or of picture.
inline Status PlayFanoutSource(const FanoutSource& source, const std::atomic<bool>& stopping,
                               const std::function<Status(std::vector<platform::rtsp::RtpPacket>&,
                                                          int64_t timestamp)>& picture) {
  platform::rtsp::rtph264::Encoder encoder;
  encoder.payload_max_size = source.packet_size - 12;  // the RTP header of 12 bytes
  TAMBLO_RETURN_IF_ERROR(encoder.Init());
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto frame_duration = std::chrono::duration<double>(1.0 / source.fps);
  const double ticks_per_frame = 90000.0 / source.fps;
  for (uint64_t i = 0; !stopping; ++i) {
    const auto ts = static_cast<int64_t>(static_cast<double>(i) * ticks_per_frame);
    TAMBLO_ASSIGN_OR_RETURN(auto packets, encoder.Encode(source.aus[i % source.aus.size()]));
    for (auto& pkt : packets) pkt.timestamp = static_cast<uint32_t>(ts);
    TAMBLO_RETURN_IF_ERROR(picture(packets, ts));
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(frame_duration * (i + 1)));
  }
  return OkStatus();
}

}  // namespace tamblo::bench
