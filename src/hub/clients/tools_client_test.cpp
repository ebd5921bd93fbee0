// The tools client against the cloud stand-in over HTTPS: the request body, the decoding of a
// 200 whatever its content type, and the four error texts of each tool.
#include "hub/clients/tools_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "hub/clients/platform_clients_testing.h"

namespace tamblo::clients {
namespace {

// Lets one test body run against the three tools: a row's call hides that tool's result type and
// keeps only its error, so a loop can check what the tools share. The decoded values differ from
// tool to tool and are checked by direct calls on client_.
class ToolsClientTest : public testing::ClientTestOf<NewToolsClient> {
 protected:
  // One tool: its path and words, and a call that gives its error or nothing.
  struct Tool {
    std::string path;
    // The words that open this tool's error texts; the tests build the expected messages from it
    // and also compare it to pick out the schema tool.
    std::string op;
    // Returns nothing on success and the error otherwise; the decoded value is dropped. The
    // arguments after the context are the user prompt, then the system prompt.
    std::function<std::optional<Error>(ToolsClientInterface&, const Context&,
                                       const std::optional<std::string>&,
                                       const std::optional<std::string>&)>
        call;
  };
  // The description is "desc" in each row, so a body holding "desc" shows that the user prompt was
  // not used.
  static std::vector<Tool> Tools() {
    return {
        {"/v1/api/tools/generate-prompt-and-schema", "generate prompt and schema",
         [](ToolsClientInterface& t, const Context& ctx, const auto& user, const auto& system) {
           auto got = t.GeneratePromptAndSchema(ctx, "desc", user, system);
           // got tests true on success. The two branches differ in type, and std::optional around
           // the error gives them a common one, std::optional<Error>, which the lambda returns.
           return got ? std::nullopt : std::optional(got.error());
         }},
        {"/v1/api/tools/generate-schema", "generate schema",
         [](ToolsClientInterface& t, const Context& ctx, const auto& user, const auto& system) {
           auto got = t.GenerateSchema(ctx, "desc", user, system);
           return got ? std::nullopt : std::optional(got.error());
         }},
        {"/v1/api/tools/generate-user-prompt", "generate user prompt",
         [](ToolsClientInterface& t, const Context& ctx, const auto& user, const auto& system) {
           auto got = t.GenerateUserPrompt(ctx, "desc", user, system);
           return got ? std::nullopt : std::optional(got.error());
         }},
    };
  }
};

// Runs three cases for each of three tools, nine requests in all. Bodies are compared as exact
// text, so key order and escaping count as well as the values.
TEST_F(ToolsClientTest, TheUserPromptStandsInForTheDescriptionOnlyWhenNotEmpty) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> system;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"systemPrompt":null,"userPrompt":"desc"})"},
      {"", "", R"({"systemPrompt":"","userPrompt":"desc"})"},
      {"mine <b>", "sys", R"({"systemPrompt":"sys","userPrompt":"mine \u003cb\u003e"})"},
  };
  for (const auto& tool : Tools()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(tool.op + " " + c.body);
      // The reply has to decode for the tool at hand or the call would fail: the schema tool needs
      // a JSON string, while the other two accept an object with no fields.
      Answer("POST", tool.path, 200, tool.op == "generate schema" ? R"("s")" : "{}");
      auto err = tool.call(*client_, ctx_, c.user, c.system);
      ASSERT_FALSE(err) << *err;
      auto req = Received();
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.body, c.body);
      EXPECT_EQ(req.Header("Content-Type"), "application/json");
    }
  }
}

