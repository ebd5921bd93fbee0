// The floor of the fan-out benchmark (bench/stream_fanout): what the kernel's loopback TCP send
// costs for the same bytes, with no RTSP, no Stream and no event loop.
//
// Reads the same H.264 elementary stream, packetises each access unit at the stream's own pace
// (its SPS frame rate, else 25 fps) with rtph264::Encoder, as stream_fanout_server does, and
// marshals every packet once behind its 4-byte interleaved header (channel 0). Each picture's
// packets then go to every connected reader together, in writev calls of up to IOV_MAX buffers
// on a blocking socket with TCP_NODELAY, as the loopback server batches a picture. Readers
// connect to 127.0.0.1:<port> and only read (stream_fanout_reader with a tcp:// URL). The file
// plays in a loop. Prints "port=<port>" once it listens; ends on SIGTERM or SIGINT.
//
// Usage: stream_fanout_floor <file.h264> <RTP packet size>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/codecs/h264.h"
#include "platform/codecs/nalu.h"
#include "platform/rtsp/rtpcodec.h"

namespace {

using namespace tamblo;
namespace rtsp = tamblo::platform::rtsp;
namespace codecs = tamblo::platform::codecs;

std::atomic<bool> stopping{false};

void OnSignal(int) { stopping = true; }

// Writes every buffer of iov to fd, in calls of at most IOV_MAX buffers. False when the reader
// went away.
bool WriteAll(int fd, std::vector<iovec> iov) {
  size_t first = 0;
  while (first < iov.size()) {
    int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = writev(fd, &iov[first], count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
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
    std::fprintf(stderr, "stream_fanout_floor: empty file or packet size below 100\n");
    return 2;
  }
  auto nalus = codecs::SplitAnnexB(file);
  if (!nalus) {
    std::fprintf(stderr, "stream_fanout_floor: not an H.264 stream\n");
    return 1;
  }
  std::vector<std::vector<rtsp::Bytes>> aus;
  for (const auto& au : codecs::h264::SplitAccessUnits(*nalus)) {
    auto& out = aus.emplace_back();
    for (const auto& nalu : au) out.emplace_back(nalu.begin(), nalu.end());
  }
  double fps = 25;
  for (const auto& nalu : *nalus) {
    if (codecs::h264::TypeOf(nalu) != codecs::h264::NALUType::kSPS) continue;
    if (auto parsed = codecs::h264::ParseSPS(nalu); parsed && parsed->FrameRate()) {
      fps = *parsed->FrameRate();
    }
    break;
  }
  if (aus.empty()) {
    std::fprintf(stderr, "stream_fanout_floor: no access units\n");
    return 1;
  }

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("stream_fanout_floor: listen");
    return 1;
  }
  std::printf("port=%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::mutex mu;
  std::vector<int> readers;  // guarded by mu
  // Accepts readers until the listener is shut down.
  std::jthread acceptor([&] {
    for (;;) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      readers.push_back(fd);
    }
  });

  rtsp::rtph264::Encoder encoder;
  encoder.payload_max_size = packet_size - 12;  // the RTP header of 12 bytes
  int rc = encoder.Init() ? 0 : 1;
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto frame_duration = std::chrono::duration<double>(1.0 / fps);
  const double ticks_per_frame = 90000.0 / fps;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<iovec> iov;
  for (uint64_t i = 0; rc == 0 && !stopping; ++i) {
    auto packets = encoder.Encode(aus[i % aus.size()]);
    if (!packets) {
      rc = 1;
      break;
    }
    frames.clear();
    iov.clear();
    for (auto& pkt : *packets) {
      pkt.timestamp = static_cast<uint32_t>(static_cast<double>(i) * ticks_per_frame);
      auto bytes = pkt.Marshal();
      if (!bytes) {
        rc = 1;
        break;
      }
      auto& f = frames.emplace_back();
      f.reserve(4 + bytes->size());
      f.push_back('$');
      f.push_back(0);
      f.push_back(static_cast<uint8_t>(bytes->size() >> 8));
      f.push_back(static_cast<uint8_t>(bytes->size()));
      f.insert(f.end(), bytes->begin(), bytes->end());
    }
    for (auto& f : frames) iov.push_back({f.data(), f.size()});
    {
      std::lock_guard lock(mu);
      std::erase_if(readers, [&iov](int fd) {
        if (WriteAll(fd, iov)) return false;
        close(fd);
        return true;
      });
    }
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(frame_duration * (i + 1)));
  }
  shutdown(listener, SHUT_RDWR);
  close(listener);
  std::lock_guard lock(mu);
  for (int fd : readers) close(fd);
  if (rc != 0) std::fprintf(stderr, "stream_fanout_floor: cannot packetise the file\n");
  return rc;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
