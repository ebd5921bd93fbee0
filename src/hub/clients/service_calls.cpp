/*
 * Turns ID text into UUIDs and builds and classifies the errors of service calls. StatusError
 * attaches the status code that CloudFaultOf later reads back to choose a fault. The functions
 * keep no state.
 */
#include "hub/clients/service_calls.h"

#include <string>

#include "base/text.h"
#include "platform/httpclient/client.h"

namespace tamblo::clients {

// Length picks the form, which is then reduced to the 36-character one that UUID::Parse checks.
Result<runtime::UUID> ParseUUID(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  std::string_view body = text;
  // 45 is the 9-character prefix plus 36.
  if (body.size() == 45 && text::EqualsIgnoreCase(body.substr(0, kUrn.size()), kUrn)) {
    body.remove_prefix(kUrn.size());
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  } else if (body.size() == 32) {
    // Hyphens are refused here because the loop below inserts its own.
    if (body.find('-') != std::string_view::npos) return errors::New("invalid UUID format");
    std::string canonical;
    canonical.reserve(36);
    for (size_t i = 0; i < body.size(); ++i) {
      // Positions count input digits, giving groups of 8, 4, 4, 4 and 12.
      if (i == 8 || i == 12 || i == 16 || i == 20) canonical.push_back('-');
      canonical.push_back(body[i]);
    }
    return runtime::UUID::Parse(canonical);
  } else if (body.size() != 36) {
    // Texts of 45 or 38 characters without the matching prefix or braces also end here.
    return errors::Errorf("invalid UUID length: {}", text.size());
  }
  return runtime::UUID::Parse(body);
}

// Empty and malformed text both give nullopt, so the reason is lost.
std::optional<runtime::UUID> RequireUUID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto id = ParseUUID(text);
  if (!id) return std::nullopt;
  return *id;
}

Error InvalidIDError(std::string_view what, std::string_view text) {
  return errors::WithCause(fmt::format("invalid {} ID {}", what, text::Quote(text)), ErrInvalidID);
}

CloudFault CloudFaultOf(const Error& err) {
  // A nonzero status decides alone; code 0 falls through to the transport checks.
  if (const CloudStatus* cloud = errors::As<CloudStatus>(err); cloud != nullptr && cloud->code != 0) {
    switch (cloud->code) {
      case 404:
        // A 404 is an answer, not a fault.
        return CloudFault::kNone;
      case 503:
        return CloudFault::kUnavailable;
      case 504:
        return CloudFault::kTimeout;
      default:
        return CloudFault::kFailed;
    }
  }
  // Tested before ErrNetwork, so an error matching both counts as a timeout.
  if (errors::Is(err, platform::http::ErrTimeout) || errors::Is(err, errors::DeadlineExceeded)) {
    return CloudFault::kTimeout;
  }
  if (errors::Is(err, platform::http::ErrNetwork)) return CloudFault::kUnreachable;
  return CloudFault::kNone;
}

Error RequestError(std::string_view op, const Error& cause) {
  return errors::Errorf("{} request failed: {}", op, cause);
}

// With code 503, CloudFaultOf gives kUnavailable for the result.
Error StatusError(std::string_view op, int code, std::string_view body) {
  return errors::Make(errors::KindOfStatus(code), CloudStatus{.code = code},
                      fmt::format("{} failed with status {}: {}", op, code, body));
}

Error MissingError(std::string_view op, std::string_view what) {
  return errors::Errorf("{} response missing {}", op, what);
}

}  // namespace tamblo::clients
