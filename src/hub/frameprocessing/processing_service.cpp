#include "hub/frameprocessing/processing_service.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <opencv2/core.hpp>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/task.h"
#include "hub/framecapture/subscribers.h"
#include "hub/logger/logger.h"

namespace tamblo::frameprocessing {
namespace {

// A result subscription of the service: its handlers, called one at a time.
struct CallbackSubscription final : ResultSubscription {
  explicit CallbackSubscription(ResultHandlers h) : handlers(std::move(h)) {}

  // Runs call (one of the handlers) unless the subscription has ended; end: it ends with it.
  template <class F>
  void Call(F&& call, bool end) {
    std::lock_guard lock(call_mu);
    if (ended) return;
    calling = std::this_thread::get_id();
    call();
    calling = std::thread::id();
    if (end) ended = true;
  }
  // No handler runs after this returns: it waits for a call in progress on another thread.
  void End() {
    if (calling.load() == std::this_thread::get_id()) {
      ended = true;  // inside a handler: this thread holds call_mu
      return;
    }
    std::lock_guard lock(call_mu);
    ended = true;
  }

  const ResultHandlers handlers;
  std::mutex call_mu;                    // held while a handler runs
  bool ended = false;                    // under call_mu
  std::atomic<std::thread::id> calling;  // the thread inside a handler, if any
};
using CallbackPtr = std::shared_ptr<CallbackSubscription>;

constexpr std::string_view kTag = "frame_processing_service";

using GroupPtr = std::shared_ptr<FrameProcessorGroup>;
using ResultQueue = std::shared_ptr<ResultChannel>;
using FrameQueue = std::shared_ptr<framecapture::FrameChannel>;

// A queue capacity from a setting: nothing in the settings is range-checked, so a non-positive
// value still gives a queue of one instead of wrapping around to an unbounded one.
size_t QueueCapacity(int n) { return n > 0 ? static_cast<size_t>(n) : 1; }

// One running processor.
struct ProcessorRun {
  CancelFunc cancel;            // ends the processor's own scope
  std::shared_ptr<Event> done;  // set when the processor's task has returned
};

// The running machinery of one stream. Its tables are changed only under the service's lock
// while the pipeline is registered; once taken out of the table it belongs to whoever took it.
// The tasks never hold the pipeline itself, so it is always destroyed outside them; they only
// compare its address with the registered one, and it outlives them.
struct StreamPipeline {
  // The capture service the frame subscription was made at.
  std::shared_ptr<framecapture::FrameCaptureService> capture;
  FrameQueue frame_chan;  // the stream's one frame subscription
  std::map<FrameProcessorType, ProcessorRun> processors;
  TaskGroup processor_wg;  // the processor tasks
};
using PipelinePtr = std::shared_ptr<StreamPipeline>;

class FrameProcessingServiceImpl final : public FrameProcessingService {
 public:
  FrameProcessingServiceImpl(const FrameProcessorServiceConfig& config,
                             std::shared_ptr<ProcessorFactory> factory)
      : config_(config), processor_factory_(std::move(factory)) {
    std::tie(ctx_, cancel_) = Context().WithCancel();
    // The frames are a few hundred pixels wide: OpenCV's own thread pool costs more in hand-overs
    // than it saves on them, and would start a dozen threads for the first camera. Every
    // analyser runs on its processor's thread.
    static std::once_flag single_threaded;
    std::call_once(single_threaded, [] { cv::setNumThreads(0); });
  }
  ~FrameProcessingServiceImpl() override { (void)Stop(); }

