// The readers of the fan-out benchmark (bench/stream_fanout): N RTSP sessions of one URL over
// TCP, each DESCRIBE, SETUP of every media (interleaved) and PLAY, whose data is read and
// discarded. The same program reads both servers of the comparison, so the readers cost the
// same for both.
//
// Once every session plays it waits the warm-up, then counts the bytes the sessions receive
// during the window and the CPU time the server process (its pid) spent in the same window, from
// its threads' /proc/<pid>/task/*/schedstat, and prints one line:
//
//   readers=N seconds=W bytes=B min_reader_bytes=M server_cpu_seconds=C
//
// With a tcp://127.0.0.1:port URL (the floor, stream_fanout_floor) a reader only connects and
// reads: no RTSP.
//
// Usage: stream_fanout_reader <rtsp://127.0.0.1:port/path | tcp://127.0.0.1:port> <readers>
//        <warmup s> <window s> <server pid>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/rtsp/message.h"
#include "platform/rtsp/sdp.h"

namespace {

using namespace tamblo;
namespace rtsp = tamblo::platform::rtsp;
using Clock = std::chrono::steady_clock;

// The time the threads of a process have been on a CPU, in seconds: the sum of their
// /proc/<pid>/task/<tid>/schedstat, counted in nanoseconds, where /proc/<pid>/stat counts in
// 10 ms ticks that make small differences noise. The servers' threads all live through the
// window.
Result<double> ProcessCPUSeconds(int pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks(fmt::format("/proc/{}/task", pid), ec);
  if (ec) return errors::Errorf("no process {}", pid);
  unsigned long long ns = 0;
  int threads = 0;
  for (const auto& task : tasks) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long on_cpu = 0;
    if (in >> on_cpu) {
      ns += on_cpu;
      ++threads;
    }
  }
  if (threads == 0) return errors::Errorf("no threads of process {}", pid);
  return static_cast<double>(ns) / 1e9;
}

struct Url {
  std::string host;
  uint16_t port = 554;
  bool rtsp = true;  // else plain TCP
};

Result<Url> ParseURL(const std::string& url) {
  Url out;
  std::string_view scheme = "rtsp://";
  if (url.starts_with("tcp://")) {
    scheme = "tcp://";
    out.rtsp = false;
  } else if (!url.starts_with(scheme)) {
    return errors::Errorf("not an rtsp or tcp URL: {}", url);
  }
  std::string rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (size_t colon = rest.find(':'); colon != std::string::npos) {
    long port = std::strtol(rest.c_str() + colon + 1, nullptr, 10);
    if (port <= 0 || port > 65535) return errors::Errorf("bad port in {}", url);
    out.port = static_cast<uint16_t>(port);
    rest.resize(colon);
  }
  if (rest != "127.0.0.1") return errors::Errorf("only 127.0.0.1 is read, not {}", rest);
  out.host = rest;
  return out;
}

class Session {
 public:
  ~Session() {
    if (fd_ >= 0) close(fd_);
  }

