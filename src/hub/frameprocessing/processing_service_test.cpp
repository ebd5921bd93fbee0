/*
 * Checks the frame processing service from both ends: a fake capture service feeds frames in, and
 * result channels or result handlers take them out. The service under test makes its processors
 * through a factory owned by the fixture, so a test can also look at each processor's state from
 * outside. Frames and results are shared pointers, which lets the tests follow a frame through the
 * service by identity. Processors run on the service's threads, so a state that a call does not
 * promise on return is polled for, while one that it does promise is checked at once. Errors are
 * largely compared as whole messages, so rewording one in the service or in the processor group
 * shows up here.
 */
#include "hub/frameprocessing/processing_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/frameprocessing/motion_detection_processor.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::frameprocessing {
namespace {

using namespace std::chrono_literals;
using framecapture::Frame;
using framecapture::FrameChannel;
using framecapture::FramePtr;
using ::tamblo::testing::LogCapture;
using ::tamblo::testing::ThreadsOfThisProcess;
using ::tamblo::testing::ThreadsOfThisProcessComeTo;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Success becomes "ok", so one EXPECT_EQ covers both outcomes: a call that succeeds where a
// failure was expected prints as "ok", and error() is not read from a Status that holds none.
std::string ErrText(const Status& st) { return st ? "ok" : st.error().message(); }
template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// Polls pred on the calling thread and returns false on a timeout. pred must take whatever locks
// its data needs, since none are held for it here.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The deadline is looked at only after pred has failed, so a condition that came true during
    // the last sleep still counts as met.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Makes a frame of one even shade with one entry per pixel, 320 * 180 = 57600 in all. The size
// agrees with what FakeCaptureService reports as the stream's dimensions.
FramePtr GreyFrame(const std::string& stream_id, uint8_t value = 90) {
  auto f = std::make_shared<Frame>();
  f->Width = 320;
  f->Height = 180;
  f->Pixels.assign(static_cast<size_t>(f->Width) * f->Height, value);
  f->StreamID = stream_id;
  return f;
}

// A capture service whose streams and frames the test decides; subscriptions behave like the
// real service's (closed by Unsubscribe and by removing the stream).
class FakeCaptureService : public framecapture::FrameCaptureService {
 public:
  using Queue = std::shared_ptr<FrameChannel>;

  Status ApplyGlobalConfig(const framecapture::FrameCaptureServiceConfig&) override {
    return OkStatus();
  }
  Status ApplyStreamConfig(const std::string&, std::optional<int>, std::optional<int>) override {
    return OkStatus();
  }
  Status Start(const Context&) override { return OkStatus(); }
  Status Stop() override { return OkStatus(); }
  Status AddStream(const std::string& stream_id, const framecapture::Source&) override {
    std::lock_guard lock(mu_);
    // Indexing inserts an empty subscription list for a new stream and leaves the list of a known
    // one as it is, so adding a stream twice loses no subscription.
    streams_[stream_id];
    return OkStatus();
  }
  Status RemoveStream(const std::string& stream_id) override {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return errors::Errorf("stream {} does not exist", stream_id);
    // The processing side shares these queues, so erasing the stream would only drop the fake's
    // own references. Closing them is what ends a Receive that waits for the next frame.
    for (const Queue& q : it->second) q->Close();
    streams_.erase(it);
    return OkStatus();
  }
  Status RestartStream(const std::string&, const framecapture::Source&) override {
    return OkStatus();
  }
  int GetFrameRate() const override { return 2; }
  int GetStreamFrameRate(const std::string&) const override { return 2; }
  Result<std::pair<int, int>> GetStreamDimensions(const std::string&) const override {
    return std::pair(320, 180);
  }
  std::vector<std::string> GetStreams() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, _] : streams_) out.push_back(id);
    return out;
  }
  framecapture::FrameCaptureServiceConfig GetConfiguration() const override { return {}; }
  // GetStreams takes mu_ itself. Locking here as well would deadlock, because std::mutex is not
  // recursive.
  int GetActiveStreamCount() const override { return static_cast<int>(GetStreams().size()); }
  void OnCaptureEnded(std::function<void(const std::string&)>) override {}
  Status SetFrameRate(int) override { return OkStatus(); }
  Status SetTargetWidth(int) override { return OkStatus(); }
  Result<Queue> Subscribe(const std::string& stream_id) override {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return errors::Errorf("stream {} does not exist", stream_id);
    // Push ignores a failed TrySend, so a test that expects every frame to arrive must not let its
    // processor fall 100 frames behind.
    auto q = std::make_shared<FrameChannel>(100);
    it->second.push_back(q);
    // This second reference survives Unsubscribe and RemoveStream, so a queue that has left
    // streams_ can still be asked whether it was closed.
    handed_out_.push_back(q);
    return q;
  }
  Status Unsubscribe(const std::string& stream_id, const Queue& queue) override {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return errors::Errorf("stream {} does not exist", stream_id);
    // Queues are matched by pointer, so unsubscribing the same one twice fails the second time
    // with "subscription does not exist".
    auto pos = std::find(it->second.begin(), it->second.end(), queue);
    if (pos == it->second.end()) return errors::New("subscription does not exist");
    (*pos)->Close();
    it->second.erase(pos);
    return OkStatus();
  }
  void WithCapturerFactory(framecapture::CapturerFactory) override {}

  // Offers frame to every subscription of the stream.
  void Push(const std::string& stream_id, const FramePtr& frame) {
    // All subscribers of the stream get the same Frame object, not a copy. Holding mu_ keeps the
    // list from changing under the loop.
    std::lock_guard lock(mu_);
    for (const Queue& q : streams_[stream_id]) q->TrySend(frame);
  }
  size_t Subscriptions(const std::string& stream_id) const {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? 0 : it->second.size();
  }
  // Every queue ever handed out, for checking that all were closed.
  std::vector<Queue> HandedOut() const {
    std::lock_guard lock(mu_);
    return handed_out_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Queue>> streams_;
  std::vector<Queue> handed_out_;
};

