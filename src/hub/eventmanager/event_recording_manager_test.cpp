/*
 * Exercises a real recording manager, built through NewRecordingManager, against in-memory fakes
 * for stream processing, alert sending and clip uploading, on top of a test store of devices and
 * channels. A test normally calls Build, registers recorders or builds a clip handler, then pushes
 * motion results or finished clips in and watches counters, queues and captured log lines. Motion
 * episodes follow a fake clock that the test advances by hand, while hand-off waits and polling
 * use real time. Background effects are therefore polled with Eventually, and checks that nothing
 * happened sleep briefly first.
 */
#include "hub/eventmanager/event_recording_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/repositories/entity_test_util.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::eventmanager {
namespace {

using namespace std::chrono_literals;
using frameprocessing::ProcessingResult;
using frameprocessing::ResultChannel;
using repositories::entity_testing::MakeChannel;
using repositories::entity_testing::MakeDevice;
using repositories::entity_testing::MakeHubChannel;
using repositories::entity_testing::MakeHubProfile;
using repositories::entity_testing::MakeProfile;

using tamblo::testing::Eventually;

// Subscriptions like the real service's; the test pushes results into them.
class FakeProcessing final : public frameprocessing::FrameProcessingService {
 public:
  // The stubs from here down to ResetMotionDetection succeed or return empty values and keep no
  // state; the tests depend on the subscription calls below.
  Status ApplyGlobalConfig(const frameprocessing::FrameProcessorServiceConfig&) override {
    return OkStatus();
  }
  Status Start(const Context&, std::shared_ptr<framecapture::FrameCaptureService>) override {
    return OkStatus();
  }
  Status Stop() override { return OkStatus(); }
  Status AddStreamProcessor(const std::string&, frameprocessing::FrameProcessorType,
                            const frameprocessing::ProcessorConfig&) override {
    return OkStatus();
  }
  Status ApplyStreamConfig(const std::string&, const frameprocessing::ProcessorConfig&) override {
    return OkStatus();
  }
  frameprocessing::FrameProcessorServiceConfig GetConfiguration() const override { return {}; }
  std::vector<std::string> GetProcessedStreams() const override { return {}; }
  std::map<std::string, int> GetStreamWorkerCounts() const override { return {}; }
  Status RemoveStreamProcessor(const std::string&, frameprocessing::FrameProcessorType) override {
    return OkStatus();
  }
  Status ResetMotionDetection(const std::string&) override { return OkStatus(); }
  // Each call adds a separate queue with room for 10 results, so subscribing twice to a path
  // counts as two. After Refuse it fails before touching the map, which lets a test see how the
  // manager passes the error on.
  Result<std::shared_ptr<ResultChannel>> Subscribe(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (refuse_) return errors::Errorf("stream {} has no processors", path);
    auto queue = std::make_shared<ResultChannel>(10);
    queues_[path].push_back(queue);
    return queue;
  }
  // The queue pointer identifies the subscription. An unknown one is an error, so removing the
  // same subscription twice fails the second time. The queue is closed before it is erased.
  Status Unsubscribe(const std::string& path,
                     const std::shared_ptr<ResultChannel>& queue) override {
    std::lock_guard lock(mu_);
    auto& list = queues_[path];
    auto it = std::find(list.begin(), list.end(), queue);
    if (it == list.end()) return errors::New("subscription does not exist");
    (*it)->Close();
    list.erase(it);
    return OkStatus();
  }

  // The returned handle and the stored one are the same object, and UnsubscribeResults later
  // compares pointers to find it. Handlers are kept only in that object, so a copied handler set
  // could not be used to unsubscribe.
  Result<frameprocessing::ResultSubscriptionPtr> SubscribeResults(
      const std::string& path, frameprocessing::ResultHandlers handlers) override {
    std::lock_guard lock(mu_);
    if (refuse_) return errors::Errorf("stream {} has no processors", path);
    auto handle = std::make_shared<Subscription>();
    handle->handlers = std::move(handlers);
    handlers_[path].push_back(handle);
    return frameprocessing::ResultSubscriptionPtr(handle);
  }
  Status UnsubscribeResults(const std::string& path,
                            const frameprocessing::ResultSubscriptionPtr& subscription) override {
    std::lock_guard lock(mu_);
    auto& list = handlers_[path];
    auto it =
        std::find_if(list.begin(), list.end(), [&](const auto& h) { return h == subscription; });
    if (it == list.end()) return errors::New("subscription does not exist");
    list.erase(it);
    return OkStatus();
  }

