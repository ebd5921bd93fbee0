/*
 * Scores motion by comparing each frame with a learned background and filtering the pixels that
 * differ. Analyze drives the work on member buffers: CompensateGain shifts the frame in place, the
 * model yields a mask, CleanMask tidies it, and FilterBlobs labels it and asks IsLightingBlob
 * about blobs that pass the area and fill limits. The background is taken before the model learns
 * the frame, so the tests see the scene as it was. The working frame then becomes prev_frame_,
 * which the next lighting test reads, so frames must arrive in order. ExclusionMaskFromZones
 * stands apart and draws a matrix that SetExclusionMask accepts.
 */
#include "hub/mog2/motion_analyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "hub/mog2/motion_math.h"

namespace tamblo::mog2 {

namespace {

// The constant stands first in std::max, so a NaN compares false and comes out as 0.
double Unit(double v) { return std::min(1.0, std::max(0.0, v)); }

// An odd side gives the square element a centre pixel, so morphology does not shift the mask. 4
// becomes 5 and 0 becomes 1, which leaves a mask unchanged.
int OddKernel(int size) {
  if (size < 1) size = 1;
  if (size % 2 == 0) ++size;
  return size;
}

Error OpenCvError(const cv::Exception& e) { return errors::New(e.what()); }

// Horizontal and vertical Sobel derivatives (order 1, 3 x 3, 32-bit float) and their magnitude,
// worked out in the given matrices (reused between calls, so that a frame of the same size
// allocates nothing). The span points into magnitude.
Result<std::span<const float>> GradientMagnitude(std::span<const uint8_t> image, int width,
                                                 int height, cv::Mat& gx, cv::Mat& gy,
                                                 cv::Mat& magnitude) {
  try {
    // Wraps the caller's bytes without a copy. cv::Mat takes only a non-const pointer, hence the
    // cast; Sobel just reads src.
    const cv::Mat src(height, width, CV_8UC1, const_cast<uint8_t*>(image.data()));
    cv::Sobel(src, gx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_DEFAULT);
    cv::Sobel(src, gy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_DEFAULT);
    cv::magnitude(gx, gy, magnitude);
    // The returned span needs one unbroken run of floats, and a clone is continuous.
    if (!magnitude.isContinuous()) magnitude = magnitude.clone();
    // Valid only until magnitude is written or reallocated, so two results used together need two
    // magnitude matrices; gx and gy may be shared.
    return std::span<const float>(magnitude.ptr<float>(), magnitude.total());
  } catch (const cv::Exception& e) {
    return OpenCvError(e);
  }
}

}  // namespace

// A size below 1 falls back to the default, not to 1, so the analysis area used as a divisor is
// never 0. VarThreshold, SuppressLearningRate, LightingBlobUniformOffsetStdDev and FlatStdDevFloor
// pass through as given.
AnalyzerConfig AnalyzerConfig::Clamped() const {
  AnalyzerConfig c = *this;
  if (c.AnalysisWidth < 1) c.AnalysisWidth = 320;
  if (c.AnalysisHeight < 1) c.AnalysisHeight = 180;
  if (c.GainCompensationMaxDelta < 0) c.GainCompensationMaxDelta = 0;
  if (c.History < 1) c.History = 1;
  c.MaskCleanupKernelSize = OddKernel(c.MaskCleanupKernelSize);
  c.MaskMergeKernelSize = OddKernel(c.MaskMergeKernelSize);
  c.GlobalLightChangedRatio = Unit(c.GlobalLightChangedRatio);
  if (c.StructureSearchRadius < 0) c.StructureSearchRadius = 0;
  c.MaximumForegroundAreaRatio = Unit(c.MaximumForegroundAreaRatio);
  c.MinimumObjectAreaRatio = Unit(c.MinimumObjectAreaRatio);
  c.MinimumObjectFillRatio = Unit(c.MinimumObjectFillRatio);
  if (c.CropPadding < 0) c.CropPadding = 0;
  if (c.CropMinDimension < 1) c.CropMinDimension = 1;
  if (c.BlobMotionPixelDelta < 0) c.BlobMotionPixelDelta = 0;
  c.BlobMotionPixelFraction = Unit(c.BlobMotionPixelFraction);
  c.LightingBlobStructureCorrelation = Unit(c.LightingBlobStructureCorrelation);
  return c;
}

int ScaleHistoryToSampleRate(int history, double frame_rate, int skip) {
  if (history < 1 || frame_rate < 1) return history;
  // A negative skip counts as 0. Skip 1 analyses every second frame and so halves the rate.
  const double sample_rate = frame_rate / (std::max(skip, 0) + 1.0);
  // 500 samples at 2 frames a second give 500 x 2 / 3 = 333; with skip 1 the rate is 1 and the
  // result 167.
  const double scaled = std::round(history * sample_rate / 3.0);
  // The limits are applied while the value is still a double, so a huge product cannot overflow
  // the cast to int.
  return static_cast<int>(std::min(5000.0, std::max(50.0, scaled)));
}

Result<std::unique_ptr<MotionAnalyzer>> NewMotionAnalyzer(const AnalyzerConfig& config) {
  const AnalyzerConfig cfg = config.Clamped();
  try {
    // The constructor is private and only this friend may call it, so std::make_unique would not
    // compile here.
    return std::unique_ptr<MotionAnalyzer>(new MotionAnalyzer(cfg));
  } catch (const cv::Exception& e) {
    return errors::Errorf("create subtractor: {}", OpenCvError(e));
  }
}

// Expects a clamped config: the kernel sides are used as they come.
MotionAnalyzer::MotionAnalyzer(const AnalyzerConfig& cfg)
    : cfg_(cfg), model_(std::in_place, cfg.History, cfg.VarThreshold) {
  cleanup_kernel_ = cv::getStructuringElement(
      cv::MORPH_RECT, cv::Size(cfg_.MaskCleanupKernelSize, cfg_.MaskCleanupKernelSize));
  merge_kernel_ = cv::getStructuringElement(
      cv::MORPH_RECT, cv::Size(cfg_.MaskMergeKernelSize, cfg_.MaskMergeKernelSize));
}

Result<MotionResult> MotionAnalyzer::Analyze(const cv::Mat& frame) {
  const int width = cfg_.AnalysisWidth;
  const int height = cfg_.AnalysisHeight;
  const size_t area = static_cast<size_t>(width) * static_cast<size_t>(height);

  // 1-2. Resize into the working frame: the resize writes into it in place (a frame of the
  // analysis size is copied once). A frame of another type makes the resize allocate a matrix of
  // that type instead, which is refused.
  std::vector<uint8_t>& working = working_;
  // Must come before the matrix below wraps data(), because growing the vector can move its
  // storage. The swap at the end of the previous call may also have left an empty vector here.
  working.resize(area);
  {
    cv::Mat resized(height, width, CV_8UC1, working.data());
    try {
      cv::resize(frame, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    } catch (const cv::Exception& e) {
      return errors::Errorf("resize: {}", OpenCvError(e));
    }
    if (resized.data != working.data() || resized.type() != CV_8UC1 || resized.cols != width ||
        resized.rows != height) {
      return errors::Errorf(
          "frame data: {}",
          errors::Errorf("want an 8-bit single-channel frame, got type {} with {} channel(s)",
                         frame.depth(), frame.channels()));
    }
  }
  // From here on the working frame becomes the previous frame on every way out.
  struct KeepAsPrevious {
    std::vector<uint8_t>& working;
    std::vector<uint8_t>& prev;
    // Swapping trades the two buffers without copying pixels. It runs when Analyze returns, so
    // FilterBlobs still sees the older frame. The stored frame has had gain compensation applied,
    // so the next comparison is between compensated frames. A failed resize returns before this
    // guard exists and keeps the old previous frame.
    ~KeepAsPrevious() { prev.swap(working); }
  } keep{working, prev_frame_};

  MotionResult result;
  MotionStats& stats = result.Stats;

  // 3. Background image.
  std::vector<uint8_t>& background = background_;
  background.resize(area);
  bool background_ok = false;
  // False on the first frame and after a Reset. Gain compensation, the global test and the
  // lighting test are then all skipped.
  if (model_ && model_->HasBackground() && model_->Background().size() == area) {
    // Has to happen before Apply, which would already blend this frame into the background it is
    // compared with.
    model_->TakeBackground(background);
    background_ok = true;
  }

  // 4. Gain compensation.
  if (cfg_.GainCompensationEnabled && background_ok) {
    // Changes the working frame itself, so the model, both light tests and the next frame's motion
    // test all see the shifted pixels.
    stats.GainDelta = CompensateGain(working, background);
  }

  // 5. Subtraction.
  std::vector<uint8_t>& foreground = foreground_;
  foreground.resize(area);
  // After Close the call gets as far as this and fails here.
  if (!model_) return errors::Errorf("mog2 apply: {}", errors::New("mog2: closed"));
  if (auto st = model_->Apply(working, width, height, -1, foreground); !st) {
    return errors::Errorf("mog2 apply: {}", st.error());
  }

  // 6. Clean-up.
  std::vector<uint8_t>& mask = mask_;
  if (auto st = CleanMask(foreground, mask); !st) {
    return errors::Errorf("mask cleanup: {}", st.error());
  }

  // 7. Exclusion.
  if (exclusion_) {
    // Indexing by i relies on the mask having exactly area bytes; SetExclusionMask resizes to the
    // same fixed configuration. Excluding after the clean-up keeps the closing from growing
    // foreground back into a zone. The model still learns the excluded pixels.
    const auto& ex = *exclusion_;
    for (size_t i = 0; i < area; ++i) {
      if (ex[i] == 0) mask[i] = 0;
    }
  }

  // 8. Foreground share.
  size_t count = 0;
  try {
    count = static_cast<size_t>(cv::countNonZero(cv::Mat(height, width, CV_8UC1, mask.data())));
  } catch (const cv::Exception& e) {
    return errors::Errorf("mask cleanup: {}", OpenCvError(e));
  }
  // The divisor is the whole image, excluded pixels too, so a zone over half of it caps this share
  // at 0.5.
  stats.Foreground = static_cast<double>(count) / static_cast<double>(area);

  // 9. Global light change.
  if (cfg_.GlobalLightChangedRatio > 0 && stats.Foreground > cfg_.GlobalLightChangedRatio &&
      background_ok) {
    // When only the light changed, the edges under the mask still match those of the background
    // and the correlation is high. A low value lets the frame go on to the blob filter.
    stats.StructureCorr = StructureCorrelation(working, background, mask);
    if (stats.StructureCorr >= cfg_.LightingBlobStructureCorrelation) {
      (void)model_->Apply(working, width, height, cfg_.SuppressLearningRate, foreground);
      // The second Apply above feeds the same frame at SuppressLearningRate, so the model catches
      // up with the new light. Its mask overwrites foreground, which nothing reads any more, and
      // Score and Boxes stay empty.
      stats.GlobalReject = true;
      return result;
    }
  }

  // 10. Nothing, or too much.
  if (count == 0 || stats.Foreground > cfg_.MaximumForegroundAreaRatio) return result;

  // 11-12. Blobs.
  auto accepted = FilterBlobs(working, background, background_ok, mask, result);
  if (!accepted) return errors::Errorf("blob filtering: {}", accepted.error());
  // Sums blob pixels, not box areas. A pixel belongs to one blob, so the score cannot exceed 1; a
  // single blob of 200 pixels gives 200 / 57600, about 0.0035.
  result.Score = *accepted / static_cast<double>(area);
  stats.Intensity = result.Score;
  stats.Accepted = result.Score;
  stats.Objects = static_cast<int>(result.Boxes.size());
  return result;
}

// The median is of background minus frame, so an object covering less than half the image hardly
// affects it. A scene 60 levels brighter gives -60, limited to -40, and the frame stays 20 levels
// too bright.
double MotionAnalyzer::CompensateGain(std::span<uint8_t> frame,
                                      std::span<const uint8_t> background) const {
  const double median = MedianDifference(frame, background);
  const double bound = cfg_.GainCompensationMaxDelta;
  const double delta = std::max(-bound, std::min(bound, median));
  // A smaller shift would round to 0, so the pass over the pixels is saved. The returned delta is
  // the unrounded one either way.
  if (std::abs(delta) >= 0.5) {
    AddSaturated(frame, static_cast<int>(std::round(delta)));
  }
  return delta;
}

Status MotionAnalyzer::CleanMask(const std::vector<uint8_t>& fg, std::vector<uint8_t>& out) {
  const int width = cfg_.AnalysisWidth;
  const int height = cfg_.AnalysisHeight;
  // Clears what the last frame left; only the box is written below.
  out.assign(fg.size(), 0);
  // The bounding box of the foreground. The model's mask holds only 0 and 255, so it is already
  // binary. Opening keeps nothing outside the foreground and closing adds at most half its
  // element around that, so both run on the box grown by their reach (and by one more half
  // element, so that the closing's erosion never meets the cut edge at a pixel that is not
  // background anyway); every pixel outside stays 0, as on the whole image.
  try {
    const cv::Mat src(height, width, CV_8UC1, const_cast<uint8_t*>(fg.data()));
    const cv::Rect found = cv::boundingRect(src);
    if (found.empty()) return OkStatus();  // opening and closing keep an empty mask empty
    // With the default sides 3 and 5 this is 1 + 2 x 2 + 1 = 6 pixels.
    const int margin = cfg_.MaskCleanupKernelSize / 2 + 2 * (cfg_.MaskMergeKernelSize / 2) + 1;
    const cv::Rect box(
        cv::Point(std::max(0, found.x - margin), std::max(0, found.y - margin)),
        cv::Point(std::min(width, found.br().x + margin), std::min(height, found.br().y + margin)));
    cv::Mat dst(height, width, CV_8UC1, out.data());
    // Opening goes first: it removes specks the element does not fit into, before the closing
    // could join them to a neighbour.
    cv::morphologyEx(src(box), opened_, cv::MORPH_OPEN, cleanup_kernel_);
    cv::morphologyEx(opened_, closed_, cv::MORPH_CLOSE, merge_kernel_);
    // dst(box) already has the right size and type, so copyTo writes straight into out.
    closed_.copyTo(dst(box));
    return OkStatus();
  } catch (const cv::Exception& e) {
    return OpenCvError(e);
  }
}

double MotionAnalyzer::StructureCorrelation(std::span<const uint8_t> frame,
                                            std::span<const uint8_t> background,
                                            std::span<const uint8_t> mask) const {
  auto a = GradientMagnitude(frame, cfg_.AnalysisWidth, cfg_.AnalysisHeight, gradient_x_,
                             gradient_y_, frame_gradient_);
  // A failed gradient counts as no correlation, so with a threshold above 0 the frame is not taken
  // for a light change.
  if (!a) return 0;
  // The derivatives are scratch and reused, but the magnitude needs its own matrix: the span in a
  // still points into frame_gradient_.
  auto b = GradientMagnitude(background, cfg_.AnalysisWidth, cfg_.AnalysisHeight, gradient_x_,
                             gradient_y_, background_gradient_);
  if (!b) return 0;
  // Trying shifts up to StructureSearchRadius keeps a slight displacement of the picture from
  // spoiling the match.
  return ShiftedMaskedPearsonBest(*a, *b, mask, cfg_.FlatStdDevFloor, cfg_.AnalysisWidth,
                                  cfg_.AnalysisHeight, cfg_.StructureSearchRadius);
}

// Returns the pixel total of the accepted blobs and adds boxes and reject counts to result. The
// tests run from cheapest to dearest, and a rejected blob is counted under the first one it fails.
Result<double> MotionAnalyzer::FilterBlobs(std::span<const uint8_t> frame,
                                           std::span<const uint8_t> background, bool background_ok,
                                           std::span<const uint8_t> mask, MotionResult& result) {
  const int width = cfg_.AnalysisWidth;
  const int height = cfg_.AnalysisHeight;
  const double area = static_cast<double>(width) * height;
  // By default 57600 x 0.0006 = 34.56, rounded up to 35 pixels. The floor of 1 covers a ratio of
  // 0.
  const int min_area = std::max(1, static_cast<int>(std::ceil(area * cfg_.MinimumObjectAreaRatio)));

  // Labelling runs on the box around the mask, its corner on even coordinates: the labeller
  // scans 2 x 2 blocks, so the blocks (and with them the order in which blobs get their
  // numbers) are those of the whole image, which holds nothing outside the box.
  cv::Mat& stats = blob_stats_;
  int n = 0;
  cv::Rect box;
  try {
    const cv::Mat src(height, width, CV_8UC1, const_cast<uint8_t*>(mask.data()));
    const cv::Rect found = cv::boundingRect(src);
    // Clearing the lowest bit turns 41 into 40 and leaves 40 alone; the far corner stays. Analyze
    // has already returned for an empty mask, so the box holds pixels.
    box = cv::Rect(cv::Point(found.x & ~1, found.y & ~1), found.br());
    n = cv::connectedComponentsWithStats(src(box), labels_, stats, centroids_, 8, CV_32S,
                                         cv::CCL_GRANA);
  } catch (const cv::Exception& e) {
    return OpenCvError(e);
  }
  cv::Mat* label_map = &label_map_;
  try {
    label_map_.create(height, width, CV_16U);
    // The conversion below fills only the box, so labels of the previous frame would survive
    // outside it.
    label_map_.setTo(0);
    labels_.convertTo(label_map_(box), CV_16U);
  } catch (const cv::Exception&) {
    // Without the map IsLightingBlob returns false, so blobs are still scored, just without the
    // lighting test.
    label_map = nullptr;
  }

  double accepted = 0;
  // Label 0 is the background and n includes it.
  for (int label = 1; label < n; ++label) {
    const int blob_area = stats.at<int>(label, cv::CC_STAT_AREA);
    // The statistics are relative to the box, so its corner is added to get back to image
    // coordinates.
    const int left = stats.at<int>(label, cv::CC_STAT_LEFT) + box.x;
    const int top = stats.at<int>(label, cv::CC_STAT_TOP) + box.y;
    const int w = stats.at<int>(label, cv::CC_STAT_WIDTH);
    const int h = stats.at<int>(label, cv::CC_STAT_HEIGHT);
    if (blob_area < min_area) {
      ++result.Stats.RejectedSmall;
      continue;
    }
    // A blob exactly at the limit passes. A 40-pixel diagonal in a 40 x 40 box fills 0.025 and
    // fails the default 0.08.
    if (w < 1 || h < 1 ||
        static_cast<double>(blob_area) / (static_cast<double>(w) * h) <
            cfg_.MinimumObjectFillRatio) {
      ++result.Stats.RejectedSparse;
      continue;
    }
    const Box rect{left, top, left + w, top + h};
    if (IsLightingBlob(frame, background, background_ok, label, label_map, rect)) {
      ++result.Stats.RejectedLighting;
      continue;
    }
    result.Boxes.push_back(rect);
    accepted += blob_area;
  }
  return accepted;
}

// Decides in stages, and false always means the blob counts as motion. Changed pixels since the
// previous frame settle it first; only a blob that stands still can be called lighting, through a
// uniform offset or matching edges.
bool MotionAnalyzer::IsLightingBlob(std::span<const uint8_t> frame,
                                    std::span<const uint8_t> background, bool background_ok,
                                    int label, const cv::Mat* label_map, const Box& rect) const {
  if (!cfg_.LightingBlobRejectionEnabled || !background_ok || label_map == nullptr) return false;
  const int width = cfg_.AnalysisWidth;
  const int height = cfg_.AnalysisHeight;

  // Crop: the box grown by the padding, cut at the image.
  const int x0 = std::max(0, rect.Left - cfg_.CropPadding);
  const int y0 = std::max(0, rect.Top - cfg_.CropPadding);
  const int x1 = std::min(width, rect.Right + cfg_.CropPadding);
  const int y1 = std::min(height, rect.Bottom + cfg_.CropPadding);
  const int cw = x1 - x0;
  const int ch = y1 - y0;
  // A crop this small has too few pixels to judge, so the blob is kept.
  if (cw < cfg_.CropMinDimension || ch < cfg_.CropMinDimension) return false;

  // Blob pixels of the crop.
  const auto want = cv::saturate_cast<uint16_t>(label);
  std::vector<size_t> blob;  // indices into the analysis image
  for (int y = y0; y < y1; ++y) {
    const auto* row = label_map->ptr<uint16_t>(y);
    for (int x = x0; x < x1; ++x) {
      if (row[x] == want) blob.push_back(static_cast<size_t>(y) * width + x);
    }
  }
  if (blob.empty()) return false;

  // Real motion against the previous frame.
  if (!prev_frame_.empty() && prev_frame_.size() == frame.size()) {
    int64_t moving = 0;
    for (size_t i : blob) {
      if (std::abs(static_cast<int>(frame[i]) - prev_frame_[i]) > cfg_.BlobMotionPixelDelta) {
        ++moving;
      }
    }
    // 900 pixels at 0.05 need 45 moving ones, and 35 pixels need 1.75, cut to 1. Without the
    // minimum of 1, a fraction of 0 would make a still blob count as moving.
    const auto needed = std::max<int64_t>(
        1, static_cast<int64_t>(static_cast<double>(blob.size()) * cfg_.BlobMotionPixelFraction));
    if (moving >= needed) return false;
  }

  // Uniform brightness offset.
  std::vector<int16_t> diff(blob.size());
  for (size_t k = 0; k < blob.size(); ++k) {
    // Differences lie between -255 and 255, which needs a signed type wider than a byte.
    diff[k] = static_cast<int16_t>(static_cast<int>(frame[blob[k]]) - background[blob[k]]);
  }
  const std::vector<uint8_t> all(blob.size(), 1);
  const MeanStdDev offset = MaskedMeanStdDev(diff, all);
  // Light shifts the pixels by much the same amount, so the spread of the differences is small
  // even when the mean is large. An object that hides a texture leaves the texture's own spread in
  // them.
  if (offset.n >= 1 && offset.stddev <= cfg_.LightingBlobUniformOffsetStdDev) return true;

  // Structure kept from the background.
  const auto frame_crop = CropBytes(frame, width, x0, y0, cw, ch);
  const auto background_crop = CropBytes(background, width, x0, y0, cw, ch);
  // Crops differ in size from blob to blob, so the member matrices would be reallocated here and
  // again for the next whole frame.
  cv::Mat gx, gy, frame_gradient, background_gradient;
  auto a = GradientMagnitude(frame_crop, cw, ch, gx, gy, frame_gradient);
  if (!a) return false;
  auto b = GradientMagnitude(background_crop, cw, ch, gx, gy, background_gradient);
  if (!b) return false;
  // PearsonF32 returns 1 for two flat fields, which would pass as kept structure. A crop without
  // edges proves nothing, so its blob stays.
  if (StdDevF32(*a) < cfg_.FlatStdDevFloor || StdDevF32(*b) < cfg_.FlatStdDevFloor) return false;
  return PearsonF32(*a, *b, cfg_.FlatStdDevFloor) >= cfg_.LightingBlobStructureCorrelation;
}

// Keeps its own resized copy, so the caller's matrix is not needed afterwards.
Status MotionAnalyzer::SetExclusionMask(const cv::Mat& mask) {
  if (mask.empty()) {
    exclusion_.reset();
    return OkStatus();
  }
  if (mask.type() != CV_8UC1) {
    exclusion_.reset();
    return errors::Errorf(
        "exclusion mask: want an 8-bit single-channel matrix, got type {} with {} channel(s)",
        mask.depth(), mask.channels());
  }
  try {
    cv::Mat resized;
    // Nearest neighbour copies values instead of blending them. Blending would turn zeros at a
    // zone's edge into small non-zero values, which count as included.
    cv::resize(mask, resized, cv::Size(cfg_.AnalysisWidth, cfg_.AnalysisHeight), 0, 0,
               cv::INTER_NEAREST);
    if (!resized.isContinuous()) resized = resized.clone();
    exclusion_.emplace(resized.data, resized.data + resized.total());
  } catch (const cv::Exception& e) {
    exclusion_.reset();
    return errors::Errorf("exclusion mask: {}", OpenCvError(e));
  }
  return OkStatus();
}

Status MotionAnalyzer::Reset() {
  model_.emplace(cfg_.History, cfg_.VarThreshold);
  // An empty previous frame switches off the motion comparison. The other buffers may keep old
  // data, since Analyze rewrites them before reading.
  prev_frame_.clear();
  return OkStatus();
}

// May run twice, as the destructor calls it again after an explicit call.
void MotionAnalyzer::Close() {
  model_.reset();
  if (!cleanup_kernel_.empty()) cleanup_kernel_.release();
  if (!merge_kernel_.empty()) merge_kernel_.release();
}

Result<cv::Mat> ExclusionMaskFromZones(std::span<const ExclusionZone> zones, int grid_width,
                                       int grid_height, int width, int height) {
  if (grid_width < 1 || grid_height < 1) {
    return errors::Errorf("exclusion grid {}x{} out of range", grid_width, grid_height);
  }
  if (width < 1 || height < 1) {
    return errors::Errorf("exclusion mask size {}x{} out of range", width, height);
  }
  // Cells keep their fraction: 180 pixels over 16 rows make 11.25 each. Only the finished corners
  // are truncated, so the error does not add up across the grid.
  const double cell_w = static_cast<double>(width) / grid_width;
  const double cell_h = static_cast<double>(height) / grid_height;
  constexpr double kMin = std::numeric_limits<int>::min();
  constexpr double kMax = std::numeric_limits<int>::max();
  // Checked as doubles, because casting a value outside int's range is undefined behaviour.
  const auto fits = [&](double v) { return v >= kMin && v <= kMax; };

  // Check every zone before drawing, so a refused list leaves nothing half-drawn.
  struct Corners {
    int x0, y0, x1, y1;
  };
  std::vector<Corners> corners;
  corners.reserve(zones.size());
  for (size_t i = 0; i < zones.size(); ++i) {
    const auto& z = zones[i];
    const double fx0 = std::trunc(static_cast<double>(z.X) * cell_w);
    const double fy0 = std::trunc(static_cast<double>(z.Y) * cell_h);
    // The sum is formed in double, since X + Width could overflow an int.
    const double fx1 = std::trunc((static_cast<double>(z.X) + z.Width) * cell_w);
    const double fy1 = std::trunc((static_cast<double>(z.Y) + z.Height) * cell_h);
    if (!fits(fx0) || !fits(fy0) || !fits(fx1) || !fits(fy1)) {
      return errors::Errorf("exclusion zone {} (x {}, y {}, width {}, height {}) out of range", i,
                            z.X, z.Y, z.Width, z.Height);
    }
    int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
    int x1 = static_cast<int>(fx1), y1 = static_cast<int>(fy1);
    // A negative width or height puts the corners in reverse order, and the zone then extends left
    // or up from its origin.
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    // The limit is width, not width - 1; the one column beyond the image is clipped when drawing.
    x1 = std::min(x1, width);
    y1 = std::min(y1, height);
    if (x0 >= x1 || y0 >= y1) continue;  // nothing of it inside the image
    corners.push_back({x0, y0, x1, y1});
  }
  try {
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(255));
    for (const auto& c : corners) {
      // Overlapping zones need no special care. A grey pixel from the anti-aliasing would still
      // count as motion, because Analyze excludes only exact zeros.
      cv::rectangle(mask, cv::Point(c.x0, c.y0), cv::Point(c.x1, c.y1), cv::Scalar(0), cv::FILLED,
                    cv::LINE_AA);
    }
    return mask;
  } catch (const cv::Exception& e) {
    return errors::Errorf("exclusion mask: {}", OpenCvError(e));
  }
}

}  // namespace tamblo::mog2
