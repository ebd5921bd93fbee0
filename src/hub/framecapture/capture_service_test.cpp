#include "hub/framecapture/capture_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "testing/log_capture.h"
#include "testing/peers/camera.h"
#include "testing/testing.h"

namespace tamblo::framecapture {
namespace {

using namespace std::chrono_literals;
using ::tamblo::testing::Eventually;
using ::tamblo::testing::LogCapture;

std::string ErrText(const Status& st) { return st ? "ok" : st.error().message(); }

// A capturer whose frames and end the test decides.
class FakeCapturer : public FrameCapturerInterface {
 public:
  FakeCapturer(int fps, int width) : fps(fps), width(width) {}
  std::pair<int, int> GetDimensions() const override { return {width, width / 2}; }
  std::shared_ptr<FrameChannel> GetFrameChan() const override { return chan; }
  std::vector<FramePtr> GetLatestFrames() const override { return {}; }
  bool IsRunning() const override { return running; }
  Status Start() override {
    if (!start_error.empty()) return errors::New(start_error);
    running = true;
    started = true;
    return OkStatus();
  }
  Status StartWithSink(FrameSink to) override {
    TAMBLO_RETURN_IF_ERROR(Start());
    std::lock_guard lock(sink_mu);
    sink = std::move(to);
    return OkStatus();
  }
  void Stop() override {
    stopped = true;
    Finish();
  }
  // The capture ends by itself.
  void End() { Finish(); }
  // A frame from the decoder: to the sink when started with one, else onto the queue.
  FramePtr Push(uint8_t value) {
    auto f = std::make_shared<Frame>();
    f->Pixels = {value};
    std::lock_guard lock(sink_mu);
    if (sink.on_frame) {
      sink.on_frame(f);
    } else {
      chan->TrySend(f);
    }
    return f;
  }

  const int fps, width;
  std::shared_ptr<FrameChannel> chan = std::make_shared<FrameChannel>(50);
  std::string start_error;
  std::atomic<bool> running{false}, started{false}, stopped{false};

 private:
  // The end of the capture, once: the queue closes and the sink hears of it and is let go.
  void Finish() {
    running = false;
    chan->Close();
    FrameSink ended;
    {
      std::lock_guard lock(sink_mu);
      ended = std::exchange(sink, {});
    }
    if (ended.on_ended) ended.on_ended();
  }

  std::mutex sink_mu;
  FrameSink sink;
};

// Builds FakeCapturers and remembers them.
struct FakeFactory {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeCapturer>> built;
  std::string next_start_error;
  std::function<void()> during_build;  // runs inside the factory

