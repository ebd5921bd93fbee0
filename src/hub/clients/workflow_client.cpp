/*
 * Carries workflow operations to the platform and translates between the hub's plain records and
 * the generated DTOs, whose fields are often optional. A call parses the IDs it needs, sends one
 * request, checks the status and converts the reply, with absent fields becoming empty text or
 * false. The two drafting calls check statuses themselves, because a 400 there may hold a reason
 * worth showing to the user. The implementation keeps only the shared platform client, so calls do
 * not depend on each other.
 */
#include "hub/clients/workflow_client.h"

#include <utility>

#include "base/text.h"
#include "hub/clients/service_calls.h"

namespace tamblo::clients {

// Status 400 with the reason "too vague" reads "platform rejected the request with status 400: too
// vague".
std::string PlatformRejectionError::Message() const {
  return "platform rejected the request with status " + std::to_string(Status) + ": " + Reason;
}

namespace {

namespace api = platform_api;

// The hub's records hold IDs as text, so an absent ID becomes an empty string.
std::string IDText(const std::optional<runtime::UUID>& id) { return id ? id->String() : ""; }

// Sends the three kinds each time, so a kind that is off goes out as an explicit false and not as
// a missing field.
api::IngestSettingsDto IngestToDto(const IngestSettings& in) {
  return {.Image = api::ImageIngestDto{.Enabled = in.Image},
          .Stream = api::StreamIngestDto{.Enabled = in.Stream},
          .Video = api::VideoIngestDto{.Enabled = in.Video}};
}

template <class T>
bool Enabled(const std::optional<T>& kind) {
  // Either level may be absent, the kind itself or its flag; both count as off.
  return kind && kind->Enabled.value_or(false);
}

IngestSettings IngestFromDto(const std::optional<api::IngestSettingsDto>& in) {
  if (!in) return {};
  return {.Video = Enabled(in->Video), .Image = Enabled(in->Image), .Stream = Enabled(in->Stream)};
}

api::WorkflowDto WorkflowToDto(const Workflow& w) {
  // An empty ConfigurationID does not parse and so leaves its field unset; it raises no error
  // here.
  api::WorkflowDto dto{.ConfigurationId = RequireUUID(w.ConfigurationID),
                       .Id = RequireUUID(w.ID),
                       .Ingest = IngestToDto(w.Ingest),
                       .Name = w.Name};
  // Without triggers the field stays unset. With some, emplace creates the list first, so it is
  // present but empty if each trigger is then left out for its webhook.
  if (!w.TriggerConditions.empty()) {
    auto& triggers = dto.TriggerConditions.emplace();
    for (const auto& t : w.TriggerConditions) {
      // A trigger without a usable webhook cannot fire; it is left out.
      if (auto webhook = RequireUUID(t.WebhookID)) {
        triggers.push_back({.Condition = t.Condition, .WebhookId = *webhook});
      }
    }
  }
  return dto;
}

Workflow WorkflowFromDto(const api::WorkflowDto& dto) {
  Workflow w{.ID = IDText(dto.Id),
             .Name = dto.Name.value_or(""),
             .ConfigurationID = IDText(dto.ConfigurationId),
             .Ingest = IngestFromDto(dto.Ingest)};
  if (dto.TriggerConditions) {
    for (const auto& t : *dto.TriggerConditions) {
      w.TriggerConditions.push_back({.Condition = t.Condition, .WebhookID = t.WebhookId.String()});
    }
  }
  return w;
}

// Unlike WorkflowFromDto, this must allow for a missing configuration, condition or webhook; each
// one absent leaves its texts empty and its flags false.
GeneratedWorkflow GeneratedFromDto(const api::GeneratedWorkflowDto& dto) {
  GeneratedWorkflow g{.ID = IDText(dto.Id),
                      .Name = dto.Name.value_or(""),
                      .IsActive = dto.IsActive.value_or(false),
                      .Ingest = IngestFromDto(dto.Ingest)};
  if (const auto& config = dto.Configuration) {
    g.ConfigurationID = IDText(config->Id);
    g.Prompt = config->Prompt.value_or("");
    g.Schema = config->JsonSchema.value_or("");
  }
  if (dto.TriggerConditions) {
    for (const auto& t : *dto.TriggerConditions) {
      GeneratedTrigger trigger{.Condition = t.Condition.value_or("")};
      if (const auto& hook = t.Webhook) {
        trigger.Webhook = {.ID = IDText(hook->Id),
                           .Name = hook->Name.value_or(""),
                           .Title = hook->Title.value_or(""),
                           .Body = hook->Body.value_or(""),
                           .IsEnabled = hook->IsEnabled.value_or(false)};
      }
      // A trigger without a webhook is kept, with the webhook fields at their defaults, whereas
      // WorkflowToDto drops such a trigger.
      g.TriggerConditions.push_back(std::move(trigger));
    }
  }
  return g;
}

// The error of a refused drafting request: the platform's rejection, with its reason, when a
// 400 reply carried a non-blank message; otherwise the ordinary status error.
template <class R>
Error DraftingError(std::string_view op, const R& reply) {
  // For generate workflow, a message of " too vague " gives "generate workflow: platform rejected
  // the request with status 400: too vague". A blank message, or another status, falls through to
  // the status error below.
  if (reply.StatusCode() == 400 && reply.JSON400 && reply.JSON400->ErrorMessage) {
    std::string reason(text::TrimSpace(*reply.JSON400->ErrorMessage));
    if (!reason.empty()) {
      return errors::Errorf(
          "{}: {}", op,
          errors::Make(PlatformRejectionError{.Status = 400, .Reason = std::move(reason)}));
    }
  }
  return StatusError(op, reply);
}

Error InvalidWorkflowID(std::string_view id) {
  return InvalidIDError("workflow", id);
}

class WorkflowClientImpl final : public WorkflowClient {
 public:
  explicit WorkflowClientImpl(std::shared_ptr<const api::ClientWithResponses> client)
      : client_(std::move(client)) {}