  // Counts queue and handler subscriptions together, so the tests do not depend on which of the
  // two ways the manager uses. Asking for an unknown path creates empty entries and returns 0.
  size_t Subscriptions(const std::string& path) {
    std::lock_guard lock(mu_);
    return queues_[path].size() + handlers_[path].size();
  }
  // Offers a detected motion result to every subscriber of the path.
  void Motion(const std::string& path, bool detected = true,
              std::string type = "motion_detection") {
    // One result object is shared by all subscribers. Its confidence of 0.25 is the value
    // FakeRecorder expects to get back, so the two must be changed together.
    auto result = std::make_shared<ProcessingResult>();
    result->StreamID = path;
    result->ProcessorType = std::move(type);
    result->IsDetected = detected;
    result->Confidence = 0.25;
    std::vector<std::shared_ptr<Subscription>> calls;
    {
      std::lock_guard lock(mu_);
      for (auto& queue : queues_[path]) (void)queue->TrySend(result);
      // The handlers are copied under the lock and called after it is released. A handler that
      // subscribes or unsubscribes from inside the call would otherwise lock the same
      // non-recursive mutex again. The shared pointers in the copy keep each subscription alive
      // during its call.
      calls = handlers_[path];
    }
    // Handlers run on the calling test thread, so whatever the manager does directly in on_result
    // is finished when Motion returns.
    for (const auto& h : calls) h->handlers.on_result(result);
  }
  // The stream's processing ends, as when its last processor is removed.
  void Close(const std::string& path) {
    std::vector<std::shared_ptr<Subscription>> calls;
    {
      std::lock_guard lock(mu_);
      for (auto& queue : queues_[path]) queue->Close();
      queues_.erase(path);
      // Swapping empties the path's list before any on_closed call runs, so Subscriptions already
      // reports 0 from inside those calls. As in Motion, the calls are made without the lock.
      calls.swap(handlers_[path]);
    }
    for (const auto& h : calls) {
      // on_closed is optional, and calling an empty std::function would throw.
      if (h->handlers.on_closed) h->handlers.on_closed();
    }
  }
  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }

 private:
  std::mutex mu_;
  struct Subscription : frameprocessing::ResultSubscription {
    frameprocessing::ResultHandlers handlers;
  };
  std::map<std::string, std::vector<std::shared_ptr<ResultChannel>>> queues_;
  std::map<std::string, std::vector<std::shared_ptr<Subscription>>> handlers_;
  bool refuse_ = false;
};

// Counts triggers instead of writing clips. Both members are atomic because the test thread polls
// them while manager tasks may be changing them.
class FakeRecorder final : public events::EventRecorder {
 public:
  void ApplyConfig(const events::Config&) override {}
  Status Start() override { return OkStatus(); }
  Status Stop() override {
    stopped = true;
    return OkStatus();
  }
  void TriggerEvent(const std::string& type, std::map<std::string, std::any> data) override {
    EXPECT_EQ(type, "motion_detection");
    // This checks the type as well as the value: any_cast throws if confidence is not stored as a
    // double, and at() throws if the key is absent. Exact comparison works because 0.25 has an
    // exact binary form.
    EXPECT_EQ(std::any_cast<double>(data.at("confidence")), 0.25);
    ++triggers;
  }
  std::atomic<int> triggers{0};
  std::atomic<bool> stopped{false};
};

