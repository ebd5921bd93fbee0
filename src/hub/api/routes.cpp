#include "hub/api/routes.h"

#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "hub/analytics/analytics.h"
#include "hub/api/dtos/app_config_dtos.h"
#include "hub/api/dtos/dtos.h"
#include "hub/api/dtos/hub_channel_config_dtos.h"
#include "hub/api/dtos/pipeline_config_dtos.h"
#include "hub/api/dtos/workflow_dtos.h"
#include "hub/api/reply.h"
#include "hub/logger/logger.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

constexpr char kTag[] = "api_server";

// The answer of an operation whose controller this build does not have.
http::Handler MissingHandler(std::string operation, bool guarded) {
  return [operation = std::move(operation), guarded](http::ServerRequest&,
                                                     http::ServerResponse& resp) {
    logger::Error(kTag, "{} is not available in this build", operation);
    if (guarded) return RespondInternalError(resp);
    resp.SetStatus(500);
    resp.SetBody({});
  };
}

// A JSON route refuses a body of another media type with 415 before its handler reads it: a
// browser sends text/plain or a form to any site without asking first, so a page of another
// site could otherwise have its body taken as JSON. Parameters such as charset are allowed; a
// request without a body passes.
void RequireJSONBody(http::ServerRequest& req, http::ServerResponse& resp, const http::Next& next) {
  if (!req.body().empty()) {
    std::string_view type = req.Header("Content-Type");
    type = text::TrimSpace(type.substr(0, type.find(';')));
    if (!text::EqualsIgnoreCase(type, "application/json")) {
      RespondError(resp, 415, "Content-Type must be application/json");
      return;
    }
  }
  next();
}

// What the registrars work on: the "/api/v1" group, the guard, the controllers and, when the
// document is wanted, the list each route's documentation is appended to.
struct Api {
  const http::RouteGroup& v1;
  const http::Middleware& guard;
  const RouteControllers& c;
  std::vector<DocumentedRoute>* docs;
};

// One route group being filled: its handle, whether the guard stands in front of it, and the
// document tag of its routes.
class Group {
 public:
  // Opens prefix under "/api/v1"; when guarded, installs the guard before any route.
  Group(const Api& api, std::string_view prefix, bool guarded, std::string_view tag)
      : group_(api.v1.Group(prefix)), guarded_(guarded), tag_(tag), docs_(api.docs) {
    if (guarded) group_.Use(api.guard);
  }

  // method and path answered by op of controller, or by the missing answer without one; doc is
  // what the API document says about the route.
  template <class C, class Op>
  Group& Route(std::string_view method, std::string_view path, const std::shared_ptr<C>& controller,
               Op op, std::string_view operation, Operation doc,
               std::vector<http::Middleware> mw = {}) {
    http::Handler handler;
    if (controller != nullptr) {
      handler = [controller, op](http::ServerRequest& req, http::ServerResponse& resp) {
        ((*controller).*op)(req, resp);
      };
    }
    if (!handler) handler = MissingHandler(std::string(operation), guarded_);
    if (doc.consumes.empty() || doc.consumes == "application/json") {
      mw.insert(mw.begin(), RequireJSONBody);
    }
    group_.Handle(method, path, std::move(handler), std::move(mw));
    if (docs_ != nullptr) {
      if (doc.tag.empty()) doc.tag = tag_;
      docs_->push_back(DocumentedRoute{.method = std::string(method),
                                       .path = group_.prefix() + std::string(path),
                                       .guarded = guarded_,
                                       .operation = std::move(doc)});
    }
    return *this;
  }

  // Gives the route method and path of this group a body limit of its own.
  Group& LimitBody(std::string_view method, std::string_view path, http::BodyLimit limit) {
    group_.LimitBody(method, path, std::move(limit));
    return *this;
  }

  // A sub-group; it inherits this group's guard, and its routes get tag.
  Group Sub(std::string_view prefix, std::string_view tag) const {
    return Group(group_.Group(prefix), guarded_, tag, docs_);
  }

 private:
  Group(http::RouteGroup group, bool guarded, std::string_view tag,
        std::vector<DocumentedRoute>* docs)
      : group_(std::move(group)), guarded_(guarded), tag_(tag), docs_(docs) {}

