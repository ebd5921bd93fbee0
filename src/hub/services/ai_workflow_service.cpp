/*
 * Turns a user's prompt into a generated workflow and ties it to a hub channel.
 * CreateWorkflowFromPrompt picks the channel, then either generates a new workflow and stores its
 * ID on the channel, or updates the workflow the channel already has. Both paths report to
 * analytics once they have succeeded and return the client's reply in the service's own form. The
 * analytics sink is the one member that changes after construction, and a mutex guards it.
 */
#include "hub/services/ai_workflow_service.h"

#include <utility>

#include "base/mutex.h"
#include "hub/logger/logger.h"
#include "hub/models/errors.h"
#include "hub/services/service_internal.h"

namespace tamblo::services {

// This error and the next are returned as they are, without a prefix, so callers can tell these
// two outcomes from wrapped failures.
const Error ErrHubChannelNotFound = errors::New("specified hub channel not found");
const Error ErrNoHubChannelAvailable =
    errors::New("no hub channel available for workflow assignment");

// Flattens each trigger's nested webhook into plain fields, keeping the order of the triggers.
AIWorkflowResult ToAIWorkflowResult(const clients::GeneratedWorkflow& workflow) {
  AIWorkflowResult result{.WorkflowID = workflow.ID,
                          .Name = workflow.Name,
                          .Prompt = workflow.Prompt,
                          .Schema = workflow.Schema};
  for (const auto& trigger : workflow.TriggerConditions) {
    result.TriggerConditions.push_back({.Condition = trigger.Condition,
                                        .WebhookID = trigger.Webhook.ID,
                                        .NotificationTitle = trigger.Webhook.Title,
                                        .NotificationBody = trigger.Webhook.Body});
  }
  return result;
}

namespace {

constexpr char kTag[] = "ai_workflow_service";

class AIWorkflowServiceImpl : public AIWorkflowService {
 public:
  AIWorkflowServiceImpl(std::shared_ptr<clients::WorkflowGenerationClientInterface> workflows,
                        std::shared_ptr<repositories::HubChannelsRepository> hub_channels)
      : workflows_(std::move(workflows)), hub_channels_(std::move(hub_channels)) {}

  // May be called while requests are being served. Until a sink is set, or after a null one is,
  // events are dropped.
  void SetAnalytics(std::shared_ptr<analytics::AnalyticsServiceInterface> sink) override {
    MutexLock lock(mu_);
    analytics_ = std::move(sink);
  }

  Result<AIWorkflowResult> CreateWorkflowFromPrompt(
      const Context& ctx, std::string_view prompt,
      const std::optional<std::string>& hub_channel_id) override {
    // An empty ID counts as no ID and leads to the automatic choice below.
    if (hub_channel_id && !hub_channel_id->empty()) {
      auto hub_channel = hub_channels_->GetByID(ctx, *hub_channel_id);
      if (!hub_channel) {
        if (errors::Is(hub_channel.error(), models::ErrRecordNotFound)) {
          return ErrHubChannelNotFound;
        }
        return errors::Errorf("looking up hub channel: {}", hub_channel.error());
      }
      // A channel that already has a workflow keeps its link: that workflow is updated, so no
      // second one is created for the channel.
      if (!hub_channel->ExternalWorkflowId.empty()) return Regenerate(ctx, prompt, *hub_channel);
      return Generate(ctx, prompt, *hub_channel);
    }
    auto best = hub_channels_->GetBestResolutionWithoutWorkflow(ctx);
    if (!best) return errors::Errorf("finding available hub channel: {}", best.error());
    // Two levels: best itself is false on a failed lookup, while an empty value inside it means
    // that no channel is free.
    if (!*best) return ErrNoHubChannelAvailable;
    return Generate(ctx, prompt, **best);
  }

 private:
  // The workflow must exist first, because the channel stores its ID. If that write fails, the new
  // workflow is deleted again so that none is left without a channel.
  Result<AIWorkflowResult> Generate(const Context& ctx, std::string_view prompt,
                                    models::HubChannel& hub_channel) {
    auto generated = workflows_->GenerateWorkflow(ctx, prompt);
    if (!generated) return errors::Errorf("generating workflow: {}", generated.error());
    hub_channel.ExternalWorkflowId = generated->ID;
    // The user's change: journalled, so that the cloud learns the workflow and never sends its
    // older copy of the hub channel back over it.
    if (auto st = hub_channels_->Update(internal::UserChange(ctx), hub_channel); !st) {
      // A failed rollback is just logged; the caller gets the update error, which is the cause.
      if (auto rollback = workflows_->DeleteWorkflow(ctx, generated->ID); !rollback) {
        logger::Error(kTag, "Failed to rollback workflow {}: {}", generated->ID, rollback.error());
      }
      return errors::Errorf("updating hub channel: {}", st.error());
    }
    Track(ctx, "ai_workflow_created", hub_channel);
    return ToAIWorkflowResult(*generated);
  }

  // The channel row is not written here, so there is nothing to roll back when the client fails.
  Result<AIWorkflowResult> Regenerate(const Context& ctx, std::string_view prompt,
                                      const models::HubChannel& hub_channel) {
    auto regenerated =
        workflows_->UpdateGeneratedWorkflow(ctx, hub_channel.ExternalWorkflowId, prompt);
    if (!regenerated) {
      return errors::Errorf("updating generated workflow: {}", regenerated.error());
    }
    Track(ctx, "ai_workflow_updated", hub_channel);
    return ToAIWorkflowResult(*regenerated);
  }

  void Track(const Context& ctx, std::string_view event, const models::HubChannel& hub_channel) {
    std::shared_ptr<analytics::AnalyticsServiceInterface> sink;
    {
      MutexLock lock(mu_);
      // Copied under the lock and called outside it: a slow sink does not block SetAnalytics, and
      // the copy keeps the sink alive if it is replaced meanwhile.
      sink = analytics_;
    }
    if (sink) sink->Track(ctx, event, {{"channel_id", hub_channel.ChannelID}});
  }

  const std::shared_ptr<clients::WorkflowGenerationClientInterface> workflows_;
  const std::shared_ptr<repositories::HubChannelsRepository> hub_channels_;
  Mutex mu_;
  std::shared_ptr<analytics::AnalyticsServiceInterface> analytics_ GUARDED_BY(mu_);
};

}  // namespace

// The service starts without analytics; SetAnalytics supplies the sink later.
std::shared_ptr<AIWorkflowService> NewAIWorkflowService(
    std::shared_ptr<clients::WorkflowGenerationClientInterface> workflows,
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels) {
  return std::make_shared<AIWorkflowServiceImpl>(std::move(workflows), std::move(hub_channels));
}

}  // namespace tamblo::services
