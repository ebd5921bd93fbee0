// The motion commands of the command line change what the running detector of one camera reports,
// and nothing of the other: two GStreamer test cameras show a white block bouncing over a still
// picture; a blind threshold, then a mask over the whole picture, silence the front camera's
// detector until they are undone, while the back camera's capture and processing run on
// untouched and keep reporting motion.
#include <gtest/gtest.h>

#include <algorithm>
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

// What the motion processor of a path reports: its telemetry lines (every tenth sample at debug
// level, and every change of the reporting state), each with the state.
struct Telemetry {
  size_t lines = 0;
  size_t reporting = 0;  // lines with reporting=true
  size_t quiet_run = 0;  // lines with reporting=false at the end, in a row
};

class MotionSettingsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    CameraOptions options{.width = 640, .height = 360, .fps = 10};
    options.scene = "moving";
    for (auto* camera : {&front_camera_, &back_camera_}) {
      auto started = RtspCamera::Start(options);
      ASSERT_TRUE(started) << started.error();
      *camera = std::move(*started);
    }

    // The daemon logs at debug level, so that the detectors' periodic telemetry shows.
    ASSERT_NE(hub_.StartCloud(), nullptr);
    auto child = hub_.StartDaemon({}, {"--env", "local", "--log-level", "debug"});
    ASSERT_TRUE(child) << child.error();
    daemon_.emplace(std::move(*child));
    ASSERT_NE(hub_.WaitForPort(), 0) << "the daemon recorded no port";
    token_ = hub_.SignIn();
    ASSERT_EQ(Tamblo({"hub", "create", "--name", "Home Hub"}).status.code, 0);
    for (const auto& [name, camera] :
         {std::pair{"Front", &front_camera_}, {"Back", &back_camera_}}) {
      auto out = Tamblo({"cameras", "add", "stream", "--name", name, "--url", (*camera)->url()});
      ASSERT_EQ(out.status.code, 0) << out.err;
    }

    auto out = Tamblo({"hub", "channels", "list", "--json"});
    ASSERT_EQ(out.status.code, 0) << out.err;
    auto channels = nlohmann::json::parse(out.out, nullptr, false);
    ASSERT_TRUE(channels.is_array() && channels.size() == 2) << out.out;
    for (const auto& hc : channels) {
      const bool back = hc.value("name", "").find("Back") != std::string::npos;
      (back ? back_channel_ : front_channel_) = hc.value("id", "");
    }
    ASSERT_FALSE(front_channel_.empty() || back_channel_.empty()) << channels.dump();

    // Each channel's one path is captured and its detector reports the moving block.
    const std::regex capturing("Capturing frames for ([^ ]+) from the main relay");
    const auto deadline = Clock::now() + 60s;
    while ((front_path_.empty() || back_path_.empty()) && Clock::now() < deadline) {
      log_ = Log();
      for (auto it = std::sregex_iterator(log_.begin(), log_.end(), capturing);
           it != std::sregex_iterator(); ++it) {
        const std::string path = (*it)[1];
        if (path.starts_with(front_channel_ + "/")) front_path_ = path;
        if (path.starts_with(back_channel_ + "/")) back_path_ = path;
      }
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(front_path_.empty() || back_path_.empty()) << log_;
    ASSERT_TRUE(WaitForReporting(front_path_, 0));
    ASSERT_TRUE(WaitForReporting(back_path_, 0));
    back_restarts_ = BackRestarts();
  }

  void TearDown() override {
    // The back camera's capture and processing were never restarted by the front's changes.
    if (!back_path_.empty()) {
      EXPECT_EQ(BackRestarts(), back_restarts_) << Log();
    }
    e2e::HubProcesses::StopDaemon(daemon_, 20s);
  }

  platform::process::Output Tamblo(std::vector<std::string> args) {
    return hub_.Tamblo(std::move(args), {{"TAMBLO_TOKEN", token_}});
  }

  // `tamblo args... --json`, which must succeed, as JSON.
  nlohmann::json TambloJSON(std::vector<std::string> args) {
    args.push_back("--json");
    auto out = Tamblo(args);
    EXPECT_EQ(out.status.code, 0) << out.out << out.err;
    return nlohmann::json::parse(out.out, nullptr, false);
  }

  std::string Log() const { return tamblo::testing::ReadFile(hub_.LogFile()); }

  // How often the log tells that the back path's capturer or motion processor started, stopped
  // or was rebuilt.
  size_t BackRestarts() const {
    size_t n = 0;
    for (const std::string& text :
         {"Capturing frames for " + back_path_, "Stopped frame capturer for " + back_path_,
          "Restarted stream " + back_path_ + " ",
          "Stopping motion detection for stream " + back_path_, "on stream " + back_path_ + "\n"}) {
      n += hub_.LogCount(text);
    }
    return n;
  }

  // The telemetry of path in the log from byte from on.
  Telemetry TelemetryOf(const std::string& path, size_t from) {
    log_ = Log();
    Telemetry t;
    const std::regex line(
        "\\[motion_detection_processor\\]: intensity=.* reporting=(true|false) "
        "stream=" +
        path + "\n");
    const auto begin = log_.cbegin() + static_cast<std::ptrdiff_t>(std::min(from, log_.size()));
    for (auto it = std::sregex_iterator(begin, log_.cend(), line); it != std::sregex_iterator();
         ++it) {
      ++t.lines;
      const bool reporting = (*it)[1] == "true";
      t.reporting += reporting ? 1 : 0;
      t.quiet_run = reporting ? 0 : t.quiet_run + 1;
    }
    return t;
  }

  // Whether path's detector reports motion after byte from, waiting up to a minute.
  bool WaitForReporting(const std::string& path, size_t from) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (TelemetryOf(path, from).reporting > 0) return true;
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << path << " reports no motion after byte " << from << "; the log ends:\n"
                  << log_.substr(log_.size() > 6000 ? log_.size() - 6000 : 0);
    return false;
  }

  // Whether path's detector, after byte from, falls silent: its last kQuietLines telemetry lines
  // in a row report no motion, waiting up to a minute.
  bool WaitForSilence(const std::string& path, size_t from) {
    constexpr size_t kQuietLines = 4;
    const auto deadline = Clock::now() + 60s;
    Telemetry t;
    while (Clock::now() < deadline) {
      t = TelemetryOf(path, from);
      if (t.quiet_run >= kQuietLines) return true;
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << path << " keeps reporting motion after byte " << from << " (" << t.lines
                  << " lines, " << t.reporting << " reporting); the log ends:\n"
                  << log_.substr(log_.size() > 6000 ? log_.size() - 6000 : 0);
    return false;
  }

  // Waits until the log after byte from holds text; false, with a failed assertion, when it
  // does not within a minute.
  bool WaitForText(const std::string& text, size_t from) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      log_ = Log();
      if (from < log_.size() && log_.find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the log holds no " << text << " after byte " << from;
    return false;
  }

  // How often the log, from byte from on, tells that a motion result of path was taken.
  size_t ResultsOf(const std::string& path, size_t from) {
    log_ = Log();
    const std::string text = "Motion detected on stream " + path + " (";
    size_t n = 0;
    for (size_t at = log_.find(text, std::min(from, log_.size())); at != std::string::npos;
         at = log_.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

  // Checks, once the back path has had kResults motion results after byte from, whether the
  // front path had under a third as many (sparse) or at least that many (!sparse). Both cameras
  // send the same moving picture at the same rate, so only the detectors' sampling tells them
  // apart.
  void ExpectSampledLess(size_t from, bool sparse) {
    constexpr size_t kResults = 30;
    const auto deadline = Clock::now() + 120s;
    while (ResultsOf(back_path_, from) < kResults && Clock::now() < deadline) {
      std::this_thread::sleep_for(500ms);
    }
    const size_t back = ResultsOf(back_path_, from);
    ASSERT_GE(back, kResults) << "the back path's results stopped";
    const size_t front = ResultsOf(front_path_, from);
    if (sparse) {
      EXPECT_LT(front * 3, back) << "front " << front << " results, back " << back;
    } else {
      EXPECT_GE(front * 3, back) << "front " << front << " results, back " << back;
    }
  }

  // Checks that the back path goes on reporting motion after byte from and that nothing of the
  // front's settings reached it.
  void ExpectBackUntouched(size_t from) {
    EXPECT_TRUE(WaitForReporting(back_path_, from));
    const std::string after = Log().substr(from);
    EXPECT_EQ(after.find("Updated config for stream " + back_path_), std::string::npos) << after;
    EXPECT_EQ(after.find("Updated mask for stream " + back_path_), std::string::npos) << after;
  }

  e2e::HubProcesses hub_{"motion_settings_e2e"};
  std::unique_ptr<RtspCamera> front_camera_, back_camera_;
  std::string token_;
  std::optional<platform::process::Child> daemon_;
  std::string front_channel_, back_channel_, front_path_, back_path_;
  size_t back_restarts_ = 0;
  std::string log_;
};

TEST_F(MotionSettingsE2ETest, SettingsReachOnlyTheirCamerasRunningDetector) {
  // The stored settings are the defaults of a new channel.
  auto shown = TambloJSON({"motion", "get", front_channel_});
  ASSERT_TRUE(shown.is_object()) << shown;
  EXPECT_EQ(shown["hubChannelId"], front_channel_);
  EXPECT_EQ(shown["motionDetection"]["enabled"], true);
  EXPECT_EQ(shown["motionDetection"]["varThreshold"], 16.0);
  EXPECT_EQ(shown["motionDetection"]["history"], 500);
  EXPECT_EQ(shown["motionDetection"]["frameSkipCount"], 0);

  // The highest threshold and frame skip the daemon takes. No threshold it takes can hide the
  // white block from the detector (it stays far brighter than the picture under it), but the
  // running detector rebuilds its background model with the new numbers and then looks at one
  // frame in eleven: its telemetry slows to a fraction of the back camera's.
  size_t mark = Log().size();
  auto out =
      Tamblo({"motion", "set", front_channel_, "--var-threshold", "100", "--frame-skip", "10"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  shown = TambloJSON({"motion", "get", front_channel_});
  EXPECT_EQ(shown["motionDetection"]["varThreshold"], 100.0) << shown;
  EXPECT_EQ(shown["motionDetection"]["frameSkipCount"], 10) << shown;
  EXPECT_EQ(shown["motionDetection"]["history"], 500) << shown;
  ASSERT_TRUE(WaitForText("Updated config for stream " + front_path_, mark));
  EXPECT_TRUE(WaitForText("(skip 10) on stream " + front_path_ + "\n", mark));
  EXPECT_TRUE(WaitForText("var_threshold 16.0 -> 100.0)", mark));
  ExpectSampledLess(Log().size(), true);
  ExpectBackUntouched(mark);

  // The numbers set back: the front detector samples every frame again and reports the block.
  mark = Log().size();
  out = Tamblo({"motion", "set", front_channel_, "--var-threshold", "16", "--frame-skip", "0"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  ASSERT_TRUE(WaitForText("var_threshold 100.0 -> 16.0)", mark));
  EXPECT_TRUE(WaitForReporting(front_path_, mark));
  ExpectSampledLess(Log().size(), false);
  ExpectBackUntouched(mark);

  // A reset touches the front channel's one stream.
  mark = Log().size();
  out = Tamblo({"motion", "reset", front_channel_});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "Motion detection reset successfully for 1 streams\n");
  auto reset = TambloJSON({"motion", "reset", front_channel_});
  EXPECT_EQ(reset["streamsReset"], 1) << reset;
  EXPECT_EQ(reset["hubChannelId"], front_channel_) << reset;
  const std::string after = Log().substr(mark);
  EXPECT_NE(after.find("Reset motion detection background model for stream " + front_path_),
            std::string::npos)
      << after;
  EXPECT_EQ(after.find("Reset motion detection background model for stream " + back_path_),
            std::string::npos)
      << after;
  EXPECT_TRUE(WaitForReporting(front_path_, mark));
}

TEST_F(MotionSettingsE2ETest, AMaskSilencesOnlyItsCamerasDetector) {
  // A mask over the whole picture: the front detector reports nothing.
  size_t mark = Log().size();
  auto out = Tamblo({"motion", "mask", "set", front_channel_, "--zones", "0,0,16,16"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  auto mask = TambloJSON({"motion", "mask", "get", front_channel_});
  EXPECT_EQ(mask["zones"], nlohmann::json::parse(R"([{"x":0,"y":0,"width":16,"height":16}])"))
      << mask;
  ASSERT_TRUE(WaitForText("Updated mask for stream " + front_path_ + ": 1 zones", mark));
  EXPECT_TRUE(WaitForSilence(front_path_, mark));
  ExpectBackUntouched(mark);

  // The mask cleared: motion is reported again.
  mark = Log().size();
  out = Tamblo({"motion", "mask", "set", front_channel_, "--zones", ""});
  ASSERT_EQ(out.status.code, 0) << out.err;
  mask = TambloJSON({"motion", "mask", "get", front_channel_});
  EXPECT_EQ(mask["zones"], nlohmann::json::array()) << mask;
  ASSERT_TRUE(WaitForText("Updated mask for stream " + front_path_ + ": 0 zones", mark));
  EXPECT_TRUE(WaitForReporting(front_path_, Log().size()));
  ExpectBackUntouched(mark);
}

}  // namespace
}  // namespace tamblo