// A processor that turns every frame into a result and whose failures the test sets (before
// the processor is used).
class FakeProcessor : public FrameProcessor {
 public:
  explicit FakeProcessor(FrameProcessorType type) : type_(String(type)) {}

  Status ApplyConfig(const ProcessorConfig&) override { return Fail(apply_error); }
  Status Close() override {
    // Set before the configured error is returned, so a processor whose Close fails still counts
    // as closed and is no longer ready.
    closed = true;
    return Fail(close_error);
  }
  AnyMap GetStats() const override { return {}; }
  std::string GetType() const override { return type_; }
  Status Initialize(const ProcessorConfig&) override { return OkStatus(); }
  bool IsReady() const override { return !closed; }
  // The result carries the very frame pointer that came in, which is how the tests pair results
  // with the frames they pushed.
  Result<ProcessingResultPtr> ProcessFrame(const Context&, const FramePtr& frame) override {
    auto r = std::make_shared<ProcessingResult>();
    r->StreamID = frame->StreamID;
    r->ProcessorType = type_;
    r->Frame = frame;
    return ProcessingResultPtr(r);
  }
  Status Reset() override { return Fail(reset_error); }
  void ProcessFrames(const Context& ctx, const std::shared_ptr<FrameChannel>& frames,
                     const ResultSink& sink) override {
    // Counts the ProcessFrames calls in progress: 1 while a task is attached and 0 before it
    // starts and after it ends. Tests watch it to see tasks come and go.
    ++running;
    // The loop below ends at the first Receive that is not kOk, such as on a closed queue.
    // ProcessFrame has no failing path in this class, so its Result is dereferenced without a
    // check.
    FramePtr frame;
    while (frames->Receive(&frame, ctx) == RecvStatus::kOk) sink(*ProcessFrame(ctx, frame));
    --running;
  }

  std::optional<Error> apply_error, close_error, reset_error;
  // Atomic because the test thread reads these while the service's threads may write them. The
  // errors above are plain, which is why they have to be set before the processor is in use.
  std::atomic<int> running{0};
  std::atomic<bool> closed{false};

 private:
  // An empty optional stands for success, so a fake that the test leaves alone reports no
  // failures.
  static Status Fail(const std::optional<Error>& e) {
    if (e) return *e;
    return OkStatus();
  }
  const std::string type_;
};

