// The hub that live-view viewers watch, for the end-to-end tests and the benchmark: the real
// daemon signed in to a cloud stand-in of its own, a hub with one GStreamer test camera added as
// a stream, registered with the stand-in's signalling hub; and the options of viewers
// (tests/viewer.h) of that camera's hub profile. Everything on 127.0.0.1.
//
//   e2e::LiveViewHub live("live_view_e2e");
//   ASSERT_TRUE(live.Start({.width = 640, .height = 360})) << ...;
//   auto run = e2e::RunViewers(live.Viewers(1));
//
// The members are open to the caller, who may stop and restart the camera. The daemon is
// stopped with the object, then the camera and the stand-in. Not for use by several threads
// at once, but for reading the members.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hub_processes.h"
#include "store_rows.h"
#include "testing/peers/camera.h"
#include "testing/testing.h"
#include "viewer.h"

namespace tamblo::e2e {

struct LiveViewHub {
  explicit LiveViewHub(std::string_view name) : hub(name) {}
  ~LiveViewHub() { HubProcesses::StopDaemon(daemon); }
  LiveViewHub(const LiveViewHub&) = delete;
  LiveViewHub& operator=(const LiveViewHub&) = delete;

  // Starts the stand-in and the daemon signed in, creates the hub, starts the camera with
  // options, adds it as a stream and waits for the hub to register for signalling (60 s at
  // most); fails, saying where, when one of them does not come up.
  Status Start(const testing::peers::CameraOptions& options) {
    using namespace std::chrono_literals;
    port = hub.StartSignedIn(daemon, token);
    if (port == 0 || token.empty()) return errors::New("the daemon did not start signed in");
    cloud = hub.cloud();
    env = {{"TAMBLO_TOKEN", token}};
    if (auto out = hub.Tamblo({"hub", "create", "--name", "Home Hub"}, env); out.status.code != 0) {
      return errors::Errorf("hub create: {}", out.err);
    }
    auto started = testing::peers::RtspCamera::Start(options);
    if (!started) return errors::Errorf("camera: {}", started.error());
    camera = std::move(*started);
    if (auto out =
            hub.Tamblo({"cameras", "add", "stream", "--name", "Yard", "--url", camera->url()}, env);
        out.status.code != 0) {
      return errors::Errorf("cameras add: {}", out.err);
    }

    const std::string db = hub.DataDir() + "/default.db";
    const auto profiles = StoreRows(db, "SELECT id, hub_channel_id, profile_id FROM hub_profiles");
    const auto installations = StoreRows(db, "SELECT id FROM installations");
    if (profiles.size() != 1 || installations.size() != 1) {
      return errors::New("the store does not hold one hub profile and one installation");
    }
    // "id|hub channel ID|profile ID"; the stream's path is "<hub channel ID>/<profile ID>".
    const std::string& row = profiles[0];
    const size_t first = row.find('|');
    const size_t second = row.find('|', first + 1);
    profile_id = row.substr(0, first);
    stream_path = row.substr(first + 1, second - first - 1) + "/" + row.substr(second + 1);
    installation_id = installations[0];

    if (auto peer = cloud->WaitForSignalingPeer(installation_id, 60s); !peer) {
      return errors::Errorf("the hub did not register for signalling: {}", peer.error());
    }
    auto issued = cloud->IssueAccessToken(cloud->DemoAccount().email);
    if (!issued) return errors::Errorf("viewer token: {}", issued.error());
    viewer_token = *issued;
    return OkStatus();
  }

  // n viewers of the camera's hub profile, each watching 3 s. The first offer a daemon answers
  // waits for GStreamer to set up (its plugin registry is built afresh in the test's home), and
  // offers are answered one after another: on a busy machine the last of sixteen sent at once
  // may wait half a minute for its answer.
  ViewerOptions Viewers(int n) const {
    using namespace std::chrono_literals;
    return {.signaling_url = cloud->signaling_url(),
            .ca_file = cloud->ca_file(),
            .token = viewer_token,
            .target_peer_id = installation_id,
            .channel_id = profile_id,
            .viewers = n,
            .watch = 3s,
            .answer_timeout = 60s,
            .first_frame_timeout = 30s};
  }

  // The camera's stream on the daemon's loopback RTSP server, once the daemon's log names the
  // server (within 20 s); "" when it does not.
  std::string LoopbackURL() const {
    using namespace std::chrono_literals;
    const std::regex listening("Local RTSP server listening on (rtsp://127\\.0\\.0\\.1:[0-9]+)");
    std::smatch base;
    std::string log;
    if (!testing::Eventually(
            [&] {
              log = testing::ReadFile(hub.LogFile());
              return std::regex_search(log, base, listening);
            },
            20s)) {
      return "";
    }
    return base[1].str() + "/" + stream_path;
  }

  HubProcesses hub;
  testing::peers::CloudStandIn* cloud = nullptr;  // the stand-in of hub
  std::optional<platform::process::Child> daemon;
  std::unique_ptr<testing::peers::RtspCamera> camera;
  Env env;  // what the command line needs: the CLI token
  int port = 0;
  std::string token;            // the CLI token
  std::string viewer_token;     // the viewers' access token
  std::string profile_id;       // the camera's hub profile, which viewers ask for
  std::string stream_path;      // its stream's path on the loopback RTSP server
  std::string installation_id;  // the hub's peer ID in signalling
};

}  // namespace tamblo::e2e
