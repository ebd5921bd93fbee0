// AuthController: signing in to the local API, under "/api/v1/auth".
//
//   POST   "/login"            HandleLogin           200 LoginResponseDTO (the local access token)
//   POST   "/password/change"  HandlePasswordChange  200 {"Password changed successfully"}
//   POST   "/cli-token"        HandleCreateCliToken  200 CliTokenResponseDTO (a new CLI token)
//   DELETE "/cli-token"        HandleRevokeCliToken  200 {"token revoked"}
//
// Only the revocation stands behind the request guard; on the other three the password is the
// credential, so they share one LoginThrottle keyed by the client's IP address and the e-mail
// typed: a refused credential (services::ErrCredentialsRefused on login or token creation, a
// failed password change) counts as a failure; a malformed body, a failure of the cloud and a
// fault of the hub do not. An attempt the throttle refuses is answered 429 with "Retry-After"
// (whole seconds, rounded up) and "too many failed attempts, try again later" before its
// password is checked (ResponseDTO on login and password change, ErrorDTO "Too Many Requests"
// on token creation). Login and token creation reply with the no-cache headers
// (SetNoCacheHeaders), their failures included.
//
// A first sign-in that the cloud could not take is answered by its cause class, with the
// class's text as the message (the cause itself is only logged): 503 when the cloud could not
// be reached (services::ErrCloudUnreachable), 504 when it did not answer in time
// (ErrCloudTimeout), 502 when it failed or its answer was unusable (ErrCloudFailed); login as a
// ResponseDTO, token creation as an ErrorDTO "Service Unavailable", "Gateway Timeout" or "Bad
// Gateway".
//
// A CLI token is "zuvi_" followed by the 64 lower-case hex digits of 32 bytes from the system's
// cryptographic random source. It is shown once, in the reply that creates it: the store keeps
// only its digest (repositories::HashCliToken) under the request's name, or "cli" without one,
// and no log line carries it. It is valid until the revocation that presents it; revocation
// takes a "zuvi_" token or one of the earlier "lxpw_" form, never the dashboard's token.
//
// Failures: login answers ResponseDTO with status "error" (400 "Invalid request body", 401 with
// the text of the service's sign-in failure when the error is one (services::SignInFailureOf:
// "invalid credentials", "unauthorized: this hub is registered to a different user", or one of
// the "internal error: ..." failures); any other error is answered as "invalid credentials" and
// only logged, whatever its text); the password change the same (400, or 500 "Failed to change
// password" whatever the service's reason); token creation ErrorDTO (400 "Bad Request" /
// "invalid request body", 401 "Unauthorized" / "invalid credentials", 500 "Internal" / "failed
// to store token"); revocation ResponseDTO (400 "missing bearer token", 400 "only CLI tokens
// can be revoked here", 500 "failed to revoke token"). Log tag "auth_controller".
//
// Holds no mutable state of its own (the throttle is safe for concurrent use); any number of
// requests may run at once.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "hub/api/login_throttle.h"
#include "hub/repositories/cli_token_repository.h"
#include "hub/services/hub_services.h"
#include "platform/http/message.h"

namespace tamblo::api {

class AuthController {
 public:
  // Every collaborator is required; throttle is the one of the three password routes.
  AuthController(std::shared_ptr<services::AuthService> auth_service,
                 std::shared_ptr<repositories::CliTokenRepository> cli_tokens,
                 std::shared_ptr<LoginThrottle> throttle);

  void HandleLogin(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;
  void HandlePasswordChange(platform::http::ServerRequest& req,
                            platform::http::ServerResponse& resp) const;
  void HandleCreateCliToken(platform::http::ServerRequest& req,
                            platform::http::ServerResponse& resp) const;
  void HandleRevokeCliToken(platform::http::ServerRequest& req,
                            platform::http::ServerResponse& resp) const;

 private:
  // The attempt of the request's source on the account of email (none when empty); answers
  // 429 (as an ErrorDTO with error_dto) and returns none when the throttle refuses it.
  std::optional<LoginThrottle::Attempt> BeginAttempt(const platform::http::ServerRequest& req,
                                                     platform::http::ServerResponse& resp,
                                                     bool error_dto,
                                                     std::string_view email = {}) const;

  const std::shared_ptr<services::AuthService> auth_service_;
  const std::shared_ptr<repositories::CliTokenRepository> cli_tokens_;
  const std::shared_ptr<LoginThrottle> throttle_;
};

}  // namespace tamblo::api