// Builds real motion processors (or fakes, with fake_motion) and fake face processors, and
// remembers what it built.
class TestFactory : public ProcessorFactory {
 public:
  Result<std::shared_ptr<FrameProcessor>> CreateProcessor(FrameProcessorType type,
                                                          const std::string& stream_id,
                                                          const ProcessorConfig& config) override {
    std::shared_ptr<FrameProcessor> p;
    if (type == FrameProcessorType::kMotionDetection && !fake_motion) {
      TAMBLO_ASSIGN_OR_RETURN(p, real_.CreateProcessor(type, stream_id, config));
    } else {
      auto fake = std::make_shared<FakeProcessor>(type);
      // Runs before the fake is handed to the service, so the errors it sets are in place before
      // any other thread can see the processor.
      if (prepare) prepare(*fake);
      p = fake;
    }
    std::lock_guard lock(mu_);
    // A later processor of the same stream and type replaces the entry. A test that removes and
    // re-adds one must fetch the first pointer before the second is built.
    built_[{stream_id, type}] = p;
    return p;
  }
  std::vector<FrameProcessorType> GetSupportedTypes() const override { return {}; }

  std::shared_ptr<FrameProcessor> Built(const std::string& stream_id, FrameProcessorType type) {
    std::lock_guard lock(mu_);
    // Null if nothing was built under this key.
    return built_[{stream_id, type}];
  }
  std::shared_ptr<FakeProcessor> Fake(const std::string& stream_id, FrameProcessorType type) {
    // Null as well when the processor is a real one, as motion processors are unless fake_motion
    // is set.
    return std::dynamic_pointer_cast<FakeProcessor>(Built(stream_id, type));
  }

  bool fake_motion = false;
  // Like fake_motion, read without the lock, so both are to be set before the call that makes a
  // processor.
  std::function<void(FakeProcessor&)> prepare;  // runs on every new fake

 private:
  DefaultProcessorFactory real_;
  std::mutex mu_;
  // Shared ownership keeps a processor alive after the service has dropped it, so its closed state
  // can still be examined.
  std::map<std::pair<std::string, FrameProcessorType>, std::shared_ptr<FrameProcessor>> built_;
};

constexpr auto kMotion = FrameProcessorType::kMotionDetection;
constexpr auto kFace = FrameProcessorType::kFaceDetection;

// Only "a" and "b" are known to the capture service. Tests use other names when they want the
// frame subscription to fail, or when the service never runs and capture does not matter.
struct FrameProcessingServiceTest : ::testing::Test {
  FrameProcessingServiceTest() {
    (void)capture->AddStream("a", {});
    (void)capture->AddStream("b", {});
  }
  // The default config gives result queues of 2, at most 3 processors per stream and performance
  // monitoring on. The service is made on request, so a test can set up the factory first.
  std::shared_ptr<FrameProcessingService> Make(FrameProcessorServiceConfig config = {2, 3, true}) {
    return NewFrameProcessingServiceWithConfig(config, factory);
  }

  // Declared first and therefore destroyed last of the three. The service is a local of the test
  // body, so it is gone before any of them.
  LogCapture logs;
  std::shared_ptr<FakeCaptureService> capture = std::make_shared<FakeCaptureService>();
  std::shared_ptr<TestFactory> factory = std::make_shared<TestFactory>();
};

