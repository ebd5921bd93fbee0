#include "hub/clients/middleware/sign_in_tokens.h"

#include <utility>

#include "hub/logger/logger.h"

namespace tamblo::clients::middleware {

namespace {

constexpr std::string_view kTag = "app";

class StoredSignInTokens : public SignInTokens {
 public:
  explicit StoredSignInTokens(std::shared_ptr<repositories::AuthRepository> auths)
      : auths_(std::move(auths)) {}

  TokenPair Get(const Context& ctx) override {
    auto auth = auths_->Get(ctx);
    if (!auth) {
      logger::Error(kTag, "TokenProvider: Failed to get current auth: {}", auth.error());
      return {};
    }
    if (!*auth) {
      logger::Warning(kTag, "TokenProvider: Could not get current auth");
      return {};
    }
    return {.refresh_token = (*auth)->RefreshToken.value_or(""),
            .access_token = (*auth)->AccessToken.value_or("")};
  }

  Status Update(const Context& ctx, const std::string& access_token,
                const std::string& refresh_token) override {
    auto auth = auths_->Get(ctx);
    if (!auth) {
      logger::Error(kTag, "TokenUpdater: Failed to get existing auth: {}", auth.error());
      return auth.error();
    }
    if (!*auth) {
      logger::Error(kTag, "TokenUpdater: No existing auth record found");
      return ErrNoAuthRecord;
    }
    models::Auth record = **auth;
    record.AccessToken = access_token;
    if (!refresh_token.empty()) record.RefreshToken = refresh_token;
    if (auto saved = auths_->Save(ctx, record); !saved) {
      logger::Error(kTag, "TokenUpdater: Failed to update auth: {}", saved.error());
      return saved.error();
    }
    return {};
  }

 private:
  const std::shared_ptr<repositories::AuthRepository> auths_;
};

}  // namespace

std::shared_ptr<SignInTokens> NewStoredSignInTokens(
    std::shared_ptr<repositories::AuthRepository> auths) {
  return std::make_shared<StoredSignInTokens>(std::move(auths));
}

}  // namespace tamblo::clients::middleware
