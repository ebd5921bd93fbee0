// The settings of a path's motion detection processor, built from its hub channel's stored
// motion settings and the path's capture frame rate. Defaults stand in for anything missing,
// zero or negative, so a hub channel without stored settings still gets a complete
// configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hub/frameprocessing/motion_detection_processor.h"
#include "hub/frameprocessing/processor.h"
#include "hub/models/records.h"

namespace tamblo::media {

// The log component of the media service.
inline constexpr std::string_view kMediaLogTag = "media_service";

// The ProcessorConfig of a motion detection processor: "history" (int), "var_threshold"
// (double), "mask_zones" (std::vector<frameprocessing::MaskZone>, always present),
// "mask_grid_width" and "mask_grid_height" (int, 16). settings may be null. An unreadable
// mask is logged and leaves the zone list empty; nothing else can fail.
frameprocessing::ProcessorConfig MotionProcessorConfig(const models::HubChannelConfig* settings,
                                                       int frame_rate);

// Decodes a stored exclusion mask: a JSON array of objects with the integer members "x", "y",
// "width" and "height" (matched regardless of letter case; other members are ignored). null
// decodes to no zones.
Result<std::vector<frameprocessing::MaskZone>> DecodeMaskZones(std::string_view text);

}  // namespace tamblo::media
