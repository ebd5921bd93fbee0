/*
 * Runs the handlers of the workflow controller through api_testing::Run and checks the status, the
 * body and the side effects. The AI service, the platform and the configurations are fakes, while
 * hub channels live in a real store behind a thin wrapper. Wrapper and fake platform write into
 * one shared journal, so a test can assert the order of calls across the two. Failures are
 * injected by setting an error on a fake or on the wrapper, and last until the test resets them.
 * Replies are mostly compared as exact text, which also fixes member order and escaping.
 */
#include "hub/api/workflow_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/api/controller_test_util.h"
#include "hub/clients/service_calls.h"
#include "hub/repositories/entity_test_util.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;
using api_testing::Reply;
using repositories::entity_testing::MakeHubChannel;

// This ID and kOtherWF have to differ, since the refusal and delete tests rely on telling one
// workflow from the other.
constexpr char kWF[] = "0f8e7d6c-5b4a-4938-8271-6a5b4c3d2e1f";
constexpr char kOtherWF[] = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
// The configuration that Parcels() belongs to. A test that wants a joined source prompt lists a
// configuration with this ID.
constexpr char kConfig[] = "c0c0c0c0-1111-4222-8333-444455556666";

// Builds the full error body so that tests can compare it as text. Marshal adds the quotes and
// escapes, so "x" gives {"message":"x","status":"error"}.
std::string ErrorReply(const std::string& message) {
  return R"({"message":)" + json::Marshal(message) + R"(,"status":"error"})";
}

// The word appears in none of the controller's fixed messages, so finding it in a reply would mean
// that an internal cause got out.
Error Boom() { return errors::New("boom"); }

// A platform refusal wrapped the way the clients and the AI workflow service hand it on.
Error Refusal(const std::string& reason) {
  // The refusal sits one level below a text prefix, so the controller has to find it by type. Of
  // its two members only Reason reaches the reply.
  return errors::Errorf("generating workflow: {}", errors::Make(clients::PlatformRejectionError{
                                                       .Status = 400, .Reason = reason}));
}

// The real hub channel store, with writes noted in a journal shared with the fake platform and
// failures injected per operation.
class JournalledHubChannels : public repositories::HubChannelsRepository {
 public:
  // Shares ownership of the store but only borrows the journal, which must outlive this object.
  // The fixture owns the journal and drops the wrapper in TearDown.
  JournalledHubChannels(std::shared_ptr<repositories::HubChannelsRepository> store,
                        std::vector<std::string>* journal)
      : store_(std::move(store)), journal_(journal) {}

  // While one of these is set, the matching read returns it and the store is not asked.
  std::optional<tamblo::Error> fail_find, fail_get;
  std::string fail_update_of;  // the hub channel whose Update fails

  // The attempt is noted before the failure is injected, so a failed save also shows in the
  // journal. Clearing a link reads "store update hc-1 -> ''". On an injected failure the real
  // store is not touched and the record keeps its old workflow.
  Status Update(const Context& ctx, models::HubChannel& hc) override {
    journal_->push_back("store update " + hc.ID + " -> '" + hc.ExternalWorkflowId + "'");
    if (hc.ID == fail_update_of) return Boom();
    return store_->Update(ctx, hc);
  }
  // Reads leave no journal entry. A comparison with the journal therefore covers the store's
  // updates and the platform's calls, but not the lookups in between.
  Result<std::vector<models::HubChannel>> FindAllByExternalWorkflowId(
      const Context& ctx, const std::string& workflow_id) override {
    if (fail_find) return *fail_find;
    return store_->FindAllByExternalWorkflowId(ctx, workflow_id);
  }
  // Has its own switch, apart from the one for the search by workflow, because update uses this
  // lookup and delete uses the other.
  Result<models::HubChannel> GetByID(const Context& ctx, const std::string& id) override {
    if (fail_get) return *fail_get;
    return store_->GetByID(ctx, id);
  }

  // From here on the calls pass straight through, without a journal entry or an injected failure;
  // they complete the interface.
  Status Create(const Context& ctx, models::HubChannel& hc) override {
    return store_->Create(ctx, hc);
  }
  Status CreateOrUpdate(const Context& ctx, models::HubChannel& hc) override {
    return store_->CreateOrUpdate(ctx, hc);
  }
  Status Delete(const Context& ctx, const std::string& id) override {
    return store_->Delete(ctx, id);
  }
  Result<std::vector<models::HubChannel>> GetAll(const Context& ctx) override {
    return store_->GetAll(ctx);
  }
  Result<std::vector<models::HubChannel>> GetAllIncludeDeleted(const Context& ctx) override {
    return store_->GetAllIncludeDeleted(ctx);
  }
  Result<std::optional<models::HubChannel>> GetBestResolutionWithoutWorkflow(
      const Context& ctx) override {
    return store_->GetBestResolutionWithoutWorkflow(ctx);
  }
  Result<models::HubChannel> GetByChannelId(const Context& ctx,
                                            const std::string& channel_id) override {
    return store_->GetByChannelId(ctx, channel_id);
  }
  Result<models::HubChannel> GetByIDIncludeDeleted(const Context& ctx,
                                                   const std::string& id) override {
    return store_->GetByIDIncludeDeleted(ctx, id);
  }
  Status SoftDelete(const Context& ctx, const std::string& id) override {
    return store_->SoftDelete(ctx, id);
  }

