#include "testing/peers/camera.h"

#include <fmt/format.h>

#include <cctype>
#include <csignal>
#include <utility>

namespace tamblo::testing::peers {
namespace {

namespace process = platform::process;

// Percent-encodes everything but the unreserved characters.
std::string EscapeUserinfo(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<RtspCamera>> RtspCamera::Start(CameraOptions options) {
  if (options.codec != "h264" && options.codec != "h265") {
    return errors::Errorf("camera: unknown codec {}", text::Quote(options.codec));
  }
  if (options.path.empty() || options.path[0] != '/') options.path = "/" + options.path;
  auto argv = [&](int port) {
    std::vector<std::string> args = {kPython,          PeerProgram("rtsp_camera.py"),
                                     "--port",         std::to_string(port),
                                     "--codec",        options.codec,
                                     "--width",        std::to_string(options.width),
                                     "--height",       std::to_string(options.height),
                                     "--fps",          std::to_string(options.fps),
                                     "--path",         options.path,
                                     "--scene",        options.scene,
                                     "--move-seconds", std::to_string(options.move_seconds)};
    args.insert(args.end(), {"--key-frame-interval", std::to_string(options.key_frame_interval)});
    if (!options.user.empty()) {
      args.insert(args.end(), {"--user", options.user, "--password", options.password});
    }
    return args;
  };
  TAMBLO_ASSIGN_OR_RETURN(StartedPeer peer, StartPeer("camera", options.port, argv));
  return std::unique_ptr<RtspCamera>(new RtspCamera(options, peer.port, std::move(peer.child)));
}

RtspCamera::RtspCamera(CameraOptions options, int port, process::Child child)
    : options_(std::move(options)), port_(port), child_(std::move(child)) {}

RtspCamera::~RtspCamera() { Stop(); }

std::string RtspCamera::url_with(const std::string& user, const std::string& password) const {
  std::string auth;
  if (!user.empty()) auth = EscapeUserinfo(user) + ":" + EscapeUserinfo(password) + "@";
  return fmt::format("rtsp://{}127.0.0.1:{}{}", auth, port_, options_.path);
}

std::string RtspCamera::url() const { return url_with(options_.user, options_.password); }

pid_t RtspCamera::pid() const {
  std::lock_guard lock(mu_);
  return child_.pid();
}

Status RtspCamera::StopMoving() {
  if (options_.scene != "moving") {
    return errors::Errorf("camera: scene {} has no block to stop", text::Quote(options_.scene));
  }
  std::lock_guard lock(mu_);
  if (stopped_) return errors::New("camera: stopped");
  return child_.Signal(SIGUSR1);
}

void RtspCamera::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  StopPeer(child_);
}

void RtspCamera::Kill() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  (void)child_.Kill();
  (void)child_.Wait();
}

Result<std::string> Ffprobe(const std::string& url, const std::vector<std::string>& args,
                            Duration timeout) {
  std::vector<std::string> argv = {
      "/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-of", "json", "-show_streams"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  TAMBLO_ASSIGN_OR_RETURN(auto out, process::Run(argv, timeout));
  if (!out.status.Success()) {
    std::string err = out.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return errors::Errorf("ffprobe: {}: {}", out.status.String(), err);
  }
  return std::move(out.out);
}

}  // namespace tamblo::testing::peers
