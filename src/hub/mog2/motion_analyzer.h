// The motion analyser: turns one grey camera frame into a motion score in [0, 1], the rectangles
// of the moving blobs and diagnostic figures.
//
// Pipeline per frame: resize to the analysis size (320 x 180 by default), shift the frame's
// brightness towards the background model (gain compensation), background subtraction with a
// Gaussian mixture (gaussian_mixture.h, OpenCV's MOG2 computation),
// mask clean-up (opening, then closing), exclusion zones, global light-change rejection,
// 8-connected blobs filtered by area, fill and a lighting test, score = accepted area / analysis
// area. Everything after the resize works at the analysis size.
//
//   auto analyzer = mog2::NewMotionAnalyzer(mog2::AnalyzerConfig{});
//   if (!analyzer) return analyzer.error();
//   auto result = (*analyzer)->Analyze(frame);  // frame: CV_8UC1 of any size
//
// Thread safety: none. One analyser is used by one caller at a time (the motion detection
// processor calls it under its exclusive lock). The analyser writes no log lines.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "hub/mog2/gaussian_mixture.h"

namespace tamblo::mog2 {

// The analyser's settings. The defaults are the template; Clamped() is applied before use.
struct AnalyzerConfig {
  int AnalysisWidth = 320;   // < 1 becomes 320
  int AnalysisHeight = 180;  // < 1 becomes 180
  bool GainCompensationEnabled = true;
  double GainCompensationMaxDelta = 40.0;   // < 0 becomes 0; grey levels
  int History = 500;                        // < 1 becomes 1; MOG2 history, frames
  double VarThreshold = 16.0;               // MOG2 variance threshold
  int MaskCleanupKernelSize = 3;            // < 1 becomes 1; even + 1; opening element side
  int MaskMergeKernelSize = 5;              // same; closing element side
  double GlobalLightChangedRatio = 0.3;     // [0, 1]; 0 turns the global test off
  int StructureSearchRadius = 3;            // < 0 becomes 0; shift per axis, pixels
  double SuppressLearningRate = 0.02;       // relearn rate after a global light change
  double MaximumForegroundAreaRatio = 1.0;  // [0, 1]; above it the frame scores 0
  double MinimumObjectAreaRatio = 0.0006;   // [0, 1]; smallest blob, share of the image
  double MinimumObjectFillRatio = 0.08;     // [0, 1]; smallest share of its box a blob fills
  bool LightingBlobRejectionEnabled = true;
  int CropPadding = 2;                    // < 0 becomes 0
  int CropMinDimension = 4;               // < 1 becomes 1
  int BlobMotionPixelDelta = 15;          // < 0 becomes 0; grey levels
  double BlobMotionPixelFraction = 0.05;  // [0, 1]
  double LightingBlobUniformOffsetStdDev = 12.0;
  double LightingBlobStructureCorrelation = 0.6;  // [0, 1]
  double FlatStdDevFloor = 0.001;

  // A copy with every field limited as noted above.
  AnalyzerConfig Clamped() const;
};

// The configured history counts samples at 3 analysed frames a second; this converts it to the
// stream's sample rate (frame_rate / (skip + 1)), limited to [50, 5000]. A history or frame rate
// below 1 is returned unchanged.
int ScaleHistoryToSampleRate(int history, double frame_rate, int skip);

// One accepted blob in analysis pixels; Right and Bottom are exclusive.
struct Box {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  bool operator==(const Box&) const = default;
};

struct MotionStats {
  double Intensity = 0;       // = Score when blobs were filtered, else 0
  double Foreground = 0;      // share of foreground pixels after clean-up and exclusion
  double Accepted = 0;        // = Score when blobs were filtered, else 0
  int Objects = 0;            // accepted blobs
  int RejectedSmall = 0;      // blobs dropped for their area
  int RejectedSparse = 0;     // blobs dropped for their fill
  int RejectedLighting = 0;   // blobs dropped by the lighting test
  bool GlobalReject = false;  // the frame was a global light change
  double GainDelta = 0;       // brightness shift of gain compensation (0 when it did not run)
  double StructureCorr = 0;   // global structure correlation when computed, else 0
};

struct MotionResult {
  double Score = 0;        // accepted area / analysis area; 0 on every early exit
  std::vector<Box> Boxes;  // accepted blobs in label order
  MotionStats Stats;
};

class MotionAnalyzer {
 public:
  MotionAnalyzer(const MotionAnalyzer&) = delete;
  MotionAnalyzer& operator=(const MotionAnalyzer&) = delete;
  ~MotionAnalyzer() { Close(); }

