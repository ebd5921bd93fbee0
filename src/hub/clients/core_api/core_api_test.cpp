// The core API client against the cloud stand-in over real HTTPS: every operation once, the
// exact bytes of the requests the hub sends, the decoding of replies, and what the callers of
// the nine operations the hub uses rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "hub/clients/core_api/core_api.gen.h"
#include "hub/clients/core_api/core_api_operations.gen.inc"
#include "hub/clients/runtime/operations_testing.h"
#include "testing/peers/cloud.h"

namespace tamblo::clients::core_api {
namespace {

using ::tamblo::testing::peers::CloudStandIn;
using ::tamblo::testing::peers::RecordedRequest;
using ::tamblo::testing::peers::ScriptedReply;
using ::testing::HasSubstr;
using ::testing::Not;

// The scripted paths and the expected bodies paste this text in as it stands, so a replacement has
// to be in the form the encoder writes: lower case, with hyphens.
constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The status of a call, its reply dropped.
template <class T>
Status Done(const Result<T>& result) {
  // Only transport, encoding and decoding failures end up here. A reply with an error status still
  // counts as success, since the status code is dropped with the rest of the reply. Dropping the
  // type lets calls with different reply types share one std::function<Status()> in the table of
  // request bodies.
  if (!result) return result.error();
  return {};
}

// The parse result is unwrapped without a check, so pass nothing but well-formed UUID text.
runtime::UUID ID(std::string_view text = kID) { return runtime::UUID::Parse(text).value(); }

class CoreAPITest : public runtime::testing::StandInTest {
 protected:
  // The same name selects this API elsewhere in the file, in Requests("core") and in the api field
  // of a ScriptedReply.
  CoreAPITest() : StandInTest("core") {}

  void SetUp() override {
    // The base goes first because the client below is built from its cloud_ and Sender().
    StandInTest::SetUp();
    auto api = NewClientWithResponses(cloud_->core_url(), {runtime::WithHTTPClient(Sender())});
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use
    // api_ without checking it.
    ASSERT_TRUE(api) << api.error();
    api_ = *api;
  }