// Records the device ID of each alert in arrival order. Sent returns a copy made under the lock,
// so a test can compare it while further alerts arrive.
class FakeSender final : public MotionAlertSender {
 public:
  Status SendMotionDetected(const std::string& device_id) override {
    std::lock_guard lock(mu_);
    sent_.push_back(device_id);
    return OkStatus();
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

class FakeUploader final : public EventUploaderInterface {
 public:
  void ApplyConfig(const RuntimeEventRecordingConfig&) override {}
  RuntimeEventRecordingConfig GetConfig() const override { return {}; }
  std::shared_ptr<RecordedEventQueue> GetUploadQueue() override { return queue; }
  void SetHubID(const std::string& id) override { hub_id = id; }
  Status Start() override { return OkStatus(); }
  Status Stop() override {
    queue->Close();
    return OkStatus();
  }
  // Room for one event makes the full-queue cases simple: a single TrySend of an empty event
  // blocks every later clip until the test receives it.
  std::shared_ptr<RecordedEventQueue> queue = std::make_shared<RecordedEventQueue>(1);
  std::string hub_id;
};

// A pool that runs nothing (the manager only hands it out here).
class NullPool final : public events::JobSubmitter {
 public:
  bool Submit(events::Job) override { return false; }
};

// Holds the store contents, the fakes and the manager shared by the tests. Build is left to each
// test, so stored records and handoff_backlog_ can be changed before the manager exists.
class RecordingManagerTest : public repositories::entity_testing::EntityStoreTest {
 protected:
  void SetUp() override {
    EntityStoreTest::SetUp();
    Put(MakeDevice("d1"));
    Put(MakeChannel("c1", "d1"));
    Put(MakeProfile("p1", "c1"));
    Put(MakeProfile("p2", "c1"));
    // Both hub channels belong to channel c1 on device d1, so an alert for either one names d1.
    // The ID h1 is also a prefix of h10, so matching stream paths on "h1" without the slash would
    // wrongly include h10/p1.
    for (const char* id : {"h1", "h10"}) {
      models::HubChannel hc = MakeHubChannel(id, "c1");
      hc.IsMotionDetectionNotificationEnabled = true;
      Put(hc);
    }
    Put(MakeHubProfile("hp1", "h1", "p1"));
    Put(MakeHubProfile("hp2", "h1", "p2"));
  }
  void TearDown() override {
    // The manager is stopped and released before the base fixture takes the store down. The null
    // check covers a test that ended before Build made one, and the status is ignored because a
    // test may already have stopped it.
    if (manager_) (void)manager_->Stop();
    manager_.reset();
    EntityStoreTest::TearDown();
  }

  void Build(bool enabled = true, bool with_uploader = true) {
    RecordingManagerDeps deps;
    deps.config.Enabled = enabled;
    deps.frame_processing = processing_;
    deps.notifier = notifier_;
    deps.hub_channels = hub_channels_;
    if (with_uploader) deps.uploader = uploader_;
    deps.current_hub = [](const Context&) -> Result<std::optional<models::Hub>> {
      models::Hub hub;
      hub.ID = "hub-1";
      return std::optional<models::Hub>(hub);
    };
    deps.pool = std::make_shared<NullPool>();
    deps.clock = &fake_clock_;
    // Shortened from the 30 s default so that the warning about a full upload queue appears within
    // a polling wait.
    deps.handoff_timeout = 100ms;
    if (handoff_backlog_ > 0) deps.handoff_backlog = handoff_backlog_;
    manager_ = NewRecordingManager(std::move(deps));
    manager_->SetMotionAlertSender(sender_);
    // A failed ASSERT here leaves Build but not the calling test, which then carries on with a
    // manager that did not start.
    ASSERT_TRUE(manager_->Start());
  }

  // One motion result on path, handled before this returns.
  void MotionOn(const std::string& path, FakeRecorder& recorder) {
    // The count is read before the push and must then exceed it, so earlier triggers cannot
    // satisfy the wait. A higher count shows that the recorder was triggered, not that an alert
    // went out; alerts run in their own tasks and are polled separately.
    const int before = recorder.triggers;
    processing_->Motion(path);
    ASSERT_TRUE(Eventually([&] { return recorder.triggers > before; }));
  }

  size_t handoff_backlog_ = 0;  // 0: the default
  testing::LogCapture logs_;
  FakeClock fake_clock_;
  std::shared_ptr<FakeProcessing> processing_ = std::make_shared<FakeProcessing>();
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
  std::shared_ptr<RecordingManager> manager_;
};

TEST_F(RecordingManagerTest, OneAlertPerEpisodeOfAHubChannel) {
  Build();
  EXPECT_EQ(uploader_->hub_id, "hub-1");
  auto first = std::make_shared<FakeRecorder>();
  auto second = std::make_shared<FakeRecorder>();
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("h1/p1", first));
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("h1/p2", second));

