#include "hub/clients/middleware/refresh_doer.h"

#include <expected>
#include <string>
#include <utility>

#include "hub/logger/logger.h"
#include "hub/logger/redact.h"

namespace tamblo::clients::middleware {

namespace {

constexpr std::string_view kTag = "http_refresh";

// Why a refresh failed: the error for the caller, and its text with the secrets the refresh
// reply may carry taken out, for the log.
struct RefreshFailure {
  Error error;
  std::string log_text;
};

RefreshFailure Fail(Error err) {
  std::string text = logger::Redact(err.message());
  return {std::move(err), std::move(text)};
}

// The failure of a refresh answered with an error status: the whole reply body in the error,
// its redacted form in the log.
RefreshFailure StatusFailure(int status, const std::string& body, bool unauthorized) {
  std::string text = fmt::format("refresh failed with status {}: ", status);
  std::string log_text = text + logger::Redact(body);
  if (!unauthorized) return {errors::New(text + body), std::move(log_text)};
  return {errors::Errorf("{}: {}{}", ErrUnauthorized, text, body),
          fmt::format("{}: {}", ErrUnauthorized, log_text)};
}

std::expected<core_api::TokenAuthenticationResultDto, RefreshFailure> RefreshTokens(
    const core_api::ClientWithResponses& client, const Context& ctx, const TokenPair& stored) {
  auto reply = client.PostApiAuthRefreshTokenWithResponse(
      ctx, {.AccessToken = stored.access_token, .RefreshToken = stored.refresh_token});
  if (!reply) {
    return std::unexpected(Fail(errors::Errorf("refresh request failed: {}", reply.error())));
  }
  if (reply->DecodeError) {
    return std::unexpected(Fail(errors::Errorf("refresh request failed: {}", *reply->DecodeError)));
  }
  int status = reply->StatusCode();
  if (status == 401 || status == 403) {
    return std::unexpected(StatusFailure(status, reply->Body, true));
  }
  if (status != 200) return std::unexpected(StatusFailure(status, reply->Body, false));
  auto result =
      runtime::Decode<runtime::codec::Record<core_api::TokenAuthenticationResultDto>>(reply->Body);
  if (!result) {
    return std::unexpected(
        Fail(errors::Errorf("failed to decode refresh response: {}", result.error())));
  }
  return *std::move(result);
}

}  // namespace

std::shared_ptr<RefreshOnlyDoer> NewRefreshOnlyDoer(std::shared_ptr<LoggingDoer> inner) {
  return std::make_shared<RefreshOnlyDoer>(std::move(inner));
}

RefreshDoer::RefreshDoer(std::shared_ptr<runtime::HttpRequestDoer> inner,
                         std::shared_ptr<core_api::ClientWithResponses> refresh_client,
                         std::shared_ptr<TokenStore> tokens, std::shared_ptr<SignInTokens> sign_in)
    : inner_(std::move(inner)),
      refresh_client_(std::move(refresh_client)),
      tokens_(std::move(tokens)),
      sign_in_(std::move(sign_in)) {}

Result<runtime::HttpResponse> RefreshDoer::Do(const runtime::Request& request) {
  auto first = inner_->Do(request);
  if (!first || first->status != 401) return first;
  if (request.Header("X-Retried") == "true") return first;

  std::string access_token;
  {
    // One refresh at a time: a refresh uses up the refresh token it sends, so a second call
    // refused with the same old token takes the pair the first one got instead of refreshing
    // again with a token that is no longer valid.
    std::lock_guard lock(tokens_->refresh_mutex());
    const std::string current = tokens_->Get();
    const auto sent = request.Header("Authorization");
    if (!current.empty() && sent.has_value() && *sent != "Bearer " + current) {
      logger::Info(kTag, "Got 401, the token was refreshed meanwhile: retrying original request");
      access_token = current;
    } else {
      TokenPair stored = sign_in_->Get(request.context);
      if (stored.refresh_token.empty() && stored.access_token.empty()) {
        return errors::Errorf("{}: 401 received and no tokens available for refresh",
                              ErrUnauthorized);
      }
      logger::Info(kTag, "Got 401, attempting token refresh...");
      // The cloud uses the refresh token up as it receives it: the exchange and the store of
      // the new pair run to their end (within a bound) even when the request's context ends.
      auto [exchange, cancel] = request.context.WithoutCancel().WithTimeout(kRefreshExchangeLimit);
      auto refreshed = RefreshTokens(*refresh_client_, exchange, stored);
      if (!refreshed) {
        logger::Error(kTag, "Token refresh failed: {}", refreshed.error().log_text);
        return errors::Errorf("failed to refresh access token: {}", refreshed.error().error);
      }
      if (!refreshed->AccessToken) return errors::New("refresh token returned no access token");
      access_token = *refreshed->AccessToken;
      if (auto saved =
              sign_in_->Update(exchange, access_token, refreshed->RefreshToken.value_or(""));
          !saved) {
        return errors::Errorf("failed to persist refreshed tokens: {}", saved.error());
      }
      tokens_->Set(access_token);
      logger::Info(kTag, "Token refresh successful, retrying original request");
    }
  }

  // The copy keeps the first attempt's headers, body and context: the editors do not run again.
  runtime::Request retry = request;
  retry.SetHeader("Authorization", "Bearer " + access_token);
  if (!access_token.empty()) retry.SetHeader("X-Wkx-Access-Token", access_token);
  retry.SetHeader("X-Retried", "true");
  return inner_->Do(retry);
}

std::shared_ptr<RefreshDoer> NewRefreshDoer(
    std::shared_ptr<runtime::HttpRequestDoer> inner,
    std::shared_ptr<core_api::ClientWithResponses> refresh_client,
    std::shared_ptr<TokenStore> tokens, std::shared_ptr<SignInTokens> sign_in) {
  return std::make_shared<RefreshDoer>(std::move(inner), std::move(refresh_client),
                                       std::move(tokens), std::move(sign_in));
}

}  // namespace tamblo::clients::middleware