 private:
  const std::shared_ptr<repositories::HubChannelsRepository> store_;
  std::vector<std::string>* const journal_;
};

// The condition holds <, > and & so that replies show how JSON text escapes them. SourcePrompt is
// left empty, so a prompt seen in a list or read reply can only have come from the configurations.
clients::Workflow Parcels() {
  return clients::Workflow{
      .ID = kWF,
      .Name = "Parcels",
      .ConfigurationID = kConfig,
      .Ingest = {.Video = true, .Image = true, .Stream = true},
      .TriggerConditions = {{.Condition = "parcel <> 0 & seen", .WebhookID = "wh-1"}}};
}

// Holds one controller with its collaborators and gives the tests a short call per handler. The
// base class supplies the real hub channel store, the helpers that fill and read it, and the
// recorded change events.
class WorkflowControllerTest : public repositories::entity_testing::EntityStoreTest {
 protected:
  void SetUp() override {
    // Has to run first, because the wrapper below is built around the hub_channels_ of the base
    // class.
    EntityStoreTest::SetUp();
    // The platform gets the same list as the store wrapper, which makes the journal one timeline
    // for both.
    platform_->journal = &journal_;
    store_ = std::make_shared<JournalledHubChannels>(hub_channels_, &journal_);
    controller_ = std::make_shared<WorkflowController>(ai_, platform_, configs_, store_);
  }

  void TearDown() override {
    // The controller holds the wrapper and the wrapper holds the real store, so they are released
    // in that order, before the base class tears down.
    controller_.reset();
    store_.reset();
    EntityStoreTest::TearDown();
  }

  // Runs op of the controller; with request_ended set, on a request whose client went away.
  template <class Op>
  Reply Call(Op op, const std::string& method, const std::string& pattern,
             const std::string& target, const std::string& body = "") {
    // The handler closure gets its own copies of the controller pointer, the member function
    // pointer and the flag. Since op is a pointer to a member function, all six handlers can share
    // this one path.
    auto c = controller_;
    return api_testing::Run(
        [c, op, ended = request_ended_](http::ServerRequest& req, http::ServerResponse& resp) {
          if (ended) {
            // Derives a context from the request's own, cancels it and puts it back before the
            // handler starts. A handler that passes on req.context() then hands out an ended
            // context, which the fakes can notice.
            auto [ctx, cancel] = req.context().WithCancel();
            cancel();
            req.SetContext(ctx);
          }
          ((*c).*op)(req, resp);
        },
        method, pattern, target, body);
  }
  Reply Create(const std::string& body) {
    return Call(&WorkflowController::HandleCreateWorkflow, "POST", "/api/v1/workflows",
                "/api/v1/workflows", body);
  }
  Reply List() {
    return Call(&WorkflowController::HandleGetWorkflows, "GET", "/api/v1/workflows",
                "/api/v1/workflows");
  }
  // The pattern names the ":id" part and the target fills it. The ID is appended without escaping,
  // so a test decides exactly which characters arrive.
  Reply Read(const std::string& id) {
    return Call(&WorkflowController::HandleGetWorkflow, "GET", "/api/v1/workflows/:id",
                "/api/v1/workflows/" + id);
  }
  Reply Update(const std::string& id, const std::string& body) {
    return Call(&WorkflowController::HandleUpdateWorkflow, "PUT", "/api/v1/workflows/:id",
                "/api/v1/workflows/" + id, body);
  }
  Reply Rewrite(const std::string& id, const std::string& body) {
    return Call(&WorkflowController::HandleRegenerateWorkflow, "PATCH",
                "/api/v1/workflows/:id/generate", "/api/v1/workflows/" + id + "/generate", body);
  }
  Reply Delete(const std::string& id) {
    return Call(&WorkflowController::HandleDeleteWorkflow, "DELETE", "/api/v1/workflows/:id",
                "/api/v1/workflows/" + id);
  }

  // A stored hub channel running workflow_id (none when empty).
  void PutHubChannel(const std::string& id, const std::string& workflow_id) {
    // Put belongs to the base class and bypasses the wrapper, so preparing hub channels leaves the
    // journal empty and does not disturb later comparisons.
    auto hc = MakeHubChannel(id, "ch-" + id);
    hc.ExternalWorkflowId = workflow_id;
    Put(hc);
  }
  // Looks at the stored record instead of a reply, so it shows what was really saved.
  std::string RunningOn(const std::string& id) {
    return Stored<models::HubChannel>(id).ExternalWorkflowId;
  }

