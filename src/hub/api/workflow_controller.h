// The local API's AI analysis workflows, behind the request guard:
//
//   "/workflows":
//     POST ""                HandleCreateWorkflow      201 AICreateWorkflowResponseDTO
//     GET ""                 HandleGetWorkflows        200 [WorkflowResponseDTO]
//     GET "/:id"             HandleGetWorkflow         200 WorkflowResponseDTO
//     PUT "/:id"             HandleUpdateWorkflow      200 WorkflowResponseDTO
//     PATCH "/:id/generate"  HandleRegenerateWorkflow  200 WorkflowResponseDTO
//     DELETE "/:id"          HandleDeleteWorkflow      200 {"message", "status": "success"}
//
// Workflows live on the cloud platform; a hub channel runs at most one of them, named by its
// ExternalWorkflowId, and one workflow may run on several hub channels. Every read and write of
// a workflow goes to the platform; the links live only in the hub channel records, which this
// controller writes when it links a workflow (update) and when it unlinks it from every hub
// channel (delete, before the platform is asked to delete it).
//
// The ":id" of the path must be a UUID (canonical, braced, "urn:uuid:" or 32 bare hex digits),
// else the reply is 400 "Invalid workflow ID format" before any cloud or store call; it is then
// used as received. Failures answer a ResponseDTO with status "error" and a fixed message per
// operation; the cause is only logged under the tag "workflow_controller", except a platform's
// refusal to generate a workflow, whose reason is the message of a 400.
//
// Every cloud and store call runs in the request's own context, with its request source; the
// hub channel saves carry the change origin "user", so that the sync journals them and the
// cloud learns each link and unlink. The controller holds no mutable state and takes no lock; any
// number of requests may run at once, and the check of a hub channel's workflow and the later save
// of an update are two separate store operations.
#pragma once

#include <memory>

#include "hub/clients/workflow_client.h"
#include "hub/clients/workflow_configuration_client.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/services/ai_workflow_service.h"
#include "platform/http/message.h"

namespace tamblo::api {

class WorkflowController {
 public:
  // All four collaborators are required.
  WorkflowController(std::shared_ptr<services::AIWorkflowService> ai_service,
                     std::shared_ptr<clients::WorkflowCRUDClientInterface> workflow_client,
                     std::shared_ptr<clients::WorkflowConfigurationReaderInterface> config_client,
                     std::shared_ptr<repositories::HubChannelsRepository> hub_channels);

  // Body AICreateWorkflowRequestDTO ("description" required). Drafts a workflow for the given
  // hub channel, or for the one the AI workflow service picks, and answers 201 with it. 400
  // "Invalid request body: <why>", 400 "no hub channel available for workflow assignment", 404
  // "specified hub channel not found", 400 with the platform's reason when it refuses, else 500
  // "Failed to create workflow".
  void HandleCreateWorkflow(platform::http::ServerRequest& req,
                            platform::http::ServerResponse& resp) const;
  // The platform's workflows in its order ([] for none), each with the source prompt of its
  // configuration when the configurations can be read; 500 "Failed to get workflows".
  void HandleGetWorkflows(platform::http::ServerRequest& req,
                          platform::http::ServerResponse& resp) const;
  // One workflow with its source prompt; 404 "Workflow not found", 500 "Failed to get workflow".
  void HandleGetWorkflow(platform::http::ServerRequest& req,
                         platform::http::ServerResponse& resp) const;
  // Body UpdateWorkflowRequestDTO. Replaces the name and inputs that are given, writes the whole
  // workflow to the platform, and links it to "hubChannelId" when that hub channel does not run
  // it yet; a hub channel running another workflow is refused (400) before anything is written.
  // The reply carries no source prompt. 404 "Workflow not found" or "Hub channel not found",
  // 500 for a failed platform read, platform write or hub channel save.
  void HandleUpdateWorkflow(platform::http::ServerRequest& req,
                            platform::http::ServerResponse& resp) const;
  // Body RegenerateWorkflowRequestDTO. Has the platform rewrite the workflow from "userPrompt"
  // in place (its ID and links stay). 400 "Invalid request body", 400 "Description is required"
  // for a blank prompt, 400 with the platform's reason when it refuses, else 500 "Failed to
  // regenerate workflow".
  void HandleRegenerateWorkflow(platform::http::ServerRequest& req,
                                platform::http::ServerResponse& resp) const;
  // Clears the workflow from every hub channel running it, in the store's order, then deletes it
  // on the platform; a failed platform deletion is only logged. 500 when the hub channels cannot
  // be found or one cannot be cleared (the platform is then not called).
  void HandleDeleteWorkflow(platform::http::ServerRequest& req,
                            platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<services::AIWorkflowService> ai_service_;
  const std::shared_ptr<clients::WorkflowCRUDClientInterface> workflow_client_;
  const std::shared_ptr<clients::WorkflowConfigurationReaderInterface> config_client_;
  const std::shared_ptr<repositories::HubChannelsRepository> hub_channels_;
};

}  // namespace tamblo::api