  Result<std::string> CreateWorkflow(const Context& ctx, const Workflow& workflow) override {
    constexpr std::string_view kOp = "create workflow";
    // Checked before sending because the ID is also the fallback result: a reply of 200 returns it
    // to the caller.
    if (workflow.ID.empty()) return errors::New("create workflow: ID is required");
    auto reply = client_->PostV1ApiWorkflowsWithResponse(ctx, WorkflowToDto(workflow));
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {201, 200}));
    // Only a 201 with a decoded body supplies the platform's ID, in canonical text. A 200, or a
    // 201 without one, gives back the caller's ID exactly as written.
    if (reply->StatusCode() == 201 && reply->JSON201) return reply->JSON201->String();
    return workflow.ID;
  }

  Result<GeneratedWorkflow> GenerateWorkflow(const Context& ctx, std::string_view prompt) override {
    constexpr std::string_view kOp = "generate workflow";
    auto reply = client_->PostV1ApiWorkflowsGenerateWithResponse(
        ctx, api::GenerateWorkflowRequest{.UserPrompt = std::string(prompt)});
    // The send failure has to be tested first, since the next line dereferences reply. Accepted is
    // not used here because DraftingError needs the refused reply to look for a reason.
    if (!reply) return RequestError(kOp, reply.error());
    if (reply->StatusCode() != 201) return DraftingError(kOp, *reply);
    if (!reply->JSON201) return MissingError(kOp, "body");
    return GeneratedFromDto(*reply->JSON201);
  }

  Result<GeneratedWorkflow> UpdateGeneratedWorkflow(const Context& ctx,
                                                    std::string_view workflow_id,
                                                    std::string_view prompt) override {
    constexpr std::string_view kOp = "update generated workflow";
    auto id = RequireUUID(workflow_id);
    if (!id) return InvalidWorkflowID(workflow_id);
    auto reply = client_->PatchV1ApiWorkflowsGenerateWithResponse(
        ctx,
        api::UpdateGeneratedWorkflowRequest{.UserPrompt = std::string(prompt), .WorkflowId = *id});
    if (!reply) return RequestError(kOp, reply.error());
    // Success is 200 for an update but 201 for a new draft; other statuses go to DraftingError.
    if (reply->StatusCode() != 200) return DraftingError(kOp, *reply);
    if (!reply->JSON200) return MissingError(kOp, "body");
    return GeneratedFromDto(*reply->JSON200);
  }

