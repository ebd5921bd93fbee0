// Test support for the entity repositories (devices, channels, profiles, layouts, hubs, hub
// channels, hub profiles): a migrated database in a fresh temporary folder per test, a fake
// clock for the times the store writes, the seven repositories over it, and one change queue
// subscribed to every record kind with every origin. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "hub/database/database.h"
#include "hub/repositories/channels_repository.h"
#include "hub/repositories/device_repository.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/repositories/hub_profile_repository.h"
#include "hub/repositories/hub_repository.h"
#include "hub/repositories/layout_repository.h"
#include "hub/repositories/profiles_repository.h"
#include "hub/session/notifier.h"
#include "hub/repositories/store_fixture_test_util.h"
#include "hub/session/session.h"
#include "testing/testing.h"

namespace tamblo::repositories::entity_testing {

using store_testing::kStartSeconds;

inline session::ChangeEvent Event(std::string id, models::ObjectType type,
                                  session::OperationType op,
                                  session::Origin origin = session::OriginUser) {
  return session::ChangeEvent{std::move(id), std::move(type), std::move(op), std::move(origin)};
}

class EntityStoreTest : public store_testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    devices_ = NewDeviceRepository(db_, session_, notifier_);
    channels_ = NewChannelsRepository(db_, session_, notifier_);
    profiles_ = NewProfilesRepository(db_, session_, notifier_);
    layouts_ = NewLayoutRepository(db_, session_, notifier_);
    hubs_ = NewHubRepository(db_, session_, notifier_);
    hub_channels_ = NewHubChannelRepository(db_, session_, notifier_);
    hub_profiles_ = NewHubProfileRepository(db_, session_, notifier_);
  }

  void TearDown() override {
    devices_.reset();
    channels_.reset();
    profiles_.reset();
    layouts_.reset();
    hubs_.reset();
    hub_channels_.reset();
    hub_profiles_.reset();
    StoreTest::TearDown();
  }

  // The context of an edit made for the user.
  static Context User() { return session::WithOrigin(Context::Background(), session::OriginUser); }

  // The stored row with that ID, read directly (deleted or not).
  template <models::Record R>
  R Stored(const std::string& id) const {
    auto row = database::First<R>(H(), "id = ?", {id});
    EXPECT_TRUE(row) << row.error();
    return row ? *row : R{};
  }

  void Advance(std::chrono::seconds d) { clock_.Advance(d); }

  // Arranging rows directly, without going through the repositories (no events).
  template <models::Record R>
  R Put(R record) {
    auto st = database::Insert(H(), record);
    EXPECT_TRUE(st) << st.error();
    return record;
  }
  template <models::Record R>
  void MarkDeleted(const std::string& id) {
    R row = Stored<R>(id);
    row.Deleted = true;
    auto st = database::Save(H(), row);
    EXPECT_TRUE(st) << st.error();
  }

  std::shared_ptr<DeviceRepository> devices_;
  std::shared_ptr<ChannelsRepository> channels_;
  std::shared_ptr<ProfilesRepository> profiles_;
  std::shared_ptr<LayoutRepository> layouts_;
  std::shared_ptr<HubRepository> hubs_;
  std::shared_ptr<HubChannelsRepository> hub_channels_;
  std::shared_ptr<HubProfilesRepository> hub_profiles_;
};

// Builders of records with fixed IDs, so that tests can name what they expect.
inline models::Profile MakeProfile(std::string id, std::string channel_id = "",
                                   std::optional<int> width = std::nullopt,
                                   std::optional<int> height = std::nullopt) {
  models::Profile p;
  p.ID = std::move(id);
  p.Name = p.ID;
  p.URL = "rtsp://192.0.2.1/" + p.ID;
  p.ChannelID = std::move(channel_id);
  p.Width = width;
  p.Height = height;
  return p;
}

inline models::Channel MakeChannel(std::string id, std::string device_id = "") {
  models::Channel c;
  c.ID = std::move(id);
  c.Name = c.ID;
  c.DeviceID = std::move(device_id);
  return c;
}

inline models::Device MakeDevice(std::string id) {
  models::Device d;
  d.ID = std::move(id);
  d.Name = d.ID;
  d.URL = "http://192.0.2.1/onvif";
  d.DeviceType = "onvif";
  return d;
}

inline models::HubChannel MakeHubChannel(std::string id, std::string channel_id = "",
                                         std::string hub_id = "hub") {
  models::HubChannel hc;
  hc.ID = std::move(id);
  hc.Name = hc.ID;
  hc.ChannelID = std::move(channel_id);
  hc.HubID = std::move(hub_id);
  return hc;
}

inline models::HubProfile MakeHubProfile(std::string id, std::string hub_channel_id,
                                         std::string profile_id) {
  models::HubProfile hp;
  hp.ID = std::move(id);
  hp.Name = hp.ID;
  hp.HubChannelID = std::move(hub_channel_id);
  hp.ProfileID = std::move(profile_id);
  return hp;
}

// The IDs of records, in their order.
template <class R>
std::vector<std::string> IDs(const std::vector<R>& records) {
  std::vector<std::string> out;
  for (const R& r : records) out.push_back(r.ID);
  return out;
}

// The record with that ID among records; an empty record (and a test failure) when there is none.
template <class R>
R ByID(const std::vector<R>& records, const std::string& id) {
  for (const R& r : records) {
    if (r.ID == id) return r;
  }
  ADD_FAILURE() << "no record " << id;
  return R{};
}

}  // namespace tamblo::repositories::entity_testing
