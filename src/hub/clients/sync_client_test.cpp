// The sync client against the cloud stand-in over HTTPS: the request it sends, the replies it
// accepts, and the error of each way a call can fail.
#include "hub/clients/sync_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "hub/clients/middleware/logging_doer.h"
#include "hub/clients/runtime/operations_testing.h"
#include "platform/httpclient/client.h"
#include "testing/log_capture.h"

namespace tamblo::clients {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kA[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kPath[] = "/api/v2/sync";

class SyncClientTest : public runtime::testing::StandInTest {
 protected:
  SyncClientTest() : StandInTest("core") {}

  void SetUp() override {
    StandInTest::SetUp();
    client_ = Over(Sender());
  }

  // A sync client over a core client at the stand-in that sends through sender.
  std::shared_ptr<SyncClient> Over(std::shared_ptr<runtime::HttpRequestDoer> sender,
                                   std::string url = "") {
    auto core = core_api::NewClientWithResponses(url.empty() ? cloud_->core_url() : url,
                                                 {runtime::WithHTTPClient(std::move(sender))});
    EXPECT_TRUE(core) << core.error();
    return core ? NewSyncClient(*core) : nullptr;
  }

  // A device whose camera credentials go to the cloud.
  static models::Device Camera() {
    models::Device d;
    d.ID = kA;
    d.Name = "Front";
    d.URL = "rtsp://admin:cam-Secret1@10.0.0.5:554/s";
    d.Username = "admin";
    d.Password = "cam-Secret2";
    return d;
  }

  static SyncRequest WithCamera() { return {{.Devices = {Camera()}}}; }

  std::shared_ptr<SyncClient> client_;
};

TEST_F(SyncClientTest, SendsTheRecordsAndReadsTheReply) {
  Answer("POST", kPath, 200,
         std::string(R"({"timestamp":1700,"deviceIds":[")") + kA +
             R"("],"hubIds":[],"devices":[{"id":")" + kA +
             R"(","name":"Back"}],)"
             R"("errors":[{"errorCode":7,"errorMessage":"bad"}]})");
  auto got = client_->Sync(ctx_, {{.Devices = {Camera()}}, 1600});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Timestamp, 1700);
  EXPECT_EQ(got->DeviceIds, std::vector<std::string>{kA});
  EXPECT_EQ(got->HubIds, std::vector<std::string>{});
  EXPECT_FALSE(got->ChannelIds);
  ASSERT_EQ(got->Devices.size(), 1u);
  EXPECT_EQ(got->Devices[0].Name, "Back");
  ASSERT_EQ(got->Errors.size(), 1u);
  EXPECT_EQ(got->Errors[0].String(), "bad (code 7)");

  auto req = Received();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, kPath);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // The cloud keeps the camera's credentials; they travel in the record.
  EXPECT_EQ(req.body,
            std::string(R"({"channels":[],"devices":[{"color":null,"createdAt":-62135596800000,)"
                        R"("deleted":false,"deviceType":"","externalUrl":null,"firmware":null,)"
                        R"("hardwareId":null,"host":null,"hubId":null,"icon":null,"id":")") +
                kA +
                R"(","macAddress":null,"manufacturer":null,"model":null,)"
                R"("modifiedAt":-62135596800000,"name":"Front","password":"cam-Secret2",)"
                R"("path":null,"port":null,"role":null,"scheme":null,"serialNumber":null,)"
                R"("url":"rtsp://admin:cam-Secret1@10.0.0.5:554/s","urn":null,)"
                R"("username":"admin"}],"hubChannels":[],"hubProfiles":[],"hubs":[],)"
                R"("layouts":[],"profiles":[],"timestamp":1600})");

  // An empty request still sends every list.
  Answer("POST", kPath, 200, "{}");
  ASSERT_TRUE(client_->Sync(ctx_, {}));
  EXPECT_EQ(Received().body,
            R"({"channels":[],"devices":[],"hubChannels":[],"hubProfiles":[],"hubs":[],)"
            R"("layouts":[],"profiles":[],"timestamp":0})");
}

