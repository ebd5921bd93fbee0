/*
 * Answers HTTP requests about the motion settings and exclusion mask of hub channels. Handlers are
 * chains of early returns: ReadHubChannel and ReadConfig write the error answer themselves, so a
 * handler that gets nullopt just returns. The two handlers that change settings check the body,
 * load the row, alter it in memory, store it and then call ApplyInBackground. That order matters,
 * because the background task receives only the channel's ID and works from what is stored. The
 * free functions above the class methods convert and check values without touching the
 * repositories.
 */
#include "hub/api/hub_channel_config_controller.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "hub/api/dtos/dtos.h"
#include "hub/api/dtos/hub_channel_config_dtos.h"
#include "hub/api/ranges.h"
#include "hub/api/reply.h"
#include "hub/frameprocessing/processing_service.h"
#include "hub/logger/logger.h"

namespace tamblo::api {
namespace {

namespace http = platform::http;

constexpr char kTag[] = "hub_channel_config_controller";
// Both side lengths of the mask grid, in cells. Stored zones are in these cells and are not
// rescaled when read, so another size would change what existing masks cover.
constexpr int kGridSize = 16;

// "<hub channel ID>/<profile ID>": the path of one of the channel's streams.
std::string StreamPath(const std::string& hub_channel_id, const models::HubProfile& hub_profile) {
  // ResetMotionDetection and FrameSize look running streams up by this text, so it has to keep the
  // form their interfaces expect.
  return hub_channel_id + "/" + hub_profile.ProfileID;
}

// Joins two records: the on/off switch comes from the hub channel itself, all other values from
// its settings row.
dtos::HubChannelConfigDTO ToDTO(const models::HubChannel& hub_channel,
                                const models::HubChannelConfig& c) {
  return {.HubChannelID = hub_channel.ID,
          .FrameCapture = {.FrameRate = c.FrameRate, .TargetWidth = c.TargetWidth},
          .MotionDetection = {.Enabled = hub_channel.IsMotionDetectionEnabled,
                              .MaxProcessingTimeMs = c.MaxProcessingTimeMs,
                              .FrameSkipCount = c.FrameSkipCount,
                              .History = c.History,
                              .VarThreshold = c.VarThreshold}};
}

// The first value of a change outside its published range.
std::optional<std::string> Check(const dtos::HubChannelConfigDTO& d) {
  const auto& capture = d.FrameCapture;
  const auto& motion = d.MotionDetection;
  // The order decides which value is reported when several are off: frameRate 0 together with
  // history 2000 names frameRate. A frameSkipCount of 0 is valid, while the other values start at
  // 1 or higher.
  return FirstOutOfRange({{"frameRate", capture.FrameRate, 1, 60},
                          {"targetWidth", capture.TargetWidth, 1, 4096},
                          {"maxProcessingTimeMs", motion.MaxProcessingTimeMs, 1, 5000},
                          {"frameSkipCount", motion.FrameSkipCount, 0, 10},
                          {"history", motion.History, 50, 1000},
                          {"varThreshold", motion.VarThreshold, 1, 100}});
}

// The capture overrides are replaced; a motion value the change leaves out keeps the stored one.
void CopyInto(const dtos::HubChannelConfigDTO& d, models::HubChannelConfig& row) {
  const auto& motion = d.MotionDetection;
  // These two are assigned even when the change lacks them, which clears the stored override. A
  // body holding only history 200 therefore also drops an earlier frameRate, and a client that
  // wants to keep it must send it again.
  row.FrameRate = d.FrameCapture.FrameRate;
  row.TargetWidth = d.FrameCapture.TargetWidth;
  // Enabled is not copied along with these, since it belongs to the hub channel and UpdateConfig
  // saves it separately.
  if (motion.MaxProcessingTimeMs) row.MaxProcessingTimeMs = *motion.MaxProcessingTimeMs;
  if (motion.FrameSkipCount) row.FrameSkipCount = *motion.FrameSkipCount;
  if (motion.History) row.History = *motion.History;
  if (motion.VarThreshold) row.VarThreshold = *motion.VarThreshold;
}

// The first zone below its minimums ("zones[i].x must be at least 0"), as the binder refuses it.
std::optional<std::string> CheckMinimums(const std::vector<dtos::MaskZoneDTO>& zones) {
  for (size_t i = 0; i < zones.size(); ++i) {
    const dtos::MaskZoneDTO& z = zones[i];
    // Positions may be 0 but sizes may not, as a zone covers at least one cell. For a second zone
    // with width 0 the result is "zones[1].width must be at least 1".
    for (const auto& [name, value, low] :
         {std::tuple{"x", z.X, 0}, std::tuple{"y", z.Y, 0}, std::tuple{"width", z.Width, 1},
          std::tuple{"height", z.Height, 1}}) {
      if (value < low) return fmt::format("zones[{}].{} must be at least {}", i, name, low);
    }
  }
  return std::nullopt;
}

// The index of the first zone that does not lie inside the grid.
std::optional<size_t> FirstZoneOffGrid(const std::vector<dtos::MaskZoneDTO>& zones) {
  // Needs zones that passed CheckMinimums: with X and Y at least 0 and, by the first two tests, at
  // most 15, the subtractions stay between 1 and 16. A zone at x 10 may be 6 wide, as 16 - 10 = 6;
  // a width of 7 is off the grid.
  for (size_t i = 0; i < zones.size(); ++i) {
    const dtos::MaskZoneDTO& z = zones[i];
    // Widths are compared against what is left of the grid, so no sum can overflow.
    if (z.X > kGridSize - 1 || z.Y > kGridSize - 1 || z.Width > kGridSize - z.X ||
        z.Height > kGridSize - z.Y) {
      return i;
    }
  }
  return std::nullopt;
}

// The zones of a stored mask; none for an empty text, "null", "[]" or text that does not parse.
std::vector<dtos::MaskZoneDTO> StoredZones(const std::string& mask) {
  if (mask.empty()) return {};
  auto parsed = dtos::ParseBody(mask);
  dtos::SetMaskRequestDTO stored;
  // The stored text is the bare array, while the decoder expects a request object, so the array is
  // wrapped under "zones" to reuse the request's decoding.
  Status st =
      parsed ? dtos::FromJSON(json::Value{{"zones", *parsed}}, &stored) : Status(parsed.error());
  if (!st) {
    // An unreadable mask does not fail the request: the reader gets no zones and the cause appears
    // only in the log.
    logger::Warning(kTag, "Failed to parse mask zones: {}", st.error());
    return {};
  }
  return stored.Zones.value_or(std::vector<dtos::MaskZoneDTO>{});
}

// "/snapshots/<device ID>/<channel ID>/latest.jpg" when the channel and its device are stored.
std::string SnapshotURL(const models::HubChannel& hub_channel) {
  // The channel is tested before its device is reached through it. The device's record only has to
  // be present; its ID is taken from the channel.
  if (!hub_channel.Channel || !hub_channel.Channel->Device) return "";
  return fmt::format("/snapshots/{}/{}/latest.jpg", hub_channel.Channel->DeviceID,
                     hub_channel.ChannelID);
}

}  // namespace

HubChannelConfigController::HubChannelConfigController(HubChannelConfigDeps deps)
    : deps_(std::move(deps)) {}

// Once this returns nullopt the answer is already written, so the caller must return without
// writing another.
std::optional<models::HubChannel> HubChannelConfigController::ReadHubChannel(
    const http::ServerRequest& req, http::ServerResponse& resp) const {
  const std::string id(req.Param("hubChannelId"));
  if (id.empty()) {
    RespondErrorDTO(resp, 400, "MISSING_ID", "Hub channel ID is required");
    return std::nullopt;
  }
  auto hub_channel = deps_.hub_channels->GetByID(ServiceContext(req), id);
  if (!hub_channel) {
    RespondErrorDTO(resp, 404, "NOT_FOUND", "Hub channel not found");
    return std::nullopt;
  }
  // Moved out of the local result, which spares copying the channel with its list of profiles.
  return std::move(*hub_channel);
}

std::optional<models::HubChannelConfig> HubChannelConfigController::ReadConfig(
    const Context& ctx, const std::string& id, http::ServerResponse& resp,
    std::string_view message) const {
  // Because this creates a missing row, even a plain read can write to the store.
  auto config = deps_.configs->GetOrCreate(ctx, id);
  if (!config) {
    logger::Error(kTag, "Failed to get config: {}", config.error());
    // The client gets only the caller's fixed message; the store's own error stays in the log line
    // above.
    RespondErrorDTO(resp, 500, "CONFIG_ERROR", message);
    return std::nullopt;
  }
  return std::move(*config);
}

void HubChannelConfigController::ApplyInBackground(const std::string& hub_channel_id) const {
  if (!deps_.applier) return;
  // The task may outlive the request, so it holds its own reference to the applier and its own
  // copy of the ID. It carries no settings: two quick changes start two tasks, and each applies
  // what is stored when it runs.
  applies_.Go("hub-channel-config-apply", [applier = deps_.applier, hub_channel_id] {
    if (auto st = applier->ApplyHubChannelConfig(hub_channel_id); !st) {
      logger::Error(kTag, "Failed to apply config of hub channel {}: {}", hub_channel_id,
                    st.error());
    }
  });
}

void HubChannelConfigController::GetAllConfigs(http::ServerRequest& req,
                                               http::ServerResponse& resp) const {
  const Context ctx = ServiceContext(req);
  auto hub_channels = deps_.hub_channels->GetAll(ctx);
  if (!hub_channels) {
    logger::Error(kTag, "Failed to get hub channels: {}", hub_channels.error());
    return RespondErrorDTO(resp, 500, "DATABASE_ERROR", "Failed to get hub channels");
  }
  std::vector<dtos::HubChannelConfigDTO> list;
  for (const models::HubChannel& hub_channel : *hub_channels) {
    // One lookup per channel, which also creates the row of a channel whose settings were never
    // read before.
    auto config = deps_.configs->GetOrCreate(ctx, hub_channel.ID);
    if (!config) {
      logger::Error(kTag, "Failed to get config for hub channel {}: {}", hub_channel.ID,
                    config.error());
      // Only the log tells that a channel is missing from the list; the answer is still 200.
      continue;
    }
    list.push_back(ToDTO(hub_channel, *config));
  }
  resp.JSON(200, dtos::ToJSON(list));
}

void HubChannelConfigController::GetConfig(http::ServerRequest& req,
                                           http::ServerResponse& resp) const {
  auto hub_channel = ReadHubChannel(req, resp);
  if (!hub_channel) return;
  // Reached only with a stored channel, so no settings row is created for an unknown ID.
  auto config = ReadConfig(ServiceContext(req), hub_channel->ID, resp,
                           "Failed to get hub channel configuration");
  if (!config) return;
  resp.JSON(200, dtos::ToJSON(ToDTO(*hub_channel, *config)));
}

void HubChannelConfigController::UpdateConfig(http::ServerRequest& req,
                                              http::ServerResponse& resp) const {
  const std::string id(req.Param("hubChannelId"));
  if (id.empty()) return RespondErrorDTO(resp, 400, "MISSING_ID", "Hub channel ID is required");
  // Decoded before the channel is looked up, so a malformed body for an unknown channel answers
  // 400, not 404.
  auto body = dtos::Bind<dtos::HubChannelConfigDTO>(req.body());
  if (!body) return RespondErrorDTO(resp, 400, "INVALID_REQUEST", body.error().message());
  // The path names the channel: a body naming another one is refused, one naming none is fine.
  if (!body->HubChannelID.empty() && body->HubChannelID != id) {
    return RespondErrorDTO(resp, 400, "INVALID_REQUEST",
                           "hubChannelId in body does not match the path");
  }
  // Runs before the first write below, so a refused value leaves both the channel's flag and its
  // row as they were.
  if (auto refused = Check(*body)) return RespondErrorDTO(resp, 400, "INVALID_REQUEST", *refused);

  auto hub_channel = ReadHubChannel(req, resp);
  if (!hub_channel) return;
  const Context ctx = ServiceContext(req);
  // Loaded before the flag is saved, so that a failing read ends the request with nothing changed.
  auto config = ReadConfig(ctx, id, resp, "Failed to get hub channel configuration");
  if (!config) return;

  const std::optional<bool> enabled = body->MotionDetection.Enabled;
  // A missing switch keeps the current state, and one equal to the stored flag skips the channel
  // service, so a change of only history never updates the hub channel.
  if (enabled && *enabled != hub_channel->IsMotionDetectionEnabled) {
    models::HubChannel changed = *hub_channel;
    changed.IsMotionDetectionEnabled = *enabled;
    changed.ModifiedAt = models::Timestamp();  // the stored modification time stays
    if (auto saved = deps_.hub_channel_service->UpdateHubChannel(ctx, std::move(changed)); !saved) {
      logger::Error(kTag, "Failed to update motion detection of hub channel {}: {}", id,
                    saved.error());
      // Returning here leaves the settings row untouched, as it is stored only after the flag.
      return RespondErrorDTO(resp, 500, "UPDATE_ERROR", "Failed to update motion detection");
    }
  }

  // Laid over the loaded row, so the values a change cannot carry, such as the mask, are written
  // back unchanged.
  CopyInto(*body, *config);
  if (auto st = deps_.configs->Update(ctx, *config); !st) {
    logger::Error(kTag, "Failed to update config: {}", st.error());
    return RespondErrorDTO(resp, 500, "UPDATE_ERROR", "Failed to update hub channel configuration");
  }
  // Started only after the store succeeded, since the task reads the stored row. The answer below
  // does not wait for it, so 200 means stored, not yet in effect.
  ApplyInBackground(id);
  resp.JSON(200, json::Value{{"message", "Hub channel configuration updated successfully"},
                             {"hubChannelId", id}});
}

void HubChannelConfigController::ResetMotionDetection(http::ServerRequest& req,
                                                      http::ServerResponse& resp) const {
  auto hub_channel = ReadHubChannel(req, resp);
  if (!hub_channel) return;
  int reset = 0;
  std::optional<Error> last_error;
  // Without a resetter the loop is skipped and the answer is 200 with 0 streams.
  if (deps_.resetter) {
    for (const models::HubProfile& hub_profile : hub_channel->HubProfiles) {
      if (hub_profile.Deleted) continue;
      const std::string path = StreamPath(hub_channel->ID, hub_profile);
      Status st = deps_.resetter->ResetMotionDetection(path);
      if (st) {
        logger::Debug(kTag, "Motion detection reset for stream: {}", path);
        ++reset;
      } else if (!errors::Is(st.error(), frameprocessing::ErrStreamDoesNotExist)) {
        logger::Warning(kTag, "Failed to reset motion detection for stream {}: {}", path,
                        st.error());
        last_error = st.error();
      }
    }
  }
  // One success outweighs failures: with one stream reset and another failed the answer is 200
  // with streamsReset 1. With no stream running there is no error to report, so it is 200 with 0.
  // When several fail and none succeeds, the last error is the one shown.
  if (reset == 0 && last_error) {
    return RespondErrorDTO(resp, 500, "RESET_FAILED",
                           fmt::format("Failed to reset motion detection: {}", *last_error));
  }
  resp.JSON(200,
            json::Value{{"message",
                         fmt::format("Motion detection reset successfully for {} streams", reset)},
                        {"hubChannelId", hub_channel->ID},
                        {"streamsReset", reset}});
}

std::pair<int, int> HubChannelConfigController::FrameSize(const Context& ctx,
                                                          const std::string& hub_channel_id) const {
  if (!deps_.hub_profiles) return {0, 0};
  auto hub_profiles = deps_.hub_profiles->GetByHubChannelID(ctx, hub_channel_id);
  if (!hub_profiles || hub_profiles->empty()) return {0, 0};
  const models::HubProfile& first = hub_profiles->front();
  // The stored size is used only when both sides are positive; a profile with width 1920 and no
  // height falls through to asking the running stream.
  if (first.Profile && first.Profile->Width.value_or(0) > 0 &&
      first.Profile->Height.value_or(0) > 0) {
    return {*first.Profile->Width, *first.Profile->Height};
  }
  if (!deps_.dimensions) return {0, 0};
  auto size = deps_.dimensions->GetStreamDimensions(StreamPath(hub_channel_id, first));
  // A stream that cannot tell its size, for instance because it is not running, gives the same 0
  // by 0 as a missing profile.
  return size ? *size : std::pair<int, int>{0, 0};
}

void HubChannelConfigController::GetMaskConfig(http::ServerRequest& req,
                                               http::ServerResponse& resp) const {
  auto hub_channel = ReadHubChannel(req, resp);
  if (!hub_channel) return;
  const Context ctx = ServiceContext(req);
  auto config = ReadConfig(ctx, hub_channel->ID, resp, "Failed to get configuration");
  if (!config) return;
  // An unknown size is no error: the mask is still answered, with 0 by 0, and the client has to
  // cope with that.
  const auto [width, height] = FrameSize(ctx, hub_channel->ID);
  resp.JSON(200,
            dtos::ToJSON(dtos::MaskConfigDTO{.SnapshotURL = SnapshotURL(*hub_channel),
                                             .FrameWidth = width,
                                             .FrameHeight = height,
                                             .GridWidth = kGridSize,
                                             .GridHeight = kGridSize,
                                             .Zones = StoredZones(config->MotionDetectionMask)}));
}

void HubChannelConfigController::SetMaskConfig(http::ServerRequest& req,
                                               http::ServerResponse& resp) const {
  // Looked up before the body is decoded, so here, unlike in UpdateConfig, an unknown channel
  // answers 404 even when the body is malformed.
  auto hub_channel = ReadHubChannel(req, resp);
  if (!hub_channel) return;
  auto body = dtos::Bind<dtos::SetMaskRequestDTO>(req.body());
  if (!body) return RespondErrorDTO(resp, 400, "INVALID_REQUEST", body.error().message());
  // A missing list counts as an empty one for the checks and the count, while body->Zones still
  // tells the two apart when the mask is stored.
  const std::vector<dtos::MaskZoneDTO> zones =
      body->Zones.value_or(std::vector<dtos::MaskZoneDTO>{});
  // Has to come before the grid check, whose subtractions rely on positions that are not negative.
  if (auto refused = CheckMinimums(zones)) {
    return RespondErrorDTO(resp, 400, "INVALID_REQUEST", *refused);
  }
  // A first zone with x 12 and width 5 is refused, as only 16 - 12 = 4 columns are left: "Zone 0
  // exceeds 16x16 grid bounds". Zones are counted from 0, as in the minimum messages.
  if (auto off = FirstZoneOffGrid(zones)) {
    return RespondErrorDTO(
        resp, 400, "INVALID_ZONE",
        fmt::format("Zone {} exceeds {}x{} grid bounds", *off, kGridSize, kGridSize));
  }

  const Context ctx = ServiceContext(req);
  // The whole row is loaded although only the mask changes, because Update receives the whole row
  // and the other settings must go back as they were.
  auto config = ReadConfig(ctx, hub_channel->ID, resp, "Failed to get configuration");
  if (!config) return;
  // No zones given is stored as "null", an empty list as "[]"; both read as no zones.
  config->MotionDetectionMask =
      body->Zones ? json::Marshal(dtos::ToJSON(*body->Zones)) : std::string("null");
  if (auto st = deps_.configs->Update(ctx, *config); !st) {
    logger::Error(kTag, "Failed to update config: {}", st.error());
    return RespondErrorDTO(resp, 500, "UPDATE_ERROR", "Failed to save configuration");
  }
  logger::Debug(kTag, "Mask updated for {}: {} zones", hub_channel->ID, zones.size());
  // Uses the same path as a settings change, so running streams take up the new mask only after
  // this request has stored it.
  ApplyInBackground(hub_channel->ID);
  resp.JSON(200, json::Value{{"message", "Mask configuration saved"},
                             {"hubChannelId", hub_channel->ID},
                             {"zonesCount", zones.size()}});
}

}  // namespace tamblo::api
