/*
 * Runs a Python camera program as a child process and steers it over HTTP. Start gives StartPeer a
 * command line, then takes the remaining ports from a JSON file that the program writes into a
 * temporary folder. GoOffline and GoOnline both go through Admin, which posts to the admin port
 * found in that file. Stop ends the child once, whether a test or the destructor calls it first.
 */
#include "testing/peers/onvif_camera.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/fs.h"
#include "platform/httpclient/client.h"
#include "testing/peers/peers.h"
#include "testing/testing.h"

namespace tamblo::testing::peers {

Result<std::unique_ptr<OnvifCamera>> OnvifCamera::Start(OnvifCameraOptions options) {
  auto dir = std::make_unique<TempDir>("onvif_camera");
  const std::string ready_file = dir->Sub("ready.json");
  // StartPeer calls this for every attempt, so a retry changes the port and keeps the same ready
  // file.
  auto argv = [&](int port) {
    std::vector<std::string> args = {kPython,          PeerProgram("onvif_camera.py"),
                                     "--http-port",    std::to_string(port),
                                     "--ready-file",   ready_file,
                                     "--user",         options.user,
                                     "--password",     options.password,
                                     "--auth",         options.auth,
                                     "--name",         options.name,
                                     "--manufacturer", options.manufacturer,
                                     "--model",        options.model};
    for (const std::string& p : options.profiles) args.insert(args.end(), {"--profile", p});
    return args;
  };
  TAMBLO_ASSIGN_OR_RETURN(StartedPeer peer, StartPeer("onvif camera", 0, argv));
  // The camera owns the child from here on: an early return below destroys the camera, which ends
  // the process.
  std::unique_ptr<OnvifCamera> camera(new OnvifCamera(std::move(peer.child)));
  camera->dir_ = std::move(dir);
  camera->http_port_ = peer.port;
  // With exceptions off, a missing, empty or malformed file gives a discarded value, which fails
  // is_object() below.
  auto ready = nlohmann::json::parse(ReadFile(ready_file), nullptr, false);
  if (!ready.is_object() || !ready.contains("discovery_port") || !ready.contains("admin_port")) {
    return errors::Errorf("onvif camera: unreadable ready file {}", ready_file);
  }
  camera->discovery_port_ = ready["discovery_port"].get<int>();
  camera->admin_port_ = ready["admin_port"].get<int>();
  camera->urn_ = ready.value("urn", "");
  return camera;
}

OnvifCamera::~OnvifCamera() { Stop(); }

Status OnvifCamera::Admin(const std::string& path) {
  static const std::shared_ptr<platform::http::Client> client = platform::http::NewClient();
  platform::http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(admin_port_) + path;
  req.timeout = std::chrono::seconds(10);
  TAMBLO_ASSIGN_OR_RETURN(auto resp, client->Do(Context::Background(), req));
  // Integer division keeps the hundreds: 204 gives 2 and passes, 302 gives 3 and is an error.
  if (resp.status / 100 != 2) {
    return errors::Errorf("onvif camera: POST {} answered {}", path, resp.status);
  }
  return {};
}

Status OnvifCamera::GoOffline() { return Admin("/offline"); }
Status OnvifCamera::GoOnline() { return Admin("/online"); }

void OnvifCamera::Stop() {
  // Held while the child is being stopped, so a second caller waits for the first to finish.
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  StopPeer(child_);
}

}  // namespace tamblo::testing::peers