  http::RouteGroup group_;
  bool guarded_;
  std::string_view tag_;
  std::vector<DocumentedRoute>* docs_;
};

// ---- reply shorthands of the documentation ----

using dtos::SchemaOf;
constexpr dtos::RecordSchema kResponse = SchemaOf<dtos::ResponseDTO>();
constexpr dtos::RecordSchema kErrorDTO = SchemaOf<dtos::ErrorDTO>();

// A reply of status whose body is the record R (a list of it with list set).
template <class R>
Reply With(int status = 200, std::string_view description = {}, bool list = false) {
  return Reply{.status = status, .description = description, .record = SchemaOf<R>(), .list = list};
}
template <class R>
Reply ListOf(std::string_view description = {}) {
  return With<R>(200, description, /*list=*/true);
}
// A success reply whose body is no record of the table (free-form JSON or plain text).
Reply Plain(std::string_view description, int status = 200) {
  return Reply{.status = status, .description = description};
}

// The success replies followed by one reply per failure status, each answered with error.
std::vector<Reply> Replies(std::vector<Reply> ok, dtos::RecordSchema error,
                           std::initializer_list<int> failures) {
  for (int status : failures) ok.push_back(Reply{.status = status, .record = error});
  return ok;
}

Param Query(std::string_view name, std::string_view description, std::string_view type = "string") {
  return Param{.name = name, .description = description, .type = type};
}

// ---- the groups ----

void RegisterHealthRoutes(const Api& api) {
  Group(api, "", false, "health")
      .Route("GET", "/health", api.c.health, &HealthController::HandleHealth, "HandleHealth",
             {.summary = "Health check",
              .description = "Reports that the daemon runs: status, version, process ID, uptime "
                             "and start time",
              .replies = {Plain("status, version, pid, uptimeSeconds and startedAt")}});
}

void RegisterAuthRoutes(const Api& api) {
  using A = AuthController;
  const auto& c = api.c;
  Group(api, "/auth", false, "auth")
      .Route("POST", "/login", c.auth, &A::HandleLogin, "HandleLogin",
             {.summary = "Sign in",
              .description = "Signs in with e-mail and password and returns an access token",
              .body = SchemaOf<dtos::LoginDTO>(),
              .replies = Replies({With<dtos::LoginResponseDTO>()}, kResponse,
                                 {400, 401, 429, 502, 503, 504})},
             {AnalyticsSource(std::string(analytics::kSourceUI))})
      .Route("POST", "/password/change", c.auth, &A::HandlePasswordChange, "HandlePasswordChange",
             {.summary = "Change the password",
              .body = SchemaOf<dtos::PasswordChangeDTO>(),
              .replies = Replies({With<dtos::ResponseDTO>()}, kResponse, {400, 401, 500})})
      .Route("POST", "/cli-token", c.auth, &A::HandleCreateCliToken, "HandleCreateCliToken",
             {.summary = "Issue a command-line token",
              .description = "Signs in with e-mail and password and returns a token for the "
                             "command-line tool",
              .body = SchemaOf<dtos::CliTokenRequestDTO>(),
              .replies = Replies({With<dtos::CliTokenResponseDTO>()}, kErrorDTO,
                                 {400, 401, 429, 500, 502, 503, 504})},
             {AnalyticsSource(std::string(analytics::kSourceCLI))});
  Group(api, "/auth", true, "auth")
      .Route("DELETE", "/cli-token", c.auth, &A::HandleRevokeCliToken, "HandleRevokeCliToken",
             {.summary = "Revoke the command-line token",
              .replies = Replies({With<dtos::ResponseDTO>()}, kResponse, {400, 500})});
}

void RegisterUserRoutes(const Api& api) {
  using U = UserController;
  Group(api, "/users", true, "users")
      .Route("GET", "/profile", api.c.user, &U::HandleUserProfile, "HandleUserProfile",
             {.summary = "Get the user's profile",
              .replies = Replies({With<dtos::UserDTO>()}, kResponse, {500})})
      .Route("PUT", "/profile", api.c.user, &U::HandleUpdateUserProfile, "HandleUpdateUserProfile",
             {.summary = "Update the user's profile",
              .body = SchemaOf<dtos::UserDTO>(),
              .replies = Replies({With<dtos::UserDTO>()}, kResponse, {400, 500})});
}