  Status AddStreamProcessor(const std::string& stream_id, FrameProcessorType type,
                            const ProcessorConfig& config) override;
  Status ApplyGlobalConfig(const FrameProcessorServiceConfig& config) override;
  Status ApplyStreamConfig(const std::string& stream_id, const ProcessorConfig& config) override;
  FrameProcessorServiceConfig GetConfiguration() const override {
    std::shared_lock lock(mu_);
    return config_;
  }
  std::vector<std::string> GetProcessedStreams() const override {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, _] : stream_groups_) out.push_back(id);
    return out;
  }
  std::map<std::string, int> GetStreamWorkerCounts() const override {
    std::shared_lock lock(mu_);
    std::map<std::string, int> out;
    for (const auto& [id, group] : stream_groups_) {
      out[id] = static_cast<int>(group->GetProcessorTypes().size());
    }
    return out;
  }
  Status RemoveStreamProcessor(const std::string& stream_id, FrameProcessorType type) override;
  Status ResetMotionDetection(const std::string& stream_id) override;
  Status Start(const Context& ctx,
               std::shared_ptr<framecapture::FrameCaptureService> capture) override;
  Status Stop() override;
  Result<ResultQueue> Subscribe(const std::string& stream_id) override;
  Status Unsubscribe(const std::string& stream_id, const ResultQueue& queue) override;
  Result<ResultSubscriptionPtr> SubscribeResults(const std::string& stream_id,
                                                 ResultHandlers handlers) override;
  Status UnsubscribeResults(const std::string& stream_id,
                            const ResultSubscriptionPtr& subscription) override;

 private:
  GroupPtr FindGroup(const std::string& stream_id) const {
    std::shared_lock lock(mu_);
    auto it = stream_groups_.find(stream_id);
    return it == stream_groups_.end() ? nullptr : it->second;
  }
  // Makes the stream's pipeline when it has none and starts every processor of the group that
  // does not run yet.
  Status StartStreamProcessingLocked(const std::string& stream_id, const GroupPtr& group);
  // Closes and forgets the stream's group and subscriber queues (a failed first addition).
  void CleanupStreamResourcesLocked(const std::string& stream_id);
  // Closes and forgets the stream's subscriber queues; its result subscriptions go to closed,
  // for NotifyClosed outside the lock.
  void CloseSubscribersLocked(const std::string& stream_id, std::vector<CallbackPtr>& closed);
  static void NotifyClosed(const std::vector<CallbackPtr>& closed);
  // Offers a result of a pipeline's processor to the stream's subscribers; on the processor's
  // thread.
  void DeliverResult(const std::string& stream_id, const StreamPipeline* pipeline,
                     const ProcessingResultPtr& result) const;
  // Ends every task of a pipeline taken out of the table; outside the lock.
  static void RetirePipeline(const std::string& stream_id, StreamPipeline& pipeline);

  mutable std::shared_mutex mu_;
  FrameProcessorServiceConfig config_;
  const std::shared_ptr<ProcessorFactory> processor_factory_;
  std::map<std::string, GroupPtr> stream_groups_;
  framecapture::SubscriberLists<ProcessingResultPtr> subscribers_;
  std::map<std::string, std::vector<CallbackPtr>> result_subscriptions_;
  std::map<std::string, PipelinePtr> pipelines_;  // only while running
  std::shared_ptr<framecapture::FrameCaptureService> frame_capture_service_;
  Context ctx_;  // every processor's scope ends with it
  CancelFunc cancel_;
  bool running_ = false;
  bool stopped_ = false;
};

Status FrameProcessingServiceImpl::AddStreamProcessor(const std::string& stream_id,
                                                      FrameProcessorType type,
                                                      const ProcessorConfig& config) {
  std::unique_lock lock(mu_);
  if (stopped_) return errors::New("frame processing service has been stopped");
  GroupPtr group;
  bool is_new = false;
  if (auto it = stream_groups_.find(stream_id); it != stream_groups_.end()) {
    group = it->second;
  } else {
    group = std::make_shared<FrameProcessorGroup>(stream_id, processor_factory_);
    stream_groups_[stream_id] = group;
    subscribers_[stream_id] = {};
    is_new = true;
  }
  if (static_cast<int>(group->GetProcessorTypes().size()) >= config_.MaxProcessorsPerStream) {
    if (is_new) CleanupStreamResourcesLocked(stream_id);
    return errors::Errorf("maximum number of processors ({}) reached for stream {}",
                          config_.MaxProcessorsPerStream, stream_id);
  }
  if (auto st = group->AddProcessor(type, config); !st) {
    if (is_new) CleanupStreamResourcesLocked(stream_id);
    return errors::Errorf("failed to add processor: {}", st.error());
  }
  if (running_) {
    if (auto st = StartStreamProcessingLocked(stream_id, group); !st) {
      (void)group->RemoveProcessor(type);
      if (is_new) CleanupStreamResourcesLocked(stream_id);
      return errors::Errorf("failed to start processing: {}", st.error());
    }
  }
  return OkStatus();
}

