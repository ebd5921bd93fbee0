// The setting of the end-to-end tests around an ONVIF camera: a GStreamer test camera behind the
// ONVIF camera stand-in, the cloud stand-in, and the real daemon signed in with a hub "Home Hub",
// its discovery confined to loopback and sent by unicast to the stand-in (never the multicast
// group). Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub_processes.h"
#include "testing/peers/camera.h"
#include "testing/peers/onvif_camera.h"

namespace tamblo::e2e {

class OnvifHubTest : public ::testing::Test {
 protected:
  // profiles are the stand-in's profile texts without their "uri=", which is the camera's URL.
  OnvifHubTest(std::string_view name, testing::peers::CameraOptions camera,
               std::vector<std::string> profiles, std::string password)
      : hub_(name),
        camera_options_(std::move(camera)),
        profiles_(std::move(profiles)),
        password_(std::move(password)) {}

  void SetUp() override {
    auto camera = testing::peers::RtspCamera::Start(camera_options_);
    ASSERT_TRUE(camera) << camera.error();
    camera_ = std::move(*camera);
    testing::peers::OnvifCameraOptions options;
    options.password = password_;
    for (const std::string& profile : profiles_) {
      options.profiles.push_back(profile + ",uri=" + camera_->url());
    }
    auto onvif = testing::peers::OnvifCamera::Start(options);
    ASSERT_TRUE(onvif) << onvif.error();
    onvif_ = std::move(*onvif);

    ASSERT_NE(hub_.StartCloud(), nullptr);
    auto child = hub_.StartDaemon({{"TAMBLO_DISCOVERY_INTERFACES", "lo"},
                                   {"TAMBLO_DISCOVERY_DESTINATION",
                                    "127.0.0.1:" + std::to_string(onvif_->discovery_port())}});
    ASSERT_TRUE(child) << child.error();
    daemon_.emplace(std::move(*child));
    port_ = hub_.WaitForPort();
    ASSERT_NE(port_, 0) << "the daemon recorded no port";
    token_ = hub_.SignIn();
    auto out = Run({"hub", "create", "--name", "Home Hub"});
    ASSERT_EQ(out.status.code, 0) << out.err;
  }
  void TearDown() override { HubProcesses::StopDaemon(daemon_, std::chrono::seconds(30)); }

  platform::process::Output Run(std::vector<std::string> args, std::string input = "") const {
    return hub_.Tamblo(std::move(args), {{"TAMBLO_TOKEN", token_}}, std::move(input));
  }
  std::string Log() const { return testing::ReadFile(hub_.LogFile()); }
  // The last 8000 bytes of the log, for failure messages.
  std::string LogTail() const {
    std::string log = Log();
    return log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
  }

  HubProcesses hub_;
  const testing::peers::CameraOptions camera_options_;
  const std::vector<std::string> profiles_;
  const std::string password_;
  std::unique_ptr<testing::peers::RtspCamera> camera_;
  std::unique_ptr<testing::peers::OnvifCamera> onvif_;
  std::optional<platform::process::Child> daemon_;
  int port_ = 0;
  std::string token_;
};

}  // namespace tamblo::e2e
