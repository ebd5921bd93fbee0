// The frame processing service: the processors of every stream (a FrameProcessorGroup each, at
// most one processor per kind and at most MaxProcessorsPerStream in all), run over the frames of
// the frame capture service, with their results handed to any number of subscribers.
//
//   auto svc = NewFrameProcessingServiceWithConfig(kStartupProcessingConfig);
//   TAMBLO_RETURN_IF_ERROR(svc->AddStreamProcessor("hub1/profile1",
//                                                  FrameProcessorType::kMotionDetection, config));
//   TAMBLO_RETURN_IF_ERROR(svc->Start(ctx, capture));  // right after capture has started
//   TAMBLO_ASSIGN_OR_RETURN(auto results, svc->Subscribe("hub1/profile1"));
//   ...
//   svc->Stop();
//
// While the service runs, every stream with processors has a pipeline: one frame subscription at
// the capture service and one task per processor running the processor's own loop over it
// (ProcessFrames), which offers every result, in order, to the stream's subscribers without
// waiting; a subscriber whose queue is full misses that result, nobody else is slowed. Result
// objects are shared by all subscribers, never copied. OpenCV runs single-threaded in the whole
// program once a service has been made, so a processor costs exactly its own thread.
// A stream's subscriber queues live as long as its group and are closed with it (last processor
// removed, or Stop). A result subscription (SubscribeResults) gets the same results by a call on
// the processor's thread instead, made outside the service's lock; its on_closed is called when
// the queues would be closed.
//
// All methods are safe from any thread. The service's reader/writer lock is taken before a
// group's lock and before the capture service's lock (Subscribe at the capture service happens
// under it; Unsubscribe never does). Waiting for processor tasks and closing processors always
// happen outside the lock; a processor task takes the lock shared to hand a result on. Stop ends
// every task of the service; it cannot be started again afterwards. Destroying the service stops
// it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/framecapture/capture_service.h"
#include "hub/frameprocessing/processor.h"
#include "hub/frameprocessing/service.h"

namespace tamblo::frameprocessing {

// RemoveStreamProcessor of a stream that has no processors fails with this, wrapped ("stream S
// does not exist").
inline const Error ErrStreamDoesNotExist = errors::New("stream does not exist");

// What SubscribeResults calls; each call is made outside the service's lock and one at a time.
struct ResultHandlers {
  // Each result of the stream, in order, on the thread of the processor that made it; it should
  // return soon, as that processor waits for it.
  std::function<void(const ProcessingResultPtr&)> on_result;
  // Once, when the stream's group is closed (last processor removed, or Stop); may be empty.
  std::function<void()> on_closed;
};

// A subscription made by SubscribeResults; each service extends it with its own state.
class ResultSubscription {
 public:
  virtual ~ResultSubscription() = default;
};
using ResultSubscriptionPtr = std::shared_ptr<ResultSubscription>;

// The whole frame processing service; FrameProcessingServiceInterface is the part the
// application already uses.
class FrameProcessingService : public FrameProcessingServiceInterface {
 public:
  // Adds a processor of the kind to the stream (making the stream's group when it has none) and,
  // while running, starts it over the stream's frames. A failed addition leaves no trace.
  // Errors: "frame processing service has been stopped", "maximum number of processors (N)
  // reached for stream S", "failed to add processor: ...", "failed to start processing: ...".
  virtual Status AddStreamProcessor(const std::string& stream_id, FrameProcessorType type,
                                    const ProcessorConfig& config) = 0;
  // Applies config to every processor of the stream; success when the stream has none. The
  // failures joined, one line each ("applying config to K processor of S: ...").
  virtual Status ApplyStreamConfig(const std::string& stream_id, const ProcessorConfig& config) = 0;
  // A copy of the settings.
  virtual FrameProcessorServiceConfig GetConfiguration() const = 0;
  // The streams that have processors, in no particular order.
  virtual std::vector<std::string> GetProcessedStreams() const = 0;
  // Stream to its number of processors.
  virtual std::map<std::string, int> GetStreamWorkerCounts() const = 0;
  // Stops and closes the stream's processor of the kind; removing the last one also closes the
  // stream's subscriber queues and its frame subscription. Errors: "stream S does not exist"
  // (ErrStreamDoesNotExist), "failed to remove processor: ..." (ErrProcessorDoesNotExist when the
  // stream has none of the kind), "failed to close K processor of stream S: ...".
  virtual Status RemoveStreamProcessor(const std::string& stream_id, FrameProcessorType type) = 0;
  // Gives the stream's motion processor a new background model. Errors: "stream S not found",
  // "no motion detection processor found for stream S", "failed to reset motion detection for
  // stream S: ...".
  virtual Status ResetMotionDetection(const std::string& stream_id) = 0;
  // A new result queue of the stream (capacity ChannelBufferSize at this moment), or "stream S
  // has no processors".
  virtual Result<std::shared_ptr<ResultChannel>> Subscribe(const std::string& stream_id) = 0;
  // Closes and removes a queue returned by Subscribe. Errors: "stream S does not exist",
  // "subscription does not exist".
  virtual Status Unsubscribe(const std::string& stream_id,
                             const std::shared_ptr<ResultChannel>& queue) = 0;
  // Subscribes handlers to the stream's results, or "stream S has no processors".
  virtual Result<ResultSubscriptionPtr> SubscribeResults(const std::string& stream_id,
                                                         ResultHandlers handlers) = 0;
  // Ends a subscription of SubscribeResults: once it returns no handler of it runs any more (it
  // waits for a call in progress, unless called from inside that call). Call it without holding
  // a lock that the handlers take. Errors: "stream S does not exist", "subscription does not
  // exist" (both after on_closed, too); the subscription has ended all the same.
  virtual Status UnsubscribeResults(const std::string& stream_id,
                                    const ResultSubscriptionPtr& subscription) = 0;
};

// A service with the settings of config, empty tables, not running. Processors are built by
// factory, or, when it is null, by a DefaultProcessorFactory listing motion_detection and
// face_detection.
std::shared_ptr<FrameProcessingService> NewFrameProcessingServiceWithConfig(
    const FrameProcessorServiceConfig& config, std::shared_ptr<ProcessorFactory> factory = nullptr);

}  // namespace tamblo::frameprocessing