  CapturerFactory Factory() {
    return [this](const Context&, const std::string&, const Source& source, int fps, int width,
                  int) -> Result<std::shared_ptr<FrameCapturerInterface>> {
      if (during_build) during_build();
      if (source.URL == "rtsp://bad") return errors::New("no such camera");
      auto cap = std::make_shared<FakeCapturer>(fps, width);
      std::lock_guard lock(mu);
      cap->start_error = next_start_error;
      built.push_back(cap);
      return std::shared_ptr<FrameCapturerInterface>(cap);
    };
  }
  std::shared_ptr<FakeCapturer> Last() {
    std::lock_guard lock(mu);
    return built.empty() ? nullptr : built.back();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return built.size();
  }
};

constexpr FrameCaptureServiceConfig kConfig{2, 10, 3, 2, 320};
const Source kSource{"rtsp://127.0.0.1:9/s"};

TEST(FrameCaptureServiceTest, AdmissionAndLifecycle) {
  LogCapture logs;
  FakeFactory fakes;
  auto svc = NewFrameCaptureServiceWithConfig(kConfig);
  svc->WithCapturerFactory(fakes.Factory());
  EXPECT_TRUE(svc->AddStream("a", kSource));
  EXPECT_EQ(ErrText(svc->AddStream("a", kSource)), "stream a already exists");
  EXPECT_EQ(ErrText(svc->AddStream("c", {"rtsp://bad"})),
            "failed to create capturer: no such camera");
  EXPECT_TRUE(svc->AddStream("b", kSource));
  EXPECT_EQ(ErrText(svc->AddStream("c", kSource)), "maximum concurrent streams limit reached (2)");
  EXPECT_TRUE(svc->RemoveStream("b"));
  EXPECT_EQ(ErrText(svc->RemoveStream("b")), "stream b does not exist");
  EXPECT_TRUE(errors::Is(svc->RemoveStream("b"), ErrStreamDoesNotExist));
  // Two adds of one stream racing: the one that registers second stops its unstarted capturer.
  fakes.during_build = [&] {
    fakes.during_build = nullptr;
    EXPECT_TRUE(svc->AddStream("c", kSource));
  };
  EXPECT_EQ(ErrText(svc->AddStream("c", kSource)), "stream c already exists");
  ASSERT_EQ(fakes.Count(), 4u);
  EXPECT_TRUE(fakes.built[3]->stopped);
  EXPECT_FALSE(fakes.built[3]->started);
  EXPECT_FALSE(fakes.built[2]->stopped);
  EXPECT_EQ(svc->GetActiveStreamCount(), 2);
  EXPECT_EQ(svc->GetStreamDimensions("c").value(), std::pair(320, 160));
  EXPECT_EQ(svc->GetStreamDimensions("x").error().message(), "stream x not found");

  // Streams added before Start wait for it; Start is refused after Stop.
  auto c = fakes.built[2];
  EXPECT_FALSE(c->started);
  ASSERT_TRUE(svc->Start(Context()));
  EXPECT_TRUE(c->started);
  EXPECT_EQ(ErrText(svc->Start(Context())), "frame capture service is already running");
  EXPECT_EQ(ErrText(svc->SetFrameRate(5)), "cannot change frame rate while service is running");
  ASSERT_TRUE(svc->Stop());
  EXPECT_TRUE(c->stopped);
  EXPECT_EQ(svc->GetActiveStreamCount(), 0);
  EXPECT_TRUE(logs.Has("frame_capture_service", "Stopped frame capture service"));
  EXPECT_EQ(ErrText(svc->Start(Context())), "frame capture service has been stopped");
  EXPECT_EQ(ErrText(svc->AddStream("d", kSource)), "frame capture service has been stopped");

  LogCapture logs2;
  auto never = NewFrameCaptureServiceWithConfig(kConfig);
  ASSERT_TRUE(never->Stop());
  EXPECT_FALSE(logs2.Has("frame_capture_service", "Stopped frame capture service"));
}

TEST(FrameCaptureServiceTest, FanOutSurvivesRebuildAndReportsOnlyRealEnds) {
  LogCapture logs;
  FakeFactory fakes;
  auto svc = NewFrameCaptureServiceWithConfig(kConfig);
  svc->WithCapturerFactory(fakes.Factory());
  std::mutex ended_mu;
  std::vector<std::string> ended;
  svc->OnCaptureEnded([&](const std::string& id) {
    std::lock_guard lock(ended_mu);
    ended.push_back(id);
  });
  ASSERT_TRUE(svc->Start(Context()));
  ASSERT_TRUE(svc->AddStream("a", kSource));
  auto first = fakes.Last();
  auto q1 = svc->Subscribe("a").value();
  auto q2 = svc->Subscribe("a").value();
  EXPECT_EQ(svc->Subscribe("zz").error().message(), "stream zz does not exist");

  // Every subscriber gets the same frame object; a full queue (capacity 3) drops.
  auto sent = first->Push(1);
  FramePtr got;
  ASSERT_EQ(q1->ReceiveFor(&got, 5s), RecvStatus::kOk);
  EXPECT_EQ(got, sent);
  for (uint8_t i = 2; i <= 5; ++i) first->Push(i);
  ASSERT_EQ(q1->ReceiveFor(&got, 5s), RecvStatus::kOk);
  EXPECT_TRUE(Eventually([&] { return q2->Size() == 3u; })) << q2->Size();

  // A new rate rebuilds; the old capturer is stopped without a report; queues stay.
  ASSERT_TRUE(svc->ApplyStreamConfig("a", 5, std::nullopt));
  auto second = fakes.Last();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->fps, 5);
  EXPECT_TRUE(second->started);
  EXPECT_TRUE(first->stopped);
  EXPECT_EQ(svc->GetStreamFrameRate("a"), 5);
  // The same values again rebuild nothing.
  ASSERT_TRUE(svc->ApplyStreamConfig("a", 5, std::nullopt));
  EXPECT_EQ(fakes.Last(), second);
  while (q1->TryReceive()) {
  }
  sent = second->Push(9);
  // Frames 1 to 5 of the first capturer may still be on their way to q1.
  do {
    ASSERT_EQ(q1->ReceiveFor(&got, 5s), RecvStatus::kOk);
  } while (got != sent && got->Pixels.at(0) <= 5);
  EXPECT_EQ(got, sent);