void RegisterDevicesRoutes(const Api& api) {
  using D = DevicesController;
  const auto& d = api.c.devices;
  Group(api, "/devices", true, "devices")
      .Route("GET", "", d, &D::HandleGetDevices, "HandleGetDevices",
             {.summary = "List devices",
              .description = "Lists the cameras with their channels, profiles and online state",
              .replies = Replies({ListOf<dtos::DeviceDTO>()}, kResponse, {500})})
      .Route("POST", "", d, &D::HandleAddDevice, "HandleAddDevice",
             {.summary = "Add a device",
              .description = "Adds an ONVIF camera or a stream by address",
              .body = SchemaOf<dtos::DeviceDTO>(),
              .replies = Replies({Plain("The new device's ID as a JSON text", 201)}, kResponse,
                                 {400, 409, 500})})
      .Route("GET", "/:id", d, &D::HandleGetDevice, "HandleGetDevice",
             {.summary = "Get a device",
              .replies = Replies({With<dtos::DeviceDTO>()}, kResponse, {404, 500})})
      .Route("PUT", "/:id", d, &D::HandleUpdateDevice, "HandleUpdateDevice",
             {.summary = "Update a device",
              .body = SchemaOf<dtos::DeviceDTO>(),
              .replies = Replies({With<dtos::ResponseDTO>()}, kResponse, {400, 404, 500})})
      .Route("DELETE", "/:id", d, &D::HandleDeleteDevice, "HandleDeleteDevice",
             {.summary = "Delete a device",
              .replies = Replies({With<dtos::ResponseDTO>()}, kResponse, {404, 500})})
      .Route("PUT", "/:id/assign", d, &D::HandleAssignDeviceToHub, "HandleAssignDeviceToHub",
             {.summary = "Assign a device to this hub",
              .replies = Replies({With<dtos::ResponseDTO>()}, kResponse, {400, 404, 500})})
      .Route("POST", "/onvif/add", d, &D::HandleAddNewDevice, "HandleAddNewDevice",
             {.summary = "Add a discovered ONVIF camera",
              .body = SchemaOf<dtos::OnvifDeviceDTO>(),
              .replies = Replies({Plain("The new device's ID as a JSON text", 201)}, kResponse,
                                 {400, 409, 500})});
}

// The list, get and update of one kind of entity, all answered with record R.
template <class R, class C, class List, class Get, class Update>
void RegisterEntityRoutes(const Api& api, std::string_view prefix, std::string_view tag,
                          const std::shared_ptr<C>& controller, List list, Get get, Update update,
                          const std::array<std::string_view, 3>& operations) {
  Group(api, prefix, true, tag)
      .Route("GET", "", controller, list, operations[0],
             {.summary = "List all", .replies = Replies({ListOf<R>()}, kResponse, {500})})
      .Route("GET", "/:id", controller, get, operations[1],
             {.summary = "Get one by ID", .replies = Replies({With<R>()}, kResponse, {404, 500})})
      .Route("PUT", "/:id", controller, update, operations[2],
             {.summary = "Update one by ID",
              .body = SchemaOf<R>(),
              .replies = Replies({With<R>()}, kResponse, {400, 404, 500})});
}

void RegisterChannelsRoutes(const Api& api) {
  using C = ChannelsController;
  RegisterEntityRoutes<dtos::ChannelDTO>(
      api, "/channels", "channels", api.c.channels, &C::HandleGetChannels, &C::HandleGetChannel,
      &C::HandleUpdateChannel, {"HandleGetChannels", "HandleGetChannel", "HandleUpdateChannel"});
}

