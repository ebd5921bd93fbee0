// The daemon's cost per camera: the real daemon signed in to the cloud stand-in, with N GStreamer
// test cameras (720p, 15 fps H.264) added as streams, motion and recording at their defaults,
// against an ffmpeg recorder per camera copying the same camera into 5 s MP4 segments, started
// at the same time. All on 127.0.0.1. Prints figures and exits 0; not run by CI.
//
// The daemon runs in one or more modes, to take its figure apart against the recorder's:
//   - "full": motion and recording at their defaults (relay from the camera, the loopback server
//     feeding a decoder per camera, motion analysis, fMP4 segments);
//   - "record": motion detection off on every camera's channel ("hub channels update ID
//     --motion=false", as a user turns it off), recording on: what the ffmpeg recorder does;
//   - "relay": motion and recording off on every channel ("--motion=false --recording=false"):
//     only the relay from the cameras.
// For each mode and each N (default 1, 4 and 16) it starts a fresh daemon and N cameras, adds
// them, starts the recorders, waits until every camera has what its mode runs (in "full" its
// frame capturer, its decoder child and a written segment; in "record" a written segment and no
// capturer or decoder; in "relay" the daemon's connection to the camera and neither a capturer, a
// decoder nor a segment), then measures over a window (default 30 s):
//   - the daemon's own CPU (utime + stime of /proc/<pid>/stat: its threads, not its children),
//   - its decoder children's CPU apart (ffmpeg reading the loopback RTSP server),
//   - the recorders' CPU,
// per camera and their ratio daemon / recorder; the daemon's threads and RSS, per camera; and
// its threads by name (/proc/<pid>/task/*/comm), so that what grows per camera shows, and the
// CPU of its threads by name over the window (their schedstat, in nanoseconds).
//
//   build/bench/percamera_bench          # or bench/percamera
// TAMBLO_PERCAMERA_MODES sets the modes (default "full"; e.g. "record relay full"),
// TAMBLO_PERCAMERA_COUNTS the camera counts (default "1 4 16"), TAMBLO_PERCAMERA_SECONDS the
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

// What the daemon runs for its cameras; see the file's comment.
enum class Mode { kFull, kRecord, kRelay };

struct ModeName {
  Mode mode;
  const char* name;
};
constexpr ModeName kModes[] = {
    {Mode::kFull, "full"}, {Mode::kRecord, "record"}, {Mode::kRelay, "relay"}};

const char* NameOf(Mode mode) {
  for (const auto& m : kModes) {
    if (m.mode == mode) return m.name;
  }
  return "?";
}

// The modes of TAMBLO_PERCAMERA_MODES, separated by white space (default "full"); a word that
// names no mode ends the benchmark with a reason.
std::vector<Mode> Modes() {
  const char* set = std::getenv("TAMBLO_PERCAMERA_MODES");
  std::istringstream words(set != nullptr && *set != '\0' ? set : "full");
  std::vector<Mode> out;
  for (std::string word; words >> word;) {
    const auto it = std::find_if(std::begin(kModes), std::end(kModes),
                                 [&](const ModeName& m) { return word == m.name; });
    if (it == std::end(kModes)) {
      Die("TAMBLO_PERCAMERA_MODES: \"" + word + "\" is none of full, record and relay");
    }
    out.push_back(it->mode);
  }
  if (out.empty()) Die("TAMBLO_PERCAMERA_MODES names no mode");
  return out;
}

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

