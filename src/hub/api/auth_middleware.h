// The request guard of the local API and the tagging of a request's source.
//
// AuthMiddleware accepts "Authorization: Bearer <token>" with one of two kinds of token:
//   - a command-line token (prefix "zuvi_", or "lxpw_" from earlier versions), found by its
//     SHA-256 digest among the stored CLI tokens; the request is tagged "cli";
//   - otherwise the local access token: an HS256 token signed with the local signing key
//     (utils::LocalSigningKey of the data folder), unexpired, and equal to the one token the
//     auth record currently holds (compared in constant time); the request is tagged "ui".
// Anything else is refused with 401 {"error": "Unauthorized: ..."} and no later handler runs.
// The guard also stops an exception thrown by anything behind it and answers 500
// {"error": "Internal server error"}.
//
// The guard keeps no state between requests: the key, the token table and the auth record are
// read afresh for every request, so a new sign-in, a sign-out or a revoked CLI token counts
// from the next request on. Safe to run on any number of requests at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "hub/repositories/auth_repository.h"
#include "hub/repositories/cli_token_repository.h"
#include "hub/utils/file_manager.h"
#include "platform/http/router.h"

namespace tamblo::api {

// The refusal texts of the guard.
inline constexpr char kErrMissingToken[] = "Unauthorized: missing or malformed token";
inline constexpr char kErrInvalidCliToken[] = "Unauthorized: invalid CLI token";
inline constexpr char kErrInvalidToken[] = "Unauthorized: invalid token";
inline constexpr char kErrTokenNotFound[] = "Unauthorized: token not found in system";

// The prefix of a command-line token, and the one of earlier versions.
inline constexpr std::string_view kCliTokenPrefix = "zuvi_";
inline constexpr std::string_view kLegacyCliTokenPrefix = "lxpw_";

// The token of an Authorization header "Bearer <token>" (that spelling, one space, then at least
// one character, taken unchanged); none for any other header.
std::optional<std::string_view> BearerToken(std::string_view header);

// True when token begins with the prefix of a command-line token (either of the two).
bool IsCliToken(std::string_view token);

struct AuthGuardDeps {
  std::shared_ptr<repositories::CliTokenRepository> cli_tokens;
  std::shared_ptr<repositories::AuthRepository> auths;
  // Names the data folder, which holds the local signing key.
  std::shared_ptr<const utils::FileManager> files;
  // Decides expiry; the system clock when null. Must outlive the middleware.
  const Clock* clock = nullptr;
};

// The guard described above.
platform::http::Middleware AuthMiddleware(AuthGuardDeps deps);

// A middleware that tags every request with source ("ui", "cli") and passes it on.
platform::http::Middleware AnalyticsSource(std::string source);

// Stores source in the request's context (analytics::SourceFromContext reads it back).
void TagSource(platform::http::ServerRequest& req, const std::string& source);

}  // namespace tamblo::api