  // Copied by Call for each request, so a test can set it halfway and affect only the requests
  // after that.
  bool request_ended_ = false;
  // Calls appear in the order they were made. Tests clear it between phases so that a comparison
  // covers one request.
  std::vector<std::string> journal_;
  // GoogleTest builds a new fixture for each test, so results and failures set on these fakes do
  // not carry over to the next one.
  std::shared_ptr<api_testing::FakeAIWorkflows> ai_ =
      std::make_shared<api_testing::FakeAIWorkflows>();
  std::shared_ptr<api_testing::FakeWorkflowPlatform> platform_ =
      std::make_shared<api_testing::FakeWorkflowPlatform>();
  std::shared_ptr<api_testing::FakeWorkflowConfigs> configs_ =
      std::make_shared<api_testing::FakeWorkflowConfigs>();
  std::shared_ptr<JournalledHubChannels> store_;
  std::shared_ptr<WorkflowController> controller_;
};

TEST_F(WorkflowControllerTest, AnIDThatIsNotAUUIDIsRefusedBeforeAnyCloudOrStoreCall) {
  // "w1" is both the workflow of this hub channel and the first bad ID. A delete that got past the
  // ID check would clear the link, and the last expectation would show it.
  PutHubChannel("hc-1", "w1");
  // The entry with the moved hyphen has 36 characters, just like a proper UUID, so a check of the
  // length alone would not refuse it.
  const std::vector<std::string> bad = {
      "w1",
      "0f8e7d6c-5b4a-4938-8271-6a5b4c3d2e1",        // one digit short
      "0f8e7d6c-5b4a-4938-8271-6a5b4c3d2e1g",       // not hexadecimal
      "0f8e7d6c5b4a-4938-8271-6a5b4c3d2e1f0",       // hyphen moved
      "urn:uuid:0f8e7d6c5b4a493882716a5b4c3d2e1f",  // bare digits behind the prefix
  };
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    // The bodies are valid for their handlers, which leaves the ID as the only ground for a
    // refusal. All four requests run before the first reply is compared.
    for (const Reply& r : {Read(id), Update(id, R"({"hubChannelId":"hc-1"})"),
                           Rewrite(id, R"({"userPrompt":"cats"})"), Delete(id)}) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, ErrorReply("Invalid workflow ID format"));
    }
  }
  EXPECT_TRUE(journal_.empty());
  EXPECT_TRUE(platform_->calls.empty());
  EXPECT_EQ(configs_->listed, 0);
  EXPECT_EQ(RunningOn("hc-1"), "w1");
}

// Covers the four accepted forms: canonical in capitals (36 characters), braced (38), with the URN
// prefix (45) and bare digits (32).
TEST_F(WorkflowControllerTest, EveryAcceptedIDFormReachesThePlatformAsReceived) {
  for (const std::string& id : {std::string("0F8E7D6C-5B4A-4938-8271-6A5B4C3D2E1F"),
                                std::string("{0f8e7d6c-5b4a-4938-8271-6a5b4c3d2e1f}"),
                                std::string("URN:UUID:0f8e7d6c-5b4a-4938-8271-6a5b4c3d2e1f"),
                                std::string("0f8e7d6c5b4a493882716a5b4c3d2e1f")}) {
    SCOPED_TRACE(id);
    // Cleared in each round so that the comparison below sees the calls for one spelling only.
    platform_->calls.clear();
    // The platform holds no workflow and no hub channel is linked. The read therefore ends in 404
    // and the delete in 200, yet both have reached the platform.
    EXPECT_EQ(Read(id).status, 404);
    EXPECT_EQ(Delete(id).status, 200);
    EXPECT_EQ(platform_->calls, (std::vector<std::string>{"get " + id, "delete " + id}));
  }
}

TEST_F(WorkflowControllerTest, TheCloudCallsRunInTheRequestsOwnContext) {
  platform_->workflows = {Parcels()};
  // From here on each request runs with an ended context. The replies are not looked at; what
  // counts is what the fakes noted about the context they were given.
  request_ended_ = true;
  Create(R"({"description":"parcels"})");
  List();
  Read(kWF);
  Update(kWF, R"({"name":"New"})");
  Rewrite(kWF, R"({"userPrompt":"cats"})");
  // Create goes to the AI service and adds nothing to the platform's calls, which is why it is
  // checked separately from the five below.
  ASSERT_EQ(ai_->calls.size(), 1u);
  EXPECT_TRUE(ai_->calls[0].ended);
  EXPECT_EQ(platform_->calls.size(), 5u);  // list, read, read and write, rewrite
  // Holds one flag per platform call. Comparing with a list of the same length, all true, catches
  // a single call made in some other context.
  EXPECT_EQ(platform_->ended, std::vector<bool>(platform_->calls.size(), true));
}

