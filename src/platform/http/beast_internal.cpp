/*
 * Carries requests and headers between Beast's messages and the server's own types, checking names
 * and lengths on the way out.
 */
#include "platform/http/beast_internal.h"

#include <algorithm>

#include "base/text.h"
#include "platform/http/internal.h"

namespace tamblo::platform::http::internal {

Result<ServerRequest> ToServerRequest(BeastRequest& msg) {
  auto req = ServerRequest::Make(std::string(SV(msg.method_string())), SV(msg.target()));
  if (!req) return req;
  RequestAccess::SetVersion(*req, static_cast<int>(msg.version()));
  for (const auto& field : msg) req->headers().Add(SV(field.name_string()), SV(field.value()));
  // Moves the body out of msg, so msg has lost it once this succeeds; the failed return above
  // leaves it in place.
  req->SetBody(std::move(msg.body()));
  return req;
}

Status CopyFields(const HeaderMap& from, std::initializer_list<std::string_view> skip,
                  bhttp::fields& to, size_t max_field_bytes) {
  // The clamp holds even for a caller asking for more, so insert below does not throw for length.
  max_field_bytes = std::min(max_field_bytes, kMaxFieldBytes);
  for (const auto& [name, value] : from) {
    // Invalid and skipped names are passed over before the length checks, so an overlong field of
    // that kind does not fail the copy.
    if (!IsValidHeaderName(name)) continue;
    if (std::any_of(skip.begin(), skip.end(),
                    [&name](std::string_view s) { return text::EqualsIgnoreCase(name, s); })) {
      continue;
    }
    if (name.size() > max_field_bytes) {
      return errors::Errorf("header field name too long ({} bytes)", name.size());
    }
    if (value.size() > max_field_bytes) {
      return errors::Errorf("header field {} too long ({} bytes)", text::Quote(name), value.size());
    }
    to.insert(name, SanitizeHeaderValue(value));
  }
  return OkStatus();
}

Status CopyReplyHeaders(const HeaderMap& from, bhttp::fields& to, size_t max_field_bytes) {
  TAMBLO_RETURN_IF_ERROR(
      CopyFields(from, {"Content-Length", "Transfer-Encoding", "Connection"}, to, max_field_bytes));
  if (!from.Has("Date"))
    to.set(bhttp::field::date, FormatHTTPDate(std::chrono::system_clock::now()));
  return OkStatus();
}

}  // namespace tamblo::platform::http::internal
