/*
 * Turns a stream of grey frames into motion results. Initialize builds the analyser, the
 * hysteresis and the mask; until then, and after Close, ProcessFrame refuses frames. ProcessFrames
 * pulls frames from a queue and hands each to ProcessFrame, which skips or analyses it, smooths
 * the score through MotionHysteresis and scales the boxes back to frame pixels. ApplyConfig,
 * UpdateMask, Reset and Close may arrive in between from other threads and meet the frame path at
 * mu_. Methods ending in Locked expect the caller to hold mu_ exclusively, since the mutex is not
 * recursive.
 */
#include "hub/frameprocessing/motion_detection_processor.h"

#include <chrono>
#include <mutex>
#include <opencv2/core.hpp>
#include <utility>

#include "hub/logger/logger.h"

namespace tamblo::frameprocessing {

namespace {

constexpr int kDefaultGrid = 16;

// The parameter under key when it holds a T, else null.
template <class T>
const T* Param(const AnyMap& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, and the match
  // is exact: an int 25 stored under a key read as double counts as absent. The pointer aims into
  // params, so it is valid only while that map entry lives.
  return std::any_cast<T>(&it->second);
}

// An int parameter greater than 0, else fallback.
int PositiveInt(const AnyMap& params, const std::string& key, int fallback) {
  const int* v = Param<int>(params, key);
  return v != nullptr && *v > 0 ? *v : fallback;
}

// The exclusion matrix of mask at the analyser's size.
Result<cv::Mat> ExclusionFor(const MaskConfig& mask, const mog2::AnalyzerConfig& cfg) {
  std::vector<mog2::ExclusionZone> zones;
  zones.reserve(mask.Zones.size());
  for (const auto& z : mask.Zones) zones.push_back({z.X, z.Y, z.Width, z.Height});
  // Zones are counted in grid cells and drawn at analysis size, so they do not depend on the frame
  // size. On a 16 x 16 grid, the zone {0, 0, 8, 16} covers the left half of the picture.
  return mog2::ExclusionMaskFromZones(zones, mask.GridWidth, mask.GridHeight, cfg.AnalysisWidth,
                                      cfg.AnalysisHeight);
}

int64_t WholeMillisSince(std::chrono::steady_clock::time_point start) {
  // The cast drops the fraction, so 0.9 ms counts as 0. The steady clock keeps changes of the wall
  // clock out of the measurement.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

// --- MotionHysteresis ---

bool MotionHysteresis::Update(double score) {
  // Two thresholds keep the state from flickering. With the defaults, the third score in a row of
  // at least 0.002 starts reporting and the second in a row below 0.001 ends it. A score in
  // between, such as 0.0015, keeps the state but breaks whichever run is being counted.
  if (is_reporting_) {
    if (score < cfg_.Sensitivity * cfg_.DeactivationFactor) {
      // The count must be unbroken: quiet, hold, quiet leaves it at 1, so reporting goes on until
      // one more quiet frame follows.
      if (++quiet_count_ >= cfg_.DeactivationSamples) {
        is_reporting_ = false;
        quiet_count_ = 0;
      }
    } else {
      quiet_count_ = 0;
    }
  } else {
    if (score >= cfg_.Sensitivity) {
      if (++active_count_ >= cfg_.ActivationSamples) {
        is_reporting_ = true;
        // Cleared on the switch, so that the next episode again needs its full run of active
        // frames.
        active_count_ = 0;
      }
    } else {
      active_count_ = 0;
    }
  }
  return is_reporting_;
}

void MotionHysteresis::Reset() {
  active_count_ = 0;
  quiet_count_ = 0;
  is_reporting_ = false;
}

// --- MotionDetectionProcessor ---

MotionDetectionProcessor::MotionDetectionProcessor(std::string stream_id)
    : BaseProcessor("motion_detection", std::move(stream_id)),
      mask_config_(std::make_shared<const MaskConfig>()) {}

// Inside a destructor the call resolves to this class's own Close, not to an override in a derived
// class. Close returns OK on both of its paths, so the status can be dropped.
MotionDetectionProcessor::~MotionDetectionProcessor() { (void)Close(); }

std::string MotionDetectionProcessor::GetType() const { return processor_type_; }

bool MotionDetectionProcessor::IsReady() const {
  // The answer is a snapshot: Close may run right after the lock is released, which is why
  // ProcessFrame makes its own check.
  std::shared_lock lock(mu_);
  return ready_;
}

mog2::AnalyzerConfig MotionDetectionProcessor::AnalyzerConfigFor(
    const ProcessorConfig& config) const {
  // Starts from the analyser's defaults and overrides only values that are present, of the right
  // type and positive. It reads the config argument, not config_.
  mog2::AnalyzerConfig cfg;
  if (const int* history = Param<int>(config.Parameters, "history"); history && *history > 0) {
    cfg.History = *history;
  }
  if (const double* threshold = Param<double>(config.Parameters, "var_threshold");
      threshold && *threshold > 0) {
    cfg.VarThreshold = *threshold;
  }
  const int before = cfg.History;
  // The history counts analysed frames, so it is scaled to cover a similar time span at other
  // sample rates. A history of 500 stays 500 at 3 fps, becomes 333 at 2 fps and 167 at 2 fps with
  // every other frame skipped.
  cfg.History = mog2::ScaleHistoryToSampleRate(before, config.FrameRate, config.FrameSkipCount);
  if (cfg.History != before) {
    logger::Info(kMotionLogTag, "History {} scaled to {} frames for {} fps (skip {}) on stream {}",
                 before, cfg.History, config.FrameRate, config.FrameSkipCount, stream_id_);
  }
  return cfg;
}

Status MotionDetectionProcessor::Initialize(const ProcessorConfig& config) {
  std::unique_lock lock(mu_);
  if (initialized_) return errors::New("processor already initialized");
  // Stored before the mask is set up, because InitializeMaskLocked reads its parameters from
  // config_.
  BaseProcessor::ApplyConfig(config).value();
  auto analyzer = mog2::NewMotionAnalyzer(AnalyzerConfigFor(config));
  // initialized_ is still false here, so Initialize may be called again after this failure.
  if (!analyzer) return errors::Errorf("create analyzer: {}", analyzer.error());
  analyzer_ = std::move(*analyzer);
  hysteresis_ = std::make_unique<MotionHysteresis>(HysteresisConfig{});
  was_reporting_ = false;
  InitializeMaskLocked();
  initialized_ = true;
  ready_ = true;
  return OkStatus();
}

void MotionDetectionProcessor::InitializeMaskLocked() {
  auto mask = std::make_shared<MaskConfig>();
  const AnyMap& params = config_.Parameters;
  if (const auto* zones = Param<std::vector<MaskZone>>(params, "mask_zones");
      zones && !zones->empty()) {
    mask->Zones = *zones;
  }
  mask->GridWidth = PositiveInt(params, "mask_grid_width", kDefaultGrid);
  mask->GridHeight = PositiveInt(params, "mask_grid_height", kDefaultGrid);
  // The mask and its flag are set before the analyser is touched, because
  // ApplyMaskToAnalyzerLocked takes both from the fields.
  mask_config_ = mask;
  has_mask_ = !mask->Zones.empty();
  if (auto st = ApplyMaskToAnalyzerLocked(); !st) {
    // Only zones far outside any picture get here; detection then runs without exclusion.
    logger::Warning(kMotionLogTag, "Ignoring exclusion zones of stream {}: {}", stream_id_,
                    st.error());
    mask_config_ = std::make_shared<const MaskConfig>();
    has_mask_ = false;
    (void)ApplyMaskToAnalyzerLocked();
  }
  if (has_mask_) {
    logger::Info(
        kMotionLogTag, "Mask configured with {} exclusion zone(s) on {}x{} grid (stream: {})",
        mask_config_->Zones.size(), mask_config_->GridWidth, mask_config_->GridHeight, stream_id_);
  } else {
    logger::Info(kMotionLogTag, "No mask configured, detecting motion everywhere (stream: {})",
                 stream_id_);
  }
}

Status MotionDetectionProcessor::ApplyMaskToAnalyzerLocked() {
  if (!analyzer_) return OkStatus();
  // An empty matrix stands for no exclusion and clears a mask set earlier.
  if (!has_mask_) return analyzer_->SetExclusionMask(cv::Mat());
  TAMBLO_ASSIGN_OR_RETURN(cv::Mat exclusion, ExclusionFor(*mask_config_, analyzer_->Config()));
  return analyzer_->SetExclusionMask(exclusion);
}

void MotionDetectionProcessor::ProcessFrames(
    const Context& ctx, const std::shared_ptr<framecapture::FrameChannel>& frames,
    const ResultSink& sink) {
  // Only a closed queue or a receive that ends otherwise, such as by a cancelled ctx, stops the
  // loop. A frame that fails is logged and the next one is received.
  for (;;) {
    framecapture::FramePtr frame;
    const RecvStatus status = frames->Receive(&frame, ctx);
    if (status == RecvStatus::kClosed) return;
    if (status != RecvStatus::kOk) {
      logger::Info(kMotionLogTag, "Stopping motion detection for stream {}", stream_id_);
      return;
    }
    auto result = ProcessFrame(ctx, frame);
    if (!result) {
      logger::Error(kMotionLogTag, "Processing error for stream {}: {}", stream_id_,
                    result.error());
      continue;
    }
    // A skipped frame comes back as a null result and is not passed to the sink.
    if (*result) sink(std::move(*result));
  }
}

Result<ProcessingResultPtr> MotionDetectionProcessor::ProcessFrame(
    const Context& /*ctx*/, const framecapture::FramePtr& frame) {
  // Works in two locked steps: a shared lock to read the settings, then an exclusive one for the
  // analysis. Counting, checking the frame and building the result happen between and after them,
  // so other callers wait only for the analysis itself.
  const auto start = std::chrono::steady_clock::now();
  int skip = 0;
  int64_t limit_ms = 0;
  {
    std::shared_lock lock(mu_);
    if (!initialized_ || !ready_) return errors::New("processor not ready");
    skip = config_.FrameSkipCount;
    limit_ms = config_.MaxProcessingTimeMs;
  }

  // fetch_add returns the count before this frame, so the first frame is number 0 and is analysed.
  // With a skip of 2 the divisor is 3 and frames 0, 3 and 6 are analysed. Widening skip before
  // adding 1 avoids int overflow, and a skip of 0 or less analyses every frame.
  const int64_t n = frame_count_.fetch_add(1);
  if (skip > 0 && n % (static_cast<int64_t>(skip) + 1) != 0) {
    UpdateStats(WholeMillisSince(start), false, true);
    return ProcessingResultPtr();
  }

  // The frame's bytes are wrapped, not copied. A buffer shorter than Width x Height would let
  // the analyser read past it, so it is refused like an empty one.
  cv::Mat mat;
  {
    // The first factor is widened so that the product is computed in size_t, not int. A null frame
    // or a side of 0 or less gives 0, which the next check refuses.
    const size_t needed = frame && frame->Width > 0 && frame->Height > 0
                              ? static_cast<size_t>(frame->Width) * frame->Height
                              : 0;
    if (needed == 0 || frame->Pixels.size() < needed) {
      const Error cause = frame ? errors::Errorf("{}x{} frame with {} pixel bytes", frame->Width,
                                                 frame->Height, frame->Pixels.size())
                                : errors::New("no frame");
      return errors::Errorf("failed to convert frame to mat: {}",
                            errors::Errorf("failed to create Mat from frame data: {}", cause));
    }
    // The const_cast is there because cv::Mat takes a mutable pointer. The pixels belong to a
    // shared const frame, so nothing may write through mat, and the frame must outlive it.
    mat = cv::Mat(frame->Height, frame->Width, CV_8UC1, const_cast<uint8_t*>(frame->Pixels.data()));
  }

  mog2::MotionResult motion;
  bool reporting = false;
  bool changed = false;
  int64_t sample_count = 0;
  int analysis_width = 0;
  int analysis_height = 0;
  int history = 0;
  double var_threshold = 0;
  bool has_mask = false;
  {
    std::unique_lock lock(mu_);
    // The lock was released after the readiness check, so Close may have dropped the analyser in
    // the meantime.
    if (!analyzer_ || !hysteresis_) return errors::New("processor closed");
    auto analysed = analyzer_->Analyze(mat);
    if (!analysed) return errors::Errorf("motion analysis failed: {}", analysed.error());
    motion = std::move(*analysed);
    reporting = hysteresis_->Update(motion.Score);
    changed = reporting != was_reporting_;
    was_reporting_ = reporting;
    sample_count = ++sample_count_;
    // The values are copied out because cfg refers into the analyser, which a rebuild or Close may
    // destroy once the lock is gone.
    const auto& cfg = analyzer_->Config();
    analysis_width = cfg.AnalysisWidth;
    analysis_height = cfg.AnalysisHeight;
    history = cfg.History;
    var_threshold = cfg.VarThreshold;
    has_mask = has_mask_;
  }

  LogTelemetry(motion.Stats, reporting, changed, sample_count);

  const int64_t elapsed = WholeMillisSince(start);
  // Exceeding the limit only logs; the result is still delivered. A limit of 0 or less turns the
  // warning off.
  if (limit_ms > 0 && elapsed > limit_ms) {
    logger::Warning(kMotionLogTag, "Processing time exceeded limit: {}ms > {}ms", elapsed,
                    limit_ms);
  }
  UpdateStats(elapsed, reporting, false);

  auto result = std::make_shared<ProcessingResult>();
  // Boxes are given only while reporting, so the first two active frames of an episode carry a
  // score but no boxes.
  if (reporting && !motion.Boxes.empty()) {
    // Boxes arrive in analysis pixels. For a 640 wide frame analysed at 320, sx is 2, so a box
    // from 100 to 140 becomes X 200 and Width 80. The casts cut fractions off.
    const double sx = static_cast<double>(frame->Width) / analysis_width;
    const double sy = static_cast<double>(frame->Height) / analysis_height;
    for (const auto& b : motion.Boxes) {
      result->BoundingBoxes.push_back({
          .X = static_cast<int>(b.Left * sx),
          .Y = static_cast<int>(b.Top * sy),
          .Width = static_cast<int>((b.Right - b.Left) * sx),
          .Height = static_cast<int>((b.Bottom - b.Top) * sy),
          .Label = "motion",
          .Confidence = motion.Score,
      });
    }
  }
  const auto& s = motion.Stats;
  result->StreamID = stream_id_;
  result->ProcessorType = processor_type_;
  result->Frame = frame;
  result->Timestamp = frame->Timestamp;
  result->IsDetected = reporting;
  result->Confidence = motion.Score;
  result->ProcessingTimeMs = elapsed;
  result->DetectionData = AnyMap{
      {"intensity", s.Intensity},
      {"foreground", s.Foreground},
      {"accepted", s.Accepted},
      {"objects", s.Objects},
      {"rejected_small", s.RejectedSmall},
      {"rejected_sparse", s.RejectedSparse},
      {"rejected_lighting", s.RejectedLighting},
      {"global_reject", s.GlobalReject},
      {"gain_delta", s.GainDelta},
      {"structure_corr", s.StructureCorr},
      {"frame_count", frame_count_.load()},
  };
  result->Metadata = AnyMap{
      {"history", history},
      {"var_threshold", var_threshold},
      {"mask_enabled", has_mask},
  };
  return ProcessingResultPtr(std::move(result));
}

void MotionDetectionProcessor::LogTelemetry(const mog2::MotionStats& s, bool reporting,
                                            bool changed, int64_t sample_count) const {
  // A change of state is logged at info level; otherwise every tenth analysed frame, such as
  // samples 10 and 20, is logged at debug level.
  if (!changed && sample_count % 10 != 0) return;
  const logger::Level level = changed ? logger::kInfo : logger::kDebug;
  // Checked before formatting, so a disabled level costs no string building.
  if (!logger::Enabled(level)) return;
  const std::string line = fmt::format(
      "intensity={:.4f} foreground={:.4f} accepted={:.4f} objects={} rejected_small={} "
      "rejected_sparse={} rejected_lighting={} global_reject={} gain_delta={:.4f} "
      "structure_corr={:.4f} reporting={} stream={}",
      s.Intensity, s.Foreground, s.Accepted, s.Objects, s.RejectedSmall, s.RejectedSparse,
      s.RejectedLighting, s.GlobalReject, s.GainDelta, s.StructureCorr, reporting, stream_id_);
  logger::LogMsg(level, kMotionLogTag, "{}", line);
}

Status MotionDetectionProcessor::RebuildAnalyzerLocked(const mog2::AnalyzerConfig& cfg) {
  // The new analyser is built before the old one is closed, so on failure the old one keeps
  // running with its learned background. The caller must have checked that analyzer_ is not null.
  TAMBLO_ASSIGN_OR_RETURN(auto fresh, mog2::NewMotionAnalyzer(cfg));
  analyzer_->Close();
  analyzer_ = std::move(fresh);
  if (auto st = ApplyMaskToAnalyzerLocked(); !st) {
    logger::Warning(kMotionLogTag, "Failed to update mask for stream {}: {}", stream_id_,
                    st.error());
  }
  // Runs counted on the old model's scores say nothing about the new one. was_reporting_ is
  // cleared along with them, so the next frame is not logged as a change of state.
  if (hysteresis_) hysteresis_->Reset();
  was_reporting_ = false;
  return OkStatus();
}

Status MotionDetectionProcessor::ApplyConfig(const ProcessorConfig& config) {
  {
    std::unique_lock lock(mu_);
    BaseProcessor::ApplyConfig(config).value();
    if (initialized_ && analyzer_) {
      // Clamped before the comparison, so an out-of-range setting is judged by the value a rebuild
      // would use. Rebuilding discards the learned background, hence only a real difference
      // triggers it.
      const mog2::AnalyzerConfig next = AnalyzerConfigFor(config).Clamped();
      const mog2::AnalyzerConfig& current = analyzer_->Config();
      if (next.History != current.History || next.VarThreshold != current.VarThreshold) {
        // Saved for the log line, because current refers into the analyser that the rebuild
        // destroys.
        const int old_history = current.History;
        const double old_threshold = current.VarThreshold;
        if (auto st = RebuildAnalyzerLocked(next); !st) {
          return errors::Errorf("rebuild analyzer for stream {}: {}", stream_id_, st.error());
        }
        logger::Info(kMotionLogTag,
                     "Rebuilt background model for stream {} (history {} -> {}, var_threshold "
                     "{:.1f} -> {:.1f})",
                     stream_id_, old_history, next.History, old_threshold, next.VarThreshold);
      }
    }
  }

  // This runs after the block above has released mu_, because UpdateMask locks it itself and would
  // deadlock otherwise. Without a "mask_zones" list the current mask stays, even if grid sizes are
  // given; an empty list clears it.
  if (const auto* zones = Param<std::vector<MaskZone>>(config.Parameters, "mask_zones")) {
    auto mask = std::make_shared<MaskConfig>();
    mask->Zones = *zones;
    mask->GridWidth = PositiveInt(config.Parameters, "mask_grid_width", kDefaultGrid);
    mask->GridHeight = PositiveInt(config.Parameters, "mask_grid_height", kDefaultGrid);
    // Taken now because mask is moved away in the next statement.
    const size_t count = mask->Zones.size();
    if (auto st = UpdateMask(std::move(mask)); !st) {
      logger::Warning(kMotionLogTag, "Failed to update mask for stream {}: {}", stream_id_,
                      st.error());
    } else {
      logger::Info(kMotionLogTag, "Updated mask for stream {}: {} zones", stream_id_, count);
    }
  }
  logger::Info(kMotionLogTag, "Updated config for stream {}", stream_id_);
  return OkStatus();
}

Status MotionDetectionProcessor::Reset() {
  std::unique_lock lock(mu_);
  if (!initialized_) return errors::New("processor not initialized");
  // The analyser goes first: if it fails, the hysteresis, counts and statistics keep their values.
  if (analyzer_) TAMBLO_RETURN_IF_ERROR(analyzer_->Reset());
  if (hysteresis_) hysteresis_->Reset();
  was_reporting_ = false;
  frame_count_.store(0);
  sample_count_ = 0;
  ResetStats();
  return OkStatus();
}

Status MotionDetectionProcessor::Close() {
  std::unique_lock lock(mu_);
  // Makes a second Close, or one before Initialize, a harmless no-op; the destructor relies on
  // this.
  if (!initialized_) return OkStatus();
  if (analyzer_) analyzer_->Close();
  // The hysteresis and mask_config_ stay behind, so GetMaskConfig still returns the last mask
  // until Initialize replaces both.
  analyzer_.reset();
  initialized_ = false;
  ready_ = false;
  has_mask_ = false;
  return OkStatus();
}

Status MotionDetectionProcessor::UpdateMask(std::shared_ptr<const MaskConfig> mask) {
  std::unique_lock lock(mu_);
  if (!initialized_) return errors::New("processor not initialized");
  if (!mask) mask = std::make_shared<const MaskConfig>();
  // A mask that cannot be drawn is refused before it replaces the current one.
  cv::Mat exclusion;
  // Without zones, exclusion stays empty and later clears the analyser's mask; the grid sizes are
  // then not looked at.
  if (analyzer_ && !mask->Zones.empty()) {
    TAMBLO_ASSIGN_OR_RETURN(exclusion, ExclusionFor(*mask, analyzer_->Config()));
  }
  mask_config_ = std::move(mask);
  has_mask_ = !mask_config_->Zones.empty();
  if (analyzer_) TAMBLO_RETURN_IF_ERROR(analyzer_->SetExclusionMask(exclusion));
  logger::Debug(kMotionLogTag, "Mask updated with {} exclusion zone(s) (stream: {})",
                mask_config_->Zones.size(), stream_id_);
  return OkStatus();
}

std::shared_ptr<const MaskConfig> MotionDetectionProcessor::GetMaskConfig() const {
  std::shared_lock lock(mu_);
  // A mask is replaced as a whole, not edited in place, so a caller may keep reading the returned
  // one without the lock after a later update.
  return mask_config_;
}

}  // namespace tamblo::frameprocessing
