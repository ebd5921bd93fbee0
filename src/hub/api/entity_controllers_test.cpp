#include "hub/api/entity_controllers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub/api/controller_test_util.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;
using api_testing::Reply;

std::string Message(const std::string& message) {
  return R"({"message":)" + json::Marshal(message) + R"(,"status":"error"})";
}

// One member of the list/read/update family, driven through its three handlers.
struct FamilyMember {
  std::string name;
  std::string group;  // "/api/v1/channels"
  http::Handler list, read, update;
  std::function<void(std::optional<Error>)> set_fail;
  std::function<size_t()> updates;  // records the service was asked to write
  std::string list_failed, read_failed, update_failed;
};

class EntityControllersTest : public ::testing::Test {
 protected:
  EntityControllersTest() {
    models::Channel c;
    c.ID = "c1";
    channels_->records = {c, c};
    channels_->records[1].ID = "c2";
    models::Profile p;
    p.ID = "p1";
    p.URL = "rtsp://admin:pw@cam/1";
    p.SnapshotURL = "http://admin:pw@cam/snap";
    profiles_->records = {p, p};
    profiles_->records[1].ID = "p2";
    models::HubChannel hc;
    hc.ID = "hc1";
    hub_channels_->records = {hc, hc};
    hub_channels_->records[1].ID = "hc2";
    models::HubProfile hp;
    hp.ID = "hp1";
    hub_profiles_->records = {hp, hp};
    hub_profiles_->records[1].ID = "hp2";
  }

  template <class C, class Op>
  static http::Handler H(std::shared_ptr<C> c, Op op) {
    return [c, op](http::ServerRequest& req, http::ServerResponse& resp) { ((*c).*op)(req, resp); };
  }

  template <class Fake>
  static std::function<void(std::optional<Error>)> FailSetter(std::shared_ptr<Fake> fake) {
    return [fake](std::optional<Error> e) { fake->fail = std::move(e); };
  }
  template <class Fake>
  static std::function<size_t()> Updates(std::shared_ptr<Fake> fake) {
    return [fake] { return fake->updated.size(); };
  }

  std::vector<FamilyMember> Family() {
    auto ch = std::make_shared<ChannelsController>(channels_);
    auto pr = std::make_shared<ProfilesController>(profiles_);
    auto hc = std::make_shared<HubChannelsController>(hub_channels_);
    auto hp = std::make_shared<HubProfilesController>(hub_profiles_);
    return {
        {"channels", "/api/v1/channels", H(ch, &ChannelsController::HandleGetChannels),
         H(ch, &ChannelsController::HandleGetChannel),
         H(ch, &ChannelsController::HandleUpdateChannel), FailSetter(channels_), Updates(channels_),
         "Failed to get channels", "Failed to get channel", "Failed to update channel"},
        {"profiles", "/api/v1/profiles", H(pr, &ProfilesController::HandleGetProfiles),
         H(pr, &ProfilesController::HandleGetProfile),
         H(pr, &ProfilesController::HandleUpdateProfile), FailSetter(profiles_), Updates(profiles_),
         "Failed to get profiles", "Failed to get profile", "Failed to update profile"},
        {"hub channels", "/api/v1/hub-channels",
         H(hc, &HubChannelsController::HandleGetHubChannels),
         H(hc, &HubChannelsController::HandleGetHubChannel),
         H(hc, &HubChannelsController::HandleUpdateHubChannel), FailSetter(hub_channels_),
         Updates(hub_channels_), "Failed to get hub channels", "Failed to get hub channel",
         "Failed to update hub channel"},
        {"hub profiles", "/api/v1/hub-profiles",
         H(hp, &HubProfilesController::HandleGetHubProfiles),
         H(hp, &HubProfilesController::HandleGetHubProfile),
         H(hp, &HubProfilesController::HandleUpdateHubProfile), FailSetter(hub_profiles_),
         Updates(hub_profiles_), "Failed to get hub profiles", "Failed to get hub profile",
         "Failed to update hub profile"},
    };
  }

