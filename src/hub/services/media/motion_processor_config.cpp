/*
 * Turns a channel's stored motion settings into a complete processor configuration.
 * MotionProcessorConfig starts from defaults, lays the usable stored values over them and hands
 * the mask text to DecodeMaskZones, which reads each zone member through DecodeInt. Decoding
 * errors travel up as results that name the zone and member, and end there as one warning with an
 * empty zone list, so a bad mask leaves the other settings in force. Nothing is kept between
 * calls.
 */
#include "hub/services/media/motion_processor_config.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "hub/logger/logger.h"

namespace tamblo::media {
namespace {

constexpr int kDefaultHistory = 500;
constexpr double kDefaultVarThreshold = 16.0;
constexpr int64_t kDefaultMaxProcessingTimeMs = 200;
constexpr int kMaskGridCells = 16;

// An int member: a whole number that fits, or null (which leaves the field as it is).
Status DecodeInt(const json::Value& value, std::string_view name, int& out) {
  if (value.is_null()) return OkStatus();
  if (value.is_number_integer()) {
    // Each integer kind is compared in its own 64-bit type before narrowing: 99999999999 is above
    // 2147483647, so it falls through to the range error instead of wrapping.
    if (value.is_number_unsigned()) {
      auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        out = static_cast<int>(u);
        return OkStatus();
      }
    } else {
      auto i = value.get<int64_t>();
      if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) {
        out = static_cast<int>(i);
        return OkStatus();
      }
    }
    return errors::Errorf("member \"{}\" is out of range: {}", name, value.dump());
  }
  // Fractions and strings such as 1.5 or "two" end here, and so does 3.0, which JSON parsing keeps
  // as a floating-point number.
  return errors::Errorf("member \"{}\" is not an integer: {}", name, value.dump());
}

}  // namespace

Result<std::vector<frameprocessing::MaskZone>> DecodeMaskZones(std::string_view text) {
  json::Value doc = json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
  // Empty text is a syntax error too, so callers must test for an unset mask first.
  if (doc.is_discarded()) return errors::New("the mask is not valid JSON");
  std::vector<frameprocessing::MaskZone> zones;
  if (doc.is_null()) return zones;
  if (!doc.is_array())
    return errors::Errorf("the mask is a JSON {}, not an array", doc.type_name());
  zones.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    const json::Value& item = doc[i];
    frameprocessing::MaskZone zone;
    // A null item still takes a place in the list, as a zone with its initial field values.
    if (item.is_null()) {
      zones.push_back(zone);
      continue;
    }
    if (!item.is_object()) {
      return errors::Errorf("zone {} is a JSON {}, not an object", i, item.type_name());
    }
    // The pointers lead into this round's zone, so it may be copied into the list only after all
    // members are read.
    const std::pair<std::string_view, int*> fields[] = {
        {"x", &zone.X}, {"y", &zone.Y}, {"width", &zone.Width}, {"height", &zone.Height}};
    for (const auto& [key, value] : item.items()) {
      for (const auto& [name, target] : fields) {
        if (!text::EqualsIgnoreCase(key, name)) continue;
        if (auto s = DecodeInt(value, name, *target); !s) {
          return errors::Errorf("zone {}: {}", i, s.error().message());
        }
      }
    }
    zones.push_back(zone);
  }
  return zones;
}

frameprocessing::ProcessorConfig MotionProcessorConfig(const models::HubChannelConfig* settings,
                                                       int frame_rate) {
  int history = kDefaultHistory;
  double var_threshold = kDefaultVarThreshold;
  std::vector<frameprocessing::MaskZone> zones;
  frameprocessing::ProcessorConfig config;
  config.MaxProcessingTimeMs = kDefaultMaxProcessingTimeMs;
  config.FrameSkipCount = 0;
  config.FrameRate = frame_rate;
  config.UseGPU = true;

  if (settings != nullptr) {
    if (settings->MaxProcessingTimeMs > 0)
      config.MaxProcessingTimeMs = settings->MaxProcessingTimeMs;
    // Copied without the positive check, so zero and negative counts reach the processor.
    config.FrameSkipCount = settings->FrameSkipCount;
    if (settings->History > 0) history = settings->History;
    if (settings->VarThreshold > 0) var_threshold = settings->VarThreshold;
    if (!settings->MotionDetectionMask.empty()) {
      auto decoded = DecodeMaskZones(settings->MotionDetectionMask);
      if (decoded) {
        zones = std::move(*decoded);
      } else {
        logger::Warning(kMediaLogTag, "Ignoring unreadable motion mask of hub channel {}: {}",
                        settings->HubChannelID, decoded.error().message());
      }
    }
  }

  // Readers must ask for exactly the type stored here: changing a variable or constant from int to
  // int64_t would make their any_cast<int> fail.
  config.Parameters["history"] = history;
  config.Parameters["var_threshold"] = var_threshold;
  config.Parameters["mask_zones"] = std::move(zones);
  config.Parameters["mask_grid_width"] = kMaskGridCells;
  config.Parameters["mask_grid_height"] = kMaskGridCells;
  return config;
}

}  // namespace tamblo::media