  Status Open(const std::string& url, const Url& where) {
    url_ = url;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return errors::Errorf("socket: {}", std::strerror(errno));
    timeval timeout{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(where.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return errors::Errorf("connect: {}", std::strerror(errno));
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return OkStatus();
  }

  Status Play() {
    rtsp::Headers accept;
    accept.Add("Accept", "application/sdp");
    TAMBLO_ASSIGN_OR_RETURN(auto described, Call("DESCRIBE", url_, accept));
    auto sdp = rtsp::ParseSessionDescription(described.body);
    if (!sdp) return errors::Errorf("DESCRIBE answer: {}", sdp.error());
    std::string base = url_;
    if (auto cb = described.headers.Get("Content-Base")) base = std::string(*cb);
    for (size_t i = 0; i < sdp->medias.size(); ++i) {
      rtsp::Headers h;
      h.Add("Transport", fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", 2 * i, 2 * i + 1));
      if (!session_.empty()) h.Add("Session", session_);
      TAMBLO_ASSIGN_OR_RETURN(auto setup,
                              Call("SETUP", rtsp::MediaURL(base, *sdp, sdp->medias[i]), h));
      auto s = setup.headers.Get("Session");
      if (!s) return errors::New("SETUP answer without Session");
      TAMBLO_ASSIGN_OR_RETURN(auto parsed, rtsp::ParseSession(*s));
      session_ = parsed.id;
    }
    rtsp::Headers h;
    h.Add("Session", session_);
    h.Add("Range", "npt=0.000-");
    TAMBLO_ASSIGN_OR_RETURN(auto played, Call("PLAY", base, h));
    (void)played;
    return Discard();
  }

  // A plain TCP reader: from here on the socket is only drained.
  Status Discard() {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return OkStatus();
  }

  // Reads what is there and forgets it; false when the server ended the connection.
  bool Drain(char* buf, size_t size, bool counting) {
    for (;;) {
      ssize_t n = read(fd_, buf, size);
      if (n > 0) {
        if (counting) bytes_ += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;
    }
  }

  int fd() const { return fd_; }
  uint64_t bytes() const { return bytes_; }

 private:
  Result<rtsp::Response> Call(const std::string& method, const std::string& url,
                              const rtsp::Headers& headers) {
    rtsp::Request req{.method = method, .url = url, .headers = headers};
    req.headers.Add("CSeq", std::to_string(++cseq_));
    req.headers.Add("User-Agent", "stream_fanout_reader");
    TAMBLO_ASSIGN_OR_RETURN(std::string wire, req.Serialize());
    if (write(fd_, wire.data(), wire.size()) != static_cast<ssize_t>(wire.size())) {
      return errors::Errorf("{}: write: {}", method, std::strerror(errno));
    }
    char buf[16384];
    for (;;) {
      TAMBLO_ASSIGN_OR_RETURN(auto next, parser_.Next());
      if (next) {
        if (auto* res = std::get_if<rtsp::Response>(&*next)) {
          if (res->status_code != 200) {
            return errors::Errorf("{} {}: {} {}", method, url, res->status_code, res->reason);
          }
          return std::move(*res);
        }
        continue;  // interleaved data or a request of the server
      }
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return errors::Errorf("{}: no answer", method);
      parser_.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  std::string url_;
  int fd_ = -1;
  uint32_t cseq_ = 0;
  std::string session_;
  rtsp::StreamParser parser_;
  uint64_t bytes_ = 0;
};

int Run(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <rtsp url> <readers> <warmup s> <window s> <server pid>\n",
                 argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int readers = std::atoi(argv[2]);
  const double warmup = std::atof(argv[3]);
  const double window = std::atof(argv[4]);
  const int pid = std::atoi(argv[5]);
  auto where = ParseURL(url);
  if (!where || readers < 1) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }

  std::vector<Session> sessions(static_cast<size_t>(readers));
  for (auto& s : sessions) {
    Status st = s.Open(url, *where);
    if (st) st = where->rtsp ? s.Play() : s.Discard();
    if (!st) {
      std::fprintf(stderr, "reader: %s\n", fmt::to_string(st.error()).c_str());
      return 1;
    }
  }

  std::vector<pollfd> fds;
  for (auto& s : sessions) fds.push_back({.fd = s.fd(), .events = POLLIN});
  std::vector<char> buf(256 * 1024);
  const auto start = Clock::now();
  const auto measure_from = start + std::chrono::duration<double>(warmup);
  const auto measure_to = measure_from + std::chrono::duration<double>(window);
  bool counting = false;
  double cpu_start = 0;
  for (;;) {
    auto now = Clock::now();
    if (!counting && now >= measure_from) {
      auto cpu = ProcessCPUSeconds(pid);
      if (!cpu) {
        std::fprintf(stderr, "reader: %s\n", fmt::to_string(cpu.error()).c_str());
        return 1;
      }
      cpu_start = *cpu;
      counting = true;
    }
    if (now >= measure_to) break;
    auto until = counting ? measure_to : measure_from;
    int wait_ms = static_cast<int>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) +
                  1;
    if (poll(fds.data(), fds.size(), std::min(wait_ms, 100)) < 0 && errno != EINTR) {
      std::perror("poll");
      return 1;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (!sessions[i].Drain(buf.data(), buf.size(), counting)) {
        std::fprintf(stderr, "reader %zu: the server closed the connection\n", i);
        return 1;
      }
    }
  }
  auto cpu_end = ProcessCPUSeconds(pid);
  if (!cpu_end) {
    std::fprintf(stderr, "reader: %s\n", fmt::to_string(cpu_end.error()).c_str());
    return 1;
  }
  uint64_t total = 0, least = UINT64_MAX;
  for (const auto& s : sessions) {
    total += s.bytes();
    least = std::min(least, s.bytes());
  }
  std::printf("readers=%d seconds=%.3f bytes=%llu min_reader_bytes=%llu server_cpu_seconds=%.3f\n",
              readers, window, static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(least), *cpu_end - cpu_start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
