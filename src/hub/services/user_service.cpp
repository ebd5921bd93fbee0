/*
 * Serves the hub's user record from the local store, with the cloud as the source when the store
 * has none. A read tries the store first and falls back to the fetch, which asks the cloud and
 * writes the answer to the store, so later reads need no cloud call. Edits go to the store only,
 * marked as made by the user.
 */
#include "hub/services/user_service.h"

#include "hub/logger/logger.h"
#include "hub/models/errors.h"

namespace tamblo::services {
namespace {

constexpr char kTag[] = "user_service";

class UserServiceImpl : public UserService {
 public:
  UserServiceImpl(std::shared_ptr<session::Session> session,
                  std::shared_ptr<repositories::UserRepository> users,
                  std::shared_ptr<clients::UserClient> client)
      : session_(std::move(session)), users_(std::move(users)), client_(std::move(client)) {}

  Result<models::User> FetchUserProfile(const Context& ctx) override {
    auto profile = client_->GetUserProfile(ctx);
    if (!profile) {
      logger::Error(kTag, "Failed to get user profile: {}", profile.error());
      return profile.error();
    }
    models::User user = *std::move(profile);
    // A failed write fails the whole fetch, so a caller never gets a profile that was not stored.
    TAMBLO_RETURN_IF_ERROR(users_->CreateOrUpdate(ctx, user));
    return user;
  }

  Result<models::User> GetUserProfile(const Context& ctx) override {
    auto stored = users_->GetCurrentUser(ctx);
    // Only a missing record leads to the cloud; any other store error is returned as it is.
    if (!stored && errors::Is(stored.error(), models::ErrRecordNotFound)) {
      return FetchUserProfile(ctx);
    }
    return stored;
  }

  Result<models::User> UpdateUserProfile(const Context& ctx, models::User user) override {
    // The origin is attached to the context for this write only, which lets subscribers to user
    // changes receive it.
    TAMBLO_RETURN_IF_ERROR(users_->Update(session_->WithOrigin(ctx, session::OriginUser), user));
    return user;
  }

 private:
  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<repositories::UserRepository> users_;
  const std::shared_ptr<clients::UserClient> client_;
};

}  // namespace

std::shared_ptr<UserService> NewUserService(std::shared_ptr<session::Session> session,
                                            std::shared_ptr<repositories::UserRepository> users,
                                            std::shared_ptr<clients::UserClient> client) {
  return std::make_shared<UserServiceImpl>(std::move(session), std::move(users), std::move(client));
}

}  // namespace tamblo::services