TEST_F(SyncClientTest, EachFailedReplyIsOneError) {
  struct Case {
    std::string name;
    int status;
    std::string type, body, error;
  };
  const Case cases[] = {
      {"a refusal in JSON", 400, "application/json", R"({"errorMessage":"no"})",
       R"(sync failed with status 400: {"errorMessage":"no"})"},
      {"a failure in plain text", 500, "text/plain", "down\n",
       "sync failed with status 500: down\n"},
      {"an accepted status that is not 200", 204, "", "", "sync failed with status 204: "},
      {"a 200 not marked as JSON", 200, "text/plain", R"({"timestamp":1})",
       "sync response missing body"},
      {"a 200 whose JSON is malformed", 200, "application/json", R"({"timestamp":)",
       "sync request failed: "},
      {"a 200 whose JSON is not a sync reply", 200, "application/json",
       R"({"deviceIds":["not-a-uuid"]})", "sync request failed: "},
      // A refusal that echoes the record keeps the camera credentials out of the error text,
      // which the caller logs.
      {"a refusal echoing the record", 422, "application/json",
       R"({"device":{"password":"cam-Secret2","url":"rtsp://admin:cam-Secret1@10.0.0.5/s"}})",
       R"(sync failed with status 422: {"device":{"password":"REDACTED",)"
       R"("url":"rtsp://admin:REDACTED@10.0.0.5/s"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("POST", kPath, c.status, c.body, c.type);
    auto got = client_->Sync(ctx_, WithCamera());
    ASSERT_FALSE(got);
    if (c.error.ends_with(": ") && c.status == 200) {
      EXPECT_THAT(got.error().message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_THAT(got.error().message(), Not(HasSubstr("Secret")));
  }
}

TEST_F(SyncClientTest, ACallThatCannotBeMadeIsARequestErrorThatKeepsItsCause) {
  // A cloud that does not answer in time.
  ASSERT_TRUE(cloud_->Script({.api = "core",
                              .method = "POST",
                              .path = kPath,
                              .status = 200,
                              .delay = std::chrono::seconds(20),
                              .times = std::nullopt}));
  auto [short_ctx, cancel] = ctx_.WithTimeout(std::chrono::milliseconds(300));
  auto late = client_->Sync(short_ctx, {});
  cancel();
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), StartsWith("sync request failed: "));
  EXPECT_TRUE(errors::Is(late.error(), errors::DeadlineExceeded)) << late.error();
  auto bounded = Over(runtime::NewHTTPSender(
      {.ca_file = cloud_->ca_file(), .timeout = std::chrono::milliseconds(300)}));
  auto timed_out = bounded->Sync(ctx_, {});
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(errors::Is(timed_out.error(), platform::http::ErrTimeout)) << timed_out.error();
  ASSERT_TRUE(cloud_->ClearScript());

  // The sender's refusal (as the refreshing sender refuses a token it cannot renew).
  static const Error kRefused = errors::New("unauthorized");
  class Refusing : public runtime::HttpRequestDoer {
   public:
    Result<runtime::HttpResponse> Do(const runtime::Request&) override {
      ++calls;
      return errors::Wrap(kRefused, "refresh refused");
    }
    std::atomic<int> calls = 0;
  };
  auto refusing = std::make_shared<Refusing>();
  auto refused = Over(refusing)->Sync(ctx_, {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("sync request failed: "));
  EXPECT_TRUE(errors::Is(refused.error(), kRefused));
  EXPECT_EQ(refusing->calls, 1);

  // Certificates are checked: the stand-in's is not trusted without its CA.
  auto untrusting = Over(runtime::NewHTTPSender({}))->Sync(ctx_, WithCamera());
  ASSERT_FALSE(untrusting);
  EXPECT_THAT(untrusting.error().message(), HasSubstr("certificate"));

  // Nothing is sent to a cloud address without TLS: the records hold camera credentials.
  auto plain = Over(refusing, "http://127.0.0.1:1")->Sync(ctx_, WithCamera());
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().message(), StartsWith("sync request failed: "));
  EXPECT_THAT(plain.error().message(), HasSubstr("https"));
  EXPECT_EQ(refusing->calls, 1);
}

TEST_F(SyncClientTest, CameraCredentialsNeverReachTheLog) {
  // The stack of the application: the logging sender logs both bodies whole at debug level.
  auto logged = Over(middleware::NewLoggingHTTPDoer({.ca_file = cloud_->ca_file()}));
  const std::string echo =
      std::string(R"({"devices":[{"id":")") + kA +
      R"(","password":"cam-Secret2","url":"rtsp://admin:cam-Secret1@10.0.0.5:554/s"}],)"
      R"("errors":[{"errorMessage":"rejected","additionalInfo":{"password":"cam-Secret2"}}]})";
  ::tamblo::testing::LogCapture log;
  Answer("POST", kPath, 200, echo);
  auto got = logged->Sync(ctx_, WithCamera());
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->Devices.size(), 1u);
  EXPECT_EQ(got->Devices[0].Password, "cam-Secret2");  // the caller gets the record whole
  ASSERT_EQ(got->Errors.size(), 1u);
  EXPECT_THAT(got->Errors[0].String(), Not(HasSubstr("Secret")));
  Answer("POST", kPath, 400, echo);
  auto refused = logged->Sync(ctx_, WithCamera());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("Secret")));

  EXPECT_TRUE(log.HasSubstring("http_request", "Request body: ")) << log.Dump();
  EXPECT_THAT(log.Dump(), Not(HasSubstr("Secret")));
}

