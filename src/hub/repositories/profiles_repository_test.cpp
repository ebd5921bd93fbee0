/*
 * Tests the parts of the profile store that are its own: which profile a channel lookup picks, and
 * which columns an update writes. Rows are put in place directly or through Create, then read back
 * and compared, together with the registered events.
 */
#include "hub/repositories/profiles_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hub/repositories/entity_test_util.h"

namespace tamblo::repositories {
namespace {

using entity_testing::Event;
using entity_testing::MakeProfile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ProfilesRepositoryTest : public entity_testing::EntityStoreTest {};

TEST_F(ProfilesRepositoryTest, GetByChannelIDTakesTheLowestIDThatIsNotDeleted) {
  // Stored out of ID order, so that insertion order cannot pass for ID order.
  Put(MakeProfile("p3", "c"));
  Put(MakeProfile("p1", "c"));
  Put(MakeProfile("p2", "c"));
  // The lowest ID of all, but on another channel: it would be returned if the channel were
  // ignored.
  Put(MakeProfile("p0", "other"));
  MarkDeleted<models::Profile>("p1");

  auto live = profiles_->GetByChannelID(User(), "c");
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->ID, "p2");
  auto whole = profiles_->GetByChannelIDIncludeDeleted(User(), "c");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->ID, "p1");

  // Channel "other" now has only a deleted profile, which counts as not found.
  MarkDeleted<models::Profile>("p0");
  EXPECT_TRUE(errors::Is(profiles_->GetByChannelID(User(), "other"), models::ErrRecordNotFound));
  EXPECT_TRUE(errors::Is(profiles_->GetByChannelIDIncludeDeleted(User(), "none"),
                         models::ErrRecordNotFound));
}

TEST_F(ProfilesRepositoryTest, UpdateWritesItsColumns) {
  models::Profile profile = MakeProfile("p", "c", 1920, 1080);
  profile.Token = "profile_1";
  profile.Transport = "tcp";
  ASSERT_TRUE(profiles_->Create(User(), profile));
  // Clears the CREATE event before the update.
  Events();

  // Token and Transport are not set again, so the update must clear both.
  models::Profile edit = MakeProfile("p", "c2", 640, std::nullopt);
  edit.URL = "rtsp://192.0.2.1/sub";
  ASSERT_TRUE(profiles_->Update(User(), edit));

  models::Profile stored = Stored<models::Profile>("p");
  EXPECT_EQ(stored.URL, "rtsp://192.0.2.1/sub");
  EXPECT_EQ(stored.ChannelID, "c2");
  EXPECT_EQ(stored.Width, 640);
  EXPECT_EQ(stored.Height, std::nullopt);
  EXPECT_EQ(stored.Token, std::nullopt);
  // Transport is a plain string and clears to empty, while the optional Token clears to null.
  EXPECT_EQ(stored.Transport, "");
  EXPECT_THAT(Events(), ElementsAre(Event("p", models::ObjectTypeProfile, "UPDATE")));

  models::Profile no_id = MakeProfile("");
  Status st = profiles_->Update(User(), no_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "profile ID is required for updates");
  // The rejected update registered nothing.
  EXPECT_THAT(Events(), IsEmpty());
}

}  // namespace
}  // namespace tamblo::repositories
