/*
 * Turns each workflow request into calls on the platform client, the AI service or the hub channel
 * store, and the outcome into a JSON reply. A handler first validates its input through helpers
 * that write the 400 themselves and return an empty value, so the handler only has to return.
 * Client and service types are then converted by the ToDTO overloads, picked by argument type. The
 * list and read replies gain their source prompt from a second platform call, whose failure costs
 * only the prompt. Update and delete also touch the hub channel records, and the order of their
 * writes decides what remains after a failure.
 */
#include "hub/api/workflow_controller.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "hub/api/dtos/workflow_dtos.h"
#include "hub/api/reply.h"
#include "hub/clients/service_calls.h"
#include "hub/logger/logger.h"
#include "hub/session/session.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

constexpr char kTag[] = "workflow_controller";
constexpr char kWorkflowNotFound[] = "Workflow not found";

// The ":id" of the path when it is a UUID, as received; otherwise answers 400 "Invalid workflow
// ID format" and returns none.
std::optional<std::string> WorkflowID(const http::ServerRequest& req, http::ServerResponse& resp) {
  // The parsed value serves only as a test and is dropped. Braces, capitals or a "urn:uuid:"
  // prefix therefore stay in the ID that the handlers pass on.
  std::string id(req.Param("id"));
  if (clients::ParseUUID(id).has_value()) return id;
  RespondError(resp, 400, "Invalid workflow ID format");
  return std::nullopt;
}

// The body bound into T; when it does not bind, or check refuses it, logs the reason and
// answers 400 "Invalid request body: <reason>".
template <class T, class Check>
std::optional<T> BindWithReason(const http::ServerRequest& req, http::ServerResponse& resp,
                                Check check) {
  // Holds either the bound value or one error. A refusal by check is stored into the same Result,
  // so both kinds of failure leave through the single exit below.
  Result<T> body = dtos::Bind<T>(req.body());
  if (body) {
    if (Status ok = check(*body); !ok) body = ok.error();
  }
  if (!body) {
    // The reason is put both in the log and in the reply, so a check must return text that a
    // client may read.
    logger::Error(kTag, "Invalid request body: {}", body.error());
    RespondError(resp, 400, fmt::format("Invalid request body: {}", body.error()));
    return std::nullopt;
  }
  return std::move(*body);
}

// When err is, or wraps, a platform refusal: answers 400 with the refusal's reason and returns
// true. Otherwise writes nothing and returns false.
bool RespondWithRejection(http::ServerResponse& resp, const Error& err) {
  // Looks through the wrapped errors, so a refusal behind a prefix such as "generating workflow: "
  // is still found. Only its Reason is answered; the prefixes stay out of the reply.
  const auto* refusal = errors::As<clients::PlatformRejectionError>(err);
  if (refusal == nullptr) return false;
  RespondError(resp, 400, refusal->Reason);
  return true;
}

dtos::IngestSettingsDTO ToDTO(const clients::IngestSettings& in) {
  return {.Video = in.Video, .Image = in.Image, .Stream = in.Stream};
}

// A platform workflow as the list, read and update replies show it: its trigger conditions
// carry no notification texts.
dtos::WorkflowResponseDTO ToDTO(const clients::Workflow& w) {
  dtos::WorkflowResponseDTO out{.ID = w.ID,
                                .Name = w.Name,
                                .ConfigurationID = w.ConfigurationID,
                                .SourcePrompt = w.SourcePrompt,
                                .Ingest = ToDTO(w.Ingest)};
  for (const clients::TriggerCondition& t : w.TriggerConditions) {
    out.TriggerConditions.push_back({.Condition = t.Condition, .WebhookID = t.WebhookID});
  }
  return out;
}

// A rewritten workflow: the description it now comes from is the one just sent.
dtos::WorkflowResponseDTO ToDTO(const clients::GeneratedWorkflow& w, std::string source_prompt) {
  dtos::WorkflowResponseDTO out{.ID = w.ID,
                                .Name = w.Name,
                                .ConfigurationID = w.ConfigurationID,
                                .SourcePrompt = std::move(source_prompt),
                                .Ingest = ToDTO(w.Ingest)};
  for (const clients::GeneratedTrigger& t : w.TriggerConditions) {
    // The webhook is a nested object here; its ID and texts are flattened into the trigger. This
    // is the overload that gives a WorkflowResponseDTO its notification texts.
    out.TriggerConditions.push_back({.Condition = t.Condition,
                                     .WebhookID = t.Webhook.ID,
                                     .NotificationTitle = t.Webhook.Title,
                                     .NotificationBody = t.Webhook.Body});
  }
  return out;
}