// The client and the stand-in's own sync route agree on the wire: what the hub sends is what
// the cloud keeps, and a change made on the cloud side comes back as a record or, once deleted,
// as its absence from the ID list.
TEST_F(SyncClientTest, FollowsTheAccountTheStandInKeeps) {
  auto account = cloud_->AddAccount({.email = "sync-client@example.com"});
  ASSERT_TRUE(account) << account.error();
  auto signed_in = platform::http::NewClient()->Do(
      Context(),
      {.method = "POST",
       .url = cloud_->core_url() + "/api/auth/signin",
       .headers = {{"Content-Type", "application/json"}},
       .body = nlohmann::json{{"email", account->email}, {"password", account->password}}.dump(),
       .timeout = std::chrono::seconds(20),
       .ca_file = cloud_->ca_file()});
  ASSERT_TRUE(signed_in) << signed_in.error();
  const std::string token = nlohmann::json::parse(signed_in->body).value("accessToken", "");
  ASSERT_FALSE(token.empty()) << signed_in->body;
  auto core = core_api::NewClientWithResponses(
      cloud_->core_url(),
      {runtime::WithHTTPClient(Sender()),
       runtime::WithRequestEditorFn([token](const Context&, runtime::Request& req) -> Status {
         req.SetHeader("Authorization", "Bearer " + token);
         return OkStatus();
       })});
  ASSERT_TRUE(core) << core.error();
  auto client = NewSyncClient(*core);

  auto first = client->Sync(ctx_, WithCamera());
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(first->Errors, ::testing::IsEmpty());
  EXPECT_EQ(first->DeviceIds, std::vector<std::string>{kA});
  EXPECT_EQ(first->LayoutIds, std::vector<std::string>{});
  auto kept = cloud_->Records(account->email, "devices");
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 1u);
  auto device = nlohmann::json::parse((*kept)[0].json);
  EXPECT_EQ(device.value("password", ""), "cam-Secret2");
  EXPECT_EQ(device.value("name", ""), "Front");

  constexpr char kLayout[] = "3d6f0a4e-8c55-4a57-bb1c-2f1f3b7e9a42";
  ASSERT_TRUE(cloud_->PutRecord(account->email, "layouts",
                                nlohmann::json{{"id", kLayout}, {"name", "All"}}.dump()));
  ASSERT_TRUE(cloud_->DeleteRecord(account->email, "devices", kA));
  auto second = client->Sync(ctx_, {{}, first->Timestamp});
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->Layouts.size(), 1u);
  EXPECT_EQ(second->Layouts[0].ID, kLayout);
  EXPECT_EQ(second->Layouts[0].Name, "All");
  EXPECT_EQ(second->DeviceIds, std::vector<std::string>{});
  EXPECT_GT(second->Timestamp, first->Timestamp);
}

}  // namespace
}  // namespace tamblo::clients
