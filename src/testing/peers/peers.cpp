/*
 * Finds loopback ports and runs peer programs as child processes. StartPeer picks a port, builds
 * the command line for it, starts the child with its output piped, and lets WaitForReadyLine
 * decide whether the attempt counts. An attempt that fails is killed and reaped before the next
 * one begins. A successful child passes to the caller, who ends it with StopPeer.
 */
#include "testing/peers/peers.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#ifndef TAMBLO_SOURCE_DIR
#error "TAMBLO_SOURCE_DIR must name the source tree"
#endif

namespace tamblo::testing::peers {

std::string PeersDir() {
  return (std::filesystem::path(TAMBLO_SOURCE_DIR) / "tests" / "peers").string();
}

std::string PeerProgram(const std::string& name) {
  return (std::filesystem::path(PeersDir()) / name).string();
}

// Binding to port 0 makes the kernel choose a free port, and getsockname tells which. The port is
// open to others again on return, which is why StartPeer retries.
Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Errorf("socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return errors::Errorf("bind 127.0.0.1:0: {}", std::strerror(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

ClosedLoopbackPort::ClosedLoopbackPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On failure here or below port_ stays 0, which callers can test for.
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

ClosedLoopbackPort::~ClosedLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Reads a peer's standard output (fd) until its first line, which must be "ready <port>"; fails
// on end of file, on any other first line or after the deadline.
Status WaitForReadyLine(int fd, std::chrono::steady_clock::time_point deadline,
                        std::string_view what) {
  using Clock = std::chrono::steady_clock;
  // Collects output across reads, since a pipe may deliver the line in pieces, such as "rea" and
  // then "dy 8080\n".
  std::string buf;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Also keeps a negative timeout from reaching poll, which would then wait without limit.
    if (left.count() <= 0) return errors::Errorf("{} did not become ready in time", what);
    pollfd pfd{fd, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("poll: {}", std::strerror(errno));
    }
    // The timeout ran out; the check at the top of the loop turns that into the error.
    if (n == 0) continue;
    char chunk[256];
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errors::Errorf("read: {}", std::strerror(errno));
    }
    if (r == 0) return errors::Errorf("{} exited before it was ready", what);
    buf.append(chunk, static_cast<size_t>(r));
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      // Only the prefix is compared; the port after it is not parsed, as the caller already knows
      // which one it passed.
      if (buf.starts_with("ready ")) return OkStatus();
      return errors::Errorf("{}: unexpected output {}", what, text::Quote(buf.substr(0, nl)));
    }
  }
}

}  // namespace

Result<StartedPeer> StartPeer(std::string_view what, int port,
                              const std::function<std::vector<std::string>(int port)>& argv) {
  namespace process = platform::process;
  // A fixed port gets one attempt, since a retry could not move to another.
  const int attempts = port == 0 ? 3 : 1;
  Error last = errors::Errorf("{} did not start", what);
  for (int i = 0; i < attempts; ++i) {
    int picked = port;
    if (picked == 0) {
      TAMBLO_ASSIGN_OR_RETURN(picked, FreeLoopbackPort());
    }
    process::Options po;
    po.argv = argv(picked);
    po.stdout_mode = process::Stdio::kPipe;
    po.stderr_mode = process::Stdio::kInherit;  // its complaints show in the test's output
    auto child = process::Start(std::move(po));
    // A process that cannot be launched at all is reported at once, without using up the other
    // attempts.
    if (!child) return errors::Wrap(child.error(), fmt::format("start {}", what));
    // The deadline is set anew for each attempt, so three silent peers take about 30 s to fail.
    auto ready = WaitForReadyLine(
        child->stdout_fd(), std::chrono::steady_clock::now() + std::chrono::seconds(10), what);
    if (ready) return StartedPeer{.port = picked, .child = std::move(*child)};
    (void)child->Kill();
    (void)child->Wait();
    last = ready.error();
  }
  return last;
}

void StopPeer(platform::process::Child& child, Duration grace) {
  (void)child.Terminate();
  auto st = child.WaitFor(grace);
  // A wait that failed is treated like one that ran out of time: both lead to the kill and a final
  // wait that reaps the child.
  if (!st || !st->has_value()) {
    (void)child.Kill();
    (void)child.Wait();
  }
}

}  // namespace tamblo::testing::peers