dtos::AICreateWorkflowResponseDTO ToDTO(const services::AIWorkflowResult& r) {
  dtos::AICreateWorkflowResponseDTO out{
      .WorkflowID = r.WorkflowID, .Name = r.Name, .Prompt = r.Prompt, .Schema = r.Schema};
  for (const services::AIWorkflowTrigger& t : r.TriggerConditions) {
    out.TriggerConditions.push_back({.Condition = t.Condition,
                                     .WebhookID = t.WebhookID,
                                     .NotificationTitle = t.NotificationTitle,
                                     .NotificationBody = t.NotificationBody});
  }
  return out;
}

// The source prompt of each configuration that has one, by configuration ID; empty (after a
// warning) when the configurations cannot be listed.
std::map<std::string, std::string> SourcePromptsByConfigID(
    clients::WorkflowConfigurationReaderInterface& configs, const Context& ctx) {
  std::map<std::string, std::string> prompts;
  // One call fetches the configurations for a whole reply, however many workflows are to be
  // joined.
  auto listed = configs.List(ctx);
  if (!listed) {
    logger::Warning(kTag, "Could not load configurations for source prompts: {}", listed.error());
    return prompts;
  }
  for (clients::WorkflowConfiguration& c : *listed) {
    // A configuration with an empty prompt gets no entry, which JoinSourcePrompt treats like an
    // unknown one. The loop variable is not const so that the prompt can be moved out of the
    // listing, which is discarded afterwards.
    if (!c.SourcePrompt.empty()) prompts[c.ID] = std::move(c.SourcePrompt);
  }
  return prompts;
}

// The source prompt of the workflow's configuration, or empty.
void JoinSourcePrompt(const std::map<std::string, std::string>& prompts, clients::Workflow& w) {
  auto it = prompts.find(w.ConfigurationID);
  // Assigns in both cases, so a value already in SourcePrompt never survives the join. The prompt
  // is copied out of the map because several workflows may share one configuration.
  w.SourcePrompt = it == prompts.end() ? std::string() : it->second;
}

}  // namespace

// Only stores the pointers. The handlers dereference them without a test, so the caller has to
// supply all four.
WorkflowController::WorkflowController(
    std::shared_ptr<services::AIWorkflowService> ai_service,
    std::shared_ptr<clients::WorkflowCRUDClientInterface> workflow_client,
    std::shared_ptr<clients::WorkflowConfigurationReaderInterface> config_client,
    std::shared_ptr<repositories::HubChannelsRepository> hub_channels)
    : ai_service_(std::move(ai_service)),
      workflow_client_(std::move(workflow_client)),
      config_client_(std::move(config_client)),
      hub_channels_(std::move(hub_channels)) {}

void WorkflowController::HandleCreateWorkflow(http::ServerRequest& req,
                                              http::ServerResponse& resp) const {
  auto body = BindWithReason<dtos::AICreateWorkflowRequestDTO>(
      req, resp, [](const dtos::AICreateWorkflowRequestDTO& b) -> Status {
        // Refuses only the empty string. A description of three blanks passes and reaches the AI
        // service as it is.
        if (b.Description.empty()) return errors::New("description is required");
        return OkStatus();
      });
  if (!body) return;
  auto made =
      ai_service_->CreateWorkflowFromPrompt(req.context(), body->Description, body->HubChannelID);
  if (!made) {
    const Error& err = made.error();
    // Is also matches a wrapped sentinel, and the reply takes the sentinel's own message. An error
    // reading "creating: specified hub channel not found" is thus answered without "creating: ".
    if (errors::Is(err, services::ErrNoHubChannelAvailable)) {
      return RespondError(resp, 400, services::ErrNoHubChannelAvailable.message());
    }
    if (errors::Is(err, services::ErrHubChannelNotFound)) {
      return RespondError(resp, 404, services::ErrHubChannelNotFound.message());
    }
    // On true the 400 has already been written, so this branch may only log and return. Causes
    // that match none of the three tests fall through to the general failure below.
    if (RespondWithRejection(resp, err)) {
      logger::Warning(kTag, "Platform refused to create a workflow: {}", err);
      return;
    }
    return RespondServiceError(resp, kTag, "Failed to create workflow", err);
  }
  resp.JSON(201, dtos::ToJSON(ToDTO(*made)));
}

