/*
 * Turns housekeeping requests into calls on injected services and writes their outcome as JSON
 * replies or bare statuses. A handler checks its input first, so a refused body reaches no
 * service, then maps the service's errors to a status and a message. The controllers keep no
 * changing state between requests, with one exception: SystemController owns a delayed task,
 * guarded by a mutex, which its destructor has to end. Usage events pass through
 * ValidateClientProps before ToAnalyticsValue converts their properties, and the conversion relies
 * on that order.
 */
#include "hub/api/controllers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "base/json.h"
#include "hub/api/dtos/dtos.h"
#include "hub/api/reply.h"
#include "hub/buildinfo/buildinfo.h"
#include "hub/logger/logger.h"

namespace tamblo::api {

namespace http = platform::http;

namespace {

constexpr size_t kMaxClientProps = 20;
constexpr size_t kMaxPropertyNameLength = 64;
constexpr size_t kMaxPropertyTextBytes = 256;

// ^[a-z][a-z0-9_]{0,63}$
bool IsPropertyName(std::string_view name) {
  // The empty test must come first, because the next line reads name[0]. The limit of 64 covers
  // the leading letter and up to 63 more characters.
  if (name.empty() || name.size() > kMaxPropertyNameLength) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A checked property value (null, boolean, number or text) as the analytics service takes it.
nlohmann::json ToAnalyticsValue(const json::Value& v) {
  // The order of the number tests matters: is_number_integer also holds for unsigned values, so
  // testing it first would push numbers above the int64_t range through a signed type.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return v.get<double>();
  // Null ends up here. Arrays and objects would too, and silently become null, which is why
  // ValidateClientProps has to refuse them beforehand.
  return nullptr;
}

// The number of characters (code points) of UTF-8 text; a stray byte counts as one.
size_t CharacterCount(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the top bits 10 and are not counted. The two bytes C3 A4 give
  // one character: C3 & C0 is C0 and counts, A4 & C0 is 80 and does not.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

HealthController::HealthController(const Clock& clock) : clock_(clock), started_at_(clock.Now()) {}

void HealthController::HandleHealth(http::ServerRequest&, http::ServerResponse& resp) const {
  // The cast cuts off fractions, so 59.9 seconds of uptime are reported as 59.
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
  // Declared outside the locked block so that the join happens after mu_ is released, yet before
  // the members that the task reaches through this (cv_, delay_, shutdown_fn_) are destroyed.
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
  // A jthread stays joinable after its function has returned, until it is joined or moved from. A
  // request that comes after the delayed call therefore starts no second one either.
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) {
    // This mutex protects no data; it exists because waiting on a condition variable needs a lock.
    std::mutex m;
    std::unique_lock wait_lock(m);
    // The predicate is constantly false, so a spurious wakeup does not cut the delay short. The
    // wait ends only when delay_ has passed or a stop is requested, and the next line tells the
    // two apart.
    cv_.wait_for(wait_lock, stop, delay_, [] { return false; });
    if (stop.stop_requested()) return;
    // Calling an empty std::function would throw, and an exception leaving the thread's function
    // would terminate the process.
    if (shutdown_fn_) shutdown_fn_();
  });
}

SyncController::SyncController(std::shared_ptr<services::SyncService> sync)
    : sync_(std::move(sync)) {}

void SyncController::HandleSyncNow(http::ServerRequest& req, http::ServerResponse& resp) const {
  if (auto s = sync_->Sync(ServiceContext(req), /*force=*/false); !s) {
    return RespondServiceError(resp, "sync_controller", "Failed to start synchronization",
                          s.error());
  }
  RespondSuccess(resp, "Synchronization started successfully");
}

SupportController::SupportController(std::shared_ptr<LogReportServiceInterface> reports)
    : reports_(std::move(reports)) {}

void SupportController::HandleReportLogs(http::ServerRequest& req,
                                         http::ServerResponse& resp) const {
  dtos::ReportLogsRequestDTO body;
  // An empty body is valid and leaves the default DTO, hence an empty note.
  if (!req.body().empty()) {
    auto bound = dtos::Bind<dtos::ReportLogsRequestDTO>(req.body());
    if (bound) body = std::move(*bound);
    if (!bound || CharacterCount(body.Note) > kMaxNoteLength) {
      return RespondErrorDTO(resp, 400, "Bad Request",
                             "invalid request body (note must be at most 4000 characters)");
    }
  }

  // A placeholder that gives the result a value before the trigger is known; both branches below
  // overwrite it.
  Result<LogReport> report = errors::New("no report");
  if (req.headers().Get("X-Tamblo-Client") == "cli") {
    report = reports_->Report(req.context(), kLogReportTriggerCLI, body.Note);
  } else {
    // The dashboard may navigate away; the upload goes on, bounded.
    auto [ctx, cancel] = req.context().WithoutCancel().WithTimeout(kUserReportTimeout);
    // The handler still waits for the report here. Only the cancellation of the request is cut
    // off, not the work from the handler.
    report = reports_->Report(ctx, kLogReportTriggerUser, body.Note);
    cancel();
  }
  if (!report) {
    const Error& err = report.error();
    // errors::Is also matches wrapped errors. The reply then carries the plain message of
    // ErrLogReportInProgress, without the text added by the wrapping.
    if (errors::Is(err, ErrLogReportInProgress)) {
      return RespondErrorDTO(resp, 409, "Conflict", ErrLogReportInProgress.message());
    }
    if (errors::Is(err, ErrNotSignedIn)) {
      return RespondErrorDTO(resp, 502, "Bad Gateway", "Sign in to Tamblo cloud to send logs");
    }
    if (errors::Is(err, ErrInstallationNotRegistered)) {
      return RespondErrorDTO(resp, 502, "Bad Gateway",
                             "Tamblo cloud does not recognise this hub for the signed-in "
                             "account. Sign out and back in to Tamblo cloud, then try again");
    }
    return RespondErrorDTO(resp, 502, "Bad Gateway", err.message());
  }
  resp.JSON(200, dtos::ToJSON(dtos::ReportLogsResponseDTO{.Reference = report->Reference,
                                                          .SizeBytes = report->SizeBytes}));
}

AnalyticsController::AnalyticsController(
    std::shared_ptr<analytics::AnalyticsServiceInterface> analytics)
    : analytics_(std::move(analytics)) {}

void AnalyticsController::TrackEvent(http::ServerRequest& req, http::ServerResponse& resp) const {
  auto body = dtos::Bind<dtos::AnalyticsEventDTO>(req.body());
  // Properties may be absent or null, which both mean none; an array, text or number is refused
  // here, so the code below meets only null or an object.
  if (!body || body->Event.empty() ||
      !(body->Properties.is_null() || body->Properties.is_object())) {
    return RespondErrorDTO(resp, 400, "Bad Request", "invalid event");
  }
  if (!analytics::IsAllowedClientEvent(body->Event)) {
    return RespondErrorDTO(resp, 400, "Bad Request",
                           fmt::format("unknown event {}", text::Quote(body->Event)));
  }
  if (auto broken = ValidateClientProps(body->Properties)) {
    return RespondErrorDTO(resp, 400, "Bad Request", broken->message());
  }
  analytics::Properties properties;
  if (body->Properties.is_object()) {
    for (const auto& [name, value] : body->Properties.items()) {
      properties[name] = ToAnalyticsValue(value);
    }
  }
  analytics_->Track(ServiceContext(req), body->Event, properties);
  // Nothing that Track does changes the reply: 202 says the event was accepted, not that it was
  // delivered.
  resp.SetStatus(202);
  resp.SetBody({});
}

std::optional<Error> ValidateClientProps(const json::Value& properties) {
  // Null has no rules to break. Other values that are not objects would pass as well, so a caller
  // must refuse them itself, as TrackEvent does.
  if (!properties.is_object()) return std::nullopt;
  if (properties.size() > kMaxClientProps) {
    return errors::New(fmt::format("too many properties (max {})", kMaxClientProps));
  }
  for (const auto& [name, value] : properties.items()) {
    const std::string quoted = text::Quote(name);
    if (!IsPropertyName(name)) {
      return errors::New(fmt::format("invalid property name {}", quoted));
    }
    if (analytics::IsReservedEventProperty(name)) {
      return errors::New(fmt::format("property {} is set by the hub", quoted));
    }
    // The size is in bytes, unlike the note limit of HandleReportLogs: 128 two-byte characters
    // fit, 129 make 258 bytes and are refused.
    if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxPropertyTextBytes) {
      return errors::New(
          fmt::format("property {} too long (max {} bytes)", quoted, kMaxPropertyTextBytes));
    }
    if (value.is_array() || value.is_object()) {
      return errors::New(fmt::format("property {} must be a string, number or boolean", quoted));
    }
  }
  return std::nullopt;
}

}  // namespace tamblo::api
