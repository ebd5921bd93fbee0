// What the peer programs of tests/peers have in common: where they live, the Python that runs
// them, free loopback ports, and how a peer process is ended. Test code only.
//
//   process::Options po;
//   po.argv = {kPython, PeerProgram("rtsp_camera.py"), "--port", std::to_string(port)};
//   auto child = process::Start(std::move(po));
//   ...
//   StopPeer(*child);  // SIGTERM, then SIGKILL after the grace period
//
// All functions may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/process/process.h"

namespace tamblo::testing::peers {

// Debian's own Python 3, which has the Debian packages the peers import (gi, ...).
inline constexpr const char* kPython = "/usr/bin/python3";

// How long a peer has to end on SIGTERM before it is killed.
inline constexpr Duration kStopGrace = std::chrono::seconds(5);

// The folder holding the peer programs (tests/peers in the source tree).
std::string PeersDir();

// The path of a program (file or package folder) in PeersDir().
std::string PeerProgram(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
Result<int> FreeLoopbackPort();

// A TCP port on 127.0.0.1 kept bound, without listening, for the object's life: a connection to
// it is refused at once, and no other program can take it meanwhile. The address to give a
// program under test for a peer that must not be reached (the cloud of a test without one), in
// place of a fixed port some other program may serve. port() is 0 when no port could be bound.
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort();
  ~ClosedLoopbackPort();
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A peer started on a port of 127.0.0.1 that printed "ready <port>" as its first line.
struct StartedPeer {
  int port = 0;
  platform::process::Child child;
};

// Starts the peer whose command line argv(port) gives (Python first), with its standard output
// read until its first line, which must be "ready <port>" (within 10 s), and its standard error
// shown in the test's output. With port 0 a free port is picked, and picked again up to twice
// when the peer fails (someone else may have bound it first). what names the peer in errors.
Result<StartedPeer> StartPeer(std::string_view what, int port,
                              const std::function<std::vector<std::string>(int port)>& argv);

// Ends a peer by its process ID: SIGTERM, then SIGKILL once grace has passed, and reaps it.
void StopPeer(platform::process::Child& child, Duration grace = kStopGrace);

}  // namespace tamblo::testing::peers
