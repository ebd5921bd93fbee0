/*
 * Tests how layouts are stored together with their channels, using a fixture that reads the join
 * rows back as text. One test covers Create when a channel and its link exist beforehand, the
 * other covers what Update writes and what it leaves alone. Both check the registered events as
 * well as the rows.
 */
#include "hub/repositories/layout_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hub/repositories/entity_test_util.h"

namespace tamblo::repositories {
namespace {

using entity_testing::Event;
using entity_testing::MakeChannel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LayoutRepositoryTest : public entity_testing::EntityStoreTest {
 protected:
  // The join rows as "channel/layout", sorted.
  std::vector<std::string> Links() {
    std::vector<std::string> out;
    // The fixed order lets tests compare the whole list: "c-new/l" comes before "c-old/l".
    auto rows = database::Find<models::ChannelLayout>(H(), "ORDER BY channel_id, layout_id");
    EXPECT_TRUE(rows) << rows.error();
    // A failed query has been reported above; value_or then gives an empty list instead of reading
    // a missing value.
    for (const auto& r : rows.value_or(std::vector<models::ChannelLayout>{})) {
      out.push_back(r.ChannelID + "/" + r.LayoutID);
    }
    return out;
  }
};

TEST_F(LayoutRepositoryTest, CreateLinksChannelsAndKeepsThoseAlreadyStored) {
  models::Channel stored = MakeChannel("c-old", "d");
  stored.Name = "Stored name";
  Put(stored);
  // The link is in place before the layout exists, so Create meets both a stored channel and a
  // stored join row.
  ASSERT_TRUE(database::InsertJoinRow(H(), models::ChannelLayout{"c-old", "l"}));

  models::Layout layout;
  layout.ID = "l";
  layout.Name = "Front";
  // Same ID, but another name and no device. Had Create overwritten the channel, both c-old checks
  // below would fail.
  models::Channel changed = MakeChannel("c-old", "");
  changed.Name = "Changed name";
  layout.Channels = {changed, MakeChannel("c-new", "d")};

  ASSERT_TRUE(layouts_->Create(User(), layout));

  EXPECT_EQ(Stored<models::Channel>("c-old").Name, "Stored name");
  EXPECT_EQ(Stored<models::Channel>("c-old").DeviceID, "d");
  EXPECT_EQ(Stored<models::Channel>("c-new").Name, "c-new");
  EXPECT_THAT(Links(), ElementsAre("c-new/l", "c-old/l"));
  // Inserting c-new registers no event of its own.
  EXPECT_THAT(Events(), ElementsAre(Event("l", models::ObjectTypeLayout, "CREATE")));

  auto read = layouts_->GetByID(User(), "l");
  ASSERT_TRUE(read) << read.error();
  EXPECT_THAT(read->Channels, IsEmpty());
}

TEST_F(LayoutRepositoryTest, UpdateWritesItsColumnsButNotChannels) {
  models::Layout layout;
  layout.ID = "l";
  layout.Name = "Front";
  layout.Role = "owner";
  layout.Channels = {MakeChannel("c", "d")};
  ASSERT_TRUE(layouts_->Create(User(), layout));
  // Takes out the CREATE event, so that the last check on events sees the UPDATE alone.
  Events();

  // Built from nothing, so Role is unset and Update has to replace the stored "owner" with null.
  models::Layout edit;
  edit.ID = "l";
  edit.Name = "Back";
  edit.IsDemo = true;
  edit.ResourceUsers = models::ArrayString(std::vector<std::string>{"u1", "u2"});
  edit.Channels = {MakeChannel("c2", "d")};
  ASSERT_TRUE(layouts_->Update(User(), edit));

  models::Layout stored = Stored<models::Layout>("l");
  EXPECT_EQ(stored.Name, "Back");
  EXPECT_TRUE(stored.IsDemo);
  EXPECT_EQ(stored.Role, std::nullopt);
  EXPECT_EQ(stored.ResourceUsers, edit.ResourceUsers);
  // Channel c2 from the edit was neither linked nor inserted: the one link and the one channel row
  // are those of c.
  EXPECT_THAT(Links(), ElementsAre("c/l"));
  EXPECT_EQ(Rows<models::Channel>(), 1);
  EXPECT_THAT(Events(), ElementsAre(Event("l", models::ObjectTypeLayout, "UPDATE")));

  models::Layout no_id;
  Status st = layouts_->Update(User(), no_id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "layout ID is required for updates");
}

}  // namespace
}  // namespace tamblo::repositories
