// The processor framework: the kinds of frame processor, their settings and results, the part
// every processor embeds (BaseProcessor), the factory that builds processors by kind and the
// group that holds the processors of one stream (at most one per kind).
//
//   auto factory = std::make_shared<DefaultProcessorFactory>(
//       std::vector{FrameProcessorType::kMotionDetection, FrameProcessorType::kFaceDetection});
//   FrameProcessorGroup group("hub1/profile1", factory);
//   TAMBLO_RETURN_IF_ERROR(group.AddProcessor(FrameProcessorType::kMotionDetection, config));
//
// Only motion_detection is built (motion_detection_processor.h); face_detection is refused.
//
// Thread safety: the factory and the group guard their state with their own reader/writer
// locks and may be used from any thread. Lock order: group, then factory, then a processor's
// own lock. BaseProcessor's statistics have their own plain lock.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "hub/framecapture/capturer.h"

namespace tamblo::frameprocessing {

// A table of named values of any type (settings, figures, statistics).
using AnyMap = std::map<std::string, std::any>;

// The kinds of processor.
enum class FrameProcessorType : int {
  kMotionDetection = 0,
  kFaceDetection = 1,
};

// "motion_detection", "face_detection", or "unknown" for any other value.
std::string String(FrameProcessorType type);
// True for motion_detection and face_detection only.
bool IsValid(FrameProcessorType type);

// The settings handed to a processor.
struct ProcessorConfig {
  AnyMap Parameters;                // kind-specific settings
  int64_t MaxProcessingTimeMs = 0;  // a warning above it; 0 or less: no limit
  int FrameSkipCount = 0;           // frames skipped after each analysed one; <= 0: none
  int FrameRate = 0;                // the stream's capture rate, frames per second
  bool UseGPU = false;              // stored; no processor acts on it
};

// One detected region in frame pixels (top-left corner and size).
struct BoundingBox {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int Height = 0;
  std::string Label;
  double Confidence = 0;
  bool operator==(const BoundingBox&) const = default;
};

// What a processor produced for one frame. Shared read-only once sent.
struct ProcessingResult {
  std::string StreamID;
  std::string ProcessorType;     // the producing kind's text
  framecapture::FramePtr Frame;  // the analysed frame
  Time Timestamp;                // the frame's capture time
  bool IsDetected = false;       // detection state after this frame
  double Confidence = 0;         // the frame's score, 0 to 1
  int64_t ProcessingTimeMs = 0;  // whole milliseconds spent on the frame
  AnyMap DetectionData;          // kind-specific figures
  std::vector<BoundingBox> BoundingBoxes;
  AnyMap Metadata;  // kind-specific settings in force
};
using ProcessingResultPtr = std::shared_ptr<const ProcessingResult>;
using ResultChannel = Channel<ProcessingResultPtr>;
// Takes a processor's results one at a time as they are made; it must not wait.
using ResultSink = std::function<void(ProcessingResultPtr)>;

// The operations every processor offers. Implementations are safe to use from any thread.
class FrameProcessor {
 public:
  virtual ~FrameProcessor() = default;

  // Takes new settings.
  virtual Status ApplyConfig(const ProcessorConfig& config) = 0;
  // Releases the processor's resources; it is no longer ready.
  virtual Status Close() = 0;
  // The statistics table.
  virtual AnyMap GetStats() const = 0;
  // The kind's text.
  virtual std::string GetType() const = 0;
  // Prepares the processor with its settings; it is ready afterwards.
  virtual Status Initialize(const ProcessorConfig& config) = 0;
  virtual bool IsReady() const = 0;
  // Processes one frame: a result, none (a skipped frame), or an error.
  virtual Result<ProcessingResultPtr> ProcessFrame(const Context& ctx,
                                                   const framecapture::FramePtr& frame) = 0;
  // Back to the state right after Initialize (statistics included).
  virtual Status Reset() = 0;
  // Processes frames from `frames`, offering results to `results` without waiting; returns when
  // ctx ends or `frames` is closed. By default ProcessFrames with a sink that offers to results.
  virtual void StartProcessing(const Context& ctx,
                               std::shared_ptr<framecapture::FrameChannel> frames,
                               std::shared_ptr<ResultChannel> results);
  // Processes frames from `frames`, handing each result to sink on the calling thread, in the
  // order of the frames; returns when ctx ends or `frames` is closed. By default the results of
  // ProcessFrame, failures and skipped frames left out.
  virtual void ProcessFrames(const Context& ctx,
                             const std::shared_ptr<framecapture::FrameChannel>& frames,
                             const ResultSink& sink);
};

// The statistics of one processor.
struct ProcessorStats {
  int64_t FramesProcessed = 0;         // frames recorded, skipped ones included
  int64_t DetectionsCount = 0;         // frames recorded while detecting
  double AverageProcessingTimeMs = 0;  // 0.1 x latest + 0.9 x previous average
  int64_t LastProcessingTimeMs = 0;
  int64_t ErrorCount = 0;  // reported and reset; nothing counts errors yet
  int64_t FramesSkipped = 0;
  int64_t LastFrameTimestamp = 0;  // milliseconds since the Unix epoch
};

// The part every processor embeds: identity, stored settings, readiness and statistics.
// processor_type_, stream_id_, config_ and ready_ are guarded by the embedding processor's own
// lock; the statistics by stats_mu_.
class BaseProcessor {
 public:
  BaseProcessor(std::string processor_type, std::string stream_id)
      : processor_type_(std::move(processor_type)), stream_id_(std::move(stream_id)) {}

