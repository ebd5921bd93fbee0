/*
 * Runs the user service over the fixture's store with a fake cloud client, which can be made to
 * fail and counts its calls. The tests check when the cloud is asked, what a fetch leaves in the
 * store, and how errors and change events reach the caller and subscribers.
 */
#include "hub/services/user_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub/models/errors.h"
#include "hub/services/services_test_util.h"
#include "testing/log_capture.h"

namespace tamblo::services {
namespace {

using ::testing::HasSubstr;

constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The cloud's profile, or a failure, and how often it was asked.
class FakeUserClient final : public clients::UserClient {
 public:
  // Const like the method it overrides, hence the mutable counter. Failed calls are counted as
  // well.
  Result<models::User> GetUserProfile(const Context&) const override {
    ++calls;
    if (fail) return *fail;
    return profile;
  }
  models::User profile;
  std::optional<Error> fail;
  mutable int calls = 0;
};

// The fixture keeps its own pointer to the fake client, so a test can change the profile or set a
// failure after the service is built. The base SetUp has to run first, as the service is built
// from the session and user repository it provides.
class UserServiceTest : public services_testing::ServicesStoreTest {
 protected:
  void SetUp() override {
    ServicesStoreTest::SetUp();
    client_ = std::make_shared<FakeUserClient>();
    client_->profile.ID = kID;
    client_->profile.Email = "ann@example.com";
    client_->profile.Name = "Ann";
    client_->profile.City = "Oslo";
    service_ = NewUserService(session_, users_, client_);
  }

  std::shared_ptr<FakeUserClient> client_;
  std::shared_ptr<UserService> service_;
  Context ctx;
};

TEST_F(UserServiceTest, AHubWithoutAUserFetchesTheProfileOnceAndStoresIt) {
  auto user = service_->GetUserProfile(ctx);
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->ID, kID);
  EXPECT_EQ(user->City, "Oslo");
  auto again = service_->GetUserProfile(ctx);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->Email, "ann@example.com");
  EXPECT_EQ(client_->calls, 1);  // the second read is the stored row
}

TEST_F(UserServiceTest, WithoutCloudAccessTheCloudErrorIsReturnedAndLogged) {
  ::tamblo::testing::LogCapture log;
  const Error down = errors::New("failed to get user profile: connection refused");
  client_->fail = down;
  auto user = service_->GetUserProfile(ctx);
  ASSERT_FALSE(user);
  // The client's error comes back itself, not wrapped in another message.
  EXPECT_TRUE(user.error().SameAs(down));
  // The phrase appears twice because the service puts its own prefix before an error text that
  // already starts with the same words.
  EXPECT_TRUE(log.Has("user_service",
                      "Failed to get user profile: failed to get user profile: connection refused"))
      << log.Dump();
  // The failed fetch left no row behind, so a later read would ask the cloud again.
  EXPECT_TRUE(errors::Is(users_->GetCurrentUser(ctx), models::ErrRecordNotFound));
}

TEST_F(UserServiceTest, FetchingKeepsTheStoredPasswordHash) {
  // The local row has the same ID as the cloud profile, so the fetch updates it instead of adding
  // a second user. The new name shows that the row was written, the old hash that the password was
  // left out of that write.
  models::User local = client_->profile;
  local.Password = "$2a$10$abcdefghijklmnopqrstuu0123456789abcdefghijklmnopqrstu";
  local.Name = "old name";
  ASSERT_TRUE(users_->Create(ctx, local));
  auto fetched = service_->FetchUserProfile(ctx);
  ASSERT_TRUE(fetched) << fetched.error();
  auto stored = users_->GetCurrentUser(ctx);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "Ann");
  EXPECT_EQ(stored->Password, local.Password);
}

TEST_F(UserServiceTest, AnUpdateIsAUserChangeAndNeedsAStoredRow) {
  // Nothing is stored yet, so the update has to fail and not create the row.
  models::User missing = client_->profile;
  auto none = service_->UpdateUserProfile(ctx, missing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), models::ErrRecordNotFound));

  ASSERT_TRUE(service_->FetchUserProfile(ctx));
  // Subscribing after the fetch keeps the change made by storing the profile out of the queue, so
  // the first event received is the edit's.
  auto changes = std::make_shared<session::ChangeQueue>(10);
  notifier_->Subscribe(models::ObjectTypeUser, session::OriginUser, changes);
  models::User edited = client_->profile;
  edited.PhoneNumber = "+47 123";
  auto updated = service_->UpdateUserProfile(ctx, edited);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(users_->GetCurrentUser(ctx)->PhoneNumber, "+47 123");
  auto event = changes->TryReceive();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Operation, "UPDATE");
  EXPECT_EQ(event->ObjectID, kID);
}

}  // namespace
}  // namespace tamblo::services
