// What every service client of the cloud APIs shares: reading ID arguments as UUIDs, and the
// three error shapes a failed call is reported in.
//
//   auto id = RequireUUID(asset_id);
//   if (!id) return errors::Errorf("invalid asset ID {}", text::Quote(asset_id));
//   auto reply = platform_->DeleteV1ApiAssetsAssetIdWithResponse(ctx, *id);
//   TAMBLO_RETURN_IF_ERROR(Accepted("delete asset", reply, {200, 204}));
//
// The error texts are lower case, made of the operation's words: "<op> request failed: <cause>"
// (the cause stays recognisable through errors::Is), "<op> failed with status <code>: <body>"
// (the whole raw body, a CloudStatus payload that errors::As finds, and the kind of its status:
// errors::KindOfStatus, so a 401 is kUnauthenticated, a 404 kNotFound, a 502, 503 or 504
// kUnavailable) and "<op> response missing <what>". An ID argument that does not parse fails with
// an error wrapping ErrInvalidID before anything is sent. Everything here is pure.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "hub/clients/runtime/client.h"
#include "hub/clients/runtime/codec.h"

namespace tamblo::clients {

// The cause wrapped by the errors of calls refused before sending because an ID argument is not
// a UUID: the caller's input, not a fault of the cloud. Kind kMalformedArgument: the errors
// wrapping it quote the ID as it was sent.
inline const Error ErrInvalidID = errors::New(errors::Kind::kMalformedArgument, "invalid ID");

// The payload of a status error: the cloud answered, with a status the operation does not
// accept (0 when the call got no reply at all).
struct CloudStatus {
  int code = 0;
};

// What went wrong with the cloud in a failed call, as a caller tells its user:
//   kNone         not a fault of the cloud (or the cloud said 404: the record is not there)
//   kUnreachable  no reply: the connection could not be made or was dropped (http ErrNetwork)
//   kTimeout      no reply in time (http ErrTimeout, a passed deadline) or the cloud's 504
//   kUnavailable  the cloud said 503
//   kFailed       the cloud answered with any other status the call did not accept
enum class CloudFault { kNone, kUnreachable, kTimeout, kUnavailable, kFailed };
CloudFault CloudFaultOf(const Error& err);

// Parses an ID in the canonical 36-character form, as 32 bare hex digits, wrapped in braces or
// prefixed "urn:uuid:" (either case); hex digits of either case. Fails with the parser's error.
Result<runtime::UUID> ParseUUID(std::string_view text);

// The parsed ID, or nothing when text is empty or does not parse.
std::optional<runtime::UUID> RequireUUID(std::string_view text);

// "invalid <what> ID \"<text>\"", wrapping ErrInvalidID.
Error InvalidIDError(std::string_view what, std::string_view text);

// "<op> request failed: <cause>", wrapping cause.
Error RequestError(std::string_view op, const Error& cause);
// "<op> failed with status <code>: <body>" carrying CloudStatus{code}, of the status's kind
// (errors::KindOfStatus); code is 0 without a reply (no kind).
Error StatusError(std::string_view op, int code, std::string_view body);
inline Error StatusError(std::string_view op, const runtime::ResponseBase& reply) {
  return StatusError(op, reply.StatusCode(), reply.Body);
}
// The request error of a call that got no reply, the status error of a reply whose status is
// not among statuses, or success.
template <class R>
Status Accepted(std::string_view op, const Result<R>& reply, std::initializer_list<int> statuses) {
  if (!reply) return RequestError(op, reply.error());
  if (std::ranges::find(statuses, reply->StatusCode()) == statuses.end()) {
    return StatusError(op, *reply);
  }
  return {};
}

// "<op> response missing <what>".
Error MissingError(std::string_view op, std::string_view what);

}  // namespace tamblo::clients
