// The local API's windows onto the AI side of workflows on the cloud platform, behind the
// request guard; neither keeps anything on the hub:
//
//   "/configurations" (WorkflowConfigurationController, log tag "config_controller"):
//     POST ""          HandleCreateConfiguration  201 ConfigurationResponseDTO
//     GET ""           HandleGetConfigurations    200 [ConfigurationResponseDTO]
//     GET "/:id"       HandleGetConfiguration     200 ConfigurationResponseDTO
//     PATCH ""         HandleUpdateConfiguration  200 {"message", "status": "success"}
//     DELETE "/:id"    HandleDeleteConfiguration  200 {"message", "status": "success"}
//   "/workflows" (WorkflowAnalyzeController, log tag "workflow_analyze_controller"):
//     POST "/:id/analyze"  HandleAnalyze          201 AnalyzeWorkflowResponseDTO
//
// A configuration is the AI part of a workflow: name, prompt, output schema, model and sampling
// limits. Configuration IDs are not checked here: one that is not a UUID is refused by the
// client before anything is sent, and answered as the cloud failure it then is (500). The
// update names its configuration by the "id" of the body and sends the configuration whole.
//
// The analyse route takes a multipart form whose file part "file" it stores as a platform asset
// and analyses with the workflow of the path. Its body may be up to kAnalyzeMaxBodyBytes, of
// which the server keeps kAnalyzeMemoryBytes in memory and the rest in an unlinked temporary
// file (platform/http/body.h), gone once the reply is written; register the route with
// AnalyzeBodyLimit().
//
// Failures answer a ResponseDTO with status "error" and a fixed message per operation; the
// cause is only logged, at level error. Every cloud call runs in the request's own context. The
// controllers hold no mutable state; any number of requests may run at once.
#pragma once

#include <cstdint>
#include <memory>

#include "hub/clients/workflow_configuration_client.h"
#include "hub/services/workflow_asset_service.h"
#include "platform/http/body.h"
#include "platform/http/message.h"

namespace tamblo::api {

class WorkflowConfigurationController {
 public:
  explicit WorkflowConfigurationController(
      std::shared_ptr<clients::WorkflowConfigurationClientInterface> config_client);

  // Body CreateConfigurationRequestDTO ("name" required): 201 with the configuration as
  // created, without source prompt; 400 "Invalid request body: <why>", 500 "Failed to create
  // configuration".
  void HandleCreateConfiguration(platform::http::ServerRequest& req,
                                 platform::http::ServerResponse& resp) const;
  // Every configuration in the platform's order; 500 "Failed to list configurations".
  void HandleGetConfigurations(platform::http::ServerRequest& req,
                               platform::http::ServerResponse& resp) const;
  // Path "id": 404 "Configuration not found", 500 "Failed to get configuration".
  void HandleGetConfiguration(platform::http::ServerRequest& req,
                              platform::http::ServerResponse& resp) const;
  // Body UpdateConfigurationRequestDTO ("id" required): 400 "Invalid request body: <why>", 500
  // "Failed to update configuration".
  void HandleUpdateConfiguration(platform::http::ServerRequest& req,
                                 platform::http::ServerResponse& resp) const;
  // Path "id": 500 "Failed to delete configuration", also for one the platform does not have.
  void HandleDeleteConfiguration(platform::http::ServerRequest& req,
                                 platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<clients::WorkflowConfigurationClientInterface> config_client_;
};

inline constexpr uint64_t kAnalyzeMaxBodyBytes = uint64_t{512} << 20;
inline constexpr uint64_t kAnalyzeMemoryBytes = uint64_t{32} << 20;

// The body limit of the analyse route: kAnalyzeMaxBodyBytes, in memory up to
// kAnalyzeMemoryBytes, in the system's temporary folder ($TMPDIR) beyond.
platform::http::BodyLimit AnalyzeBodyLimit();

class WorkflowAnalyzeController {
 public:
  explicit WorkflowAnalyzeController(
      std::shared_ptr<services::WorkflowAnalyzeServiceInterface> analyze_service);

  // Path "id" (a UUID: 400 "Invalid workflow ID format" otherwise, before the form is looked
  // at), form part "file" (400 "Missing multipart file field 'file': <why>" without one, also
  // for a body over the limit; 400 "Uploaded file must not be empty"). The part's type is its
  // own Content-Type, or when that is missing or "application/octet-stream" the type of its
  // file name's extension, else "application/octet-stream". 500 "Failed to read uploaded file"
  // or "Failed to analyze upload".
  void HandleAnalyze(platform::http::ServerRequest& req,
                     platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<services::WorkflowAnalyzeServiceInterface> analyze_service_;
};

}  // namespace tamblo::api