// ---- create ----

TEST_F(WorkflowControllerTest, CreateAnswersTheDraftWithEveryTriggerMember) {
  // The first trigger has both notification texts and the second has none, so the body below shows
  // that empty texts are left out instead of being sent as "".
  ai_->result = {.WorkflowID = kWF,
                 .Name = "Parcels",
                 .Prompt = "Is there a parcel?",
                 .Schema = R"({"type":"object"})",
                 .TriggerConditions = {{.Condition = "parcel",
                                        .WebhookID = "wh-1",
                                        .NotificationTitle = "Parcel",
                                        .NotificationBody = "A parcel came"},
                                       {.Condition = "van", .WebhookID = "wh-2"}}};
  // The member "x" is unknown to the request type and must not cause a refusal.
  Reply r = Create(R"({"description":"tell me about parcels","hubChannelId":"hc-1","x":1})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  // The schema is a JSON document carried as a string, so its quotes appear escaped inside the
  // reply.
  EXPECT_EQ(r.body, std::string(R"({"workflowId":")") + kWF +
                        R"(","name":"Parcels","prompt":"Is there a parcel?",)"
                        R"("schema":"{\"type\":\"object\"}","triggerConditions":[)"
                        R"({"condition":"parcel","webhookId":"wh-1","notificationTitle":"Parcel",)"
                        R"("notificationBody":"A parcel came"},)"
                        R"({"condition":"van","webhookId":"wh-2"}]})");
  ASSERT_EQ(ai_->calls.size(), 1u);
  EXPECT_EQ(ai_->calls[0].prompt, "tell me about parcels");
  EXPECT_EQ(ai_->calls[0].hub_channel_id, "hc-1");

  // Without triggers the member is missing altogether, instead of being an empty array.
  ai_->result.TriggerConditions.clear();
  EXPECT_EQ(json::Value::parse(Create(R"({"description":"d"})").body).contains("triggerConditions"),
            false);
}

TEST_F(WorkflowControllerTest, CreateRefusesABodyWithoutADescriptionButNotABlankOne) {
  // The bodies fail in different ways: no JSON at all, the wrong shape, a missing or empty
  // description, a wrong type. The last has a good description but a number as hub channel ID,
  // which refuses the whole body.
  for (const std::string& body :
       {std::string(""), std::string("{"), std::string("[]"), std::string("{}"),
        std::string(R"({"description":""})"), std::string(R"({"description":null})"),
        std::string(R"({"description":7})"),
        std::string(R"({"description":"d","hubChannelId":1})")}) {
    SCOPED_TRACE(body);
    Reply r = Create(body);
    EXPECT_EQ(r.status, 400);
    // Only the beginning is compared, since the reason after it differs from body to body.
    EXPECT_TRUE(json::Value::parse(r.body)["message"].get<std::string>().starts_with(
        "Invalid request body: "))
        << r.body;
  }
  EXPECT_TRUE(ai_->calls.empty());

  // A description of blanks is accepted here and arrives untrimmed, unlike a blank prompt for a
  // rewrite, which is refused.
  ai_->result.WorkflowID = kWF;
  EXPECT_EQ(Create(R"({"description":"   "})").status, 201);
  ASSERT_EQ(ai_->calls.size(), 1u);
  EXPECT_EQ(ai_->calls[0].prompt, "   ");
}

TEST_F(WorkflowControllerTest, CreateFailuresAnswerByKind) {
  // Pairs an error injected into the AI service with the status and message that the client must
  // see for it.
  struct Case {
    std::string name;
    tamblo::Error err;
    int status;
    std::string message;
  };
  // The wrapped entries show that a known cause is found below other text and answered without it.
  // The rewrite refusal is wrapped twice, "updating generated workflow: " around "generating
  // workflow: ", and still yields only its reason. The last two match no known cause and end in
  // the fixed 500.
  for (const Case& c : std::vector<Case>{
           {"no free hub channel", services::ErrNoHubChannelAvailable, 400,
            "no hub channel available for workflow assignment"},
           {"unknown hub channel", services::ErrHubChannelNotFound, 404,
            "specified hub channel not found"},
           {"wrapped unknown hub channel",
            errors::Errorf("creating: {}", services::ErrHubChannelNotFound), 404,
            "specified hub channel not found"},
           {"platform refusal", Refusal("the description is too vague"), 400,
            "the description is too vague"},
           {"refusal of a rewrite in place",
            errors::Errorf("updating generated workflow: {}", Refusal("no <script> & co")), 400,
            "no <script> & co"},
           {"store failure", errors::Errorf("looking up hub channel: {}", Boom()), 500,
            "Failed to create workflow"},
           {"signed out", errors::New("not signed in"), 500, "Failed to create workflow"},
       }) {
    SCOPED_TRACE(c.name);
    // Replaces the error of the previous round; the AI service fails throughout this loop.
    ai_->fail = c.err;
    Reply r = Create(R"({"description":"parcels"})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorReply(c.message));
    EXPECT_EQ(r.body.find("boom"), std::string::npos);
  }
}

// ---- list and read ----

TEST_F(WorkflowControllerTest, ListJoinsEachWorkflowsSourcePromptInThePlatformsOrder) {
  // The configuration of this workflow exists but has an empty prompt, so its reply must lack the
  // member. The next workflow shares its configuration with Parcels(), so one prompt has to serve
  // two workflows.
  clients::Workflow bare{.ID = kOtherWF, .Name = "Bare", .ConfigurationID = "cfg-none"};
  clients::Workflow shared = Parcels();
  shared.ID = "1c6d0b8f-4a5e-4b3c-8d2f-9e8a7b6c5d4e";
  shared.Name = "Same configuration";
  // This order follows neither the IDs (0f, 9a, 1c) nor the names, so a reply that sorted the
  // workflows would fail the comparison.
  platform_->workflows = {Parcels(), bare, shared};
  // Listed in a different order from the workflows, which shows that prompts are matched by
  // configuration ID and not by position.
  configs_->configs = {{.ID = "cfg-none", .SourcePrompt = ""},
                       {.ID = kConfig, .SourcePrompt = "tell me about parcels"}};

  Reply r = List();
  EXPECT_EQ(r.status, 200);
  // The part that the first and third workflow have in common, from the configuration ID to the
  // closing brace.
  const std::string parcels_rest =
      std::string(R"(,"configurationId":")") + kConfig +
      R"(","sourcePrompt":"tell me about parcels",)"
      R"("ingest":{"video":true,"image":true,"stream":true},)"
      R"("triggerConditions":[{"condition":"parcel \u003c\u003e 0 \u0026 seen","webhookId":"wh-1"}]})";
  // The middle entry has neither a source prompt nor trigger conditions; both members vanish when
  // they are empty.
  EXPECT_EQ(r.body,
            std::string(R"([{"id":")") + kWF + R"(","name":"Parcels")" + parcels_rest +
                R"(,{"id":")" + kOtherWF +
                R"(","name":"Bare","configurationId":"cfg-none",)"
                R"("ingest":{"video":false,"image":false,"stream":false}})" +
                R"(,{"id":"1c6d0b8f-4a5e-4b3c-8d2f-9e8a7b6c5d4e","name":"Same configuration")" +
                parcels_rest + "]");
  // Three workflows are answered from a single listing of the configurations.
  EXPECT_EQ(configs_->listed, 1);
}

