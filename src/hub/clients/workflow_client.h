// WorkflowClient: the platform's AI workflows in the hub's own records: drafting a workflow
// from a prompt and re-drafting it, listing, reading, updating and deleting workflows, running
// one on uploaded assets, and creating one from a record.
//
//   auto workflows = NewWorkflowClient(platform);
//   auto draft = workflows->GenerateWorkflow(ctx, "tell me when a parcel arrives");
//   if (auto* refusal = errors::As<PlatformRejectionError>(draft.error())) ... show its Reason
//
// Each call checks its ID arguments before anything is sent, calls one platform operation and
// reports a failure as one error in the operation's words; it neither logs nor retries (the
// shared platform client carries the headers, the token and the refresh). The client holds only
// the shared platform client and may be used from any number of threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/clients/platform_api/platform_api.gen.h"

namespace tamblo::clients {

// Which inputs a workflow takes.
struct IngestSettings {
  bool Video = false;
  bool Image = false;
  bool Stream = false;

  friend bool operator==(const IngestSettings&, const IngestSettings&) = default;
};

// A trigger condition of a workflow, tied to a webhook.
struct TriggerCondition {
  std::string Condition;
  std::string WebhookID;  // UUID text

  friend bool operator==(const TriggerCondition&, const TriggerCondition&) = default;
};

// A platform workflow.
struct Workflow {
  std::string ID;  // UUID text
  std::string Name;
  std::string ConfigurationID;  // UUID text of the configuration it runs
  // The prompt the user wrote, filled by the local API from the workflow's configuration;
  // never sent and never read from a workflow reply.
  std::string SourcePrompt;
  IngestSettings Ingest;
  std::vector<TriggerCondition> TriggerConditions;

  friend bool operator==(const Workflow&, const Workflow&) = default;
};

// The push-notification webhook of a drafted trigger.
struct PushWebhookSummary {
  std::string ID;
  std::string Name;
  std::string Title;
  std::string Body;
  bool IsEnabled = false;

  friend bool operator==(const PushWebhookSummary&, const PushWebhookSummary&) = default;
};

// A drafted trigger.
struct GeneratedTrigger {
  std::string Condition;
  PushWebhookSummary Webhook;

  friend bool operator==(const GeneratedTrigger&, const GeneratedTrigger&) = default;
};

// A workflow drafted by the platform, with the configuration drafted with it.
struct GeneratedWorkflow {
  std::string ID;  // canonical UUID text
  std::string Name;
  bool IsActive = false;
  std::string ConfigurationID;
  std::string Prompt;  // the configuration's prompt
  std::string Schema;  // the configuration's output JSON schema
  IngestSettings Ingest;
  std::vector<GeneratedTrigger> TriggerConditions;

  friend bool operator==(const GeneratedWorkflow&, const GeneratedWorkflow&) = default;
};

// One run of a workflow as the platform reports it; each text empty when the reply lacks it.
// A run the platform reports as failed is still a successful call.
struct ExecuteWorkflowResult {
  std::string SessionID;  // canonical UUID text of the run's session
  std::string Status;
  std::string Error;

  friend bool operator==(const ExecuteWorkflowResult&, const ExecuteWorkflowResult&) = default;
};

// The platform's refusal of a drafting request, with a reason for the user. Its text is
// "platform rejected the request with status <Status>: <Reason>"; it always comes wrapped in the
// operation's words and is found with errors::As<PlatformRejectionError>.
struct PlatformRejectionError {
  int Status = 0;
  std::string Reason;  // trimmed, never empty

  std::string Message() const;
};

// What the AI workflow service uses.
class WorkflowGenerationClientInterface {
 public:
  virtual ~WorkflowGenerationClientInterface() = default;
  // Drafts a workflow from prompt; a refusal wraps PlatformRejectionError.
  virtual Result<GeneratedWorkflow> GenerateWorkflow(const Context& ctx,
                                                     std::string_view prompt) = 0;
  // Re-drafts workflow_id from prompt; a refusal wraps PlatformRejectionError.
  virtual Result<GeneratedWorkflow> UpdateGeneratedWorkflow(const Context& ctx,
                                                            std::string_view workflow_id,
                                                            std::string_view prompt) = 0;
  virtual Status DeleteWorkflow(const Context& ctx, std::string_view workflow_id) = 0;
};

// What the workflow asset service uses.
class WorkflowClientInterface {
 public:
  virtual ~WorkflowClientInterface() = default;
  // Runs workflow_id once on the given assets.
  virtual Result<ExecuteWorkflowResult> ExecuteWorkflow(
      const Context& ctx, std::string_view workflow_id,
      const std::vector<std::string>& asset_ids) = 0;
};

// What the local API's workflow controller uses.
class WorkflowCRUDClientInterface {
 public:
  virtual ~WorkflowCRUDClientInterface() = default;
  virtual Result<std::vector<Workflow>> GetWorkflows(const Context& ctx) = 0;
  // The workflow, or nothing (and no error) when the platform has none of that ID.
  virtual Result<std::optional<Workflow>> GetWorkflow(const Context& ctx,
                                                      std::string_view workflow_id) = 0;
  virtual Result<GeneratedWorkflow> UpdateGeneratedWorkflow(const Context& ctx,
                                                            std::string_view workflow_id,
                                                            std::string_view prompt) = 0;
  // Replaces the platform's workflow of the same ID.
  virtual Status UpdateWorkflow(const Context& ctx, const Workflow& workflow) = 0;
  virtual Status DeleteWorkflow(const Context& ctx, std::string_view workflow_id) = 0;
};

// The whole client: the three interfaces above and creating a workflow from a record.
class WorkflowClient : public WorkflowGenerationClientInterface,
                       public WorkflowClientInterface,
                       public WorkflowCRUDClientInterface {
 public:
  // Creates workflow, whose ID must be set; the new ID (the platform's when it sends one).
  virtual Result<std::string> CreateWorkflow(const Context& ctx, const Workflow& workflow) = 0;

  Result<GeneratedWorkflow> UpdateGeneratedWorkflow(const Context& ctx,
                                                    std::string_view workflow_id,
                                                    std::string_view prompt) override = 0;
  Status DeleteWorkflow(const Context& ctx, std::string_view workflow_id) override = 0;
};

std::shared_ptr<WorkflowClient> NewWorkflowClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client);

}  // namespace tamblo::clients
