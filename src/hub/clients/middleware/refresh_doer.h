// The refreshing sender: on a 401 reply it refreshes the cloud token pair once and sends the
// request again.
//
//   auto refresh_only = core_api::NewClientWithResponses(core_url, {
//       runtime::WithHTTPClient(middleware::NewRefreshOnlyDoer(logging)),
//       runtime::WithRequestEditorFn(middleware::BearerTokenEditor(tokens))});
//   auto sender = middleware::NewRefreshDoer(logging, *refresh_only, tokens, sign_in);
//
// A first attempt answered 401 reads the stored token pair, calls "/api/auth/refresh-token"
// through the refresh-only core client (whose sender never refreshes), saves the new pair in
// the stored sign-in record and then the token store, and resends a copy of the first request
// with the new token in "Authorization" and "X-Wkx-Access-Token" and "X-Retried: true". The copy
// keeps every other header of the first attempt (its request ID among them) and the same body
// bytes; the editors do not run again. Whatever answers the resend is returned as it is, so a
// request is refreshed at most once. A refresh that fails changes neither the record nor the
// store and ends only the request that ran it; errors that mean the cloud refused the tokens
// wrap ErrUnauthorized.
//
// Refreshes run one at a time (under the token store's refresh lock): a request answered 401 whose token was already replaced in the
// token store (by the refresh of a request refused at the same time) is resent with the current
// token instead of refreshing again, since the refresh token it would send is used up. Safe to
// use from any number of threads at once.
#pragma once

#include <memory>

#include "hub/clients/core_api/core_api.gen.h"
#include "hub/clients/middleware/logging_doer.h"
#include "hub/clients/middleware/sign_in_tokens.h"
#include "hub/clients/runtime/client.h"
#include "hub/clients/middleware/token_store.h"

namespace tamblo::clients::middleware {

// Wrapped by the errors of requests the cloud refused for their tokens; text "unauthorized".
inline const Error ErrUnauthorized = errors::New("unauthorized");

// The sender of the refresh-only core client: the logging sender alone, so that a refresh is
// never itself refreshed.
class RefreshOnlyDoer : public runtime::HttpRequestDoer {
 public:
  explicit RefreshOnlyDoer(std::shared_ptr<LoggingDoer> inner) : inner_(std::move(inner)) {}
  Result<runtime::HttpResponse> Do(const runtime::Request& request) override {
    return inner_->Do(request);
  }

 private:
  const std::shared_ptr<LoggingDoer> inner_;
};

std::shared_ptr<RefreshOnlyDoer> NewRefreshOnlyDoer(std::shared_ptr<LoggingDoer> inner);

class RefreshDoer : public runtime::HttpRequestDoer {
 public:
  RefreshDoer(std::shared_ptr<runtime::HttpRequestDoer> inner,
              std::shared_ptr<core_api::ClientWithResponses> refresh_client,
              std::shared_ptr<TokenStore> tokens, std::shared_ptr<SignInTokens> sign_in);

  // Sends request through the inner sender; a first attempt answered 401 is refreshed once and
  // resent (see above). A transport error of the first attempt is returned unchanged.
  Result<runtime::HttpResponse> Do(const runtime::Request& request) override;

 private:
  const std::shared_ptr<runtime::HttpRequestDoer> inner_;
  const std::shared_ptr<core_api::ClientWithResponses> refresh_client_;
  const std::shared_ptr<TokenStore> tokens_;
  const std::shared_ptr<SignInTokens> sign_in_;
};

std::shared_ptr<RefreshDoer> NewRefreshDoer(
    std::shared_ptr<runtime::HttpRequestDoer> inner,
    std::shared_ptr<core_api::ClientWithResponses> refresh_client,
    std::shared_ptr<TokenStore> tokens, std::shared_ptr<SignInTokens> sign_in);

}  // namespace tamblo::clients::middleware
