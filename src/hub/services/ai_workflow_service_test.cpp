/*
 * Exercises the path from a prompt to a workflow bound to a hub channel: which hub channel is
 * picked, whether the platform is asked for a new draft or a re-draft, and what is stored, tracked
 * or undone. The fixture joins the test store, a fake platform client that records its calls and a
 * fake analytics sink. Tests put hub channels in the store first, then call the service and
 * compare its result with the stored rows, the recorded calls and the events. The conversion of a
 * draft to the local API's result is checked without the fixture.
 */
#include "hub/services/ai_workflow_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "hub/repositories/entity_test_util.h"
#include "hub/services/services_test_util.h"

namespace tamblo::services {
namespace {

using repositories::entity_testing::MakeHubChannel;
using services_testing::FakeAnalytics;

// Only the ID varies between drafts. AIWorkflowResultTest repeats the other texts literally, so a
// change here has to be made there too. The active flag, the configuration ID and the webhook's
// name and enabled flag are filled so that the conversion has something to leave out.
clients::GeneratedWorkflow Drafted(std::string id) {
  return clients::GeneratedWorkflow{.ID = std::move(id),
                                    .Name = "Parcels",
                                    .IsActive = true,
                                    .ConfigurationID = "cfg-1",
                                    .Prompt = "tell me when a parcel arrives",
                                    .Schema = R"({"type":"object"})",
                                    .TriggerConditions = {{.Condition = "parcel",
                                                           .Webhook = {.ID = "wh-1",
                                                                       .Name = "push",
                                                                       .Title = "Parcel",
                                                                       .Body = "A parcel arrived",
                                                                       .IsEnabled = true}}}};
}

// Drafts "wf-new-<n>" and re-drafts the given ID; records every call.
class FakeGenerationClient final : public clients::WorkflowGenerationClientInterface {
 public:
  Result<clients::GeneratedWorkflow> GenerateWorkflow(const Context&,
                                                      std::string_view prompt) override {
    std::lock_guard lock(mu_);
    // Recorded before the error check, so a refused call shows up in Calls() as well.
    calls_.push_back("generate " + std::string(prompt));
    if (generate_error) return *generate_error;
    // The number is the count of all calls so far, this one included, not of drafts alone:
    // generate, delete, generate yields "wf-new-1" and then "wf-new-3".
    return Drafted("wf-new-" + std::to_string(calls_.size()));
  }
  Result<clients::GeneratedWorkflow> UpdateGeneratedWorkflow(const Context&,
                                                             std::string_view workflow_id,
                                                             std::string_view prompt) override {
    std::lock_guard lock(mu_);
    calls_.push_back("update " + std::string(workflow_id) + " " + std::string(prompt));
    return Drafted(std::string(workflow_id));
  }
  Status DeleteWorkflow(const Context&, std::string_view workflow_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("delete " + std::string(workflow_id));
    // The attempt is already recorded at this point, which lets a test see a rollback that was
    // tried and failed.
    if (delete_error) return *delete_error;
    return OkStatus();
  }
  std::vector<std::string> Calls() const {
    // Returns a copy made under the lock, so a test can compare the list without holding mu_.
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The two errors are not guarded by mu_: set them before the call under test, not while one is
  // running. Once set, an error is returned by every later call of its method until it is reset.
  std::optional<Error> generate_error;
  std::optional<Error> delete_error;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class AIWorkflowServiceTest : public services_testing::ServicesStoreTest {
 protected:
  // The service is built from the inherited hub_channels_ and analytics_, so the base set-up runs
  // first. The service gets its own pointer to the sink here; assigning another one to analytics_
  // later in a test would not reach it.
  void SetUp() override {
    ServicesStoreTest::SetUp();
    service_ = NewAIWorkflowService(generation_, hub_channels_);
    service_->SetAnalytics(analytics_);
  }

  // Reads the row itself and not the service's answer, so it shows what was really saved. Empty
  // text means that the hub channel has no workflow.
  std::string StoredWorkflow(const std::string& id) {
    return Stored<models::HubChannel>(id).ExternalWorkflowId;
  }

  // Takes the workflow off the hub channel again, directly in the store.
  void MarkFree(const std::string& id) {
    // The whole row is read, changed and saved, which leaves its other columns as they were. A
    // failing ASSERT_TRUE ends only this helper; the calling test runs on.
    auto row = Stored<models::HubChannel>(id);
    row.ExternalWorkflowId.clear();
    auto st = database::Save(H(), row);
    ASSERT_TRUE(st) << st.error();
  }

  std::shared_ptr<FakeGenerationClient> generation_ = std::make_shared<FakeGenerationClient>();
  std::shared_ptr<AIWorkflowService> service_;
};

TEST_F(AIWorkflowServiceTest, WithoutAHubChannelIDTheFreeHubChannelGetsANewWorkflow) {
  auto taken = MakeHubChannel("hc-taken", "ch-taken");
  taken.ExternalWorkflowId = "wf-old";
  Put(taken);
  // With a single free hub channel the choice has one possible outcome, so this test says nothing
  // about the ranking by resolution.
  Put(MakeHubChannel("hc-free", "ch-free"));
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(id ? "empty text" : "absent");
    // The first pass binds a workflow to "hc-free". Without freeing it again the second pass would
    // find both hub channels taken and end in ErrNoHubChannelAvailable.
    MarkFree("hc-free");
    auto made = service_->CreateWorkflowFromPrompt(Context::Background(), "parcels", id);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(StoredWorkflow("hc-free"), made->WorkflowID);
    // Only the prefix is compared because the number depends on how many calls the fake has seen,
    // and it differs between the passes.
    EXPECT_TRUE(made->WorkflowID.starts_with("wf-new-"));
    EXPECT_EQ(StoredWorkflow("hc-taken"), "wf-old");
  }
  // One event for each of the two passes.
  ASSERT_EQ(analytics_->Events().size(), 2u);
  for (const auto& event : analytics_->Events()) {
    EXPECT_EQ(event.event, "ai_workflow_created");
    // The event carries the second argument of MakeHubChannel, "ch-free", and not the row's ID
    // "hc-free".
    EXPECT_EQ(event.properties.at("channel_id"), "ch-free");
  }
}

TEST_F(AIWorkflowServiceTest, AHubChannelWithAWorkflowHasItRedraftedInPlace) {
  auto taken = MakeHubChannel("hc-1", "ch-1");
  taken.ExternalWorkflowId = "wf-old";
  Put(taken);
  // Taken after the set-up write, so that the comparison below shows that a re-draft leaves the
  // store as it was: the workflow keeps its ID and nothing has to be bound.
  const std::string before = Dump();
  auto made = service_->CreateWorkflowFromPrompt(Context::Background(), "cats", "hc-1");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->WorkflowID, "wf-old");
  // The comparison covers the full list, so it also rules out a generate or a delete beside the
  // update.
  EXPECT_EQ(generation_->Calls(), std::vector<std::string>{"update wf-old cats"});
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(analytics_->Names(), std::vector<std::string>{"ai_workflow_updated"});
}

// Binding a new workflow to a hub channel is the user's change, journalled as theirs so that it
// reaches the cloud, whichever way the hub channel was chosen.
TEST_F(AIWorkflowServiceTest, BindingANewWorkflowIsTheUsersChange) {
  Put(MakeHubChannel("hc-1", "ch-1"));
  for (const std::optional<std::string>& id :
       {std::optional<std::string>("hc-1"), std::optional<std::string>()}) {
    SCOPED_TRACE(id ? "named" : "chosen");
    MarkFree("hc-1");
    // These are the store's journalled changes, not the analytics events. Reading them here
    // discards those left by the set-up and MarkFree, so that the check below sees the binding
    // alone.
    Events();
    auto made = service_->CreateWorkflowFromPrompt(Context::Background(), "parcels", id);
    ASSERT_TRUE(made) << made.error();
    EXPECT_THAT(Events(), ::testing::ElementsAre(repositories::entity_testing::Event(
                              "hc-1", models::ObjectTypeHubChannel, "UPDATE")));
  }
}

TEST_F(AIWorkflowServiceTest, NoHubChannelToBindIsToldApartFromAStoreFailure) {
  auto taken = MakeHubChannel("hc-1", "ch-1");
  taken.ExternalWorkflowId = "wf-old";
  Put(taken);
  auto unknown = service_->CreateWorkflowFromPrompt(Context::Background(), "p", "hc-missing");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), ErrHubChannelNotFound)) << unknown.error();
  auto none = service_->CreateWorkflowFromPrompt(Context::Background(), "p", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoHubChannelAvailable)) << none.error();
  // Both refusals come before the platform is asked, so no workflow is left there that would have
  // to be deleted.
  EXPECT_TRUE(generation_->Calls().empty());
  EXPECT_TRUE(analytics_->Events().empty());
}