TEST_F(WorkflowControllerTest, ListAndReadWithoutTheConfigurationsShowNoSourcePrompt) {
  platform_->workflows = {Parcels()};
  // Failing to list the configurations must not fail the request. It only removes the source
  // prompt, while the rest of the workflow still shows.
  configs_->fail = Boom();
  for (const Reply& r : {List(), Read(kWF)}) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("sourcePrompt"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("name":"Parcels")"), std::string::npos) << r.body;
  }
  platform_->workflows.clear();
  // The configurations still fail at this point, and an empty platform nevertheless answers an
  // empty array.
  EXPECT_EQ(List().body, "[]");
}

TEST_F(WorkflowControllerTest, ReadShowsTheSourcePrompt) {
  platform_->workflows = {Parcels()};
  configs_->configs = {{.ID = kConfig, .SourcePrompt = "tell me about parcels"}};
  Reply r = Read(kWF);
  EXPECT_EQ(r.status, 200);
  auto got = json::Value::parse(r.body);
  EXPECT_EQ(got["sourcePrompt"], "tell me about parcels");
  // The two members are the condition and the webhook ID; a read has no notification texts to
  // show.
  EXPECT_EQ(got["triggerConditions"][0].size(), 2u);
}

TEST_F(WorkflowControllerTest, PlatformFailuresOfTheReadsAnswerTheirOwnMessage) {
  platform_->workflows = {Parcels()};
  // Both errors must be set before the table below, because the requests run while its entries are
  // being built.
  platform_->fail_list = platform_->fail_get = Boom();
  struct Case {
    std::string name;
    Reply reply;
    int status;
    std::string message;
  };
  // Update reads the workflow before writing it, and its message for a failed read differs from
  // that of a plain read.
  for (const Case& c : std::vector<Case>{
           {"list", List(), 500, "Failed to get workflows"},
           {"read", Read(kWF), 500, "Failed to get workflow"},
           {"update", Update(kWF, "{}"), 500, "Failed to get workflow for update"},
       }) {
    EXPECT_EQ(c.reply.status, c.status) << c.name;
    EXPECT_EQ(c.reply.body, ErrorReply(c.message)) << c.name;
  }
  // Now the platform answers but has no such workflow, so the same two requests turn from 500 into
  // 404.
  platform_->fail_get.reset();
  platform_->workflows.clear();
  for (const Reply& r : {Read(kWF), Update(kWF, "{}")}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, ErrorReply("Workflow not found"));
  }
  EXPECT_TRUE(platform_->updated.empty());
}