  // Stores config; never fails.
  Status ApplyConfig(const ProcessorConfig& config);
  const std::string& GetType() const { return processor_type_; }
  bool IsReady() const { return ready_; }
  // The nine-key table: the seven statistics, "processor_type" and "stream_id".
  AnyMap GetStats() const;

 protected:
  // Records one frame: elapsed milliseconds, whether detecting, whether skipped.
  void UpdateStats(int64_t elapsed_ms, bool detected, bool skipped);
  // All statistics back to 0.
  void ResetStats();

  std::string processor_type_;
  std::string stream_id_;
  ProcessorConfig config_;
  bool ready_ = false;

 private:
  mutable std::mutex stats_mu_;
  ProcessorStats stats_;  // guarded by stats_mu_
};

// Builds processors by kind.
class ProcessorFactory {
 public:
  virtual ~ProcessorFactory() = default;
  // An initialised processor of the kind for the stream, or an error.
  virtual Result<std::shared_ptr<FrameProcessor>> CreateProcessor(
      FrameProcessorType type, const std::string& stream_id, const ProcessorConfig& config) = 0;
  virtual std::vector<FrameProcessorType> GetSupportedTypes() const = 0;
};

// The factory of normal operation. Its supported-types list is informative: CreateProcessor
// does not consult it.
class DefaultProcessorFactory : public ProcessorFactory {
 public:
  explicit DefaultProcessorFactory(std::vector<FrameProcessorType> supported_types = {})
      : supported_types_(std::move(supported_types)) {}

  // motion_detection: a new MotionDetectionProcessor, initialised with config
  // ("failed to initialize motion detection processor: ..."); face_detection: "face detection
  // processor not implemented yet"; any other: "invalid processor type: unknown".
  Result<std::shared_ptr<FrameProcessor>> CreateProcessor(FrameProcessorType type,
                                                          const std::string& stream_id,
                                                          const ProcessorConfig& config) override;
  // A copy of the list.
  std::vector<FrameProcessorType> GetSupportedTypes() const override;
  bool IsSupported(FrameProcessorType type) const;
  // Appends type unless present.
  void AddSupportedType(FrameProcessorType type);
  // Removes the first occurrence of type, keeping the order of the rest.
  void RemoveSupportedType(FrameProcessorType type);

 private:
  mutable std::shared_mutex mu_;
  std::vector<FrameProcessorType> supported_types_;  // guarded by mu_
};

// A group has no processor of the kind asked for: RemoveProcessor and DetachProcessor fail with
// this, wrapped ("processor type K does not exist for stream S").
inline const Error ErrProcessorDoesNotExist = errors::New("processor does not exist");

// The processors of one stream, at most one per kind.
class FrameProcessorGroup {
 public:
  FrameProcessorGroup(std::string stream_id, std::shared_ptr<ProcessorFactory> factory)
      : stream_id_(std::move(stream_id)), processor_factory_(std::move(factory)) {}

  const std::string& StreamID() const { return stream_id_; }

  // Builds (and initialises) a processor of the kind with config and keeps it. Errors:
  // "processor type K already exists for stream S", "failed to create processor: ...".
  Status AddProcessor(FrameProcessorType type, const ProcessorConfig& config);
  // Closes the kind's processor and removes it. Errors: "processor type K does not exist for
  // stream S"; "failed to close processor: ..." (the processor stays).
  Status RemoveProcessor(FrameProcessorType type);
  // Removes the kind's processor without closing it and returns it, or "processor type K does
  // not exist for stream S".
  Result<std::shared_ptr<FrameProcessor>> DetachProcessor(FrameProcessorType type);
  // The kind's processor, or null when absent.
  std::shared_ptr<FrameProcessor> GetProcessor(FrameProcessorType type) const;
  // A copy of the kind-to-processor table.
  std::map<FrameProcessorType, std::shared_ptr<FrameProcessor>> GetProcessors() const;
  // The kinds present, in no particular order.
  std::vector<FrameProcessorType> GetProcessorTypes() const;
  bool IsEmpty() const;
  // Closes and removes every processor; the error of the last failing close, if any.
  Status Close();

 private:
  const std::string stream_id_;
  const std::shared_ptr<ProcessorFactory> processor_factory_;
  mutable std::shared_mutex mu_;
  std::map<FrameProcessorType, std::shared_ptr<FrameProcessor>> processors_;  // guarded by mu_
};

// Closes a result queue; a queue already closed (or null) is accepted silently, so a queue may
// be closed from more than one path.
void CloseResultChannel(const std::shared_ptr<ResultChannel>& results);

}  // namespace tamblo::frameprocessing