  std::shared_ptr<ClientWithResponses> api_;
};

TEST_F(CoreAPITest, EveryOperationReachesTheServerAsDescribedAndDecodesItsReplies) {
  auto cases = operations_table::All(*api_, ctx_);
  // The run below covers just what the table holds, so an operation missing from the table would
  // go unnoticed without these two totals. Both numbers have to move when operations or body forms
  // are added or removed.
  EXPECT_EQ(cases.size(), 88u);
  // One per method of ClientInterface: the plain form, and the WithBody and
  // WithApplicationWildcardPlusJSONBody forms of each operation with a body.
  EXPECT_EQ(runtime::testing::CountForms(cases), 184u);
  // The totals above are EXPECTs, so the table still runs when they are off, and one run shows
  // both kinds of failure.
  runtime::testing::RunOperationsTable(*cloud_, cases, "core");
}

// The typed client holds any ClientInterface and calls every form through it: here one that
// answers the sync itself, with no sender behind it, and records what each form was handed.
TEST(CoreClientInterfaceTest, TheTypedClientCallsEveryFormThroughTheInterfaceItWraps) {
  // Overrides the three sync forms and nothing else, each leaving a distinct record and a distinct
  // timestamp. If the typed client sent one form through another, both the record and the decoded
  // reply would give it away.
  class Answering : public Client {
   public:
    Result<runtime::HttpResponse> PostApiV2Sync(const Context&, const SyncRequestModelV2& body,
                                                const Editors&) const override {
      // The -1 stands for a timestamp lost on the way: the test passes 7, so "plain -1" in the
      // record would mean that the field did not arrive.
      calls.push_back("plain " + std::to_string(body.Timestamp.value_or(-1)));
      return Reply(1);
    }
    Result<runtime::HttpResponse> PostApiV2SyncWithApplicationWildcardPlusJSONBody(
        const Context&, const SyncRequestModelV2& body, const Editors&) const override {
      calls.push_back("wildcard " + std::to_string(body.Timestamp.value_or(-1)));
      return Reply(2);
    }
    Result<runtime::HttpResponse> PostApiV2SyncWithBody(const Context&,
                                                        std::string_view content_type,
                                                        std::string body,
                                                        const Editors&) const override {
      // Content type and body are recorded as received, which shows that the raw form passes on
      // "text/x" and "b" without encoding them as JSON.
      calls.push_back("raw " + std::string(content_type) + " " + body);
      return Reply(3);
    }
    // Mutable because the overrides are const, as the interface demands, and still have to record.
    mutable std::vector<std::string> calls;

   private:
    // A sync reply whose timestamp tells the form that made it.
    static runtime::HttpResponse Reply(int form) {
      // Status 200 and a JSON content type are both needed for the typed client to fill JSON200.
      // Reply(2), for example, has the body {"timestamp":2}, which decodes to Timestamp 2.
      return {.status = 200,
              .reason = "OK",
              .headers = {{"Content-Type", "application/json"}},
              .body = R"({"timestamp":)" + std::to_string(form) + "}"};
    }
  };
  // The test keeps its own shared pointer so that it can read calls after handing the client over.
  auto answering = std::make_shared<Answering>();
  ClientWithResponses typed(answering);
  Context ctx;
  SyncRequestModelV2 body{.Timestamp = 7};

  auto plain = typed.PostApiV2SyncWithResponse(ctx, body);
  auto wildcard = typed.PostApiV2SyncWithApplicationWildcardPlusJSONBodyWithResponse(ctx, body);
  auto raw = typed.PostApiV2SyncWithBodyWithResponse(ctx, "text/x", "b");
  // The braced list needs a single pointer type, so this loop also compiles only while the three
  // forms return the same result type. The ASSERTs stop the test before the dereferences that
  // follow.
  for (const auto* got : {&plain, &wildcard, &raw}) {
    ASSERT_TRUE(*got) << got->error();
    ASSERT_TRUE((*got)->JSON200);
  }
  EXPECT_EQ(plain->JSON200->Timestamp, 1);
  EXPECT_EQ(wildcard->JSON200->Timestamp, 2);
  EXPECT_EQ(raw->JSON200->Timestamp, 3);

  // The typed client's raw members are the wrapped client's, also through the interface.
  const ClientInterface& seam = typed;
  // Through the interface the result is the plain HTTP reply, so the test compares body text here
  // and not a decoded member.
  auto passed = seam.PostApiV2SyncWithBody(ctx, "application/x", "{}");
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(passed->body, R"({"timestamp":3})");
  // ElementsAre fixes both number and order: each call above must reach the wrapped client exactly
  // once, with no extra form called on the way.
  EXPECT_THAT(answering->calls, ::testing::ElementsAre("plain 7", "wildcard 7", "raw text/x b",
                                                       "raw application/x {}"));
}

TEST_F(CoreAPITest, RequestBodiesKeepFieldOrderAndThePresenceRules) {
  // A call paired with the exact path and body it must produce. The body is compared as text, not
  // as parsed JSON, so a change of field order, spacing or escaping fails the case.
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string path;
    std::string body;
  };
  // The calls are stored as functions because each may run only after the loop below has cleared
  // the recorded requests and scripted its reply. They capture by reference, which holds because
  // they run before this test body returns.
  std::vector<Case> cases = {
      {"sign-in without an organization",
       [&]() -> Status {
         return Done(
             api_->PostApiAuthSigninWithResponse(ctx_, {.Email = "a@b.c", .Password = "p<w>&"}));
       },
       "/api/auth/signin",
       R"({"email":"a@b.c","organizationId":null,"password":"p\u003cw\u003e\u0026"})"},
      {"refresh with an empty refresh token",
       [&]() -> Status {
         // Unlike the organization above, a refresh token that was not set goes out as an empty
         // string, neither null nor left out.
         return Done(api_->PostApiAuthRefreshTokenWithResponse(ctx_, {.AccessToken = "old"}));
       },
       "/api/auth/refresh-token", R"({"accessToken":"old","refreshToken":""})"},
      {"installation sign-in with an ID never set",
       [&]() -> Status { return Done(api_->PostApiAuthSigninInstallationWithResponse(ctx_, {})); },
       "/api/auth/signin-installation",
       R"({"installationId":"00000000-0000-0000-0000-000000000000"})"},
      {"sync with no local changes",
       [&]() -> Status {
         // A list that is set but empty is sent as [], and a timestamp of 0 as 0. The next case
         // shows the contrast: lists that are not set go out as null. The two must stay distinct
         // on the wire, so do not drop the empty vectors here as redundant.
         SyncRequestModelV2 body{.Channels = std::vector<ChannelDtoV2>{},
                                 .Devices = std::vector<DeviceDtoV2>{},
                                 .HubChannels = std::vector<HubChannelDtoV2>{},
                                 .HubProfiles = std::vector<HubProfileDtoV2>{},
                                 .Hubs = std::vector<HubDtoV2>{},
                                 .Layouts = std::vector<LayoutDtoV2>{},
                                 .Profiles = std::vector<ProfileDtoV2>{},
                                 .Timestamp = 0};
         return Done(api_->PostApiV2SyncWithResponse(ctx_, body));
       },
       "/api/v2/sync",
       R"({"channels":[],"devices":[],"hubChannels":[],"hubProfiles":[],"hubs":[],"layouts":[],"profiles":[],"timestamp":0})"},
      {"sync with a channel without workflows and a hub channel with an empty list",
       [&]() -> Status {
         // Three kinds of absence meet here. Unset fields such as password become null, the
         // channel's unset externalWorkflowIds does not appear at all, and the hub channel's empty
         // list appears as []. The timestamp 1700000000123 is above 2147483647, the largest 32-bit
         // signed value, so it also shows that large values keep all their digits.
         SyncRequestModelV2 body;
         body.Channels = std::vector<ChannelDtoV2>{{.DeviceId = ID(), .Id = ID(), .Name = "c"}};
         body.HubChannels =
             std::vector<HubChannelDtoV2>{{.ExternalWorkflowIds = std::vector<runtime::UUID>{}}};
         body.Timestamp = 1700000000123;
         return Done(api_->PostApiV2SyncWithResponse(ctx_, body));
       },
       "/api/v2/sync",
       std::string(R"({"channels":[{"createdAt":null,"deleted":null,"deviceId":")") + kID +
           R"(","id":")" + kID +
           R"(","isDeviceRecordingEnabled":null,"isEventAnalysisNotificationEnabled":null,)"
           R"("isMotionDetectionEnabled":null,"isMotionDetectionNotificationEnabled":null,)"
           R"("isSoundDetectionEnabled":null,"isSoundDetectionNotificationEnabled":null,)"
           R"("isWorkflowExecutionEnabled":null,"modifiedAt":null,"motionDetectionSensitivity":null,)"
           R"("name":"c","password":null,"soundDetectionSensitivity":null,"sourceToken":null,)"
           R"("username":null}],"devices":null,"hubChannels":[{"allowRemoteAccess":null,)"
           R"("createdAt":null,"deleted":null,"externalWorkflowIds":[],)"
           R"("isDeviceRecordingEnabled":null,"isEventAnalysisNotificationEnabled":null,)"
           R"("isMotionDetectionEnabled":null,"isMotionDetectionNotificationEnabled":null,)"
           R"("isSoundDetectionEnabled":null,"isSoundDetectionNotificationEnabled":null,)"
           R"("modifiedAt":null,"motionDetectionSensitivity":null,"name":null,)"
           R"("soundDetectionSensitivity":null}],"hubProfiles":null,"hubs":null,"layouts":null,)"
           R"("profiles":null,"timestamp":1700000000123})"},
      {"an installation without a last-used date",
       [&]() -> Status {
         // The last-used date is left out of the body, while the other unset fields are sent as
         // null and the unset ID as the all-zero UUID.
         return Done(api_->PostApiUsersInstallationWithResponse(ctx_, {.AppVersion = "0.9.1"}));
       },
       "/api/users/installation",
       R"({"appVersion":"0.9.1","appleToken":null,"deviceModel":null,"firebaseToken":null,)"
       R"("huaweiToken":null,"installationId":"00000000-0000-0000-0000-000000000000",)"
       R"("language":null,"locale":null,"osVersion":null,"platform":null,"udId":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a request left by the previous case could be taken for the one under test.
    ASSERT_TRUE(cloud_->ClearRequests());
    // The reply is a bare 204 because the case is about the request alone. It also shows that an
    // empty body with no content type does not fail these calls.
    Answer("POST", c.path, 204, "", "");
    auto st = c.call();
    ASSERT_TRUE(st) << st.error();
    RecordedRequest req = Received();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, "");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }
}

