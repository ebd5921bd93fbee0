// The configuration client against the cloud stand-in over HTTPS: the record it sends, the
// mapping of the replies, the statuses it accepts and the error texts.
#include "hub/clients/workflow_configuration_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "hub/clients/platform_clients_testing.h"

namespace tamblo::clients {
namespace {

using testing::kID;
using testing::kOtherID;

// Get and Delete address one configuration by this path, while Create, Update and List use the
// collection path without an ID.
const std::string kConfigPath = std::string("/v1/api/configurations/") + kID;

using WorkflowConfigurationClientTest = testing::ClientTestOf<NewWorkflowConfigurationClient>;

TEST_F(WorkflowConfigurationClientTest, AConfigurationGoesOutByItsPresenceRules) {
  struct Case {
    std::string name;
    WorkflowConfiguration config;
    std::string body;
  };
  // An ID that is empty or not a UUID drops the "id" key altogether, while such an AiModelID is
  // sent as null. Unset numbers become null, but unset texts stay empty strings. Counts keep their
  // low 32 bits, read as signed: 2^32 + 7 goes out as 7, and 0x80000000 (2147483648) as
  // -2147483648.
  const Case cases[] = {
      {"every value set",
       {.ID = kID,
        .Name = "Parcels",
        .Prompt = "look <here>",
        .SourcePrompt = "never sent",
        .JsonSchema = R"({"type":"object"})",
        .AiModelID = kOtherID,
        .MaxTokens = 1024,
        .TopK = 40,
        .Temperature = 0.25,
        .TopP = 1},
       std::string(R"({"aiModelId":")") + kOtherID + R"(","id":")" + kID +
           R"(","includeThoughts":null,"jsonSchema":"{\"type\":\"object\"}","maxTokens":1024,)"
           R"("name":"Parcels","prompt":"look \u003chere\u003e","sourcePrompt":null,)"
           R"("sourceSystemPromptOverride":null,"sourceToolName":null,"temperature":0.25,)"
           R"("thinking":null,"thinkingBudgetTokens":null,"topK":40,"topP":1})"},
      {"nothing set",
       {},
       R"({"aiModelId":null,"includeThoughts":null,"jsonSchema":"","maxTokens":null,"name":"",)"
       R"("prompt":"","sourcePrompt":null,"sourceSystemPromptOverride":null,"sourceToolName":null,)"
       R"("temperature":null,"thinking":null,"thinkingBudgetTokens":null,"topK":null,"topP":null})"},
      {"IDs that are not UUIDs, counts wider than 32 bits",
       {.ID = "x", .AiModelID = "gpt", .MaxTokens = (int64_t{1} << 32) + 7, .TopK = 0x80000000},
       R"({"aiModelId":null,"includeThoughts":null,"jsonSchema":"","maxTokens":7,"name":"",)"
       R"("prompt":"","sourcePrompt":null,"sourceSystemPromptOverride":null,"sourceToolName":null,)"
       R"("temperature":null,"thinking":null,"thinkingBudgetTokens":null,"topK":-2147483648,)"
       R"("topP":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply has neither body nor content type, so Update has to succeed on the status alone.
    Answer("PATCH", "/v1/api/configurations", 200, "", "");
    ASSERT_TRUE(client_->Update(ctx_, c.config));
    auto req = Received();
    EXPECT_EQ(req.method, "PATCH");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");

    // Create, unlike Update, needs a body: the new ID as a JSON string. The reply carries kOtherID
    // rather than the ID that was sent, which shows that the result is taken from the reply.
    Answer("POST", "/v1/api/configurations", 201, std::string("\"") + kOtherID + "\"");
    auto created = client_->Create(ctx_, c.config);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, kOtherID);
    req = Received();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, c.body);
  }
}

// Covers the reading side: a full record, a list, a reply that is not JSON and a missing record.
// The reply spells its ID in capitals and want holds kID, so the mapping has to normalise it.
// "thinking" and "mediaResolution" have no counterpart in want, and a negative MaxTokens comes
// through unchanged.
TEST_F(WorkflowConfigurationClientTest, AConfigurationReadBackMapsEveryField) {
  const std::string full =
      std::string(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","aiModelId":")") + kOtherID +
      R"(","name":"Parcels","prompt":"p","sourcePrompt":"what I typed","jsonSchema":"{}",)"
      R"("maxTokens":-5,"topK":3,"temperature":0.5,"topP":0.9,"thinking":true,"mediaResolution":"High"})";
  const WorkflowConfiguration want{.ID = kID,
                                   .Name = "Parcels",
                                   .Prompt = "p",
                                   .SourcePrompt = "what I typed",
                                   .JsonSchema = "{}",
                                   .AiModelID = kOtherID,
                                   .MaxTokens = -5,
                                   .TopK = 3,
                                   .Temperature = 0.5,
                                   .TopP = 0.9};
  Answer("GET", kConfigPath, 200, full);
  // The ID is passed without hyphens, yet the answer is set up under kConfigPath, so the client
  // must bring the ID into kID's form before it builds the path.
  auto one = client_->Get(ctx_, "0f8fad5bd9cb469fa16570867728950e");
  ASSERT_TRUE(one) << one.error();
  // The result has two layers: the outer one tells whether the call failed, the inner one whether
  // the configuration exists.
  ASSERT_TRUE(*one);
  EXPECT_EQ(**one, want);
  EXPECT_EQ(Received().method, "GET");

  Answer("GET", "/v1/api/configurations", 200, "[" + full + R"(,{"name":null}])");
  auto all = client_->List(ctx_);
  ASSERT_TRUE(all) << all.error();
  // A null name reads like an absent one, so the second element equals a default-constructed
  // record.
  EXPECT_THAT(*all, ::testing::ElementsAre(want, WorkflowConfiguration{}));

  // For List, a 200 reply that is not declared as JSON yields an empty list. The same situation is
  // an error for Get, as StatusesAndBadIDs checks.
  Answer("GET", "/v1/api/configurations", 200, "[{}]", "text/plain");
  auto undecoded = client_->List(ctx_);
  ASSERT_TRUE(undecoded) << undecoded.error();
  EXPECT_TRUE(undecoded->empty());

  // A 404 on Get is an answer and not a failure: the call succeeds with an empty optional.
  Answer("GET", kConfigPath, 404, R"({"errorMessage":"gone"})");
  auto missing = client_->Get(ctx_, kID);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
}

