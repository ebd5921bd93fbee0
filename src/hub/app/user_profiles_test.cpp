/*
 * Checks which fields of an edit reach the user service. A fake service hands out a fixed user and
 * keeps the record written over it, which the test then compares field by field. A second edit,
 * carrying a foreign ID, must be refused.
 */
#include "hub/app/user_profiles.h"

#include <gtest/gtest.h>

#include "hub/models/errors.h"

namespace tamblo::app {
namespace {

// The stored user, and what was written over it.
class FakeUserService final : public services::UserService {
 public:
  Result<models::User> FetchUserProfile(const Context&) override { return stored; }
  Result<models::User> GetUserProfile(const Context&) override { return stored; }
  Result<models::User> UpdateUserProfile(const Context&, models::User user) override {
    written = user;
    return user;
  }
  models::User stored;
  // Empty until the first write, which tells "nothing written" from "written with empty fields". A
  // write leaves stored as it was, so later reads start from the same user.
  std::optional<models::User> written;
};

TEST(UserProfilesTest, AnEditChangesOnlyTheProfileFields) {
  // The test keeps its own pointer to look at the written record after the call.
  auto service = std::make_shared<FakeUserService>();
  service->stored.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  service->stored.Email = "ann@example.com";
  service->stored.Password = "$2a$10$hash";
  service->stored.FirstName = "Ann";
  service->stored.ProfileImage = "https://p";
  service->stored.City = "Oslo";
  service->stored.Country = "NO";
  auto profiles = NewUserProfiles(service);

  models::User edit;
  edit.ID = service->stored.ID;
  edit.Email = "mallory@example.com";  // ignored
  edit.Password = "plain";             // ignored
  edit.Name = "Ann Lee";
  edit.City = "Bergen";
  auto updated = profiles->UpdateUserProfile(Context(), edit);
  ASSERT_TRUE(updated) << updated.error();
  ASSERT_TRUE(service->written);
  EXPECT_EQ(service->written->Email, "ann@example.com");
  EXPECT_EQ(service->written->Password, "$2a$10$hash");
  EXPECT_EQ(service->written->FirstName, "Ann");
  EXPECT_EQ(service->written->ProfileImage, "https://p");
  EXPECT_EQ(service->written->Name, "Ann Lee");
  EXPECT_EQ(service->written->City, "Bergen");
  EXPECT_EQ(service->written->Country, "");  // absent in the edit: stored empty

  edit.ID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";  // not the hub's user
  // Only the ID differs from the edit that succeeded, so the refusal must come from the ID.
  auto other = profiles->UpdateUserProfile(Context(), edit);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), models::ErrRecordNotFound));
}

}  // namespace
}  // namespace tamblo::app
