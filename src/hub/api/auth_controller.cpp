#include "hub/api/auth_controller.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/random.h"
#include "base/text.h"
#include "hub/api/auth_middleware.h"
#include "hub/api/dtos/dtos.h"
#include "hub/api/reply.h"
#include "hub/logger/logger.h"
#include "hub/services/auth_service.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

constexpr char kTag[] = "auth_controller";

constexpr char kInvalidBody[] = "Invalid request body";
// The random bytes of a CLI token.
constexpr size_t kCliTokenBytes = 32;
// The name of a CLI token whose request names none.
constexpr char kDefaultCliTokenName[] = "cli";

constexpr char kInvalidCredentials[] = "invalid credentials";
constexpr char kTooManyAttempts[] = "too many failed attempts, try again later";

// The text a refused login shows the client: the text of the service's sign-in failure that
// the error is (services::SignInFailureOf), else "invalid credentials". Any other error's text
// (a wrapped cause, a cloud address) is for the log only.
std::string LoginRefusalText(const Error& err) {
  if (const Error* failure = services::SignInFailureOf(err)) return failure->message();
  return kInvalidCredentials;
}

// The answer to a sign-in that the cloud could not take, per cause class: the status, and the
// "error" of an ErrorDTO. The message is the class's own text; the cause is only logged.
struct SignInFault {
  const Error& cause_class;
  int status;
  const char* error;
};

const SignInFault* SignInFaultOf(const Error& err) {
  static const SignInFault kFaults[] = {
      {services::ErrCloudUnreachable, 503, "Service Unavailable"},
      {services::ErrCloudTimeout, 504, "Gateway Timeout"},
      {services::ErrCloudFailed, 502, "Bad Gateway"},
  };
  for (const SignInFault& fault : kFaults) {
    if (errors::Is(err, fault.cause_class)) return &fault;
  }
  return nullptr;
}

// Counts attempt as failed, and says so when that locks its source out.
void CountFailure(LoginThrottle::Attempt& attempt, const http::ServerRequest& req) {
  if (Duration lockout = attempt.Failed(); lockout > Duration::zero()) {
    logger::Warning(kTag, "Too many failed attempts from {}: refused for {}",
                    SourceIP(req.remote_address()), text::FormatDuration(lockout));
  }
}

}  // namespace

AuthController::AuthController(std::shared_ptr<services::AuthService> auth_service,
                               std::shared_ptr<repositories::CliTokenRepository> cli_tokens,
                               std::shared_ptr<LoginThrottle> throttle)
    : auth_service_(std::move(auth_service)),
      cli_tokens_(std::move(cli_tokens)),
      throttle_(std::move(throttle)) {}

std::optional<LoginThrottle::Attempt> AuthController::BeginAttempt(const http::ServerRequest& req,
                                                                   http::ServerResponse& resp,
                                                                   bool error_dto,
                                                                   std::string_view email) const {
  LoginThrottle::Attempt attempt = throttle_->Begin(SourceIP(req.remote_address()), email);
  if (attempt.admitted()) return attempt;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(attempt.retry_after());
  resp.SetHeader("Retry-After", std::to_string(seconds.count()));
  if (error_dto) {
    RespondErrorDTO(resp, 429, "Too Many Requests", kTooManyAttempts);
  } else {
    RespondError(resp, 429, kTooManyAttempts);
  }
  return std::nullopt;
}

void AuthController::HandleLogin(http::ServerRequest& req, http::ServerResponse& resp) const {
  logger::Info(kTag, "Login request received - Method: {}, Path: {}", req.method(), req.path());
  SetNoCacheHeaders(resp);
  auto body =
      BindOrRespond<dtos::LoginDTO>(req, resp, kTag, kInvalidBody, "Failed to bind login request");
  if (!body) return;
  auto attempt = BeginAttempt(req, resp, /*error_dto=*/false, body->Email);
  if (!attempt) return;
  auto token = auth_service_->LocalLogin(ServiceContext(req), body->Email, body->Password);
  if (!token) {
    logger::Error(kTag, "Login failed: {}", token.error());
    // A failure of the cloud is no guess: the attempt ends without counting.
    if (const SignInFault* fault = SignInFaultOf(token.error())) {
      return RespondError(resp, fault->status, fault->cause_class.message());
    }
    if (errors::Is(token.error(), services::ErrCredentialsRefused)) CountFailure(*attempt, req);
    return RespondError(resp, 401, LoginRefusalText(token.error()));
  }
  attempt->Succeeded();
  resp.JSON(200, dtos::ToJSON(dtos::LoginResponseDTO{.AccessToken = std::move(*token)}));
}