  // A result every second for five minutes on one stream, and on the other stream 10 s in.
  for (int s = 0; s < 300; ++s) {
    // At second 10 the result comes from h1/p2 instead of h1/p1. Both belong to hub channel h1, so
    // an episode kept per stream would send a second alert here.
    MotionOn(s == 10 ? "h1/p2" : "h1/p1", s == 10 ? *second : *first);
    fake_clock_.Advance(1s);
  }
  ASSERT_TRUE(Eventually([&] { return sender_->Sent().size() == 1; }));
  // 59.9 s of quiet is still the same episode; 60 s starts a new one.
  fake_clock_.Advance(58900ms);
  // The last loop result came at 299 s and the clock then stood at 300 s. Advancing 58.9 s gives
  // 358.9 s, a gap of 59.9 s, so no alert is due. This result restarts the quiet period, and the
  // next one at 418.9 s is exactly 60 s later and opens a new episode.
  MotionOn("h1/p1", *first);
  fake_clock_.Advance(60s);
  MotionOn("h1/p1", *first);
  ASSERT_TRUE(Eventually([&] { return sender_->Sent().size() == 2; }));
  // Gives a surplus alert time to arrive before the exact comparison; the wait above ends as soon
  // as the second one is in.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sender_->Sent(), (std::vector<std::string>{"d1", "d1"}));

  // Results that report no detection, or come from another kind, trigger nothing.
  const int triggers = first->triggers;
  processing_->Motion("h1/p1", false);
  processing_->Motion("h1/p1", true, "face_detection");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(first->triggers, triggers);
}

// The first motion at 0 s opens an episode while notifications are off. They are turned on and
// motion follows at 30 s, inside the 60 s window, so the alert would appear only if the silent
// first motion had left the episode clock untouched. The missing log line shows that a
// switched-off notification is not reported as a failed alert.
TEST_F(RecordingManagerTest, NotificationsOffSendNothingButTheEpisodeClockMoves) {
  auto hc = Stored<models::HubChannel>("h1");
  hc.IsMotionDetectionNotificationEnabled = false;
  ASSERT_TRUE(database::Save(H(), hc));
  Build();
  auto recorder = std::make_shared<FakeRecorder>();
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("h1/p1", recorder));
  MotionOn("h1/p1", *recorder);
  hc.IsMotionDetectionNotificationEnabled = true;
  ASSERT_TRUE(database::Save(H(), hc));
  fake_clock_.Advance(30s);
  MotionOn("h1/p1", *recorder);  // same episode: still no alert
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sender_->Sent().empty());
  EXPECT_FALSE(logs_.HasSubstring(kManagerLogTag, "No motion alert")) << logs_.Dump();
}

TEST_F(RecordingManagerTest, AlertsWithoutARecorderForAChannelThatRecordsNoClips) {
  Build();
  ASSERT_TRUE(manager_->WatchMotionAlerts("h1/p1"));
  // Motion is called directly because MotionOn waits for a recorder's trigger count, and this path
  // has no recorder.
  processing_->Motion("h1/p1");
  ASSERT_TRUE(Eventually([&] { return sender_->Sent().size() == 1; }));
  EXPECT_FALSE(logs_.HasSubstring(kManagerLogTag, "no wrapper found")) << logs_.Dump();
  ASSERT_TRUE(manager_->RemoveEventRecorderWrapper("h1/p1"));
  EXPECT_EQ(processing_->Subscriptions("h1/p1"), 0u);
}

// Motion results are handled on the thread that delivers them: watched streams, with or without
// a recorder, add no thread to the manager. A stream whose processing ends is no longer watched,
// and a later change of its hub channel watches it again.
TEST_F(RecordingManagerTest, WatchedStreamsRunNoThreadOfTheirOwn) {
  Build();
  auto p1 = std::make_shared<FakeRecorder>();
  auto p2 = std::make_shared<FakeRecorder>();
  // Counted after Build, so threads started by the manager itself are in the baseline. The
  // comparison below comes before any motion, because alert tasks may add threads of their own.
  const size_t threads_before = tamblo::testing::ThreadsOfThisProcess();
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("h1/p1", p1));
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("h1/p2", p2));
  ASSERT_TRUE(manager_->WatchMotionAlerts("h10/p1"));
  EXPECT_EQ(tamblo::testing::ThreadsOfThisProcess(), threads_before);
  MotionOn("h1/p1", *p1);
  MotionOn("h1/p2", *p2);
  // The result on h1/p2 must not reach the recorder of h1/p1, although both share a hub channel.
  EXPECT_EQ(p1->triggers, 1);

  processing_->Close("h1/p1");
  // No polling is needed: Close runs on_closed on this thread, so the log line must exist when it
  // returns.
  EXPECT_TRUE(logs_.Has(kManagerLogTag, "Result channel closed for stream h1/p1"));
  EXPECT_EQ(processing_->Subscriptions("h1/p1"), 0u);
  auto hc = hub_channels_->GetByID(Context::Background(), "h1");
  ASSERT_TRUE(hc);
  hc->Name = "renamed";
  // The update changes only the name, so watching must resume on any change of the hub channel,
  // not just on a change of its motion setting. The change is handled in the background, hence the
  // wait. The last check confirms that h1/p2, still watched, did not get a second subscription.
  ASSERT_TRUE(hub_channels_->Update(User(), *hc));
  ASSERT_TRUE(Eventually([&] { return processing_->Subscriptions("h1/p1") == 1; }));
  MotionOn("h1/p1", *p1);
  EXPECT_EQ(processing_->Subscriptions("h1/p2"), 1u);
}

