// The hub's platform clients against the cloud stand-in's own workflow, configuration, model
// and tool routes (no scripted replies): the records the stand-in keeps and drafts decode
// through the generated client's strict rules, and what the clients send is kept as sent.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "hub/clients/models_client.h"
#include "hub/clients/platform_api/platform_api.gen.h"
#include "hub/clients/platform_clients_testing.h"
#include "hub/clients/tools_client.h"
#include "hub/clients/workflow_client.h"
#include "hub/clients/workflow_configuration_client.h"
#include "hub/repositories/entity_test_util.h"
#include "hub/services/ai_workflow_service.h"
#include "testing/peers/cloud.h"

namespace tamblo {
namespace {

using clients::PlatformRejectionError;
using clients::Workflow;
using clients::WorkflowConfiguration;
using repositories::entity_testing::MakeHubChannel;
using testing::peers::CloudStandIn;

constexpr char kParcels[] = "Tell me when a parcel is left at the door";
// Stands for a missing record first and becomes the ID of a created one later, so the failed
// lookup has to come before the creation.
constexpr char kUnknownID[] = "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d";

class PlatformWorkflowsE2ETest : public repositories::entity_testing::EntityStoreTest {
 protected:
  void SetUp() override {
    EntityStoreTest::SetUp();
    auto cloud = CloudStandIn::Start();
    // A fatal failure here makes gtest skip the test body but still run TearDown, which therefore
    // has to cope with pointers that were never set.
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);
    platform_ = clients::testing::SignedInPlatform(*cloud_);
    ASSERT_NE(platform_, nullptr);
    workflows_ = clients::NewWorkflowClient(platform_);
    configurations_ = clients::NewWorkflowConfigurationClient(platform_);
    ai_ = services::NewAIWorkflowService(workflows_, hub_channels_);
  }

  void TearDown() override {
    ai_.reset();
    cloud_.reset();
    EntityStoreTest::TearDown();
  }

  // A failed listing is recorded as a test failure and then read as an empty list, so a check for
  // emptiness cannot hide it.
  std::vector<Workflow> Workflows() {
    auto got = workflows_->GetWorkflows(ctx_);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<Workflow>{};
  }