  Result<std::vector<Workflow>> GetWorkflows(const Context& ctx) override {
    constexpr std::string_view kOp = "get workflows";
    auto reply = client_->GetV1ApiWorkflowsWithResponse(ctx);
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {200}));
    std::vector<Workflow> out;
    // A 200 without a decoded list gives an empty result, not the missing-body error that
    // GetWorkflow returns.
    if (reply->JSON200) {
      for (const auto& dto : *reply->JSON200) out.push_back(WorkflowFromDto(dto));
    }
    return out;
  }

  Result<ExecuteWorkflowResult> ExecuteWorkflow(
      const Context& ctx, std::string_view workflow_id,
      const std::vector<std::string>& asset_ids) override {
    constexpr std::string_view kOp = "execute workflow";
    // ParseUUID is used here because its error says what is wrong with the text. That detail goes
    // into the message, with ErrInvalidID as the cause.
    auto id = ParseUUID(workflow_id);
    if (!id) {
      return errors::WithCause(
          fmt::format("invalid workflow ID {}: {}", text::Quote(workflow_id), id.error()),
          ErrInvalidID);
    }
    // The list is created even for no assets, so an empty one is sent instead of an unset field;
    // it must also exist before the loop dereferences it.
    api::ExecuteWorkflowRequest body{.AssetIds = std::vector<runtime::UUID>{}};
    // All IDs are parsed before the request, so one bad ID stops the call and no run is started
    // with only part of the assets.
    for (const auto& asset_id : asset_ids) {
      auto asset = ParseUUID(asset_id);
      if (!asset) {
        return errors::WithCause(
            fmt::format("invalid asset ID {}: {}", text::Quote(asset_id), asset.error()),
            ErrInvalidID);
      }
      body.AssetIds->push_back(*asset);
    }
    auto reply = client_->PostV1ApiWorkflowsWorkflowIdExecuteWithResponse(ctx, *id, body);
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {200}));
    if (!reply->JSON200) return MissingError(kOp, "body");
    const auto& run = *reply->JSON200;
    // An error reported by the run is data in a successful result. Callers must look at Error as
    // well, as a 200 says only that the call was answered.
    return ExecuteWorkflowResult{.SessionID = IDText(run.SessionId),
                                 .Status = run.Status.value_or(""),
                                 .Error = run.Error.value_or("")};
  }

  // There are three outcomes: an error when the call failed, an empty optional when the platform
  // answers 404, and otherwise the workflow.
  Result<std::optional<Workflow>> GetWorkflow(const Context& ctx,
                                              std::string_view workflow_id) override {
    constexpr std::string_view kOp = "get workflow";
    auto id = RequireUUID(workflow_id);
    if (!id) return InvalidWorkflowID(workflow_id);
    auto reply = client_->GetV1ApiWorkflowsWorkflowIdWithResponse(ctx, *id);
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {200, 404}));
    if (reply->StatusCode() == 404) return std::optional<Workflow>();
    if (!reply->JSON200) return MissingError(kOp, "body");
    return std::optional(WorkflowFromDto(*reply->JSON200));
  }

  Status UpdateWorkflow(const Context& ctx, const Workflow& workflow) override {
    constexpr std::string_view kOp = "update workflow";
    auto reply = client_->PatchV1ApiWorkflowsWithResponse(ctx, WorkflowToDto(workflow));
    // No body is read, so 200 and 204 are equally good.
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {200, 204}));
    return {};
  }

  Status DeleteWorkflow(const Context& ctx, std::string_view workflow_id) override {
    constexpr std::string_view kOp = "delete workflow";
    auto id = RequireUUID(workflow_id);
    if (!id) return InvalidWorkflowID(workflow_id);
    auto reply = client_->DeleteV1ApiWorkflowsWorkflowIdWithResponse(ctx, *id);
    // 404 is not in the list, so deleting a workflow the platform does not have is reported as an
    // error.
    TAMBLO_RETURN_IF_ERROR(Accepted(kOp, reply, {200, 204}));
    return {};
  }

 private:
  std::shared_ptr<const api::ClientWithResponses> client_;
};

}  // namespace

std::shared_ptr<WorkflowClient> NewWorkflowClient(
    std::shared_ptr<const platform_api::ClientWithResponses> client) {
  return std::make_shared<WorkflowClientImpl>(std::move(client));
}

}  // namespace tamblo::clients