TEST_F(AIWorkflowServiceTest, AFailedLocalWriteDeletesTheNewWorkflowAgain) {
  Put(MakeHubChannel("hc-1", "ch-1"));
  // Only updates are refused, and only after the row is in place: the hub channel can still be
  // found and the draft made, and the step that fails is storing the workflow's ID.
  Refuse("no_update", "UPDATE ON hub_channels");
  for (bool rollback_fails : {false, true}) {
    SCOPED_TRACE(rollback_fails);
    // The error stays set from the second pass on. The caller must still get the error of the
    // local write, not that of the failed rollback.
    if (rollback_fails) generation_->delete_error = errors::New("delete workflow failed");
    auto made = service_->CreateWorkflowFromPrompt(Context::Background(), "p", "hc-1");
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().message().starts_with("updating hub channel: ")) << made.error();
  }
  // In the first pass generate is call 1 and delete call 2; in the second, generate is call 3,
  // hence "wf-new-3", and its delete is call 4.
  EXPECT_EQ(generation_->Calls(), (std::vector<std::string>{"generate p", "delete wf-new-1",
                                                            "generate p", "delete wf-new-3"}));
  EXPECT_EQ(StoredWorkflow("hc-1"), "");
  EXPECT_TRUE(analytics_->Events().empty());
}

