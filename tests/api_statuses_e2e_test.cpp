// The statuses of the local API for what a client gets wrong and for what the cloud does: the
// real daemon, signed in to the cloud stand-in, is sent every route of its own API document with
// unknown and malformed IDs and with bodies of the wrong shape, and answers none of them with a
// 5xx; with the cloud failing or gone, the routes that need it answer 502, 503 or 504 with the
// cause's class, and `tamblo sync now` says what failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "hub_processes.h"
#include "platform/http/test_clients.h"

namespace tamblo {
namespace {

using ::testing::HasSubstr;

constexpr char kUnknownID[] = "00000000-0000-4000-8000-00000000dead";

// Routes the sweep leaves alone: they end the daemon or the test's token, reach the update
// server (which this test does not run) or install software, or upload the logs.
bool Skipped(const std::string& path) {
  static const std::set<std::string> kPaths = {
      "/api/v1/system/shutdown",       "/api/v1/auth/cli-token",
      "/api/v1/config/check-update",   "/api/v1/config/download-update",
      "/api/v1/config/install-update", "/api/v1/support/logs"};
  return kPaths.contains(path);
}

class APIStatusesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = hub_.StartSignedInWithHub(daemon_, token_);
    ASSERT_NE(port_, 0);
    cloud_ = hub_.cloud();
  }
  void TearDown() override { e2e::HubProcesses::StopDaemon(daemon_); }

  platform::http::Response Call(const std::string& method, const std::string& path,
                                const std::string& body = "") {
    return e2e::CallAPI(port_, method, path, token_, body);
  }

  // Every operation of the daemon's API document: (method, path with "{param}" segments).
  std::vector<std::pair<std::string, std::string>> Operations() {
    auto doc = Call("GET", "/swagger/doc.json");
    EXPECT_EQ(doc.status, 200);
    auto parsed = nlohmann::json::parse(doc.body, nullptr, false);
    std::vector<std::pair<std::string, std::string>> out;
    if (!parsed.is_object()) return out;
    const std::string base = parsed.value("basePath", "");
    for (const auto& [path, item] : parsed["paths"].items()) {
      for (const auto& [method, op] : item.items()) {
        std::string upper = method;
        for (char& c : upper) c = static_cast<char>(std::toupper(c));
        out.emplace_back(upper, (base == "/" ? "" : base) + path);
      }
    }
    return out;
  }

  // Sends every operation of the API document (but the skipped ones) with each kind of wrong
  // input: unknown and malformed IDs in the path, and bodies of the wrong shape. Returns the
  // requests answered with no reply or with a status that fault says is one, and counts the
  // requests in sent.
  std::vector<std::string> Sweep(const std::function<bool(int)>& fault, int& sent) {
    const auto operations = Operations();
    EXPECT_GT(operations.size(), 50u);
    const std::string nested = std::string(5000, '[') + std::string(5000, ']');
    const std::vector<std::string> ids = {kUnknownID, "not-a-uuid", "%00", "x%E2%80%AEy"};
    const std::vector<std::string> bodies = {
        "null", "{}", "[]", R"("text")", "7", nested, R"({"id":null})", R"({"id":""})",
        R"({"id":7,"name":[],"url":{},"port":"80"})", R"({"name":)" + nested + "}",
        R"({"id":")" + std::string(kUnknownID) + R"(","name":"x"})"};
    const std::regex param(R"(\{[^}]+\})");
    std::vector<std::string> faults;
    for (const auto& [method, templ] : operations) {
      if (Skipped(templ)) continue;
      const bool has_params = std::regex_search(templ, param);
      for (const std::string& id : has_params ? ids : std::vector<std::string>{""}) {
        const std::string path = std::regex_replace(templ, param, id);
        std::vector<std::string> tried = {""};
        if (method != "GET" && method != "DELETE" && method != "HEAD") tried = bodies;
        for (const std::string& body : tried) {
          auto reply = Call(method, path, body);
          ++sent;
          if (reply.status == 0 || fault(reply.status)) {
            faults.push_back(method + " " + path + " " + body.substr(0, 60) + " -> " +
                             std::to_string(reply.status) + " " + reply.body.substr(0, 200));
          }
        }
      }
    }
    return faults;
  }

  e2e::HubProcesses hub_{"api_statuses_e2e"};
  std::optional<platform::process::Child> daemon_;
  std::string token_;
  int port_ = 0;
  testing::peers::CloudStandIn* cloud_ = nullptr;
};