TEST_F(CoreAPITest, RecordsWrittenAloneFollowTheSameRules) {
  // An entity record without an ID leaves "id" out; a resource user writes it as null.
  EXPECT_EQ(runtime::Encode<runtime::codec::Record<ResourceUserDTO>>({}).value(),
            R"({"email":null,"id":null,"name":null,"pictureUrl":null,"role":null})");
  std::string device = runtime::Encode<runtime::codec::Record<DeviceDtoV2>>({}).value();
  // The quotes inside the pattern tie the match to a whole field name, not to part of a longer
  // one.
  EXPECT_THAT(device, Not(HasSubstr(R"("id")")));
  EXPECT_THAT(device, Not(HasSubstr(R"("isDemo")")));
  // Matching three neighbours in one string checks their order as well as their null values.
  EXPECT_THAT(device, HasSubstr(R"("hubId":null,"icon":null,"macAddress":null)"));
  // A hub channel alone, as in a list: an absent workflow list is left out, never null.
  std::string hub_channel = runtime::Encode<runtime::codec::Record<HubChannelDtoV2>>({}).value();
  EXPECT_THAT(hub_channel, Not(HasSubstr("externalWorkflowIds")));
  HubChannelDtoV2 with_workflow{.ExternalWorkflowIds = std::vector<runtime::UUID>{ID()}};
  EXPECT_THAT(runtime::Encode<runtime::codec::Record<HubChannelDtoV2>>(with_workflow).value(),
              HasSubstr(std::string(R"("externalWorkflowIds":[")") + kID + R"("])"));
}

TEST_F(CoreAPITest, PathAndQueryParameters) {
  // The installation's ID is the last segment; no body and no Content-Type.
  Answer("POST", std::string("/api/auth/signout-installation/") + kID, 404,
         R"({"type":"about:blank","title":"Not Found","status":404,"detail":"no installation"})",
         "application/problem+json");
  // A 404 comes back as a successful result with its typed member filled. The content type
  // application/problem+json is thus decoded as JSON too.
  auto signout = api_->PostApiAuthSignoutInstallationIdWithResponse(ctx_, ID());
  ASSERT_TRUE(signout) << signout.error();
  ASSERT_TRUE(signout->JSON404);
  EXPECT_EQ(signout->JSON404->Status, 404);
  EXPECT_EQ(signout->JSON404->Detail, "no installation");
  RecordedRequest req = Received();
  EXPECT_EQ(req.body, "");
  EXPECT_FALSE(req.Header("Content-Type"));

  // The query is sorted by name whatever the field order; absent fields add nothing.
  ASSERT_TRUE(cloud_->ClearRequests());
  // The body is a JSON string, so its quotes are part of the reply. Decoding removes them, which
  // is why JSON200 is compared with the bare address.
  Answer("GET", "/api/thumbnails/upload-url", 200, R"("https://store/put?sig=1")");
  // The fields are set in the order device, hub, channel, file, but the query must read channelId,
  // deviceId, fileName, hubId. The space in "a b.jpg" is sent as a plus sign, not as %20.
  auto url = api_->GetApiThumbnailsUploadUrlWithResponse(
      ctx_, GetApiThumbnailsUploadUrlParams{
                .DeviceId = ID(), .HubId = ID(), .ChannelId = ID(), .FileName = "a b.jpg"});
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->JSON200, "https://store/put?sig=1");
  req = Received();
  EXPECT_EQ(req.query, std::string("channelId=") + kID + "&deviceId=" + kID +
                           "&fileName=a+b.jpg&hubId=" + kID);

  ASSERT_TRUE(cloud_->ClearRequests());
  Answer("GET", "/api/thumbnails/upload-url", 200, R"("u")");
  ASSERT_TRUE(api_->GetApiThumbnailsUploadUrlWithResponse(
      ctx_, GetApiThumbnailsUploadUrlParams{.FileName = "x"}));
  EXPECT_EQ(Received().query, "fileName=x");
  ASSERT_TRUE(cloud_->ClearRequests());
  Answer("GET", "/api/logs/upload-url", 200, R"("u")");
  // Here the whole parameter struct is absent, not just its fields, and the query must be empty
  // all the same.
  ASSERT_TRUE(api_->GetApiLogsUploadUrlWithResponse(ctx_, std::nullopt));
  EXPECT_EQ(Received().query, "");
}

TEST_F(CoreAPITest, SyncRepliesDecodeByStatusAndContentType) {
  // One reply holds several decoding cases: a null and a missing workflow list, the key DeviceIds
  // with a capital D, a free-form additionalInfo object, no timestamp, and an unknown nested
  // member that must be skipped without an error.
  const std::string reply = std::string(R"({"channelIds":[")") + kID + R"("],"channels":[{"id":")" +
                            kID +
                            R"(","externalWorkflowIds":null,"name":"c"},{"name":"d"}],)"
                            R"("DeviceIds":[],"errors":[{"errorCode":3,"errorMessage":"bad",)"
                            R"("additionalInfo":{"id":"x"}}],"unknown":{"nested":[1,2]}})";
  // The same bytes are sent under three content types. The decoded flag says whether JSON200 must
  // be filled, so the content type alone makes the difference.
  struct Case {
    std::string type;
    bool decoded;
  } cases[] = {{"application/json; charset=utf-8", true}, {"text/plain", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Answer("POST", "/api/v2/sync", 200, reply, c.type);
    auto got = api_->PostApiV2SyncWithResponse(ctx_, {});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->StatusCode(), 200);
    EXPECT_EQ(got->Status(), "200 OK");
    EXPECT_EQ(got->Body, reply);
    // This has to be an ASSERT, because the code below dereferences JSON200 whenever c.decoded is
    // true.
    ASSERT_EQ(bool(got->JSON200), c.decoded);
    if (!c.decoded) continue;
    const SyncDtoV2& sync = *got->JSON200;
    ASSERT_TRUE(sync.Channels);
    ASSERT_EQ(sync.Channels->size(), 2u);
    EXPECT_EQ((*sync.Channels)[0].Id, ID());
    EXPECT_FALSE((*sync.Channels)[0].ExternalWorkflowIds);  // null
    EXPECT_FALSE((*sync.Channels)[1].ExternalWorkflowIds);  // missing
    ASSERT_TRUE(sync.DeviceIds);                            // matched ignoring case
    EXPECT_TRUE(sync.DeviceIds->empty());
    EXPECT_FALSE(sync.Timestamp);
    ASSERT_TRUE(sync.Errors);
    EXPECT_EQ((*sync.Errors)[0].ErrorCode, 3);
    EXPECT_EQ((*sync.Errors)[0].ErrorMessage, "bad");
    // The object is kept as general JSON, with no fixed record behind it.
    EXPECT_EQ((*sync.Errors)[0].AdditionalInfo, runtime::JSON({{"id", "x"}}));
  }

  // A success body that does not decode fails the call.
  struct Bad {
    // The expected message is a fragment, mostly the record and field at fault. For a nested value
    // it names the inner record: an empty channel ID is reported as ChannelDtoV2.id, not under
    // SyncDtoV2. Numbers are not coerced either, so 12.5 fails as an error code and the string "1"
    // fails as a timestamp.
    std::string body;
    std::string message;
  } bad[] = {
      {"", "unexpected end of input"},
      {"{not json", "parse error"},
      {R"({"channels":[{"id":""}]})", "ChannelDtoV2.id: invalid UUID length: 0"},
      {R"({"errors":[{"errorCode":12.5}]})", "ErrorDto.errorCode: number 12.5 is not"},
      {R"({"timestamp":"1"})", "SyncDtoV2.timestamp"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    Answer("POST", "/api/v2/sync", 200, b.body);
    auto got = api_->PostApiV2SyncWithResponse(ctx_, {});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(b.message));
  }

  // A status the operation does not type is a reply, not an error.
  Answer("POST", "/api/v2/sync", 500, R"({"errorMessage":"down"})");
  // Callers therefore have to look at the status or at JSON200. A result that holds a value does
  // not mean that the sync succeeded.
  auto down = api_->PostApiV2SyncWithResponse(ctx_, {});
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(down->StatusCode(), 500);
  EXPECT_EQ(down->Body, R"({"errorMessage":"down"})");
  EXPECT_FALSE(down->JSON200);
}