  std::shared_ptr<api_testing::FakeChannelService> channels_ =
      std::make_shared<api_testing::FakeChannelService>();
  std::shared_ptr<api_testing::FakeProfileService> profiles_ =
      std::make_shared<api_testing::FakeProfileService>();
  std::shared_ptr<api_testing::FakeHubChannelService> hub_channels_ =
      std::make_shared<api_testing::FakeHubChannelService>();
  std::shared_ptr<api_testing::FakeHubProfileService> hub_profiles_ =
      std::make_shared<api_testing::FakeHubProfileService>();
  std::shared_ptr<api_testing::FakeHubService> hubs_ =
      std::make_shared<api_testing::FakeHubService>();
  std::shared_ptr<api_testing::FakeDiscovery> discovery_ =
      std::make_shared<api_testing::FakeDiscovery>();
  std::shared_ptr<api_testing::FakeUserService> users_ =
      std::make_shared<api_testing::FakeUserService>();
};

TEST_F(EntityControllersTest, ListReadUpdateFamily) {
  for (const FamilyMember& m : Family()) {
    const std::string one = m.group + "/:id";
    Reply list = api_testing::Run(m.list, "GET", m.group, m.group);
    EXPECT_EQ(list.status, 200) << m.name;
    EXPECT_EQ(json::Value::parse(list.body).size(), 2u) << m.name;

    Reply read = api_testing::Run(m.read, "GET", one, m.group + "/" + m.name.substr(0, 1) + "x");
    EXPECT_EQ(read.status, 404) << m.name << ": an unknown ID is the client's, not a fault";
    EXPECT_EQ(read.body, Message(m.read_failed)) << m.name;

    // The path names the record: a body with its ID, or with none, updates it.
    std::string id = json::Value::parse(list.body)[1]["id"];
    for (const std::string& body :
         {R"({"id":")" + id + R"(","name":"New"})", std::string(R"({"name":"New"})"),
          std::string(R"({"id":"","name":"New"})"), std::string(R"({"id":null,"name":"New"})")}) {
      Reply updated = api_testing::Run(m.update, "PUT", one, m.group + "/" + id, body);
      EXPECT_EQ(updated.status, 200) << m.name << " " << body << ": " << updated.body;
      EXPECT_EQ(json::Value::parse(updated.body)["id"], id) << m.name << " " << body;
      EXPECT_EQ(json::Value::parse(updated.body)["name"], "New") << m.name << " " << body;
    }
    EXPECT_EQ(m.updates(), 4u) << m.name;

    struct Bad {
      std::string path_id;
      std::string body;
      int status;
      std::string reply;
    };
    const std::string other = json::Value::parse(list.body)[0]["id"];
    const std::string nested = std::string(20000, '[') + std::string(20000, ']');
    for (const Bad& b : std::vector<Bad>{
             {id, "", 400, Message("Invalid update request")},
             {id, "{\"id\":", 400, Message("Invalid update request")},
             {id, R"({"id":7})", 400, Message("Invalid update request")},
             {id, nested, 400, Message("Invalid update request")},
             {id, R"({"name":)" + nested + "}", 400, Message("Invalid update request")},
             // null would store every field of the record as empty.
             {id, "null", 400, Message("Invalid update request: the body is null")},
             // The body names another record than the path.
             {id, R"({"id":")" + other + R"(","name":"Moved"})", 400,
              Message("Invalid update request: id in body does not match the path")},
             {"whatever", R"({"id":")" + id + R"(","name":"Moved"})", 400,
              Message("Invalid update request: id in body does not match the path")},
             {"unknown", R"({"name":"no such record"})", 404, Message(m.update_failed)},
         }) {
      Reply r = api_testing::Run(m.update, "PUT", one, m.group + "/" + b.path_id, b.body);
      EXPECT_EQ(r.status, b.status) << m.name << " " << b.body.substr(0, 80);
      EXPECT_EQ(r.body, b.reply) << m.name << " " << b.body.substr(0, 80);
    }
    EXPECT_EQ(m.updates(), 4u) << m.name;

    m.set_fail(errors::New("database is locked"));
    Reply failed = api_testing::Run(m.list, "GET", m.group, m.group);
    EXPECT_EQ(failed.status, 500) << m.name;
    EXPECT_EQ(failed.body, Message(m.list_failed)) << m.name;
    Reply read_failed = api_testing::Run(m.read, "GET", one, m.group + "/" + id);
    EXPECT_EQ(read_failed.body, Message(m.read_failed)) << m.name;
    m.set_fail(std::nullopt);
  }
}