// Each route with each kind of wrong input: no reply is a 5xx, with the cloud there (answering
// 404 for what it does not have) and with the cloud gone, when the routes that need it answer
// 502, 503 or 504 and nothing else answers 500.
TEST_F(APIStatusesE2ETest, ClientFaultsAreNeverAnsweredWithA5xx) {
  // A real camera, so that the IDs the store knows are there as well.
  auto added = Call("POST", "/api/v1/devices",
                    R"({"name":"Porch","url":"rtsp://127.0.0.1:9/live","deviceType":"stream"})");
  ASSERT_EQ(added.status, 201) << added.body;

  int sent = 0;
  EXPECT_THAT(Sweep([](int status) { return status >= 500; }, sent), ::testing::IsEmpty());
  EXPECT_GT(sent, 300);

  ASSERT_NE(cloud_, nullptr);
  cloud_->Stop();
  auto not_the_cloud = [](int status) {
    return status >= 500 && status != 502 && status != 503 && status != 504;
  };
  EXPECT_THAT(Sweep(not_the_cloud, sent), ::testing::IsEmpty());
  // The daemon still serves.
  EXPECT_EQ(Call("GET", "/api/v1/health").status, 200);
}

// What the store would keep from a request is bounded: names, hosts and URLs that are too long,
// carry control or reordering characters or do not parse, and ports out of range, are refused
// with 400 naming the field, and nothing of them is stored or listed.
TEST_F(APIStatusesE2ETest, InputOutOfItsBoundsIsRefusedAndNotStored) {
  const std::string mb(1 << 20, 'a');
  auto stream = [](const std::string& name, const std::string& url) {
    return nlohmann::json{{"name", name}, {"url", url}, {"deviceType", "stream"}}.dump();
  };
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  const std::vector<Case> refused = {
      {"1 MB name", stream(mb, "rtsp://127.0.0.1:9/live"),
       "Invalid add request: name: longer than 256 bytes"},
      {"1 MB URL", stream("Porch", "rtsp://127.0.0.1:9/" + mb),
       "Invalid add request: url: longer than 2048 bytes"},
      {"NUL in the name", stream(std::string("Por\0ch", 6), "rtsp://127.0.0.1:9/live"),
       "Invalid add request: name: contains the control character U+0000"},
      {"right-to-left override", stream("Porch\u202Egpj", "rtsp://127.0.0.1:9/live"),
       "Invalid add request: name: contains the control character U+202E"},
      {"space in the URL", stream("Porch", "rtsp://127.0.0.1:9/live stream"),
       "Invalid add request: url: contains a space"},
      {"port 99999",
       nlohmann::json{{"name", "Porch"},
                      {"url", "rtsp://127.0.0.1:9/live"},
                      {"deviceType", "stream"},
                      {"port", 99999}}
           .dump(),
       "Invalid add request: port: must be between 1 and 65535"},
      {"ONVIF host with a NUL",
       nlohmann::json{{"name", "Door"}, {"host", std::string("127.0.0.1\0", 10)},
                      {"deviceType", "onvif"}}
           .dump(),
       "hostname: contains the control character U+0000"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto reply = Call("POST", "/api/v1/devices", c.body);
    EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 200);
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_EQ(body.value("message", ""), c.message);
  }
  auto listed = hub_.TambloWithToken({"cameras", "list", "--json"}, token_);
  EXPECT_EQ(listed.status.code, 0) << listed.err;
  EXPECT_LT(listed.out.size(), 4096u) << listed.out.substr(0, 400);

  // A name in any script passes, and an update out of bounds leaves it as it was.
  auto added = Call("POST", "/api/v1/devices", stream("Caméra 入口 📷", "rtsp://127.0.0.1:9/live"));
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = nlohmann::json::parse(added.body).get<std::string>();
  auto updated = Call("PUT", "/api/v1/devices/" + id, stream(mb, "rtsp://127.0.0.1:9/live"));
  EXPECT_EQ(updated.status, 400);
  EXPECT_EQ(nlohmann::json::parse(updated.body, nullptr, false).value("message", ""),
            "Invalid update request: name: longer than 256 bytes");
  auto read = nlohmann::json::parse(Call("GET", "/api/v1/devices/" + id).body, nullptr, false);
  EXPECT_EQ(read.value("name", ""), "Caméra 入口 📷");

  // The user's profile likewise.
  for (const auto& [field, value] :
       std::vector<std::pair<std::string, std::string>>{{"name", mb},
                                                        {"city", "Ber\x1b[2Jlin"},
                                                        {"address", mb}}) {
    SCOPED_TRACE(field);
    auto reply = Call("PUT", "/api/v1/users/profile", nlohmann::json{{field, value}}.dump());
    EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 200);
    EXPECT_THAT(nlohmann::json::parse(reply.body, nullptr, false).value("message", ""),
                ::testing::StartsWith("Invalid update request: " + field + ": "));
  }
  auto profile = Call("PUT", "/api/v1/users/profile",
                      R"({"name":"Ada Lovelace","city":"London","address":"12 St James's Sq\nSW1"})");
  EXPECT_EQ(profile.status, 200) << profile.body;
}

// The path of a PUT names the record it writes: a body naming another record is refused and
// neither record changes; a body without an ID writes the path's record.
TEST_F(APIStatusesE2ETest, APutNamesItsRecordByItsPath) {
  std::vector<std::string> ids;
  for (const char* name : {"Front", "Back"}) {
    auto added = Call("POST", "/api/v1/devices",
                      nlohmann::json{{"name", name},
                                     {"url", "rtsp://127.0.0.1:9/live"},
                                     {"deviceType", "stream"}}
                          .dump());
    ASSERT_EQ(added.status, 201) << added.body;
    ids.push_back(nlohmann::json::parse(added.body).get<std::string>());
  }
  auto name_of = [&](const std::string& id) {
    return nlohmann::json::parse(Call("GET", "/api/v1/devices/" + id).body, nullptr, false)
        .value("name", "");
  };
  auto moved = Call("PUT", "/api/v1/devices/" + ids[0],
                    nlohmann::json{{"id", ids[1]},
                                   {"name", "Renamed"},
                                   {"url", "rtsp://127.0.0.1:9/live"},
                                   {"deviceType", "stream"}}
                        .dump());
  EXPECT_EQ(moved.status, 400) << moved.body;
  EXPECT_EQ(name_of(ids[0]), "Front");
  EXPECT_EQ(name_of(ids[1]), "Back");

  auto renamed = Call("PUT", "/api/v1/devices/" + ids[1],
                      R"({"name":"Garden","url":"rtsp://127.0.0.1:9/live","deviceType":"stream"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(name_of(ids[1]), "Garden");

  // The same for a channel, whose update stores every field it is sent.
  auto device = nlohmann::json::parse(Call("GET", "/api/v1/devices/" + ids[0]).body);
  auto other = nlohmann::json::parse(Call("GET", "/api/v1/devices/" + ids[1]).body);
  ASSERT_FALSE(device["channels"].empty());
  ASSERT_FALSE(other["channels"].empty());
  nlohmann::json channel = device["channels"][0];
  const std::string channel_id = channel["id"];
  channel["id"] = other["channels"][0]["id"];
  auto refused = Call("PUT", "/api/v1/channels/" + channel_id, channel.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  auto null_body = Call("PUT", "/api/v1/channels/" + channel_id, "null");
  EXPECT_EQ(null_body.status, 400) << null_body.body;
  auto stored = nlohmann::json::parse(Call("GET", "/api/v1/channels/" + channel_id).body);
  EXPECT_EQ(stored.value("deviceId", ""), ids[0]);
}

// An upload whose chunk alone is larger than the analyse route takes is refused with 413 as soon
// as the chunk's size is read, not after reading it.
TEST_F(APIStatusesE2ETest, AnUploadOverTheLimitIsRefusedWith413) {
  platform::http::testing::RawConnection conn(static_cast<uint16_t>(port_));
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send(std::string("POST /api/v1/workflows/") + kUnknownID +
                        "/analyze HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        token_ +
                        "\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n20000001\r\n--B\r\n"));
  auto reply = conn.Read(false, std::chrono::seconds(60));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 413) << reply->body;
}

// What the cloud did is answered as its class, never as 500, and `tamblo sync now` says it.
TEST_F(APIStatusesE2ETest, CloudFaultsAreAnsweredWithTheirClass) {
  ASSERT_NE(cloud_, nullptr);
  struct Phase {
    std::string name;
    std::vector<testing::peers::ScriptedReply> script;
    bool stop_cloud;
    int status;
    std::string code;
    std::string cause;
  };
  auto failing = [](int status, std::string body) {
    return std::vector<testing::peers::ScriptedReply>{
        {.api = "core",
         .method = "POST",
         .path = "/api/v2/sync",
         .status = status,
         .body = body,
         .times = std::nullopt},
        {.api = "platform",
         .method = "GET",
         .path = "/v1/api/configurations",
         .status = status,
         .body = body,
         .times = std::nullopt},
    };
  };
  const std::vector<Phase> phases = {
      {"the cloud fails", failing(500, "boom"), false, 502, "cloud_error",
       "the cloud answered with status 500"},
      {"the cloud is unavailable", failing(503, "<html>down</html>"), false, 503,
       "cloud_unavailable", "the cloud is unavailable"},
      {"the cloud is gone", {}, true, 503, "cloud_unreachable", "the cloud could not be reached"},
  };
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    if (p.stop_cloud) {
      cloud_->Stop();
    } else {
      ASSERT_TRUE(cloud_->ClearScript());
      ASSERT_TRUE(cloud_->Script(p.script));
    }
    for (const std::string path : {"/api/v1/configurations"}) {
      auto reply = Call("GET", path);
      EXPECT_EQ(reply.status, p.status) << path << ": " << reply.body;
      auto body = nlohmann::json::parse(reply.body, nullptr, false);
      EXPECT_EQ(body.value("code", ""), p.code) << reply.body;
      EXPECT_THAT(body.value("message", ""), HasSubstr(p.cause)) << reply.body;
    }
    auto sync = Call("POST", "/api/v1/sync");
    EXPECT_EQ(sync.status, p.status) << sync.body;

    auto out = hub_.TambloWithToken({"sync", "now"}, token_);
    EXPECT_NE(out.status.code, 0);
    EXPECT_THAT(out.err, HasSubstr("API error " + std::to_string(p.status) +
                                   ": Failed to start synchronization: " + p.cause))
        << out.out << out.err;
  }
}

}  // namespace
}  // namespace tamblo
