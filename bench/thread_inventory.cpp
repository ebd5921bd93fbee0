// The threads of the real daemon per camera: starts it signed in to the cloud stand-in with a
// hub, adds 720p 15 fps test cameras one by one (`tamblo cameras add stream`), and after each
// prints the daemon's threads counted by name (/proc/<pid>/task/*/comm) and the threads the
// cameras added, in total and per camera. About a minute.
#include <gtest/gtest.h>  // hub_processes.h reports its failures through gtest's macros

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub_processes.h"
#include "testing/peers/camera.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;
using tamblo::testing::peers::RtspCamera;

constexpr int kCameras = 3;
// Time for a camera's pipelines (relay, decoder, recorder, motion) to come up.
constexpr auto kSettle = 15s;

// The daemon's threads by name.
std::map<std::string, int> ThreadsByName(int pid) {
  std::map<std::string, int> by_name;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string comm = tamblo::testing::ReadFile(e.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    ++by_name[comm];
  }
  return by_name;
}

int Total(const std::map<std::string, int>& by_name) {
  int n = 0;
  for (const auto& [name, count] : by_name) n += count;
  return n;
}

}  // namespace

int main() {
  tamblo::e2e::HubProcesses hub("thread_inventory");
  std::optional<tamblo::platform::process::Child> daemon;
  std::string token;
  if (hub.StartSignedInWithHub(daemon, token) == 0) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(5s);
  const int base = Total(ThreadsByName(daemon->pid()));
  std::printf("no camera: %d threads\n", base);
  std::vector<std::unique_ptr<RtspCamera>> cameras;
  int status = 0;
  int one_camera = 0;
  for (int i = 1; i <= kCameras; ++i) {
    auto camera = RtspCamera::Start({.width = 1280, .height = 720, .fps = 15});
    if (!camera) {
      std::fprintf(stderr, "camera: %s\n", camera.error().message().c_str());
      status = 1;
      break;
    }
    auto out = hub.Tamblo({"cameras", "add", "stream", "--name", "Camera " + std::to_string(i),
                           "--url", (*camera)->url()},
                          {{"TAMBLO_TOKEN", token}});
    if (out.status.code != 0) {
      std::fprintf(stderr, "cameras add: %s\n", out.err.c_str());
      status = 1;
      break;
    }
    cameras.push_back(std::move(*camera));
    std::this_thread::sleep_for(kSettle);
    const auto by_name = ThreadsByName(daemon->pid());
    const int total = Total(by_name);
    if (i == 1) one_camera = total;
    std::printf("%d camera(s): %d threads, %d added by the cameras", i, total, total - base);
    if (i > 1) {
      std::printf(", %.1f per camera after the first", double(total - one_camera) / (i - 1));
    }
    std::printf("\n");
    for (const auto& [name, count] : by_name) std::printf("  %3d %s\n", count, name.c_str());
  }
  tamblo::e2e::HubProcesses::StopDaemon(daemon, 20s);
  return status;
}