// Uses text/plain and an empty content type, so a decoder that looked at the header first would
// fail here.
TEST_F(ToolsClientTest, RepliesAreDecodedWhateverTheirContentType) {
  Answer("POST", "/v1/api/tools/generate-prompt-and-schema", 200,
         R"({"workflowName":"Parcels","userPrompt":"p","outputSchema":"{}","triggerCondition":"t",)"
         R"("notificationTitle":"nt","notificationBody":"nb","extra":1})",
         "text/plain");
  auto both = client_->GeneratePromptAndSchema(ctx_, "desc", std::nullopt, std::nullopt);
  ASSERT_TRUE(both) << both.error();
  // The initialiser goes by position, so reordering the fields of the struct changes what this
  // line compares. The reply's "extra" key is ignored.
  EXPECT_EQ(*both, (GeneratePromptAndSchemaResult{"Parcels", "p", "{}", "t", "nt", "nb"}));

  // This reply leaves out triggerCondition and notificationTitle; the expected value below does
  // not name them, so both must come back empty.
  Answer("POST", "/v1/api/tools/generate-user-prompt", 200,
         R"({"workflowName":"Parcels","prompt":"p","notificationBody":"nb"})", "");
  auto prompt = client_->GenerateUserPrompt(ctx_, "desc", std::nullopt, std::nullopt);
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_EQ(*prompt, (GenerateUserPromptResult{
                         .WorkflowName = "Parcels", .Prompt = "p", .NotificationBody = "nb"}));

  // The reply is a JSON string whose content is itself JSON. Decoding removes one layer of
  // quoting, so {\"type\":\"object\"} arrives as {"type":"object"}.
  Answer("POST", "/v1/api/tools/generate-schema", 200, R"("{\"type\":\"object\"}")", "text/plain");
  auto schema = client_->GenerateSchema(ctx_, "desc", std::nullopt, std::nullopt);
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_EQ(*schema, R"({"type":"object"})");
}

TEST_F(ToolsClientTest, FailuresOfEachTool) {
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string ending;  // after the tool's words; a decode error's cause is not compared
  };
  // A 200 fails only in decoding, here on an empty body and on an array. A 201 is refused although
  // it is a success status in HTTP, and a refused reply's body is repeated whole, JSON or not.
  const Case cases[] = {
      {200, "", "application/json", " response decode failed: "},
      {200, "[1]", "application/json", " response decode failed: "},
      {201, "{}", "application/json", " failed with status 201: {}"},
      {400, R"({"errorMessage":"too vague"})", "application/json",
       R"( failed with status 400: {"errorMessage":"too vague"})"},
      {500, "boom", "text/plain", " failed with status 500: boom"},
  };
  for (const auto& tool : Tools()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(tool.op + " " + std::to_string(c.status) + " " + c.body);
      Answer("POST", tool.path, c.status, c.body, c.type);
      auto err = tool.call(*client_, ctx_, std::nullopt, std::nullopt);
      ASSERT_TRUE(err);
      if (c.status == 200) {
        EXPECT_THAT(err->message(), ::testing::StartsWith(tool.op + c.ending));
        // The text must go on after the prefix, which proves that a cause was added without fixing
        // its wording.
        EXPECT_GT(err->message().size(), (tool.op + c.ending).size());
      } else {
        EXPECT_EQ(err->message(), tool.op + c.ending);
      }
    }
  }

  // A schema must be one JSON text, not an object.
  Answer("POST", "/v1/api/tools/generate-schema", 200, R"({"type":"object"})");
  // Kept out of the loop because an object is a good reply for the other two tools and only the
  // schema tool must refuse it.
  auto object = client_->GenerateSchema(ctx_, "desc", std::nullopt, std::nullopt);
  ASSERT_FALSE(object);
  EXPECT_THAT(object.error().message(),
              ::testing::StartsWith("generate schema response decode failed: "));

  auto unreachable = NewToolsClient(testing::UnreachablePlatform());
  std::vector<std::pair<std::string, std::optional<Error>>> calls;
  for (const auto& tool : Tools()) {
    // Each error is stored beside the words it should open with, so one check below covers the
    // three tools.
    calls.emplace_back(tool.op, tool.call(*unreachable, ctx_, std::nullopt, std::nullopt));
  }
  testing::ExpectRequestErrors(calls);
}

}  // namespace
}  // namespace tamblo::clients