// With result queues of 2, a subscriber that never reads is full after two frames. The reader must
// still receive all eight.
TEST_F(FrameProcessingServiceTest, ResultsFanOutWithoutWaitingForSlowSubscribers) {
  auto svc = Make({2, 3, true});
  // Added before Start: the pipeline is made at Start.
  ASSERT_TRUE(svc->AddStreamProcessor("a", kMotion, {}));
  auto reader = svc->Subscribe("a").value();
  auto idle = svc->Subscribe("a").value();  // never read
  EXPECT_EQ(capture->Subscriptions("a"), 0u);
  ASSERT_TRUE(svc->Start(Context(), capture));
  EXPECT_EQ(capture->Subscriptions("a"), 1u);

  std::vector<ProcessingResultPtr> got;
  // Each result is awaited before the next frame is pushed, so the reader's queue of 2 cannot
  // overflow and a missing result can only mean that the idle subscriber held things up.
  for (int i = 0; i < 8; ++i) {
    FramePtr frame = GreyFrame("a", static_cast<uint8_t>(80 + i));
    capture->Push("a", frame);
    ProcessingResultPtr r;
    ASSERT_EQ(reader->ReceiveFor(&r, 10s), RecvStatus::kOk) << "result " << i;
    EXPECT_EQ(r->Frame, frame);
    EXPECT_EQ(r->ProcessorType, "motion_detection");
    got.push_back(r);
  }
  // The idle subscriber kept the first two results (the same objects) and missed the rest.
  ASSERT_EQ(idle->Size(), 2u);
  // The same pointers as the reader's: a result is shared between subscribers and not copied for
  // each.
  EXPECT_EQ(idle->TryReceive().value(), got[0]);
  EXPECT_EQ(idle->TryReceive().value(), got[1]);

  ASSERT_TRUE(svc->Stop());
  ProcessingResultPtr r;
  // kClosed rather than a timeout shows that Stop closed the channel and that no extra result was
  // waiting in it.
  EXPECT_EQ(reader->ReceiveFor(&r, 1s), RecvStatus::kClosed);
  EXPECT_TRUE(idle->Closed());
  EXPECT_EQ(capture->Subscriptions("a"), 0u);
  EXPECT_FALSE(factory->Built("a", kMotion)->IsReady());  // closed
  EXPECT_TRUE(logs.Has("frame_processing_service", "Stopped frame processing service"));
  EXPECT_TRUE(svc->GetProcessedStreams().empty());
}

// A processor hands its results straight to the stream's subscribers, in order, and the motion
// analyser runs on the processor's own thread: a stream costs one thread per processor and no
// other, however many subscribers it has.
TEST_F(FrameProcessingServiceTest, AStreamRunsOneThreadPerProcessorAndNoOther) {
  // A queue of 8 holds all 6 results, so neither subscriber loses one although both are read only
  // after every frame has been pushed.
  auto svc = Make({8, 3, true});
  ASSERT_TRUE(svc->Start(Context(), capture));
  // Taken after Start, so that whatever threads the service itself runs are in the baseline and
  // only the stream's own thread adds to it.
  const size_t threads_before = ThreadsOfThisProcess();
  ASSERT_TRUE(svc->AddStreamProcessor("a", kMotion, {}));
  std::vector<std::shared_ptr<ResultChannel>> subs = {svc->Subscribe("a").value(),
                                                      svc->Subscribe("a").value()};
  std::vector<FramePtr> frames;
  for (int i = 0; i < 6; ++i) {
    // Jumping between 20 and 230 makes consecutive frames differ strongly, so the real motion
    // analyser has changes to work on.
    frames.push_back(GreyFrame("a", static_cast<uint8_t>(i % 2 == 0 ? 20 : 230)));
    capture->Push("a", frames.back());
  }
  for (const auto& sub : subs) {
    for (size_t i = 0; i < frames.size(); ++i) {
      ProcessingResultPtr r;
      ASSERT_EQ(sub->ReceiveFor(&r, 10s), RecvStatus::kOk) << "result " << i;
      EXPECT_EQ(r->Frame, frames[i]) << "result " << i;
    }
  }
  // Compared while the processor is still attached and both subscribers exist: one processor
  // accounts for one extra thread, and the subscribers for none.
  EXPECT_EQ(ThreadsOfThisProcess(), threads_before + 1);
  ASSERT_TRUE(svc->Stop());
  EXPECT_TRUE(ThreadsOfThisProcessComeTo(threads_before))
      << ThreadsOfThisProcess() << " threads, " << threads_before << " before";
}