// ---- update ----

TEST_F(WorkflowControllerTest, UpdateSendsTheWholeRecordWithTheGivenNameAndInputs) {
  clients::Workflow stored = Parcels();
  stored.ID = "0F8E7D6C-5B4A-4938-8271-6A5B4C3D2E1F";  // the platform's own spelling
  platform_->workflows = {stored};
  // A prompt is available for this configuration, yet the expected reply has none, since an update
  // does not look it up.
  configs_->configs = {{.ID = kConfig, .SourcePrompt = "tell me about parcels"}};
  const std::string path_id = stored.ID;

  // An empty name is a name; a flag missing inside "ingest" is off; null is absent.
  Reply r = Update(path_id, R"({"name":"","ingest":{"video":true},"hubChannelId":null})");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(platform_->updated.size(), 1u);
  // The expected record starts from Parcels(), so the comparison also proves that the
  // configuration ID and the trigger conditions were sent back although the request did not name
  // them.
  clients::Workflow sent = Parcels();
  sent.ID = path_id;
  sent.Name = "";
  sent.Ingest = {.Video = true, .Image = false, .Stream = false};
  EXPECT_EQ(platform_->updated[0], sent);
  EXPECT_EQ(r.body, std::string(R"({"id":")") + path_id + R"(","name":"","configurationId":")" +
                        kConfig +
                        R"(","ingest":{"video":true,"image":false,"stream":false},)"
                        R"("triggerConditions":[{"condition":"parcel \u003c\u003e 0 \u0026 seen",)"
                        R"("webhookId":"wh-1"}]})");

  // Neither member: the record goes back as fetched.
  platform_->updated.clear();
  // The body has only an unknown member, so nothing is replaced, and the write to the platform
  // still takes place.
  EXPECT_EQ(Update(path_id, R"({"other":1})").status, 200);
  ASSERT_EQ(platform_->updated.size(), 1u);
  EXPECT_EQ(platform_->updated[0].Name, "Parcels");
  EXPECT_EQ(platform_->updated[0].Ingest, (clients::IngestSettings{true, true, true}));
  EXPECT_EQ(journal_.size(), 4u);  // get and update, twice; no store write
  // Change events come from hub channel saves, and these updates made none.
  EXPECT_TRUE(Events().empty());
}

