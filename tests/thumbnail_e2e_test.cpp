// Thumbnails end to end: an ONVIF camera with a 16:9 picture is added to the real daemon, which
// takes its thumbnail from the hub's own loopback relay with ffmpeg, stores it as a 640x480
// JPEG with the picture centred at the camera's aspect, uploads the same bytes to the cloud
// stand-in's presigned address and serves it under /snapshots to callers with a token.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "onvif_hub.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "s3cret-thumbs";

class ThumbnailE2ETest : public e2e::OnvifHubTest {
 protected:
  ThumbnailE2ETest()
      : OnvifHubTest("thumbnail_e2e", {.width = 1280, .height = 720, .fps = 10},
                     {"name=main,size=1280x720,encoding=H264"}, kPassword) {}
};

TEST_F(ThumbnailE2ETest, TheRelayedPictureIsStoredUploadedAndServed) {
  auto out = Run({"cameras", "discover", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
  out = Run({"cameras", "add", "onvif", "--from-discovery", "1", "--username", "admin",
             "--password-stdin"},
            std::string(kPassword) + "\n");
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;

  // The daemon's own line names the device, the channel and the file.
  const std::regex uploaded(
      "Uploaded thumbnail for device ([0-9a-f-]+) channel ([0-9a-f-]+): (\\S+)");
  std::smatch m;
  std::string log;
  const auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    log = Log();
    if (std::regex_search(log, m, uploaded)) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_FALSE(m.empty()) << LogTail();
  const std::string device_id = m[1].str(), channel_id = m[2].str(), file = m[3].str();
  EXPECT_EQ(file, (std::filesystem::path(hub_.DataDir()) / "snapshots" / device_id / channel_id /
                   "latest.jpg")
                      .string());
  // It was read from the relay, not the camera.
  EXPECT_NE(log.find("Capturing thumbnail for device " + device_id + " channel " + channel_id +
                     ": " + file + " : rtsp://127.0.0.1:"),
            std::string::npos)
      << LogTail();

  // A 640x480 JPEG.
  auto probed = testing::peers::Ffprobe(file, {"-show_streams"});
  ASSERT_TRUE(probed) << probed.error();
  auto streams = nlohmann::json::parse(*probed, nullptr, false);
  ASSERT_TRUE(streams.contains("streams") && streams["streams"].size() == 1) << *probed;
  EXPECT_EQ(streams["streams"][0].value("codec_name", ""), "mjpeg");
  EXPECT_EQ(streams["streams"][0].value("width", 0), 640);
  EXPECT_EQ(streams["streams"][0].value("height", 0), 480);

  // The picture fills the width at 16:9 between black bands: 640x360 in the middle.
  auto crop = platform::process::Run(
      {"ffmpeg", "-hide_banner", "-loop", "1", "-framerate", "5", "-t", "2", "-i", file, "-vf",
       "cropdetect=limit=24:round=2:reset=0", "-f", "null", "-"},
      60s);
  ASSERT_TRUE(crop) << crop.error();
  std::smatch c;
  const std::regex found("crop=([0-9]+):([0-9]+):([0-9]+):([0-9]+)");
  ASSERT_TRUE(std::regex_search(crop->err, c, found)) << crop->err;
  const int w = std::stoi(c[1]), h = std::stoi(c[2]), y = std::stoi(c[4]);
  EXPECT_EQ(w, 640) << c[0];
  EXPECT_NEAR(h, 360, 4) << c[0];
  EXPECT_NEAR(y, 60, 4) << c[0];

  // The stand-in got the same bytes, and the daemon serves them.
  const std::string bytes = tamblo::testing::ReadFile(file);
  ASSERT_FALSE(bytes.empty());
  auto stored = hub_.cloud()->ThumbnailBytes(device_id, channel_id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, bytes);
  const std::string path = "/snapshots/" + device_id + "/" + channel_id + "/latest.jpg";
  auto served = e2e::CallAPI(port_, "GET", path, token_);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, bytes);
  // Only to those who may use the API.
  auto refused = e2e::CallAPI(port_, "GET", path);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body.find(bytes), std::string::npos);

  // The camera's password never reached the log.
  EXPECT_EQ(Log().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace tamblo