TEST_F(EntityControllersTest, EmptyListsAreEmptyArrays) {
  channels_->records.clear();
  Reply r = api_testing::Run(Family()[0].list, "GET", "/api/v1/channels", "/api/v1/channels");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

TEST_F(EntityControllersTest, UpdatesReplaceEveryEditableField) {
  auto hc = std::make_shared<HubChannelsController>(hub_channels_);
  Reply r = api_testing::Run(H(hc, &HubChannelsController::HandleUpdateHubChannel), "PUT",
                             "/api/v1/hub-channels/:id", "/api/v1/hub-channels/hc1",
                             R"({"id":"hc1","name":"Porch","isMotionDetectionEnabled":true,)"
                             R"("createdAt":5,"deleted":true,"channels":{"id":"c9"},)"
                             R"("hubProfiles":[{"id":"hp1","name":"Main"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(hub_channels_->updated.size(), 1u);
  const models::HubChannel& written = hub_channels_->updated[0];
  EXPECT_FALSE(written.AllowRemoteAccess);
  EXPECT_FALSE(written.IsDeviceRecordingEnabled);
  EXPECT_TRUE(written.IsMotionDetectionEnabled);
  EXPECT_FALSE(written.Deleted);
  EXPECT_TRUE(written.CreatedAt.IsZero());
  EXPECT_FALSE(written.Channel.has_value());
  // The nested list goes back as sent.
  json::Value reply = json::Value::parse(r.body);
  ASSERT_EQ(reply["hubProfiles"].size(), 1u);
  EXPECT_EQ(reply["hubProfiles"][0]["name"], "Main");
  EXPECT_FALSE(reply.contains("channels"));
}

TEST_F(EntityControllersTest, ProfileAddressesKeepTheirPasswords) {
  auto pr = std::make_shared<ProfilesController>(profiles_);
  http::Handler read = H(pr, &ProfilesController::HandleGetProfile);
  http::Handler update = H(pr, &ProfilesController::HandleUpdateProfile);
  Reply shown = api_testing::Run(read, "GET", "/api/v1/profiles/:id", "/api/v1/profiles/p1");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body.find(":pw@"), std::string::npos) << shown.body;

  json::Value body = json::Value::parse(shown.body);
  body["width"] = 640;
  Reply r = api_testing::Run(update, "PUT", "/api/v1/profiles/:id", "/api/v1/profiles/p1",
                             json::Marshal(body));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(":pw@"), std::string::npos) << r.body;
  ASSERT_EQ(profiles_->updated.size(), 1u);
  EXPECT_EQ(profiles_->updated[0].URL, "rtsp://admin:pw@cam/1");
  EXPECT_EQ(profiles_->updated[0].SnapshotURL, "http://admin:pw@cam/snap");
  EXPECT_EQ(profiles_->updated[0].Width, 640);

  body["id"] = "unknown";
  r = api_testing::Run(update, "PUT", "/api/v1/profiles/:id", "/api/v1/profiles/unknown",
                       json::Marshal(body));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, Message("Failed to update profile"));
  EXPECT_EQ(profiles_->updated.size(), 1u);
}

