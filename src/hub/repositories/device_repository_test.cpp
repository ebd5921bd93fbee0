/*
 * Checks the device repository against a store, looking at both the rows written and the change
 * events published. Each test builds records in memory, runs them through devices_, then reads
 * rows back with Stored and Rows, past the repository's own filters. Events() hands over what was
 * published since its previous call, so a test calls it once to discard the events of its setup
 * before checking those of the step under test.
 */
#include "hub/repositories/device_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hub/repositories/entity_test_util.h"

namespace tamblo::repositories {
namespace {

using entity_testing::ByID;
using entity_testing::Event;
using entity_testing::IDs;
using entity_testing::MakeChannel;
using entity_testing::MakeDevice;
using entity_testing::MakeProfile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class DeviceRepositoryTest : public entity_testing::EntityStoreTest {
 protected:
  // A device "d" with channels "c1" (profiles "p1a", "p1b") and "c2" (profile "p2").
  models::Device Tree() {
    models::Device d = MakeDevice("d");
    models::Channel c1 = MakeChannel("c1");
    c1.Profiles = {MakeProfile("p1a"), MakeProfile("p1b")};
    models::Channel c2 = MakeChannel("c2");
    c2.Profiles = {MakeProfile("p2")};
    // Copies the channels, so their profiles have to be attached before this line.
    d.Channels = {c1, c2};
    return d;
  }
};

TEST_F(DeviceRepositoryTest, CreateStoresTheTreeAndPublishesParentsBeforeChildren) {
  models::Device device = Tree();
  // With the IDs of the device and the second channel cleared, the store has to generate them,
  // while c1 keeps its own. One create thus covers both kinds.
  device.ID.clear();
  device.Channels[1].ID.clear();

  ASSERT_TRUE(devices_->Create(User(), device));

  // The generated ID is written back into the caller's record. These are assertions because the
  // lookups below depend on the IDs.
  ASSERT_EQ(device.ID.size(), 36u);
  ASSERT_EQ(device.Channels[1].ID.size(), 36u);
  const std::string c2 = device.Channels[1].ID;
  EXPECT_EQ(Stored<models::Channel>("c1").DeviceID, device.ID);
  EXPECT_EQ(Stored<models::Channel>(c2).DeviceID, device.ID);
  EXPECT_EQ(Stored<models::Profile>("p1b").ChannelID, "c1");
  // The profile points at an ID that did not exist before its channel was inserted, so profiles
  // must be linked after that insert.
  EXPECT_EQ(Stored<models::Profile>("p2").ChannelID, c2);
  EXPECT_EQ(Rows<models::Profile>(), 3);
  // The order is depth first: c1 is followed by its own profiles before c2 appears.
  EXPECT_THAT(Events(), ElementsAre(Event(device.ID, models::ObjectTypeDevice, "CREATE"),
                                    Event("c1", models::ObjectTypeChannel, "CREATE"),
                                    Event("p1a", models::ObjectTypeProfile, "CREATE"),
                                    Event("p1b", models::ObjectTypeProfile, "CREATE"),
                                    Event(c2, models::ObjectTypeChannel, "CREATE"),
                                    Event("p2", models::ObjectTypeProfile, "CREATE")));
}

TEST_F(DeviceRepositoryTest, CreateIsWholeOrNothingWhenAChildCannotBeStored) {
  // A store that cannot take profiles makes the third statement of the create fail.
  ASSERT_TRUE(H().Exec("DROP TABLE profiles"));
  models::Device device = Tree();

  EXPECT_FALSE(devices_->Create(User(), device));

  // The device and c1 had been inserted before the first profile failed, so zero rows here means
  // that the unit of work was rolled back.
  EXPECT_EQ(Rows<models::Device>(), 0);
  EXPECT_EQ(Rows<models::Channel>(), 0);
  // Create registers changes only after all the inserts, so this failure comes before the first
  // registration.
  EXPECT_THAT(Events(), IsEmpty());
  EXPECT_EQ(device.Channels.size(), 2u);
}

TEST_F(DeviceRepositoryTest, CreateOfATakenIDFailsWithoutEvents) {
  // Put stores the row without publishing an event, so the final check sees only what Create does.
  Put(MakeDevice("d"));
  models::Device again = MakeDevice("d");
  Status st = devices_->Create(User(), again);
  ASSERT_FALSE(st);
  // A taken device ID is an error from the database, unlike a taken channel or profile ID, where
  // the stored child is moved to the new parent.
  EXPECT_TRUE(database::IsConstraintViolation(st.error())) << st.error();
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(DeviceRepositoryTest, UpdateWritesItsColumnsButNeitherChannelsNorTheDeletedFlag) {
  models::Device device = Tree();
  device.Model = "M-1";
  device.Port = 80;
  ASSERT_TRUE(devices_->Create(User(), device));
  // Marks the device and its channels and profiles as deleted, but leaves the rows in place. That
  // is why two channels are still counted at the end.
  ASSERT_TRUE(devices_->SoftDelete(User(), "d"));
  Events();

  // Moves the clock so that the time stamped by the update differs from those of the create and
  // the soft delete.
  Advance(std::chrono::seconds(60));
  models::Device edit = MakeDevice("d");
  edit.Name = "Porch";
  edit.IsDemo = true;
  // created_at is one of the update columns, so the edit carries over the stored value.
  edit.CreatedAt = device.CreatedAt;
  // One channel names another parent and one is new. If Update wrote channels, c1 would move or a
  // third row would appear.
  edit.Channels = {MakeChannel("c1", "elsewhere"), MakeChannel("c-new")};
  ASSERT_TRUE(devices_->Update(User(), edit));

  models::Device stored = Stored<models::Device>("d");
  EXPECT_EQ(stored.Name, "Porch");
  EXPECT_EQ(stored.IsDemo, true);
  EXPECT_EQ(stored.Model, std::nullopt);  // absent: written as NULL
  EXPECT_EQ(stored.Port, std::nullopt);
  EXPECT_TRUE(stored.Deleted);  // the update reached the soft-deleted row and left it deleted
  // updated_at is not in the repository's column list, yet the update stamps it.
  EXPECT_EQ(stored.UpdatedAt.UnixSeconds(), entity_testing::kStartSeconds + 60);
  EXPECT_EQ(Stored<models::Channel>("c1").DeviceID, "d");
  EXPECT_EQ(Rows<models::Channel>(), 2);
  EXPECT_THAT(IDs(edit.Channels), ElementsAre("c1", "c-new"));
  EXPECT_THAT(Events(), ElementsAre(Event("d", models::ObjectTypeDevice, "UPDATE")));
}

// An edit or a cloud record that carries no password must not erase the camera password; an
// empty text is how a password is cleared on purpose.
TEST_F(DeviceRepositoryTest, AnUpdateWithoutPasswordKeepsTheStoredOne) {
  // password is what the edit carries; stored is what the row must hold afterwards.
  struct Case {
    const char* name;
    std::optional<std::string> password;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "s3cret"},
      {"empty", "", ""},
      {"new", "n3w", "n3w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three cases by two write paths give six runs. CreateOrUpdate reaches the same Update, so
    // both paths must agree.
    for (bool via_create_or_update : {false, true}) {
      models::Device device = MakeDevice(std::string("d-") + c.name);
      device.Username = "admin";
      device.Password = "s3cret";
      ASSERT_TRUE(devices_->Create(User(), device));

      models::Device edit = MakeDevice(device.ID);
      edit.Username = "admin";
      edit.Password = c.password;
      edit.Name = "renamed";
      Status st = via_create_or_update ? devices_->CreateOrUpdate(User(), edit)
                                       : devices_->Update(User(), edit);
      ASSERT_TRUE(st) << st.error();

      models::Device stored = Stored<models::Device>(device.ID);
      // Compares optionals, so a password cleared to empty text is told apart from one that is
      // NULL.
      EXPECT_EQ(stored.Password, c.stored);
      // Shows that the update did reach the row; otherwise a kept password would prove nothing.
      EXPECT_EQ(stored.Name, "renamed");
      // Frees the ID for the second pass of the inner loop, which creates the same device again
      // and would otherwise hit the taken ID.
      ASSERT_TRUE(devices_->Delete(User(), device.ID));
    }
  }
}

TEST_F(DeviceRepositoryTest, UpdateAndCreateOrUpdateRequireAnID) {
  for (bool via_create_or_update : {false, true}) {
    models::Device device = MakeDevice("");
    // The missing ID gives a different error from ErrRecordNotFound, so CreateOrUpdate does not
    // fall back to creating a device.
    Status st = via_create_or_update ? devices_->CreateOrUpdate(User(), device)
                                     : devices_->Update(User(), device);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "device ID is required for updates");
  }
  EXPECT_EQ(Rows<models::Device>(), 0);
  EXPECT_THAT(Events(), IsEmpty());

  // An ID that is present but unknown passes the first check and fails later, when the update
  // changes no row.
  models::Device unknown = MakeDevice("nope");
  EXPECT_TRUE(errors::Is(devices_->Update(User(), unknown), models::ErrRecordNotFound));
}

TEST_F(DeviceRepositoryTest, CreateOrUpdateInsertsChannelsOnlyWhenItCreates) {
  models::Device device = Tree();
  // The update inside finds no row, which makes CreateOrUpdate call Create with the whole tree.
  ASSERT_TRUE(devices_->CreateOrUpdate(User(), device));
  EXPECT_EQ(Events().size(), 6u);  // the device, two channels, three profiles
  EXPECT_EQ(Rows<models::Channel>(), 2);

  models::Device again = Tree();
  again.Channels.push_back(MakeChannel("c3"));
  // Now the row exists, so the update succeeds and Create is not called: c3 is ignored, and one
  // event goes out instead of six.
  ASSERT_TRUE(devices_->CreateOrUpdate(User(), again));
  EXPECT_THAT(Events(), ElementsAre(Event("d", models::ObjectTypeDevice, "UPDATE")));
  EXPECT_EQ(Rows<models::Channel>(), 2);
}

TEST_F(DeviceRepositoryTest, ReadsSkipSoftDeletedChannelsAndProfilesUnlessIncludeDeleted) {
  models::Device device = Tree();
  ASSERT_TRUE(devices_->Create(User(), device));
  models::Device other = MakeDevice("camera-2");
  // Sets this device apart from "d" in the lookups by type below.
  other.DeviceType = "rtsp";
  ASSERT_TRUE(devices_->Create(User(), other));
  MarkDeleted<models::Channel>("c2");
  MarkDeleted<models::Profile>("p1a");

  auto live = devices_->GetByID(User(), "d");
  ASSERT_TRUE(live) << live.error();
  // Asserts rather than expects, because the next line indexes the first channel.
  ASSERT_THAT(IDs(live->Channels), ElementsAre("c1"));
  EXPECT_THAT(IDs(live->Channels[0].Profiles), ElementsAre("p1b"));

  auto whole = devices_->GetByIDIncludeDeleted(User(), "d");
  ASSERT_TRUE(whole) << whole.error();
  // Compared without order, since reads promise none.
  ASSERT_THAT(IDs(whole->Channels), UnorderedElementsAre("c1", "c2"));
  EXPECT_THAT(IDs(ByID(whole->Channels, "c1").Profiles), UnorderedElementsAre("p1a", "p1b"));
  // p2 was missing from the filtered read because its channel was; here both come back.
  EXPECT_THAT(IDs(ByID(whole->Channels, "c2").Profiles), ElementsAre("p2"));

  auto all = devices_->GetAll(User());
  ASSERT_TRUE(all) << all.error();
  ASSERT_THAT(IDs(*all), UnorderedElementsAre("d", "camera-2"));
  EXPECT_THAT(IDs(ByID(*all, "d").Channels), ElementsAre("c1"));
  EXPECT_THAT(IDs(ByID(*all, "d").Channels[0].Profiles), ElementsAre("p1b"));
  auto every = devices_->GetAllIncludeDeleted(User());
  ASSERT_TRUE(every) << every.error();
  EXPECT_EQ(ByID(*every, "d").Channels.size(), 2u);

  auto onvif = devices_->GetByType(User(), "onvif");
  ASSERT_TRUE(onvif) << onvif.error();
  ASSERT_THAT(IDs(*onvif), ElementsAre("d"));
  EXPECT_THAT(IDs((*onvif)[0].Channels), ElementsAre("c1"));
  ASSERT_TRUE(devices_->SoftDelete(User(), "camera-2"));
  auto rtsp = devices_->GetByType(User(), "rtsp");
  ASSERT_TRUE(rtsp) << rtsp.error();
  // No match is a successful empty list, whereas a lookup by ID would return ErrRecordNotFound.
  EXPECT_THAT(*rtsp, IsEmpty());
}

TEST_F(DeviceRepositoryTest, HardDeleteRemovesChannelsAndProfiles) {
  models::Device device = Tree();
  ASSERT_TRUE(devices_->Create(User(), device));
  // The deletion works down from the device: two channels, then the three profiles below them.
  ASSERT_TRUE(devices_->Delete(User(), "d"));
  EXPECT_EQ(Rows<models::Device>(), 0);
  EXPECT_EQ(Rows<models::Channel>(), 0);
  EXPECT_EQ(Rows<models::Profile>(), 0);
}

}  // namespace
}  // namespace tamblo::repositories
