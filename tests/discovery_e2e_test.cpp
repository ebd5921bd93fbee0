// Camera discovery end to end: the real daemon probes by WS-Discovery, by unicast to the ONVIF
// camera stand-in on 127.0.0.1 (never the multicast group); `tamblo cameras discover` lists the
// stand-in, `tamblo cameras add onvif --from-discovery` reads it over ONVIF with its credentials
// and adds it with every profile, its main stream comes up on the loopback server, and the
// camera reads offline once the stand-in has gone away.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "onvif_hub.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "s3cret-onvif";

nlohmann::json ParseJSON(const platform::process::Output& out) {
  auto j = nlohmann::json::parse(out.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out.out << out.err;
  return j;
}

class DiscoveryE2ETest : public e2e::OnvifHubTest {
 protected:
  DiscoveryE2ETest()
      : OnvifHubTest(
            "discovery_e2e", {.width = 640, .height = 360, .fps = 10},
            {"name=main,size=640x360,encoding=H264", "name=sub,size=320x180,encoding=H264"},
            kPassword) {}

  // The cameras of the daemon, as `cameras list --json` prints them.
  nlohmann::json Cameras() {
    auto out = Run({"cameras", "list", "--json"});
    EXPECT_EQ(out.status.code, 0) << out.err;
    auto list = ParseJSON(out);
    return list.is_array() ? list : nlohmann::json::array();
  }
};

TEST_F(DiscoveryE2ETest, ADiscoveredCameraIsAddedWithItsProfilesStreamsAndGoesOffline) {
  const std::string http_port = std::to_string(onvif_->http_port());

  // As a table, each camera as it arrives; as JSON, the list the cache keeps.
  auto out = Run({"cameras", "discover"});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("[1] 127.0.0.1:" + http_port + "  Porch Camera"), std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("--from-discovery 1"), std::string::npos) << out.out;
  out = Run({"cameras", "discover", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  auto found = ParseJSON(out);
  ASSERT_TRUE(found.is_array() && found.size() == 1) << out.out;
  EXPECT_EQ(found[0].value("index", 0), 1);
  EXPECT_EQ(found[0].value("hostname", ""), "127.0.0.1");
  EXPECT_EQ(found[0].value("port", ""), http_port);
  EXPECT_EQ(found[0].value("urn", ""), onvif_->urn());
  EXPECT_EQ(found[0].value("name", ""), "Porch Camera");

  // A wrong password is refused with its own exit code and stores nothing.
  out = Run({"cameras", "add", "onvif", "--from-discovery", "1", "--username", "admin",
             "--password-stdin"},
            "not-the-password\n");
  EXPECT_EQ(out.status.code, 6) << out.out << out.err;
  EXPECT_NE(out.err.find("Device authentication failed"), std::string::npos) << out.err;
  EXPECT_EQ(Cameras().size(), 0u);

  out = Run({"cameras", "add", "onvif", "--from-discovery", "1", "--username", "admin",
             "--password-stdin"},
            std::string(kPassword) + "\n");
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  auto cameras = Cameras();
  ASSERT_EQ(cameras.size(), 1u);
  const std::string device_id = cameras[0].value("id", "");
  EXPECT_EQ(cameras[0].value("name", ""), "Porch Camera");
  EXPECT_EQ(cameras[0].value("isOnline", false), true) << cameras[0].dump();

  // Every media profile became a profile of the camera, under the one video source.
  out = Run({"cameras", "get", device_id, "--json"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  const auto device = ParseJSON(out);
  ASSERT_TRUE(device.contains("channels") && device["channels"].size() == 1) << out.out;
  const auto& profiles = device["channels"][0]["profiles"];
  ASSERT_EQ(profiles.size(), 2u) << out.out;
  EXPECT_EQ(profiles[0].value("name", ""), "main");
  EXPECT_EQ(profiles[0].value("width", 0), 640);
  EXPECT_EQ(profiles[1].value("name", ""), "sub");
  EXPECT_EQ(profiles[1].value("height", 0), 180);
  EXPECT_EQ(profiles[0].value("url", ""), camera_->url());

  // Its main stream runs like any other camera's: relayed on the loopback server.
  std::smatch base;
  std::string log;
  const std::regex listening("Local RTSP server listening on (rtsp://127\\.0\\.0\\.1:[0-9]+)");
  const std::regex capturing("Capturing frames for ([^ ]+) from the ");
  std::smatch path;
  const auto deadline = Clock::now() + 90s;
  while (Clock::now() < deadline) {
    log = Log();
    if (std::regex_search(log, base, listening) && std::regex_search(log, path, capturing)) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_FALSE(path.empty()) << LogTail();
  const std::string loopback = base[1].str() + "/" + path[1].str();
  auto probed = testing::peers::Ffprobe(loopback, {"-select_streams", "v:0"});
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_NE(probed->find("\"codec_name\": \"h264\""), std::string::npos) << *probed;

  // The stand-in goes away: the next scan no longer finds it, and the camera reads offline.
  ASSERT_TRUE(onvif_->GoOffline());
  out = Run({"cameras", "discover", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  EXPECT_EQ(ParseJSON(out), nullptr);  // nothing found prints as null
  cameras = Cameras();
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].value("id", ""), device_id);
  EXPECT_EQ(cameras[0].value("isOnline", true), false) << cameras[0].dump();

  // Nothing of the run carries the camera's password in the clear into the log.
  EXPECT_EQ(Log().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace tamblo
