#include "hub/api/controllers.h"

#include <unistd.h>

#include <utility>

#include "base/json.h"
#include "hub/buildinfo/buildinfo.h"

namespace tamblo::api {

namespace http = platform::http;

HealthController::HealthController(const Clock& clock) : clock_(clock), started_at_(clock.Now()) {}

void HealthController::HandleHealth(http::ServerRequest&, http::ServerResponse& resp) const {
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - started_at_);
  json::Value body = json::Value::object();
  body["status"] = "ok";
  body["version"] = std::string(buildinfo::kVersion);
  body["pid"] = static_cast<int64_t>(::getpid());
  body["uptimeSeconds"] = static_cast<int64_t>(uptime.count());
  body["startedAt"] = text::FormatRFC3339UTCSeconds(started_at_);
  resp.JSON(200, body);
}

SystemController::SystemController(std::function<void()> shutdown_fn, Duration delay)
    : shutdown_fn_(std::move(shutdown_fn)), delay_(delay) {}

SystemController::~SystemController() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    task = std::move(task_);
  }
  // The jthread's destructor requests stop (waking the wait below) and joins.
}

void SystemController::HandleShutdown(http::ServerRequest&, http::ServerResponse& resp) {
  resp.JSON(200, json::Value{{"message", "shutting down"}, {"status", "success"}});
  std::lock_guard lock(mu_);
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::unique_lock wait_lock(m);
    cv_.wait_for(wait_lock, stop, delay_, [] { return false; });
    if (stop.stop_requested()) return;
    if (shutdown_fn_) shutdown_fn_();
  });
}

}  // namespace tamblo::api
