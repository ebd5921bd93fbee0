// ObjectType: the kind of a synced record, as text. Change events and the sync journal carry it.
#pragma once

#include <string>

namespace tamblo::models {

using ObjectType = std::string;

inline const ObjectType ObjectTypeDevice = "device";
inline const ObjectType ObjectTypeChannel = "channel";
inline const ObjectType ObjectTypeProfile = "profile";
inline const ObjectType ObjectTypeLayout = "layout";
inline const ObjectType ObjectTypeUser = "user";
inline const ObjectType ObjectTypeHub = "hub";
inline const ObjectType ObjectTypeHubChannel = "hubChannel";
inline const ObjectType ObjectTypeHubProfile = "hubProfile";

}  // namespace tamblo::models
