/*
 * Lays a profile edit over the user just read and hands the merged record to the user service. The
 * caller's ID is only compared, and fields of the edit outside the five copied ones are dropped.
 */
#include "hub/app/user_profiles.h"

#include "hub/models/errors.h"

namespace tamblo::app {
namespace {

class UserProfiles final : public api::UserServiceInterface {
 public:
  explicit UserProfiles(std::shared_ptr<services::UserService> users) : users_(std::move(users)) {}

  Result<models::User> GetUserProfile(const Context& ctx) override {
    return users_->GetUserProfile(ctx);
  }

  Result<models::User> UpdateUserProfile(const Context& ctx, const models::User& edit) override {
    TAMBLO_ASSIGN_OR_RETURN(models::User user, users_->GetUserProfile(ctx));
    // An edit without an ID is taken to mean the current user; a different ID fails before
    // anything is written.
    if (!edit.ID.empty() && edit.ID != user.ID) return models::ErrRecordNotFound;
    user.Name = edit.Name.value_or("");
    user.Country = edit.Country.value_or("");
    user.City = edit.City.value_or("");
    user.Address = edit.Address.value_or("");
    user.PhoneNumber = edit.PhoneNumber.value_or("");
    return users_->UpdateUserProfile(ctx, std::move(user));
  }

 private:
  const std::shared_ptr<services::UserService> users_;
};

}  // namespace

std::shared_ptr<api::UserServiceInterface> NewUserProfiles(
    std::shared_ptr<services::UserService> users) {
  return std::make_shared<UserProfiles>(std::move(users));
}

}  // namespace tamblo::app
