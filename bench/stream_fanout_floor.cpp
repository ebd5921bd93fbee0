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
#include <fmt/format.h>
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
#include <mutex>
#include <thread>
#include <vector>

#include "stream_fanout_source.h"

namespace {

using namespace tamblo;
namespace rtsp = tamblo::platform::rtsp;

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
  auto source = bench::LoadFanoutSource(argc, argv);
  if (!source) {
    std::fprintf(stderr, "stream_fanout_floor: %s\n", fmt::to_string(source.error()).c_str());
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

  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::vector<uint8_t>> frames;
  std::vector<iovec> iov;
  Status played = bench::PlayFanoutSource(
      *source, stopping, [&](std::vector<rtsp::RtpPacket>& packets, int64_t) -> Status {
        frames.clear();
        iov.clear();
        for (const auto& pkt : packets) {
          TAMBLO_ASSIGN_OR_RETURN(auto bytes, pkt.Marshal());
          auto& f = frames.emplace_back();
          f.reserve(4 + bytes.size());
          f.push_back('$');
          f.push_back(0);
          f.push_back(static_cast<uint8_t>(bytes.size() >> 8));
          f.push_back(static_cast<uint8_t>(bytes.size()));
          f.insert(f.end(), bytes.begin(), bytes.end());
        }
        for (auto& f : frames) iov.push_back({f.data(), f.size()});
        std::lock_guard lock(mu);
        std::erase_if(readers, [&iov](int fd) {
          if (WriteAll(fd, iov)) return false;
          close(fd);
          return true;
        });
        return OkStatus();
      });
  shutdown(listener, SHUT_RDWR);
  close(listener);
  std::lock_guard lock(mu);
  for (int fd : readers) close(fd);
  if (!played) {
    std::fprintf(stderr, "stream_fanout_floor: %s\n", fmt::to_string(played.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
