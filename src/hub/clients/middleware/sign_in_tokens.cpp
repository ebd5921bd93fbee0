/*
 * Adapts a pair of plain callables to the token interface, keeping no copy of the tokens, so that
 * each read or replacement goes straight through to a callable.
 */
#include "hub/clients/middleware/sign_in_tokens.h"

namespace tamblo::clients::middleware {

namespace {

class FunctionSignInTokens : public SignInTokens {
 public:
  FunctionSignInTokens(TokenProvider provider, TokenUpdater updater)
      : provider_(std::move(provider)), updater_(std::move(updater)) {}

  TokenPair Get(const Context&) override {
    // The provider gives the refresh token first, while the updater takes the access token first.
    // Both are strings, so a swap would still compile.
    auto [refresh_token, access_token] = provider_();
    return {.refresh_token = std::move(refresh_token), .access_token = std::move(access_token)};
  }

  Status Update(const Context&, const std::string& access_token,
                const std::string& refresh_token) override {
    return updater_(access_token, refresh_token);
  }

 private:
  const TokenProvider provider_;
  const TokenUpdater updater_;
};

}  // namespace

std::shared_ptr<SignInTokens> NewSignInTokens(TokenProvider provider, TokenUpdater updater) {
  return std::make_shared<FunctionSignInTokens>(std::move(provider), std::move(updater));
}

}  // namespace tamblo::clients::middleware
