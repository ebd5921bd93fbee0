// The profile of the hub's one local user: the account that signed the hub in.
//
// FetchUserProfile reads the signed-in user's profile from the cloud and stores it (a stored
// password hash is kept); GetUserProfile returns the stored user and fetches it when there is
// none yet; UpdateUserProfile writes the given record over the stored one as a change of the
// user. Log lines carry the tag "user_service".
//
// Safe to call from any thread.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/core_clients.h"
#include "hub/models/records.h"
#include "hub/repositories/user_repository.h"
#include "hub/session/session.h"

namespace tamblo::services {

class UserService {
 public:
  virtual ~UserService() = default;
  // The cloud profile, stored; the cloud call's or the store's error.
  virtual Result<models::User> FetchUserProfile(const Context& ctx) = 0;
  // The stored user; fetched and stored when the store has none.
  virtual Result<models::User> GetUserProfile(const Context& ctx) = 0;
  // Writes user over the stored row with that ID (models::ErrRecordNotFound without one) as a
  // change of origin "user"; returns the updated record.
  virtual Result<models::User> UpdateUserProfile(const Context& ctx, models::User user) = 0;
};

std::shared_ptr<UserService> NewUserService(std::shared_ptr<session::Session> session,
                                            std::shared_ptr<repositories::UserRepository> users,
                                            std::shared_ptr<clients::UserClient> client);

}  // namespace tamblo::services