TEST_F(WorkflowControllerTest, UpdateLinksAFreeHubChannelAfterThePlatformWrite) {
  platform_->workflows = {Parcels()};
  // One hub channel is free and the other already runs the workflow, so the two requests below
  // take the two accepted branches of the link check.
  PutHubChannel("hc-free", "");
  PutHubChannel("hc-running", kWF);
  Reply r = Update(kWF, R"({"hubChannelId":"hc-free"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The platform write has to stand before the store update; the other way round, a failed
  // platform write would leave a link behind.
  EXPECT_EQ(journal_, (std::vector<std::string>{
                          "platform get " + std::string(kWF), "platform update " + std::string(kWF),
                          "store update hc-free -> '" + std::string(kWF) + "'"}));
  EXPECT_EQ(RunningOn("hc-free"), kWF);
  EXPECT_EQ(RunningOn("hc-running"), kWF);  // linking never unlinks
  // Saved as the user's change, so that the link is journalled and reaches the cloud.
  EXPECT_EQ(Events(),
            (std::vector<session::ChangeEvent>{{"hc-free", models::ObjectTypeHubChannel,
                                                session::OperationUpdate, session::OriginUser}}));

  // The hub channel that already runs it is not written again.
  journal_.clear();
  EXPECT_EQ(Update(kWF, R"({"hubChannelId":"hc-running"})").status, 200);
  EXPECT_EQ(journal_, (std::vector<std::string>{"platform get " + std::string(kWF),
                                                "platform update " + std::string(kWF)}));
  // The event of the first link was read above, so an empty list means that the second update
  // recorded no change.
  EXPECT_TRUE(Events().empty());
}

TEST_F(WorkflowControllerTest, UpdateNamingAnUnusableHubChannelWritesNothingAnywhere) {
  platform_->workflows = {Parcels()};
  PutHubChannel("hc-other", kOtherWF);
  PutHubChannel("hc-gone", "");
  // The record stays in the store, marked as deleted, and the lookup must treat it like one that
  // does not exist.
  MarkDeleted<models::HubChannel>("hc-gone");
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The bodies also carry a new name, which would show up on the platform if the hub channel were
  // checked after the write.
  for (const Case& c : std::vector<Case>{
           {R"({"name":"New","hubChannelId":"hc-other"})", 400,
            "Hub channel already has a different workflow assigned"},
           {R"({"name":"New","hubChannelId":"hc-missing"})", 404, "Hub channel not found"},
           {R"({"name":"New","hubChannelId":"hc-gone"})", 404, "Hub channel not found"},
           {R"({"name":"New","hubChannelId":""})", 404, "Hub channel not found"},
       }) {
    SCOPED_TRACE(c.body);
    journal_.clear();
    Reply r = Update(kWF, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorReply(c.message));
    // Only the initial read may appear, which proves that the refusal comes before both writes.
    EXPECT_EQ(journal_, std::vector<std::string>{"platform get " + std::string(kWF)});
  }
  // Without the injected error, hc-other would give the message about a different workflow. The
  // other text shows that the failed lookup decided the reply.
  store_->fail_get = Boom();
  EXPECT_EQ(Update(kWF, R"({"hubChannelId":"hc-other"})").body,
            ErrorReply("Hub channel not found"));

  EXPECT_TRUE(platform_->updated.empty());
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(RunningOn("hc-other"), kOtherWF);
  EXPECT_EQ(RunningOn("hc-gone"), "");
}

TEST_F(WorkflowControllerTest, UpdateWriteFailures) {
  platform_->workflows = {Parcels()};
  PutHubChannel("hc-free", "");

  // The platform refuses the write: the hub channel is not linked.
  platform_->fail_update = Refusal("no");
  Reply refused = Update(kWF, R"({"hubChannelId":"hc-free"})");
  // A refusal by the platform is answered here with the fixed message. Only create and rewrite
  // pass its reason on to the client.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, ErrorReply("Failed to update workflow"));
  EXPECT_EQ(RunningOn("hc-free"), "");

  // The link cannot be saved: the platform's change stays.
  platform_->fail_update.reset();
  // The platform accepts writes again, and this time the save that comes after it fails.
  store_->fail_update_of = "hc-free";
  Reply unsaved = Update(kWF, R"({"name":"Renamed","hubChannelId":"hc-free"})");
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_EQ(unsaved.body, ErrorReply("Failed to assign workflow to hub channel"));
  // One entry, from this request alone: the refused write above did not add one.
  ASSERT_EQ(platform_->updated.size(), 1u);
  EXPECT_EQ(platform_->updated[0].Name, "Renamed");
  EXPECT_EQ(RunningOn("hc-free"), "");

  // Binding fails on the number, so the request ends before the platform is called and the count
  // of updates stays at one.
  Reply bad = Update(kWF, R"({"name":5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with(R"({"message":"Invalid request body: )")) << bad.body;
  EXPECT_EQ(platform_->updated.size(), 1u);
}

// ---- rewrite ----

TEST_F(WorkflowControllerTest, RewriteAnswersTheNewDraftWithTheDescriptionAsSent) {
  // IsActive, Prompt, Schema and the webhook's name are filled in on purpose; the expected body
  // does not contain them, so the reply must leave them out.
  platform_->rewritten = {
      .ID = kWF,
      .Name = "Cats",
      .IsActive = true,
      .ConfigurationID = kConfig,
      .Prompt = "generated prompt",
      .Schema = "{}",
      .Ingest = {.Image = true},
      .TriggerConditions = {
          {.Condition = "cat",
           .Webhook = {.ID = "wh-9", .Name = "push", .Title = "Cat", .Body = "A cat came"}}}};
  // The blanks around the text must survive in two places, the source prompt of the reply and the
  // prompt that the platform receives.
  Reply r = Rewrite(kWF, R"({"userPrompt":"  tell me about cats "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(R"({"id":")") + kWF + R"(","name":"Cats","configurationId":")" +
                        kConfig +
                        R"(","sourcePrompt":"  tell me about cats ",)"
                        R"("ingest":{"video":false,"image":true,"stream":false},)"
                        R"("triggerConditions":[{"condition":"cat","webhookId":"wh-9",)"
                        R"("notificationTitle":"Cat","notificationBody":"A cat came"}]})");
  EXPECT_EQ(platform_->prompts, std::vector<std::string>{"  tell me about cats "});
}

TEST_F(WorkflowControllerTest, RewriteRefusals) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The first five have no usable "userPrompt" and share one message. In the last, the raw string
  // keeps \t and \n as JSON escapes, which binding turns into real white space. The prompt is then
  // not empty but blank, and gets the other message.
  for (const Case& c : std::vector<Case>{
           {"", "Invalid request body"},
           {"{}", "Invalid request body"},
           {R"({"userPrompt":""})", "Invalid request body"},
           {R"({"userPrompt":1})", "Invalid request body"},
           {R"({"description":"cats"})", "Invalid request body"},
           {R"({"userPrompt":"  \t\n "})", "Description is required"},
       }) {
    Reply r = Rewrite(kWF, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, ErrorReply(c.message)) << c.body;
  }
  // None of the refused bodies may cost a platform call.
  EXPECT_TRUE(platform_->calls.empty());

  // A well-formed prompt now reaches the platform, whose refusal is wrapped and must come back as
  // its reason alone.
  platform_->fail_regenerate = Refusal("please describe what to look for");
  EXPECT_EQ(Rewrite(kWF, R"({"userPrompt":"x"})").body,
            ErrorReply("please describe what to look for"));
  // A plain error has no class of its own, so it ends in 500 with the fixed message.
  platform_->fail_regenerate = errors::Errorf("regenerating workflow: {}", Boom());
  Reply failed = Rewrite(kWF, R"({"userPrompt":"x"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, ErrorReply("Failed to regenerate workflow"));

  // A workflow the platform does not have is the client's unknown ID; an ID that is no UUID
  // never reaches it; what the platform itself did is answered by its class.
  struct Failure {
    std::string name;
    tamblo::Error err;
    int status;
  };
  // The status follows the kind of error: a 404 from the platform stays 404, an invalid ID gives
  // 400, and a 500 from the platform becomes 502.
  for (const Failure& f : std::vector<Failure>{
           {"unknown workflow",
            clients::StatusError("update generated workflow", 404, R"({"title":"Not Found"})"),
            404},
           {"not a UUID", clients::InvalidIDError("workflow", "nope"), 400},
           {"platform fails", clients::StatusError("update generated workflow", 500, ""), 502},
       }) {
    platform_->fail_regenerate = f.err;
    Reply r = Rewrite(kWF, R"({"userPrompt":"x"})");
    // The body is printed on a mismatch but not compared, since only the status matters in this
    // table.
    EXPECT_EQ(r.status, f.status) << f.name << ": " << r.body;
  }
}

// ---- delete ----

TEST_F(WorkflowControllerTest, DeleteClearsEveryHubChannelBeforeThePlatformCall) {
  // Two hub channels run the workflow and a third runs another one, which has to keep its link.
  PutHubChannel("hc-1", kWF);
  PutHubChannel("hc-2", kWF);
  PutHubChannel("hc-other", kOtherWF);
  platform_->fail_delete = Boom();  // a failed platform deletion still answers success
  Reply r = Delete(kWF);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Workflow deleted","status":"success"})");
  // Both clearings come before the platform call. That call is in the journal although it fails,
  // so it was really attempted.
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"store update hc-1 -> ''", "store update hc-2 -> ''",
                                      "platform delete " + std::string(kWF)}));
  EXPECT_EQ(RunningOn("hc-1"), "");
  EXPECT_EQ(RunningOn("hc-2"), "");
  EXPECT_EQ(RunningOn("hc-other"), kOtherWF);
  // The user's changes, journalled to reach the cloud.
  const std::vector<session::ChangeEvent> events = Events();
  // Two events for three hub channels: the one running another workflow was not saved.
  EXPECT_EQ(events.size(), 2u);
  for (const session::ChangeEvent& e : events) {
    EXPECT_EQ(e.Origin, session::OriginUser) << e.ObjectID;
  }

  // A workflow no hub channel runs is only deleted on the platform.
  journal_.clear();
  platform_->fail_delete.reset();
  const std::string unused = "1c6d0b8f-4a5e-4b3c-8d2f-9e8a7b6c5d4e";
  EXPECT_EQ(Delete(unused).status, 200);
  // With no hub channel to clear, the store is not written at all and the journal holds a single
  // entry.
  EXPECT_EQ(journal_, std::vector<std::string>{"platform delete " + unused});
}

TEST_F(WorkflowControllerTest, DeleteStopsAtTheFirstStoreFailureWithoutCallingThePlatform) {
  PutHubChannel("hc-1", kWF);
  PutHubChannel("hc-2", kWF);
  PutHubChannel("hc-3", kWF);
  // The failure hits the middle one of three, so there is a hub channel before it and one after it
  // to check.
  store_->fail_update_of = "hc-2";
  Reply r = Delete(kWF);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrorReply("Failed to clear hub channel workflow assignment"));
  // The first stays cleared, as nothing is rolled back. The second keeps its workflow because its
  // save failed, and the third because the loop had already stopped.
  EXPECT_EQ(RunningOn("hc-1"), "");
  EXPECT_EQ(RunningOn("hc-2"), kWF);
  EXPECT_EQ(RunningOn("hc-3"), kWF);
  EXPECT_TRUE(platform_->calls.empty());

  // Now the search itself fails, which happens before the loop and has its own message.
  store_->fail_find = Boom();
  Reply lost = Delete(kWF);
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(lost.body, ErrorReply("Failed to find hub channels for workflow"));
  EXPECT_TRUE(platform_->calls.empty());
}

}  // namespace
}  // namespace tamblo::api