  // Analyses one frame, a CV_8UC1 matrix of any size (resized to the analysis size). Errors:
  // "resize: ...", "frame data: ..." (also for a frame that is not 8-bit single-channel),
  // "mog2 apply: ...", "mask cleanup: ...", "blob filtering: ...". On an error the result is of
  // no use.
  Result<MotionResult> Analyze(const cv::Mat& frame);

  // Sets the exclusion mask (any size, resized with nearest neighbour to the analysis size; 0
  // excludes a pixel, anything else counts); an empty matrix clears it. A matrix that is not
  // 8-bit single-channel is refused with an error and clears the exclusion, as does a failed
  // resize.
  Status SetExclusionMask(const cv::Mat& mask);
  // True when an exclusion mask is set.
  bool HasExclusion() const { return exclusion_.has_value(); }

  // A new, empty background model and no previous frame; the exclusion stays. It does not fail
  // today; the status is kept for callers.
  Status Reset();
  // Drops the model. The analyser must not be used afterwards (Analyze then fails).
  void Close();

  // The clamped configuration.
  const AnalyzerConfig& Config() const { return cfg_; }

 private:
  friend Result<std::unique_ptr<MotionAnalyzer>> NewMotionAnalyzer(const AnalyzerConfig& config);
  explicit MotionAnalyzer(const AnalyzerConfig& cfg);

  double CompensateGain(std::span<uint8_t> frame, std::span<const uint8_t> background) const;
  // Opening, then closing, of the foreground mask fg into out (same size).
  Status CleanMask(const std::vector<uint8_t>& fg, std::vector<uint8_t>& out);
  double StructureCorrelation(std::span<const uint8_t> frame, std::span<const uint8_t> background,
                              std::span<const uint8_t> mask) const;
  Result<double> FilterBlobs(std::span<const uint8_t> frame, std::span<const uint8_t> background,
                             bool background_ok, std::span<const uint8_t> mask,
                             MotionResult& result);
  bool IsLightingBlob(std::span<const uint8_t> frame, std::span<const uint8_t> background,
                      bool background_ok, int label, const cv::Mat* label_map,
                      const Box& rect) const;

  AnalyzerConfig cfg_;                             // clamped
  std::optional<GaussianMixture> model_;           // none after Close
  std::vector<uint8_t> prev_frame_;                // previous analysed frame; empty at first
  std::optional<std::vector<uint8_t>> exclusion_;  // analysis size; 0 = ignored
  cv::Mat cleanup_kernel_;                         // MaskCleanupKernelSize square
  cv::Mat merge_kernel_;                           // MaskMergeKernelSize square

  // Buffers of Analyze, kept between frames so that a frame allocates nothing.
  std::vector<uint8_t> working_;     // this frame at the analysis size; swapped with prev_frame_
  std::vector<uint8_t> background_;  // the model's background before this frame
  std::vector<uint8_t> foreground_;  // the model's mask
  std::vector<uint8_t> mask_;        // cleaned, then excluded
  cv::Mat opened_, closed_;
  // The light-change test's gradients: derivatives, then the frame's and the background's
  // magnitudes.
  mutable cv::Mat gradient_x_, gradient_y_, frame_gradient_, background_gradient_;
  cv::Mat labels_, blob_stats_, centroids_, label_map_;  // label_map_: CV_16U, analysis size
};

// A new analyser with the clamped config, or "create subtractor: ...".
Result<std::unique_ptr<MotionAnalyzer>> NewMotionAnalyzer(const AnalyzerConfig& config);

// One excluded rectangle of grid cells.
struct ExclusionZone {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
};

// The exclusion mask of zones on a grid_width x grid_height cell grid, at width x height pixels:
// 255 where motion counts, 0 where it is excluded. Each zone is drawn filled and anti-aliased from
// corner (X x cell width, Y x cell height) to corner ((X + Width) x cell width, (Y + Height) x
// cell height) (truncated, ordered, cut at the image), the far corner included. A grid or size
// below 1, or a zone whose corners do not fit in 32-bit pixel coordinates, is refused.
Result<cv::Mat> ExclusionMaskFromZones(std::span<const ExclusionZone> zones, int grid_width,
                                       int grid_height, int width, int height);

}  // namespace tamblo::mog2
