// The route table of the local API: every path of "/api/v1" with what stands in front of it and
// the controller operation that answers, plus the dashboard push socket "/ws".
//
// Groups, in registration order (all behind the request guard unless noted): health (open),
// auth (login, password change and CLI-token issue open; revoke guarded), users, devices,
// channels, hubs, hub-channels, hub-profiles, profiles, onvif, config (app settings and
// updates), sync, config (pipeline and per-hub-channel settings), results, assets, models,
// tools, workflows, configurations, system, analytics, support. The guard is installed on each
// group before its routes, so it stands in front of every route of the group.
//
// A controller this build does not have (a null pointer in RouteControllers) still gets its
// routes, answered as a fault behind the guard is: 500 {"error": "Internal server error"} on
// guarded routes, 500 with an empty body on open ones (the open auth routes and "/ws"), with an
// error line naming the operation. So every documented route answers cleanly, and the guard
// refuses unauthenticated calls first.
//
// Each route is declared together with what the API document says about it (apidoc.h), so a
// route cannot be added without its document entry; DocumentedRoutes lists them.
//
// Registration happens once, before serving; the handlers may then run concurrently.
#pragma once

#include <memory>
#include <vector>

#include "hub/api/apidoc.h"
#include "hub/api/app_config_controller.h"
#include "hub/api/auth_controller.h"
#include "hub/api/auth_middleware.h"
#include "hub/api/controllers.h"
#include "hub/api/devices_controller.h"
#include "hub/api/entity_controllers.h"
#include "hub/api/hub_channel_config_controller.h"
#include "hub/api/onvif_controller.h"
#include "hub/api/pipeline_config_controllers.h"
#include "hub/api/platform_controllers.h"
#include "hub/api/workflow_config_controllers.h"
#include "hub/api/workflow_controller.h"
#include "hub/services/hub_services.h"
#include "platform/http/router.h"

namespace tamblo::api {

// The controllers behind the routes; any may be null (see above).
struct RouteControllers {
  std::shared_ptr<const HealthController> health;
  std::shared_ptr<const AuthController> auth;
  std::shared_ptr<SystemController> system;
  std::shared_ptr<const UserController> user;
  std::shared_ptr<const DevicesController> devices;
  std::shared_ptr<const ChannelsController> channels;
  std::shared_ptr<const HubsController> hubs;
  std::shared_ptr<const HubChannelsController> hub_channels;
  std::shared_ptr<const HubProfilesController> hub_profiles;
  std::shared_ptr<const ProfilesController> profiles;
  std::shared_ptr<const SyncController> sync;
  std::shared_ptr<const SupportController> support;
  std::shared_ptr<const AnalyticsController> analytics;
  std::shared_ptr<const ResultController> results;
  std::shared_ptr<const AssetController> assets;
  std::shared_ptr<const ModelsController> models;
  std::shared_ptr<const ToolsController> tools;
  std::shared_ptr<const OnvifController> onvif;
  std::shared_ptr<const WorkflowController> workflows;
  std::shared_ptr<const WorkflowConfigurationController> configurations;
  std::shared_ptr<const WorkflowAnalyzeController> analyze;
  std::shared_ptr<const FrameCaptureConfigController> frame_capture_config;
  std::shared_ptr<const FrameProcessingConfigController> frame_processing_config;
  std::shared_ptr<const EventRecordingConfigController> event_recording_config;
  std::shared_ptr<const PipelineConfigsController> pipeline_configs;
  std::shared_ptr<const HubChannelConfigController> hub_channel_configs;
  std::shared_ptr<const AppConfigController> app_config;
  // Upgrades GET /ws to the dashboard push socket.
  std::shared_ptr<services::WSHub> ws_hub;
};

// Registers "/ws" on router, with push_origin (when set) in front of it, and the API groups
// under "/api/v1", with guard in front of the guarded ones. Every API route but the multipart
// upload takes only JSON: a body of another Content-Type, or of none, is answered 415.
void RegisterRoutes(platform::http::Router& router, const platform::http::Middleware& guard,
                    const RouteControllers& controllers,
                    const platform::http::Middleware& push_origin = {});

// Every route of "/api/v1" with its documentation, in registration order (for BuildDocument).
std::vector<DocumentedRoute> DocumentedRoutes();

}  // namespace tamblo::api