void WorkflowController::HandleGetWorkflows(http::ServerRequest& req,
                                            http::ServerResponse& resp) const {
  const Context& ctx = req.context();
  auto workflows = workflow_client_->GetWorkflows(ctx);
  if (!workflows) {
    return RespondServiceError(resp, kTag, "Failed to get workflows", workflows.error());
  }
  // Loaded only once the workflows are there, so a failed listing costs no second call.
  const auto prompts = SourcePromptsByConfigID(*config_client_, ctx);
  // Created as an array explicitly; a default JSON value is null, and a platform without workflows
  // must answer [].
  json::Value out = json::Value::array();
  for (clients::Workflow& w : *workflows) {
    // The join has to come before the conversion, as ToDTO copies the prompt out of the workflow.
    JoinSourcePrompt(prompts, w);
    out.push_back(dtos::ToJSON(ToDTO(w)));
  }
  resp.JSON(200, out);
}

void WorkflowController::HandleGetWorkflow(http::ServerRequest& req,
                                           http::ServerResponse& resp) const {
  const std::optional<std::string> checked = WorkflowID(req, resp);
  if (!checked) return;
  const std::string& id = *checked;
  const Context& ctx = req.context();
  auto workflow = workflow_client_->GetWorkflow(ctx, id);
  // Two tests are needed on this result: the outer one fails when the call failed, the inner one
  // below when the call worked but there is no such workflow.
  if (!workflow) {
    logger::Error(kTag, "Failed to get workflow {}: {}", id, workflow.error());
    return RespondClassified(resp, "Failed to get workflow", workflow.error());
  }
  if (!*workflow) return RespondError(resp, 404, kWorkflowNotFound);
  // Reads the full set of configurations even for one workflow. If that fails, the map is empty
  // and the workflow is still answered with 200.
  JoinSourcePrompt(SourcePromptsByConfigID(*config_client_, ctx), **workflow);
  resp.JSON(200, dtos::ToJSON(ToDTO(**workflow)));
}

void WorkflowController::HandleUpdateWorkflow(http::ServerRequest& req,
                                              http::ServerResponse& resp) const {
  const std::optional<std::string> checked = WorkflowID(req, resp);
  if (!checked) return;
  const std::string& id = *checked;
  auto body = BindWithReason<dtos::UpdateWorkflowRequestDTO>(
      req, resp, [](const dtos::UpdateWorkflowRequestDTO&) { return OkStatus(); });
  if (!body) return;

  const Context& ctx = req.context();
  auto fetched = workflow_client_->GetWorkflow(ctx, id);
  if (!fetched) {
    logger::Error(kTag, "Failed to get workflow {} for update: {}", id, fetched.error());
    return RespondClassified(resp, "Failed to get workflow for update", fetched.error());
  }
  if (!*fetched) return RespondError(resp, 404, kWorkflowNotFound);
  // The fetched record is the base of the write, so what the request cannot name, such as the
  // configuration ID and the trigger conditions, goes back unchanged.
  clients::Workflow workflow = std::move(**fetched);
  // The record may come back with its ID spelled differently, for example in capitals. From here
  // the write, the link and the reply use the spelling of the path.
  workflow.ID = id;
  if (body->Name) workflow.Name = *body->Name;
  // The three flags are replaced together, not merged. A request with only "video": true turns
  // image and stream off, even if both were on.
  if (body->Ingest) {
    workflow.Ingest = {
        .Video = body->Ingest->Video, .Image = body->Ingest->Image, .Stream = body->Ingest->Stream};
  }

  // The hub channel to link, checked before anything is written.
  std::optional<models::HubChannel> link;
  if (body->HubChannelID) {
    auto hub_channel = hub_channels_->GetByID(ctx, *body->HubChannelID);
    if (!hub_channel) {
      // Marshal puts the client's text in quotes and escapes it, so an empty ID or one with line
      // breaks stays readable within one log line.
      logger::Error(kTag, "Hub channel {} for workflow {} not found: {}",
                    json::Marshal(*body->HubChannelID), id, hub_channel.error());
      return RespondError(resp, 404, "Hub channel not found");
    }
    // Refers into hub_channel, so it must not be read after the move below. With workflow A in the
    // path, a hub channel running nothing is linked, one running A needs no save, and one running
    // B is refused.
    const std::string& running = hub_channel->ExternalWorkflowId;
    if (!running.empty() && running != id) {
      return RespondError(resp, 400, "Hub channel already has a different workflow assigned");
    }
    if (running != id) link = std::move(*hub_channel);
  }

  // The platform is written before the store. If this fails no link is saved; if the save below
  // fails, the platform keeps its change and the reply is a 500.
  if (Status updated = workflow_client_->UpdateWorkflow(ctx, workflow); !updated) {
    logger::Error(kTag, "Failed to update workflow {}: {}", id, updated.error());
    return RespondClassified(resp, "Failed to update workflow", updated.error());
  }
  if (link) {
    link->ExternalWorkflowId = id;
    // The user's change, journalled so that it reaches the cloud.
    if (Status saved = hub_channels_->Update(session::WithOrigin(ctx, session::OriginUser), *link);
        !saved) {
      return RespondFailure(resp, kTag, 500, "Failed to assign workflow to hub channel",
                            saved.error());
    }
  }
  // The source prompt is not joined here.
  workflow.SourcePrompt.clear();
  resp.JSON(200, dtos::ToJSON(ToDTO(workflow)));
}