// Result subscriptions are called on the processor's thread, outside the service's lock (a
// handler may call back into the service), and once UnsubscribeResults returns no handler of
// the subscription runs any more: from another thread while results flow, and from inside the
// handler itself.
TEST_F(FrameProcessingServiceTest, ResultSubscriptionsEndWhenUnsubscribeReturns) {
  // The fake gives exactly one result for each frame, which the comparison of seen with frames at
  // the end relies on.
  factory->fake_motion = true;
  auto svc = Make({2, 3, true});
  ASSERT_TRUE(svc->AddStreamProcessor("a", kMotion, {}));
  ASSERT_TRUE(svc->Start(Context(), capture));
  EXPECT_EQ(ErrText(svc->SubscribeResults("zz", {[](const ProcessingResultPtr&) {}})),
            "stream zz has no processors");

  // A witness sees every result, in the order of the frames.
  std::mutex mu;
  // Filled on the processor's thread and read on the test's, so each access takes mu. The same
  // mutex later guards frames.
  std::vector<FramePtr> seen;
  std::atomic<int> witness_closed{0};
  // The first function receives each result; the second is called when the service closes the
  // subscription.
  auto witness = svc->SubscribeResults("a", {[&](const ProcessingResultPtr& r) {
                                               std::lock_guard lock(mu);
                                               seen.push_back(r->Frame);
                                             },
                                             [&] { ++witness_closed; }});
  ASSERT_TRUE(witness) << witness.error();
  auto seen_count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };

  // Unsubscribed from inside its own handler: no deadlock, and no call after it.
  std::atomic<int> self_calls{0};
  // The handler uses this variable, yet it is assigned from the very call that registers the
  // handler. self_mu is held across that call, so a handler firing at once would wait until the
  // pointer is set.
  ResultSubscriptionPtr self;
  std::mutex self_mu;
  Status self_status = OkStatus();
  {
    std::lock_guard lock(self_mu);
    self = svc->SubscribeResults("a", {[&](const ProcessingResultPtr&) {
                                   // Counted before the lock and before unsubscribing, so a second
                                   // call would show in the count whatever happened to it
                                   // afterwards.
                                   ++self_calls;
                                   std::lock_guard lock(self_mu);
                                   self_status = svc->UnsubscribeResults("a", self);
                                 }})
               .value();
  }

  // Unsubscribed from this thread while its handler is busy.
  std::atomic<int> busy_calls{0};
  // True only while the handler is inside its 2 ms sleep. That sleep makes it likely that
  // UnsubscribeResults arrives in the middle of a call and has to wait for it.
  std::atomic<bool> in_call{false};
  auto busy = svc->SubscribeResults("a", {[&](const ProcessingResultPtr&) {
                                      in_call = true;
                                      ++busy_calls;
                                      std::this_thread::sleep_for(2ms);
                                      in_call = false;
                                    }})
                  .value();

  std::vector<FramePtr> frames;
  std::atomic<bool> pushing{true};
  std::thread pusher([&] {
    for (int i = 0; pushing; ++i) {
      auto frame = GreyFrame("a", static_cast<uint8_t>(i));
      {
        std::lock_guard lock(mu);
        // This thread is the only one that pushes, so the list is in push order and can be
        // compared with seen element by element.
        frames.push_back(frame);
      }
      capture->Push("a", frame);
      // The busy handler takes 2 ms per result, so the processor falls behind while it is
      // subscribed. Five calls amount to some ten frames, far below the 100 the frame queue holds;
      // a dropped frame would keep seen and frames from ever matching.
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return busy_calls >= 5; }, 10s));
  ASSERT_TRUE(svc->UnsubscribeResults("a", busy));
  EXPECT_FALSE(in_call) << "a handler ran after UnsubscribeResults returned";
  const int busy_at_end = busy_calls;
  const size_t seen_at_end = seen_count();
  // Twenty more results at the witness prove that frames kept flowing after the unsubscribe, so an
  // unchanged busy_calls means the handler was really left out.
  ASSERT_TRUE(WaitUntil([&] { return seen_count() >= seen_at_end + 20; }, 10s));
  pushing = false;
  pusher.join();
  EXPECT_EQ(busy_calls, busy_at_end);
  EXPECT_EQ(self_calls, 1);
  {
    std::lock_guard lock(self_mu);
    EXPECT_TRUE(self_status) << ErrText(self_status);
  }
  EXPECT_EQ(ErrText(svc->UnsubscribeResults("a", busy)), "subscription does not exist");

  // Removing the last processor closes the witness once, after its last result.
  ASSERT_TRUE(WaitUntil([&] {
    // The pusher has been joined, so frames no longer grows and this waits only for the queued
    // rest to pass through the processor.
    std::lock_guard lock(mu);
    return seen.size() == frames.size();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, frames);
  }
  ASSERT_TRUE(svc->RemoveStreamProcessor("a", kMotion));
  // Checked without waiting: the close callback has to have run by the time RemoveStreamProcessor
  // returns.
  EXPECT_EQ(witness_closed, 1);
  // The stream went with its last processor, so the error names the stream and not the
  // subscription.
  EXPECT_EQ(ErrText(svc->UnsubscribeResults("a", *witness)), "stream a does not exist");
  ASSERT_TRUE(svc->Stop());
  EXPECT_EQ(witness_closed, 1);
}

