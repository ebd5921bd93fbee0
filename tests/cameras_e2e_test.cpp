// Managing cameras as a user does: the real daemon, driven by the real `tamblo` command line and
// by plain HTTP, each with the exit codes and replies the user sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hub_processes.h"
#include "platform/httpclient/client.h"
#include "store_rows.h"

namespace tamblo {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "s3cret-Pa55";

class CamerasE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(hub_.StartCloud(), nullptr);
    auto child = hub_.StartDaemon();
    ASSERT_TRUE(child) << child.error();
    daemon_.emplace(std::move(*child));
    port_ = hub_.WaitForPort();
    ASSERT_NE(port_, 0) << "the daemon recorded no port";
    token_ = hub_.SignIn();
  }

  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_); }

  // Runs `tamblo args...` with the test's token.
  platform::process::Output Tamblo(std::vector<std::string> args) {
    return hub_.Tamblo(std::move(args), {{"TAMBLO_TOKEN", token_}});
  }

  platform::http::Response Call(const std::string& method, const std::string& path,
                                const std::string& body = "") {
    return e2e::CallAPI(port_, method, path, token_, body);
  }

  // The column of the row id of table as the daemon stored it.
  std::string Stored(const std::string& table, const std::string& column, const std::string& id) {
    auto rows = e2e::StoreRows(hub_.DataDir() + "/default.db",
                               "SELECT " + column + " FROM " + table + " WHERE id = '" + id + "'");
    EXPECT_EQ(rows.size(), 1u) << table << " " << id;
    return rows.empty() ? "" : rows[0];
  }

  e2e::HubProcesses hub_{"cameras_e2e"};
  std::string token_;
  std::optional<platform::process::Child> daemon_;
  int port_ = 0;
};