void RegisterHubsRoutes(const Api& api) {
  using H = HubsController;
  const auto& h = api.c.hubs;
  // "current" is a plain segment, so it wins over ":id" for exactly that text.
  Group(api, "/hubs", true, "hubs")
      .Route(
          "GET", "", h, &H::HandleGetHubs, "HandleGetHubs",
          {.summary = "List hubs", .replies = Replies({ListOf<dtos::HubDTO>()}, kResponse, {500})})
      .Route("GET", "/current", h, &H::HandleGetCurrentHub, "HandleGetCurrentHub",
             {.summary = "Get this hub",
              .replies = Replies({With<dtos::HubDTO>()}, kResponse, {404, 500})})
      .Route("GET", "/current/devices", h, &H::HandleGetCurrentHubDevices,
             "HandleGetCurrentHubDevices",
             {.summary = "List this hub's devices",
              .replies = Replies({ListOf<dtos::DeviceDTO>()}, kResponse, {404, 500})})
      .Route("PUT", "/current", h, &H::HandleUpdateHub, "HandleUpdateHub",
             {.summary = "Update this hub",
              .body = SchemaOf<dtos::HubDTO>(),
              .replies = Replies({With<dtos::HubDTO>()}, kResponse, {400, 500})})
      .Route("POST", "", h, &H::HandleAddHub, "HandleAddHub",
             {.summary = "Create this hub",
              .description = "Names and registers the hub (first-run step)",
              .body = SchemaOf<dtos::HubCreateDTO>(),
              .replies = Replies({With<dtos::HubDTO>()}, kResponse, {400, 500})})
      .Route("GET", "/:id", h, &H::HandleGetHub, "HandleGetHub",
             {.summary = "Get a hub",
              .replies = Replies({With<dtos::HubDTO>()}, kResponse, {404, 500})});
}

void RegisterHubChannelsRoutes(const Api& api) {
  using H = HubChannelsController;
  RegisterEntityRoutes<dtos::HubChannelDTO>(
      api, "/hub-channels", "hub-channels", api.c.hub_channels, &H::HandleGetHubChannels,
      &H::HandleGetHubChannel, &H::HandleUpdateHubChannel,
      {"HandleGetHubChannels", "HandleGetHubChannel", "HandleUpdateHubChannel"});
}

void RegisterHubProfilesRoutes(const Api& api) {
  using H = HubProfilesController;
  RegisterEntityRoutes<dtos::HubProfileDTO>(
      api, "/hub-profiles", "hub-profiles", api.c.hub_profiles, &H::HandleGetHubProfiles,
      &H::HandleGetHubProfile, &H::HandleUpdateHubProfile,
      {"HandleGetHubProfiles", "HandleGetHubProfile", "HandleUpdateHubProfile"});
}

void RegisterProfilesRoutes(const Api& api) {
  using P = ProfilesController;
  RegisterEntityRoutes<dtos::ProfileDTO>(
      api, "/profiles", "profiles", api.c.profiles, &P::HandleGetProfiles, &P::HandleGetProfile,
      &P::HandleUpdateProfile, {"HandleGetProfiles", "HandleGetProfile", "HandleUpdateProfile"});
}

void RegisterOnvifRoutes(const Api& api) {
  Group(api, "/onvif", true, "onvif")
      .Route(
          "GET", "/discover", api.c.onvif, &OnvifController::HandleDiscoverDevices,
          "HandleDiscoverDevices",
          {.summary = "Discover ONVIF cameras",
           .description = "Searches the network and streams one JSON camera record per line "
                          "as each camera answers",
           .replies = Replies({Plain("One camera per line: hostname, port, path and urn, with mac, "
                                     "hardware, name, location and types when known")},
                              kResponse, {500}),
           .produces = "application/json-seq"});
}