// fake_motion stays off, so the motion processor on "a" is a real one and only the face processors
// are fakes whose running count can be read.
TEST_F(FrameProcessingServiceTest, ProcessorTasksStartAndStopWithTheirProcessors) {
  auto svc = Make();
  ASSERT_TRUE(svc->Start(Context(), capture));
  ASSERT_TRUE(svc->AddStreamProcessor("a", kMotion, {}));
  ASSERT_TRUE(svc->AddStreamProcessor("a", kFace, {}));
  ASSERT_TRUE(svc->AddStreamProcessor("b", kFace, {}));
  auto face_a = factory->Fake("a", kFace);
  auto face_b = factory->Fake("b", kFace);
  // The tasks start on other threads, so running may still be 0 when AddStreamProcessor returns.
  ASSERT_TRUE(WaitUntil([&] { return face_a->running == 1 && face_b->running == 1; }));
  EXPECT_EQ(capture->Subscriptions("a"), 1u);  // one subscription per stream
  EXPECT_EQ(svc->GetStreamWorkerCounts(), (std::map<std::string, int>{{"a", 2}, {"b", 1}}));
  auto sub = svc->Subscribe("a").value();

  // Removing one of two: its task has ended when the call returns; the other keeps going.
  ASSERT_TRUE(svc->RemoveStreamProcessor("a", kFace));
  // No polling here or for closed: the removal itself must wait for the task and close the
  // processor.
  EXPECT_EQ(face_a->running, 0);
  EXPECT_TRUE(face_a->closed);
  EXPECT_EQ(capture->Subscriptions("a"), 1u);
  capture->Push("a", GreyFrame("a"));
  ProcessingResultPtr r;
  ASSERT_EQ(sub->ReceiveFor(&r, 10s), RecvStatus::kOk);
  // The face processor is gone, so a single push can yield a result from the motion processor
  // only.
  EXPECT_EQ(r->ProcessorType, "motion_detection");
  // Adding it back starts a new task on the same subscription.
  ASSERT_TRUE(svc->AddStreamProcessor("a", kFace, {}));
  auto face_a2 = factory->Fake("a", kFace);
  ASSERT_TRUE(WaitUntil([&] { return face_a2->running == 1; }));
  ASSERT_TRUE(svc->RemoveStreamProcessor("a", kFace));

  // Removing the last one retires the stream: subscribers closed, frames unsubscribed.
  ASSERT_TRUE(svc->RemoveStreamProcessor("a", kMotion));
  EXPECT_EQ(sub->ReceiveFor(&r, 1s), RecvStatus::kClosed);
  EXPECT_EQ(capture->Subscriptions("a"), 0u);
  EXPECT_FALSE(factory->Built("a", kMotion)->IsReady());
  EXPECT_EQ(ErrText(svc->Unsubscribe("a", sub)), "stream a does not exist");
  EXPECT_THAT(svc->GetProcessedStreams(), UnorderedElementsAre("b"));

  // Stop leaves no task behind and every frame subscription closed.
  ASSERT_TRUE(svc->Stop());
  EXPECT_EQ(face_b->running, 0);
  EXPECT_TRUE(face_b->closed);
  // Includes the queue of "a", which had already been unsubscribed when its last processor was
  // removed.
  for (const auto& q : capture->HandedOut()) EXPECT_TRUE(q->Closed());
}

