// The platform API client against the cloud stand-in over real HTTPS: every operation once,
// and what the hub's callers of its operations rely on, operation by operation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "hub/clients/platform_api/platform_api.gen.h"
#include "hub/clients/platform_api/platform_api_operations.gen.inc"
#include "hub/clients/runtime/operations_testing.h"
#include "testing/peers/cloud.h"

namespace tamblo::clients::platform_api {
namespace {

using ::tamblo::testing::peers::CloudStandIn;
using ::tamblo::testing::peers::RecordedRequest;
using ::tamblo::testing::peers::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Differs from kID, so that a test with two IDs can tell which of them landed in which place.
constexpr char kOtherID[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Expects valid UUID text: the parse result is unwrapped without a check.
runtime::UUID ID(std::string_view text = kID) { return runtime::UUID::Parse(text).value(); }

class PlatformAPITest : public runtime::testing::StandInTest {
 protected:
  PlatformAPITest() : StandInTest("platform") {}

  void SetUp() override {
    // The base fixture is set up first, before its cloud_ is asked for an address and its sender
    // is used.
    StandInTest::SetUp();
    api_ = Connect(cloud_->platform_url());
  }

  // Connects a client to any base address. A refused address is recorded as a test failure and
  // gives null, so a test that connects for itself has to assert the pointer before using it.
  std::shared_ptr<ClientWithResponses> Connect(const std::string& base) {
    auto api = NewClientWithResponses(base, {runtime::WithHTTPClient(Sender())});
    EXPECT_TRUE(api) << api.error();
    return api ? *api : nullptr;
  }

  std::shared_ptr<ClientWithResponses> api_;
};

TEST_F(PlatformAPITest, EveryOperationReachesTheServerAsDescribedAndDecodesItsReplies) {
  auto cases = operations_table::All(*api_, ctx_);
  // The two fixed counts guard the table itself: an operation or request form that is added or
  // dropped fails here and does not go unnoticed. The 48 forms beyond the 56 plain ones belong to
  // operations with a body.
  EXPECT_EQ(cases.size(), 56u);
  // One per method of ClientInterface: the plain form, and the WithBody and
  // WithApplicationWildcardPlusJSONBody forms of each operation with a body.
  EXPECT_EQ(runtime::testing::CountForms(cases), 104u);
  runtime::testing::RunOperationsTable(*cloud_, cases, "platform");
}

TEST_F(PlatformAPITest, ABaseAddressPathPrefixesEveryOperationPath) {
  // The operation paths themselves start with "/v1/api", so the base's own "/api" must be kept in
  // front, giving "/api/v1/api/workflows". Resolving the operation path as an absolute one would
  // lose that prefix.
  auto prefixed = Connect(cloud_->platform_url() + "/api");  // completed with "/"
  ASSERT_TRUE(prefixed);
  Answer("GET", "/api/v1/api/workflows", 200, "[]");
  auto got = prefixed->GetV1ApiWorkflowsWithResponse(ctx_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->StatusCode(), 200);
  ASSERT_TRUE(got->JSON200);
  EXPECT_TRUE(got->JSON200->empty());
  EXPECT_EQ(Received().path, "/api/v1/api/workflows");
}

TEST_F(PlatformAPITest, WorkflowListCreateUpdateReadAndDelete) {
  // List: a decoded list, or (without a JSON type) nothing decoded and no error.
  Answer("GET", "/v1/api/workflows", 200,
         std::string(R"([{"id":")") + kID + R"(","name":"Doorbell","configurationId":null}])");
  auto list = api_->GetV1ApiWorkflowsWithResponse(ctx_);
  ASSERT_TRUE(list && list->JSON200);
  ASSERT_EQ(list->JSON200->size(), 1u);
  EXPECT_EQ(list->JSON200->at(0).Name, "Doorbell");
  // Scripting the same method and path again changes the reply: the next call must get this
  // text/plain one, whose body would be valid JSON if it were decoded.
  Answer("GET", "/v1/api/workflows", 200, "[]", "text/plain");
  auto untyped = api_->GetV1ApiWorkflowsWithResponse(ctx_);
  ASSERT_TRUE(untyped);
  EXPECT_FALSE(untyped->JSON200);
  ASSERT_TRUE(cloud_->ClearRequests());

  // Create: the hub's own ID goes in the body; 201 carries the new ID as a JSON text.
  Answer("POST", "/v1/api/workflows", 201, std::string("\"") + kOtherID + "\"");
  // TriggerConditions is left unset on purpose: the body checked below shows it sent as an
  // explicit null, with the members in name order.
  WorkflowDto workflow{.ConfigurationId = ID(), .Id = ID(), .Name = "Doorbell"};
  auto created = api_->PostV1ApiWorkflowsWithResponse(ctx_, workflow);
  ASSERT_TRUE(created && created->JSON201);
  EXPECT_EQ(*created->JSON201, ID(kOtherID));
  EXPECT_EQ(Received().body, std::string(R"({"configurationId":")") + kID + R"(","id":")" + kID +
                             R"(","name":"Doorbell","triggerConditions":null})");
  // A refusal is still a successful call here: the reply is set, and its error record is decoded
  // into the member for that status. Callers therefore have to look at the status and not only at
  // the call's result.
  Answer("POST", "/v1/api/workflows", 409, R"({"errorMessage":"exists"})");
  auto conflict = api_->PostV1ApiWorkflowsWithResponse(ctx_, workflow);
  ASSERT_TRUE(conflict && conflict->JSON409);
  EXPECT_EQ(conflict->JSON409->ErrorMessage, "exists");

  // Update and delete: statuses only.
  Answer("PATCH", "/v1/api/workflows", 204, "", "");
  auto updated = api_->PatchV1ApiWorkflowsWithResponse(ctx_, workflow);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->StatusCode(), 204);
  EXPECT_EQ(Received().method, "PATCH");
  Answer("DELETE", std::string("/v1/api/workflows/") + kID, 204, "", "");
  auto deleted = api_->DeleteV1ApiWorkflowsWorkflowIdWithResponse(ctx_, ID());
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->StatusCode(), 204);
  RecordedRequest del = Received();
  // A request without a body must not announce a content type either.
  EXPECT_EQ(del.body, "");
  EXPECT_FALSE(del.Header("Content-Type"));

