#include "hub/api/devices_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hub/api/controller_test_util.h"
#include "testing/log_capture.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;
using api_testing::Reply;

constexpr char kSecret[] = "s3cr3t-pw";

models::Device StoredDevice(std::string id, std::string type) {
  models::Device d;
  d.ID = std::move(id);
  d.Name = "Door";
  d.URL = std::string("rtsp://admin:") + kSecret + "@10.0.0.5/live";
  d.DeviceType = std::move(type);
  d.Username = "admin";
  d.Password = kSecret;
  return d;
}

class DevicesControllerTest : public ::testing::Test {
 protected:
  DevicesControllerTest() {
    hubs_->current.emplace();
    hubs_->current->ID = "hub-1";
    onvif_->camera = StoredDevice("", "onvif");
    onvif_->camera.Host = "10.0.0.9";
    models::Channel ch;
    ch.Name = "Camera 1";
    onvif_->camera.Channels = {ch};
  }

  DevicesController Controller(bool with_onvif = true, bool with_discovery = true) {
    return DevicesController(devices_, hubs_, with_onvif ? onvif_ : nullptr,
                             with_discovery ? discovery_ : nullptr);
  }

  using Op = void (DevicesController::*)(http::ServerRequest&, http::ServerResponse&) const;

  // The route pattern of op.
  static std::string Pattern(Op op) {
    if (op == &DevicesController::HandleAssignDeviceToHub) return "/api/v1/devices/:id/assign";
    if (op == &DevicesController::HandleAddNewDevice) return "/api/v1/devices/onvif/add";
    if (op == &DevicesController::HandleGetDevices || op == &DevicesController::HandleAddDevice) {
      return "/api/v1/devices";
    }
    return "/api/v1/devices/:id";
  }

  Reply Call(Op op, const std::string& method, const std::string& target,
             const std::string& body = "", bool with_onvif = true, bool with_discovery = true) {
    auto c = std::make_shared<DevicesController>(Controller(with_onvif, with_discovery));
    return api_testing::Run([c, op](auto& req, auto& resp) { ((*c).*op)(req, resp); }, method,
                            Pattern(op), target, body);
  }

  std::shared_ptr<api_testing::FakeDeviceService> devices_ =
      std::make_shared<api_testing::FakeDeviceService>();
  std::shared_ptr<api_testing::FakeHubService> hubs_ =
      std::make_shared<api_testing::FakeHubService>();
  std::shared_ptr<api_testing::FakeOnvifService> onvif_ =
      std::make_shared<api_testing::FakeOnvifService>();
  std::shared_ptr<api_testing::FakeDiscovery> discovery_ =
      std::make_shared<api_testing::FakeDiscovery>();
};

std::string Message(const std::string& message, const std::string& code = "") {
  std::string out = R"({"message":)" + json::Marshal(message) + R"(,"status":"error")";
  if (!code.empty()) out += R"(,"code":")" + code + "\"";
  return out + "}";
}

TEST_F(DevicesControllerTest, AddDeviceRefusals) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"malformed", "{", 400, Message("Invalid add request")},
      {"empty body", "", 400, Message("Invalid add request")},
      {"quoted port", R"({"deviceType":"stream","port":"554"})", 400,
       Message("Invalid add request")},
      {"no name", R"({"deviceType":"stream","url":"rtsp://h/x"})", 400,
       Message("name is required")},
      {"no url", R"({"deviceType":"stream","name":"n"})", 400, Message("url is required")},
      {"no scheme", R"({"deviceType":"stream","name":"n","url":"10.0.0.5/live"})", 400,
       Message("invalid url")},
      {"no host", R"({"deviceType":"stream","name":"n","url":"rtsp:///live"})", 400,
       Message("invalid url")},
      {"opaque", R"({"deviceType":"stream","name":"n","url":"rtsp:live"})", 400,
       Message("invalid url")},
      {"bad escape", R"({"deviceType":"stream","name":"n","url":"rtsp://h/%zz"})", 400,
       Message("invalid url")},
      {"http", R"({"deviceType":"stream","name":"n","url":"http://h/live"})", 400,
       Message("invalid url")},
      {"file", R"({"deviceType":"stream","name":"n","url":"file:///x.mp4"})", 400,
       Message("invalid url")},
      {"capital S", R"({"deviceType":"Stream","name":"n","url":"rtsp://h/x"})", 400,
       Message("unsupported deviceType")},
      {"no type", R"({"name":"n","url":"rtsp://h/x"})", 400, Message("unsupported deviceType")},
      {"mobile camera", R"({"deviceType":"mobileCamera","name":"n","url":"rtsp://h/x"})", 400,
       Message("unsupported deviceType")},
      {"onvif without a host", R"({"deviceType":"onvif","name":"n","url":"/x"})", 400,
       Message("hostname is required for onvif devices")},
  };
  for (const Case& c : cases) {
    Reply r = Call(&DevicesController::HandleAddDevice, "POST", "/api/v1/devices", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8") << c.name;
  }
  EXPECT_TRUE(devices_->created.empty());
  EXPECT_TRUE(onvif_->asked.empty());
}