// Create accepts 200 and 201 only, and then still needs a JSON reply holding the ID as a string.
// The first case also shows that an ID in capitals is returned in kOtherID's form.
TEST_F(WorkflowConfigurationClientTest, CreatingNeedsTheNewID) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string want;  // the ID, or the error's text
  };
  // The two failures read differently: an accepted status without a usable ID reports "succeeded
  // ... but response missing ID", any other status reports "failed" with the raw reply body
  // appended. 204 falls in the second group, so its text ends after the colon and space.
  const Case cases[] = {
      {201, "\"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\"", "application/json", kOtherID},
      {200, std::string("\"") + kOtherID + "\"", "application/json", kOtherID},
      {201, std::string("\"") + kOtherID + "\"", "text/plain",
       "create configuration succeeded (status 201) but response missing ID"},
      {200, "{}", "application/json",
       "create configuration succeeded (status 200) but response missing ID"},
      {200, std::string("\"") + kOtherID + "\"", "text/plain",
       "create configuration succeeded (status 200) but response missing ID"},
      {204, "", "", "create configuration failed with status 204: "},
      {400, R"({"errorMessage":"bad model"})", "application/json",
       R"(create configuration failed with status 400: {"errorMessage":"bad model"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body + " " + c.type);
    Answer("POST", "/v1/api/configurations", c.status, c.body, c.type);
    auto got = client_->Create(ctx_, {.Name = "n"});
    // Result and error text share one expected column, so a case that fails where an ID was wanted
    // shows its message in the mismatch.
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

// Delete and Update take 200 and 204 as success. The cases after that pin the error texts, among
// them 201 for Update and 404 for Delete, which is a failure there although Get treats it as "not
// found".
TEST_F(WorkflowConfigurationClientTest, StatusesAndBadIDs) {
  for (int status : {200, 204}) {
    Answer("DELETE", kConfigPath, status, "", "");
    EXPECT_TRUE(client_->Delete(ctx_, kID)) << status;
    Answer("PATCH", "/v1/api/configurations", status, "", "");
    EXPECT_TRUE(client_->Update(ctx_, {.ID = kID})) << status;
  }
  // Brings the differing result types of the operations down to one optional error, so that all
  // calls fit the same std::function type.
  auto err = [](const auto& result) { return testing::ErrorOf(result); };
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string type;
    std::string error;
    // The call is stored and run later, because the answer for the case must be in place before
    // the client sends its request.
    std::function<std::optional<Error>()> call;
  };
  const Case cases[] = {
      {"DELETE", kConfigPath, 404, "application/json",
       "delete configuration failed with status 404: {}",
       [&] { return err(client_->Delete(ctx_, kID)); }},
      {"PATCH", "/v1/api/configurations", 201, "application/json",
       "update configuration failed with status 201: {}",
       [&] { return err(client_->Update(ctx_, {})); }},
      {"GET", kConfigPath, 500, "application/json", "get configuration failed with status 500: {}",
       [&] { return err(client_->Get(ctx_, kID)); }},
      {"GET", kConfigPath, 200, "text/plain", "get configuration response missing body",
       [&] { return err(client_->Get(ctx_, kID)); }},
      {"GET", "/v1/api/configurations", 400, "application/json",
       "list configurations failed with status 400: {}", [&] { return err(client_->List(ctx_)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Answer(c.method, c.path, c.status, "{}", c.type);
    auto got = c.call();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message(), c.error);
  }

  // Forgets the requests of the cases above, so that NothingSent at the end speaks only of the bad
  // IDs.
  ASSERT_TRUE(cloud_->ClearRequests());
  // Empty, too short, and a valid ID with one character too many. Each must be refused with the ID
  // quoted in the message before a request goes out.
  for (const std::string& id : std::vector<std::string>{"", "abc", std::string(kID) + "0"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(testing::ErrorText(client_->Get(ctx_, id)),
              "invalid configuration ID \"" + id + "\"");
    EXPECT_EQ(testing::ErrorText(client_->Delete(ctx_, id)),
              "invalid configuration ID \"" + id + "\"");
  }
  EXPECT_TRUE(NothingSent());
}

// Each operation puts its own name on a failed send. Create and Update get by with an empty
// record, but Get and Delete need a valid ID, because they would otherwise stop at the ID check
// and never try to send.
TEST(WorkflowConfigurationClientSendTest, ASendFailureIsWrappedInEachOperationsWords) {
  auto configs = NewWorkflowConfigurationClient(testing::UnreachablePlatform());
  Context ctx;
  auto err = [](const auto& result) { return testing::ErrorOf(result); };
  testing::ExpectRequestErrors({
      {"create configuration", err(configs->Create(ctx, {}))},
      {"get configuration", err(configs->Get(ctx, kID))},
      {"update configuration", err(configs->Update(ctx, {}))},
      {"delete configuration", err(configs->Delete(ctx, kID))},
      {"list configurations", err(configs->List(ctx))},
  });
}

}  // namespace
}  // namespace tamblo::clients
