// AIWorkflowService: turns a prompt into a platform workflow bound to a hub channel. A hub
// channel that already has a workflow gets it re-drafted; one without gets a new workflow whose
// ID is stored on it, and the platform's workflow is deleted again when that local write fails.
//
//   auto ai = NewAIWorkflowService(generation_client, hub_channels);
//   ai->SetAnalytics(analytics);
//   auto made = ai->CreateWorkflowFromPrompt(ctx, "tell me when a parcel arrives", std::nullopt);
//
// Safe to call from any number of threads once SetAnalytics has been called (or never is).
// Log lines carry the tag "ai_workflow_service".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/analytics/analytics.h"
#include "hub/clients/workflow_client.h"
#include "hub/repositories/hub_channel_repository.h"

namespace tamblo::services {

// "specified hub channel not found": CreateWorkflowFromPrompt with an unknown hub channel ID.
extern const Error ErrHubChannelNotFound;
// "no hub channel available for workflow assignment": no hub channel ID was given and every
// non-deleted hub channel already has a workflow.
extern const Error ErrNoHubChannelAvailable;

// A trigger of a drafted workflow with its push notification.
struct AIWorkflowTrigger {
  std::string Condition;
  std::string WebhookID;
  std::string NotificationTitle;
  std::string NotificationBody;

  friend bool operator==(const AIWorkflowTrigger&, const AIWorkflowTrigger&) = default;
};

// A drafted workflow as the local API shows it.
struct AIWorkflowResult {
  std::string WorkflowID;
  std::string Name;
  std::string Prompt;
  std::string Schema;
  std::vector<AIWorkflowTrigger> TriggerConditions;

  friend bool operator==(const AIWorkflowResult&, const AIWorkflowResult&) = default;
};

// The drafted workflow in the local API's terms (IsActive, configuration, ingest and the
// webhook's name and state are not carried over).
AIWorkflowResult ToAIWorkflowResult(const clients::GeneratedWorkflow& workflow);

class AIWorkflowService {
 public:
  virtual ~AIWorkflowService() = default;
  // The sink of "ai_workflow_created" / "ai_workflow_updated"; called once after construction.
  virtual void SetAnalytics(std::shared_ptr<analytics::AnalyticsServiceInterface> sink) = 0;
  // Drafts a workflow from prompt for the hub channel of that ID (absent or empty: the best
  // resolution hub channel without a workflow) and stores its ID there, or re-drafts the
  // workflow the hub channel has. A platform refusal stays reachable as
  // clients::PlatformRejectionError.
  virtual Result<AIWorkflowResult> CreateWorkflowFromPrompt(
      const Context& ctx, std::string_view prompt,
      const std::optional<std::string>& hub_channel_id) = 0;
};

std::shared_ptr<AIWorkflowService> NewAIWorkflowService(
    std::shared_ptr<clients::WorkflowGenerationClientInterface> workflows,
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels);

}  // namespace tamblo::services
