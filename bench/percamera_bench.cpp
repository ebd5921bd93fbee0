// The daemon's cost per camera: the real daemon signed in to the cloud stand-in, with N GStreamer
// test cameras (720p, 15 fps H.264) added as streams, motion and recording at their defaults,
// against an ffmpeg recorder per camera copying the same camera into 5 s MP4 segments, started
// at the same time. All on 127.0.0.1. Prints figures and exits 0; not run by CI.
//
// For each N (default 1, 4 and 16) it starts a fresh daemon and N cameras, adds them, starts the
// recorders, waits until every camera has its frame capturer, its decoder child and a written
// segment, then measures over a window (default 30 s):
//   - the daemon's own CPU (utime + stime of /proc/<pid>/stat: its threads, not its children),
//   - its decoder children's CPU apart (ffmpeg reading the loopback RTSP server),
//   - the recorders' CPU,
// per camera and their ratio daemon / recorder; the daemon's threads and RSS, per camera; and
// its threads by name (/proc/<pid>/task/*/comm), so that what grows per camera shows.
//
//   build/bench/percamera_bench          # or bench/percamera
// TAMBLO_PERCAMERA_COUNTS sets the camera counts (default "1 4 16"), TAMBLO_PERCAMERA_SECONDS the
// window (default 30), TAMBLO_PERCAMERA_EXECUTABLE another daemon executable than the build's
// (an earlier build, to compare). TAMBLO_PERCAMERA_HOLD=1 prints the daemon's pid and waits for a
// line on standard input after each window (for a profiler attached by hand). Every process it
// starts is ended by its ID; the folders live under $TMPDIR (default /tmp) and are removed at the
// end.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>  // hub_processes.h reports its failures through gtest's macros
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench.h"
#include "hub_processes.h"
#include "testing/peers/camera.h"
#include "testing/testing.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace process = platform::process;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 15;
constexpr auto kSettle = 5s;  // after every camera is capturing and recording, before the window

using bench::Die;
using bench::StatFields;

std::vector<int> Counts() {
  return bench::PositiveNumbersFromEnv("TAMBLO_PERCAMERA_COUNTS", "1 4 16");
}

Duration WindowLength() {
  return std::chrono::seconds(bench::PositiveNumberFromEnv("TAMBLO_PERCAMERA_SECONDS", 30));
}

// bench::CPUTicks, 0 for a process that is gone.
long long CPUTicks(pid_t pid) { return std::max(0LL, bench::CPUTicks(pid)); }

// The processes whose parent is pid.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto f = StatFields(std::stoi(name));
    if (f.size() > 1 && std::stoi(f[1]) == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// A line of /proc/<pid>/status ("Threads", "VmRSS"), as its number.
long long StatusValue(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atoll(line.c_str() + key.size() + 1);
  }
  return 0;
}

// The daemon's threads counted by name.
std::map<std::string, int> ThreadNames(pid_t pid) {
  std::map<std::string, int> out;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = testing::ReadFile((entry.path() / "comm").string());
    while (!name.empty() && name.back() == '\n') name.pop_back();
    ++out[name];
  }
  return out;
}

// The folders under root holding at least one file ending in extension.
size_t FoldersWith(const fs::path& root, const std::string& extension) {
  std::set<fs::path> folders;
  std::error_code ec;
  if (!fs::exists(root, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == extension) {
      folders.insert(it->path().parent_path());
    }
  }
  return folders.size();
}

struct Figures {
  int cameras = 0;
  int captured = 0;     // the cameras whose frames the daemon decodes for motion
  double daemon = 0;    // share of one core
  double decoders = 0;  // the daemon's decoder children together
  double recorders = 0;
  long long threads = 0;
  long long rss_kib = 0;
  std::map<std::string, int> thread_names;
};

