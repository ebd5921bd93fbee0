// Starts the ONVIF camera stand-in (tests/peers/onvif_camera.py) on 127.0.0.1 and drives it: its
// WS-Discovery port for the hub's probes, its device service address, and going away and coming
// back. Test code only.
//
//   auto camera = RtspCamera::Start();
//   auto onvif = OnvifCamera::Start({.password = "secret", .rtsp_url = (*camera)->url()});
//   hub env: TAMBLO_DISCOVERY_DESTINATION=127.0.0.1:<(*onvif)->discovery_port()>
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo::testing::peers {

struct OnvifCameraOptions {
  std::string user = "admin";
  std::string password = "admin";
  std::string auth = "either";  // "ws-security", "digest" or "either"
  std::string name = "Porch Camera";
  std::string manufacturer = "Acme";
  std::string model = "PC-1";
  // One profile per entry: "name=main,size=640x360,encoding=H264,uri=rtsp://...".
  std::vector<std::string> profiles;
};

class OnvifCamera {
 public:
  // Starts the stand-in and returns once every port listens (within about 10 s).
  static Result<std::unique_ptr<OnvifCamera>> Start(OnvifCameraOptions options = {});
  // Stops it (see Stop).
  ~OnvifCamera();
  OnvifCamera(const OnvifCamera&) = delete;
  OnvifCamera& operator=(const OnvifCamera&) = delete;

  int http_port() const { return http_port_; }
  int discovery_port() const { return discovery_port_; }
  const std::string& urn() const { return urn_; }

  // The camera stops answering (connections refused, probes ignored), or answers again.
  Status GoOffline();
  Status GoOnline();

  // SIGTERM, then SIGKILL after the grace period. Idempotent.
  void Stop();

 private:
  explicit OnvifCamera(platform::process::Child child) : child_(std::move(child)) {}
  Status Admin(const std::string& path);

  std::unique_ptr<TempDir> dir_;  // holds its ready file
  int http_port_ = 0;
  int discovery_port_ = 0;
  int admin_port_ = 0;
  std::string urn_;
  std::mutex mu_;
  platform::process::Child child_;
  bool stopped_ = false;
};

}  // namespace tamblo::testing::peers
