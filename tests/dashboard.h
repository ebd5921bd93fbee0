// The dashboard in a browser, for the end-to-end tests and the benchmark: the bundle the build
// embeds (<build>/src/hub/ui/dist) served by `vite preview` on 127.0.0.1 beside a daemon, whose
// API, push socket and thumbnails it forwards (web/vite.config.ts), and the browser driver
// tests/peers/dashboard/dashboard.mjs run by the node of PATH, which goes through the pages in
// Debian's Chromium headless (playwright-core, installed by `npm ci --prefix
// tests/peers/dashboard`, which tools/test runs) and reports each step.
//
//   auto preview = DashboardPreview::Start(api_port);
//   ASSERT_TRUE(preview) << preview.error();
//   auto steps = RunDashboard({{"base_url", (*preview)->url()}, {"email", ...},
//                              {"password", ...}, {"screenshots", dir},
//                              {"steps", {{{"step", "sign_in"}}}}});
//   ASSERT_TRUE(steps) << steps.error();
//   EXPECT_TRUE(Step(*steps, "sign_in").ok);
//
// RunDashboard blocks until the driver ends; it may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "node_driver.h"
#include "platform/httpclient/client.h"
#include "platform/process/process.h"
#include "testing/peers/peers.h"

namespace tamblo::e2e {

// What the driver reported for one step.
struct DashboardStep {
  std::string step;
  bool ok = false;
  std::string error;
  nlohmann::json saw;  // what the step saw ("path" and the step's own fields)
  std::string screenshot;
  std::vector<std::string> page_errors;      // script errors of the page during the step
  std::vector<std::string> failed_requests;  // "<status> <method> <path>" of 4xx/5xx replies
  std::string json;                          // the whole line as the driver printed it
};

// The first step called name, or an empty one (ok false, error "not run") when none ran.
inline DashboardStep Step(const std::vector<DashboardStep>& steps, std::string_view name) {
  for (const auto& s : steps) {
    if (s.step == name) return s;
  }
  return DashboardStep{.step = std::string(name), .error = "not run"};
}

// `vite preview` of the built dashboard on a free port of 127.0.0.1, forwarding to the daemon
// API at api_port; ended by its process ID when destroyed.
class DashboardPreview {
 public:
  static Result<std::unique_ptr<DashboardPreview>> Start(int api_port) {
    namespace process = platform::process;
    const std::filesystem::path web = TAMBLO_WEB_DIR;
    const std::filesystem::path vite = web / "node_modules" / ".bin" / "vite";
    if (!std::filesystem::exists(vite)) {
      return errors::Errorf("{} is missing: build the tamblo target (it runs npm ci in web/)",
                            vite.string());
    }
    if (!std::filesystem::exists(std::filesystem::path(TAMBLO_DASHBOARD_DIST) / "index.html")) {
      return errors::Errorf("{} holds no dashboard: build the tamblo target",
                            TAMBLO_DASHBOARD_DIST);
    }
    TAMBLO_ASSIGN_OR_RETURN(const int port, testing::peers::FreeLoopbackPort());
    process::Options po;
    po.argv = {vite.string(), "preview", "--outDir",           TAMBLO_DASHBOARD_DIST, "--host",
               "127.0.0.1",   "--port",  std::to_string(port), "--strictPort"};
    po.dir = web.string();
    po.env = {{"TAMBLO_API_PORT", std::to_string(api_port)}};
    TAMBLO_ASSIGN_OR_RETURN(auto child, process::Start(std::move(po)));
    std::unique_ptr<DashboardPreview> preview(new DashboardPreview(port, std::move(child)));
    // Serving once its page answers; a loaded machine may take a while to start node.
    const auto client = platform::http::NewClient();
    for (int i = 0; i < 300; ++i) {
      auto resp = client->Do(
          Context::Background(),
          {.method = "GET", .url = preview->url() + "/login", .timeout = std::chrono::seconds(5)});
      if (resp && resp->status == 200) return preview;
      auto ended = preview->child_.WaitFor(std::chrono::milliseconds(100));
      if (ended && ended->has_value()) {
        return errors::Errorf("vite preview ended with {}", (*ended)->String());
      }
    }
    return errors::New("vite preview did not serve the dashboard within 30 s");
  }

  ~DashboardPreview() { testing::peers::StopPeer(child_); }
  DashboardPreview(const DashboardPreview&) = delete;
  DashboardPreview& operator=(const DashboardPreview&) = delete;

  // "http://127.0.0.1:<port>", no "/" at the end.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  DashboardPreview(int port, platform::process::Child child)
      : port_(port), child_(std::move(child)) {}

  int port_;
  platform::process::Child child_;
};

// Runs the driver with plan (see tests/peers/dashboard/dashboard.mjs) and returns the steps it
// ran; fails when it could not run (no node, no node_modules, a bad plan, ...) with its stderr,
// or printed something that is not a step. A failed step is no error: it is the last one.
inline Result<std::vector<DashboardStep>> RunDashboard(const nlohmann::json& plan,
                                                       Duration limit = std::chrono::minutes(8)) {
  TAMBLO_ASSIGN_OR_RETURN(auto out, RunNodeDriver("dashboard", plan, limit, {0, 2}));
  std::vector<DashboardStep> steps;
  for (const auto& j : out.lines) {
    if (!j.contains("step")) {
      return errors::Errorf("dashboard driver printed {}", text::Quote(j.dump()));
    }
    steps.push_back({.step = j.value("step", ""),
                     .ok = j.value("ok", false),
                     .error = j.value("error", ""),
                     .saw = j.value("saw", nlohmann::json::object()),
                     .screenshot = j.value("screenshot", ""),
                     .page_errors = j.value("page_errors", std::vector<std::string>{}),
                     .failed_requests = j.value("failed_requests", std::vector<std::string>{}),
                     .json = j.dump()});
  }
  return steps;
}

}  // namespace tamblo::e2e