TEST_F(RecordingManagerTest, RegistrationRules) {
  Build();
  auto recorder = std::make_shared<FakeRecorder>();
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("h1/p1", recorder));
  auto twice = manager_->AddEventRecorderWrapper("h1/p1", std::make_shared<FakeRecorder>());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "event recorder wrapper for stream h1/p1 already exists");
  // The rejected duplicate must leave no subscription behind; a count of 2 would mean each motion
  // result is handled twice.
  EXPECT_EQ(processing_->Subscriptions("h1/p1"), 1u);

  // Motion detection off: registered without a subscription.
  auto hc = Stored<models::HubChannel>("h10");
  // Saved after the manager has started, so registration has to read the hub channel's current
  // state rather than one remembered from Start.
  hc.IsMotionDetectionEnabled = false;
  ASSERT_TRUE(database::Save(H(), hc));
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("h10/p1", std::make_shared<FakeRecorder>()));
  EXPECT_EQ(processing_->Subscriptions("h10/p1"), 0u);

  // A refused subscription registers nothing.
  processing_->Refuse();
  // Uses a path with no recorder yet, since h1/p1 would fail with the duplicate error instead. The
  // expected text is the manager's prefix followed by the fake's own message.
  auto refused = manager_->AddEventRecorderWrapper("h1/p2", std::make_shared<FakeRecorder>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to subscribe to processing results for h1/p2: stream h1/p2 has no processors");

  ASSERT_TRUE(manager_->RemoveEventRecorderWrapper("h1/p1"));
  EXPECT_TRUE(recorder->stopped);
  EXPECT_EQ(processing_->Subscriptions("h1/p1"), 0u);
  EXPECT_TRUE(manager_->RemoveEventRecorderWrapper("nothing/here"));
}

TEST_F(RecordingManagerTest, DisabledRecordingRegistersNothing) {
  Build(/*enabled=*/false);
  EXPECT_TRUE(logs_.Has(kManagerLogTag, "Event recording is disabled"));
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("h1/p1", std::make_shared<FakeRecorder>()));
  EXPECT_EQ(processing_->Subscriptions("h1/p1"), 0u);
  // Repeating the same path is the real check: had the first call registered anything, this one
  // would fail with "already exists".
  EXPECT_TRUE(manager_->AddEventRecorderWrapper("h1/p1", std::make_shared<FakeRecorder>()));
}

TEST_F(RecordingManagerTest, HubChannelChangesFollowMotionDetectionAndDeletes) {
  Build();
  auto p1 = std::make_shared<FakeRecorder>();
  auto p2 = std::make_shared<FakeRecorder>();
  auto other = std::make_shared<FakeRecorder>();
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("h1/p1", p1));
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("h1/p2", p2));
  // The control stream: changes to h1 must leave this recorder running and still subscribed.
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("h10/p1", other));

  auto hc = hub_channels_->GetByID(Context::Background(), "h1");
  ASSERT_TRUE(hc);
  hc->IsMotionDetectionEnabled = false;
  ASSERT_TRUE(hub_channels_->Update(User(), *hc));
  ASSERT_TRUE(Eventually([&] {
    return processing_->Subscriptions("h1/p1") == 0 && processing_->Subscriptions("h1/p2") == 0;
  }));
  EXPECT_FALSE(p1->stopped);  // recorders stay
  hc->IsMotionDetectionEnabled = true;
  ASSERT_TRUE(hub_channels_->Update(User(), *hc));
  ASSERT_TRUE(Eventually([&] {
    return processing_->Subscriptions("h1/p1") == 1 && processing_->Subscriptions("h1/p2") == 1;
  }));

  ASSERT_TRUE(hub_channels_->SoftDelete(User(), "h1"));
  ASSERT_TRUE(Eventually([&] { return p1->stopped && p2->stopped; }));
  // Checked without polling, so the subscription must already be gone by the time both recorders
  // have stopped.
  EXPECT_EQ(processing_->Subscriptions("h1/p1"), 0u);
  EXPECT_FALSE(other->stopped);
  EXPECT_EQ(processing_->Subscriptions("h10/p1"), 1u);
}