void RegisterAppConfigRoutes(const Api& api) {
  using A = AppConfigController;
  const auto& a = api.c.app_config;
  // The settings pair sits on "/config/" (with the slash); "/config" is redirected there.
  Group(api, "/config", true, "Config")
      .Route("GET", "/", a, &A::GetConfig, "GetConfig",
             {.summary = "Get the app settings",
              .replies = Replies({With<dtos::ConfigDTO>()}, kErrorDTO, {500})})
      .Route("PUT", "/", a, &A::UpdateConfig, "UpdateConfig",
             {.summary = "Update the app settings",
              .body = SchemaOf<dtos::ConfigDTO>(),
              .replies = Replies({With<dtos::ConfigDTO>()}, kErrorDTO, {400, 500})})
      .Route("GET", "/update-channels", a, &A::GetUpdateChannels, "GetUpdateChannels",
             {.summary = "List the update channels",
              .replies = Replies({Plain("The channel names")}, kErrorDTO, {500})})
      .Route(
          "POST", "/reset-hub", a, &A::ResetHub, "ResetHub",
          {.summary = "Reset the hub", .replies = Replies({Plain("A message")}, kErrorDTO, {500})})
      .Route("POST", "/check-update", a, &A::CheckForUpdate, "CheckForUpdate",
             {.summary = "Check for an update",
              .params = {Query("channel", "The update channel (the configured one when empty)")},
              .replies = Replies({With<dtos::UpdateInfoDTO>()}, kErrorDTO, {500})})
      .Route("POST", "/download-update", a, &A::DownloadUpdate, "DownloadUpdate",
             {.summary = "Download the update",
              .replies = Replies({Plain("A message")}, kErrorDTO, {400, 500})})
      .Route("POST", "/install-update", a, &A::InstallUpdate, "InstallUpdate",
             {.summary = "Install the downloaded update",
              .replies = Replies({Plain("A message")}, kErrorDTO, {400, 500})})
      .Route("GET", "/update-status", a, &A::GetUpdateStatus, "GetUpdateStatus",
             {.summary = "Get the update status", .replies = {With<dtos::UpdateInfoDTO>()}})
      .Route("GET", "/build-info", a, &A::GetBuildInfo, "GetBuildInfo",
             {.summary = "Get the build information", .replies = {With<dtos::BuildInfoDTO>()}});
}

void RegisterSyncRoutes(const Api& api) {
  Group(api, "/sync", true, "sync")
      .Route("POST", "", api.c.sync, &SyncController::HandleSyncNow, "HandleSyncNow",
             {.summary = "Synchronise with the cloud now",
              .replies = Replies({With<dtos::ResponseDTO>()}, kResponse, {500, 502, 503, 504})});
}

// The GET and PUT of one pipeline's settings on prefix, answered with record R.
template <class R, class C>
void RegisterPipelineConfig(const Group& config, std::string_view prefix,
                            const std::shared_ptr<C>& controller) {
  config.Sub(prefix, "Config")
      .Route("GET", "", controller, &C::GetConfig, "GetConfig",
             {.summary = "Get the pipeline settings",
              .replies = Replies({With<R>()}, kErrorDTO, {500})})
      .Route("PUT", "", controller, &C::UpdateConfig, "UpdateConfig",
             {.summary = "Update the pipeline settings",
              .body = SchemaOf<R>(),
              .replies = Replies({With<R>()}, kErrorDTO, {400, 500})});
}

void RegisterConfigRoutes(const Api& api) {
  const auto& c = api.c;
  // A second "/config" group beside the app settings, with sub-groups per pipeline.
  Group config(api, "/config", true, "Config");
  RegisterPipelineConfig<dtos::FrameCaptureConfigDTO>(config, "/frame-capture",
                                                      c.frame_capture_config);
  RegisterPipelineConfig<dtos::FrameProcessingConfigDTO>(config, "/frame-processing",
                                                         c.frame_processing_config);
  RegisterPipelineConfig<dtos::EventRecordingConfigDTO>(config, "/event-recording",
                                                        c.event_recording_config);
  using H = HubChannelConfigController;
  using Config = dtos::HubChannelConfigDTO;
  const auto& hc = c.hub_channel_configs;
  config.Sub("/hub-channels", "Hub Channel Config")
      .Route("GET", "", hc, &H::GetAllConfigs, "GetAllConfigs",
             {.summary = "List every hub channel's settings",
              .replies = Replies({ListOf<Config>()}, kErrorDTO, {500})})
      .Route("GET", "/:hubChannelId", hc, &H::GetConfig, "GetConfig",
             {.summary = "Get a hub channel's settings",
              .replies = Replies({With<Config>()}, kErrorDTO, {404, 500})})
      .Route("PUT", "/:hubChannelId", hc, &H::UpdateConfig, "UpdateConfig",
             {.summary = "Update a hub channel's settings",
              .body = SchemaOf<Config>(),
              .replies = Replies({Plain("message and hubChannelId")}, kErrorDTO, {400, 404, 500})})
      .Route("POST", "/:hubChannelId/reset-motion-detection", hc, &H::ResetMotionDetection,
             "ResetMotionDetection",
             {.summary = "Reset motion detection",
              .description = "Restarts the motion detector of the hub channel",
              .replies = Replies({Plain("A message")}, kErrorDTO, {404, 500})})
      .Route("GET", "/:hubChannelId/mask", hc, &H::GetMaskConfig, "GetMaskConfig",
             {.summary = "Get the motion mask",
              .replies = Replies({With<dtos::MaskConfigDTO>()}, kErrorDTO, {404, 500})})
      .Route("POST", "/:hubChannelId/mask", hc, &H::SetMaskConfig, "SetMaskConfig",
             {.summary = "Set the motion mask",
              .body = SchemaOf<dtos::SetMaskRequestDTO>(),
              .replies = Replies({Plain("A message with the hub channel ID and the zones")},
                                 kErrorDTO, {400, 404, 500})});
  config.Route("GET", "/all", c.pipeline_configs, &PipelineConfigsController::HandleGetAll,
               "HandleGetAll",
               {.summary = "Get every pipeline's settings",
                .description = "The frame capture, frame processing and event recording settings "
                               "in one reply",
                .replies = {Plain("frameCapture, frameProcessing and eventRecording")}});
}