Status FrameProcessingServiceImpl::StartStreamProcessingLocked(const std::string& stream_id,
                                                               const GroupPtr& group) {
  PipelinePtr pipeline;
  if (auto it = pipelines_.find(stream_id); it != pipelines_.end()) {
    pipeline = it->second;
  } else {
    auto frames = frame_capture_service_->Subscribe(stream_id);
    if (!frames) return errors::Errorf("failed to subscribe to frame stream: {}", frames.error());
    pipeline = std::make_shared<StreamPipeline>();
    pipeline->capture = frame_capture_service_;
    pipeline->frame_chan = std::move(*frames);
    pipelines_[stream_id] = pipeline;
  }
  for (const auto& [type, processor] : group->GetProcessors()) {
    if (pipeline->processors.contains(type)) continue;
    auto [run_ctx, cancel] = ctx_.WithCancel();
    auto done = std::make_shared<Event>();
    pipeline->processors[type] = ProcessorRun{cancel, done};
    pipeline->processor_wg.Go(
        "frame-processor", [this, stream_id, processor, run_ctx = run_ctx,
                            frames = pipeline->frame_chan, owner = pipeline.get(), done] {
          processor->ProcessFrames(run_ctx, frames, [&](ProcessingResultPtr result) {
            DeliverResult(stream_id, owner, result);
          });
          done->Set();
        });
  }
  return OkStatus();
}

void FrameProcessingServiceImpl::DeliverResult(const std::string& stream_id,
                                               const StreamPipeline* pipeline,
                                               const ProcessingResultPtr& result) const {
  std::vector<CallbackPtr> calls;
  {
    std::shared_lock lock(mu_);
    // A pipeline already retired must not hand its last results to the subscribers of a new
    // group of the same stream.
    auto pit = pipelines_.find(stream_id);
    if (pit == pipelines_.end() || pit->second.get() != pipeline) return;
    if (auto it = subscribers_.find(stream_id); it != subscribers_.end()) {
      for (const ResultQueue& q : it->second) q->TrySend(result);  // full: this one misses it
    }
    if (auto it = result_subscriptions_.find(stream_id); it != result_subscriptions_.end()) {
      calls = it->second;
    }
  }
  for (const CallbackPtr& sub : calls) {
    sub->Call([&] { sub->handlers.on_result(result); }, /*end=*/false);
  }
}

void FrameProcessingServiceImpl::NotifyClosed(const std::vector<CallbackPtr>& closed) {
  for (const CallbackPtr& sub : closed) {
    sub->Call(
        [&] {
          if (sub->handlers.on_closed) sub->handlers.on_closed();
        },
        /*end=*/true);
  }
}

void FrameProcessingServiceImpl::RetirePipeline(const std::string& stream_id,
                                                StreamPipeline& pipeline) {
  if (auto st = pipeline.capture->Unsubscribe(stream_id, pipeline.frame_chan); !st) {
    logger::Debug(kTag, "Frame subscription of {} already gone: {}", stream_id, st.error());
  }
  for (auto& [_, run] : pipeline.processors) run.cancel();
  pipeline.processor_wg.Wait();
}

void FrameProcessingServiceImpl::CloseSubscribersLocked(const std::string& stream_id,
                                                        std::vector<CallbackPtr>& closed) {
  if (auto it = subscribers_.find(stream_id); it != subscribers_.end()) {
    for (const ResultQueue& q : it->second) q->Close();
    subscribers_.erase(it);
  }
  if (auto it = result_subscriptions_.find(stream_id); it != result_subscriptions_.end()) {
    closed.insert(closed.end(), it->second.begin(), it->second.end());
    result_subscriptions_.erase(it);
  }
}

