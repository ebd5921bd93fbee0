// Real peers for the stream tests: a live test camera (GStreamer's RTSP server run by
// tests/peers/rtsp_camera.py with Debian's /usr/bin/python3) and ffprobe as an independent
// reader. Test code only.
//
//   auto cam = testing::peers::RtspCamera::Start({.codec = "h265", .user = "u", .password = "p"});
//   ASSERT_TRUE(cam) << cam.error();
//   auto json = testing::peers::Ffprobe((*cam)->url(), {"-show_frames", "-read_intervals", "%+1"});
//
// The camera listens on 127.0.0.1 only and is ended by its process ID (SIGTERM, then SIGKILL
// after a grace period) by Stop or the destructor. An RtspCamera may be used from any thread;
// Stop and Kill may race with each other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "testing/peers/peers.h"

namespace tamblo::testing::peers {

struct CameraOptions {
  std::string codec = "h264";  // or "h265"
  int width = 640;
  int height = 480;
  int fps = 25;      // also the key-frame interval unless key_frame_interval is set
  std::string user;  // Digest authentication on every request when set
  std::string password;
  std::string path = "/stream";
  int port = 0;  // 0: a free port is picked
  // "bars" (GStreamer's test picture), "static" (a textured still picture with fresh noise in
  // every frame) or "moving" (the same with a white block bouncing around it from the first PLAY).
  std::string scene = "bars";
  // "moving": how long the block moves before it stands still; 0: until StopMoving.
  double move_seconds = 0;
  // Frames from one key frame to the next; 0: fps (one key frame a second).
  int key_frame_interval = 0;
};

class RtspCamera {
 public:
  // Starts the camera and returns once it accepts connections (within about 10 s).
  static Result<std::unique_ptr<RtspCamera>> Start(CameraOptions options = {});
  // Stops the camera (see Stop).
  ~RtspCamera();
  RtspCamera(const RtspCamera&) = delete;
  RtspCamera& operator=(const RtspCamera&) = delete;

  // "rtsp://user:password@127.0.0.1:port/path" (user information percent-encoded, only when a
  // user is set).
  std::string url() const;
  // The same URL with other credentials ("" user: none), e.g. a wrong password.
  std::string url_with(const std::string& user, const std::string& password) const;
  int port() const { return port_; }
  pid_t pid() const;
  const CameraOptions& options() const { return options_; }

  // "moving": the block stands still from now on, where it is (SIGUSR1 to the camera). Fails
  // for another scene or a stopped camera.
  Status StopMoving();

  // SIGTERM, then waits up to 5 s and sends SIGKILL. Idempotent.
  void Stop();
  // SIGKILL at once, as a camera that loses power: connections end without TEARDOWN answers.
  void Kill();

 private:
  RtspCamera(CameraOptions options, int port, platform::process::Child child);

  CameraOptions options_;
  int port_ = 0;
  mutable std::mutex mu_;
  platform::process::Child child_;
  bool stopped_ = false;
};

// Runs /usr/bin/ffprobe -v error -rtsp_transport tcp -of json -show_streams <args...> url
// (args before the url) and returns its standard output; fails when ffprobe exits non-zero
// (with its standard error in the text) or runs longer than timeout.
Result<std::string> Ffprobe(const std::string& url, const std::vector<std::string>& args = {},
                            Duration timeout = std::chrono::seconds(20));

}  // namespace tamblo::testing::peers
