// The sync wire form of each local record, byte for byte, and the local records made from
// sync replies: presence rules, the shared head, IDs that are not UUIDs, absent and null keys.
#include "hub/clients/sync_mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tamblo::clients {
namespace {

namespace core = core_api;
using models::Timestamp;

constexpr char kA[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kB[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr int64_t kCreated = 1704153603500;   // 2024-01-02T00:00:03.5Z
constexpr int64_t kModified = 1704240000250;  // 2024-01-03T00:00:00.25Z

template <class D>
std::string Wire(const D& dto) {
  auto text = runtime::Encode<runtime::codec::Record<D>>(dto);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : "";
}

template <class D>
D Parse(std::string_view text) {
  auto dto = runtime::Decode<runtime::codec::Record<D>>(text);
  EXPECT_TRUE(dto) << dto.error();
  return dto ? *dto : D{};
}

// A head with both times set, the modification with a sub-millisecond part that is dropped.
template <class R>
R WithHead(R r, std::string id = kA) {
  r.ID = std::move(id);
  r.CreatedAt = Timestamp::FromUnixMillis(kCreated);
  r.ModifiedAt = Timestamp::FromUnix(kModified / 1000, (kModified % 1000) * 1000000 + 999);
  r.UpdatedAt = Timestamp::FromUnixMillis(kModified + 5);  // never travels
  return r;
}
// want with the pieces of the head spelt out: <CD> creation and deletion, <ID> the ID and
// <M> the modification of WithHead, <ZCD> and <ZM> those of an unset head, <B> the ID kB.
std::string Expand(std::string want) {
  const std::pair<std::string, std::string> pieces[] = {
      {"<CD>", R"("createdAt":1704153603500,"deleted":false,)"},
      {"<ID>", std::string(R"("id":")") + kA + R"(",)"},
      {"<M>", R"("modifiedAt":1704240000250,)"},
      {"<ZCD>", R"("createdAt":-62135596800000,"deleted":false,)"},
      {"<ZM>", R"("modifiedAt":-62135596800000,)"},
      {"<B>", kB},
  };
  for (const auto& [token, text] : pieces) {
    for (size_t at; (at = want.find(token)) != std::string::npos;) {
      want.replace(at, token.size(), text);
    }
  }
  return want;
}

TEST(SyncMappingTest, EachRecordGoesOutByItsPresenceRules) {
  struct Case {
    std::string name, got, want;
  };
  models::Device full = WithHead(models::Device{});
  full.Name = "Front";
  full.URL = "rtsp://admin:pw@10.0.0.5:554/s";
  full.Scheme = "rtsp";
  full.Host = "10.0.0.5";
  full.Port = 554;
  full.Path = "/s";
  full.Model = "M";
  full.Manufacturer = "Acme";
  full.Firmware = "1.2";
  full.HardwareID = "hw";
  full.URN = "urn:x";
  full.MAC = "aa:bb";
  full.SerialNumber = "sn";
  full.Username = "admin";
  full.Password = "pw";
  full.DeviceType = "onvif";
  full.IsDemo = false;
  full.Color = "red";
  full.Icon = "cam";

  models::Device bare;  // no ID, no times, nothing optional
  bare.ID = "not-a-uuid";
  bare.Deleted = true;

  models::Channel channel = WithHead(models::Channel{});
  channel.Name = "Main";
  channel.DeviceID = kB;
  channel.SourceToken = "src";
  channel.DefaultProfileID = kB;  // not carried
  models::Channel orphan;
  orphan.DeviceID = "nope";

  models::Profile profile = WithHead(models::Profile{});
  profile.Name = "HD";
  profile.URL = "rtsp://h/1";
  profile.Token = "t1";
  profile.SnapshotURL = "http://h/snap.jpg";
  profile.Width = 1920;
  profile.Height = 1080;
  profile.ChannelID = kB;
  profile.Transport = "tcp";
  models::Profile bare_profile;
  bare_profile.ChannelID = "x";

  models::Layout layout = WithHead(models::Layout{});
  layout.Name = "All";
  layout.ChannelOrder = "a,b";
  layout.Role = "owner";
  layout.ResourceUsers = {};  // not carried

  models::Hub hub = WithHead(models::Hub{});
  hub.Name = "Home";
  hub.HubChannelOrder = "x";
  hub.Role = "owner";

  models::HubChannel hub_channel = WithHead(models::HubChannel{});
  hub_channel.HubID = kB;
  hub_channel.ChannelID = kB;
  hub_channel.Name = "Door";
  hub_channel.ExternalWorkflowId = kB;
  hub_channel.IsDeviceRecordingEnabled = false;
  hub_channel.IsMotionDetectionNotificationEnabled = true;
  models::HubChannel loose;  // IDs not UUIDs, no workflow
  loose.HubID = "h";
  loose.ChannelID = "c";
  loose.ExternalWorkflowId = "not-a-uuid";

  models::HubProfile hub_profile = WithHead(models::HubProfile{});
  hub_profile.Name = "HD";
  hub_profile.HubChannelID = kB;
  hub_profile.ProfileID = kB;
  hub_profile.RtspUrl = "rtsps://cloud/1";
  models::HubProfile bare_hub_profile;
  bare_hub_profile.HubChannelID = "x";

  const Case cases[] = {
      {"a device with every field", Wire(DeviceToDto(full)),
       R"({"color":"red",<CD>"deviceType":"onvif","externalUrl":null,"firmware":"1.2",)"
       R"("hardwareId":"hw","host":"10.0.0.5","hubId":null,"icon":"cam",<ID>"isDemo":false,)"
       R"("macAddress":"aa:bb","manufacturer":"Acme","model":"M",<M>"name":"Front",)"
       R"("password":"pw","path":"/s","port":554,"role":null,"scheme":"rtsp","serialNumber":"sn",)"
       R"("url":"rtsp://admin:pw@10.0.0.5:554/s","urn":"urn:x","username":"admin"})"},
      {"a device without ID, times, port or demo flag", Wire(DeviceToDto(bare)),
       R"({"color":null,"createdAt":-62135596800000,"deleted":true,"deviceType":"",)"
       R"("externalUrl":null,"firmware":null,"hardwareId":null,"host":null,"hubId":null,)"
       R"("icon":null,"macAddress":null,"manufacturer":null,"model":null,<ZM>"name":"",)"
       R"("password":null,"path":null,"port":null,"role":null,"scheme":null,)"
       R"("serialNumber":null,"url":"","urn":null,"username":null})"},
      {"a channel", Wire(ChannelToDto(channel)),
       R"({<CD>"deviceId":"<B>",<ID>"isDeviceRecordingEnabled":null,)"
       R"("isEventAnalysisNotificationEnabled":null,"isMotionDetectionEnabled":null,)"
       R"("isMotionDetectionNotificationEnabled":null,"isSoundDetectionEnabled":null,)"
       R"("isSoundDetectionNotificationEnabled":null,"isWorkflowExecutionEnabled":null,<M>)"
       R"("motionDetectionSensitivity":null,"name":"Main","password":null,)"
       R"("soundDetectionSensitivity":null,"sourceToken":"src","username":null})"},
      {"a channel of a device whose ID is not a UUID", Wire(ChannelToDto(orphan)),
       R"({<ZCD>"deviceId":null,"isDeviceRecordingEnabled":null,)"
       R"("isEventAnalysisNotificationEnabled":null,"isMotionDetectionEnabled":null,)"
       R"("isMotionDetectionNotificationEnabled":null,"isSoundDetectionEnabled":null,)"
       R"("isSoundDetectionNotificationEnabled":null,"isWorkflowExecutionEnabled":null,<ZM>)"
       R"("motionDetectionSensitivity":null,"name":"","password":null,)"
       R"("soundDetectionSensitivity":null,"sourceToken":null,"username":null})"},
      {"a profile", Wire(ProfileToDto(profile)),
       R"({"channelId":"<B>",<CD>"externalUrl":null,"height":1080,<ID><M>"name":"HD",)"
       R"("snapshotUrl":"http://h/snap.jpg","token":"t1","transport":"tcp","url":"rtsp://h/1",)"
       R"("width":1920})"},
      {"a profile without size", Wire(ProfileToDto(bare_profile)),
       R"({"channelId":null,<ZCD>"externalUrl":null,"height":null,<ZM>"name":"",)"
       R"("snapshotUrl":null,"token":null,"transport":"","url":"","width":null})"},
      {"a layout, not a demo", Wire(LayoutToDto(layout)),
       R"({"channelIds":null,"channelOrder":"a,b","color":null,<CD>"icon":null,<ID>)"
       R"("isDemo":false,<M>"name":"All","role":"owner"})"},
      {"a hub", Wire(HubToDto(hub)),
       R"({"color":null,<CD>"deviceIds":null,"hubChannelOrder":"x","icon":null,<ID><M>)"
       R"("name":"Home","role":"owner"})"},
      {"a hub channel with a workflow", Wire(HubChannelToDto(hub_channel)),
       R"({"allowRemoteAccess":true,"channelId":"<B>",<CD>"externalWorkflowIds":["<B>"],)"
       R"("hubId":"<B>",<ID>"isDeviceRecordingEnabled":false,)"
       R"("isEventAnalysisNotificationEnabled":false,"isMotionDetectionEnabled":true,)"
       R"("isMotionDetectionNotificationEnabled":true,"isSoundDetectionEnabled":null,)"
       R"("isSoundDetectionNotificationEnabled":null,<M>"motionDetectionSensitivity":null,)"
       R"("name":"Door","soundDetectionSensitivity":null})"},
      {"a hub channel whose IDs and workflow are not UUIDs", Wire(HubChannelToDto(loose)),
       R"({"allowRemoteAccess":true,<ZCD>"isDeviceRecordingEnabled":true,)"
       R"("isEventAnalysisNotificationEnabled":false,"isMotionDetectionEnabled":true,)"
       R"("isMotionDetectionNotificationEnabled":false,"isSoundDetectionEnabled":null,)"
       R"("isSoundDetectionNotificationEnabled":null,<ZM>"motionDetectionSensitivity":null,)"
       R"("name":"","soundDetectionSensitivity":null})"},
      {"a hub profile", Wire(HubProfileToDto(hub_profile)),
       R"({<CD>"height":null,"hlsUrl":null,"hubChannelId":"<B>",<ID><M>"name":"HD",)"
       R"("profileId":"<B>","rtspUrl":"rtsps://cloud/1","snapshotUrl":null,"webRtcUrl":null,)"
       R"("width":null})"},
      {"a hub profile whose IDs are not UUIDs", Wire(HubProfileToDto(bare_hub_profile)),
       R"({<ZCD>"height":null,"hlsUrl":null,<ZM>"name":"","rtspUrl":null,"snapshotUrl":null,)"
       R"("webRtcUrl":null,"width":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, Expand(c.want));
  }
}

TEST(SyncMappingTest, AnUnsetModificationTimeGoesOutAsTheCreationTime) {
  models::Hub hub;
  hub.CreatedAt = Timestamp::FromUnixMillis(kCreated);
  auto dto = HubToDto(hub);
  EXPECT_EQ(dto.CreatedAt, kCreated);
  EXPECT_EQ(dto.ModifiedAt, kCreated);
  hub.ModifiedAt = Timestamp::FromUnixMillis(kModified);
  EXPECT_EQ(HubToDto(hub).ModifiedAt, kModified);
  // Any of the usual UUID spellings is sent in the canonical form.
  for (std::string id : {std::string("{0F8FAD5B-D9CB-469F-A165-70867728950E}"),
                         std::string("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"),
                         std::string("0f8fad5bd9cb469fa16570867728950e")}) {
    hub.ID = id;
    EXPECT_EQ(UUIDToString(HubToDto(hub).Id), kA) << id;
  }
}

TEST(SyncMappingTest, RecordsComeBackFromTheirWireForm) {
  // Every carried field survives the way out and back; what is not carried comes back zero.
  models::Device device = WithHead(models::Device{});
  device.Name = "n";
  device.URL = "u";
  device.Port = 8554;
  device.Password = "pw";
  device.IsDemo = true;
  device.Channels.emplace_back();
  models::Device device_back = DeviceDtoToModel(DeviceToDto(device));
  EXPECT_EQ(models::ToJSON(device_back), models::ToJSON(device));
  EXPECT_TRUE(device_back.Channels.empty());
  EXPECT_TRUE(device_back.UpdatedAt.IsZero());
  EXPECT_EQ(device_back.ModifiedAt.UnixMillis(), kModified);

  models::HubChannel hub_channel = WithHead(models::HubChannel{});
  hub_channel.HubID = kB;
  hub_channel.ExternalWorkflowId = kB;
  hub_channel.IsMotionDetectionEnabled = false;
  EXPECT_EQ(models::ToJSON(HubChannelDtoToModel(HubChannelToDto(hub_channel))),
            models::ToJSON(hub_channel));

  models::Profile profile = WithHead(models::Profile{});
  profile.Width = 640;
  EXPECT_EQ(models::ToJSON(ProfileDtoToModel(ProfileToDto(profile))), models::ToJSON(profile));

  // The zero creation time comes back as the zero time.
  models::Layout layout;
  layout.IsDemo = true;
  layout.Role = "viewer";
  models::Layout layout_back = LayoutDtoToModel(LayoutToDto(layout));
  EXPECT_TRUE(layout_back.CreatedAt.IsZero());
  EXPECT_TRUE(layout_back.IsDemo);
  EXPECT_EQ(layout_back.Role, "viewer");
}

TEST(SyncMappingTest, AbsentAndNullKeysReadAsZeroOrUnset) {
  struct Case {
    std::string name, json;
  };
  const Case cases[] = {{"absent", "{}"},
                        {"null", R"({"id":null,"createdAt":null,"modifiedAt":null,"deleted":null,)"
                                 R"("name":null,"port":null,"password":null,"isDemo":null,)"
                                 R"("allowRemoteAccess":null,"isDeviceRecordingEnabled":null,)"
                                 R"("isMotionDetectionEnabled":null,"externalWorkflowIds":null,)"
                                 R"("hubId":null,"channelId":null,"width":null})"},
                        {"an empty workflow list", R"({"externalWorkflowIds":[]})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = DeviceDtoToModel(Parse<core::DeviceDtoV2>(c.json));
    EXPECT_EQ(device.ID, "");
    EXPECT_TRUE(device.CreatedAt.IsZero());
    EXPECT_TRUE(device.ModifiedAt.IsZero());
    EXPECT_FALSE(device.Deleted);
    EXPECT_EQ(device.Name, "");
    EXPECT_FALSE(device.Port);
    EXPECT_FALSE(device.Password);
    EXPECT_FALSE(device.IsDemo);

    // The hub channel's flags read false, not the local defaults (true for three of them).
    auto hub_channel = HubChannelDtoToModel(Parse<core::HubChannelDtoV2>(c.json));
    EXPECT_FALSE(hub_channel.AllowRemoteAccess);
    EXPECT_FALSE(hub_channel.IsDeviceRecordingEnabled);
    EXPECT_FALSE(hub_channel.IsMotionDetectionEnabled);
    EXPECT_EQ(hub_channel.ExternalWorkflowId, "");
    EXPECT_EQ(hub_channel.HubID, "");
    EXPECT_EQ(hub_channel.ChannelID, "");

    EXPECT_FALSE(ProfileDtoToModel(Parse<core::ProfileDtoV2>(c.json)).Width);
  }

  // Of two workflows the first is kept; times read in whatever order the keys come.
  auto two = HubChannelDtoToModel(Parse<core::HubChannelDtoV2>(
      std::string(R"({"modifiedAt":5,"externalWorkflowIds":[")") + kB + R"(",")" + kA +
      R"("],"createdAt":4,"isDeviceRecordingEnabled":true,"unknown":{"x":1}})"));
  EXPECT_EQ(two.ExternalWorkflowId, kB);
  EXPECT_EQ(two.CreatedAt.UnixMillis(), 4);
  EXPECT_EQ(two.ModifiedAt.UnixMillis(), 5);
  EXPECT_TRUE(two.IsDeviceRecordingEnabled);
}

TEST(SyncMappingTest, TheRequestAlwaysCarriesEveryListAndTheTimestamp) {
  EXPECT_EQ(Wire(SyncRequestToDto({})),
            R"({"channels":[],"devices":[],"hubChannels":[],"hubProfiles":[],"hubs":[],)"
            R"("layouts":[],"profiles":[],"timestamp":0})");
  SyncRequest request;
  request.Timestamp = 42;
  for (const char* name : {"b", "a", "c"}) request.Hubs.push_back(models::Hub{.Name = name});
  auto dto = SyncRequestToDto(request);
  ASSERT_TRUE(dto.Hubs);
  ASSERT_EQ(dto.Hubs->size(), 3u);
  EXPECT_EQ((*dto.Hubs)[0].Name, "b");
  EXPECT_EQ((*dto.Hubs)[2].Name, "c");
  EXPECT_EQ(dto.Timestamp, 42);
}

TEST(SyncMappingTest, AReplyTellsAnAbsentIDListFromAnEmptyOne) {
  const std::string reply =
      std::string(R"({"deviceIds":[")") + kA + R"(",")" + kB +
      R"("],"channelIds":[],)"
      R"("profileIds":null,"devices":[{"id":")" +
      kA +
      R"(","name":"d"}],"channels":null,)"
      R"("errors":[{"errorMessage":"bad","additionalInfo":{"k":1}},{"errorCode":3}],)"
      R"("user":{"email":"a@b.c"},"resourceUsers":[{"email":"x"}],"resourceUserIds":[],)"
      R"("profilePicture":{"key":"k"},"somethingNew":true})";
  SyncResponse got = SyncDtoToResponse(Parse<core::SyncDtoV2>(reply));
  EXPECT_EQ(got.Timestamp, 0);
  EXPECT_EQ(got.DeviceIds, (std::vector<std::string>{kA, kB}));
  ASSERT_TRUE(got.ChannelIds);  // listed and empty: the account holds no channels
  EXPECT_TRUE(got.ChannelIds->empty());
  EXPECT_FALSE(got.ProfileIds);  // null: not listed
  EXPECT_FALSE(got.LayoutIds);   // absent: not listed
  EXPECT_FALSE(got.HubIds);
  EXPECT_FALSE(got.HubChannelIds);
  EXPECT_FALSE(got.HubProfileIds);
  ASSERT_EQ(got.Devices.size(), 1u);
  EXPECT_EQ(got.Devices[0].ID, kA);
  EXPECT_EQ(got.Devices[0].Name, "d");
  EXPECT_TRUE(got.Channels.empty());
  EXPECT_TRUE(got.Hubs.empty());
  ASSERT_EQ(got.Errors.size(), 2u);
  EXPECT_EQ(got.Errors[0],
            (SyncError{.Code = 0, .Message = "bad", .AdditionalInfo = runtime::Object{{"k", 1}}}));
  EXPECT_EQ(got.Errors[1], (SyncError{.Code = 3}));