void RegisterResultRoutes(const Api& api) {
  Group(api, "/results", true, "results")
      .Route("GET", "/paged", api.c.results, &ResultController::HandleGetRecordingsPaged,
             "HandleGetRecordingsPaged",
             {.summary = "List recorded events by page",
              .params = {Query("pageNumber", "Page number, from 1", "integer"),
                         Query("pageSize", "Events per page", "integer"),
                         Query("hubChannelId", "Only events of this hub channel"),
                         Query("workflowId", "Only events of this workflow"),
                         Query("assetId", "Only events of this asset"),
                         Query("status", "Only events in this state"),
                         Query("dateFrom", "Only events from this date or time on"),
                         Query("dateTo", "Only events up to this date or time")},
              .replies = Replies({Plain("One page of events")}, kResponse, {400, 404, 500, 502, 503, 504})});
}

void RegisterAssetRoutes(const Api& api) {
  using A = AssetController;
  Group(api, "/assets", true, "assets")
      .Route("GET", "/download-url", api.c.assets, &A::HandleGetDownloadURL, "HandleGetDownloadURL",
             {.summary = "Get an asset's download address",
              .params = {Param{.name = "assetId", .description = "The asset", .required = true}},
              .replies = Replies({Plain("The address, as plain text")}, kResponse, {400, 404, 500, 502, 503, 504}),
              .produces = "text/plain"})
      .Route("DELETE", "/:assetId", api.c.assets, &A::HandleDeleteAsset, "HandleDeleteAsset",
             {.summary = "Delete an asset",
              .replies = Replies({With<dtos::ResponseDTO>()}, kResponse, {400, 404, 500, 502, 503, 504})});
}

void RegisterModelsRoutes(const Api& api) {
  Group(api, "/models", true, "models")
      .Route("GET", "", api.c.models, &ModelsController::HandleGetModels, "HandleGetModels",
             {.summary = "List the AI models",
              .replies = Replies({ListOf<dtos::AIModelDTO>()}, kResponse, {500, 502, 503, 504})});
}

void RegisterToolsRoutes(const Api& api) {
  using T = ToolsController;
  const auto& t = api.c.tools;
  constexpr dtos::RecordSchema kRequest = SchemaOf<dtos::GenerateRequestDTO>();
  Group(api, "/tools", true, "tools")
      .Route("POST", "/generate-prompt-and-schema", t, &T::HandleGeneratePromptAndSchema,
             "HandleGeneratePromptAndSchema",
             {.summary = "Draft a prompt and a schema",
              .body = kRequest,
              .replies = Replies({With<dtos::GeneratePromptAndSchemaResponseDTO>()}, kResponse,
                                 {400, 500, 502, 503, 504})})
      .Route("POST", "/generate-schema", t, &T::HandleGenerateSchema, "HandleGenerateSchema",
             {.summary = "Draft a schema",
              .body = kRequest,
              .replies = Replies({With<dtos::GenerateSchemaResponseDTO>()}, kResponse, {400, 500, 502, 503, 504})})
      .Route("POST", "/generate-user-prompt", t, &T::HandleGenerateUserPrompt,
             "HandleGenerateUserPrompt",
             {.summary = "Draft a user prompt",
              .body = kRequest,
              .replies =
                  Replies({With<dtos::GenerateUserPromptResponseDTO>()}, kResponse, {400, 500, 502, 503, 504})});
}