// An edited address that still shows the password as "xxxxx" keeps the stored password of the
// same user wherever the address now points; a typed password replaces it; the placeholder with
// another user name, or for an address that had no password, is refused and nothing is written.
TEST_F(EntityControllersTest, AnEditedProfileAddressKeepsTheStoredPasswordOfItsUser) {
  auto pr = std::make_shared<ProfilesController>(profiles_);
  http::Handler update = H(pr, &ProfilesController::HandleUpdateProfile);
  profiles_->records[1].URL = "rtsp://cam/1";
  profiles_->records[1].SnapshotURL.reset();
  struct Case {
    std::string name, id, url, snapshot;
    std::string want_url, want_snapshot;  // empty: refused with 400
  };
  const std::vector<Case> cases = {
      {"path", "p1", "rtsp://admin:xxxxx@cam/2", "http://admin:xxxxx@cam/snap",
       "rtsp://admin:pw@cam/2", "http://admin:pw@cam/snap"},
      {"host, port and query", "p1", "rtsp://admin:xxxxx@10.0.0.9:8554/1?ch=2",
       "http://admin:xxxxx@10.0.0.9/jpg", "rtsp://admin:pw@10.0.0.9:8554/1?ch=2",
       "http://admin:pw@10.0.0.9/jpg"},
      {"scheme", "p1", "rtsps://admin:xxxxx@cam/1", "http://admin:xxxxx@cam/snap",
       "rtsps://admin:pw@cam/1", "http://admin:pw@cam/snap"},
      {"new password", "p1", "rtsp://admin:n3w@cam/2", "http://admin:xxxxx@cam/snap",
       "rtsp://admin:n3w@cam/2", "http://admin:pw@cam/snap"},
      {"password left out", "p1", "rtsp://admin@cam/2", "http://cam/snap", "rtsp://admin@cam/2",
       "http://cam/snap"},
      {"other user", "p1", "rtsp://bob:xxxxx@cam/1", "http://admin:xxxxx@cam/snap", "", ""},
      {"other user of the snapshot", "p1", "rtsp://admin:xxxxx@cam/1", "http://bob:xxxxx@cam/snap",
       "", ""},
      {"no stored password", "p2", "rtsp://admin:xxxxx@cam/1", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value body = {{"id", c.id}, {"name", "Main"}, {"url", c.url}};
    if (!c.snapshot.empty()) body["snapshotUrl"] = c.snapshot;
    profiles_->updated.clear();
    Reply r = api_testing::Run(update, "PUT", "/api/v1/profiles/:id", "/api/v1/profiles/" + c.id,
                               json::Marshal(body));
    if (c.want_url.empty()) {
      EXPECT_EQ(r.status, 400) << r.body;
      json::Value reply = json::Value::parse(r.body, nullptr, false);
      EXPECT_EQ(reply.value("status", ""), "error") << r.body;
      EXPECT_NE(reply.value("message", "").find("\"xxxxx\""), std::string::npos) << r.body;
      EXPECT_TRUE(profiles_->updated.empty());
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(profiles_->updated.size(), 1u);
    EXPECT_EQ(profiles_->updated[0].URL, c.want_url);
    EXPECT_EQ(profiles_->updated[0].SnapshotURL.value_or(""), c.want_snapshot);
    EXPECT_EQ(r.body.find(":pw@"), std::string::npos) << r.body;
  }
}

class HubsControllerTest : public EntityControllersTest {
 protected:
  Reply Call(void (HubsController::*op)(http::ServerRequest&, http::ServerResponse&) const,
             const std::string& method, const std::string& pattern, const std::string& target,
             const std::string& body = "") {
    auto c = std::make_shared<HubsController>(hubs_, discovery_);
    return api_testing::Run(H(c, op), method, pattern, target, body);
  }
  Reply Current() {
    return Call(&HubsController::HandleGetCurrentHub, "GET", "/api/v1/hubs/current",
                "/api/v1/hubs/current");
  }
  Reply CurrentDevices() {
    return Call(&HubsController::HandleGetCurrentHubDevices, "GET", "/api/v1/hubs/current/devices",
                "/api/v1/hubs/current/devices");
  }
  Reply Update(const std::string& body) {
    return Call(&HubsController::HandleUpdateHub, "PUT", "/api/v1/hubs/current",
                "/api/v1/hubs/current", body);
  }
  Reply Add(const std::string& body) {
    return Call(&HubsController::HandleAddHub, "POST", "/api/v1/hubs", "/api/v1/hubs", body);
  }
};

TEST_F(HubsControllerTest, WithoutAHub) {
  EXPECT_EQ(Current().status, 404);
  EXPECT_EQ(Current().body, Message("No hub found for this installation"));
  EXPECT_EQ(CurrentDevices().status, 404);
  EXPECT_EQ(CurrentDevices().body, Message("No hub found for this installation"));
  Reply update = Update(R"({"id":"x","name":"Home"})");
  EXPECT_EQ(update.status, 500);
  EXPECT_EQ(update.body, Message("Failed to update hub"));
  Reply read = Call(&HubsController::HandleGetHub, "GET", "/api/v1/hubs/:id", "/api/v1/hubs/nope");
  EXPECT_EQ(read.status, 404);
  EXPECT_EQ(read.body, Message("Failed to get hub"));
}

TEST_F(HubsControllerTest, CreateThenRename) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{
           {"", 400, Message("Invalid request")},
           {R"({"name":5})", 400, Message("Invalid request")},
           {"{}", 400, Message("Hub name is required")},
           {R"({"name":""})", 400, Message("Hub name is required")},
           {R"({"name":"Home"})", 200, R"({"id":"installation-1","name":"Home"})"},
           {R"({"name":"Cabin"})", 200, R"({"id":"installation-1","name":"Cabin"})"},
       }) {
    Reply r = Add(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(Update("[]").body, Message("Invalid update request"));
  Reply renamed = Update(R"({"id":"ignored","name":"Shed","devices":[{"id":"d"}]})");
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body, R"({"id":"installation-1","name":"Shed"})");

  hubs_->fail = errors::New("disk full");
  for (const auto& [reply, message] : std::vector<std::pair<Reply, std::string>>{
           {Add(R"({"name":"x"})"), "Failed to create hub"},
           {Current(), "Failed to get current hub"},
           {CurrentDevices(), "Failed to get current hub devices"},
           {Call(&HubsController::HandleGetHubs, "GET", "/api/v1/hubs", "/api/v1/hubs"),
            "Failed to get hubs"}}) {
    EXPECT_EQ(reply.status, 500) << message;
    EXPECT_EQ(reply.body, Message(message));
  }
}

TEST_F(HubsControllerTest, OnlyTheDeviceListCarriesTheOnlineStatus) {
  models::Device camera;
  camera.ID = "d1";
  camera.DeviceType = "onvif";
  camera.Host = "10.0.0.7";
  camera.Password = "hunter2";
  hubs_->current.emplace();
  hubs_->current->ID = "h1";
  hubs_->current->Devices = {camera};
  discovery_->online_hosts = {"10.0.0.7"};

  Reply devices = CurrentDevices();
  ASSERT_EQ(devices.status, 200);
  EXPECT_EQ(json::Value::parse(devices.body)[0]["isOnline"], true);
  Reply hub = Current();
  ASSERT_EQ(hub.status, 200);
  EXPECT_EQ(json::Value::parse(hub.body)["devices"][0]["isOnline"], false);
  for (const Reply& r : {devices, hub}) EXPECT_EQ(r.body.find("hunter2"), std::string::npos);

  hubs_->current->Devices.clear();
  EXPECT_EQ(CurrentDevices().body, "[]");
}

TEST_F(EntityControllersTest, UserProfileUpdateTakesOnlyTheProfileFields) {
  users_->user.ID = "u1";
  users_->user.Email = "owner@example.com";
  users_->user.Password = "$2b$10$abcdefghijklmnopqrstuv";
  users_->user.FirstName = "Ann";
  users_->user.City = "Oslo";
  auto c = std::make_shared<UserController>(users_);
  http::Handler read = H(c, &UserController::HandleUserProfile);
  http::Handler update = H(c, &UserController::HandleUpdateUserProfile);

  Reply shown = api_testing::Run(read, "GET", "/api/v1/users/profile", "/api/v1/users/profile");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, R"({"id":"u1","email":"owner@example.com","city":"Oslo",)"
                        R"("createdAt":-62135596800000,"updatedAt":-62135596800000})");

  Reply r = api_testing::Run(update, "PUT", "/api/v1/users/profile", "/api/v1/users/profile",
                             R"({"id":"other","email":"thief@example.com","name":"Ann Lee",)"
                             R"("avatarUrl":"x","phoneNumber":"123"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(users_->updated.size(), 1u);
  const models::User& written = users_->updated[0];
  EXPECT_EQ(written.ID, "u1");
  EXPECT_EQ(written.Name, "Ann Lee");
  EXPECT_EQ(written.PhoneNumber, "123");
  EXPECT_FALSE(written.City.has_value());  // missing from the body: cleared
  EXPECT_FALSE(written.ProfileImage.has_value());
  EXPECT_EQ(json::Value::parse(r.body)["email"], "owner@example.com");
  EXPECT_EQ(r.body.find("$2b$"), std::string::npos);

  struct Case {
    std::function<void()> arrange;
    std::string body;
    int status;
    std::string reply;
  };
  for (const Case& k : std::vector<Case>{
           {[] {}, "nope", 400, Message("Invalid update request")},
           {[&] { users_->fail = errors::New("offline"); }, "{}", 500,
            Message("Failed to get current user")},
           {[&] {
              users_->fail.reset();
              users_->fail_update = models::ErrRecordNotFound;
            },
            "{}", 500, Message("Failed to update user profile")},
       }) {
    k.arrange();
    Reply got =
        api_testing::Run(update, "PUT", "/api/v1/users/profile", "/api/v1/users/profile", k.body);
    EXPECT_EQ(got.status, k.status) << k.body;
    EXPECT_EQ(got.body, k.reply) << k.body;
  }
  users_->fail = errors::New("offline");
  Reply failed = api_testing::Run(read, "GET", "/api/v1/users/profile", "/api/v1/users/profile");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, Message("Failed to get user profile"));
}

}  // namespace
}  // namespace tamblo::api
