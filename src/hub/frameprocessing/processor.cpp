/*
 * Makes frame processors, keeps a stream's processors in a group with at most one per type, and
 * runs the loop that turns frames into results. A group asks its factory for a processor, which
 * comes back initialised. StartProcessing then drives ProcessFrames, which calls ProcessFrame for
 * each received frame and passes results on until the frame channel stops delivering. The group,
 * the factory and the statistics each have their own lock.
 */
#include "hub/frameprocessing/processor.h"

#include <algorithm>
#include <chrono>

#include "hub/frameprocessing/motion_detection_processor.h"

namespace tamblo::frameprocessing {
namespace {

// The message names the type and the stream, while the attached cause lets callers recognise the
// case with errors::Is instead of comparing text.
Error ProcessorDoesNotExist(FrameProcessorType type, const std::string& stream_id) {
  return errors::WithCause(
      fmt::format("processor type {} does not exist for stream {}", String(type), stream_id),
      ErrProcessorDoesNotExist);
}

}  // namespace

std::string String(FrameProcessorType type) {
  switch (type) {
    case FrameProcessorType::kMotionDetection:
      return "motion_detection";
    case FrameProcessorType::kFaceDetection:
      return "face_detection";
  }
  return "unknown";
}

bool IsValid(FrameProcessorType type) {
  // Works on the raw number, so it also suits a value cast from an integer. A type with any other
  // number is refused until it is added here.
  const int v = static_cast<int>(type);
  return v == 0 || v == 1;
}

// --- BaseProcessor ---

Status BaseProcessor::ApplyConfig(const ProcessorConfig& config) {
  config_ = config;
  return OkStatus();
}

AnyMap BaseProcessor::GetStats() const {
  std::lock_guard lock(stats_mu_);
  return AnyMap{
      {"frames_processed", stats_.FramesProcessed},
      {"detections_count", stats_.DetectionsCount},
      {"average_processing_time_ms", stats_.AverageProcessingTimeMs},
      {"last_processing_time_ms", stats_.LastProcessingTimeMs},
      {"error_count", stats_.ErrorCount},
      {"frames_skipped", stats_.FramesSkipped},
      {"last_frame_timestamp", stats_.LastFrameTimestamp},
      {"processor_type", processor_type_},
      {"stream_id", stream_id_},
  };
}

void BaseProcessor::UpdateStats(int64_t elapsed_ms, bool detected, bool skipped) {
  const int64_t now_ms = text::UnixMillis(std::chrono::system_clock::now());
  std::lock_guard lock(stats_mu_);
  ++stats_.FramesProcessed;
  stats_.LastProcessingTimeMs = elapsed_ms;
  stats_.LastFrameTimestamp = now_ms;
  if (detected) ++stats_.DetectionsCount;
  if (skipped) ++stats_.FramesSkipped;
  const double elapsed = static_cast<double>(elapsed_ms);
  // A moving average in which each new frame weighs a tenth: after 10 ms, a 20 ms frame gives 0.1
  // * 20 + 0.9 * 10 = 11. The first frame sets it directly, so it does not climb slowly from zero.
  stats_.AverageProcessingTimeMs =
      stats_.FramesProcessed == 1 ? elapsed : 0.1 * elapsed + 0.9 * stats_.AverageProcessingTimeMs;
}

void BaseProcessor::ResetStats() {
  std::lock_guard lock(stats_mu_);
  stats_ = ProcessorStats{};
}

// --- DefaultProcessorFactory ---

Result<std::shared_ptr<FrameProcessor>> DefaultProcessorFactory::CreateProcessor(
    FrameProcessorType type, const std::string& stream_id, const ProcessorConfig& config) {
  std::shared_lock lock(mu_);
  switch (type) {
    case FrameProcessorType::kMotionDetection: {
      auto processor = std::make_shared<MotionDetectionProcessor>(stream_id);
      // A processor that fails to initialise is dropped here, so callers get a ready one or an
      // error.
      if (auto st = processor->Initialize(config); !st) {
        return errors::Errorf("failed to initialize motion detection processor: {}", st.error());
      }
      return std::shared_ptr<FrameProcessor>(std::move(processor));
    }
    case FrameProcessorType::kFaceDetection:
      return errors::New("face detection processor not implemented yet");
  }
  // Reached only by a value outside the enum, which String names "unknown".
  return errors::Errorf("invalid processor type: {}", String(type));
}

std::vector<FrameProcessorType> DefaultProcessorFactory::GetSupportedTypes() const {
  std::shared_lock lock(mu_);
  return supported_types_;
}

bool DefaultProcessorFactory::IsSupported(FrameProcessorType type) const {
  std::shared_lock lock(mu_);
  return std::find(supported_types_.begin(), supported_types_.end(), type) !=
         supported_types_.end();
}

void DefaultProcessorFactory::AddSupportedType(FrameProcessorType type) {
  std::unique_lock lock(mu_);
  // Search and insertion share one exclusive lock, so two threads cannot both add the same type.
  if (std::find(supported_types_.begin(), supported_types_.end(), type) == supported_types_.end()) {
    supported_types_.push_back(type);
  }
}

void DefaultProcessorFactory::RemoveSupportedType(FrameProcessorType type) {
  std::unique_lock lock(mu_);
  auto it = std::find(supported_types_.begin(), supported_types_.end(), type);
  if (it != supported_types_.end()) supported_types_.erase(it);
}

// --- FrameProcessorGroup ---

Status FrameProcessorGroup::AddProcessor(FrameProcessorType type, const ProcessorConfig& config) {
  // Held while the factory works, so two simultaneous adds of one type cannot both pass the check.
  // The factory must not call back into this group, as that would deadlock.
  std::unique_lock lock(mu_);
  if (processors_.contains(type)) {
    return errors::Errorf("processor type {} already exists for stream {}", String(type),
                          stream_id_);
  }
  auto processor = processor_factory_->CreateProcessor(type, stream_id_, config);
  if (!processor) return errors::Errorf("failed to create processor: {}", processor.error());
  processors_[type] = std::move(*processor);
  return OkStatus();
}

Status FrameProcessorGroup::RemoveProcessor(FrameProcessorType type) {
  std::unique_lock lock(mu_);
  auto it = processors_.find(type);
  if (it == processors_.end()) {
    return ProcessorDoesNotExist(type, stream_id_);
  }
  // If closing fails, the processor stays in the group and can be removed again later.
  if (auto st = it->second->Close(); !st) {
    return errors::Errorf("failed to close processor: {}", st.error());
  }
  processors_.erase(it);
  return OkStatus();
}

// Unlike RemoveProcessor, this does not close the processor: it passes to the caller, who has to
// close it and can do so without the group's lock.
Result<std::shared_ptr<FrameProcessor>> FrameProcessorGroup::DetachProcessor(
    FrameProcessorType type) {
  std::unique_lock lock(mu_);
  auto it = processors_.find(type);
  if (it == processors_.end()) {
    return ProcessorDoesNotExist(type, stream_id_);
  }
  auto processor = std::move(it->second);
  processors_.erase(it);
  return processor;
}

std::shared_ptr<FrameProcessor> FrameProcessorGroup::GetProcessor(FrameProcessorType type) const {
  std::shared_lock lock(mu_);
  auto it = processors_.find(type);
  return it == processors_.end() ? nullptr : it->second;
}

std::map<FrameProcessorType, std::shared_ptr<FrameProcessor>> FrameProcessorGroup::GetProcessors()
    const {
  std::shared_lock lock(mu_);
  // Returns a copy, so the caller can walk it without the lock while the group changes.
  return processors_;
}

std::vector<FrameProcessorType> FrameProcessorGroup::GetProcessorTypes() const {
  std::shared_lock lock(mu_);
  std::vector<FrameProcessorType> types;
  types.reserve(processors_.size());
  for (const auto& [type, processor] : processors_) types.push_back(type);
  return types;
}

bool FrameProcessorGroup::IsEmpty() const {
  std::shared_lock lock(mu_);
  return processors_.empty();
}

Status FrameProcessorGroup::Close() {
  std::unique_lock lock(mu_);
  Status last = OkStatus();
  for (auto& [type, processor] : processors_) {
    // One failure does not stop the others from being closed, and the group ends up empty either
    // way. If several fail, only the last error is returned.
    if (auto st = processor->Close(); !st) last = st;
  }
  processors_.clear();
  return last;
}

void FrameProcessor::StartProcessing(const Context& ctx,
                                     std::shared_ptr<framecapture::FrameChannel> frames,
                                     std::shared_ptr<ResultChannel> results) {
  // Blocks the calling thread until ProcessFrames returns. results is captured by reference, so an
  // override of ProcessFrames must not keep the sink beyond the call.
  ProcessFrames(ctx, frames, [&results](ProcessingResultPtr result) {
    if (results) results->TrySend(std::move(result));  // full: dropped
  });
}

void FrameProcessor::ProcessFrames(const Context& ctx,
                                   const std::shared_ptr<framecapture::FrameChannel>& frames,
                                   const ResultSink& sink) {
  framecapture::FramePtr frame;
  while (frames->Receive(&frame, ctx) == RecvStatus::kOk) {
    // A failed frame or a null result is passed over and the loop goes on with the next frame.
    if (auto result = ProcessFrame(ctx, frame); result && *result) sink(std::move(*result));
  }
}

void CloseResultChannel(const std::shared_ptr<ResultChannel>& results) {
  if (results) results->Close();
}

}  // namespace tamblo::frameprocessing