// One run: a fresh daemon with n cameras and n recorders, measured over window.
Figures Run(int n, Duration window, bool hold) {
  e2e::HubProcesses hub("percamera_bench");
  if (const char* executable = std::getenv("TAMBLO_PERCAMERA_EXECUTABLE")) {
    hub.UseExecutable(executable);
  }
  std::optional<process::Child> daemon;
  std::vector<std::unique_ptr<testing::peers::RtspCamera>> cameras;
  std::vector<process::Child> recorders;
  const auto stop = [&] {
    for (auto& r : recorders) (void)r.Terminate();
    for (auto& r : recorders) (void)r.WaitFor(10s);
    e2e::HubProcesses::StopDaemon(daemon, 30s);
    cameras.clear();
  };
  try {
    std::string token;
    const int port = hub.StartSignedInWithHub(daemon, token);
    if (port == 0) Die("the daemon did not start signed in");
    // The daemon captures frames (for motion) of at most this many streams at once.
    const auto limit = nlohmann::json::parse(
        e2e::CallAPI(port, "GET", "/api/v1/config/frame-capture", token).body, nullptr, false);
    const auto find_limit = [](const nlohmann::json& j) -> int {
      if (j.is_object() && j.contains("maxConcurrentStreams")) return j["maxConcurrentStreams"];
      if (j.is_object() && j.contains("data")) return j["data"].value("maxConcurrentStreams", 0);
      return 0;
    };
    const int captured = find_limit(limit) > 0 ? std::min(n, find_limit(limit)) : n;
    const e2e::Env env = {{"TAMBLO_TOKEN", token}};
    for (int i = 0; i < n; ++i) {
      auto camera = testing::peers::RtspCamera::Start(
          {.width = kWidth, .height = kHeight, .fps = kFps, .scene = "static"});
      if (!camera) Die("camera: " + camera.error().message());
      cameras.push_back(std::move(*camera));
    }
    // The recorders and the daemon's streams start together.
    for (int i = 0; i < n; ++i) {
      const std::string dir = hub.Sub("recorder-" + std::to_string(i));
      fs::create_directories(dir);
      process::Options po;
      po.argv = {"ffmpeg",
                 "-hide_banner",
                 "-nostdin",
                 "-loglevel",
                 "error",
                 "-rtsp_transport",
                 "tcp",
                 "-i",
                 cameras[i]->url(),
                 "-c",
                 "copy",
                 "-f",
                 "segment",
                 "-segment_time",
                 "5",
                 "-reset_timestamps",
                 "1",
                 dir + "/%05d.mp4"};
      auto child = process::Start(std::move(po));
      if (!child) Die("ffmpeg: " + child.error().message());
      recorders.push_back(std::move(*child));
      auto out = hub.Tamblo({"cameras", "add", "stream", "--name", fmt::format("Camera {}", i + 1),
                             "--url", cameras[i]->url()},
                            env);
      if (out.status.code != 0) Die("cameras add: " + out.err);
    }
    const pid_t pid = daemon->pid();
    // Warm-up: every camera captured, decoded and recorded.
    size_t capturers = 0, decoders_seen = 0, recorded = 0, copied = 0;
    const auto ready = [&] {
      std::this_thread::sleep_for(200ms);  // Eventually looks every millisecond
      capturers = hub.LogCount("Started frame capturer for ");
      decoders_seen = Children(pid).size();
      recorded = FoldersWith(hub.DataDir() + "/segments", ".mp4");
      copied = FoldersWith(hub.Sub(""), ".mp4") - recorded;
      const auto all = static_cast<size_t>(n);
      const auto with_motion = static_cast<size_t>(captured);
      return capturers >= with_motion && decoders_seen >= with_motion && recorded >= all &&
             copied >= all;
    };
    if (!testing::Eventually(ready, std::chrono::milliseconds(120s + n * 15s))) {
      Die(
          fmt::format("{} cameras: not every camera came to capture and record ({} capturers, {} "
                      "decoders, {} recorded, {} copied)",
                      n, capturers, decoders_seen, recorded, copied));
    }
    std::this_thread::sleep_for(kSettle);

    const auto recorders_ticks = [&] {
      long long sum = 0;
      for (auto& r : recorders) sum += CPUTicks(r.pid());
      return sum;
    };
    const auto decoders = Children(pid);
    const auto decoders_ticks = [&] {
      long long sum = 0;
      for (pid_t d : decoders) sum += CPUTicks(d);
      return sum;
    };
    if (hold) {
      std::printf("daemon pid %d with %d cameras: press Enter to measure\n", pid, n);
      std::fflush(stdout);
      std::string line;
      std::getline(std::cin, line);
    }
    const long long d0 = CPUTicks(pid), c0 = decoders_ticks(), r0 = recorders_ticks();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    const long long d1 = CPUTicks(pid), c1 = decoders_ticks(), r1 = recorders_ticks();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    Figures f{.cameras = n,
              .captured = captured,
              .daemon = static_cast<double>(d1 - d0) / tick / seconds,
              .decoders = static_cast<double>(c1 - c0) / tick / seconds,
              .recorders = static_cast<double>(r1 - r0) / tick / seconds,
              .threads = StatusValue(pid, "Threads"),
              .rss_kib = StatusValue(pid, "VmRSS"),
              .thread_names = ThreadNames(pid)};
    for (auto& r : recorders) {
      if (r.Exited() || !process::IsProcessAlive(r.pid())) Die("a recorder ended early");
    }
    if (!process::IsProcessAlive(pid)) Die("the daemon ended early");
    stop();
    return f;
  } catch (...) {
    stop();
    throw;
  }
}