  // Read: 404 is a status, 200 the record.
  Answer("GET", std::string("/v1/api/workflows/") + kID, 404, R"({"errorMessage":"gone"})");
  auto missing = api_->GetV1ApiWorkflowsWorkflowIdWithResponse(ctx_, ID());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->StatusCode(), 404);
  // The 404 reply has a JSON body, yet JSON200 stays unset because it is filled for status 200
  // only.
  EXPECT_FALSE(missing->JSON200);
  Answer("GET", std::string("/v1/api/workflows/") + kID, 200,
         std::string(R"({"id":")") + kID +
             R"(","triggerConditions":[{"condition":"a person",)"
             R"("webhookId":")" +
             kOtherID + R"("}]})");
  auto read = api_->GetV1ApiWorkflowsWorkflowIdWithResponse(ctx_, ID());
  ASSERT_TRUE(read && read->JSON200);
  ASSERT_TRUE(read->JSON200->TriggerConditions);
  // The webhook has the other ID, so a mix-up with the workflow's own ID would show.
  EXPECT_EQ(read->JSON200->TriggerConditions->at(0).WebhookId, ID(kOtherID));
}

TEST_F(PlatformAPITest, DraftingExecutingAndResults) {
  // Drafting from a prompt: 201 with the drafted configuration; a 400 carries the reason.
  Answer("POST", "/v1/api/workflows/generate", 201,
         std::string(R"({"name":"Parcel","configuration":{"id":")") + kID +
             R"(","prompt":"Is there a parcel?","jsonSchema":"{}"},"triggerConditions":null})");
  auto drafted = api_->PostV1ApiWorkflowsGenerateWithResponse(ctx_, {.UserPrompt = "parcels"});
  ASSERT_TRUE(drafted && drafted->JSON201);
  ASSERT_TRUE(drafted->JSON201->Configuration);
  EXPECT_EQ(drafted->JSON201->Configuration->Id, ID());
  EXPECT_EQ(drafted->JSON201->Configuration->Prompt, "Is there a parcel?");
  // The schema is a text member that happens to hold JSON, so "{}" comes back as two characters of
  // text and not as an object.
  EXPECT_EQ(drafted->JSON201->Configuration->JsonSchema, "{}");
  EXPECT_EQ(Received().body, R"({"userPrompt":"parcels"})");
  Answer("POST", "/v1/api/workflows/generate", 400, R"({"errorMessage":"Prompt too vague"})");
  auto vague = api_->PostV1ApiWorkflowsGenerateWithResponse(ctx_, {.UserPrompt = "x"});
  ASSERT_TRUE(vague && vague->JSON400);
  EXPECT_EQ(vague->JSON400->ErrorMessage, "Prompt too vague");
  // A 401 problem-details reply with a plain extension member keeps its status.
  Answer("POST", "/v1/api/workflows/generate", 401, R"({"title":"Unauthorized","traceId":"t"})",
         "application/problem+json");
  auto unauthorized = api_->PostV1ApiWorkflowsGenerateWithResponse(ctx_, {.UserPrompt = "x"});
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(unauthorized->StatusCode(), 401);
  // The error record could not be decoded, so JSON401 is unset and the reason is kept in
  // DecodeError, while the call itself succeeds. A caller can thus still act on the 401.
  // Undecodable JSON in a 200 reply is treated differently and fails the call, as the result list
  // test below shows.
  EXPECT_FALSE(unauthorized->JSON401);
  ASSERT_TRUE(unauthorized->DecodeError);
  EXPECT_THAT(unauthorized->DecodeError->message(), HasSubstr("error unmarshaling field traceId"));
  ASSERT_TRUE(cloud_->ClearRequests());

  // Redrafting shares its path with drafting and differs by method: it names the workflow in the
  // body and answers 200 where drafting answers 201.
  Answer("PATCH", "/v1/api/workflows/generate", 200, R"({"name":"Parcel 2"})");
  auto redrafted = api_->PatchV1ApiWorkflowsGenerateWithResponse(
      ctx_, {.UserPrompt = "more", .WorkflowId = ID()});
  ASSERT_TRUE(redrafted && redrafted->JSON200);
  EXPECT_EQ(redrafted->JSON200->Name, "Parcel 2");
  EXPECT_EQ(Received().body, std::string(R"({"userPrompt":"more","workflowId":")") + kID + R"("})");

  // Executing on assets: only assetIds is set by the hub.
  Answer("POST", std::string("/v1/api/workflows/") + kID + "/execute", 200,
         std::string(R"({"sessionId":")") + kOtherID +
             R"(","status":"Completed","error":null,"result":{"person":true}})");
  ExecuteWorkflowRequest run{.AssetIds = std::vector<runtime::UUID>{ID(kOtherID)}};
  auto ran = api_->PostV1ApiWorkflowsWorkflowIdExecuteWithResponse(ctx_, ID(), run);
  ASSERT_TRUE(ran && ran->JSON200);
  EXPECT_EQ(ran->JSON200->SessionId, ID(kOtherID));
  EXPECT_EQ(ran->JSON200->Status, "Completed");
  // A null in the reply leaves the optional member unset, so it reads the same as a member that
  // was not sent.
  EXPECT_FALSE(ran->JSON200->Error);
  // Members that were not set are written as null and not left out, so the server sees all five.
  EXPECT_EQ(Received().body, std::string(R"({"assetIds":[")") + kOtherID +
                             R"("],"executionMetadata":null,"sessionId":null,"streamIds":null,)"
                             R"("userMessage":null})");

  // A workflow's results: the query sorted by name, the time in RFC 3339; the body as sent.
  const std::string page = R"({"items":[],"totalCount":0})";
  Answer("GET", std::string("/v1/api/workflows/") + kID + "/results", 200, page);
  // 1704153603500 ms after the epoch is 2024-01-02 00:00:03.500 UTC. In the query the fraction
  // loses its trailing zeros, giving "03.5Z", and each colon is escaped as %3A.
  GetV1ApiWorkflowsWorkflowIdResultsParams params{
      .Page = 2,
      .PageSize = 50,
      .AssetId = ID(kOtherID),
      .DateFrom = runtime::Time{tamblo::Time(std::chrono::milliseconds(1704153603500)), {}}};
  auto results = api_->GetV1ApiWorkflowsWorkflowIdResultsWithResponse(ctx_, ID(), params);
  ASSERT_TRUE(results) << results.error();
  EXPECT_EQ(results->Body, page);
  EXPECT_EQ(Received().query, std::string("assetId=") + kOtherID +
                              "&dateFrom=2024-01-02T00%3A00%3A03.5Z&page=2&pageSize=50");
  // Metadata in the deep-object style.
  Answer("GET", std::string("/v1/api/workflows/") + kID + "/results", 200, page);
  ASSERT_TRUE(api_->GetV1ApiWorkflowsWorkflowIdResultsWithResponse(
      ctx_, ID(),
      GetV1ApiWorkflowsWorkflowIdResultsParams{.Metadata =
                                                   runtime::TextMap{{"b", "2"}, {"a", "1"}}}));
  // The entries are given as b, then a, and arrive sorted by key. %5B and %5D are the escaped
  // brackets, so the first pair reads metadata[a]=1.
  EXPECT_EQ(Received().query, "metadata%5Ba%5D=1&metadata%5Bb%5D=2");
}

