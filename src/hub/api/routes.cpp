#include "hub/api/routes.h"

#include <string>
#include <utility>
#include <vector>

#include "hub/analytics/analytics.h"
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

// One route group being filled: its handle, whether the guard stands in front of it.
class Group {
 public:
  // Opens prefix under parent; with guard set, installs it before any route.
  Group(const http::RouteGroup& parent, std::string_view prefix, const http::Middleware* guard)
      : group_(parent.Group(prefix)), guarded_(guard != nullptr) {
    if (guard != nullptr) group_.Use(*guard);
  }

  // method and path answered by op of controller, or by the missing answer without one.
  template <class C, class Op>
  Group& Route(std::string_view method, std::string_view path, const std::shared_ptr<C>& controller,
               Op op, std::string_view operation, std::vector<http::Middleware> mw = {}) {
    http::Handler handler;
    if (controller != nullptr) {
      handler = [controller, op](http::ServerRequest& req, http::ServerResponse& resp) {
        ((*controller).*op)(req, resp);
      };
    }
    return Route(method, path, std::move(handler), operation, std::move(mw));
  }

  // method and path answered by handler, or by the missing answer when it is empty.
  Group& Route(std::string_view method, std::string_view path, http::Handler handler,
               std::string_view operation, std::vector<http::Middleware> mw = {}) {
    if (!handler) handler = MissingHandler(std::string(operation), guarded_);
    group_.Handle(method, path, std::move(handler), std::move(mw));
    return *this;
  }

  // A route of a controller this build does not have at all.
  Group& Missing(std::string_view method, std::string_view path, std::string_view operation) {
    return Route(method, path, http::Handler{}, operation);
  }

  // Gives the route method and path of this group a body limit of its own.
  Group& LimitBody(std::string_view method, std::string_view path, http::BodyLimit limit) {
    group_.LimitBody(method, path, std::move(limit));
    return *this;
  }

  // A sub-group; it inherits this group's guard.
  Group Sub(std::string_view prefix) const { return Group(group_.Group(prefix), guarded_); }

 private:
  Group(http::RouteGroup group, bool guarded) : group_(std::move(group)), guarded_(guarded) {}

  http::RouteGroup group_;
  bool guarded_;
};

void RegisterHealthRoutes(const http::RouteGroup& v1, const RouteControllers& c) {
  Group(v1, "", nullptr)
      .Route("GET", "/health", c.health, &HealthController::HandleHealth, "HandleHealth");
}

void RegisterAuthRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                        const RouteControllers& c) {
  using A = AuthController;
  Group(v1, "/auth", nullptr)
      .Route("POST", "/login", c.auth, &A::HandleLogin, "HandleLogin",
             {AnalyticsSource(std::string(analytics::kSourceUI))})
      .Route("POST", "/password/change", c.auth, &A::HandlePasswordChange, "HandlePasswordChange")
      .Route("POST", "/cli-token", c.auth, &A::HandleCreateCliToken, "HandleCreateCliToken",
             {AnalyticsSource(std::string(analytics::kSourceCLI))});
  Group(v1, "/auth", &guard)
      .Route("DELETE", "/cli-token", c.auth, &A::HandleRevokeCliToken, "HandleRevokeCliToken");
}

void RegisterUserRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                        const RouteControllers& c) {
  Group(v1, "/users", &guard)
      .Route("GET", "/profile", c.user, &UserController::HandleUserProfile, "HandleUserProfile")
      .Route("PUT", "/profile", c.user, &UserController::HandleUpdateUserProfile,
             "HandleUpdateUserProfile");
}

void RegisterDevicesRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                           const RouteControllers& c) {
  using D = DevicesController;
  Group(v1, "/devices", &guard)
      .Route("GET", "", c.devices, &D::HandleGetDevices, "HandleGetDevices")
      .Route("POST", "", c.devices, &D::HandleAddDevice, "HandleAddDevice")
      .Route("GET", "/:id", c.devices, &D::HandleGetDevice, "HandleGetDevice")
      .Route("PUT", "/:id", c.devices, &D::HandleUpdateDevice, "HandleUpdateDevice")
      .Route("DELETE", "/:id", c.devices, &D::HandleDeleteDevice, "HandleDeleteDevice")
      .Route("PUT", "/:id/assign", c.devices, &D::HandleAssignDeviceToHub,
             "HandleAssignDeviceToHub")
      .Route("POST", "/onvif/add", c.devices, &D::HandleAddNewDevice, "HandleAddNewDevice");
}

void RegisterChannelsRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                            const RouteControllers& c) {
  using C = ChannelsController;
  Group(v1, "/channels", &guard)
      .Route("GET", "", c.channels, &C::HandleGetChannels, "HandleGetChannels")
      .Route("GET", "/:id", c.channels, &C::HandleGetChannel, "HandleGetChannel")
      .Route("PUT", "/:id", c.channels, &C::HandleUpdateChannel, "HandleUpdateChannel");
}

void RegisterHubsRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                        const RouteControllers& c) {
  using H = HubsController;
  // "current" is a plain segment, so it wins over ":id" for exactly that text.
  Group(v1, "/hubs", &guard)
      .Route("GET", "", c.hubs, &H::HandleGetHubs, "HandleGetHubs")
      .Route("GET", "/current", c.hubs, &H::HandleGetCurrentHub, "HandleGetCurrentHub")
      .Route("GET", "/current/devices", c.hubs, &H::HandleGetCurrentHubDevices,
             "HandleGetCurrentHubDevices")
      .Route("PUT", "/current", c.hubs, &H::HandleUpdateHub, "HandleUpdateHub")
      .Route("POST", "", c.hubs, &H::HandleAddHub, "HandleAddHub")
      .Route("GET", "/:id", c.hubs, &H::HandleGetHub, "HandleGetHub");
}

void RegisterHubChannelsRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                               const RouteControllers& c) {
  using H = HubChannelsController;
  Group(v1, "/hub-channels", &guard)
      .Route("GET", "", c.hub_channels, &H::HandleGetHubChannels, "HandleGetHubChannels")
      .Route("GET", "/:id", c.hub_channels, &H::HandleGetHubChannel, "HandleGetHubChannel")
      .Route("PUT", "/:id", c.hub_channels, &H::HandleUpdateHubChannel, "HandleUpdateHubChannel");
}

void RegisterHubProfilesRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                               const RouteControllers& c) {
  using H = HubProfilesController;
  Group(v1, "/hub-profiles", &guard)
      .Route("GET", "", c.hub_profiles, &H::HandleGetHubProfiles, "HandleGetHubProfiles")
      .Route("GET", "/:id", c.hub_profiles, &H::HandleGetHubProfile, "HandleGetHubProfile")
      .Route("PUT", "/:id", c.hub_profiles, &H::HandleUpdateHubProfile, "HandleUpdateHubProfile");
}

void RegisterProfilesRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                            const RouteControllers& c) {
  using P = ProfilesController;
  Group(v1, "/profiles", &guard)
      .Route("GET", "", c.profiles, &P::HandleGetProfiles, "HandleGetProfiles")
      .Route("GET", "/:id", c.profiles, &P::HandleGetProfile, "HandleGetProfile")
      .Route("PUT", "/:id", c.profiles, &P::HandleUpdateProfile, "HandleUpdateProfile");
}

void RegisterOnvifRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                         const RouteControllers& c) {
  Group(v1, "/onvif", &guard)
      .Route("GET", "/discover", c.onvif, &OnvifController::HandleDiscoverDevices,
             "HandleDiscoverDevices");
}

void RegisterAppConfigRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                             const RouteControllers& c) {
  using A = AppConfigController;
  // The settings pair sits on "/config/" (with the slash); "/config" is redirected there.
  Group(v1, "/config", &guard)
      .Route("GET", "/", c.app_config, &A::GetConfig, "GetConfig")
      .Route("PUT", "/", c.app_config, &A::UpdateConfig, "UpdateConfig")
      .Route("GET", "/update-channels", c.app_config, &A::GetUpdateChannels, "GetUpdateChannels")
      .Route("POST", "/reset-hub", c.app_config, &A::ResetHub, "ResetHub")
      .Route("POST", "/check-update", c.app_config, &A::CheckForUpdate, "CheckForUpdate")
      .Route("POST", "/download-update", c.app_config, &A::DownloadUpdate, "DownloadUpdate")
      .Route("POST", "/install-update", c.app_config, &A::InstallUpdate, "InstallUpdate")
      .Route("GET", "/update-status", c.app_config, &A::GetUpdateStatus, "GetUpdateStatus")
      .Route("GET", "/build-info", c.app_config, &A::GetBuildInfo, "GetBuildInfo");
}

void RegisterSyncRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                        const RouteControllers& c) {
  Group(v1, "/sync", &guard)
      .Route("POST", "", c.sync, &SyncController::HandleSyncNow, "HandleSyncNow");
}

// The GET and PUT of one pipeline's settings on prefix.
template <class C>
void RegisterPipelineConfig(const Group& config, std::string_view prefix,
                            const std::shared_ptr<C>& controller) {
  config.Sub(prefix)
      .Route("GET", "", controller, &C::GetConfig, "GetConfig")
      .Route("PUT", "", controller, &C::UpdateConfig, "UpdateConfig");
}

void RegisterConfigRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                          const RouteControllers& c) {
  // A second "/config" group beside the app settings, with sub-groups per pipeline.
  Group config(v1, "/config", &guard);
  RegisterPipelineConfig(config, "/frame-capture", c.frame_capture_config);
  RegisterPipelineConfig(config, "/frame-processing", c.frame_processing_config);
  RegisterPipelineConfig(config, "/event-recording", c.event_recording_config);
  using H = HubChannelConfigController;
  const auto& hc = c.hub_channel_configs;
  config.Sub("/hub-channels")
      .Route("GET", "", hc, &H::GetAllConfigs, "GetAllConfigs")
      .Route("GET", "/:hubChannelId", hc, &H::GetConfig, "GetConfig")
      .Route("PUT", "/:hubChannelId", hc, &H::UpdateConfig, "UpdateConfig")
      .Route("POST", "/:hubChannelId/reset-motion-detection", hc, &H::ResetMotionDetection,
             "ResetMotionDetection")
      .Route("GET", "/:hubChannelId/mask", hc, &H::GetMaskConfig, "GetMaskConfig")
      .Route("POST", "/:hubChannelId/mask", hc, &H::SetMaskConfig, "SetMaskConfig");
  config.Route("GET", "/all", c.pipeline_configs, &PipelineConfigsController::HandleGetAll,
               "HandleGetAll");
}

void RegisterResultRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                          const RouteControllers& c) {
  Group(v1, "/results", &guard)
      .Route("GET", "/paged", c.results, &ResultController::HandleGetRecordingsPaged,
             "HandleGetRecordingsPaged");
}

void RegisterAssetRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                         const RouteControllers& c) {
  using A = AssetController;
  Group(v1, "/assets", &guard)
      .Route("GET", "/download-url", c.assets, &A::HandleGetDownloadURL, "HandleGetDownloadURL")
      .Route("DELETE", "/:assetId", c.assets, &A::HandleDeleteAsset, "HandleDeleteAsset");
}

void RegisterModelsRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                          const RouteControllers& c) {
  Group(v1, "/models", &guard)
      .Route("GET", "", c.models, &ModelsController::HandleGetModels, "HandleGetModels");
}

void RegisterToolsRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                         const RouteControllers& c) {
  using T = ToolsController;
  Group(v1, "/tools", &guard)
      .Route("POST", "/generate-prompt-and-schema", c.tools, &T::HandleGeneratePromptAndSchema,
             "HandleGeneratePromptAndSchema")
      .Route("POST", "/generate-schema", c.tools, &T::HandleGenerateSchema, "HandleGenerateSchema")
      .Route("POST", "/generate-user-prompt", c.tools, &T::HandleGenerateUserPrompt,
             "HandleGenerateUserPrompt");
}

void RegisterWorkflowRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                            const RouteControllers& c) {
  using W = WorkflowController;
  Group(v1, "/workflows", &guard)
      .Route("POST", "", c.workflows, &W::HandleCreateWorkflow, "HandleCreateWorkflow")
      .Route("GET", "", c.workflows, &W::HandleGetWorkflows, "HandleGetWorkflows")
      .Route("GET", "/:id", c.workflows, &W::HandleGetWorkflow, "HandleGetWorkflow")
      .Route("PUT", "/:id", c.workflows, &W::HandleUpdateWorkflow, "HandleUpdateWorkflow")
      .Route("PATCH", "/:id/generate", c.workflows, &W::HandleRegenerateWorkflow,
             "HandleRegenerateWorkflow")
      .Route("DELETE", "/:id", c.workflows, &W::HandleDeleteWorkflow, "HandleDeleteWorkflow")
      .Route("POST", "/:id/analyze", c.analyze, &WorkflowAnalyzeController::HandleAnalyze,
             "HandleAnalyze")
      .LimitBody("POST", "/:id/analyze", AnalyzeBodyLimit());
}

void RegisterWorkflowConfigurationRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                                         const RouteControllers& c) {
  using W = WorkflowConfigurationController;
  // The update is PATCH on the group path: the configuration's ID travels in the body.
  Group(v1, "/configurations", &guard)
      .Route("POST", "", c.configurations, &W::HandleCreateConfiguration,
             "HandleCreateConfiguration")
      .Route("GET", "", c.configurations, &W::HandleGetConfigurations, "HandleGetConfigurations")
      .Route("GET", "/:id", c.configurations, &W::HandleGetConfiguration, "HandleGetConfiguration")
      .Route("PATCH", "", c.configurations, &W::HandleUpdateConfiguration,
             "HandleUpdateConfiguration")
      .Route("DELETE", "/:id", c.configurations, &W::HandleDeleteConfiguration,
             "HandleDeleteConfiguration");
}

void RegisterSystemRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                          const RouteControllers& c) {
  Group(v1, "/system", &guard)
      .Route("POST", "/shutdown", c.system, &SystemController::HandleShutdown, "HandleShutdown");
}

void RegisterAnalyticsRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                             const RouteControllers& c) {
  Group(v1, "/analytics", &guard)
      .Route("POST", "/events", c.analytics, &AnalyticsController::TrackEvent, "TrackEvent");
}

void RegisterSupportRoutes(const http::RouteGroup& v1, const http::Middleware& guard,
                           const RouteControllers& c) {
  Group(v1, "/support", &guard)
      .Route("POST", "/logs", c.support, &SupportController::HandleReportLogs, "HandleReportLogs");
}

}  // namespace

void RegisterRoutes(http::Router& router, const http::Middleware& guard,
                    const RouteControllers& c) {
  // The dashboard push socket: open (browsers send no Authorization header on a WebSocket).
  http::Handler upgrade = MissingHandler("HandleUpgrade", /*guarded=*/false);
  if (c.ws_hub != nullptr) {
    upgrade = [hub = c.ws_hub](http::ServerRequest& req, http::ServerResponse& resp) {
      hub->HandleUpgrade(req, resp);
    };
  }
  router.Handle("GET", "/ws", std::move(upgrade));

  http::RouteGroup v1 = router.Group("/api").Group("/v1");
  RegisterHealthRoutes(v1, c);
  RegisterAuthRoutes(v1, guard, c);
  RegisterUserRoutes(v1, guard, c);
  RegisterDevicesRoutes(v1, guard, c);
  RegisterChannelsRoutes(v1, guard, c);
  RegisterHubsRoutes(v1, guard, c);
  RegisterHubChannelsRoutes(v1, guard, c);
  RegisterHubProfilesRoutes(v1, guard, c);
  RegisterProfilesRoutes(v1, guard, c);
  RegisterOnvifRoutes(v1, guard, c);
  RegisterAppConfigRoutes(v1, guard, c);
  RegisterSyncRoutes(v1, guard, c);
  RegisterConfigRoutes(v1, guard, c);
  RegisterResultRoutes(v1, guard, c);
  RegisterAssetRoutes(v1, guard, c);
  RegisterModelsRoutes(v1, guard, c);
  RegisterToolsRoutes(v1, guard, c);
  RegisterWorkflowRoutes(v1, guard, c);
  RegisterWorkflowConfigurationRoutes(v1, guard, c);
  RegisterSystemRoutes(v1, guard, c);
  RegisterAnalyticsRoutes(v1, guard, c);
  RegisterSupportRoutes(v1, guard, c);
}

}  // namespace tamblo::api
