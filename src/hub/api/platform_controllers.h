// The local API's windows onto what the cloud platform holds about AI analysis, each behind the
// request guard; none of them stores anything on the hub:
//
//   "/results":
//     GET "/paged"          HandleGetRecordingsPaged  200 the platform's page, bytes as received
//   "/assets":
//     GET "/download-url"   HandleGetDownloadURL      200 text/plain: the URL alone
//     DELETE "/:assetId"    HandleDeleteAsset         200 {"message", "status": "success"}
//   "/models":
//     GET ""                HandleGetModels           200 [AIModelDTO]
//   "/tools":
//     POST "/generate-prompt-and-schema"  HandleGeneratePromptAndSchema
//     POST "/generate-schema"             HandleGenerateSchema
//     POST "/generate-user-prompt"        HandleGenerateUserPrompt
//
// IDs of the query or the path are checked to be UUIDs (canonical, braced, "urn:uuid:" or 32
// bare hex digits) before any cloud call, then passed on as received. Failures answer a
// ResponseDTO with status "error" and no code; the cause is only logged, at level error under
// the controller's tag. An unknown asset answers 404; every other failure of the cloud side,
// being signed out included, answers 500 with a fixed message per operation.
//
// The results and asset operations run their cloud calls on the request's values without its
// cancellation (ServiceContext); the models and tools operations use the request's own context.
// The controllers hold no mutable state; any number of requests may run at once.
#pragma once

#include <memory>

#include "hub/clients/models_client.h"
#include "hub/clients/tools_client.h"
#include "hub/services/app_config_service.h"
#include "hub/services/result_service.h"
#include "hub/services/workflow_asset_service.h"
#include "platform/http/message.h"

namespace tamblo::api {

// Log tag "result_controller".
class ResultController {
 public:
  // result_service is required; app_config_service gives the time format of the date bounds
  // and may be null (the 24-hour forms then apply).
  ResultController(std::shared_ptr<services::ResultServiceInterface> result_service,
                   std::shared_ptr<services::AppConfigServiceInterface> app_config_service);

  // Query: "pageNumber" and "pageSize" (required, decimal integers above 0), "dateFrom" and
  // "dateTo" ("YYYY-MM-DD", or that with " H:MM:SS" in 24-hour form, or " H:MM:SS AM|PM" with
  // the "12h" setting; a fraction of a second is accepted; read as UTC; a date alone as "dateTo"
  // means the end of that day; a bound of any other form is dropped with a warning),
  // "workflowId" and "assetId" (UUIDs), "hubChannelId" and "status" (passed on). 400 for a
  // missing or bad page parameter or ID, 500 "Failed to get recordings" when the service fails.
  void HandleGetRecordingsPaged(platform::http::ServerRequest& req,
                                platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<services::ResultServiceInterface> result_service_;
  const std::shared_ptr<services::AppConfigServiceInterface> app_config_service_;  // may be null
};

// Log tag "asset_controller".
class AssetController {
 public:
  explicit AssetController(std::shared_ptr<services::WorkflowAssetServiceInterface> asset_service);

  // Query "assetId". 400 when it is missing or not a UUID, 404 "Asset not found", else 500
  // "Failed to get download URL" on failure.
  void HandleGetDownloadURL(platform::http::ServerRequest& req,
                            platform::http::ServerResponse& resp) const;
  // Path "assetId". 400 when it is not a UUID, 404 "Asset not found", else 500 "Failed to delete
  // asset" on failure.
  void HandleDeleteAsset(platform::http::ServerRequest& req,
                         platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<services::WorkflowAssetServiceInterface> asset_service_;
};

// Log tag "models_controller".
class ModelsController {
 public:
  explicit ModelsController(std::shared_ptr<clients::ModelsClientInterface> client);

  // The platform's models in its order ([] for none); 500 "Failed to get models" on failure.
  void HandleGetModels(platform::http::ServerRequest& req,
                       platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<clients::ModelsClientInterface> client_;
};

// Log tag "tools_controller". Each tool binds a GenerateRequestDTO ("description" required and
// not empty; 400 "Invalid request body: <why>" otherwise) and answers its draft, or 500 with the
// tool's own message when the platform fails.
class ToolsController {
 public:
  explicit ToolsController(std::shared_ptr<clients::ToolsClientInterface> tools_client);

  // 200 {"workflowName", "userPrompt", "outputSchema"}.
  void HandleGeneratePromptAndSchema(platform::http::ServerRequest& req,
                                     platform::http::ServerResponse& resp) const;
  // 200 {"outputSchema"}.
  void HandleGenerateSchema(platform::http::ServerRequest& req,
                            platform::http::ServerResponse& resp) const;
  // 200 {"workflowName", "prompt"}.
  void HandleGenerateUserPrompt(platform::http::ServerRequest& req,
                                platform::http::ServerResponse& resp) const;

 private:
  const std::shared_ptr<clients::ToolsClientInterface> tools_client_;
};

}  // namespace tamblo::api