void AuthController::HandlePasswordChange(http::ServerRequest& req,
                                          http::ServerResponse& resp) const {
  auto attempt = BeginAttempt(req, resp, /*error_dto=*/false);
  if (!attempt) return;
  auto body = BindOrRespond<dtos::PasswordChangeDTO>(req, resp, kTag, kInvalidBody,
                                                     "Failed to bind password change request");
  if (!body) return;
  auto changed =
      auth_service_->ChangePassword(ServiceContext(req), body->CurrentPassword, body->NewPassword);
  if (!changed) {
    // Any failure counts: the current password is this route's credential.
    CountFailure(*attempt, req);
    return RespondServiceError(resp, kTag, "Failed to change password", changed.error());
  }
  attempt->Succeeded();
  RespondSuccess(resp, "Password changed successfully");
}

void AuthController::HandleCreateCliToken(http::ServerRequest& req,
                                          http::ServerResponse& resp) const {
  SetNoCacheHeaders(resp);
  auto body = dtos::Bind<dtos::CliTokenRequestDTO>(req.body());
  if (!body) return RespondErrorDTO(resp, 400, "Bad Request", "invalid request body");
  auto attempt = BeginAttempt(req, resp, /*error_dto=*/true, body->Email);
  if (!attempt) return;
  // The request's context carries its "cli" source to the sign-in events of the service.
  Context ctx = ServiceContext(req);
  if (auto verified = auth_service_->VerifyCredentials(ctx, body->Email, body->Password);
      !verified) {
    logger::Error(kTag, "CLI token request refused: {}", verified.error());
    if (const SignInFault* fault = SignInFaultOf(verified.error())) {
      return RespondErrorDTO(resp, fault->status, fault->error, fault->cause_class.message());
    }
    if (errors::Is(verified.error(), services::ErrCredentialsRefused)) {
      CountFailure(*attempt, req);
    }
    return RespondErrorDTO(resp, 401, "Unauthorized", kInvalidCredentials);
  }
  // The password was right, whether or not the token is then stored.
  attempt->Succeeded();

  // random::Hex does not fail: when the system's generator does, it ends the process rather
  // than hand out predictable bytes.
  std::string token = std::string(kCliTokenPrefix) + random::Hex(kCliTokenBytes);
  models::CliToken record;
  record.TokenHash = repositories::HashCliToken(token);
  record.Name = body->Name.empty() ? kDefaultCliTokenName : body->Name;
  if (!cli_tokens_->Create(ctx, record)) {
    return RespondErrorDTO(resp, 500, "Internal", "failed to store token");
  }
  resp.JSON(200, dtos::ToJSON(dtos::CliTokenResponseDTO{.Token = std::move(token)}));
}

void AuthController::HandleRevokeCliToken(http::ServerRequest& req,
                                          http::ServerResponse& resp) const {
  std::optional<std::string_view> token = BearerToken(req.Header("Authorization"));
  if (!token) return RespondError(resp, 400, "missing bearer token");
  if (!IsCliToken(*token)) return RespondError(resp, 400, "only CLI tokens can be revoked here");
  if (auto st = cli_tokens_->DeleteByHash(ServiceContext(req), repositories::HashCliToken(*token));
      !st) {
    logger::Error(kTag, "Failed to revoke CLI token: {}", st.error());
    return RespondError(resp, 500, "failed to revoke token");
  }
  RespondSuccess(resp, "token revoked");
}

}  // namespace tamblo::api