void FrameProcessingServiceImpl::CleanupStreamResourcesLocked(const std::string& stream_id) {
  if (auto it = stream_groups_.find(stream_id); it != stream_groups_.end()) {
    (void)it->second->Close();
    stream_groups_.erase(it);
  }
  // A group that is only being made has no result subscriptions yet: nobody to notify.
  std::vector<CallbackPtr> none;
  CloseSubscribersLocked(stream_id, none);
}

Status FrameProcessingServiceImpl::RemoveStreamProcessor(const std::string& stream_id,
                                                         FrameProcessorType type) {
  std::shared_ptr<FrameProcessor> processor;
  PipelinePtr retired;
  std::shared_ptr<Event> run_done;
  std::vector<CallbackPtr> closed;
  {
    std::unique_lock lock(mu_);
    auto git = stream_groups_.find(stream_id);
    if (git == stream_groups_.end()) {
      return errors::WithCause(fmt::format("stream {} does not exist", stream_id),
                               ErrStreamDoesNotExist);
    }
    GroupPtr group = git->second;
    auto detached = group->DetachProcessor(type);
    if (!detached) return errors::Errorf("failed to remove processor: {}", detached.error());
    processor = std::move(*detached);

    PipelinePtr pipeline;
    if (auto it = pipelines_.find(stream_id); it != pipelines_.end()) pipeline = it->second;
    if (group->IsEmpty()) {
      stream_groups_.erase(git);
      pipelines_.erase(stream_id);
      CloseSubscribersLocked(stream_id, closed);
      retired = std::move(pipeline);
    } else if (pipeline) {
      if (auto it = pipeline->processors.find(type); it != pipeline->processors.end()) {
        run_done = it->second.done;
        it->second.cancel();
        pipeline->processors.erase(it);
      }
    }
  }
  if (retired) {
    RetirePipeline(stream_id, *retired);
  } else if (run_done) {
    run_done->Wait();
  }
  NotifyClosed(closed);
  if (auto st = processor->Close(); !st) {
    return errors::Errorf("failed to close {} processor of stream {}: {}", String(type), stream_id,
                          st.error());
  }
  return OkStatus();
}

Result<ResultQueue> FrameProcessingServiceImpl::Subscribe(const std::string& stream_id) {
  std::unique_lock lock(mu_);
  if (!stream_groups_.contains(stream_id)) {
    return errors::Errorf("stream {} has no processors", stream_id);
  }
  auto queue = std::make_shared<ResultChannel>(QueueCapacity(config_.ChannelBufferSize));
  subscribers_[stream_id].push_back(queue);
  return queue;
}

Status FrameProcessingServiceImpl::Unsubscribe(const std::string& stream_id,
                                               const ResultQueue& queue) {
  std::unique_lock lock(mu_);
  return framecapture::RemoveSubscriber(subscribers_, stream_id, queue);
}

Result<ResultSubscriptionPtr> FrameProcessingServiceImpl::SubscribeResults(
    const std::string& stream_id, ResultHandlers handlers) {
  if (!handlers.on_result) return errors::New("result subscription without on_result");
  std::unique_lock lock(mu_);
  if (!stream_groups_.contains(stream_id)) {
    return errors::Errorf("stream {} has no processors", stream_id);
  }
  auto sub = std::make_shared<CallbackSubscription>(std::move(handlers));
  result_subscriptions_[stream_id].push_back(sub);
  return ResultSubscriptionPtr(sub);
}

Status FrameProcessingServiceImpl::UnsubscribeResults(const std::string& stream_id,
                                                      const ResultSubscriptionPtr& subscription) {
  Status st = OkStatus();
  {
    std::unique_lock lock(mu_);
    auto it = result_subscriptions_.find(stream_id);
    if (!stream_groups_.contains(stream_id)) {
      st = errors::Errorf("stream {} does not exist", stream_id);
    } else if (it == result_subscriptions_.end()) {
      st = errors::New("subscription does not exist");
    } else if (auto pos = std::find_if(it->second.begin(), it->second.end(),
                                       [&](const CallbackPtr& c) { return c == subscription; });
               pos == it->second.end()) {
      st = errors::New("subscription does not exist");
    } else {
      it->second.erase(pos);
    }
  }
  // Ended also when its stream closed it meanwhile: on_closed may be running.
  if (auto own = std::dynamic_pointer_cast<CallbackSubscription>(subscription)) own->End();
  return st;
}

