#include "hub/api/mappers/mappers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hub/api/dtos/table_test_util.h"

namespace tamblo::api::mappers {
namespace {

using models::Timestamp;

models::Profile Profile(std::string id, std::string url) {
  models::Profile p;
  p.ID = std::move(id);
  p.Name = "Profile 1";
  p.URL = std::move(url);
  p.ChannelID = "c1";
  p.Transport = "udp";
  p.CreatedAt = Timestamp::FromUnix(1700000000, 123'999'999);  // .123 999 999 s -> 123 ms
  p.ModifiedAt = Timestamp::FromUnixMillis(1700000001000);
  return p;
}

models::Channel Channel(std::vector<models::Profile> profiles = {}) {
  models::Channel c;
  c.ID = "c1";
  c.Name = "Channel 1";
  c.DeviceID = "d1";
  c.Profiles = std::move(profiles);
  c.CreatedAt = Timestamp::FromUnixMillis(1000);
  c.ModifiedAt = Timestamp::FromUnixMillis(2000);
  return c;
}

models::Device Device() {
  models::Device d;
  d.ID = "d1";
  d.Name = "Door";
  d.URL = "rtsp://10.0.0.5/live";
  d.DeviceType = "stream";
  d.Username = "admin";
  d.Password = "s3cret";
  d.CreatedAt = Timestamp::FromUnixMillis(5);
  d.ModifiedAt = Timestamp::FromUnixMillis(6);
  d.UpdatedAt = Timestamp::FromUnixMillis(7);  // the local write time is not shown
  return d;
}

TEST(MappersTest, RecordsToReplyJSON) {
  struct Case {
    std::string name;
    json::Value got;
    std::string want;
  };

  models::Device with_channel = Device();
  with_channel.URL = "rtsp://admin:s3cret@10.0.0.5:554/live?x=<1>&y=2";
  with_channel.IsDemo = true;
  with_channel.Deleted = true;
  with_channel.Port = 554;
  with_channel.Channels = {Channel({Profile("p1", "rtsp://admin:s3cret@10.0.0.5/live")})};
  with_channel.Channels[0].Profiles[0].SnapshotURL = "http://u:pw@10.0.0.5/snap.jpg";
  with_channel.Channels[0].Profiles[0].Width = 1920;
  with_channel.Channels[0].Profiles[0].Height = 0;

  models::User user;
  user.ID = "u1";
  user.Email = "a@b.c";
  user.Password = "$2b$10$hash";
  user.FirstName = "Ann";
  user.LastName = "Lee";
  user.ProfileImage = "https://img/1.png";
  user.City = "";

  models::HubChannel hub_channel;
  hub_channel.ID = "hc1";
  hub_channel.HubID = "h1";
  hub_channel.Name = "Door";
  hub_channel.ChannelID = "c1";
  hub_channel.CreatedAt = Timestamp::FromUnixMillis(1);
  hub_channel.ModifiedAt = Timestamp::FromUnixMillis(2);
  models::HubChannel loaded = hub_channel;
  loaded.ExternalWorkflowId = "wf1";
  loaded.Channel = Channel();
  models::HubProfile hub_profile;
  hub_profile.ID = "hp1";
  hub_profile.Name = "Profile 1";
  hub_profile.HubChannelID = "hc1";
  hub_profile.ProfileID = "p1";
  hub_profile.RtspUrl = "";
  hub_profile.Profile = Profile("p1", "rtsp://cam/1");
  loaded.HubProfiles = {hub_profile};

  models::Hub hub;
  hub.ID = "h1";
  hub.Name = "Home";
  hub.Role = "owner";
  models::Hub full_hub = hub;
  full_hub.HubChannels = {hub_channel};
  full_hub.Devices = {Device()};

  std::vector<Case> cases = {
      {"device without channels: empty list, no password, zero-valued options left out",
       ToJSON(ToDeviceDTO(Device())),
       R"({"id":"d1","name":"Door","url":"rtsp://10.0.0.5/live","username":"admin",)"
       R"("deviceType":"stream","isDemo":false,"isOnline":false,"channels":[],)"
       R"("createdAt":5,"updatedAt":6})"},
      {"no device at all", ToJSON(ToDeviceDTO(nullptr)),
       R"({"id":"","name":"","url":"","deviceType":"","isOnline":false,"channels":null,)"
       R"("createdAt":0,"updatedAt":0})"},
      {"device with a channel: addresses redacted, deleted shown, markup escaped",
       ToJSON(ToDeviceDTO(with_channel)),
       R"({"id":"d1","name":"Door","url":"rtsp://admin:xxxxx@10.0.0.5:554/live?x=\u003c1\u003e\u0026y=2",)"
       R"("port":554,"username":"admin","deviceType":"stream","isDemo":true,"isOnline":false,)"
       R"("deleted":true,"channels":[{"id":"c1","name":"Channel 1","deviceId":"d1","profiles":[)"
       R"({"id":"p1","channelId":"c1","name":"Profile 1","url":"rtsp://admin:xxxxx@10.0.0.5/live",)"
       R"("snapshotUrl":"http://u:xxxxx@10.0.0.5/snap.jpg","width":1920,"height":0,)"
       R"("transport":"udp","createdAt":1700000000123,"modifiedAt":1700000001000,"deleted":false}],)"
       R"("createdAt":1000,"modifiedAt":2000,"deleted":false}],"createdAt":5,"updatedAt":6})"},
      {"channel without profiles has no profiles key", ToJSON(ToChannelDTO(Channel())),
       R"({"id":"c1","name":"Channel 1","deviceId":"d1","createdAt":1000,"modifiedAt":2000,)"
       R"("deleted":false})"},
      {"zero times", ToJSON(ToChannelDTO(models::Channel{})),
       R"({"id":"","name":"","deviceId":"","createdAt":-62135596800000,)"
       R"("modifiedAt":-62135596800000,"deleted":false})"},
      {"hub channel without associations", ToJSON(ToHubChannelDTO(hub_channel)),
       R"({"id":"hc1","name":"Door","hubId":"h1","channelId":"c1","isDeviceRecordingEnabled":true,)"
       R"("isMotionDetectionEnabled":true,"allowRemoteAccess":true,)"
       R"("isEventAnalysisNotificationEnabled":false,"isMotionDetectionNotificationEnabled":false,)"
       R"("createdAt":1,"modifiedAt":2,"deleted":false})"},
      {"hub channel with its channel: one object under channels, and deviceId",
       ToJSON(ToHubChannelDTO(loaded)),
       R"({"id":"hc1","name":"Door","hubId":"h1","channelId":"c1","isDeviceRecordingEnabled":true,)"
       R"("isMotionDetectionEnabled":true,"allowRemoteAccess":true,"externalWorkflowId":"wf1",)"
       R"("isEventAnalysisNotificationEnabled":false,"isMotionDetectionNotificationEnabled":false,)"
       R"("createdAt":1,"modifiedAt":2,"deleted":false,"hubProfiles":[{"id":"hp1",)"
       R"("name":"Profile 1","rtspUrl":"","hubChannelId":"hc1","profileId":"p1",)"
       R"("createdAt":-62135596800000,"modifiedAt":-62135596800000,"deleted":false,)"
       R"("profile":{"id":"p1","channelId":"c1","name":"Profile 1","url":"rtsp://cam/1",)"
       R"("transport":"udp","createdAt":1700000000123,"modifiedAt":1700000001000,)"
       R"("deleted":false}}],"channels":{"id":"c1","name":"Channel 1","deviceId":"d1",)"
       R"("createdAt":1000,"modifiedAt":2000,"deleted":false},"deviceId":"d1"})"},
      {"hub without lists; order and role not shown", ToJSON(ToHubDTO(hub)),
       R"({"id":"h1","name":"Home"})"},
      {"no hub", ToJSON(ToHubDTO(nullptr)), R"({"id":"","name":""})"},
      {"user: no hash, no first or last name; image as avatarUrl", ToJSON(ToUserDTO(user)),
       R"({"id":"u1","email":"a@b.c","avatarUrl":"https://img/1.png","city":"",)"
       R"("createdAt":-62135596800000,"updatedAt":-62135596800000})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::Marshal(c.got), c.want) << c.name;

  json::Value with_lists = ToJSON(ToHubDTO(full_hub));
  ASSERT_EQ(with_lists["hubChannels"].size(), 1u);
  ASSERT_EQ(with_lists["devices"].size(), 1u);
  EXPECT_FALSE(with_lists["devices"][0].contains("password"));
  EXPECT_EQ(with_lists["devices"][0]["isOnline"], false);
}

TEST(MappersTest, RequestToDeviceRecord) {
  EXPECT_FALSE(ToDeviceModel(dtos::DeviceDTO{.Host = "h", .Port = 80, .DeviceType = "stream"}));

  dtos::DeviceDTO dto;
  dto.ID = "d1";
  dto.Password = "pw";
  dto.Deleted = true;
  dto.IsOnline = true;
  dto.CreatedAt = 99;
  auto d = ToDeviceModel(dto);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Password, "pw");
  EXPECT_TRUE(d->Deleted);
  EXPECT_EQ(d->IsDemo, false);
  EXPECT_TRUE(d->Channels.empty());
  EXPECT_TRUE(d->CreatedAt.IsZero());

  dtos::ChannelDTO channel{.ID = "c1", .Name = "Main", .DeviceID = "d1", .Deleted = true};
  channel.Profiles = {dtos::ProfileDTO{
      .ID = "p1", .ChannelID = "c1", .URL = "rtsp://x", .Width = 640, .Transport = "tcp"}};
  dto.Channels = std::vector<dtos::ChannelDTO>{channel};
  d = ToDeviceModel(dto);
  ASSERT_EQ(d->Channels.size(), 1u);
  EXPECT_FALSE(d->Channels[0].Deleted);
  ASSERT_EQ(d->Channels[0].Profiles.size(), 1u);
  EXPECT_EQ(d->Channels[0].Profiles[0].Width, 640);
  EXPECT_EQ(d->Channels[0].Profiles[0].Transport, "tcp");
}

TEST(MappersTest, HubChannelFlagsMissingFromTheBodyAreFalse) {
  auto dto = dtos::Bind<dtos::HubChannelDTO>(R"({"id":"hc1","isMotionDetectionEnabled":true})");
  ASSERT_TRUE(dto);
  models::HubChannel hc = ToHubChannelModel(*dto);
  EXPECT_TRUE(hc.IsMotionDetectionEnabled);
  EXPECT_FALSE(hc.AllowRemoteAccess);
  EXPECT_FALSE(hc.IsDeviceRecordingEnabled);
}

TEST(MappersTest, OnvifAddressFromADeviceRequest) {
  struct Case {
    dtos::DeviceDTO in;
    std::string hostname, port, path;  // hostname empty: the call fails
  };
  std::vector<Case> cases = {
      {{.URL = "rtsps://cam.local/live"}, "cam.local", "443", "/live"},
      {{.URL = "https://cam.local"}, "cam.local", "443", ""},
      {{.URL = "rtsp://cam.local/a%20b"}, "cam.local", "554", "/a%20b"},
      {{.URL = "http://cam.local:8080/onvif"}, "cam.local", "8080", "/onvif"},
      {{.URL = "ftp://cam.local"}, "cam.local", "80", ""},
      {{.URL = "rtsp://[fe80::1]:8554/x"}, "fe80::1", "8554", "/x"},
      {{.URL = "http://[fe80::1]/x"}, "[fe80::1]", "80", "/x"},
      // A host of its own: the URL's port plays no part, the scheme's default does.
      {{.URL = "rtsp://other:9000/p", .Host = "10.0.0.5"}, "10.0.0.5", "554", "/p"},
      {{.URL = "rtsp://other:9000/p", .Host = "10.0.0.5", .Port = 81, .Path = "/q"},
       "10.0.0.5",
       "81",
       "/q"},
      {{.Host = "10.0.0.5", .Port = 0}, "10.0.0.5", "80", ""},
      {{.Host = "10.0.0.5", .Port = -3}, "10.0.0.5", "80", ""},
      {{.URL = "%zz", .Host = "10.0.0.5"}, "10.0.0.5", "80", ""},
      {{.URL = "/only/a/path"}, "", "", ""},
      {{}, "", "", ""},
  };
  for (const Case& c : cases) {
    auto got = ToOnvifDeviceDTO(c.in);
    if (c.hostname.empty()) {
      ASSERT_FALSE(got) << c.in.URL;
      EXPECT_EQ(got.error().message(), "hostname is required for onvif devices");
      continue;
    }
    ASSERT_TRUE(got) << c.in.URL << ": " << got.error();
    EXPECT_EQ(got->Hostname, c.hostname) << c.in.URL;
    EXPECT_EQ(got->Port, c.port) << c.in.URL;
    EXPECT_EQ(got->Path, c.path) << c.in.URL;
  }

  auto full = ToOnvifDeviceDTO({.Name = "Door",
                                .Host = "h",
                                .URN = "urn:x",
                                .MAC = "aa",
                                .SerialNumber = "ignored",
                                .Username = "admin",
                                .Password = "pw"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Name, "Door");
  EXPECT_EQ(full->URN, "urn:x");
  EXPECT_EQ(full->MAC, "aa");
  EXPECT_EQ(full->SerialNumber, "");
  EXPECT_EQ(full->Username, "admin");
  EXPECT_EQ(full->Password, "pw");
}

TEST(MappersTest, RedactedAddressesComeBackAsStored) {
  struct Case {
    std::string stored, shown;
  };
  std::vector<Case> cases = {
      {"rtsp://admin:pw@10.0.0.5:554/live", "rtsp://admin:xxxxx@10.0.0.5:554/live"},
      {"rtsp://a:b:c@h/x?u=v:w@z", "rtsp://a:xxxxx@h/x?u=v:w@z"},
      {"rtsp://us@er:p@ss@h/x", "rtsp://us@er:xxxxx@h/x"},
      {"rtsp://admin@h/x", "rtsp://admin@h/x"},
      {"rtsp://admin:@h/x", "rtsp://admin:@h/x"},
      {"rtsp://h/x@y:z", "rtsp://h/x@y:z"},
      {"not a url:pw@", "not a url:pw@"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactURL(c.stored), c.shown) << c.stored;
    EXPECT_EQ(RestoreRedactedURL(c.shown, c.stored).value_or("refused"), c.stored) << c.stored;
  }
  // An address the user changed keeps the stored password of its user.
  EXPECT_EQ(RestoreRedactedURL("rtsp://admin:xxxxx@other/live", "rtsp://admin:pw@h/live")
                .value_or("refused"),
            "rtsp://admin:pw@other/live");
  EXPECT_EQ(
      RestoreRedactedURL("rtsp://admin:new@h/live", "rtsp://admin:pw@h/live").value_or("refused"),
      "rtsp://admin:new@h/live");
}

// The placeholder stands for the stored password of the same user wherever the address points
// now; it stands for nothing with another user name or without a stored password.
TEST(MappersTest, TheRedactedPasswordStandsForTheStoredPasswordOfTheSameUser) {
  struct Case {
    std::string name, incoming, stored;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"path", "rtsp://admin:xxxxx@cam:554/cam2", "rtsp://admin:pw@cam:554/cam",
       "rtsp://admin:pw@cam:554/cam2"},
      {"host, port, query, fragment", "rtsp://admin:xxxxx@[fe80::1]:8554/a?b=c#d",
       "rtsp://admin:pw@cam/x", "rtsp://admin:pw@[fe80::1]:8554/a?b=c#d"},
      {"scheme", "rtsps://admin:xxxxx@cam/x", "rtsp://admin:pw@cam/x", "rtsps://admin:pw@cam/x"},
      {"encoded password kept as stored", "rtsp://admin:xxxxx@cam/2", "rtsp://admin:p%40ss@cam/1",
       "rtsp://admin:p%40ss@cam/2"},
      {"password with @ and :", "rtsp://admin:xxxxx@cam/2", "rtsp://admin:a:b@c@cam/1",
       "rtsp://admin:a:b@c@cam/2"},
      {"user written encoded", "rtsp://ad%6Din:xxxxx@cam/2", "rtsp://admin:pw@cam/1",
       "rtsp://ad%6Din:pw@cam/2"},
      {"user with @", "rtsp://us@er:xxxxx@cam/2", "rtsp://us@er:pw@cam/1", "rtsp://us@er:pw@cam/2"},
      {"typed password", "rtsp://admin:xxxxxx@cam/2", "rtsp://admin:pw@cam/1",
       "rtsp://admin:xxxxxx@cam/2"},
      {"no password", "rtsp://admin@cam/2", "rtsp://admin:pw@cam/1", "rtsp://admin@cam/2"},
      {"placeholder outside the user information", "rtsp://cam/x?u=admin:xxxxx@y",
       "rtsp://admin:pw@cam/1", "rtsp://cam/x?u=admin:xxxxx@y"},
      {"other user", "rtsp://root:xxxxx@cam/1", "rtsp://admin:pw@cam/1", ""},
      {"user in other case", "rtsp://Admin:xxxxx@cam/1", "rtsp://admin:pw@cam/1", ""},
      {"user left out", "rtsp://:xxxxx@cam/1", "rtsp://admin:pw@cam/1", ""},
      {"stored without password", "rtsp://admin:xxxxx@cam/1", "rtsp://admin@cam/1", ""},
      {"stored with an empty password", "rtsp://admin:xxxxx@cam/1", "rtsp://admin:@cam/1", ""},
      {"nothing stored", "rtsp://admin:xxxxx@cam/1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = RestoreRedactedURL(c.incoming, c.stored);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(errors::Is(got.error(), ErrRedactedPasswordNotKept));
      EXPECT_NE(got.error().message().find("\"xxxxx\""), std::string::npos) << got.error();
      EXPECT_EQ(got.error().message().find("pw"), std::string::npos) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  auto refused = RestoreRedactedURL("rtsp://viewer:xxxxx@cam/1", "rtsp://admin:pw@cam/1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"("xxxxx" stands for the saved password of user "admin" only: type the password of )"
            R"(user "viewer")");
}

// The fields of dto whose mapping is `which`, as JSON; with nested, the records inside lists and
// optionals are shown the same way.
template <class T>
json::Value Project(const T& value, dtos::Mapping which, bool nested);

template <class Dto>
json::Value ProjectRecord(const Dto& dto, dtos::Mapping which, bool nested) {
  json::Value out = json::Value::object();
  dtos::ForEachField<Dto>([&](const auto& field) {
    if constexpr (dtos::Mapped<std::remove_cvref_t<decltype(field)>>) {
      if (field.spec.mapping != which) return;
      out[std::string(field.spec.json)] = Project(field.Of(dto), which, nested);
    }
  });
  return out;
}

template <class T>
json::Value Project(const T& value, dtos::Mapping which, bool nested) {
  if constexpr (dtos::IsOptional<T>::value) {
    return value ? Project(*value, which, nested) : json::Value(nullptr);
  } else if constexpr (dtos::IsVector<T>::value) {
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(Project(item, which, nested));
    return out;
  } else if constexpr (dtos::ApiRecord<T>) {
    return nested ? ProjectRecord(value, which, nested) : json::Value("record");
  } else {
    return json::Value(value);
  }
}

// A request taken into a record and shown again keeps every field mapped both ways, each in its
// own member; the fields only replies carry come from the record alone, never from the request.
template <class Dto, class Stored>
void ExpectMappedBothWays(const std::string& name, std::function<Stored(const Dto&)> take,
                          std::function<Dto(const Stored&)> reply) {
  for (int bool_bit = -1; bool_bit <= 6; ++bool_bit) {
    const Dto request = dtos::testing::Distinct<Dto>(bool_bit);
    const Dto shown = reply(take(request));
    EXPECT_EQ(json::Marshal(ProjectRecord(shown, dtos::Mapping::kBoth, true)),
              json::Marshal(ProjectRecord(request, dtos::Mapping::kBoth, true)))
        << name << " bool_bit " << bool_bit;
    EXPECT_EQ(json::Marshal(ProjectRecord(shown, dtos::Mapping::kToReply, false)),
              json::Marshal(ProjectRecord(reply(Stored{}), dtos::Mapping::kToReply, false)))
        << name << " bool_bit " << bool_bit;
  }
}

TEST(MappersTest, EveryRecordTableMapsEachFieldOntoItsOwnMember) {
  ExpectMappedBothWays<dtos::ProfileDTO, models::Profile>("profile", ToProfileModel, ToProfileDTO);
  ExpectMappedBothWays<dtos::ChannelDTO, models::Channel>("channel", ToChannelModel, ToChannelDTO);
  ExpectMappedBothWays<dtos::DeviceDTO, models::Device>(
      "device", [](const dtos::DeviceDTO& dto) { return ToDeviceModel(dto).value(); },
      [](const models::Device& device) { return ToDeviceDTO(device); });
  ExpectMappedBothWays<dtos::HubChannelDTO, models::HubChannel>("hub channel", ToHubChannelModel,
                                                                ToHubChannelDTO);
  ExpectMappedBothWays<dtos::HubProfileDTO, models::HubProfile>("hub profile", ToHubProfileModel,
                                                                ToHubProfileDTO);
  ExpectMappedBothWays<dtos::HubDTO, models::Hub>(
      "hub", ToHubModel, [](const models::Hub& hub) { return ToHubDTO(hub); });
  ExpectMappedBothWays<dtos::UserDTO, models::User>("user", ToUserModel, ToUserDTO);
}

}  // namespace
}  // namespace tamblo::api::mappers