TEST_F(CoreAPITest, AnErrorStatusWhoseBodyDoesNotDecodeStillReachesTheCaller) {
  // The counterpart of the undecodable 200 above, which fails the call. On an error status the
  // call succeeds, the typed member stays empty, DecodeError holds the reason and Body keeps the
  // text, so the caller never loses the 401 itself.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"errorCode":"E17"})", "ErrorDto.errorCode"},
      {R"(<html>Unauthorized</html>)", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer("POST", "/api/auth/signin", 401, c.body);
    auto got = api_->PostApiAuthSigninWithResponse(ctx_, {.Email = "a@b.c", .Password = "x"});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->StatusCode(), 401);
    EXPECT_EQ(got->Body, c.body);
    EXPECT_FALSE(got->JSON401);
    ASSERT_TRUE(got->DecodeError);
    EXPECT_THAT(got->DecodeError->message(), HasSubstr(c.error));
  }
  // A problem-details body with a plain extension member (a trace ID) likewise.
  const std::string path = std::string("/api/auth/signout-installation/") + kID;
  // The title alone would decode. It is the string in traceId that fails, and that one member
  // leaves the whole of JSON404 empty.
  Answer("POST", path, 404, R"({"title":"Not Found","traceId":"00-ab-01"})");
  auto got = api_->PostApiAuthSignoutInstallationIdWithResponse(ctx_, ID());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->StatusCode(), 404);
  EXPECT_FALSE(got->JSON404);
  ASSERT_TRUE(got->DecodeError);
  EXPECT_THAT(got->DecodeError->message(), HasSubstr("error unmarshaling field traceId"));
}

