// The dashboard's first page: what it costs to fetch and how soon it shows. Prints two figures
// and exits 0; not run by CI.
//
//  1. The scripts and style sheets of the first page, each compressed with `gzip -9`: those
//     index.html of the built bundle (<build>/src/hub/ui/dist) names (scripts, style sheets,
//     modulepreload links), and those the browser fetched on its first load of the cameras page
//     (which adds the chunks the page imports once it runs, the language table say). The aim is
//     under 150 KB.
//  2. The time from the navigation's start to the cameras page showing its one camera, signed
//     in, in Chromium on loopback: ten loads one after another; median, least and most. The aim
//     is under 500 ms.
//
// The setup is that of the dashboard tests (tests/dashboard.h): the real daemon signed in to the
// cloud stand-in with a hub and one GStreamer test camera added as a stream, the bundle served
// beside it by vite preview, and the browser driver, all on 127.0.0.1.
//
//   npm ci --prefix tests/peers/dashboard   # once
//   build/bench/dashboard_bench
// The daemon's folders live under $TMPDIR (default /tmp) and are removed at the end; every
// process is ended by its ID.
#include <fmt/format.h>
#include <gtest/gtest.h>  // hub_processes.h reports its failures through gtest's macros

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "daemon_bench.h"
#include "dashboard.h"
#include "hub_processes.h"
#include "testing/peers/camera.h"
#include "testing/testing.h"

namespace tamblo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kCameraName[] = "Front Door";
constexpr int kLoads = 10;
constexpr size_t kAimBytes = 150 * 1024;
constexpr double kAimMs = 500;

using bench::Die;

// The paths ("/assets/...") of the scripts and style sheets index.html names.
std::vector<std::string> IndexAssets(const std::string& html) {
  static const std::regex tag(
      R"re(<(?:script|link)\b[^>]*\b(?:src|href)="(/[^"]+\.(?:js|css))")re");
  std::vector<std::string> paths;
  for (std::sregex_iterator it(html.begin(), html.end(), tag), end; it != end; ++it) {
    paths.push_back((*it)[1]);
  }
  return paths;
}

// The size of a file of the bundle compressed with gzip -9.
size_t GzipBytes(const std::string& asset) {
  const std::string file = (fs::path(TAMBLO_DASHBOARD_DIST) / asset.substr(1)).string();
  auto out = platform::process::Run({"gzip", "-9", "-c", file}, 30s);
  if (!out || !out->status.Success()) Die("gzip " + file + " failed");
  return out->out.size();
}

// Prints each asset's compressed size and returns their sum.
size_t PrintSizes(const std::string& what, const std::vector<std::string>& assets) {
  size_t total = 0;
  std::printf("%s:\n", what.c_str());
  for (const auto& a : assets) {
    const size_t n = GzipBytes(a);
    total += n;
    std::printf("  %-40s %7zu bytes\n", a.c_str(), n);
  }
  std::printf("  %-40s %7zu bytes (%.1f KB; aim under %zu KB: %s)\n", "together", total,
              total / 1024.0, kAimBytes / 1024, total < kAimBytes ? "met" : "missed");
  return total;
}

int Main() {
  const auto index = fs::path(TAMBLO_DASHBOARD_DIST) / "index.html";
  if (!fs::exists(index)) Die(index.string() + " is missing: build the tamblo target");
  const auto named = IndexAssets(testing::ReadFile(index));
  if (named.empty()) Die("index.html names no script or style sheet");

  auto camera = testing::peers::RtspCamera::Start();
  if (!camera) Die("the test camera did not start: " + camera.error().message());
  e2e::HubProcesses hub("dashboard_bench");
  std::optional<platform::process::Child> daemon;
  std::string token;
  const int port = hub.StartSignedInWithHub(daemon, token);
  if (port == 0) Die("the daemon did not start signed in with a hub");
  auto added = hub.TambloWithToken(
      {"cameras", "add", "stream", "--name", kCameraName, "--url", (*camera)->url()}, token);
  if (added.status.code != 0) Die("adding the camera failed: " + added.err);
  auto preview = e2e::DashboardPreview::Start(port);
  if (!preview) Die(preview.error().message());

  const auto* cloud = hub.cloud();
  const nlohmann::json plan = {
      {"base_url", (*preview)->url()},
      {"email", cloud->DemoAccount().email},
      {"password", cloud->DemoAccount().password},
      {"screenshots", (fs::path(TAMBLO_SCREENSHOT_DIR) / "bench").string()},
      {"steps",
       {{{"step", "sign_in"}, {"expect_path", "/cameras"}},
        {{"step", "time_cameras"}, {"camera_name", kCameraName}, {"runs", kLoads}}}}};
  auto steps = e2e::RunDashboard(plan);
  preview->reset();
  e2e::HubProcesses::StopDaemon(daemon);
  if (!steps) Die(steps.error().message());
  const auto timed = e2e::Step(*steps, "time_cameras");
  if (!timed.ok) Die("the timed loads failed: " + timed.json + timed.error);

  PrintSizes("The first page's scripts and style sheets that index.html names, gzip -9", named);
  std::vector<std::string> fetched = timed.saw.value("assets", std::vector<std::string>{});
  std::sort(fetched.begin(), fetched.end());
  fetched.erase(std::unique(fetched.begin(), fetched.end()), fetched.end());
  PrintSizes("The scripts and style sheets the browser fetched for the cameras page, gzip -9",
             fetched);

  std::vector<double> ms = timed.saw.value("ms", std::vector<double>{});
  if (ms.size() != static_cast<size_t>(kLoads)) Die("the timed loads reported " + timed.json);
  std::sort(ms.begin(), ms.end());
  const double median = (ms[kLoads / 2 - 1] + ms[kLoads / 2]) / 2;
  std::printf(
      "From navigation to the cameras page showing its camera (%d loads, signed in, Chromium on "
      "loopback): median %.0f ms, least %.0f ms, most %.0f ms (aim under %.0f ms: %s)\n",
      kLoads, median, ms.front(), ms.back(), kAimMs, median < kAimMs ? "met" : "missed");
  return 0;
}

}  // namespace
}  // namespace tamblo

int main() { return tamblo::bench::RunDaemonBench("dashboard_bench", tamblo::Main); }
