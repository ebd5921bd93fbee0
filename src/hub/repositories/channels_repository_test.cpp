/*
 * Checks the channel repository against a test store: what Create, Update and SoftDelete leave in
 * the rows, which events they publish, and what the reads return. The tests write through the
 * repository or put rows in directly, then read the rows back. Reading the events also clears
 * them, so a test that cares about one operation first drains those of its setup.
 */
#include "hub/repositories/channels_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hub/repositories/entity_test_util.h"

namespace tamblo::repositories {
namespace {

using entity_testing::Event;
using entity_testing::IDs;
using entity_testing::MakeChannel;
using entity_testing::MakeProfile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class ChannelsRepositoryTest : public entity_testing::EntityStoreTest {};

TEST_F(ChannelsRepositoryTest, CreateStoresProfilesUnderTheChannelAndPublishesInOrder) {
  // The empty ID makes Create generate one, and p1 starts out pointing at another channel, to show
  // that Create repoints it.
  models::Channel channel = MakeChannel("", "d");
  channel.Profiles = {MakeProfile("p1", "somewhere-else"), MakeProfile("p2")};

  ASSERT_TRUE(channels_->Create(User(), channel));

  ASSERT_EQ(channel.ID.size(), 36u);
  EXPECT_EQ(Stored<models::Profile>("p1").ChannelID, channel.ID);
  EXPECT_EQ(Stored<models::Profile>("p2").ChannelID, channel.ID);
  // The order matters here: the channel's event comes before those of its profiles, which follow
  // their order in the list.
  EXPECT_THAT(Events(), ElementsAre(Event(channel.ID, models::ObjectTypeChannel, "CREATE"),
                                    Event("p1", models::ObjectTypeProfile, "CREATE"),
                                    Event("p2", models::ObjectTypeProfile, "CREATE")));
}

TEST_F(ChannelsRepositoryTest, UpdateWritesItsColumnsButNotProfiles) {
  models::Channel channel = MakeChannel("c", "d");
  channel.SourceToken = "video-source-1";
  channel.Profiles = {MakeProfile("p1")};
  ASSERT_TRUE(channels_->Create(User(), channel));
  // Drains the events of Create, so that the check below sees the update alone.
  Events();

  models::Channel edit = MakeChannel("c", "d2");
  edit.Name = "Gate";
  edit.DefaultProfileID = "p1";
  // Neither profile may reach the store: p1 must stay under "c" and p-new must not be inserted,
  // hence the one row counted below.
  edit.Profiles = {MakeProfile("p1", "other"), MakeProfile("p-new")};
  ASSERT_TRUE(channels_->Update(User(), edit));

  models::Channel stored = Stored<models::Channel>("c");
  EXPECT_EQ(stored.Name, "Gate");
  EXPECT_EQ(stored.DeviceID, "d2");
  EXPECT_EQ(stored.DefaultProfileID, "p1");
  // The edit leaves SourceToken unset, and an unset value is written too: it clears the stored
  // "video-source-1".
  EXPECT_EQ(stored.SourceToken, std::nullopt);
  EXPECT_EQ(Stored<models::Profile>("p1").ChannelID, "c");
  EXPECT_EQ(Rows<models::Profile>(), 1);
  EXPECT_EQ(edit.Profiles.size(), 2u);
  EXPECT_THAT(Events(), ElementsAre(Event("c", models::ObjectTypeChannel, "UPDATE")));

  // With an empty ID, CreateOrUpdate fails as Update does; it does not fall back to Create.
  models::Channel no_id = MakeChannel("");
  Status st = channels_->CreateOrUpdate(User(), no_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "channel ID is required for updates");
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(ChannelsRepositoryTest, ReadsByDeviceSkipSoftDeletedChannelsAndLoadNothingElse) {
  models::Channel a = MakeChannel("a", "d");
  a.Profiles = {MakeProfile("pa")};
  ASSERT_TRUE(channels_->Create(User(), a));
  Put(MakeChannel("b", "d"));
  Put(MakeChannel("other", "d2"));
  ASSERT_TRUE(channels_->SoftDelete(User(), "b"));

  auto live = channels_->GetByDeviceID(User(), "d");
  ASSERT_TRUE(live) << live.error();
  ASSERT_THAT(IDs(*live), ElementsAre("a"));
  EXPECT_THAT((*live)[0].Profiles, IsEmpty());
  EXPECT_FALSE((*live)[0].Device.has_value());

  auto whole = channels_->GetByDeviceIDIncludeDeleted(User(), "d");
  ASSERT_TRUE(whole) << whole.error();
  // The query sets no order, so the IDs are compared in any order.
  EXPECT_THAT(IDs(*whole), UnorderedElementsAre("a", "b"));

  auto none = channels_->GetByDeviceID(User(), "nope");
  ASSERT_TRUE(none) << none.error();
  EXPECT_THAT(*none, IsEmpty());

  auto one = channels_->GetByID(User(), "a");
  ASSERT_TRUE(one) << one.error();
  EXPECT_THAT(one->Profiles, IsEmpty());
}

}  // namespace
}  // namespace tamblo::repositories
