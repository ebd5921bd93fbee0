// Cameras added through the command line run their pipelines in the real daemon: two GStreamer
// test cameras become two loopback paths with motion detection; turning motion detection off
// for one hub channel stops only that channel's pipelines; a camera that goes away is retried
// and its path recovers when the camera comes back. A camera address the hub could never pull is
// refused when the camera is added.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hub_processes.h"
#include "testing/peers/camera.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::peers::CameraOptions;
using testing::peers::RtspCamera;

class MediaE2ETest : public ::testing::Test {
 protected:
  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_, 20s); }

  platform::process::Output Tamblo(std::vector<std::string> args) {
    return hub_.Tamblo(std::move(args), {{"TAMBLO_TOKEN", token_}});
  }

  std::string Log() const { return tamblo::testing::ReadFile(hub_.LogFile()); }

  // Starts the daemon, signs the command line in and creates the hub "Home Hub".
  void StartDaemonWithHub() {
    ASSERT_NE(hub_.StartCloud(), nullptr);
    auto child = hub_.StartDaemon();
    ASSERT_TRUE(child) << child.error();
    daemon_.emplace(std::move(*child));
    ASSERT_NE(hub_.WaitForPort(), 0) << "the daemon recorded no port";
    token_ = hub_.SignIn();
    auto out = Tamblo({"hub", "create", "--name", "Home Hub"});
    ASSERT_EQ(out.status.code, 0) << out.err;
  }

  // Stops the daemon through the command line and waits until it has exited with 0.
  void StopDaemon() {
    auto out = Tamblo({"stop", "--wait"});
    EXPECT_EQ(out.status.code, 0) << out.err;
    auto status = daemon_->WaitFor(30s);
    ASSERT_TRUE(status && status->has_value()) << "the daemon did not exit";
    EXPECT_EQ((*status)->code, 0);
    daemon_.reset();
  }

  // Waits (up to timeout) until the log, from byte `from` on, matches re; the first match.
  std::smatch WaitForLog(const std::string& pattern, std::chrono::seconds timeout,
                         size_t from = 0) {
    const std::regex re(pattern);
    const auto end = Clock::now() + timeout;
    std::smatch match;
    do {
      log_ = Log();
      if (from < log_.size() && std::regex_search(log_.cbegin() + static_cast<std::ptrdiff_t>(from),
                                                  log_.cend(), match, re)) {
        return match;
      }
      std::this_thread::sleep_for(200ms);
    } while (Clock::now() < end);
    const std::string tail =
        log_.substr(std::max(from, log_.size() > 6000 ? log_.size() - 6000 : 0));
    ADD_FAILURE() << "no log line matches " << pattern << " after " << timeout.count()
                  << " s; the log ends:\n"
                  << tail;
    return match;
  }

  // Motion results of a path show as the motion processor's periodic telemetry lines.
  static std::string MotionLine(const std::string& path) {
    return "\\[motion_detection_processor\\]: intensity=.* stream=" + path + "\n";
  }

  // ffprobe's codec name of the first video stream at url, or "".
  static std::string ProbeCodec(const std::string& url) {
    auto out = testing::peers::Ffprobe(url, {"-select_streams", "v:0"});
    if (!out) return "";
    auto json = nlohmann::json::parse(*out, nullptr, false);
    if (json.is_discarded() || json["streams"].empty()) return "";
    return json["streams"][0].value("codec_name", "");
  }

  e2e::HubProcesses hub_{"media_e2e"};
  std::string token_;
  std::optional<platform::process::Child> daemon_;
  std::string log_;
};

