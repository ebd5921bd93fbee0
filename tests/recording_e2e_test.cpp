// Event recording end to end: the real daemon records a GStreamer test camera whose picture moves
// for a while as rolling fMP4 segments, turns the motion episode into one H.265 MP4 clip with its
// pre- and post-buffer, hands it on as a recorded event, and keeps the segment folder small.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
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
namespace fs = std::filesystem;

// The local wall-clock time of a log line's "[YYYY-MM-DD HH:MM:SS.mmm]" prefix, in seconds.
double LineTime(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + ms / 1000.0;
}

std::vector<fs::path> Files(const fs::path& root, const std::string& prefix,
                            const std::string& extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with(prefix) && name.ends_with(extension)) {
      out.push_back(entry.path());
    }
  }
  return out;
}

class RecordingE2ETest : public ::testing::Test {
 protected:
  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_, 30s); }

  std::string Log() const { return tamblo::testing::ReadFile(hub_.LogFile()); }

  e2e::HubProcesses hub_{"recording_e2e"};
  std::string token_;
  std::optional<platform::process::Child> daemon_;
};

TEST_F(RecordingE2ETest, AMotionEpisodeBecomesOneClipAndARecordedEvent) {
  CameraOptions options{.width = 640, .height = 360, .fps = 10};
  options.scene = "moving";
  options.move_seconds = 25;
  auto camera = RtspCamera::Start(options);
  ASSERT_TRUE(camera) << camera.error();

  ASSERT_NE(hub_.StartCloud(), nullptr);
  // The clip is looked at on disk after its hand-off: the upload must not take it away first.
  ASSERT_TRUE(hub_.cloud()->SetStorageFaults({.down_for = std::chrono::minutes(30)}));
  auto child = hub_.StartDaemon();
  ASSERT_TRUE(child) << child.error();
  daemon_.emplace(std::move(*child));
  ASSERT_NE(hub_.WaitForPort(), 0) << "the daemon recorded no port";
  token_ = hub_.SignIn();
  const e2e::Env env = {{"TAMBLO_TOKEN", token_}};
  auto out = hub_.Tamblo({"hub", "create", "--name", "Home Hub"}, env);
  ASSERT_EQ(out.status.code, 0) << out.err;
  out = hub_.Tamblo({"cameras", "add", "stream", "--name", "Yard", "--url", (*camera)->url()}, env);
  ASSERT_EQ(out.status.code, 0) << out.err;

  // One clip, once the block has stopped, the episode has gone quiet and the clip is rendered.
  const fs::path data = hub_.DataDir();
  std::vector<fs::path> clips;
  std::string log;
  // Rendering the clip alone takes a minute or more on a loaded machine.
  const auto deadline = Clock::now() + 300s;
  while (Clock::now() < deadline) {
    log = Log();
    clips = Files(data / "events", "event_", ".mp4");
    if (!clips.empty() && log.find("Queued event ") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(clips.size(), 1u) << log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
  // The render's partial file took the clip's name; nothing of it is left.
  EXPECT_TRUE(Files(data / "events", ".", ".part").empty());

  // Its recorded event reached the uploader's queue.
  std::smatch queued;
  ASSERT_TRUE(std::regex_search(log, queued,
                                std::regex("Queued event ([0-9a-f-]{36}) for upload \\(file: (" +
                                           clips[0].filename().string() + ")\\)")))
      << log;

  // ffprobe reads an H.265 MP4 that covers the episode with its pre- and post-buffer, within
  // one segment's length.
  auto probe = testing::peers::Ffprobe(clips[0].string(), {"-show_format"});
  ASSERT_TRUE(probe) << probe.error();
  auto json = nlohmann::json::parse(*probe, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << *probe;
  std::string codec;
  for (const auto& s : json["streams"]) {
    if (s.value("codec_type", "") == "video") codec = s.value("codec_name", "");
  }
  EXPECT_EQ(codec, "hevc") << *probe;
  const double duration = std::stod(json["format"].value("duration", "0"));

  double first = 0, last = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[event_recording_manager]: Motion detected on stream") == std::string::npos) {
      continue;
    }
    const double t = LineTime(line);
    if (first == 0) first = t;
    last = t;
  }
  ASSERT_GT(first, 0) << "no motion logged";
  const double window = (last + 5) - (first - 5);  // post- and pre-buffer of 5 s
  EXPECT_GT(duration, window - 5.5) << "window " << window;
  EXPECT_LT(duration, window + 5.5) << "window " << window;

  // Outside the episode only the newest few segments stay (at most MaxSegments, 5).
  std::this_thread::sleep_for(12s);
  const auto segments = Files(data / "segments", "", ".mp4");
  EXPECT_GE(segments.size(), 1u);
  EXPECT_LE(segments.size(), 6u);  // the five kept plus the one being written
}

}  // namespace
}  // namespace tamblo
