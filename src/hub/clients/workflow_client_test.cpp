// The workflow client against the cloud stand-in over HTTPS: the records it sends, the mapping
// of the replies, the statuses it accepts, the platform's refusals and the error texts.
#include "hub/clients/workflow_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "hub/clients/platform_clients_testing.h"

namespace tamblo::clients {
namespace {

using testing::kID;
using testing::kOtherID;
using ::testing::StartsWith;

// The webhook ID a workflow read from the platform shows for a trigger that has none. It parses as
// a UUID, so it passes the check that drops unusable webhook IDs when the workflow is sent back.
constexpr char kNil[] = "00000000-0000-0000-0000-000000000000";
const std::string kWorkflowPath = std::string("/v1/api/workflows/") + kID;

using WorkflowClientTest = testing::ClientTestOf<NewWorkflowClient>;

// The three cases tell apart a field left out, one sent as null and one sent empty. An ID that is
// no UUID, such as "x", is left out, while an unusable configuration ID goes as null and an empty
// name as "". Triggers without a parsable webhook ID are dropped: three given in the first case,
// one sent. A list emptied that way goes as [], but a list that was empty from the start goes as
// null.
TEST_F(WorkflowClientTest, AWorkflowGoesOutByItsPresenceRules) {
  struct Case {
    std::string name;
    Workflow workflow;
    std::string body;
  };
  // Shared by the two cases that set no inputs: a false flag is sent as an explicit
  // "enabled":false, never left out.
  const std::string ingest_off =
      R"("ingest":{"image":{"enabled":false},"stream":{"enabled":false},"video":{"enabled":false}})";
  const Case cases[] = {
      {"only the trigger with a usable webhook",
       {.ID = kID,
        .Name = "Doorbell",
        .ConfigurationID = kOtherID,
        .SourcePrompt = "never sent",
        .Ingest = {.Video = true, .Image = false, .Stream = true},
        .TriggerConditions = {{"a", ""}, {"b", "not-a-uuid"}, {"c", kOtherID}}},
       std::string(R"({"configurationId":")") + kOtherID + R"(","id":")" + kID +
           R"(","ingest":{"image":{"enabled":false},"stream":{"enabled":true},"video":{"enabled":true}},)"
           R"("name":"Doorbell","triggerConditions":[{"condition":"c","webhookId":")" +
           kOtherID + R"("}]})"},
      {"every trigger left out",
       {.ID = "x", .TriggerConditions = {{"a", ""}, {"b", "nope"}}},
       R"({"configurationId":null,)" + ingest_off + R"(,"name":"","triggerConditions":[]})"},
      {"no triggers",
       {.ConfigurationID = "nope"},
       R"({"configurationId":null,)" + ingest_off + R"(,"name":"","triggerConditions":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("PATCH", "/v1/api/workflows", 204, "", "");
    ASSERT_TRUE(client_->UpdateWorkflow(ctx_, c.workflow));
    auto req = Received();
    EXPECT_EQ(req.method, "PATCH");
    // The body is compared as exact text, so key order counts, and a field that turns from absent
    // to null fails the test. This also proves that SourcePrompt stays behind, since "never sent"
    // appears in no expected body.
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }
}

