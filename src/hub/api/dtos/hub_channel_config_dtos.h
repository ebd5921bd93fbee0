// The JSON records of the per-hub-channel motion settings routes
// (/api/v1/config/hub-channels): the settings of one hub channel, used both as the read's reply
// and as the change's body, and the motion exclusion mask on its 16 by 16 grid.
//
//   auto body = dtos::Bind<dtos::HubChannelConfigDTO>(req.body());
//   resp.JSON(200, ToJSON(dtos::MaskConfigDTO{.SnapshotURL = ..., .Zones = ...}));
//
// A read fills every motion member; frameRate and targetWidth are left out when the channel
// uses the global capture settings. In a body every member may be missing: a missing motion
// member keeps the stored value, a missing or null frameRate or targetWidth means the global
// setting. Plain values; safe to copy and to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hub/api/dtos/fields.h"

namespace tamblo::api::dtos {

// Per-channel capture overrides; absent: the global capture setting.
struct HubChannelFrameCaptureDTO {
  std::optional<int> FrameRate;    // frames per second
  std::optional<int> TargetWidth;  // pixels

  static constexpr std::string_view TypeName() { return "HubChannelFrameCaptureDTO"; }
  static constexpr auto Fields() {
    using D = HubChannelFrameCaptureDTO;
    return std::tuple{
        Member(&D::FrameRate, {.json = "frameRate", .omit_empty = true}),
        Member(&D::TargetWidth, {.json = "targetWidth", .omit_empty = true}),
    };
  }
};

// The channel's motion detector.
struct HubChannelMotionDetectionDTO {
  std::optional<bool> Enabled;                 // the hub channel's own switch
  std::optional<int64_t> MaxProcessingTimeMs;  // milliseconds per frame
  std::optional<int> FrameSkipCount;           // process every Nth frame, 0 = all
  std::optional<int> History;                  // frames of background history
  std::optional<double> VarThreshold;          // pixel variance threshold

  static constexpr std::string_view TypeName() { return "HubChannelMotionDetectionDTO"; }
  static constexpr auto Fields() {
    using D = HubChannelMotionDetectionDTO;
    return std::tuple{
        Member(&D::Enabled, {.json = "enabled"}),
        Member(&D::MaxProcessingTimeMs, {.json = "maxProcessingTimeMs"}),
        Member(&D::FrameSkipCount, {.json = "frameSkipCount"}),
        Member(&D::History, {.json = "history"}),
        Member(&D::VarThreshold, {.json = "varThreshold"}),
    };
  }
};

// The settings of one hub channel. The path names the channel: a body's hubChannelId may be left
// out, and one naming another channel is refused.
struct HubChannelConfigDTO {
  std::string HubChannelID;
  HubChannelFrameCaptureDTO FrameCapture;
  HubChannelMotionDetectionDTO MotionDetection;

  static constexpr std::string_view TypeName() { return "HubChannelConfigDTO"; }
  static constexpr auto Fields() {
    using D = HubChannelConfigDTO;
    return std::tuple{
        Member(&D::HubChannelID, {.json = "hubChannelId"}),
        Member(&D::FrameCapture, {.json = "frameCapture"}),
        Member(&D::MotionDetection, {.json = "motionDetection"}),
    };
  }
};

// A rectangle of grid cells: its top-left cell and its size in cells.
struct MaskZoneDTO {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;

  static constexpr std::string_view TypeName() { return "MaskZoneDTO"; }
  static constexpr auto Fields() {
    using D = MaskZoneDTO;
    return std::tuple{
        Member(&D::X, {.json = "x"}),
        Member(&D::Y, {.json = "y"}),
        Member(&D::Width, {.json = "width"}),
        Member(&D::Height, {.json = "height"}),
    };
  }
};

// The body of a mask change; no zones (missing or null) and an empty list both clear the mask.
struct SetMaskRequestDTO {
  std::optional<std::vector<MaskZoneDTO>> Zones;

  static constexpr std::string_view TypeName() { return "SetMaskRequestDTO"; }
  static constexpr auto Fields() {
    using D = SetMaskRequestDTO;
    return std::tuple{Member(&D::Zones, {.json = "zones"})};
  }
};

// The mask as the dashboard draws it: the channel's thumbnail, the frame size (0 by 0 when
// unknown), the grid and the zones (never null).
struct MaskConfigDTO {
  std::string SnapshotURL;
  int FrameWidth = 0;
  int FrameHeight = 0;
  int GridWidth = 16;
  int GridHeight = 16;
  std::vector<MaskZoneDTO> Zones;

  static constexpr std::string_view TypeName() { return "MaskConfigDTO"; }
  static constexpr auto Fields() {
    using D = MaskConfigDTO;
    return std::tuple{
        Member(&D::SnapshotURL, {.json = "snapshotUrl"}),
        Member(&D::FrameWidth, {.json = "frameWidth"}),
        Member(&D::FrameHeight, {.json = "frameHeight"}),
        Member(&D::GridWidth, {.json = "gridWidth"}),
        Member(&D::GridHeight, {.json = "gridHeight"}),
        Member(&D::Zones, {.json = "zones"}),
    };
  }
};

}  // namespace tamblo::api::dtos
