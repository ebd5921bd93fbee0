// The per-hub-channel motion settings under "/api/v1/config/hub-channels", behind the request
// guard:
//
//   GET  ""                                      GetAllConfigs         every channel's settings
//   GET  "/:hubChannelId"                        GetConfig             one channel's settings
//   PUT  "/:hubChannelId"                        UpdateConfig          change them
//   POST "/:hubChannelId/reset-motion-detection" ResetMotionDetection  new background models
//   GET  "/:hubChannelId/mask"                   GetMaskConfig         the exclusion mask
//   POST "/:hubChannelId/mask"                   SetMaskConfig         change it
//
// A channel's settings row is created with the defaults on its first read or change. Every
// change is checked whole before anything is stored, then stored, answered, and only then put
// into effect: one background task per change calls the pipeline hook, whose failure is only
// logged. A motion value missing from a change keeps the stored one; frameRate and targetWidth
// missing or null fall back to the global capture settings. The switch of motion detection is
// the hub channel's own flag, changed through the hub channel service only when it differs.
//
// The mask is a list of zones on a 16 by 16 grid over the picture, stored as a JSON array in the
// settings row; its read adds the channel's thumbnail path and the frame size to draw it on.
//
// Failures answer ErrorDTO {"error", "message"}: 400 "MISSING_ID", 404 "NOT_FOUND" for an ID
// that names no stored, non-deleted hub channel (checked before the body, except for the
// settings change, which decodes its body first), 400 "INVALID_REQUEST" for a body that does not
// bind or a value outside its range ("history must be between 50 and 1000"), 400
// "INVALID_ZONE" for a zone off the grid, 500 with a fixed message when the store fails (the
// cause is logged under the tag "hub_channel_config_controller").
//
// The controller keeps no state between requests; any number of requests may run at once.
// Destroying it waits for the background applications it started.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/task.h"
#include "hub/repositories/hub_channel_config_repository.h"
#include "hub/repositories/hub_channel_repository.h"
#include "hub/repositories/hub_profile_repository.h"
#include "hub/services/entity_services.h"
#include "platform/http/message.h"

namespace tamblo::api {

// Puts one hub channel's stored capture and motion settings and mask into effect on every
// running stream of that channel. Safe to call from any thread.
class HubChannelConfigApplier {
 public:
  virtual ~HubChannelConfigApplier() = default;
  virtual Status ApplyHubChannelConfig(const std::string& hub_channel_id) = 0;
};

// Gives the motion detector of a running stream ("<hub channel ID>/<profile ID>") a new
// background model. Fails with frameprocessing::ErrStreamDoesNotExist ("stream <path> not
// found") when no such stream runs.
class MotionDetectionResetter {
 public:
  virtual ~MotionDetectionResetter() = default;
  virtual Status ResetMotionDetection(const std::string& stream_path) = 0;
};

// (width, height) of the frames a running stream's capturer delivers.
class StreamDimensionsSource {
 public:
  virtual ~StreamDimensionsSource() = default;
  virtual Result<std::pair<int, int>> GetStreamDimensions(const std::string& stream_path) const = 0;
};

// What the controller works with. The three repositories and hub_channel_service are required;
// the rest may be null: without hub_profiles and dimensions the mask read answers 0 by 0,
// without resetter a reset resets nothing, without applier changes are only stored.
struct HubChannelConfigDeps {
  std::shared_ptr<repositories::HubChannelsRepository> hub_channels;
  std::shared_ptr<repositories::HubChannelConfigRepository> configs;
  std::shared_ptr<repositories::HubProfilesRepository> hub_profiles;
  std::shared_ptr<const StreamDimensionsSource> dimensions;
  std::shared_ptr<MotionDetectionResetter> resetter;
  std::shared_ptr<HubChannelConfigApplier> applier;
  std::shared_ptr<services::HubChannelUpdater> hub_channel_service;
};

class HubChannelConfigController {
 public:
  explicit HubChannelConfigController(HubChannelConfigDeps deps);

  // 200 list of HubChannelConfigDTO in the repository's order ([] when there is none); a channel
  // whose settings cannot be read is left out. 500 "DATABASE_ERROR".
  void GetAllConfigs(platform::http::ServerRequest& req,
                     platform::http::ServerResponse& resp) const;
  // 200 HubChannelConfigDTO; 500 "CONFIG_ERROR".
  void GetConfig(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;
  // 200 {"message": "Hub channel configuration updated successfully", "hubChannelId"}; 500
  // "CONFIG_ERROR", "UPDATE_ERROR".
  void UpdateConfig(platform::http::ServerRequest& req, platform::http::ServerResponse& resp) const;
  // Resets each of the channel's streams that runs: 200 {"message": "Motion detection reset
  // successfully for N streams", "hubChannelId", "streamsReset": N}; 500 "RESET_FAILED" when no
  // stream was reset and one failed for another reason than not running.
  void ResetMotionDetection(platform::http::ServerRequest& req,
                            platform::http::ServerResponse& resp) const;
  // 200 MaskConfigDTO; 500 "CONFIG_ERROR".
  void GetMaskConfig(platform::http::ServerRequest& req,
                     platform::http::ServerResponse& resp) const;
  // 200 {"message": "Mask configuration saved", "hubChannelId", "zonesCount"}; 500
  // "CONFIG_ERROR", "UPDATE_ERROR".
  void SetMaskConfig(platform::http::ServerRequest& req,
                     platform::http::ServerResponse& resp) const;

 private:
  // The path's hub channel, or nullopt after answering 400 or 404.
  std::optional<models::HubChannel> ReadHubChannel(const platform::http::ServerRequest& req,
                                                   platform::http::ServerResponse& resp) const;
  // The stored settings, or nullopt after answering 500 "CONFIG_ERROR" with message.
  std::optional<models::HubChannelConfig> ReadConfig(const Context& ctx, const std::string& id,
                                                     platform::http::ServerResponse& resp,
                                                     std::string_view message) const;
  // The frame size of the channel's first hub profile; 0 by 0 when unknown.
  std::pair<int, int> FrameSize(const Context& ctx, const std::string& hub_channel_id) const;
  // Starts one background task that applies the channel's stored settings.
  void ApplyInBackground(const std::string& hub_channel_id) const;

  const HubChannelConfigDeps deps_;
  mutable TaskGroup applies_;  // declared last: joined before the members above go
};

}  // namespace tamblo::api