  // A rebuild whose start fails restores the override and keeps the running capturer.
  fakes.next_start_error = "boom";
  EXPECT_EQ(ErrText(svc->ApplyStreamConfig("a", 7, 640)), "failed to restart capturer for a: boom");
  EXPECT_EQ(svc->GetStreamFrameRate("a"), 5);
  EXPECT_TRUE(second->running);
  fakes.next_start_error.clear();

  // Restart of a running capture changes nothing; of an unknown stream fails by identity.
  EXPECT_TRUE(svc->RestartStream("a", kSource));
  EXPECT_EQ(fakes.Last()->start_error, "boom");  // no capturer built since the failed one
  auto unknown = svc->RestartStream("nope", kSource);
  EXPECT_TRUE(errors::Is(unknown, ErrStreamDoesNotExist));
  EXPECT_EQ(ErrText(unknown), "restarting stream nope: stream does not exist");

  // A capture that ends by itself is reported once; the restart feeds the same queues.
  // The wait never holds ended_mu between looks: the report needs it.
  second->End();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(ended_mu);
    return !ended.empty();
  }));
  {
    std::lock_guard lock(ended_mu);
    EXPECT_EQ(ended, std::vector<std::string>{"a"});
  }
  EXPECT_EQ(ErrText(svc->RestartStream("a", {""})), "no RTSP URL given to restart stream a");
  ASSERT_TRUE(svc->RestartStream("a", kSource));
  auto third = fakes.Last();
  EXPECT_TRUE(third->started);
  sent = third->Push(3);
  ASSERT_EQ(q2->ReceiveFor(&got, 5s), RecvStatus::kOk);  // what was queued before comes first
  while (q2->TryReceive()) {
  }

  // RemoveStream closes the queues; the override outlives it.
  ASSERT_TRUE(svc->RemoveStream("a"));
  EXPECT_TRUE(q1->Closed());
  EXPECT_EQ(ErrText(svc->Unsubscribe("a", q1)), "stream a does not exist");
  EXPECT_EQ(svc->GetStreamFrameRate("a"), 5);
  ASSERT_TRUE(svc->Stop());
  std::lock_guard lock(ended_mu);
  EXPECT_EQ(ended.size(), 1u) << logs.Dump();
}

TEST(FrameCaptureServiceTest, SettingsChangedWhileAdding) {
  FakeFactory fakes;
  auto svc = NewFrameCaptureServiceWithConfig(kConfig);
  svc->WithCapturerFactory(fakes.Factory());
  fakes.during_build = [&] { ASSERT_TRUE(svc->ApplyStreamConfig("a", 5, std::nullopt)); };
  EXPECT_EQ(ErrText(svc->AddStream("a", kSource)),
            "capture settings of stream a changed while it was being added");
  EXPECT_TRUE(fakes.Last()->stopped);
  fakes.during_build = nullptr;
  ASSERT_TRUE(svc->AddStream("a", kSource));
  EXPECT_EQ(fakes.Last()->fps, 5);
  auto q = svc->Subscribe("a").value();
  EXPECT_EQ(ErrText(svc->Unsubscribe("a", std::make_shared<FrameChannel>(1))),
            "subscription does not exist");
  EXPECT_TRUE(svc->Unsubscribe("a", q));
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(ErrText(svc->ApplyStreamConfig("a", 61, std::nullopt)),
            "invalid frame rate: 61 (must be 1-60)");
  EXPECT_EQ(ErrText(svc->SetTargetWidth(0)),
            "target width must be between 1 and 4096 pixels, got 0");
}