TEST_F(WorkflowClientTest, AWorkflowReadBackMapsEveryField) {
  // The reply leaves things out on purpose: the ID is in upper case, "stream" is absent, "image"
  // has no "enabled", one trigger lacks webhookId and another has it null.
  const std::string reply =
      std::string(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E",)") +
      R"("name":"Doorbell","configurationId":")" + kOtherID +
      R"(","ingest":{"video":{"enabled":true},"image":{}},)"
      R"("triggerConditions":[{"condition":"c","webhookId":")" +
      kOtherID + R"("},{"condition":"no webhook"},{"condition":"null","webhookId":null}]})";
  // The ID comes back in lower case, both gaps in "ingest" read as false, and both the absent and
  // the null webhook become kNil rather than empty text.
  const Workflow want{.ID = kID,
                      .Name = "Doorbell",
                      .ConfigurationID = kOtherID,
                      .Ingest = {.Video = true},
                      .TriggerConditions = {{"c", kOtherID}, {"no webhook", kNil}, {"null", kNil}}};

  Answer("GET", kWorkflowPath, 200, reply);
  auto one = client_->GetWorkflow(ctx_, kID);
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(*one);
  EXPECT_EQ(**one, want);
  EXPECT_EQ(Received().method, "GET");

  // The second element is an empty object. It must still yield an entry, equal to a default
  // Workflow, so its missing ID reads as empty text and not as the all-zero UUID.
  Answer("GET", "/v1/api/workflows", 200, "[" + reply + R"(,{}])");
  auto all = client_->GetWorkflows(ctx_);
  ASSERT_TRUE(all) << all.error();
  EXPECT_THAT(*all, ::testing::ElementsAre(want, Workflow{}));
  // The list request above was never fetched with Received, so it is cleared here to make the
  // PATCH below the request that is inspected.
  ASSERT_TRUE(cloud_->ClearRequests());

  // A trigger read without a webhook goes back with the all-zero webhook ID.
  Answer("PATCH", "/v1/api/workflows", 200, "");
  ASSERT_TRUE(client_->UpdateWorkflow(ctx_, want));
  EXPECT_THAT(Received().body,
              ::testing::HasSubstr(std::string(R"({"condition":"no webhook","webhookId":")") +
                                   kNil + "\"}"));
}

