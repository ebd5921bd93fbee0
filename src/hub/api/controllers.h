// The housekeeping operations of the local API: the health probe and the shutdown request.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "platform/http/message.h"

namespace tamblo::api {

// GET /api/v1/health: which daemon answers and since when. Holds only its start time; safe to
// serve any number of requests at once.
class HealthController {
 public:
  // Takes clock's now as the start time; clock must outlive the controller.
  explicit HealthController(const Clock& clock = SystemClock());

  // 200 {"status":"ok","version","pid","uptimeSeconds","startedAt"} (keys in this order;
  // "startedAt" in RFC 3339 UTC to the second).
  void HandleHealth(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;

 private:
  const Clock& clock_;
  const Time started_at_;
};

// POST /api/v1/system/shutdown: answers first, then calls the shutdown function about
// kShutdownDelay later on a task of its own, so that the reply reaches the client. The
// function is called at most once; later requests answer the same and change nothing.
// Destroying the controller before the delay has passed cancels the call and joins the task;
// so the shutdown function must not destroy the controller itself (it only signals).
class SystemController {
 public:
  static constexpr Duration kShutdownDelay = std::chrono::milliseconds(200);

  explicit SystemController(std::function<void()> shutdown_fn, Duration delay = kShutdownDelay);
  ~SystemController();
  SystemController(const SystemController&) = delete;
  SystemController& operator=(const SystemController&) = delete;

  // 200 {"message":"shutting down","status":"success"}, then the delayed call.
  void HandleShutdown(platform::http::ServerRequest& req, platform::http::ServerResponse& resp);

 private:
  const std::function<void()> shutdown_fn_;
  const Duration delay_;
  std::mutex mu_;                   // guards task_
  std::condition_variable_any cv_;  // wakes the task early when it is stopped
  std::jthread task_;               // the delayed call; started by the first request
};

}  // namespace tamblo::api