void RegisterWorkflowRoutes(const Api& api) {
  using W = WorkflowController;
  using Workflow = dtos::WorkflowResponseDTO;
  const auto& w = api.c.workflows;
  Group(api, "/workflows", true, "workflows")
      .Route("POST", "", w, &W::HandleCreateWorkflow, "HandleCreateWorkflow",
             {.summary = "Create a workflow",
              .description = "Creates an AI workflow from a prompt",
              .body = SchemaOf<dtos::AICreateWorkflowRequestDTO>(),
              .replies = Replies({With<dtos::AICreateWorkflowResponseDTO>(201)}, kResponse,
                                 {400, 422, 500, 502, 503, 504})})
      .Route(
          "GET", "", w, &W::HandleGetWorkflows, "HandleGetWorkflows",
          {.summary = "List workflows", .replies = Replies({ListOf<Workflow>()}, kResponse, {500, 502, 503, 504})})
      .Route("GET", "/:id", w, &W::HandleGetWorkflow, "HandleGetWorkflow",
             {.summary = "Get a workflow",
              .replies = Replies({With<Workflow>()}, kResponse, {400, 404, 500, 502, 503, 504})})
      .Route("PUT", "/:id", w, &W::HandleUpdateWorkflow, "HandleUpdateWorkflow",
             {.summary = "Update a workflow",
              .body = SchemaOf<dtos::UpdateWorkflowRequestDTO>(),
              .replies = Replies({With<Workflow>()}, kResponse, {400, 404, 500, 502, 503, 504})})
      .Route("PATCH", "/:id/generate", w, &W::HandleRegenerateWorkflow, "HandleRegenerateWorkflow",
             {.summary = "Regenerate a workflow",
              .body = SchemaOf<dtos::RegenerateWorkflowRequestDTO>(),
              .replies = Replies({With<Workflow>()}, kResponse, {400, 404, 422, 500, 502, 503, 504})})
      .Route("DELETE", "/:id", w, &W::HandleDeleteWorkflow, "HandleDeleteWorkflow",
             {.summary = "Delete a workflow",
              .replies = Replies({With<dtos::ResponseDTO>()}, kResponse, {400, 404, 500, 502, 503, 504})})
      .Route("POST", "/:id/analyze", api.c.analyze, &WorkflowAnalyzeController::HandleAnalyze,
             "HandleAnalyze",
             {.summary = "Analyse a file with a workflow",
              .params = {Param{.name = "file",
                               .description = "The image or video to analyse",
                               .type = "file",
                               .required = true,
                               .in = "formData"}},
              .replies = Replies({With<dtos::AnalyzeWorkflowResponseDTO>(201)}, kResponse,
                                 {400, 404, 413, 500, 502, 503, 504}),
              .consumes = "multipart/form-data"})
      .LimitBody("POST", "/:id/analyze", AnalyzeBodyLimit());
}

void RegisterWorkflowConfigurationRoutes(const Api& api) {
  using W = WorkflowConfigurationController;
  using Configuration = dtos::ConfigurationResponseDTO;
  const auto& w = api.c.configurations;
  // The update is PATCH on the group path: the configuration's ID travels in the body.
  Group(api, "/configurations", true, "configurations")
      .Route("POST", "", w, &W::HandleCreateConfiguration, "HandleCreateConfiguration",
             {.summary = "Create a workflow configuration",
              .body = SchemaOf<dtos::CreateConfigurationRequestDTO>(),
              .replies = Replies({With<Configuration>(201)}, kResponse, {400, 500, 502, 503, 504})})
      .Route("GET", "", w, &W::HandleGetConfigurations, "HandleGetConfigurations",
             {.summary = "List workflow configurations",
              .replies = Replies({ListOf<Configuration>()}, kResponse, {500, 502, 503, 504})})
      .Route("GET", "/:id", w, &W::HandleGetConfiguration, "HandleGetConfiguration",
             {.summary = "Get a workflow configuration",
              .replies = Replies({With<Configuration>()}, kResponse, {400, 404, 500, 502, 503, 504})})
      .Route("PATCH", "", w, &W::HandleUpdateConfiguration, "HandleUpdateConfiguration",
             {.summary = "Update a workflow configuration",
              .body = SchemaOf<dtos::UpdateConfigurationRequestDTO>(),
              .replies = Replies({With<dtos::ResponseDTO>()}, kResponse, {400, 404, 500, 502, 503, 504})})
      .Route("DELETE", "/:id", w, &W::HandleDeleteConfiguration, "HandleDeleteConfiguration",
             {.summary = "Delete a workflow configuration",
              .replies = Replies({With<dtos::ResponseDTO>()}, kResponse, {400, 404, 500, 502, 503, 504})});
}

