// Live view against the loopback RTSP server, with the real daemon signed in to the cloud
// stand-in, one GStreamer test camera added as a stream (a key frame every 2 s) and Chromium
// viewers (tests/viewer.h), all on 127.0.0.1. Prints two figures and exits 0; not run by CI.
//
//  1. The time from a viewer's offer to its first decoded frame, for a 1080p camera: ten
//     viewers one after another, then ten viewers at once; median, least and most of each.
//  2. The daemon's CPU per viewer of that camera with 1, 10 and 16 viewers, against its CPU per
//     reader of the camera's loopback RTSP stream (ffmpeg, "-c copy" over TCP) with as many
//     readers. Each figure is the daemon's CPU time (utime + stime of /proc/<pid>/stat) over a
//     window with the viewers or readers watching, less the same window with none (the camera
//     connection alone, measured before and after the readers), divided by their number; the
//     ratio viewer / reader is what the machine's noise leaves comparable.
//
// The CPU windows of the viewers come last and grow: 1, then 9 more, then 6 more viewers join
// without any leaving. Before them the benchmark waits for the peers of the first figure to
// close. Everything takes about four minutes.
//
//   npm ci --prefix tests/peers/viewer   # once
//   build/bench/live_view_bench
// TAMBLO_LIVE_VIEW_SECONDS sets the CPU window (default 10 s); TAMBLO_LIVE_VIEW_DAEMON names
// another build of the daemon to measure (default: this build's). The daemon's folders live under
// $TMPDIR (default /tmp) and are removed at the end; every process is ended by its ID.
#include <fmt/format.h>
#include <gtest/gtest.h>  // live_view_hub.h reports its failures through gtest's macros
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench.h"
#include "live_view_hub.h"
#include "testing/testing.h"
#include "viewer.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace process = platform::process;

constexpr int kFirstFrameViewers = 10;
constexpr int kCounts[] = {1, 10, 16};
constexpr int kFps = 25;
constexpr int kKeyFrameInterval = 2 * kFps;  // a key frame every 2 s
constexpr auto kWarmup = 3s;  // between the last viewer or reader connecting and the window
// What a stage of viewers may take from its launch until all of them are connected; the runs
// before it watch that much longer.
constexpr auto kJoinAllowance = 25s;

using bench::Die;

Duration WindowLength() {
  return std::chrono::seconds(bench::PositiveNumberFromEnv("TAMBLO_LIVE_VIEW_SECONDS", 10));
}