TEST_F(PlatformAPITest, ConfigurationsModelsAndPromptTools) {
  Answer("POST", "/v1/api/configurations", 201, std::string("\"") + kID + "\"");
  auto created = api_->PostV1ApiConfigurationsWithResponse(
      ctx_, {.Name = "c", .Prompt = "p", .Temperature = 0.2});
  ASSERT_TRUE(created && created->JSON201);
  EXPECT_EQ(*created->JSON201, ID());
  // Three members are set and the other eleven arrive as null. The exact text also pins the number
  // format: 0.2 is written in its short form, without rounding digits.
  EXPECT_EQ(
      Received().body,
      R"({"aiModelId":null,"includeThoughts":null,"jsonSchema":null,"maxTokens":null,)"
      R"("name":"c","prompt":"p","sourcePrompt":null,"sourceSystemPromptOverride":null,)"
      R"("sourceToolName":null,"temperature":0.2,"thinking":null,"thinkingBudgetTokens":null,)"
      R"("topK":null,"topP":null})");
  Answer("GET", "/v1/api/configurations", 200, "null");
  auto none = api_->GetV1ApiConfigurationsWithResponse(ctx_);
  ASSERT_TRUE(none && none->JSON200);  // null: a set, empty list
  EXPECT_TRUE(none->JSON200->empty());
  // PATCH names the configuration in its body and uses the bare path, while DELETE puts the ID
  // into the path. The method is a character pointer here, so it is wrapped in a std::string to
  // compare its text and not its address.
  for (auto [method, status] : {std::pair{"PATCH", 200}, std::pair{"DELETE", 204}}) {
    std::string path = std::string("/v1/api/configurations") +
                       (std::string(method) == "DELETE" ? std::string("/") + kID : "");
    Answer(method, path, status, "", "");
    // Each branch goes down to the status code, which gives the conditional a single type whatever
    // the two operations return.
    Result<int> got =
        std::string(method) == "PATCH"
            ? api_->PatchV1ApiConfigurationsWithResponse(ctx_, {.Id = ID()})->StatusCode()
            : api_->DeleteV1ApiConfigurationsConfigurationIdWithResponse(ctx_, ID())->StatusCode();
    EXPECT_EQ(*got, status) << method;
  }
  // Even a 404 with neither a body nor a content type comes back as a reply, not as a failed call.
  Answer("GET", std::string("/v1/api/configurations/") + kID, 404, "", "");
  auto missing = api_->GetV1ApiConfigurationsConfigurationIdWithResponse(ctx_, ID());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->StatusCode(), 404);

  Answer("GET", "/v1/api/models", 200,
         std::string(R"([{"id":")") + kID +
             R"(","name":"m","provider":"p","description":"d","capabilities":["vision"],)"
             R"("supportsImage":true,"supportsStream":false,"supportsVideo":true,)"
             R"("maxContextLength":32768,"apiKey":null}])");
  auto models = api_->GetV1ApiModelsWithResponse(ctx_);
  ASSERT_TRUE(models && models->JSON200);
  // A reference into the decoded reply, valid only as long as models is.
  const AiModelDto& model = models->JSON200->at(0);
  EXPECT_EQ(model.Id, ID());
  EXPECT_THAT(*model.Capabilities, ElementsAre("vision"));
  EXPECT_EQ(model.SupportsImage, true);
  // The member is optional, so this also proves that it was present: an unset value does not equal
  // false.
  EXPECT_EQ(model.SupportsStream, false);
  EXPECT_EQ(model.MaxContextLength, 32768);

  // The prompt tools are called raw: the caller reads the reply itself, whatever its type.
  Answer("POST", "/v1/api/tools/generate-schema", 200, R"("{\"type\":\"object\"}")", "text/plain");
  auto raw = api_->PostV1ApiToolsGenerateSchema(ctx_, {.UserPrompt = "count cars"});
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->status, 200);
  // The body is a JSON string whose content is JSON again. One decoding removes the outer quotes
  // and the escapes and leaves the schema as text, which is what the caller wants.
  auto schema = runtime::Decode<runtime::codec::Text>(raw->body);
  ASSERT_TRUE(schema);
  EXPECT_EQ(*schema, R"({"type":"object"})");
  RecordedRequest tool = Received();
  // The system prompt was not set and is sent as null.
  EXPECT_EQ(tool.body, R"({"systemPrompt":null,"userPrompt":"count cars"})");
  EXPECT_EQ(tool.Header("Content-Type"), "application/json");
  // Scripted with an empty content type: the raw form hands over the body all the same, and the
  // caller's own decoding does not depend on the type.
  Answer("POST", "/v1/api/tools/generate-prompt-and-schema", 200,
         R"({"userPrompt":"u","outputSchema":"{}","workflowName":"w"})", "");
  auto both =
      api_->PostV1ApiToolsGeneratePromptAndSchema(ctx_, {.SystemPrompt = "s", .UserPrompt = "u"});
  ASSERT_TRUE(both);
  auto decoded =
      runtime::Decode<runtime::codec::Record<GeneratePromptAndSchemaResponse>>(both->body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->WorkflowName, "w");
  Answer("POST", "/v1/api/tools/generate-user-prompt", 200, R"({"notificationTitle":"t"})");
  auto user = api_->PostV1ApiToolsGenerateUserPrompt(ctx_, {.UserPrompt = "u"});
  ASSERT_TRUE(user);
  EXPECT_EQ(runtime::Decode<runtime::codec::Record<GenerateUserPromptResponse>>(user->body)
                ->NotificationTitle,
            "t");
}