  // Reads the hub's own record, not the platform's; an empty string means that no workflow is
  // linked.
  std::string StoredWorkflow(const std::string& hub_channel_id) {
    return Stored<models::HubChannel>(hub_channel_id).ExternalWorkflowId;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<CloudStandIn> cloud_;
  std::shared_ptr<const clients::platform_api::ClientWithResponses> platform_;
  std::shared_ptr<clients::WorkflowClient> workflows_;
  std::shared_ptr<clients::WorkflowConfigurationClientInterface> configurations_;
  std::shared_ptr<services::AIWorkflowService> ai_;
};

TEST_F(PlatformWorkflowsE2ETest, WorkflowsAreDraftedRedraftedUpdatedAndDeleted) {
  Put(MakeHubChannel("hc-front", "ch-front"));
  EXPECT_TRUE(Workflows().empty());

  // A new workflow for the free hub channel, with the configuration drafted with it.
  auto made = ai_->CreateWorkflowFromPrompt(ctx_, kParcels, std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(StoredWorkflow("hc-front"), made->WorkflowID);
  EXPECT_FALSE(made->Name.empty());
  EXPECT_NE(made->Prompt.find(kParcels), std::string::npos) << made->Prompt;
  EXPECT_FALSE(made->Schema.empty());
  ASSERT_EQ(made->TriggerConditions.size(), 1u);
  const auto& trigger = made->TriggerConditions[0];
  EXPECT_FALSE(trigger.Condition.empty() || trigger.WebhookID.empty() ||
               trigger.NotificationTitle.empty() || trigger.NotificationBody.empty());

  auto listed = Workflows();
  ASSERT_EQ(listed.size(), 1u);
  Workflow workflow = listed[0];
  EXPECT_EQ(workflow.ID, made->WorkflowID);
  EXPECT_EQ(workflow.Name, made->Name);
  // The whole struct is compared, so Stream, not named here, must have its default value too.
  EXPECT_EQ(workflow.Ingest, (clients::IngestSettings{.Video = true, .Image = true}));
  EXPECT_EQ(workflow.TriggerConditions,
            (std::vector<clients::TriggerCondition>{{trigger.Condition, trigger.WebhookID}}));
  auto config = configurations_->Get(ctx_, workflow.ConfigurationID);
  // The outer result tells whether the call worked, the inner one whether a record exists. error()
  // is valid only for a failed call, hence the conditional message.
  ASSERT_TRUE(config && *config) << (config ? "no configuration" : config.error().message());
  // SourcePrompt is the user's text word for word, while Prompt is the drafted text that merely
  // contains it.
  EXPECT_EQ((*config)->SourcePrompt, kParcels);
  EXPECT_EQ((*config)->Prompt, made->Prompt);
  EXPECT_EQ((*config)->JsonSchema, made->Schema);

  // The hub channel's workflow is drafted again in place.
  auto redrafted =
      ai_->CreateWorkflowFromPrompt(ctx_, "Count the cars on the drive", std::string("hc-front"));
  ASSERT_TRUE(redrafted) << redrafted.error();
  EXPECT_EQ(redrafted->WorkflowID, made->WorkflowID);
  EXPECT_NE(redrafted->Name, made->Name);
  EXPECT_EQ(StoredWorkflow("hc-front"), made->WorkflowID);
  ASSERT_EQ(Workflows().size(), 1u);
  // Redrafting keeps the configuration's ID as well as the workflow's; a second configuration
  // would show here.
  EXPECT_EQ(Workflows()[0].ConfigurationID, workflow.ConfigurationID);

  // A refused prompt reaches the caller as the platform's rejection; nothing changes.
  Put(MakeHubChannel("hc-back", "ch-back"));
  // hc-front is taken by now, so hc-back gives this call a free hub channel and the refusal can
  // only be about the prompt.
  auto refused = ai_->CreateWorkflowFromPrompt(ctx_, "Please refuse this", std::nullopt);
  ASSERT_FALSE(refused);
  const auto* rejection = errors::As<PlatformRejectionError>(refused.error());
  ASSERT_NE(rejection, nullptr) << refused.error();
  EXPECT_EQ(rejection->Status, 400);
  EXPECT_FALSE(rejection->Reason.empty());
  EXPECT_EQ(StoredWorkflow("hc-back"), "");
  EXPECT_EQ(Workflows().size(), 1u);

  // An update replaces the record; the platform keeps what the client sent.
  workflow = Workflows()[0];
  workflow.Name = "";
  // Assigns the whole struct: Video and Image, true since the draft, fall back to their defaults
  // and are not merged with Stream.
  workflow.Ingest = {.Stream = true};
  ASSERT_TRUE(workflows_->UpdateWorkflow(ctx_, workflow));
  auto read = workflows_->GetWorkflow(ctx_, workflow.ID);
  ASSERT_TRUE(read && *read) << (read ? "no workflow" : read.error().message());
  EXPECT_EQ(**read, workflow);
  auto unknown = workflows_->GetWorkflow(ctx_, kUnknownID);
  ASSERT_TRUE(unknown) << unknown.error();
  // Reading a missing workflow is a success with an empty value, whereas deleting one, further
  // down, is an error.
  EXPECT_FALSE(*unknown);

  // A workflow made from a record keeps its ID.
  Workflow record{.ID = kUnknownID, .Name = "Clips", .Ingest = {.Video = true}};
  auto created = workflows_->CreateWorkflow(ctx_, record);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, kUnknownID);
  ASSERT_EQ(Workflows().size(), 2u);
  // Relies on the listing's order: the updated workflow stays at index 0 and the new one follows
  // it.
  EXPECT_EQ(Workflows()[1], record);

  ASSERT_TRUE(workflows_->DeleteWorkflow(ctx_, workflow.ID));
  auto gone = workflows_->GetWorkflow(ctx_, workflow.ID);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
  auto again = workflows_->DeleteWorkflow(ctx_, workflow.ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("delete workflow failed with status 404"))
      << again.error();
}

TEST_F(PlatformWorkflowsE2ETest, ConfigurationsAreCreatedReplacedWholeAndDeleted) {
  auto models = clients::NewModelsClient(platform_)->GetModels(ctx_);
  ASSERT_TRUE(models) << models.error();
  // front() below needs at least one model.
  ASSERT_FALSE(models->empty());
  // 0.25, like the 0.5 used later, is exact in binary floating point, so comparing whole records
  // with == is reliable.
  WorkflowConfiguration config{.Name = "Parcels",
                               .Prompt = "Is there a parcel?",
                               .JsonSchema = R"({"type":"object"})",
                               .AiModelID = models->front().ID,
                               .MaxTokens = 0,
                               .Temperature = 0.25};
  auto id = configurations_->Create(ctx_, config);
  ASSERT_TRUE(id) << id.error();
  // The platform assigns the ID, so the expected record takes it over before the comparisons.
  config.ID = *id;
  auto got = configurations_->Get(ctx_, *id);
  ASSERT_TRUE(got && *got) << (got ? "no configuration" : got.error().message());
  EXPECT_EQ(**got, config);
  auto listed = configurations_->List(ctx_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, std::vector<WorkflowConfiguration>{config});

  // An update sends the whole record: what it lacks is gone afterwards.
  WorkflowConfiguration update{.ID = *id, .Name = "Cars", .TopK = 40, .TopP = 0.5};
  ASSERT_TRUE(configurations_->Update(ctx_, update));
  got = configurations_->Get(ctx_, *id);
  ASSERT_TRUE(got && *got) << (got ? "no configuration" : got.error().message());
  // Prompt, JsonSchema, AiModelID, MaxTokens and Temperature must be back at their defaults; a
  // merging update would keep the 0.25 and fail here.
  EXPECT_EQ(**got, update);

  ASSERT_TRUE(configurations_->Delete(ctx_, *id));
  got = configurations_->Get(ctx_, *id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
  auto again = configurations_->Delete(ctx_, *id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("delete configuration failed with status 404"))
      << again.error();
  // Updating a deleted configuration must not bring it back under its old ID.
  auto unknown = configurations_->Update(ctx_, update);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("update configuration failed with status 404"))
      << unknown.error();
}

TEST_F(PlatformWorkflowsE2ETest, TheDraftingToolsAnswerWithTheTextsOfADraftedWorkflow) {
  auto tools = clients::NewToolsClient(platform_);
  auto both = tools->GeneratePromptAndSchema(ctx_, kParcels, std::nullopt, std::nullopt);
  ASSERT_TRUE(both) << both.error();
  auto schema = tools->GenerateSchema(ctx_, kParcels, std::nullopt, std::nullopt);
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_EQ(*schema, both->OutputSchema);
  // The request is the third argument here; the first must leave no trace, since the result has to
  // equal the prompt drafted from kParcels alone.
  auto prompt = tools->GenerateUserPrompt(ctx_, "ignored", std::string(kParcels), std::nullopt);
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_EQ(prompt->Prompt, both->UserPrompt);

  // The tools above ran without a hub channel, but the service needs a free one to attach its
  // workflow to.
  Put(MakeHubChannel("hc-front", "ch-front"));
  auto made = ai_->CreateWorkflowFromPrompt(ctx_, kParcels, std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(std::tie(made->Name, made->Prompt, made->Schema),
            std::tie(both->WorkflowName, both->UserPrompt, both->OutputSchema));
}

}  // namespace
}  // namespace tamblo
