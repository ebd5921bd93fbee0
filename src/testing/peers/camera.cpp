#include "testing/peers/camera.h"

#include <fmt/format.h>

#include <cctype>
#include <utility>

namespace tamblo::testing::peers {
namespace {

namespace process = platform::process;
using Clock = std::chrono::steady_clock;

constexpr auto kReadyTimeout = std::chrono::seconds(10);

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
  // A picked port may be taken by someone else before the camera binds it: try a few.
  const int attempts = options.port == 0 ? 3 : 1;
  Error last = errors::New("camera did not start");
  for (int i = 0; i < attempts; ++i) {
    int port = options.port;
    if (port == 0) {
      TAMBLO_ASSIGN_OR_RETURN(port, FreeLoopbackPort());
    }
    process::Options po;
    po.argv = {kPython,          PeerProgram("rtsp_camera.py"),
               "--port",         std::to_string(port),
               "--codec",        options.codec,
               "--width",        std::to_string(options.width),
               "--height",       std::to_string(options.height),
               "--fps",          std::to_string(options.fps),
               "--path",         options.path,
               "--scene",        options.scene,
               "--move-seconds", std::to_string(options.move_seconds)};
    if (!options.user.empty()) {
      po.argv.insert(po.argv.end(), {"--user", options.user, "--password", options.password});
    }
    po.stdout_mode = process::Stdio::kPipe;
    po.stderr_mode = process::Stdio::kInherit;  // its complaints show in the test's output
    auto child = process::Start(std::move(po));
    if (!child) return errors::Wrap(child.error(), "start camera");
    auto ready = WaitForReadyLine(child->stdout_fd(), Clock::now() + kReadyTimeout, "camera");
    if (ready) {
      return std::unique_ptr<RtspCamera>(new RtspCamera(options, port, std::move(*child)));
    }
    (void)child->Kill();
    (void)child->Wait();
    last = ready.error();
  }
  return last;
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
