// The user service as the local API sees it: a profile edit changes only the profile fields
// (name, country, city, address, phone number; an absent one is stored empty) and keeps the
// e-mail address, the password hash, the names, the image and the creation time.
#pragma once

#include <memory>

#include "hub/api/collaborators.h"
#include "hub/services/user_service.h"

namespace tamblo::app {

std::shared_ptr<api::UserServiceInterface> NewUserProfiles(
    std::shared_ptr<services::UserService> users);

}  // namespace tamblo::app