TEST_F(RecordingManagerTest, ClipHandOffWaitsForRoomInsteadOfDroppingTheClip) {
  Build();
  auto handler = manager_->BuildClipReadyHandler("h1/p1");
  // The queue is full: the hand-off warns after its wait, and still delivers once there is room.
  ASSERT_TRUE(uploader_->queue->TrySend(std::make_shared<RecordedEvent>()));
  const Time start = SystemClock().Now();
  // The call must return while the queue is full, because this same thread makes the room further
  // down; a handler that waited for space here would never let the test reach that point.
  handler({"/clips/h1_p1/event_1.mp4", "event_1.mp4", start, start + 10s});
  ASSERT_TRUE(Eventually([&] { return logs_.HasSubstring(kManagerLogTag, "Timed out queuing"); }));
  std::shared_ptr<RecordedEvent> blocker, event;
  // Receiving the blocker frees the only slot. The clip must follow although its wait has already
  // timed out once, which shows that the timeout only warns and does not give the clip up.
  ASSERT_EQ(uploader_->queue->ReceiveFor(&blocker, 1s), RecvStatus::kOk);
  ASSERT_EQ(uploader_->queue->ReceiveFor(&event, 5s), RecvStatus::kOk);
  EXPECT_EQ(event->HubChannelID, "h1");
  EXPECT_EQ(event->StreamID, "h1/p1");
  EXPECT_EQ(event->FileName, "event_1.mp4");
  EXPECT_EQ(event->UploadStatus, "pending");
  // A UUID in its usual text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(event->ID.size(), 36u);
  EXPECT_EQ(event->EventEndTime - event->EventStartTime, 10s);
  // The line may be logged just after the event enters the queue, so receiving the event does not
  // prove it is there yet.
  ASSERT_TRUE(Eventually([&] {
    return logs_.Has(kManagerLogTag,
                     "Queued event " + event->ID + " for upload (file: event_1.mp4)");
  }));

  // Paths that are not "<hub channel>/<profile>" are not handed on.
  for (const char* bad : {"h1", "h1/p1/x"}) {
    manager_->BuildClipReadyHandler(bad)({"/c/x.mp4", "x.mp4", start, start});
    EXPECT_TRUE(logs_.Has(kManagerLogTag, std::string("Invalid stream ID format: ") + bad));
  }
}