// Follows additions that fail at different stages: in the factory, at the processor limit, on a
// duplicate type and on the frame subscription.
TEST_F(FrameProcessingServiceTest, FailedAdditionsLeaveNoTrace) {
  auto svc = NewFrameProcessingServiceWithConfig({2, 1, true});  // the default factory
  // The default factory refuses face_detection; the group made for it goes again.
  EXPECT_EQ(ErrText(svc->AddStreamProcessor("f", kFace, {})),
            "failed to add processor: failed to create processor: face detection processor not "
            "implemented yet");
  EXPECT_EQ(ErrText(svc->Subscribe("f")), "stream f has no processors");

  ASSERT_TRUE(svc->AddStreamProcessor("a", kMotion, {}));
  auto sub = svc->Subscribe("a").value();
  // The limit is tested before the factory is asked; otherwise this would report that face
  // detection is not implemented.
  EXPECT_EQ(ErrText(svc->AddStreamProcessor("a", kFace, {})),
            "maximum number of processors (1) reached for stream a");
  EXPECT_FALSE(sub->Closed());  // an existing stream keeps its subscribers

  // Result queues of 5, at most 3 processors and monitoring off. The raised limit lets the later
  // duplicate get as far as the group's own check.
  FrameProcessorServiceConfig wider{5, 3, false};
  ASSERT_TRUE(svc->ApplyGlobalConfig(wider));
  EXPECT_TRUE(logs.Has("frame_processing_service", "Global config updated"));
  EXPECT_EQ(svc->GetConfiguration().MaxProcessorsPerStream, 3);
  EXPECT_FALSE(svc->GetConfiguration().EnablePerformanceMonitoring);
  EXPECT_EQ(svc->Subscribe("a").value()->Capacity(), 5u);  // new subscriptions only
  EXPECT_EQ(sub->Capacity(), 2u);
  ASSERT_TRUE(svc->ApplyGlobalConfig({-4, 3, false}));  // not range-checked: a queue of one
  EXPECT_EQ(svc->Subscribe("a").value()->Capacity(), 1u);
  EXPECT_EQ(ErrText(svc->AddStreamProcessor("a", kMotion, {})),
            "failed to add processor: processor type motion_detection already exists for stream "
            "a");

  // Added before Start, not captured: logged at Start, the group stays without a pipeline.
  ASSERT_TRUE(svc->AddStreamProcessor("y", kMotion, {}));
  // Start succeeds even though "y" cannot be subscribed; one bad stream does not keep "a" from
  // running.
  ASSERT_TRUE(svc->Start(Context(), capture));
  EXPECT_TRUE(logs.Has("frame_processing_service",
                       "Failed to start processing for stream y: failed to subscribe to frame "
                       "stream: stream y does not exist"));
  EXPECT_EQ(capture->Subscriptions("a"), 1u);
  // Added while running, not captured: refused and gone.
  EXPECT_EQ(ErrText(svc->AddStreamProcessor("x", kMotion, {})),
            "failed to start processing: failed to subscribe to frame stream: stream x does not "
            "exist");
  EXPECT_EQ(ErrText(svc->Subscribe("x")), "stream x has no processors");
  EXPECT_THAT(svc->GetProcessedStreams(), UnorderedElementsAre("a", "y"));
  // Counts processors in the groups and not running tasks, so "y" shows 1 without having a
  // pipeline.
  EXPECT_EQ(svc->GetStreamWorkerCounts(), (std::map<std::string, int>{{"a", 1}, {"y", 1}}));
  EXPECT_EQ(ErrText(svc->Start(Context(), capture)), "frame processing service is already running");
  ASSERT_TRUE(svc->Stop());
}