TEST_F(CoreAPITest, EmailFieldsSendTheBareAddressAndRefuseOthersBeforeSending) {
  Answer("POST", "/api/auth/send-password-reset-email", 200, "");
  auto sent =
      api_->PostApiAuthSendPasswordResetEmailWithResponse(ctx_, {.Email = "Ann <ann@example.com>"});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(Received().body, R"({"email":"ann@example.com"})");

  ASSERT_TRUE(cloud_->ClearRequests());
  auto refused = api_->PostApiAuthSendPasswordResetEmailWithResponse(ctx_, {.Email = "ann"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), runtime::ErrInvalidEmail));
  // The recorded list is fetched directly, since the point is that it is empty: the refusal must
  // come before anything is sent. The clearing above removed the request of the first, accepted
  // call.
  auto none = cloud_->Requests("core");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// What the callers of the nine operations the hub uses rely on.
TEST_F(CoreAPITest, SignInTokensAndThePasswordChange) {
  Answer("POST", "/api/auth/signin", 200,
         R"({"accessToken":"at","email":"a@b.c","refreshToken":"rt"})");
  auto ok = api_->PostApiAuthSigninWithResponse(ctx_, {.Email = "a@b.c", .Password = "p"});
  ASSERT_TRUE(ok && ok->JSON200);
  EXPECT_EQ(ok->JSON200->AccessToken, "at");
  EXPECT_EQ(ok->JSON200->RefreshToken, "rt");
  for (int status : {401, 429}) {
    Answer("POST", "/api/auth/signin", status, R"({"errorCode":7,"errorMessage":"no"})");
    auto refused = api_->PostApiAuthSigninWithResponse(ctx_, {.Email = "a@b.c", .Password = "p"});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->JSON200);
    // Each refusal status has a typed member of its own, so a caller that reads only JSON401 would
    // miss the message of a 429.
    const auto& member = status == 401 ? refused->JSON401 : refused->JSON429;
    ASSERT_TRUE(member) << status;
    EXPECT_EQ(member->ErrorMessage, "no");
  }
  Answer("POST", "/api/auth/signin", 503, "maintenance", "text/plain");
  auto other = api_->PostApiAuthSigninWithResponse(ctx_, {.Email = "a@b.c", .Password = "p"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->StatusCode(), 503);
  EXPECT_EQ(other->Body, "maintenance");

  // A refresh answered 200 keeps the token record in Body for the caller to decode.
  Answer("POST", "/api/auth/refresh-token", 200, R"({"accessToken":"new","refreshToken":"r2"})");
  auto refreshed =
      api_->PostApiAuthRefreshTokenWithResponse(ctx_, {.AccessToken = "old", .RefreshToken = "r"});
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->StatusCode(), 200);
  // The test does here what a caller must do: decode the record from the raw text, since the call
  // itself only hands over the body.
  auto tokens =
      runtime::Decode<runtime::codec::Record<TokenAuthenticationResultDto>>(refreshed->Body);
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->AccessToken, "new");
  for (int status : {400, 401, 403}) {
    Answer("POST", "/api/auth/refresh-token", status, R"({"errorMessage":"expired"})");
    auto refused = api_->PostApiAuthRefreshTokenWithResponse(ctx_, {});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->StatusCode(), status);
    // JSON400 is filled for 400 and stays empty for 401 and 403, so callers tell the refusals
    // apart by StatusCode.
    EXPECT_EQ(bool(refused->JSON400), status == 400);
  }

  // Success has no body at all here, so the status is all a caller has to go by.
  Answer("POST", "/api/auth/password/change", 200, "", "");
  auto changed = api_->PostApiAuthPasswordChangeWithResponse(
      ctx_, {.CurrentPassword = "a", .NewPassword = "b"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->StatusCode(), 200);
  Answer("POST", "/api/auth/password/change", 400, R"({"errorMessage":"weak"})");
  auto weak = api_->PostApiAuthPasswordChangeWithResponse(ctx_, {});
  ASSERT_TRUE(weak && weak->JSON400);
  EXPECT_EQ(weak->Body, R"({"errorMessage":"weak"})");
}