TEST_F(WorkflowClientTest, ReadingListingUpdatingAndDeletingByStatus) {
  // Reading: 404 is no workflow and no error.
  Answer("GET", kWorkflowPath, 404, R"({"errorMessage":"gone"})");
  auto missing = client_->GetWorkflow(ctx_, kID);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  // Listing: no decoded list is an empty list.
  Answer("GET", "/v1/api/workflows", 200, "[{}]", "text/plain");
  // The 200 reply holds "[{}]" but is labelled text/plain, so it is not decoded. Listing then
  // succeeds with no entries, whereas GetWorkflow reports a missing body for the same situation.
  auto none = client_->GetWorkflows(ctx_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // Both statuses come with an empty body, so neither call may depend on a decoded reply.
  for (int status : {200, 204}) {
    Answer("DELETE", kWorkflowPath, status, "", "");
    EXPECT_TRUE(client_->DeleteWorkflow(ctx_, kID)) << status;
    Answer("PATCH", "/v1/api/workflows", status, "", "");
    EXPECT_TRUE(client_->UpdateWorkflow(ctx_, {.ID = kID})) << status;
  }

  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string error;
    // The call is stored and run only after its reply has been set up in the loop; calling the
    // client while the table is built would send the request too early.
    std::function<std::optional<Error>()> call;
  };
  // Generic because the calls return different types, a Status or a Result of various records,
  // while the table needs one type for all of them.
  auto err = [](const auto& result) { return testing::ErrorOf(result); };
  // Each operation has its own list of accepted statuses. Deleting fails on 202 although that is a
  // success code, and a 404 that means "no workflow" when reading is an error when deleting or
  // updating. The reply body is appended unchanged, so an empty one leaves the text ending in
  // "202: ".
  const Case cases[] = {
      {"DELETE", kWorkflowPath, 404, "gone", "delete workflow failed with status 404: gone",
       [&] { return err(client_->DeleteWorkflow(ctx_, kID)); }},
      {"DELETE", kWorkflowPath, 202, "", "delete workflow failed with status 202: ",
       [&] { return err(client_->DeleteWorkflow(ctx_, kID)); }},
      {"PATCH", "/v1/api/workflows", 404, "{}", "update workflow failed with status 404: {}",
       [&] { return err(client_->UpdateWorkflow(ctx_, {.ID = kID})); }},
      {"GET", kWorkflowPath, 500, "boom", "get workflow failed with status 500: boom",
       [&] { return err(client_->GetWorkflow(ctx_, kID)); }},
      {"GET", kWorkflowPath, 200, "{}", "get workflow response missing body",
       [&] { return err(client_->GetWorkflow(ctx_, kID)); }},
      {"GET", "/v1/api/workflows", 400, R"({"errorMessage":"x"})",
       R"(get workflows failed with status 400: {"errorMessage":"x"})",
       [&] { return err(client_->GetWorkflows(ctx_)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The missing-body case answers 200 in plain text, so nothing is decoded.
    Answer(c.method, c.path, c.status, c.body, c.status == 200 ? "text/plain" : "application/json");
    auto got = c.call();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message(), c.error);
  }
}

TEST_F(WorkflowClientTest, CreatingReturnsThePlatformsIDOrTheCallers) {
  // An empty record is refused before sending, because the ID doubles as the result when the
  // platform returns none.
  EXPECT_EQ(testing::ErrorText(client_->CreateWorkflow(ctx_, {})),
            "create workflow: ID is required");
  EXPECT_TRUE(NothingSent());

  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string want;
  };
  // Only the body of a 201 supplies the ID, and it is put into canonical lower case. A 201 without
  // a decoded body falls back to the caller's ID, and so does a 200 even though its JSON carries
  // another one. The configuration client differs here: its Create also reads the ID from a 200.
  const Case cases[] = {
      {201, std::string("\"") + "6BA7B810-9DAD-11D1-80B4-00C04FD430C8" + "\"", "application/json",
       kOtherID},
      {201, "", "text/plain", kID},
      {200, std::string("\"") + kOtherID + "\"", "application/json", kID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Answer("POST", "/v1/api/workflows", c.status, c.body, c.type);
    auto got = client_->CreateWorkflow(ctx_, {.ID = kID, .Name = "n"});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
    auto req = Received();
    EXPECT_EQ(req.method, "POST");
    // Only the start of the body is checked: the unset configuration ID goes as null, followed by
    // the caller's ID.
    EXPECT_THAT(req.body, StartsWith(std::string(R"({"configurationId":null,"id":")") + kID));
  }
  Answer("POST", "/v1/api/workflows", 409, R"({"errorMessage":"exists"})");
  EXPECT_EQ(testing::ErrorText(client_->CreateWorkflow(ctx_, {.ID = kID})),
            R"(create workflow failed with status 409: {"errorMessage":"exists"})");
}

TEST_F(WorkflowClientTest, DraftingMapsTheDraftedWorkflow) {
  const std::string reply =
      std::string(R"({"id":")") + kID +
      R"(","name":"Parcels","isActive":true,"configuration":{"id":")" + kOtherID +
      R"(","prompt":"look","jsonSchema":"{}","name":"ignored"},"ingest":{"image":{"enabled":true}},)"
      R"("triggerConditions":[{"condition":"parcel","webhook":{"id":")" +
      kOtherID +
      R"(","name":"push","title":"T","body":"B","isEnabled":true}},{"condition":"bare"}]})";
  // The configuration's own name is dropped, so Name stays "Parcels". The trigger "bare" has no
  // webhook and gets an empty summary with an empty ID, unlike a trigger read through GetWorkflow,
  // which gets kNil.
  const GeneratedWorkflow want{
      .ID = kID,
      .Name = "Parcels",
      .IsActive = true,
      .ConfigurationID = kOtherID,
      .Prompt = "look",
      .Schema = "{}",
      .Ingest = {.Image = true},
      .TriggerConditions = {{"parcel", {kOtherID, "push", "T", "B", true}}, {"bare", {}}}};

  Answer("POST", "/v1/api/workflows/generate", 201, reply);
  auto drafted = client_->GenerateWorkflow(ctx_, "tell me about parcels");
  ASSERT_TRUE(drafted) << drafted.error();
  EXPECT_EQ(*drafted, want);
  auto req = Received();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"userPrompt":"tell me about parcels"})");

  Answer("PATCH", "/v1/api/workflows/generate", 200, reply);
  // The ID is given in upper case without hyphens, which the parser accepts; the body check below
  // shows it goes out in canonical form. The empty prompt is passed on rather than refused.
  auto redrafted = client_->UpdateGeneratedWorkflow(ctx_, "0F8FAD5BD9CB469FA16570867728950E", "");
  ASSERT_TRUE(redrafted) << redrafted.error();
  EXPECT_EQ(*redrafted, want);
  req = Received();
  EXPECT_EQ(req.method, "PATCH");
  EXPECT_EQ(req.body, std::string(R"({"userPrompt":"","workflowId":")") + kID + "\"}");

  // These three operations report a bad ID without the parser's reason, while ExecuteWorkflow
  // appends it, as in "invalid UUID length: 0".
  for (const std::string& id : std::vector<std::string>{"", "abc"}) {
    EXPECT_EQ(testing::ErrorText(client_->UpdateGeneratedWorkflow(ctx_, id, "p")),
              "invalid workflow ID \"" + id + "\"");
    EXPECT_EQ(testing::ErrorText(client_->GetWorkflow(ctx_, id)),
              "invalid workflow ID \"" + id + "\"");
    EXPECT_EQ(testing::ErrorText(client_->DeleteWorkflow(ctx_, id)),
              "invalid workflow ID \"" + id + "\"");
  }
  EXPECT_TRUE(NothingSent());
}

