/*
 * Checks with real sockets that a ClosedLoopbackPort refuses connections and blocks other binds
 * while it lives, and frees its port afterwards. Attempt makes one connect or bind on a fresh
 * socket and reduces the outcome to an errno value.
 */
#include "testing/peers/peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tamblo::testing::peers {
namespace {

// errno of a connect to, or a bind of, 127.0.0.1:port; 0 when it succeeded.
int Attempt(int port, bool bind) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const auto* a = reinterpret_cast<const sockaddr*>(&addr);
  int rc = bind ? ::bind(fd, a, sizeof addr) : ::connect(fd, a, sizeof addr);
  int e = rc == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

TEST(ClosedLoopbackPortTest, RefusesConnectionsAndStaysTakenUntilItEnds) {
  int port = 0;
  {
    ClosedLoopbackPort closed;
    port = closed.port();
    // Must stop the test here: a bind to port 0 would get any free port and prove nothing.
    ASSERT_GT(port, 0);
    EXPECT_EQ(Attempt(port, false), ECONNREFUSED);
    EXPECT_EQ(Attempt(port, true), EADDRINUSE);
  }
  // The inner scope has ended, so the destructor has closed the socket and the same bind now
  // succeeds.
  EXPECT_EQ(Attempt(port, true), 0);
}

}  // namespace
}  // namespace tamblo::testing::peers