// The service is not started here, so "s", "t" and "u" need not exist in the capture service.
TEST_F(FrameProcessingServiceTest, OperationErrors) {
  auto svc = Make();
  factory->fake_motion = true;
  // Kept in a variable so that errors::Is can look for this very error inside the combined one.
  const Error bad_history = errors::New("bad history");
  factory->prepare = [&](FakeProcessor& p) {
    p.apply_error = p.GetType() == "motion_detection" ? bad_history : errors::New("bad gpu");
    p.reset_error = errors::New("no model");
    p.close_error = errors::New("busy");
  };
  ASSERT_TRUE(svc->AddStreamProcessor("s", kMotion, {}));
  ASSERT_TRUE(svc->AddStreamProcessor("s", kFace, {}));
  ASSERT_TRUE(svc->AddStreamProcessor("t", kFace, {}));

  // Applying a config to a stream without processors is a success and not an error.
  EXPECT_TRUE(svc->ApplyStreamConfig("none", {}));
  auto applied = svc->ApplyStreamConfig("s", {});
  ASSERT_FALSE(applied);
  // Both messages appear in one error, so a failure in the first processor does not keep the
  // config from the second.
  EXPECT_THAT(applied.error().message(),
              HasSubstr("applying config to motion_detection processor of s: bad history"));
  EXPECT_THAT(applied.error().message(),
              HasSubstr("applying config to face_detection processor of s: bad gpu"));
  EXPECT_TRUE(errors::Is(applied.error(), bad_history));

  // The calls run in order while the array is built, before any is compared. The order matters:
  // "s" must still have both processors until its face processor is removed.
  const struct {
    Status got;
    const char* want;
    const Error* is = nullptr;  // the sentinel it wraps
  } cases[] = {
      {svc->ResetMotionDetection("z"), "stream z not found", &ErrStreamDoesNotExist},
      {svc->ResetMotionDetection("t"), "no motion detection processor found for stream t"},
      {svc->ResetMotionDetection("s"), "failed to reset motion detection for stream s: no model"},
      {svc->RemoveStreamProcessor("z", kMotion), "stream z does not exist", &ErrStreamDoesNotExist},
      {svc->RemoveStreamProcessor("t", kMotion),
       "failed to remove processor: processor type motion_detection does not exist for stream t",
       &ErrProcessorDoesNotExist},
      {svc->RemoveStreamProcessor("s", kFace),
       "failed to close face_detection processor of stream "
       "s: busy"},
      {svc->Unsubscribe("z", nullptr), "stream z does not exist"},
      {svc->Unsubscribe("t", std::make_shared<ResultChannel>(1)), "subscription does not exist"},
      {svc->Start(Context(), nullptr), "frame capture service cannot be nil"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(c.got), c.want);
    // What is not there is told by identity, and nothing else is.
    EXPECT_EQ(errors::Is(c.got, ErrStreamDoesNotExist), c.is == &ErrStreamDoesNotExist) << c.want;
    EXPECT_EQ(errors::Is(c.got, ErrProcessorDoesNotExist), c.is == &ErrProcessorDoesNotExist)
        << c.want;
  }
  // "s" is down to 1, so the face processor left the service even though closing it failed with
  // "busy".
  EXPECT_EQ(svc->GetStreamWorkerCounts(), (std::map<std::string, int>{{"s", 1}, {"t", 1}}));

  // Processors already built keep their errors; the one made for "u" next has none.
  factory->prepare = nullptr;
  ASSERT_TRUE(svc->AddStreamProcessor("u", kMotion, {}));
  ASSERT_TRUE(svc->ResetMotionDetection("u"));
  EXPECT_TRUE(
      logs.Has("frame_processing_service", "Reset motion detection background model for stream u"));
  auto sub = svc->Subscribe("u").value();
  ASSERT_TRUE(svc->Unsubscribe("u", sub));
  EXPECT_TRUE(sub->Closed());
  EXPECT_EQ(ErrText(svc->Unsubscribe("u", sub)), "subscription does not exist");

  // Stopped without having run: no "Stopped" line, and it cannot run any more.
  ASSERT_TRUE(svc->Stop());
  EXPECT_FALSE(logs.HasSubstring("frame_processing_service", "Stopped frame processing service"));
  EXPECT_EQ(ErrText(svc->Start(Context(), capture)), "frame processing service has been stopped");
  EXPECT_EQ(ErrText(svc->AddStreamProcessor("u", kMotion, {})),
            "frame processing service has been stopped");
  EXPECT_TRUE(svc->GetProcessedStreams().empty());
}

TEST_F(FrameProcessingServiceTest, CaptureRemovingTheStreamFirstEndsItsProcessors) {
  factory->fake_motion = true;
  auto svc = Make();
  ASSERT_TRUE(svc->Start(Context(), capture));
  ASSERT_TRUE(svc->AddStreamProcessor("a", kMotion, {}));
  auto fake = factory->Fake("a", kMotion);
  // Without this wait, running == 0 below could mean that the task had not started yet rather than
  // that it had ended.
  ASSERT_TRUE(WaitUntil([&] { return fake->running == 1; }));
  // Closes the frame queue behind the service's back, so the processor's loop ends on its own.
  ASSERT_TRUE(capture->RemoveStream("a"));
  ASSERT_TRUE(WaitUntil([&] { return fake->running == 0; }));
  // Succeeds although the capture service can no longer find the stream to unsubscribe from; that
  // is logged instead.
  ASSERT_TRUE(svc->RemoveStreamProcessor("a", kMotion));
  EXPECT_TRUE(logs.Has("frame_processing_service",
                       "Frame subscription of a already gone: stream a does not exist"));
  EXPECT_TRUE(fake->closed);
}

}  // namespace
}  // namespace tamblo::frameprocessing
