#include "hub/clients/middleware/logging_doer.h"

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "hub/logger/logger.h"
#include "hub/logger/redact.h"
#include "platform/url/url.h"

namespace tamblo::clients::middleware {

namespace {

constexpr std::string_view kTag = "http_request";
// Longer bodies that are not JSON are logged shortened to this many bytes.
constexpr size_t kMaxLoggedText = 1000;
// Deeper JSON is logged as text: indenting it would recurse that deep.
constexpr int kMaxIndentDepth = 1000;

struct TooDeep {};

// text indented by two spaces per level, keys in their order; none when text is not one JSON
// value or is nested too deep.
std::optional<std::string> Indented(const std::string& text) {
  try {
    auto value = nlohmann::ordered_json::parse(
        text, [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
          if (depth > kMaxIndentDepth) throw TooDeep{};
          return true;
        });
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const nlohmann::ordered_json::exception&) {
    return std::nullopt;
  }
}

// Logs a body at level debug as "label: text", its secrets redacted.
void LogJSONBody(std::string_view label, std::string_view bytes) {
  if (!logger::Enabled(logger::kDebug)) return;
  std::string redacted = logger::Redact(bytes);
  if (auto indented = Indented(redacted)) {
    logger::Debug(kTag, "{}: {}", label, *indented);
  } else if (redacted.size() > kMaxLoggedText) {
    logger::Debug(kTag, "{}: {}... (truncated)", label,
                  std::string_view(redacted).substr(0, kMaxLoggedText));
  } else {
    logger::Debug(kTag, "{}: {}", label, redacted);
  }
}

void LogRequest(const runtime::Request& request) {
  // The query parameters are read from the redacted URL, so that a secret the URL rules
  // recognise (a presigned URL's signature) stays out of the parameter line as well.
  std::string url = logger::Redact(request.url);
  logger::Info(kTag, "API Request: {} {}", request.method, url);
  if (auto parsed = platform::url::Parse(url); parsed && !parsed->raw_query.empty()) {
    if (auto query = platform::url::ParseQuery(parsed->raw_query)) {
      nlohmann::json params = nlohmann::json::object();
      for (const auto& entry : query->entries()) params[entry.key] = entry.values;
      LogJSONBody("Request params",
                  params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  if (request.body) LogJSONBody("Request body", *request.body);
}

// The standard reason phrase of status, or empty (also for the codes some servers use that no
// standard defines).
std::string_view ReasonPhrase(int status) {
  if (status < 100 || status >= 599 || status == 444 || status == 499) return {};
  auto phrase =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (phrase == "<unknown-status>") return {};
  return {phrase.data(), phrase.size()};
}

void LogResponse(const runtime::Request& request, const runtime::HttpResponse& response) {
  std::string path;
  if (auto parsed = platform::url::Parse(request.url)) path = parsed->path;
  logger::Info(kTag, "API Response: {} {} -> {} {}", request.method, path, response.status,
               ReasonPhrase(response.status));
  if (!response.body.empty()) LogJSONBody("Response body", response.body);
}

}  // namespace

LoggingDoer::LoggingDoer(std::shared_ptr<runtime::HttpRequestDoer> inner)
    : inner_(std::move(inner)) {}

Result<runtime::HttpResponse> LoggingDoer::Do(const runtime::Request& request) {
  LogRequest(request);
  auto response = inner_->Do(request);
  if (!response) return response;
  LogResponse(request, *response);
  return response;
}

std::shared_ptr<LoggingDoer> NewLoggingDoer(std::shared_ptr<runtime::HttpRequestDoer> inner) {
  return std::make_shared<LoggingDoer>(std::move(inner));
}

std::shared_ptr<LoggingDoer> NewLoggingHTTPDoer(runtime::SenderOptions options) {
  return NewLoggingDoer(runtime::NewHTTPSender(std::move(options)));
}

}  // namespace tamblo::clients::middleware