TEST_F(PlatformAPITest, ResultListStreamsAndAssets) {
  // The result list: set values are sent also when zero or false.
  Answer("GET", "/v1/api/results", 200, "not json", "text/plain");
  auto results = api_->GetV1ApiResultsWithResponse(
      ctx_,
      GetV1ApiResultsParams{.Page = 0, .PageSize = 0, .OrderAsc = false, .Status = "Completed"});
  ASSERT_TRUE(results);
  // The body is not JSON, but with a text/plain type no decoding is tried, so the call succeeds
  // and the text stays available in Body.
  EXPECT_FALSE(results->JSON200);
  EXPECT_EQ(results->Body, "not json");
  // Parameters that were not set are missing from the query altogether, unlike unset body members,
  // which are sent as null. The set ones are ordered by name.
  EXPECT_EQ(Received().query, "orderAsc=false&page=0&pageSize=0&status=Completed");
  Answer("GET", "/v1/api/results", 200, R"({"items":[{"sessionId":"x"}]})");
  EXPECT_FALSE(api_->GetV1ApiResultsWithResponse(ctx_, std::nullopt));  // a bad UUID fails

  // Stream creation: exactly the two members; the publish addresses come back.
  Answer("POST", "/v1/api/streams", 201,
         std::string(R"({"streamId":")") + kID +
             R"(","publishUrls":{"webRtc":"https://w","rtsp":"rtsp://r","hls":"https://h"}})");
  auto stream = api_->PostV1ApiStreamsWithResponse(
      ctx_, {.Metadata = R"({"hubChannelId":"c"})", .Name = kOtherID});
  ASSERT_TRUE(stream && stream->JSON201);
  EXPECT_EQ(stream->JSON201->StreamId, ID());
  ASSERT_TRUE(stream->JSON201->PublishUrls);
  EXPECT_EQ(stream->JSON201->PublishUrls->Rtsp, "rtsp://r");
  // The reply has no playback addresses, so the member stays unset even though the publish
  // addresses beside it were decoded.
  EXPECT_FALSE(stream->JSON201->PlaybackUrls);
  // Metadata is a text member that holds JSON, so its quotes are escaped once more on the way:
  // {"hubChannelId":"c"} arrives as a string and not as a nested object.
  EXPECT_EQ(Received().body,
            std::string(R"({"metadata":"{\"hubChannelId\":\"c\"}","name":")") + kOtherID + R"("})");
  Answer("POST", "/v1/api/streams", 201, std::string(R"({"streamId":")") + kID + R"("})");
  auto bare = api_->PostV1ApiStreamsWithResponse(ctx_, {});
  ASSERT_TRUE(bare && bare->JSON201);
  // The publish addresses may be missing from a 201 reply, so a caller has to check for them
  // before use.
  EXPECT_FALSE(bare->JSON201->PublishUrls);
  EXPECT_EQ(Received().body, R"({"metadata":null,"name":null})");

  // The upload address of a new asset.
  Answer("POST", "/v1/api/assets/upload-url", 200,
         std::string(R"({"assetId":")") + kID +
             R"(","uploadUrl":"https://store/put","expiresAt":"2024-01-02T00:10:00Z"})");
  auto upload = api_->PostV1ApiAssetsUploadUrlWithResponse(
      ctx_,
      {.ExpectedSizeBytes = 1048576, .FileName = "event_1.mp4", .Metadata = "", .Type = "Video"});
  ASSERT_TRUE(upload && upload->JSON200);
  EXPECT_EQ(upload->JSON200->AssetId, ID());
  EXPECT_EQ(upload->JSON200->UploadUrl, "https://store/put");
  // Metadata was set to an empty text and arrives as "", not as null.
  EXPECT_EQ(
      Received().body,
      R"({"expectedSizeBytes":1048576,"fileName":"event_1.mp4","metadata":"","type":"Video"})");
  Answer("POST", "/v1/api/assets/upload-url", 200, R"({"assetId":"not-a-uuid"})");
  // An asset ID that is no UUID fails the whole call, so the caller does not get a reply that
  // merely lacks the ID.
  EXPECT_FALSE(api_->PostV1ApiAssetsUploadUrlWithResponse(ctx_, {}));

  // Deleting an asset and its download address.
  Answer("DELETE", std::string("/v1/api/assets/") + kID, 404, "", "");
  auto gone = api_->DeleteV1ApiAssetsAssetIdWithResponse(ctx_, ID());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->StatusCode(), 404);
  // The same delete may also be answered with 202; both statuses come back as plain replies, and
  // telling them apart is left to the caller.
  Answer("DELETE", std::string("/v1/api/assets/") + kID, 202, "", "");
  auto accepted = api_->DeleteV1ApiAssetsAssetIdWithResponse(ctx_, ID());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->StatusCode(), 202);
  ASSERT_TRUE(cloud_->ClearRequests());
  Answer("GET", std::string("/v1/api/assets/") + kID + "/download-url", 200,
         R"({"url":"https://store/get","expiresAt":"2024-01-02T00:10:00+01:00"})");
  auto download = api_->GetV1ApiAssetsAssetIdDownloadUrlWithResponse(ctx_, ID());
  ASSERT_TRUE(download && download->JSON200);
  EXPECT_EQ(download->JSON200->Url, "https://store/get");
  // The offset of the time is kept as it was sent and not folded into UTC: +01:00 is 1 * 3600 =
  // 3600 seconds.
  EXPECT_EQ(download->JSON200->ExpiresAt->offset_seconds, 3600);
  RecordedRequest get = Received();
  EXPECT_EQ(get.path, std::string("/v1/api/assets/") + kID + "/download-url");
  EXPECT_EQ(get.query, "");
}

}  // namespace
}  // namespace tamblo::clients::platform_api