// The CPU time a process has used so far (all its threads, not its children), in seconds.
double CPUSeconds(pid_t pid) {
  const long long ticks = bench::CPUTicks(pid);
  if (ticks < 0) Die("cannot read /proc/" + std::to_string(pid) + "/stat");
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The share of one core pid used over a window of the given length from now.
double CoreShare(pid_t pid, Duration window) {
  const double cpu0 = CPUSeconds(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const double cpu1 = CPUSeconds(pid);
  return (cpu1 - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The daemon with the camera added and what viewers and readers need to reach its stream.
class Bench {
 public:
  void Start() {
    if (const char* daemon = std::getenv("TAMBLO_LIVE_VIEW_DAEMON"); daemon != nullptr && *daemon) {
      live_.hub.UseExecutable(daemon);
    }
    if (auto st = live_.Start({.codec = "h264",
                               .width = 1920,
                               .height = 1080,
                               .fps = kFps,
                               .key_frame_interval = kKeyFrameInterval});
        !st) {
      Die(st.error().message());
    }
    loopback_url_ = live_.LoopbackURL();
    if (loopback_url_.empty()) Die("the daemon named no loopback RTSP server");
  }

  pid_t pid() const { return live_.daemon->pid(); }
  const std::string& loopback_url() const { return loopback_url_; }

  e2e::ViewerOptions Viewers(int n, Duration watch) const {
    auto options = live_.Viewers(n);
    options.watch = watch;
    return options;
  }

  // How often text occurs in the daemon's log.
  size_t LogCount(std::string_view text) const { return live_.hub.LogCount(text); }

  // Waits until every peer the daemon answered has closed.
  void WaitForPeersClosed(Duration timeout) const {
    if (!testing::Eventually([&] { return LogCount(": answered offer") == LogCount(": closed"); },
                             std::chrono::duration_cast<std::chrono::milliseconds>(timeout))) {
      Die("the daemon's peers did not close");
    }
  }

  // How many peers have connected since the start.
  size_t Connected() const { return LogCount(": connection state connected"); }

  // Waits until Connected() reaches n.
  void WaitForConnected(size_t n, Duration timeout) const {
    if (!testing::Eventually([&] { return Connected() >= n; },
                             std::chrono::duration_cast<std::chrono::milliseconds>(timeout))) {
      Die("only " + std::to_string(Connected()) + " of " + std::to_string(n) + " peers connected");
    }
  }

  std::string Sub(std::string_view name) const { return live_.hub.Sub(name); }

 private:
  e2e::LiveViewHub live_{"live_view_bench"};
  std::string loopback_url_;
};

template <typename T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The offer-to-first-frame times of a run of viewers; fails when one saw no frame.
std::vector<int64_t> FirstFrameTimes(const e2e::ViewerRun& run) {
  std::vector<int64_t> out;
  for (const auto& v : run.viewers) {
    if (v.refused || !v.first_frame_ms || !v.answered_ms) Die("a viewer saw no frame: " + v.json);
    out.push_back(*v.first_frame_ms);
  }
  return out;
}

void PrintFirstFrames(const std::string& what, const std::vector<int64_t>& ms) {
  std::printf(
      "offer to first decoded frame, %s of 1920x1080 H.264 at %d fps, a key frame every %d "
      "frames:\n  median %lld ms, min %lld ms, max %lld ms; aim 400 ms: %s\n",
      what.c_str(), kFps, kKeyFrameInterval, static_cast<long long>(Median(ms)),
      static_cast<long long>(*std::min_element(ms.begin(), ms.end())),
      static_cast<long long>(*std::max_element(ms.begin(), ms.end())),
      Median(ms) <= 400 ? "met" : "missed");
  std::fflush(stdout);
}

// Figure 1: viewers one after another, each watching one second; then as many at once.
void FirstFrames(const Bench& bench) {
  std::vector<int64_t> one_by_one;
  // Offers are refused until the camera's stream is ready; those tries do not count.
  for (int attempt = 0; static_cast<int>(one_by_one.size()) < kFirstFrameViewers; ++attempt) {
    if (attempt > kFirstFrameViewers + 10) Die("too many viewers saw no frame");
    auto run = e2e::RunViewers(bench.Viewers(1, 1s));
    if (!run) Die("viewers: " + run.error().message());
    if (run->viewers.at(0).refused && one_by_one.empty()) {
      std::this_thread::sleep_for(1s);
      continue;
    }
    one_by_one.push_back(FirstFrameTimes(*run).at(0));
  }
  PrintFirstFrames(std::to_string(kFirstFrameViewers) + " viewers one after another", one_by_one);
  // Room for all of them at once.
  bench.WaitForPeersClosed(150s);
  auto run = e2e::RunViewers(bench.Viewers(kFirstFrameViewers, 1s));
  if (!run) Die("viewers: " + run.error().message());
  PrintFirstFrames(std::to_string(kFirstFrameViewers) + " viewers at once", FirstFrameTimes(*run));
}

// The daemon's share of a core over a window with n loopback readers of its stream; fails
// unless each reader kept up with the camera.
double WithReaders(const Bench& bench, int n, Duration window) {
  std::vector<process::Child> readers;
  std::vector<std::string> progress;
  for (int i = 0; i < n; ++i) {
    progress.push_back(bench.Sub("reader-" + std::to_string(n) + "-" + std::to_string(i)));
    process::Options po;
    po.argv = {
        "ffmpeg", "-hide_banner", "-nostdin",           "-loglevel", "error", "-rtsp_transport",
        "tcp",    "-i",           bench.loopback_url(), "-c",        "copy",  "-f",
        "null",   "-progress",    progress.back(),      "-"};
    auto child = process::Start(std::move(po));
    if (!child) Die("ffmpeg: " + child.error().message());
    readers.push_back(std::move(*child));
  }
  std::this_thread::sleep_for(kWarmup);
  const double share = CoreShare(bench.pid(), window);
  for (auto& r : readers) {
    if (r.Exited() || !process::IsProcessAlive(r.pid())) Die("a loopback reader ended early");
    (void)r.Terminate();
  }
  const auto least = std::chrono::duration<double>(window).count() * kFps * 0.8;
  for (size_t i = 0; i < readers.size(); ++i) {
    (void)readers[i].WaitFor(10s);
    // The last "frame=" the reader wrote: the video frames it copied.
    const std::string text = testing::ReadFile(progress[i]);
    const size_t at = text.rfind("frame=");
    const long frames = at == std::string::npos ? 0 : std::atol(text.c_str() + at + 6);
    if (frames < least) Die("a loopback reader copied only " + std::to_string(frames) + " frames");
  }
  return share;
}

struct ViewerShares {
  std::vector<double> shares;  // by kCounts
  int64_t least_frames = -1;   // the fewest frames a viewer decoded
};

// The daemon's share of a core over a window with each of kCounts viewers watching; the
// viewers of each count join those before.
ViewerShares WithViewers(const Bench& bench, Duration window) {
  constexpr int kStages = std::size(kCounts);
  const Duration stage = kJoinAllowance + kWarmup + window;
  std::vector<std::future<Result<e2e::ViewerRun>>> runs;
  std::vector<Clock::time_point> ended(kStages);
  ViewerShares out;
  Clock::time_point last_window_end;
  const size_t connected_before = bench.Connected();
  for (int s = 0; s < kStages; ++s) {
    const int joining = kCounts[s] - (s == 0 ? 0 : kCounts[s - 1]);
    // Watches through the windows of this stage and of the stages after it.
    const Duration watch = kWarmup + window + stage * (kStages - 1 - s) + 5s;
    runs.push_back(std::async(std::launch::async, [&bench, &ended, s, joining, watch] {
      auto run = e2e::RunViewers(bench.Viewers(joining, watch));
      ended[s] = Clock::now();
      return run;
    }));
    bench.WaitForConnected(connected_before + kCounts[s], kJoinAllowance + 60s);
    std::this_thread::sleep_for(kWarmup);
    out.shares.push_back(CoreShare(bench.pid(), window));
    last_window_end = Clock::now();
  }
  const auto least = std::chrono::duration<double>(window).count() * kFps * 0.8;
  for (int s = 0; s < kStages; ++s) {
    auto run = runs[s].get();
    if (!run) Die("viewers: " + run.error().message());
    if (ended[s] < last_window_end) Die("viewers left before the last window ended");
    for (const auto& v : run->viewers) {
      if (v.refused || !v.first_frame_ms || !v.error.empty()) Die("a viewer failed: " + v.json);
      const int64_t frames = v.FramesDecoded();
      if (out.least_frames < 0 || frames < out.least_frames) out.least_frames = frames;
      if (frames < least) Die("a viewer decoded only " + std::to_string(frames) + " frames");
    }
  }
  return out;
}

int Main() {
  const Duration window = WindowLength();
  const double seconds = std::chrono::duration<double>(window).count();
  Bench bench;
  bench.Start();
  std::printf("loopback stream %s, CPU window %.0f s\n\n", bench.loopback_url().c_str(), seconds);

  FirstFrames(bench);
  // Their peers would cost CPU in the windows below.
  bench.WaitForPeersClosed(150s);

  const double base_before = CoreShare(bench.pid(), window);
  std::vector<double> reader_shares;
  for (int n : kCounts) reader_shares.push_back(WithReaders(bench, n, window));
  std::this_thread::sleep_for(2s);
  const double base_after = CoreShare(bench.pid(), window);
  const double base = (base_before + base_after) / 2;
  const ViewerShares viewers = WithViewers(bench, window);

  std::printf(
      "\ndaemon CPU, %% of one core; baseline (the camera connection alone) %.2f%% "
      "before and %.2f%% after the readers\n",
      100 * base_before, 100 * base_after);
  // A row of the table: its label, the shares with readers and with viewers, and the costs of
  // one reader and of one viewer.
  const auto row = [](const std::string& label, const std::string& readers,
                      const std::string& viewers, double reader, double viewer) {
    const std::string ratio = reader > 0 ? fmt::format("{:.2f}", viewer / reader) : "n/a";
    std::printf("%-5s %11s %13.3f%% %11s %13.3f%% %8s\n", label.c_str(), readers.c_str(),
                100 * reader, viewers.c_str(), 100 * viewer, ratio.c_str());
  };
  std::printf("%-5s %11s %14s %11s %14s %8s\n", "N", "readers", "per reader", "viewers",
              "per viewer", "ratio");
  for (size_t i = 0; i < std::size(kCounts); ++i) {
    const int n = kCounts[i];
    row(std::to_string(n), fmt::format("{:.2f}%", 100 * reader_shares[i]),
        fmt::format("{:.2f}%", 100 * viewers.shares[i]), (reader_shares[i] - base) / n,
        (viewers.shares[i] - base) / n);
  }
  // What one more costs between the fewest and the most, without the baseline.
  const size_t last = std::size(kCounts) - 1;
  const int added = kCounts[last] - kCounts[0];
  row("+1", "", "", (reader_shares[last] - reader_shares[0]) / added,
      (viewers.shares[last] - viewers.shares[0]) / added);
  std::printf(
      "ratio: CPU per viewer / CPU per loopback reader (aim: at most 2); +1: one more of each "
      "from %d to %d; the CPU time is counted in ticks of %.0f ms, %.2f%% of a window\n",
      kCounts[0], kCounts[last], 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)),
      100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds);
  std::printf("the fewest frames a viewer decoded: %lld\n",
              static_cast<long long>(viewers.least_frames));
  return 0;
}

}  // namespace
}  // namespace tamblo

int main() { return tamblo::bench::RunDaemonBench("live_view_bench", tamblo::Main); }
