// The motion detection processor: the frame processor of kind motion_detection. It owns one
// motion analyser (hub/mog2/motion_analyzer.h) and adds what the rest of the system needs: its
// settings from a ProcessorConfig (history scaled to the stream's sample rate, variance
// threshold, exclusion zones on a grid), frame skipping, a processing-time warning, statistics,
// a hysteresis that turns the per-frame score into a stable detected state, telemetry log lines
// and one ProcessingResult per analysed frame.
//
// Parameters read (a value of another type counts as absent): "history" (int > 0),
// "var_threshold" (double > 0), "mask_zones" (std::vector<MaskZone>), "mask_grid_width" and
// "mask_grid_height" (int > 0, else 16).
//
// Thread safety: every method may be called from any thread. ProcessFrames runs on its own
// task while ApplyConfig, Reset, UpdateMask and Close come from others. The analyser and the
// hysteresis are used only under the processor's exclusive lock; statistics, telemetry and
// result building happen outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hub/frameprocessing/processor.h"
#include "hub/mog2/motion_analyzer.h"

namespace tamblo::frameprocessing {

// The log component of the motion detection processor.
inline constexpr std::string_view kMotionLogTag = "motion_detection_processor";

// One excluded rectangle of grid cells (JSON: "x", "y", "width", "height").
struct MaskZone {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  bool operator==(const MaskZone&) const = default;
};

// The exclusion zones and the grid they are counted on (cells across and down).
struct MaskConfig {
  std::vector<MaskZone> Zones;
  int GridWidth = 16;
  int GridHeight = 16;
  bool operator==(const MaskConfig&) const = default;
};

// The fixed thresholds of the detected state.
struct HysteresisConfig {
  double Sensitivity = 0.002;       // score at or above which a frame is active
  int ActivationSamples = 3;        // consecutive active frames that start reporting
  double DeactivationFactor = 0.5;  // quiet below Sensitivity x this
  int DeactivationSamples = 2;      // consecutive quiet frames that end reporting
};

// Turns per-frame scores into a stable reporting state. Not thread-safe.
class MotionHysteresis {
 public:
  explicit MotionHysteresis(HysteresisConfig cfg = {}) : cfg_(cfg) {}
  // Feeds one score; returns the new reporting state.
  bool Update(double score);
  bool Reporting() const { return is_reporting_; }
  // Both counts 0, not reporting.
  void Reset();

 private:
  HysteresisConfig cfg_;
  int active_count_ = 0;  // consecutive active frames while not reporting
  int quiet_count_ = 0;   // consecutive quiet frames while reporting
  bool is_reporting_ = false;
};

class MotionDetectionProcessor : public FrameProcessor, public BaseProcessor {
 public:
  // A processor that is not initialised (not ready).
  explicit MotionDetectionProcessor(std::string stream_id);
  ~MotionDetectionProcessor() override;

  // Builds the analyser, the hysteresis and the mask. Errors: "processor already initialized",
  // "create analyzer: ...".
  Status Initialize(const ProcessorConfig& config) override;
  void ProcessFrames(const Context& ctx, const std::shared_ptr<framecapture::FrameChannel>& frames,
                     const ResultSink& sink) override;
  // A result, none for a skipped frame, or "processor not ready", "failed to convert frame to
  // mat: ...", "processor closed", "motion analysis failed: ...". ctx is not consulted.
  Result<ProcessingResultPtr> ProcessFrame(const Context& ctx,
                                           const framecapture::FramePtr& frame) override;
  // Stores config; rebuilds the analyser when the scaled history or the threshold changed
  // ("rebuild analyzer for stream S: ..."); re-applies "mask_zones" when present (a mask failure
  // is only logged).
  Status ApplyConfig(const ProcessorConfig& config) override;
  // A new background model, quiet hysteresis, frame counts and statistics at 0. Errors:
  // "processor not initialized", the analyser's "recreate subtractor: ...".
  Status Reset() override;
  // Drops the analyser; never fails. The processor may be initialised again.
  Status Close() override;
  // Installs mask (null: no zones on 16 x 16) and applies it to the analyser. Errors:
  // "processor not initialized", a mask that cannot be drawn (grid below 1, zones far outside).
  Status UpdateMask(std::shared_ptr<const MaskConfig> mask);
  // The current mask.
  std::shared_ptr<const MaskConfig> GetMaskConfig() const;

  AnyMap GetStats() const override { return BaseProcessor::GetStats(); }
  std::string GetType() const override;
  bool IsReady() const override;

 private:
  mog2::AnalyzerConfig AnalyzerConfigFor(const ProcessorConfig& config) const;
  Status ApplyMaskToAnalyzerLocked();
  void InitializeMaskLocked();
  Status RebuildAnalyzerLocked(const mog2::AnalyzerConfig& cfg);
  void LogTelemetry(const mog2::MotionStats& stats, bool reporting, bool changed,
                    int64_t sample_count) const;

  mutable std::shared_mutex mu_;                    // over every field below except frame_count_
  std::unique_ptr<mog2::MotionAnalyzer> analyzer_;  // none when closed
  std::unique_ptr<MotionHysteresis> hysteresis_;
  std::shared_ptr<const MaskConfig> mask_config_;
  bool has_mask_ = false;                // mask_config_ has at least one zone
  bool initialized_ = false;             // set by Initialize, cleared by Close
  std::atomic<int64_t> frame_count_{0};  // frames past the readiness check, skipped included
  int64_t sample_count_ = 0;             // frames analysed
  bool was_reporting_ = false;           // reporting state after the previous analysed frame
};

}  // namespace tamblo::frameprocessing
