// The housekeeping operations of the local API: the health probe, the shutdown request, an
// immediate cloud sync, the upload of a diagnostics report and the usage events of the
// dashboard and the command line.
//
// Every controller here is safe to serve any number of requests at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "hub/analytics/analytics.h"
#include "hub/api/collaborators.h"
#include "hub/services/hub_services.h"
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

// POST /api/v1/sync: one sync with the cloud, run to its end inside the request. Log tag
// "sync_controller".
class SyncController {
 public:
  explicit SyncController(std::shared_ptr<services::SyncService> sync);

  // 200 {"message":"Synchronization started successfully","status":"success"} once the sync has
  // run (also when it was skipped for want of a cloud sign-in); 500 "Failed to start
  // synchronization" when it failed.
  void HandleSyncNow(platform::http::ServerRequest& req,
                     platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<services::SyncService> sync_;
};

// POST /api/v1/support/logs: builds and uploads a diagnostics report, with the optional note of
// the body ({"note"}, at most kMaxNoteLength characters).
class SupportController {
 public:
  static constexpr size_t kMaxNoteLength = 4000;
  // How long a report asked for by the dashboard may run after the dashboard went away.
  static constexpr Duration kUserReportTimeout = std::chrono::minutes(30);

  explicit SupportController(std::shared_ptr<LogReportServiceInterface> reports);

  // 200 {"reference","sizeBytes"}. The header "X-Tamblo-Client: cli" (exactly) makes the
  // trigger "cli" and ends the report with the request; any other caller's report is "user"
  // and runs on, for at most kUserReportTimeout. Failures answer ErrorDTO: 400 for a body that
  // does not bind or a note too long, 409 while a report runs, 502 for the rest (with fixed
  // texts for a hub without cloud sign-in and an installation the account does not know).
  void HandleReportLogs(platform::http::ServerRequest& req,
                        platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<LogReportServiceInterface> reports_;
};

// POST /api/v1/analytics/events: queues a usage event of the dashboard or the command line
// ({"event", "properties"}) with the analytics service, after checking it against the allowed
// events and the property rules (ValidateClientProps).
class AnalyticsController {
 public:
  explicit AnalyticsController(std::shared_ptr<analytics::AnalyticsServiceInterface> analytics);

  // 202 with an empty body; 400 ErrorDTO "Bad Request" with "invalid event", "unknown event
  // %q" or the broken property rule.
  void TrackEvent(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<analytics::AnalyticsServiceInterface> analytics_;
};

// The first rule that the properties of a reported event break, as the reply's message; none
// when they keep every rule. properties is a JSON object, or null for none. The rules: at most
// 20 properties; names of a lower-case letter and up to 63 lower-case letters, digits or
// underscores, none of analytics::ReservedEventProperties; values null, boolean, number, or a
// text of at most 256 bytes.
std::optional<Error> ValidateClientProps(const json::Value& properties);

}  // namespace tamblo::api
