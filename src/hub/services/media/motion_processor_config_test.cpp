/*
 * Checks the configuration built from no settings, from good and bad numbers, and from a table of
 * mask texts. The tests go through MotionProcessorConfig alone, so mask decoding is seen by its
 * effect: the zones in the parameter map and whether a warning was logged. Param fetches a
 * parameter with its exact type, and LogCapture collects the log lines of its scope.
 */
#include "hub/services/media/motion_processor_config.h"

#include <gtest/gtest.h>

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace tamblo::media {
namespace {

using frameprocessing::MaskZone;

// Fetches a parameter and checks its stored type. EXPECT does not end the function, so each failed
// check is followed by a return of T{} rather than a bad dereference.
template <class T>
T Param(const frameprocessing::ProcessorConfig& config, const std::string& key) {
  auto it = config.Parameters.find(key);
  EXPECT_NE(it, config.Parameters.end()) << key;
  if (it == config.Parameters.end()) return T{};
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the message
  // can name the type found.
  const T* value = std::any_cast<T>(&it->second);
  EXPECT_NE(value, nullptr) << key << " has another type: " << it->second.type().name();
  return value != nullptr ? *value : T{};
}

TEST(MotionProcessorConfigTest, NoSettingsGivesTheDefaults) {
  testing::LogCapture logs;
  auto config = MotionProcessorConfig(nullptr, 2);
  // The count catches a parameter added or dropped without a matching check below.
  EXPECT_EQ(config.Parameters.size(), 5u);
  EXPECT_EQ(Param<int>(config, "history"), 500);
  EXPECT_EQ(Param<double>(config, "var_threshold"), 16.0);
  EXPECT_TRUE(Param<std::vector<MaskZone>>(config, "mask_zones").empty());
  EXPECT_EQ(Param<int>(config, "mask_grid_width"), 16);
  EXPECT_EQ(Param<int>(config, "mask_grid_height"), 16);
  EXPECT_EQ(config.MaxProcessingTimeMs, 200);
  EXPECT_EQ(config.FrameSkipCount, 0);
  EXPECT_EQ(config.FrameRate, 2);
  EXPECT_TRUE(config.UseGPU);
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(MotionProcessorConfigTest, StoredValuesReplaceDefaultsOnlyWhenPositive) {
  struct Case {
    int64_t max_ms;
    int skip;
    int history;
    double threshold;
    int64_t want_max_ms;
    int want_history;
    double want_threshold;
  };
  // In the second row -5, -1 and 0 all fail the "greater than zero" tests and give 200, 500 and
  // 16.0, while the skip count of -3 stays.
  const Case cases[] = {
      {0, 0, 0, -1, 200, 500, 16.0},
      {-5, -3, -1, 0, 200, 500, 16.0},
      {350, 2, 120, 25.5, 350, 120, 25.5},
  };
  for (const auto& c : cases) {
    models::HubChannelConfig settings;
    settings.HubChannelID = "ch-1";
    settings.MaxProcessingTimeMs = c.max_ms;
    settings.FrameSkipCount = c.skip;
    settings.History = c.history;
    settings.VarThreshold = c.threshold;
    auto config = MotionProcessorConfig(&settings, 5);
    SCOPED_TRACE(c.history);
    EXPECT_EQ(config.MaxProcessingTimeMs, c.want_max_ms);
    EXPECT_EQ(config.FrameSkipCount, c.skip);  // passed on as stored, also 0 or negative
    EXPECT_EQ(Param<int>(config, "history"), c.want_history);
    EXPECT_EQ(Param<double>(config, "var_threshold"), c.want_threshold);
    EXPECT_EQ(config.FrameRate, 5);
    EXPECT_TRUE(config.UseGPU);
  }
}

TEST(MotionProcessorConfigTest, MaskDecoding) {
  struct Case {
    std::string mask;
    std::vector<MaskZone> want;
    bool warns;
  };
  // The second object list shows three rules at once: "X" and "Height" match in any case, "label"
  // is ignored, and the absent y and width stay 0.
  const Case cases[] = {
      {"", {}, false},
      {"[]", {}, false},
      {"null", {}, false},
      {R"([{"x":1,"y":2,"width":3,"height":4},{"x":10,"y":0,"width":6,"height":16}])",
       {{1, 2, 3, 4}, {10, 0, 6, 16}},
       false},
      {R"([{"X":1,"Height":4,"label":"door"}])", {{1, 0, 0, 4}}, false},
      {"not json", {}, true},
      {R"({"x":1})", {}, true},
      // A bad zone after a good one drops both.
      {R"([{"x":1,"y":1,"width":1,"height":1},{"x":"two"}])", {}, true},
      {R"([{"x":1.5}])", {}, true},
      {R"([{"x":99999999999}])", {}, true},
      {R"([1])", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // A new capture for each case keeps one mask's warning from counting for the next.
    testing::LogCapture logs;
    models::HubChannelConfig settings;
    settings.HubChannelID = "ch-7";
    settings.MotionDetectionMask = c.mask;
    auto config = MotionProcessorConfig(&settings, 2);
    EXPECT_EQ(Param<std::vector<MaskZone>>(config, "mask_zones"), c.want);
    bool warned =
        logs.HasSubstring(kMediaLogTag, "Ignoring unreadable motion mask of hub channel ch-7: ");
    EXPECT_EQ(warned, c.warns) << logs.Dump();
    if (!c.warns) {
      EXPECT_TRUE(logs.Lines().empty()) << logs.Dump();
    }
  }
}

}  // namespace
}  // namespace tamblo::media