// The daemon's threads by name: how many, and their CPU time (nanoseconds, from schedstat; a
// thread gone while it is read counts with none).
struct NamedThreads {
  int count = 0;
  long long ns = 0;
};
std::map<std::string, NamedThreads> ThreadsByName(pid_t pid) {
  std::map<std::string, NamedThreads> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = testing::ReadFile((entry.path() / "comm").string());
    while (!name.empty() && name.back() == '\n') name.pop_back();
    NamedThreads& threads = out[name];
    ++threads.count;
    std::istringstream stat(testing::ReadFile((entry.path() / "schedstat").string()));
    long long ns = 0;
    if (stat >> ns) threads.ns += ns;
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

// The established TCP connections on this machine to port (every process's: the daemon's and the
// recorder's connections to a camera).
int ConnectionsTo(int port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos || state != "01") continue;  // 01: established
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

struct Figures {
  Mode mode = Mode::kFull;
  int cameras = 0;
  int captured = 0;     // the cameras whose frames the daemon decodes for motion
  double daemon = 0;    // share of one core
  double decoders = 0;  // the daemon's decoder children together
  double recorders = 0;
  long long threads = 0;
  long long rss_kib = 0;
  std::map<std::string, int> thread_names;
  // Per thread name, its share of one core over the window (threads that came or went during
  // the window count from or until then).
  std::map<std::string, double> thread_cpu;
};

// One run: a fresh daemon in mode with n cameras and n recorders, measured over window.
Figures Run(Mode mode, int n, Duration window, bool hold) {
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
    const int captured = mode != Mode::kFull     ? 0
                         : find_limit(limit) > 0 ? std::min(n, find_limit(limit))
                                                 : n;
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
    if (mode != Mode::kFull) {
      // Motion detection (and in "relay" recording) off on every camera's channel, as a user
      // turns them off.
      auto out = hub.Tamblo({"hub", "channels", "list", "--json"}, env);
      const auto channels = nlohmann::json::parse(out.out, nullptr, false);
      if (out.status.code != 0 || !channels.is_array() || std::ssize(channels) != n) {
        Die("hub channels list: " + out.out + out.err);
      }
      for (const auto& channel : channels) {
        std::vector<std::string> args = {"hub", "channels", "update", channel.value("id", ""),
                                         "--motion=false"};
        if (mode == Mode::kRelay) args.push_back("--recording=false");
        out = hub.Tamblo(args, env);
        if (out.status.code != 0) Die("hub channels update: " + out.err);
      }
    }
    const pid_t pid = daemon->pid();
    // The capturers running now: started and not yet stopped.
    const auto capturing = [&] {
      const size_t started = hub.LogCount("Started frame capturer for ");
      const size_t stopped = hub.LogCount("Stopped frame capturer for ");
      return started > stopped ? started - stopped : 0;
    };
    // The cameras the daemon has its connection to (the recorder has one more to each).
    const auto relayed = [&] {
      size_t count = 0;
      for (const auto& camera : cameras) count += ConnectionsTo(camera->port()) >= 2 ? 1 : 0;
      return count;
    };
    // Warm-up: every camera relayed, recorded, captured and decoded as its mode has it, and
    // nothing more.
    size_t capturers = 0, decoders_seen = 0, recorded = 0, copied = 0, connected = 0;
    const auto look = [&] {
      capturers = capturing();
      decoders_seen = Children(pid).size();
      recorded = FoldersWith(hub.DataDir() + "/segments", ".mp4");
      copied = FoldersWith(hub.Sub(""), ".mp4") - recorded;
      connected = relayed();
    };
    const auto all = static_cast<size_t>(n);
    const auto with_motion = static_cast<size_t>(captured);
    const auto ready = [&] {
      std::this_thread::sleep_for(200ms);  // Eventually looks every millisecond
      look();
      const bool recording = mode == Mode::kRelay ? recorded == 0 : recorded >= all;
      const bool motion = mode == Mode::kFull
                              ? capturers >= with_motion && decoders_seen >= with_motion
                              : capturers == 0 && decoders_seen == 0;
      return recording && motion && copied >= all && connected >= all;
    };
    const auto state = [&] {
      return fmt::format(
          "{} cameras in mode {}: {} capturers, {} decoders, {} recorded, {} copied, {} relayed", n,
          NameOf(mode), capturers, decoders_seen, recorded, copied, connected);
    };
    if (!testing::Eventually(ready, std::chrono::milliseconds(120s + n * 15s))) {
      Die("not every camera came to what its mode runs (" + state() + ")");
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
    const auto threads0 = ThreadsByName(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    const long long d1 = CPUTicks(pid), c1 = decoders_ticks(), r1 = recorders_ticks();
    const auto threads1 = ThreadsByName(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    Figures f{.mode = mode,
              .cameras = n,
              .captured = captured,
              .daemon = static_cast<double>(d1 - d0) / tick / seconds,
              .decoders = static_cast<double>(c1 - c0) / tick / seconds,
              .recorders = static_cast<double>(r1 - r0) / tick / seconds,
              .threads = StatusValue(pid, "Threads"),
              .rss_kib = StatusValue(pid, "VmRSS")};
    for (const auto& [name, threads] : threads1) {
      const auto before = threads0.find(name);
      const long long used = threads.ns - (before == threads0.end() ? 0 : before->second.ns);
      f.thread_names[name] = threads.count;
      f.thread_cpu[name] = static_cast<double>(std::max(0LL, used)) / 1e9 / seconds;
    }
    for (auto& r : recorders) {
      if (r.Exited() || !process::IsProcessAlive(r.pid())) Die("a recorder ended early");
    }
    if (!process::IsProcessAlive(pid)) Die("the daemon ended early");
    // Still nothing more than the mode runs (a camera the daemon lost would show as well).
    look();
    if (mode != Mode::kFull && (capturers != 0 || decoders_seen != 0)) {
      Die("motion ran with motion off (" + state() + ")");
    }
    if (mode == Mode::kRelay && recorded != 0) Die("recorded with recording off (" + state() + ")");
    if (connected < all) Die("the daemon lost a camera (" + state() + ")");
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
  const std::vector<Mode> modes = Modes();
  const std::vector<int> counts = Counts();
  std::vector<Figures> all;
  for (Mode mode : modes) {
    for (int n : counts) {
      all.push_back(Run(mode, n, window, hold));
      const Figures& f = all.back();
      std::printf(
          "%s, %d camera(s), %d with motion: daemon %.2f%%, decoders %.2f%%, recorders %.2f%% of "
          "one core\n",
          NameOf(mode), n, f.captured, 100 * f.daemon, 100 * f.decoders, 100 * f.recorders);
      std::fflush(stdout);
    }
  }

  std::printf(
      "\n%dx%d H.264 at %d fps; CPU in %% of one core over %.0f s, per camera; the daemon's "
      "decoders apart\n",
      kWidth, kHeight, kFps, std::chrono::duration<double>(window).count());
  std::printf("%-7s %-4s %10s %10s %10s %7s %8s %13s\n", "mode", "N", "daemon", "recorder",
              "decoders", "ratio", "threads", "RSS MiB");
  for (const Figures& f : all) {
    const double n = f.cameras;
    const std::string ratio =
        f.recorders > 0 ? fmt::format("{:.2f}", f.daemon / f.recorders) : std::string("n/a");
    std::printf("%-7s %-4d %9.2f%% %9.2f%% %9.2f%% %7s %8.1f %13.1f\n", NameOf(f.mode), f.cameras,
                100 * f.daemon / n, 100 * f.recorders / n, 100 * f.decoders / n, ratio.c_str(),
                static_cast<double>(f.threads) / n, static_cast<double>(f.rss_kib) / 1024 / n);
  }
  std::printf("(threads and RSS per camera are the totals divided by N: %s)\n",
              [&] {
                std::string s;
                for (const Figures& f : all) {
                  s += fmt::format("{}{} threads, {:.0f} MiB at N={} {}", s.empty() ? "" : "; ",
                                   f.threads, static_cast<double>(f.rss_kib) / 1024, f.cameras,
                                   NameOf(f.mode));
                }
                return s;
              }()
                  .c_str());

  // Threads by name, one column per run.
  std::set<std::string> names;
  for (const Figures& f : all) {
    for (const auto& [name, _] : f.thread_names) names.insert(name);
  }
  // A table by thread name, one column per run.
  const auto by_name = [&](const char* title, const auto& cell) {
    std::printf("\n%-18s", title);
    for (const Figures& f : all) {
      std::printf(" %9s", fmt::format("{} {}", NameOf(f.mode), f.cameras).c_str());
    }
    std::printf("\n");
    for (const std::string& name : names) {
      std::printf("  %-16s", name.c_str());
      for (const Figures& f : all) std::printf(" %9s", cell(f, name).c_str());
      std::printf("\n");
    }
  };
  by_name("threads by name", [](const Figures& f, const std::string& name) {
    const auto it = f.thread_names.find(name);
    return std::to_string(it == f.thread_names.end() ? 0 : it->second);
  });
  std::printf("\nCPU by thread name: %% of one core per camera over the window (schedstat)");
  by_name("", [](const Figures& f, const std::string& name) {
    const auto it = f.thread_cpu.find(name);
    const double share = it == f.thread_cpu.end() ? 0 : it->second;
    return fmt::format("{:.3f}%", 100 * share / f.cameras);
  });
  std::printf(
      "ratio: daemon / recorder CPU per camera (aim: at most 1.0); the CPU time is counted in "
      "ticks of %.0f ms\n",
      1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  return 0;
}

}  // namespace
}  // namespace tamblo

int main() { return tamblo::bench::RunDaemonBench("percamera_bench", tamblo::Main); }