// The default capturer with a scripted decoder: it writes frames 1 to 4 (16x16, each filled with
// its number), waits for the file "go" and exits.
TEST(FrameCaptureServiceDecoderTest, ReaderThreadHandsFramesOnInOrderAndReportsTheEnd) {
  LogCapture logs;
  testing::TempDir dir;
  const std::string ffmpeg = dir.Sub("ffmpeg");
  testing::WriteFile(ffmpeg,
                     "#!/usr/bin/python3\nimport os, sys, time\n"
                     "for i in range(1, 5):\n"
                     "    sys.stdout.buffer.write(bytes([i]) * 256)\n"
                     "sys.stdout.buffer.flush()\n"
                     "while not os.path.exists(" +
                         text::Quote(dir.Sub("go")) +
                         "):\n"
                         "    time.sleep(0.02)\n");
  ::chmod(ffmpeg.c_str(), 0755);
  testing::ScopedEnv path(
      "PATH",
      dir.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  auto svc = NewFrameCaptureServiceWithConfig({1, 10, 3, 2, 16});
  std::atomic<int> ended{0};
  svc->OnCaptureEnded([&](const std::string& id) {
    EXPECT_EQ(id, "hub/p");
    ++ended;
  });
  ASSERT_TRUE(svc->AddStream("hub/p", {"rtsp://127.0.0.1:9/s", 16, 16}));
  auto q = svc->Subscribe("hub/p").value();
  const size_t threads_before = testing::ThreadsOfThisProcess();
  ASSERT_TRUE(svc->Start(Context()));
  // The decoder's reader is the only thread a captured stream adds.
  EXPECT_EQ(testing::ThreadsOfThisProcess(), threads_before + 1);
  // The frames in the order the decoder wrote them.
  for (uint8_t i = 1; i <= 3; ++i) {
    FramePtr got;
    ASSERT_EQ(q->ReceiveFor(&got, 10s), RecvStatus::kOk) << int(i);
    EXPECT_EQ(got->Pixels, std::vector<uint8_t>(256, i));
    EXPECT_EQ(got->StreamID, "hub/p");
  }
  testing::WriteFile(dir.Sub("go"), "");
  EXPECT_TRUE(Eventually([&] { return ended.load() == 1; }, 10s)) << logs.Dump();
  EXPECT_TRUE(logs.Has("frame_capture_service", "Capture of stream hub/p ended unexpectedly"));
  EXPECT_FALSE(q->Closed());  // the stream stays, for a restart
  ASSERT_TRUE(svc->Stop());
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(ended.load(), 1);
}

// With the real peers: the default capturer through the service to a subscriber.
TEST(FrameCaptureServiceCameraTest, SubscriberGetsCameraFrames) {
  auto cam = testing::peers::RtspCamera::Start({.width = 640, .height = 480});
  ASSERT_TRUE(cam) << cam.error();
  auto svc = NewFrameCaptureServiceWithConfig(kStartupCaptureConfig);
  ASSERT_TRUE(svc->Start(Context()));
  ASSERT_TRUE(svc->AddStream("hub/main", {(*cam)->url(), 640, 480}));
  auto q = svc->Subscribe("hub/main").value();
  FramePtr got;
  ASSERT_EQ(q->ReceiveFor(&got, 20s), RecvStatus::kOk);
  EXPECT_EQ(got->Pixels.size(), 320u * 240u);
  EXPECT_EQ(got->StreamID, "hub/main");
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
  EXPECT_TRUE(q->Closed());
}

}  // namespace
}  // namespace tamblo::framecapture