// A failure counts as a refusal only when three things hold together: status 400, a JSON content
// type and an errorMessage that is not blank after trimming. If one is missing, the caller gets
// the plain status error with the raw body.
TEST_F(WorkflowClientTest, ARefusalWithAReasonReachesTheCallerByType) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string reason;  // empty: no rejection, the status error
  };
  // The first two rows are refusals, and "  \t too vague \n" is trimmed to "too vague". Each later
  // row breaks one condition: a blank, empty or absent message, a text/plain label, a body that
  // does not parse, or a status other than 400.
  const Case cases[] = {
      {400, R"({"errorMessage":"  \t too vague \n"})", "application/json", "too vague"},
      {400, R"({"errorMessage":"no","errorCode":3})", "application/problem+json", "no"},
      {400, R"({"errorMessage":"   "})", "application/json", ""},
      {400, R"({"errorMessage":""})", "application/json", ""},
      {400, R"({"errorCode":3})", "application/json", ""},
      {400, R"({"errorMessage":"too vague"})", "text/plain", ""},
      {400, "not json", "application/json", ""},
      {422, R"({"errorMessage":"too vague"})", "application/json", ""},
      {401, R"({"title":"Unauthorized"})", "application/problem+json", ""},
  };
  struct Draft {
    std::string op;
    std::string method;
    std::string path;
    std::function<Result<GeneratedWorkflow>()> call;
  };
  const Draft drafts[] = {
      {"generate workflow", "POST", "/v1/api/workflows/generate",
       [&] { return client_->GenerateWorkflow(ctx_, "p"); }},
      {"update generated workflow", "PATCH", "/v1/api/workflows/generate",
       [&] { return client_->UpdateGeneratedWorkflow(ctx_, kID, "p"); }},
  };
  // Both drafting operations run through the whole table, so they must share the same refusal
  // rules and differ only in the words put before the error.
  for (const auto& d : drafts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(d.op + " " + c.body + " " + c.type);
      Answer(d.method, d.path, c.status, c.body, c.type);
      auto got = d.call();
      ASSERT_FALSE(got);
      // The lookup has to see through the operation's wrapping, since callers receive the refusal
      // as the inner error and not as the outermost one.
      const auto* refusal = errors::As<PlatformRejectionError>(got.error());
      if (c.reason.empty()) {
        EXPECT_EQ(refusal, nullptr);
        EXPECT_EQ(got.error().message(),
                  d.op + " failed with status " + std::to_string(c.status) + ": " + c.body);
      } else {
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->Status, 400);
        EXPECT_EQ(refusal->Reason, c.reason);
        EXPECT_EQ(got.error().message(),
                  d.op + ": platform rejected the request with status 400: " + c.reason);
      }
    }
    // An accepted status without a decoded draft.
    Answer(d.method, d.path, d.method == "POST" ? 201 : 200, "{}", "text/plain");
    // An accepted status is not enough: without a decoded draft there is nothing to return, so the
    // call fails instead of giving an empty workflow.
    EXPECT_EQ(testing::ErrorText(d.call()), d.op + " response missing body");
  }
}

