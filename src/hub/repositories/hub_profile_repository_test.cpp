/*
 * Checks the hub profile repository against stored rows and published events. The cases cover a
 * record without an ID, an update that replaces the stored addresses, and which reads bring the
 * Profile along. Events() hands over what was published since its last call, so a test calls it
 * between steps to look at one write at a time.
 */
#include "hub/repositories/hub_profile_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hub/repositories/entity_test_util.h"

namespace tamblo::repositories {
namespace {

using entity_testing::ByID;
using entity_testing::Event;
using entity_testing::IDs;
using entity_testing::MakeHubProfile;
using entity_testing::MakeProfile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class HubProfileRepositoryTest : public entity_testing::EntityStoreTest {};

TEST_F(HubProfileRepositoryTest, AHubProfileWithoutIDIsCreatedUnderANewOne) {
  models::HubProfile hp = MakeHubProfile("", "hc", "p");
  // Tried first on its own to show that a missing ID counts as no matching row and publishes
  // nothing; CreateOrUpdate below relies on that result to go on to the insert.
  EXPECT_TRUE(errors::Is(hub_profiles_->Update(User(), hp), models::ErrRecordNotFound));
  EXPECT_THAT(Events(), IsEmpty());

  ASSERT_TRUE(hub_profiles_->CreateOrUpdate(User(), hp));
  // The new ID is written back into the caller's record, which the next two checks use to find the
  // row and its event.
  ASSERT_EQ(hp.ID.size(), 36u);
  EXPECT_EQ(Stored<models::HubProfile>(hp.ID).HubChannelID, "hc");
  EXPECT_THAT(Events(), ElementsAre(Event(hp.ID, models::ObjectTypeHubProfile, "CREATE")));
}

TEST_F(HubProfileRepositoryTest, UpdateWritesTheStreamAddresses) {
  models::HubProfile hp = MakeHubProfile("hp", "hc", "p");
  hp.RtspUrl = "rtsps://relay.invalid/hp";
  hp.HlsUrl = "https://relay.invalid/hp.m3u8";
  ASSERT_TRUE(hub_profiles_->Create(User(), hp));
  // Drops the CREATE event, so the last check sees the update alone.
  Events();

  // HlsUrl is left unset here although the stored row has one.
  models::HubProfile edit = MakeHubProfile("hp", "hc2", "p2");
  edit.WebRtcUrl = "https://relay.invalid/hp/whep";
  edit.RtspUrl = "rtsps://relay.invalid/hp2";
  ASSERT_TRUE(hub_profiles_->Update(User(), edit));

  models::HubProfile stored = Stored<models::HubProfile>("hp");
  EXPECT_EQ(stored.HubChannelID, "hc2");
  EXPECT_EQ(stored.ProfileID, "p2");
  EXPECT_EQ(stored.WebRtcUrl, "https://relay.invalid/hp/whep");
  EXPECT_EQ(stored.RtspUrl, "rtsps://relay.invalid/hp2");
  // The unset address overwrote the stored one: an update replaces the whole set of columns and
  // does not merge.
  EXPECT_EQ(stored.HlsUrl, std::nullopt);
  EXPECT_THAT(Events(), ElementsAre(Event("hp", models::ObjectTypeHubProfile, "UPDATE")));
}

TEST_F(HubProfileRepositoryTest, ReadsLoadTheProfileWhateverItsDeletedFlag) {
  Put(MakeProfile("p", "c"));
  Put(MakeProfile("p-gone", "c"));
  MarkDeleted<models::Profile>("p-gone");
  Put(MakeHubProfile("hp1", "hc", "p"));
  Put(MakeHubProfile("hp2", "hc", "p-gone"));
  Put(MakeHubProfile("hp3", "hc", "p"));
  Put(MakeHubProfile("other", "hc-other", "p"));
  // Within channel hc this leaves hp1 and hp2 live, with hp2 pointing at a deleted profile, so the
  // two kinds of deletion can be told apart.
  MarkDeleted<models::HubProfile>("hp3");

  auto one = hub_profiles_->GetByID(User(), "hp2");
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(one->Profile.has_value());
  EXPECT_EQ(one->Profile->ID, "p-gone");

  auto by_channel = hub_profiles_->GetByHubChannelID(User(), "hc");
  ASSERT_TRUE(by_channel) << by_channel.error();
  // hp3 is dropped for its own flag and other for its channel, while hp2 stays although its
  // profile is deleted.
  ASSERT_THAT(IDs(*by_channel), UnorderedElementsAre("hp1", "hp2"));
  EXPECT_TRUE(ByID(*by_channel, "hp1").Profile.has_value());
  EXPECT_TRUE(ByID(*by_channel, "hp2").Profile.has_value());

  auto all = hub_profiles_->GetAll(User());
  ASSERT_TRUE(all) << all.error();
  EXPECT_THAT(IDs(*all), UnorderedElementsAre("hp1", "hp2", "other"));
  EXPECT_TRUE(ByID(*all, "other").Profile.has_value());

  auto every = hub_profiles_->GetAllIncludeDeleted(User());
  ASSERT_TRUE(every) << every.error();
  // The four are hp1, hp2, other and the soft-deleted hp3.
  EXPECT_EQ(every->size(), 4u);
  EXPECT_TRUE(ByID(*every, "hp3").Profile.has_value());

  // The one read that loads nothing.
  auto bare = hub_profiles_->GetByIDIncludeDeleted(User(), "hp3");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->Deleted);
  EXPECT_FALSE(bare->Profile.has_value());
}

}  // namespace
}  // namespace tamblo::repositories