TEST_F(CamerasE2ETest, CommandLineManagesACameraFromHubCreateToStop) {
  const std::string url =
      std::string("rtsp://admin:") + kPassword + "@" + hub_.ClosedAddress() + "/front";

  auto out = Tamblo({"cameras", "add", "stream", "--name", "Front Door", "--url", url});
  EXPECT_EQ(out.status.code, 6) << out.err;  // no hub yet
  EXPECT_NE(out.err.find("tamblo hub create --name"), std::string::npos) << out.err;

  out = Tamblo({"hub", "create", "--name", "Home Hub"});
  ASSERT_EQ(out.status.code, 0) << out.err;

  out = Tamblo({"cameras", "add", "stream", "--name", "Front Door", "--url", url});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out.find(kPassword), std::string::npos) << out.out;

  out = Tamblo({"cameras", "list"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_NE(out.out.find("Front Door"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find(kPassword), std::string::npos) << out.out;

  out = Tamblo({"cameras", "list", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out.find(kPassword), std::string::npos) << out.out;
  auto listed = nlohmann::json::parse(out.out, nullptr, false);
  ASSERT_FALSE(listed.is_discarded()) << out.out;
  ASSERT_TRUE(listed.dump().find("Front Door") != std::string::npos) << out.out;

  out = Tamblo({"cameras", "update", "Front Door", "--name", "Front Gate"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  out = Tamblo({"cameras", "get", "Front Gate", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out.find(kPassword), std::string::npos) << out.out;

  out = Tamblo({"cameras", "get", "No Such Camera"});
  EXPECT_EQ(out.status.code, 5) << out.err;

  out = Tamblo({"cameras", "delete", "Front Gate", "--yes"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  out = Tamblo({"cameras", "list", "--json"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out.find("Front Gate"), std::string::npos) << out.out;

  out = Tamblo({"status"});
  EXPECT_EQ(out.status.code, 0) << out.err;

  out = Tamblo({"stop", "--wait"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  auto status = daemon_->WaitFor(15s);
  ASSERT_TRUE(status && status->has_value()) << "the daemon did not exit";
  EXPECT_EQ((*status)->code, 0);
  daemon_.reset();

  out = Tamblo({"status"});
  EXPECT_EQ(out.status.code, 3) << out.err;
}

TEST_F(CamerasE2ETest, TheAPIManagesACameraWithoutEverShowingItsPassword) {
  const std::string url =
      std::string("rtsp://admin:") + kPassword + "@" + hub_.ClosedAddress() + "/back";
  auto hub = Call("POST", "/api/v1/hubs", R"({"name":"Home Hub"})");
  ASSERT_LT(hub.status, 300) << hub.body;

  auto bad = Call("POST", "/api/v1/devices", "{not json");
  EXPECT_EQ(bad.status, 400) << bad.body;
  auto invalid =
      Call("POST", "/api/v1/devices", R"({"name":"X","deviceType":"stream","url":"not a url"})");
  EXPECT_EQ(invalid.status, 400) << invalid.body;

  nlohmann::json add = {{"name", "Back Door"}, {"deviceType", "stream"}, {"url", url}};
  auto added = Call("POST", "/api/v1/devices", add.dump());
  ASSERT_LT(added.status, 300) << added.body;
  EXPECT_EQ(added.body.find(kPassword), std::string::npos) << added.body;

  auto list = Call("GET", "/api/v1/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("Back Door"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find(kPassword), std::string::npos) << list.body;

  // Unknown IDs are the client's mistake, not a fault of the hub.
  const std::string unknown = "/api/v1/devices/00000000-0000-0000-0000-000000000000";
  auto missing = Call("GET", unknown);
  EXPECT_EQ(missing.status, 404) << missing.body;
  auto gone = Call("DELETE", unknown);
  EXPECT_EQ(gone.status, 404) << gone.body;
  auto channel = Call("GET", "/api/v1/channels/00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(channel.status, 404) << channel.body;
  auto profile = Call("GET", "/api/v1/profiles/00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(profile.status, 404) << profile.body;
}

// The dashboard and the command line send a camera's address back as they were shown it, with
// the password as "xxxxx": whatever else changed, the stored password of that user stays, a
// typed one replaces it, and the placeholder with another user name is refused.
TEST_F(CamerasE2ETest, EditingAShownAddressKeepsTheCameraPassword) {
  ASSERT_EQ(Tamblo({"hub", "create", "--name", "Home Hub"}).status.code, 0);
  const std::string url = std::string("rtsp://admin:") + kPassword + "@127.0.0.1:8554/cam";
  auto added =
      Call("POST", "/api/v1/devices",
           nlohmann::json{{"name", "Porch"}, {"deviceType", "stream"}, {"url", url}}.dump());
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string device = nlohmann::json::parse(added.body).get<std::string>();
  auto profiles = nlohmann::json::parse(Call("GET", "/api/v1/profiles").body, nullptr, false);
  ASSERT_TRUE(profiles.is_array() && profiles.size() == 1u) << profiles;
  const std::string profile = profiles[0]["id"];
  ASSERT_EQ(profiles[0]["url"], "rtsp://admin:xxxxx@127.0.0.1:8554/cam");

  struct Case {
    std::string name;
    std::string sent;
    std::string want;  // what is stored afterwards; empty: refused, the address stays as it was
  };
  const std::string pw = kPassword;
  const std::vector<Case> cases = {
      {"path", "rtsp://admin:xxxxx@127.0.0.1:8554/cam2",
       "rtsp://admin:" + pw + "@127.0.0.1:8554/cam2"},
      {"host and port", "rtsp://admin:xxxxx@localhost:9554/cam2",
       "rtsp://admin:" + pw + "@localhost:9554/cam2"},
      {"other user", "rtsp://viewer:xxxxx@localhost:9554/cam2", ""},
      {"new password", "rtsp://admin:n3w-Pa55@127.0.0.1:8554/cam",
       "rtsp://admin:n3w-Pa55@127.0.0.1:8554/cam"},
  };

  // The profile through the API, as the dashboard's editor sends it: the whole record as read.
  std::string before = Stored("profiles", "url", profile);
  ASSERT_EQ(before, url);
  for (const Case& c : cases) {
    SCOPED_TRACE("API profile: " + c.name);
    auto shown = nlohmann::json::parse(Call("GET", "/api/v1/profiles/" + profile).body);
    shown["url"] = c.sent;
    auto put = Call("PUT", "/api/v1/profiles/" + profile, shown.dump());
    if (c.want.empty()) {
      EXPECT_EQ(put.status, 400) << put.body;
      EXPECT_NE(put.body.find("xxxxx"), std::string::npos) << put.body;
      EXPECT_EQ(Stored("profiles", "url", profile), before);
      continue;
    }
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.body.find(pw), std::string::npos) << put.body;
    EXPECT_EQ(put.body.find("n3w-Pa55"), std::string::npos) << put.body;
    EXPECT_EQ(Stored("profiles", "url", profile), c.want);
    before = c.want;
  }

  // The same table through `tamblo cameras profiles update --url`, from the original address.
  ASSERT_EQ(Call("PUT", "/api/v1/profiles/" + profile,
                 nlohmann::json{
                     {"id", profile}, {"name", "Profile 1"}, {"url", url}, {"transport", "udp"}}
                     .dump())
                .status,
            200);
  before = url;
  for (const Case& c : cases) {
    SCOPED_TRACE("CLI profile: " + c.name);
    auto out = Tamblo({"cameras", "profiles", "update", profile, "--url", c.sent});
    if (c.want.empty()) {
      EXPECT_EQ(out.status.code, 6) << out.out << out.err;
      EXPECT_NE(out.err.find("API error 400"), std::string::npos) << out.err;
      EXPECT_EQ(Stored("profiles", "url", profile), before);
      continue;
    }
    EXPECT_EQ(out.status.code, 0) << out.out << out.err;
    EXPECT_EQ(out.out.find(pw), std::string::npos) << out.out;
    EXPECT_EQ(Stored("profiles", "url", profile), c.want);
    before = c.want;
  }

  // The camera's own address through `tamblo cameras update --url`.
  before = Stored("devices", "url", device);
  ASSERT_EQ(before, url);
  for (const Case& c : cases) {
    SCOPED_TRACE("CLI camera: " + c.name);
    auto out = Tamblo({"cameras", "update", device, "--url", c.sent});
    if (c.want.empty()) {
      EXPECT_EQ(out.status.code, 6) << out.out << out.err;
      EXPECT_EQ(Stored("devices", "url", device), before);
      continue;
    }
    EXPECT_EQ(out.status.code, 0) << out.out << out.err;
    EXPECT_EQ(Stored("devices", "url", device), c.want);
    before = c.want;
  }
}

TEST_F(CamerasE2ETest, TheAPIKeepsAGivenUUIDAndRefusesAnyOtherGivenID) {
  auto hub = Call("POST", "/api/v1/hubs", R"({"name":"Home Hub"})");
  ASSERT_LT(hub.status, 300) << hub.body;

  const std::string uuid = "0b6e3f6c-1d2a-4c8e-9f00-5a1b2c3d4e5f";
  struct Case {
    std::string id;
    int status;
  };
  const std::vector<Case> cases = {
      {"victim?x", 400}, {"../x", 400}, {uuid + "0", 400}, {uuid, 201}, {"", 201},
  };
  std::vector<std::string> created;
  for (const Case& c : cases) {
    nlohmann::json add = {{"id", c.id},
                          {"name", "Cam " + c.id},
                          {"deviceType", "stream"},
                          {"url", "rtsp://" + hub_.ClosedAddress() + "/x"}};
    auto resp = Call("POST", "/api/v1/devices", add.dump());
    ASSERT_EQ(resp.status, c.status) << c.id << ": " << resp.body;
    auto body = nlohmann::json::parse(resp.body);
    if (c.status == 400) {
      EXPECT_EQ(body, nlohmann::json({{"message", "invalid id"}, {"status", "error"}})) << c.id;
      continue;
    }
    ASSERT_TRUE(body.is_string()) << resp.body;
    if (!c.id.empty()) {
      EXPECT_EQ(body.get<std::string>(), c.id);
    }
    created.push_back(body.get<std::string>());
  }

  auto list = Call("GET", "/api/v1/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> listed;
  for (const auto& device : nlohmann::json::parse(list.body)) {
    listed.push_back(device.at("id").get<std::string>());
  }
  std::sort(created.begin(), created.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, created);
}

}  // namespace
}  // namespace tamblo