int Main() {
  const Duration window = WindowLength();
  const bool hold = std::getenv("TAMBLO_PERCAMERA_HOLD") != nullptr &&
                    std::string(std::getenv("TAMBLO_PERCAMERA_HOLD")) == "1";
  std::vector<Figures> all;
  for (int n : Counts()) {
    all.push_back(Run(n, window, hold));
    const Figures& f = all.back();
    std::printf(
        "%d camera(s), %d with motion: daemon %.2f%%, decoders %.2f%%, recorders %.2f%% of one "
        "core\n",
        n, f.captured, 100 * f.daemon, 100 * f.decoders, 100 * f.recorders);
    std::fflush(stdout);
  }

  std::printf(
      "\n%dx%d H.264 at %d fps; CPU in %% of one core over %.0f s, per camera; the daemon's "
      "decoders apart\n",
      kWidth, kHeight, kFps, std::chrono::duration<double>(window).count());
  std::printf("%-4s %10s %10s %10s %7s %8s %13s\n", "N", "daemon", "recorder", "decoders", "ratio",
              "threads", "RSS MiB");
  for (const Figures& f : all) {
    const double n = f.cameras;
    const std::string ratio =
        f.recorders > 0 ? fmt::format("{:.2f}", f.daemon / f.recorders) : std::string("n/a");
    std::printf("%-4d %9.2f%% %9.2f%% %9.2f%% %7s %8.1f %13.1f\n", f.cameras, 100 * f.daemon / n,
                100 * f.recorders / n, 100 * f.decoders / n, ratio.c_str(),
                static_cast<double>(f.threads) / n, static_cast<double>(f.rss_kib) / 1024 / n);
  }
  std::printf("(threads and RSS per camera are the totals divided by N: %s)\n",
              [&] {
                std::string s;
                for (const Figures& f : all) {
                  s += fmt::format("{}{} threads, {:.0f} MiB at N={}", s.empty() ? "" : "; ",
                                   f.threads, static_cast<double>(f.rss_kib) / 1024, f.cameras);
                }
                return s;
              }()
                  .c_str());

  // Threads by name, one column per run.
  std::set<std::string> names;
  for (const Figures& f : all) {
    for (const auto& [name, _] : f.thread_names) names.insert(name);
  }
  std::printf("\nthreads by name");
  for (const Figures& f : all) std::printf(" %6s", fmt::format("N={}", f.cameras).c_str());
  std::printf("\n");
  for (const std::string& name : names) {
    std::printf("  %-16s", name.c_str());
    for (const Figures& f : all) {
      const auto it = f.thread_names.find(name);
      std::printf(" %6d", it == f.thread_names.end() ? 0 : it->second);
    }
    std::printf("\n");
  }
  std::printf(
      "ratio: daemon / recorder CPU per camera (aim: at most 1.0); the CPU time is counted in "
      "ticks of %.0f ms\n",
      1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  return 0;
}

}  // namespace
}  // namespace tamblo

int main() { return tamblo::bench::RunDaemonBench("percamera_bench", tamblo::Main); }