TEST_F(CoreAPITest, ConfigurationProfileInstallationAndUploadAddresses) {
  // The null systemPrompt must not keep the rest of the configuration from decoding.
  Answer("GET", "/api/config", 200,
         R"({"aiAnalysis":{"systemPrompt":null},"webRTC":{"iceServers":[{"urls":["turn:t:3478"],)"
         R"("username":"u","credential":"c"}]}})");
  auto config = api_->GetApiConfigWithResponse(ctx_);
  ASSERT_TRUE(config && config->JSON200);
  ASSERT_TRUE(config->JSON200->WebRTC.IceServers);
  const auto& ice = config->JSON200->WebRTC.IceServers->at(0);
  EXPECT_EQ(ice.Urls, std::vector<std::string>{"turn:t:3478"});
  EXPECT_EQ(ice.Username, "u");
  EXPECT_EQ(ice.Credential, "c");
  // A 200 that carries a web page is neither an error nor a configuration. Callers must check
  // JSON200 before using it, whatever the status says.
  Answer("GET", "/api/config", 200, "<html/>", "text/html");
  auto html = api_->GetApiConfigWithResponse(ctx_);
  ASSERT_TRUE(html);
  EXPECT_FALSE(html->JSON200);

  Answer("GET", "/api/users/profile", 200,
         std::string(R"({"id":")") + kID +
             R"(","email":"a@b.c","name":"Ann","country":"NO","city":"Oslo","address":"x",)"
             R"("phoneNumber":"1","pictureUrl":"https://p"})");
  auto profile = api_->GetApiUsersProfileWithResponse(ctx_);
  ASSERT_TRUE(profile && profile->JSON200);
  EXPECT_EQ(profile->JSON200->Name, "Ann");
  EXPECT_EQ(profile->JSON200->City, "Oslo");

  // "x" is not a valid UUID, yet the call succeeds and Body holds the text as sent.
  Answer("POST", "/api/users/installation", 200, R"({"installationId":"x"})");
  auto installation = api_->PostApiUsersInstallationWithResponse(ctx_, {.InstallationId = ID()});
  ASSERT_TRUE(installation);
  EXPECT_EQ(installation->StatusCode(), 200);
  EXPECT_EQ(installation->Body, R"({"installationId":"x"})");

  // The log upload address: a JSON text on 200; 401 and 404 reach the caller as such.
  ASSERT_TRUE(cloud_->ClearRequests());
  Answer("GET", "/api/logs/upload-url", 200, R"("https://store/logs?sig=1")");
  auto logs = api_->GetApiLogsUploadUrlWithResponse(
      ctx_, GetApiLogsUploadUrlParams{.InstallationId = ID()});
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->JSON200, "https://store/logs?sig=1");
  EXPECT_EQ(Received().query, std::string("installationId=") + kID);
  for (int status : {401, 404}) {
    Answer("GET", "/api/logs/upload-url", status, R"({"errorMessage":"no"})");
    auto refused = api_->GetApiLogsUploadUrlWithResponse(ctx_, std::nullopt);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->StatusCode(), status);
    EXPECT_FALSE(refused->JSON200);
  }
  // A bare address in plain text stays in Body for the caller to trim.
  Answer("GET", "/api/logs/upload-url", 200, "  \"https://store/raw\"\n", "text/plain");
  auto raw = api_->GetApiLogsUploadUrlWithResponse(ctx_, std::nullopt);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->JSON200);
  EXPECT_EQ(raw->Body, "  \"https://store/raw\"\n");
}