void WorkflowController::HandleRegenerateWorkflow(http::ServerRequest& req,
                                                  http::ServerResponse& resp) const {
  const std::optional<std::string> checked = WorkflowID(req, resp);
  if (!checked) return;
  const std::string& id = *checked;
  // Binds directly instead of through BindWithReason, because here the reason goes only to the log
  // and the client gets a fixed text.
  Result<dtos::RegenerateWorkflowRequestDTO> body =
      dtos::Bind<dtos::RegenerateWorkflowRequestDTO>(req.body());
  // The prompt may be read only from a bound body, hence the order of the two conditions. An empty
  // prompt is turned into an error so that it leaves by the same exit as malformed JSON.
  if (body && body->UserPrompt.empty()) body = errors::New("userPrompt is required");
  if (!body) {
    logger::Error(kTag, "Invalid request body: {}", body.error());
    return RespondError(resp, 400, "Invalid request body");
  }
  // The trimmed text is used for this test alone. "  cats " passes and is sent with its blanks,
  // while a prompt of only tabs and spaces gets this second message.
  if (text::TrimSpace(body->UserPrompt).empty()) {
    return RespondError(resp, 400, "Description is required");
  }

  auto rewritten = workflow_client_->UpdateGeneratedWorkflow(req.context(), id, body->UserPrompt);
  if (!rewritten) {
    // Tested before the general answer, which would replace the platform's reason with the fixed
    // message.
    if (RespondWithRejection(resp, rewritten.error())) {
      logger::Warning(kTag, "Platform refused to regenerate workflow {}: {}", id,
                      rewritten.error());
      return;
    }
    logger::Error(kTag, "Failed to regenerate workflow {}: {}", id, rewritten.error());
    return RespondClassified(resp, "Failed to regenerate workflow", rewritten.error());
  }
  // The prompt is used for the last time here and can be moved.
  resp.JSON(200, dtos::ToJSON(ToDTO(*rewritten, std::move(body->UserPrompt))));
}

void WorkflowController::HandleDeleteWorkflow(http::ServerRequest& req,
                                              http::ServerResponse& resp) const {
  const std::optional<std::string> checked = WorkflowID(req, resp);
  if (!checked) return;
  const std::string& id = *checked;
  const Context& ctx = req.context();
  // Taken once, before any record changes, so clearing links cannot disturb the loop. An empty
  // list is normal and leaves only the platform call.
  auto running = hub_channels_->FindAllByExternalWorkflowId(ctx, id);
  if (!running) {
    logger::Error(kTag, "Failed to find hub channels for workflow {}: {}", id, running.error());
    return RespondError(resp, 500, "Failed to find hub channels for workflow");
  }
  // The user's changes, journalled so that they reach the cloud.
  const Context user_ctx = session::WithOrigin(ctx, session::OriginUser);
  for (models::HubChannel& hub_channel : *running) {
    hub_channel.ExternalWorkflowId.clear();
    // The first failure ends the request, and hub channels cleared before it stay cleared. Sending
    // the delete again finds only those still linked and carries on from there.
    if (Status cleared = hub_channels_->Update(user_ctx, hub_channel); !cleared) {
      logger::Error(kTag, "Failed to clear workflow {} from hub channel {}: {}", id, hub_channel.ID,
                    cleared.error());
      return RespondError(resp, 500, "Failed to clear hub channel workflow assignment");
    }
  }
  // Uses the plain ctx, as the user origin belongs to the store saves only. By now the links are
  // gone, so a failure here does not change the answer.
  if (Status deleted = workflow_client_->DeleteWorkflow(ctx, id); !deleted) {
    logger::Warning(kTag, "Failed to delete workflow {} from platform (local cleared): {}", id,
                    deleted.error());
  }
  RespondSuccess(resp, "Workflow deleted");
}

}  // namespace tamblo::api