TEST_F(AIWorkflowServiceTest, APlatformRefusalStaysReachable) {
  Put(MakeHubChannel("hc-1", "ch-1"));
  // The refusal is already wrapped once when it leaves the client, and the service adds its own
  // prefix. The lookup below has to find the typed error through both layers.
  generation_->generate_error = errors::Errorf(
      "generate workflow failed: {}",
      errors::Make(clients::PlatformRejectionError{.Status = 400, .Reason = "too vague"}));
  auto made = service_->CreateWorkflowFromPrompt(Context::Background(), "p", "hc-1");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("generating workflow: ")) << made.error();
  const auto* refusal = errors::As<clients::PlatformRejectionError>(made.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Reason, "too vague");
}

TEST(AIWorkflowResultTest, CarriesTheDraftAndItsNotificationsOnly) {
  // The defaulted comparison covers every field of the result and of its triggers, so a field that
  // is not carried over fails here.
  EXPECT_EQ(ToAIWorkflowResult(Drafted("wf-1")),
            (AIWorkflowResult{.WorkflowID = "wf-1",
                              .Name = "Parcels",
                              .Prompt = "tell me when a parcel arrives",
                              .Schema = R"({"type":"object"})",
                              .TriggerConditions = {{.Condition = "parcel",
                                                     .WebhookID = "wh-1",
                                                     .NotificationTitle = "Parcel",
                                                     .NotificationBody = "A parcel arrived"}}}));
  // A draft without triggers gives an empty list and not an error or a blank trigger.
  auto bare = Drafted("wf-2");
  bare.TriggerConditions.clear();
  EXPECT_TRUE(ToAIWorkflowResult(bare).TriggerConditions.empty());
}

}  // namespace
}  // namespace tamblo::services
