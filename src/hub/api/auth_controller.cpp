#include "hub/api/auth_controller.h"

#include <string>
#include <utility>

#include "base/random.h"
#include "hub/api/auth_middleware.h"
#include "hub/api/dtos/dtos.h"
#include "hub/api/reply.h"
#include "hub/logger/logger.h"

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

// The text a refused login shows the client: the service's error text when it is one of the
// service's own fixed texts, else "invalid credentials". Any other text (a wrapped cause, a
// cloud address) is for the log only.
std::string LoginRefusalText(const Error& err) {
  static constexpr std::string_view kShown[] = {
      kInvalidCredentials,
      "unauthorized: this hub is registered to a different user",
      "invalid credentials or backend unavailable",
  };
  const std::string& text = err.message();
  for (std::string_view shown : kShown) {
    if (text == shown) return text;
  }
  if (text.starts_with("internal error: ")) return text;
  return kInvalidCredentials;
}

void RespondErrorDTO(http::ServerResponse& resp, int status, std::string_view error,
                     std::string_view message) {
  resp.JSON(status, dtos::ToJSON(dtos::ErrorDTO{.Error = std::string(error),
                                                .Message = std::string(message)}));
}

}  // namespace

AuthController::AuthController(std::shared_ptr<services::AuthService> auth_service,
                               std::shared_ptr<repositories::CliTokenRepository> cli_tokens)
    : auth_service_(std::move(auth_service)), cli_tokens_(std::move(cli_tokens)) {}

void AuthController::HandleLogin(http::ServerRequest& req, http::ServerResponse& resp) const {
  logger::Info(kTag, "Login request received - Method: {}, Path: {}", req.method(), req.path());
  SetNoCacheHeaders(resp);
  auto body = dtos::Bind<dtos::LoginDTO>(req.body());
  if (!body) {
    logger::Error(kTag, "Failed to bind login request: {}", body.error());
    return RespondError(resp, 400, kInvalidBody);
  }
  auto token = auth_service_->LocalLogin(ServiceContext(req), body->Email, body->Password);
  if (!token) {
    logger::Error(kTag, "Login failed: {}", token.error());
    return RespondError(resp, 401, LoginRefusalText(token.error()));
  }
  resp.JSON(200, dtos::ToJSON(dtos::LoginResponseDTO{.AccessToken = std::move(*token)}));
}

void AuthController::HandlePasswordChange(http::ServerRequest& req,
                                          http::ServerResponse& resp) const {
  auto body = dtos::Bind<dtos::PasswordChangeDTO>(req.body());
  if (!body) {
    logger::Error(kTag, "Failed to bind password change request: {}", body.error());
    return RespondError(resp, 400, kInvalidBody);
  }
  auto changed =
      auth_service_->ChangePassword(ServiceContext(req), body->CurrentPassword, body->NewPassword);
  if (!changed) {
    return RespondFailure(resp, kTag, 500, "Failed to change password", changed.error());
  }
  RespondSuccess(resp, "Password changed successfully");
}

void AuthController::HandleCreateCliToken(http::ServerRequest& req,
                                          http::ServerResponse& resp) const {
  SetNoCacheHeaders(resp);
  auto body = dtos::Bind<dtos::CliTokenRequestDTO>(req.body());
  if (!body) return RespondErrorDTO(resp, 400, "Bad Request", "invalid request body");
  // The request's context carries its "cli" source to the sign-in events of the service.
  Context ctx = ServiceContext(req);
  if (!auth_service_->VerifyCredentials(ctx, body->Email, body->Password)) {
    return RespondErrorDTO(resp, 401, "Unauthorized", kInvalidCredentials);
  }

  // The system's generator does not fail: random::Bytes ends the process rather than hand out
  // predictable bytes.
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