TEST_F(DevicesControllerTest, AddDeviceNeedsAHubWhateverTheType) {
  hubs_->current.reset();
  for (const char* body : {R"({"deviceType":"stream"})", R"({"deviceType":"onvif"})",
                           R"({"deviceType":"Stream"})", "{}"}) {
    Reply r = Call(&DevicesController::HandleAddDevice, "POST", "/api/v1/devices", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, Message("No hub configured", "hub_required")) << body;
  }
  hubs_->fail = errors::New("disk I/O error");
  Reply r = Call(&DevicesController::HandleAddDevice, "POST", "/api/v1/devices", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Message("Failed to assign device to hub"));
  EXPECT_TRUE(devices_->created.empty());
}

TEST_F(DevicesControllerTest, StreamDeviceIsStoredWithOneChannelAndProfile) {
  Reply r = Call(&DevicesController::HandleAddDevice, "POST", "/api/v1/devices",
                 R"({"deviceType":"stream","name":"Door","url":"rtsp://u:p@10.0.0.5:554/live",)"
                 R"("id":"chosen-id","username":"u","password":"p","color":"red",)"
                 R"("channels":[{"name":"A"},{"name":"B"}]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, R"("new-device-1")");
  ASSERT_EQ(devices_->created.size(), 1u);
  const models::Device& d = devices_->created[0];
  EXPECT_EQ(devices_->created_on_hub[0], "hub-1");
  EXPECT_EQ(d.ID, "chosen-id");
  EXPECT_EQ(d.DeviceType, "stream");
  EXPECT_EQ(d.Password, "p");
  EXPECT_EQ(d.Color, "red");
  ASSERT_EQ(d.Channels.size(), 1u);
  EXPECT_EQ(d.Channels[0].Name, "Channel 1");
  ASSERT_EQ(d.Channels[0].Profiles.size(), 1u);
  EXPECT_EQ(d.Channels[0].Profiles[0].Name, "Profile 1");
  EXPECT_EQ(d.Channels[0].Profiles[0].URL, "rtsp://u:p@10.0.0.5:554/live");
  EXPECT_EQ(d.Channels[0].Profiles[0].Transport, "udp");

  devices_->fail_create = errors::New("UNIQUE constraint failed");
  r = Call(&DevicesController::HandleAddDevice, "POST", "/api/v1/devices",
           R"({"deviceType":"stream","name":"Door","url":"rtsp://10.0.0.5/live"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Message("Failed to create device and assign to hub"));
}

TEST_F(DevicesControllerTest, AGivenIDTheServiceRefusesIsTheClientsMistake) {
  devices_->fail_create = errors::Errorf("{}: {}", services::ErrInvalidRecordID, "\"victim?x\"");
  Reply r = Call(&DevicesController::HandleAddDevice, "POST", "/api/v1/devices",
                 R"({"id":"victim?x","deviceType":"stream","name":"Door",)"
                 R"("url":"rtsp://10.0.0.5/live"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body, Message("invalid id"));
}

TEST_F(DevicesControllerTest, OnvifCameraIsReadBeforeItIsStored) {
  struct Case {
    std::string name;
    std::optional<Error> camera_error;
    int status;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"refused credentials, wrapped",
       errors::Errorf("reading device information: {}", ErrInvalidUsernameOrPassword), 400,
       Message("Device authentication failed", "device_auth_required")},
      {"refused by the ONVIF service", services::ErrInvalidCredentials, 400,
       Message("Device authentication failed", "device_auth_required")},
      {"unreachable",
       errors::New("camera is not available at 10.0.0.9:80 or it does not support ONVIF services"),
       400,
       Message("Could not connect to device: camera is not available at 10.0.0.9:80 or it does "
               "not support ONVIF services")},
      {"readable", std::nullopt, 201, R"("new-device-1")"},
  };
  for (const Case& c : cases) {
    onvif_->fail = c.camera_error;
    Reply r = Call(&DevicesController::HandleAddDevice, "POST", "/api/v1/devices",
                   R"({"deviceType":"onvif","name":"Gate","host":"10.0.0.9","port":80,)"
                   R"("username":"admin","password":"pw","color":"blue"})");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  ASSERT_FALSE(onvif_->asked.empty());
  EXPECT_EQ(onvif_->asked.back().Hostname, "10.0.0.9");
  EXPECT_EQ(onvif_->asked.back().Port, "80");
  EXPECT_EQ(onvif_->asked.back().Password, "pw");
  // The stored record is the camera's, not the request's.
  ASSERT_EQ(devices_->created.size(), 1u);
  EXPECT_EQ(devices_->created[0].Name, "Door");
  EXPECT_FALSE(devices_->created[0].Color.has_value());
}

TEST_F(DevicesControllerTest, WithoutAnOnvifReaderOnvifRequestsAnswerAsAFault) {
  testing::LogCapture logs;
  Reply add = Call(&DevicesController::HandleAddDevice, "POST", "/api/v1/devices",
                   R"({"deviceType":"onvif","host":"10.0.0.9"})", /*with_onvif=*/false);
  Reply add_new = Call(&DevicesController::HandleAddNewDevice, "POST", "/api/v1/devices/onvif/add",
                       R"({"hostname":"10.0.0.9","port":"80"})", /*with_onvif=*/false);
  for (const Reply& r : {add, add_new}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Internal server error"})");
  }
  EXPECT_TRUE(logs.Has("onvif_controller", "ONVIF service is not initialized."));
  // Stream cameras do not need it.
  Reply stream = Call(&DevicesController::HandleAddDevice, "POST", "/api/v1/devices",
                      R"({"deviceType":"stream","name":"n","url":"rtsp://h/x"})",
                      /*with_onvif=*/false);
  EXPECT_EQ(stream.status, 201);
}

TEST_F(DevicesControllerTest, AddNewDeviceContactsTheCameraBeforeTheHub) {
  Reply bad = Call(&DevicesController::HandleAddNewDevice, "POST", "/api/v1/devices/onvif/add",
                   R"({"hostname":"h","port":80})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            Message("Invalid add new ONVIF device request: json: cannot unmarshal number into "
                    "field OnvifDeviceDTO.port of type string"));

  hubs_->current.reset();
  onvif_->fail = ErrInvalidUsernameOrPassword;
  Reply r = Call(&DevicesController::HandleAddNewDevice, "POST", "/api/v1/devices/onvif/add",
                 R"({"hostname":"h","port":"80","password":"wrong"})");
  EXPECT_EQ(r.body, Message("Device authentication failed", "device_auth_required"));

  onvif_->fail.reset();
  r = Call(&DevicesController::HandleAddNewDevice, "POST", "/api/v1/devices/onvif/add",
           R"({"hostname":"h","port":"80"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Message("No hub configured", "hub_required"));

  hubs_->current.emplace();
  hubs_->current->ID = "hub-1";
  r = Call(&DevicesController::HandleAddNewDevice, "POST", "/api/v1/devices/onvif/add",
           R"({"hostname":"h","port":"80"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"("new-device-1")");
  EXPECT_EQ(onvif_->asked.back().Hostname, "h");
}

TEST_F(DevicesControllerTest, RepliesNeverCarryTheCameraPassword) {
  devices_->devices = {StoredDevice("d1", "stream")};
  devices_->devices[0].Channels.emplace_back();
  devices_->devices[0].Channels[0].Profiles.emplace_back();
  devices_->devices[0].Channels[0].Profiles[0].URL = devices_->devices[0].URL;
  devices_->devices[0].Channels[0].Profiles[0].SnapshotURL =
      std::string("http://admin:") + kSecret + "@10.0.0.5/snap";
  for (const Reply& r : {Call(&DevicesController::HandleGetDevices, "GET", "/api/v1/devices"),
                         Call(&DevicesController::HandleGetDevice, "GET", "/api/v1/devices/d1")}) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("\"password\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("rtsp://admin:xxxxx@10.0.0.5/live"), std::string::npos) << r.body;
  }
}

TEST_F(DevicesControllerTest, OnlineStatusOfOnvifDevicesFromTheLatestScan) {
  models::Device stream = StoredDevice("stream", "stream");
  stream.Host = "10.0.0.1";
  models::Device no_host = StoredDevice("no-host", "onvif");
  models::Device seen = StoredDevice("seen", "onvif");
  seen.Host = "10.0.0.2";
  seen.URN = "urn:uuid:1";
  models::Device unseen = StoredDevice("unseen", "onvif");
  unseen.Host = "10.0.0.3";
  unseen.MAC = "aa:bb";
  devices_->devices = {stream, no_host, seen, unseen};
  discovery_->online_hosts = {"10.0.0.1", "10.0.0.2"};

  Reply r = Call(&DevicesController::HandleGetDevices, "GET", "/api/v1/devices");
  ASSERT_EQ(r.status, 200);
  json::Value list = json::Value::parse(r.body);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["isOnline"], false);  // a stream device is never checked
  EXPECT_EQ(list[1]["isOnline"], false);  // no stored host
  EXPECT_EQ(list[2]["isOnline"], true);
  EXPECT_EQ(list[3]["isOnline"], false);
  EXPECT_EQ(discovery_->asked,
            (std::vector<std::string>{"10.0.0.2|urn:uuid:1|-", "10.0.0.3|-|aa:bb"}));

  r = Call(&DevicesController::HandleGetDevice, "GET", "/api/v1/devices/seen", "",
           /*with_onvif=*/true, /*with_discovery=*/false);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Value::parse(r.body)["isOnline"], false);
}

TEST_F(DevicesControllerTest, UpdateNamesTheDeviceByThePath) {
  devices_->devices = {StoredDevice("d1", "stream"), StoredDevice("d2", "stream")};
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string updated = R"({"message":"Device updated successfully","status":"success"})";
  const std::string mismatch =
      Message("Invalid update request: id in body does not match the path");
  std::vector<Case> cases = {
      {"malformed", "d1", "[", 400, Message("Invalid update request")},
      {"nothing to name it", "d1", R"({"host":"h","deviceType":"stream"})", 400,
       Message("invalid device payload")},
      {"another device's id", "d1", R"({"id":"d2","name":"Renamed","url":"rtsp://h/x"})", 400,
       mismatch},
      {"an id the path does not name", "nope", R"({"id":"d1","name":"x"})", 400, mismatch},
      {"unknown path", "nope", R"({"id":"nope","name":"x"})", 404,
       Message("Failed to update device")},
      {"the path's id in the body", "d2", R"({"id":"d2","name":"Renamed","url":"rtsp://h/x"})",
       200, updated},
      {"no id in the body", "d1", R"({"name":"First","url":"rtsp://h/1"})", 200, updated},
  };
  for (const Case& c : cases) {
    Reply r = Call(&DevicesController::HandleUpdateDevice, "PUT", "/api/v1/devices/" + c.path,
                   c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  ASSERT_EQ(devices_->updated.size(), 2u);
  EXPECT_EQ(devices_->updated[0].ID, "d2");
  EXPECT_EQ(devices_->updated[0].Name, "Renamed");
  EXPECT_EQ(devices_->updated[1].ID, "d1");
  EXPECT_EQ(devices_->updated[1].Name, "First");
}

TEST_F(DevicesControllerTest, UpdateKeepsAPasswordTheReplyRedacted) {
  devices_->devices = {StoredDevice("d1", "stream")};
  Reply shown = Call(&DevicesController::HandleGetDevice, "GET", "/api/v1/devices/d1");
  json::Value body = json::Value::parse(shown.body);
  body["name"] = "Renamed";
  Reply r = Call(&DevicesController::HandleUpdateDevice, "PUT", "/api/v1/devices/d1",
                 json::Marshal(body));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(devices_->updated.size(), 1u);
  EXPECT_EQ(devices_->updated[0].URL, devices_->devices[0].URL);
  EXPECT_EQ(devices_->updated[0].Name, "Renamed");
  EXPECT_FALSE(devices_->updated[0].Password.has_value());  // the service keeps the stored one

  // A read failure stops the update: nothing is written with the placeholder in it.
  body["id"] = "gone";
  r = Call(&DevicesController::HandleUpdateDevice, "PUT", "/api/v1/devices/gone",
           json::Marshal(body));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, Message("Failed to update device"));
  EXPECT_EQ(devices_->updated.size(), 1u);
}

// The camera's address edited as it was shown: the placeholder keeps the stored password of the
// same user at any new host or path; with another user name it is refused and nothing written.
TEST_F(DevicesControllerTest, AnEditedAddressKeepsTheStoredPasswordOfItsUser) {
  devices_->devices = {StoredDevice("d1", "stream")};
  const std::string stored = devices_->devices[0].URL;  // rtsp://admin:<secret>@10.0.0.5/live
  struct Case {
    std::string name, url;
    std::string want;  // empty: refused with 400
  };
  const std::vector<Case> cases = {
      {"path", "rtsp://admin:xxxxx@10.0.0.5/live2",
       std::string("rtsp://admin:") + kSecret + "@10.0.0.5/live2"},
      {"host and port", "rtsp://admin:xxxxx@10.0.0.6:8554/live",
       std::string("rtsp://admin:") + kSecret + "@10.0.0.6:8554/live"},
      {"new password", "rtsp://admin:other@10.0.0.5/live2", "rtsp://admin:other@10.0.0.5/live2"},
      {"other user", "rtsp://root:xxxxx@10.0.0.5/live", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devices_->updated.clear();
    json::Value body = {{"id", "d1"}, {"name", "Door"}, {"url", c.url}, {"deviceType", "stream"}};
    Reply r = Call(&DevicesController::HandleUpdateDevice, "PUT", "/api/v1/devices/d1",
                   json::Marshal(body));
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(r.body.find(R"(\"xxxxx\")"), std::string::npos) << r.body;
      EXPECT_TRUE(devices_->updated.empty());
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(devices_->updated.size(), 1u);
    EXPECT_EQ(devices_->updated[0].URL, c.want);
  }
  EXPECT_EQ(devices_->devices[0].URL, stored);
}

TEST_F(DevicesControllerTest, ReadDeleteAndAssign) {
  devices_->devices = {StoredDevice("d1", "stream")};
  struct Case {
    std::string name;
    void (DevicesController::*op)(http::ServerRequest&, http::ServerResponse&) const;
    std::string method, target;
    int status;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"read unknown", &DevicesController::HandleGetDevice, "GET", "/api/v1/devices/nope", 404,
       Message("Failed to get device")},
      {"delete unknown", &DevicesController::HandleDeleteDevice, "DELETE", "/api/v1/devices/nope",
       404, Message("Failed to delete device")},
      {"assign unknown", &DevicesController::HandleAssignDeviceToHub, "PUT",
       "/api/v1/devices/nope/assign", 404, Message("Device not found")},
      {"assign", &DevicesController::HandleAssignDeviceToHub, "PUT", "/api/v1/devices/d1/assign",
       200, R"({"message":"Device added to hub successfully","status":"success"})"},
      {"delete", &DevicesController::HandleDeleteDevice, "DELETE", "/api/v1/devices/d1", 200,
       R"({"message":"Device deleted successfully","status":"success"})"},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.op, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  EXPECT_EQ(hubs_->added, (std::vector<std::pair<std::string, std::string>>{{"hub-1", "d1"}}));
  EXPECT_EQ(devices_->deleted, std::vector<std::string>{"d1"});

  // Once on the hub, a second assign changes nothing.
  hubs_->current->Devices = {devices_->devices[0]};
  Reply again =
      Call(&DevicesController::HandleAssignDeviceToHub, "PUT", "/api/v1/devices/d1/assign");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(hubs_->added.size(), 1u);

  hubs_->fail = errors::New("disk I/O error");
  Reply failed =
      Call(&DevicesController::HandleAssignDeviceToHub, "PUT", "/api/v1/devices/d1/assign");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, Message("Failed to assign device to hub"));
  hubs_->fail.reset();

  hubs_->current.reset();
  Reply r = Call(&DevicesController::HandleAssignDeviceToHub, "PUT", "/api/v1/devices/d1/assign");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, Message("Hub not found"));
}

}  // namespace
}  // namespace tamblo::api