TEST_F(WorkflowClientTest, ExecutingSendsTheParsedAssetIDs) {
  const std::string path = kWorkflowPath + "/execute";
  struct Case {
    std::vector<std::string> assets;
    std::string body;
  };
  // An empty asset list goes as [], not null, while the fields the client has no value for go as
  // null. Asset IDs keep their order and are rewritten in canonical form.
  const Case cases[] = {
      {{},
       R"({"assetIds":[],"executionMetadata":null,"sessionId":null,"streamIds":null,"userMessage":null})"},
      {{"6BA7B8109DAD11D180B400C04FD430C8", kID},
       std::string(R"({"assetIds":[")") + kOtherID + R"(",")" + kID +
           R"("],"executionMetadata":null,"sessionId":null,"streamIds":null,"userMessage":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer("POST", path, 200,
           std::string(R"({"sessionId":")") + kOtherID +
               R"(","status":"Failed","error":"model unavailable","result":{"x":1}})");
    auto run = client_->ExecuteWorkflow(ctx_, kID, c.assets);
    ASSERT_TRUE(run) << run.error();
    // The run reports "Failed", yet the call succeeds, because only the HTTP status and the
    // decoded body decide that. The reply's "result" has no place in the record and is ignored.
    EXPECT_EQ(*run, (ExecuteWorkflowResult{kOtherID, "Failed", "model unavailable"}));
    auto req = Received();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, c.body);
  }

  struct Bad {
    std::string workflow;
    std::vector<std::string> assets;
    std::string error;
  };
  // The rows fix the order of the checks. With "w" and "x" both bad, the workflow ID is reported
  // first; among the assets, the first bad one wins, so "y" is never mentioned. The ID ending in
  // "z" has the right length of 36, so it fails on format instead.
  const Bad bad[] = {
      {"", {kID}, R"(invalid workflow ID "": invalid UUID length: 0)"},
      {"w", {"x"}, R"(invalid workflow ID "w": invalid UUID length: 1)"},
      {kID,
       {kID, "0f8fad5b-d9cb-469f-a165-70867728950z", "y"},
       R"(invalid asset ID "0f8fad5b-d9cb-469f-a165-70867728950z": invalid UUID format)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(testing::ErrorText(client_->ExecuteWorkflow(ctx_, c.workflow, c.assets)), c.error);
  }
  // Covers every bad row at once: even the row whose workflow ID and first asset are valid must
  // not send a partial list.
  EXPECT_TRUE(NothingSent());

  Answer("POST", path, 200, "{}", "text/plain");
  EXPECT_EQ(testing::ErrorText(client_->ExecuteWorkflow(ctx_, kID, {})),
            "execute workflow response missing body");
  Answer("POST", path, 404, R"({"errorMessage":"no workflow"})");
  EXPECT_EQ(testing::ErrorText(client_->ExecuteWorkflow(ctx_, kID, {})),
            R"(execute workflow failed with status 404: {"errorMessage":"no workflow"})");
}

TEST(WorkflowClientSendTest, ASendFailureIsWrappedInEachOperationsWords) {
  auto workflows = NewWorkflowClient(testing::UnreachablePlatform());
  Context ctx;
  auto err = [](const auto& result) { return testing::ErrorOf(result); };
  // Every argument here has to pass the local checks, or the call would fail before trying to
  // send. That is why CreateWorkflow gets an ID, while UpdateWorkflow can take an empty record.
  testing::ExpectRequestErrors({
      {"create workflow", err(workflows->CreateWorkflow(ctx, {.ID = kID}))},
      {"generate workflow", err(workflows->GenerateWorkflow(ctx, "p"))},
      {"update generated workflow", err(workflows->UpdateGeneratedWorkflow(ctx, kID, "p"))},
      {"get workflows", err(workflows->GetWorkflows(ctx))},
      {"execute workflow", err(workflows->ExecuteWorkflow(ctx, kID, {}))},
      {"get workflow", err(workflows->GetWorkflow(ctx, kID))},
      {"update workflow", err(workflows->UpdateWorkflow(ctx, {}))},
      {"delete workflow", err(workflows->DeleteWorkflow(ctx, kID))},
  });
}

}  // namespace
}  // namespace tamblo::clients