TEST_F(CoreAPITest, SenderErrorsComeBackUnchangedAndEveryCallIsBounded) {
  // An error of the sender (here one that wraps a sentinel, as the refreshing sender's do).
  static const Error kUnauthorized = errors::New("unauthorized");
  class Refusing : public runtime::HttpRequestDoer {
   public:
    Result<runtime::HttpResponse> Do(const runtime::Request&) override {
      // Wrapping adds text but keeps the sentinel findable by errors::Is, which is what the check
      // below relies on.
      return errors::Wrap(kUnauthorized, "refresh refused");
    }
  };
  auto refusing = NewClientWithResponses(cloud_->core_url(),
                                         {runtime::WithHTTPClient(std::make_shared<Refusing>())});
  ASSERT_TRUE(refusing);
  auto got = (*refusing)->PostApiV2SyncWithResponse(ctx_, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kUnauthorized));

  // The caller's deadline ends a call to a cloud that does not answer; so does the sender's
  // own limit when the caller gives none.
  ScriptedReply slow{.api = "core",
                     .method = "GET",
                     .path = "/api/config",
                     .status = 200,
                     .delay = std::chrono::seconds(20),
                     .times = std::nullopt};
  ASSERT_TRUE(cloud_->Script(slow));
  auto [short_ctx, cancel] = ctx_.WithTimeout(std::chrono::milliseconds(300));
  auto late = api_->GetApiConfigWithResponse(short_ctx);
  // Cancelled only after the call has returned, so the error can come from the deadline and not
  // from the cancellation.
  cancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), errors::DeadlineExceeded)) << late.error();

  auto bounded = NewClientWithResponses(
      cloud_->core_url(),
      {runtime::WithHTTPClient(runtime::NewHTTPSender(
          {.ca_file = cloud_->ca_file(), .timeout = std::chrono::milliseconds(300)}))});
  ASSERT_TRUE(bounded);
  auto timed_out = (*bounded)->GetApiConfigWithResponse(ctx_);
  ASSERT_FALSE(timed_out);
  // The two limits give different errors: DeadlineExceeded for the caller's context, ErrTimeout
  // for the sender's own limit. Code that treats both as a timeout has to test for both.
  EXPECT_TRUE(errors::Is(timed_out.error(), platform::http::ErrTimeout)) << timed_out.error();
  ASSERT_TRUE(cloud_->ClearScript());

  // Certificates are verified: the same call without the test CA fails.
  auto untrusting = NewClientWithResponses(cloud_->core_url());
  ASSERT_TRUE(untrusting);
  auto unverified = (*untrusting)->GetApiConfigWithResponse(ctx_);
  ASSERT_FALSE(unverified);
  // The message is checked so that a failure for some other reason, such as a refused connection,
  // does not pass for a certificate check.
  EXPECT_THAT(unverified.error().message(), HasSubstr("certificate"));
}

}  // namespace
}  // namespace tamblo::clients::core_api