// An uploader that takes nothing for a long time: clips wait in a bounded list, not one thread
// each; the clips beyond the bound are named in the log and their files stay; the waiting ones
// reach the queue in order once it has room.
TEST_F(RecordingManagerTest, AStalledUploaderKeepsABoundedListOfClipsAndNoThreadPerClip) {
  // Has to be set before Build, which copies it into the manager's settings.
  handoff_backlog_ = 20;
  Build();
  tamblo::testing::TempDir clips("handoff_clips");
  ASSERT_TRUE(uploader_->queue->TrySend(std::make_shared<RecordedEvent>()));  // full from now on
  auto handler = manager_->BuildClipReadyHandler("h1/p1");
  const Time start = SystemClock().Now();
  const size_t threads = tamblo::testing::ThreadsOfThisProcess();
  constexpr int kClips = 60;
  for (int i = 0; i < kClips; ++i) {
    const std::string name = fmt::format("event_{}.mp4", i);
    tamblo::testing::WriteFile(clips.Sub(name), "clip");
    handler({clips.Sub(name), name, start + i * 1s, start + i * 1s + 10s});
  }
  ASSERT_TRUE(Eventually([&] { return logs_.HasSubstring(kManagerLogTag, "Timed out queuing"); }));
  // A few shared tasks (the hand-off task, the timer service), not one per clip.
  EXPECT_LE(tamblo::testing::ThreadsOfThisProcess(), threads + 8);

  // Twenty wait in the list and at most one more is being offered; every other one is named.
  std::vector<std::string> refused;
  for (const auto& line : logs_.Lines()) {
    if (line.tag == kManagerLogTag &&
        line.message.find("not queued for upload") != std::string::npos) {
      refused.push_back(line.message);
    }
  }
  // With 60 clips and 20 places, 40 are refused if the hand-off task has not yet taken a clip off
  // the list, and 39 if it holds one while offering it to the full queue.
  EXPECT_GE(refused.size(), static_cast<size_t>(kClips - 20 - 1));
  EXPECT_LE(refused.size(), static_cast<size_t>(kClips - 20));
  // Stops the test before back() is called on an empty vector, which is undefined behaviour.
  ASSERT_FALSE(refused.empty());
  // Nothing leaves the full queue during the loop, so the last clip, event_59.mp4, must find the
  // list full and be the last one named.
  EXPECT_THAT(refused.back(),
              ::testing::HasSubstr(
                  fmt::format("(file: {})", clips.Sub(fmt::format("event_{}.mp4", kClips - 1)))));
  for (int i = 0; i < kClips; ++i) {
    EXPECT_TRUE(std::filesystem::exists(clips.Sub(fmt::format("event_{}.mp4", i)))) << i;
  }

  // Room again: the waiting clips arrive in the order they were handed off, and every clip is
  // either delivered or named as refused. Which ones got a place depends on when the hand-off
  // task took its first clip off the list, so only the order is fixed.
  std::shared_ptr<RecordedEvent> event;
  ASSERT_EQ(uploader_->queue->ReceiveFor(&event, 1s), RecvStatus::kOk);  // the blocker
  std::vector<std::string> delivered;
  // Two seconds without an event count as the end of the backlog. Each receive frees the single
  // slot, so the hand-off task can deliver the next waiting clip.
  while (uploader_->queue->ReceiveFor(&event, 2s) == RecvStatus::kOk) {
    delivered.push_back(event->FileName);
  }
  // Delivered and refused clips must add up to 60, for example 21 and 39, so none is lost
  // silently.
  ASSERT_EQ(delivered.size() + refused.size(), static_cast<size_t>(kClips));
  int previous = -1;
  for (const std::string& name : delivered) {
    int index = -1;
    ASSERT_EQ(std::sscanf(name.c_str(), "event_%d.mp4", &index), 1) << name;
    // Strictly rising numbers rule out a clip delivered twice as well as one out of order. Gaps
    // are allowed, since refused clips leave them.
    EXPECT_GT(index, previous) << name;
    previous = index;
    for (const std::string& line : refused) {
      // The slash and closing bracket tie the match to the complete file name at the end of the
      // logged path.
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("/" + name + ")"))) << name;
    }
  }
}

TEST_F(RecordingManagerTest, WithoutAnUploaderClipsStayOnDisk) {
  Build(/*enabled=*/true, /*with_uploader=*/false);
  const Time now = SystemClock().Now();
  manager_->BuildClipReadyHandler("h1/p1")({"/c/x.mp4", "x.mp4", now, now});
  EXPECT_TRUE(logs_.Has(kManagerLogTag, "No uploader service available for stream h1/p1"));
}

TEST_F(RecordingManagerTest, StopStopsRecordersAndEndsWaitingHandOffs) {
  Build();
  auto recorder = std::make_shared<FakeRecorder>();
  ASSERT_TRUE(manager_->AddEventRecorderWrapper("h1/p1", recorder));
  ASSERT_TRUE(uploader_->queue->TrySend(std::make_shared<RecordedEvent>()));
  const Time now = SystemClock().Now();
  // The blocker fills the queue, so this clip is still waiting when Stop is called.
  manager_->BuildClipReadyHandler("h1/p1")({"/c/x.mp4", "x.mp4", now, now});
  ASSERT_TRUE(manager_->Stop());
  EXPECT_TRUE(recorder->stopped);
  EXPECT_TRUE(logs_.Has(kManagerLogTag, "Stopping wrapper for stream h1/p1"));
  EXPECT_TRUE(logs_.Has(kManagerLogTag, "All event recorder wrappers stopped"));
  // Either line is accepted, because the hand-off may notice the closed queue or the cancelled
  // context first. Neither is polled for, so the waiting clip must be dealt with before Stop
  // returns.
  EXPECT_TRUE(logs_.HasSubstring(kManagerLogTag, "Send recovered during shutdown") ||
              logs_.HasSubstring(kManagerLogTag, "Context cancelled, discarding event"))
      << logs_.Dump();
}

}  // namespace
}  // namespace tamblo::eventmanager