TEST_F(MediaE2ETest, TwoCamerasRunTheirPipelinesFollowTheirChannelsAndRecover) {
  CameraOptions options{.width = 640, .height = 360, .fps = 10};
  options.scene = "moving";
  auto front = RtspCamera::Start(options);
  ASSERT_TRUE(front) << front.error();
  auto back = RtspCamera::Start(options);
  ASSERT_TRUE(back) << back.error();
  const int back_port = (*back)->port();

  ASSERT_NO_FATAL_FAILURE(StartDaemonWithHub());
  auto out = Tamblo({"cameras", "add", "stream", "--name", "Front", "--url", (*front)->url()});
  ASSERT_EQ(out.status.code, 0) << out.err;
  out = Tamblo({"cameras", "add", "stream", "--name", "Back", "--url", (*back)->url()});
  ASSERT_EQ(out.status.code, 0) << out.err;

  // The hub channel of each camera, by the camera's address.
  out = Tamblo({"hub", "channels", "list", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  auto channels = nlohmann::json::parse(out.out, nullptr, false);
  ASSERT_TRUE(channels.is_array() && channels.size() == 2) << out.out;

  // Both paths become ready, are captured from the loopback relay and produce motion results.
  auto base = WaitForLog("Local RTSP server listening on (rtsp://127\\.0\\.0\\.1:[0-9]+)", 10s);
  ASSERT_FALSE(base.empty());
  const std::string loopback = base[1];
  std::vector<std::string> paths;
  const std::regex capturing("Capturing frames for ([^ ]+) from the main relay");
  const auto capture_deadline = Clock::now() + 60s;
  while (paths.size() < 2 && Clock::now() < capture_deadline) {
    log_ = Log();
    paths.clear();
    for (auto it = std::sregex_iterator(log_.begin(), log_.end(), capturing);
         it != std::sregex_iterator(); ++it) {
      if (std::find(paths.begin(), paths.end(), (*it)[1].str()) == paths.end()) {
        paths.push_back((*it)[1]);
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(paths.size(), 2u) << log_;
  for (const auto& path : paths) {
    EXPECT_EQ(ProbeCodec(loopback + "/" + path), "h264") << path;
    EXPECT_FALSE(WaitForLog(MotionLine(path), 60s).empty()) << path;
  }

  // Which path is the back camera's: its hub channel's name.
  std::string back_channel, front_channel;
  for (const auto& hc : channels) {
    const std::string id = hc.value("id", "");
    const std::string name = hc.value("name", "");
    (name.find("Back") != std::string::npos ? back_channel : front_channel) = id;
  }
  ASSERT_FALSE(back_channel.empty() || front_channel.empty()) << channels.dump();
  std::string back_path, front_path;
  for (const auto& path : paths) {
    (path.starts_with(back_channel + "/") ? back_path : front_path) = path;
  }
  ASSERT_FALSE(back_path.empty() || front_path.empty());

  // Motion detection off for the front channel: its processing and capture stop, the back path
  // goes on untouched.
  size_t mark = Log().size();
  out = Tamblo({"hub", "channels", "update", front_channel, "--motion=false"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_FALSE(WaitForLog("Stopped frame capturer for " + front_path, 30s, mark).empty());
  mark = Log().size();
  EXPECT_FALSE(WaitForLog(MotionLine(back_path), 30s, mark).empty());
  std::this_thread::sleep_for(6s);
  log_ = Log();
  const std::string after = log_.substr(mark);
  EXPECT_FALSE(std::regex_search(after, std::regex(MotionLine(front_path)))) << after;
  EXPECT_EQ(after.find("Capturing frames for " + back_path), std::string::npos) << after;
  EXPECT_EQ(after.find("Stream " + back_path + " became unavailable"), std::string::npos);
  EXPECT_EQ(ProbeCodec(loopback + "/" + front_path), "h264");  // still relayed

  // The back camera goes away: the path is retried, and recovers when the camera returns.
  mark = Log().size();
  back->reset();
  EXPECT_FALSE(WaitForLog("Stream " + back_path + " became unavailable", 30s, mark).empty());
  EXPECT_FALSE(WaitForLog("Failed to connect stream " + back_path, 30s, mark).empty());
  CameraOptions again = options;
  again.port = back_port;
  auto returned = RtspCamera::Start(again);
  ASSERT_TRUE(returned) << returned.error();
  mark = Log().size();
  EXPECT_FALSE(WaitForLog("Capturing frames for " + back_path, 60s, mark).empty());
  EXPECT_FALSE(WaitForLog(MotionLine(back_path), 60s, mark).empty());
  EXPECT_EQ(ProbeCodec(loopback + "/" + back_path), "h264");

  StopDaemon();
}

// An address the stream worker cannot open is refused as the client's mistake (400, exit code 6)
// and stored nowhere, instead of being retried every few seconds for ever.
TEST_F(MediaE2ETest, ACameraAddressTheHubCannotPullIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartDaemonWithHub());
  platform::process::Output out;
  for (const std::string url : {"http://127.0.0.1:9/live", "https://127.0.0.1:9/live"}) {
    out = Tamblo({"cameras", "add", "stream", "--name", "Web", "--url", url});
    EXPECT_EQ(out.status.code, 6) << url << ": " << out.out << out.err;
  }
  out = Tamblo({"hub", "channels", "list", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  auto channels = nlohmann::json::parse(out.out, nullptr, false);
  EXPECT_TRUE(channels.is_array() && channels.empty()) << out.out;
  EXPECT_EQ(Log().find("Failed to connect stream"), std::string::npos) << Log();

  StopDaemon();
}

}  // namespace
}  // namespace tamblo