  SyncResponse bare = SyncDtoToResponse(Parse<core::SyncDtoV2>(R"({"timestamp":1700})"));
  EXPECT_EQ(bare.Timestamp, 1700);
  EXPECT_TRUE(bare.Errors.empty());
  EXPECT_FALSE(bare.DeviceIds);
}

TEST(SyncMappingTest, ASyncErrorReadsAsOneLine) {
  struct Case {
    std::string message;
    int32_t code;
    std::optional<runtime::Object> info;
    std::string want;
  };
  const Case cases[] = {
      {"bad", 7, runtime::Object{{"b", 2}, {"a", "x"}}, "bad (code 7): a=x, b=2"},
      {"", 7, std::nullopt, "unknown error (code 7)"},
      {"", 0, runtime::Object::object(), "unknown error (code 0)"},
      {"m", 1, runtime::Object{{"f", 2.0}, {"g", 2.5}, {"t", true}, {"n", nullptr}},
       "m (code 1): f=2, g=2.5, n=null, t=true"},
      {"m", 1, runtime::Object{{"list", {1, "a"}}, {"obj", {{"x", 1}}}},
       R"(m (code 1): list=[1,"a"], obj={"x":1})"},
      // Details may echo the record sent; its secrets do not reach the log.
      {"rejected", 400,
       runtime::Object{{"Password", "cam-secret"},
                       {"url", "rtsp://admin:cam-secret@10.0.0.5/s"},
                       {"record", {{"password", "cam-secret"}, {"name", "Front"}}},
                       {"token", ""}},
       R"(rejected (code 400): Password=REDACTED, record={"name":"Front","password":"REDACTED"}, )"
       R"(token=, url=rtsp://admin:REDACTED@10.0.0.5/s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SyncError err{.Code = c.code, .Message = c.message, .AdditionalInfo = c.info};
    EXPECT_EQ(err.String(), c.want);
  }
}

}  // namespace
}  // namespace tamblo::clients