void RegisterSystemRoutes(const Api& api) {
  Group(api, "/system", true, "system")
      .Route("POST", "/shutdown", api.c.system, &SystemController::HandleShutdown, "HandleShutdown",
             {.summary = "Shut the daemon down",
              .description = "Answers, then ends the daemon shortly after",
              .replies = {With<dtos::ResponseDTO>()}});
}

void RegisterAnalyticsRoutes(const Api& api) {
  Group(api, "/analytics", true, "analytics")
      .Route("POST", "/events", api.c.analytics, &AnalyticsController::TrackEvent, "TrackEvent",
             {.summary = "Record a usage event",
              .body = SchemaOf<dtos::AnalyticsEventDTO>(),
              .replies = Replies({Plain("Accepted", 202)}, kErrorDTO, {400, 500})});
}

void RegisterSupportRoutes(const Api& api) {
  Group(api, "/support", true, "support")
      .Route(
          "POST", "/logs", api.c.support, &SupportController::HandleReportLogs, "HandleReportLogs",
          {.summary = "Report a problem",
           .description = "Uploads the logs with a note and returns the report's reference",
           .body = SchemaOf<dtos::ReportLogsRequestDTO>(),
           .replies = Replies({With<dtos::ReportLogsResponseDTO>()}, kErrorDTO, {400, 500, 502})});
}

void RegisterApiGroups(const Api& api) {
  RegisterHealthRoutes(api);
  RegisterAuthRoutes(api);
  RegisterUserRoutes(api);
  RegisterDevicesRoutes(api);
  RegisterChannelsRoutes(api);
  RegisterHubsRoutes(api);
  RegisterHubChannelsRoutes(api);
  RegisterHubProfilesRoutes(api);
  RegisterProfilesRoutes(api);
  RegisterOnvifRoutes(api);
  RegisterAppConfigRoutes(api);
  RegisterSyncRoutes(api);
  RegisterConfigRoutes(api);
  RegisterResultRoutes(api);
  RegisterAssetRoutes(api);
  RegisterModelsRoutes(api);
  RegisterToolsRoutes(api);
  RegisterWorkflowRoutes(api);
  RegisterWorkflowConfigurationRoutes(api);
  RegisterSystemRoutes(api);
  RegisterAnalyticsRoutes(api);
  RegisterSupportRoutes(api);
}

}  // namespace

void RegisterRoutes(http::Router& router, const http::Middleware& guard, const RouteControllers& c,
                    const http::Middleware& push_origin) {
  // The dashboard push socket: open (browsers send no Authorization header on a WebSocket).
  http::Handler upgrade = MissingHandler("HandleUpgrade", /*guarded=*/false);
  if (c.ws_hub != nullptr) {
    upgrade = [hub = c.ws_hub](http::ServerRequest& req, http::ServerResponse& resp) {
      hub->HandleUpgrade(req, resp);
    };
  }
  std::vector<http::Middleware> push_mw;
  if (push_origin) push_mw.push_back(push_origin);
  router.Handle("GET", "/ws", std::move(upgrade), std::move(push_mw));

  http::RouteGroup v1 = router.Group("/api").Group("/v1");
  RegisterApiGroups(Api{.v1 = v1, .guard = guard, .c = c, .docs = nullptr});
}

std::vector<DocumentedRoute> DocumentedRoutes() {
  http::Router scratch;
  http::RouteGroup v1 = scratch.Group("/api").Group("/v1");
  const http::Middleware guard = [](http::ServerRequest&, http::ServerResponse&,
                                    const http::Next& next) { next(); };
  const RouteControllers none;
  std::vector<DocumentedRoute> docs;
  RegisterApiGroups(Api{.v1 = v1, .guard = guard, .c = none, .docs = &docs});
  return docs;
}

}  // namespace tamblo::api