Status FrameProcessingServiceImpl::ApplyStreamConfig(const std::string& stream_id,
                                                     const ProcessorConfig& config) {
  GroupPtr group = FindGroup(stream_id);
  if (!group) return OkStatus();
  std::vector<Error> failures;
  for (const auto& [_, processor] : group->GetProcessors()) {
    if (auto st = processor->ApplyConfig(config); !st) {
      failures.push_back(errors::Errorf("applying config to {} processor of {}: {}",
                                        processor->GetType(), stream_id, st.error()));
    }
  }
  return errors::Join(failures);
}

Status FrameProcessingServiceImpl::ResetMotionDetection(const std::string& stream_id) {
  GroupPtr group = FindGroup(stream_id);
  if (!group) {
    return errors::WithCause(fmt::format("stream {} not found", stream_id), ErrStreamDoesNotExist);
  }
  auto processor = group->GetProcessor(FrameProcessorType::kMotionDetection);
  if (!processor) {
    return errors::Errorf("no motion detection processor found for stream {}", stream_id);
  }
  if (auto st = processor->Reset(); !st) {
    return errors::Errorf("failed to reset motion detection for stream {}: {}", stream_id,
                          st.error());
  }
  logger::Info(kTag, "Reset motion detection background model for stream {}", stream_id);
  return OkStatus();
}

Status FrameProcessingServiceImpl::ApplyGlobalConfig(const FrameProcessorServiceConfig& config) {
  std::unique_lock lock(mu_);
  config_ = config;
  logger::Info(kTag, "Global config updated");
  return OkStatus();
}

Status FrameProcessingServiceImpl::Start(
    const Context&, std::shared_ptr<framecapture::FrameCaptureService> capture) {
  std::unique_lock lock(mu_);
  if (running_) return errors::New("frame processing service is already running");
  if (stopped_) return errors::New("frame processing service has been stopped");
  if (!capture) return errors::New("frame capture service cannot be nil");
  frame_capture_service_ = std::move(capture);
  running_ = true;
  for (const auto& [id, group] : stream_groups_) {
    if (auto st = StartStreamProcessingLocked(id, group); !st) {
      logger::Error(kTag, "Failed to start processing for stream {}: {}", id, st.error());
    }
  }
  logger::Info(kTag, "Started frame processing service with processor-owned background tasks");
  return OkStatus();
}

Status FrameProcessingServiceImpl::Stop() {
  bool was_running;
  std::map<std::string, GroupPtr> groups;
  std::map<std::string, PipelinePtr> pipelines;
  std::vector<CallbackPtr> closed;
  {
    std::unique_lock lock(mu_);
    was_running = running_;
    running_ = false;
    stopped_ = true;
    cancel_();
    groups.swap(stream_groups_);
    pipelines.swap(pipelines_);
    for (auto& [_, queues] : subscribers_) {
      for (const ResultQueue& q : queues) q->Close();
    }
    subscribers_.clear();
    for (auto& [_, subs] : result_subscriptions_)
      closed.insert(closed.end(), subs.begin(), subs.end());
    result_subscriptions_.clear();
  }
  for (auto& [id, pipeline] : pipelines) RetirePipeline(id, *pipeline);
  NotifyClosed(closed);
  for (auto& [_, group] : groups) (void)group->Close();
  if (was_running) logger::Info(kTag, "Stopped frame processing service");
  return OkStatus();
}

}  // namespace

std::shared_ptr<FrameProcessingService> NewFrameProcessingServiceWithConfig(
    const FrameProcessorServiceConfig& config, std::shared_ptr<ProcessorFactory> factory) {
  if (!factory) {
    factory = std::make_shared<DefaultProcessorFactory>(
        std::vector{FrameProcessorType::kMotionDetection, FrameProcessorType::kFaceDetection});
  }
  return std::make_shared<FrameProcessingServiceImpl>(config, std::move(factory));
}

}  // namespace tamblo::frameprocessing
