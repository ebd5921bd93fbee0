/*
 * Checks the processor framework from the kind texts up to the group that owns a stream's
 * processors. The tests for kinds, statistics and the supported-types list call the real code
 * directly. Most group tests put FakeFactory behind the group, so that a test can make a close
 * fail and count the closes on the same objects the group holds. One group test uses
 * DefaultProcessorFactory instead, to show that group, factory and motion processor work together.
 */
#include "hub/frameprocessing/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "hub/frameprocessing/motion_detection_processor.h"

namespace tamblo::frameprocessing {
namespace {

TEST(FrameProcessorTypeTest, TextAndValidity) {
  const struct {
    int value;
    const char* text;
    bool valid;
  } cases[] = {
      {0, "motion_detection", true}, {1, "face_detection", true}, {2, "unknown", false},
      {7, "unknown", false},         {-1, "unknown", false},
  };
  // The enum has int as its fixed underlying type, so casting 7 or -1 to it is well defined and
  // gives a value that names no kind.
  for (const auto& c : cases) {
    const auto type = static_cast<FrameProcessorType>(c.value);
    EXPECT_EQ(String(type), c.text) << c.value;
    EXPECT_EQ(IsValid(type), c.valid) << c.value;
  }
}

TEST(DefaultProcessorFactoryTest, BuildsOnlyMotionDetection) {
  // The supported-types list is informative: an empty one still builds motion detection.
  DefaultProcessorFactory factory;
  auto motion = factory.CreateProcessor(FrameProcessorType::kMotionDetection, "hub1/p1", {});
  ASSERT_TRUE(motion.has_value()) << motion.error();
  EXPECT_TRUE((*motion)->IsReady());
  EXPECT_EQ((*motion)->GetType(), "motion_detection");

  const struct {
    int value;
    const char* message;
  } refused[] = {
      {1, "face detection processor not implemented yet"},
      {2, "invalid processor type: unknown"},
      {-1, "invalid processor type: unknown"},
  };
  // Kind 1 is valid but has no implementation, so its message differs from the one for values
  // outside the enum.
  for (const auto& c : refused) {
    auto p = factory.CreateProcessor(static_cast<FrameProcessorType>(c.value), "hub1/p1", {});
    ASSERT_FALSE(p.has_value()) << c.value;
    EXPECT_EQ(p.error().message(), c.message);
  }
}

TEST(DefaultProcessorFactoryTest, SupportedTypesList) {
  using T = FrameProcessorType;
  DefaultProcessorFactory factory({T::kMotionDetection, T::kFaceDetection});
  factory.AddSupportedType(T::kMotionDetection);  // already present: unchanged
  EXPECT_EQ(factory.GetSupportedTypes(), (std::vector<T>{T::kMotionDetection, T::kFaceDetection}));
  // The list takes kinds that have no name: it goes from {0, 1} to {0, 1, 5}, and removing 1 then
  // leaves {0, 5} in the old order.
  factory.AddSupportedType(static_cast<T>(5));
  factory.RemoveSupportedType(T::kFaceDetection);
  factory.RemoveSupportedType(static_cast<T>(9));  // absent: nothing
  EXPECT_EQ(factory.GetSupportedTypes(), (std::vector<T>{T::kMotionDetection, static_cast<T>(5)}));
  EXPECT_TRUE(factory.IsSupported(T::kMotionDetection));
  EXPECT_FALSE(factory.IsSupported(T::kFaceDetection));
}

// Republishes the protected UpdateStats and ResetStats as public, so that the statistics can be
// driven without a real processor or frames.
class StatsProbe : public BaseProcessor {
 public:
  StatsProbe() : BaseProcessor("motion_detection", "hub1/p1") {}
  using BaseProcessor::ResetStats;
  using BaseProcessor::UpdateStats;
};

// any_cast needs the exact stored type, so this also checks that a figure is kept as int64_t; a
// missing key or another type throws.
int64_t I64(const AnyMap& m, const std::string& key) { return std::any_cast<int64_t>(m.at(key)); }
double Avg(const AnyMap& m) { return std::any_cast<double>(m.at("average_processing_time_ms")); }

TEST(BaseProcessorTest, StatisticsAverageAndReset) {
  StatsProbe p;
  p.UpdateStats(10, true, false);
  // The first frame sets the average outright; blending it with the initial 0 would give 0.1 x 10
  // = 1.
  EXPECT_DOUBLE_EQ(Avg(p.GetStats()), 10);
  p.UpdateStats(20, false, true);
  auto stats = p.GetStats();
  // From the second frame on the average is blended: 0.1 x 20 + 0.9 x 10 = 11. The skipped frame
  // counts towards it too.
  EXPECT_DOUBLE_EQ(Avg(stats), 11);
  EXPECT_EQ(stats.size(), 9u);
  EXPECT_EQ(I64(stats, "frames_processed"), 2);
  EXPECT_EQ(I64(stats, "detections_count"), 1);
  EXPECT_EQ(I64(stats, "frames_skipped"), 1);
  EXPECT_EQ(I64(stats, "last_processing_time_ms"), 20);
  EXPECT_EQ(I64(stats, "error_count"), 0);
  // The bound tells milliseconds from seconds: a present-day time in seconds is about a thousand
  // times smaller and would fail.
  EXPECT_GT(I64(stats, "last_frame_timestamp"), 1'600'000'000'000);
  EXPECT_EQ(std::any_cast<std::string>(stats.at("processor_type")), "motion_detection");
  EXPECT_EQ(std::any_cast<std::string>(stats.at("stream_id")), "hub1/p1");

  p.ResetStats();
  stats = p.GetStats();
  // The average is left out of this loop because it is a double and I64 would throw on it.
  for (const char* key : {"frames_processed", "detections_count", "last_processing_time_ms",
                          "error_count", "frames_skipped", "last_frame_timestamp"}) {
    EXPECT_EQ(I64(stats, key), 0) << key;
  }
  p.UpdateStats(30, false, false);
  // After a reset the next frame counts as the first again, so the average is 30 and not 0.1 x 30
  // = 3.
  EXPECT_DOUBLE_EQ(Avg(p.GetStats()), 30);
}

// A processor whose Close can be made to fail.
class FakeProcessor : public FrameProcessor {
 public:
  explicit FakeProcessor(std::string type) : type_(std::move(type)) {}
  Status ApplyConfig(const ProcessorConfig&) override { return OkStatus(); }
  Status Close() override {
    // Counted before the failure check, so a refused close shows up in the count as well.
    ++closes;
    if (fail_close) return errors::New("close refused");
    return OkStatus();
  }
  AnyMap GetStats() const override { return {}; }
  std::string GetType() const override { return type_; }
  Status Initialize(const ProcessorConfig&) override { return OkStatus(); }
  bool IsReady() const override { return true; }
  Result<ProcessingResultPtr> ProcessFrame(const Context&, const framecapture::FramePtr&) override {
    // A null result without an error is how a processor reports a skipped frame.
    return ProcessingResultPtr();
  }
  Status Reset() override { return OkStatus(); }
  void StartProcessing(const Context&, std::shared_ptr<framecapture::FrameChannel>,
                       std::shared_ptr<ResultChannel>) override {}

  std::atomic<int> closes{0};
  bool fail_close = false;

 private:
  std::string type_;
};

// Refuses face detection and builds a FakeProcessor for each other value, unnamed ones included.
// It shares ownership of what it built through made, so a test can still inspect a processor after
// the group has let go of it.
class FakeFactory : public ProcessorFactory {
 public:
  Result<std::shared_ptr<FrameProcessor>> CreateProcessor(FrameProcessorType type,
                                                          const std::string&,
                                                          const ProcessorConfig&) override {
    if (type == FrameProcessorType::kFaceDetection) return errors::New("no faces here");
    auto p = std::make_shared<FakeProcessor>(String(type));
    made.push_back(p);
    return std::shared_ptr<FrameProcessor>(p);
  }
  std::vector<FrameProcessorType> GetSupportedTypes() const override { return {}; }
  std::vector<std::shared_ptr<FakeProcessor>> made;
};

TEST(FrameProcessorGroupTest, AddRemoveDetach) {
  using T = FrameProcessorType;
  auto factory = std::make_shared<FakeFactory>();
  FrameProcessorGroup group("hub1/p1", factory);
  EXPECT_TRUE(group.IsEmpty());
  ASSERT_TRUE(group.AddProcessor(T::kMotionDetection, {}).has_value());
  const auto first = group.GetProcessor(T::kMotionDetection);

  auto again = group.AddProcessor(T::kMotionDetection, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "processor type motion_detection already exists for stream hub1/p1");
  EXPECT_EQ(group.GetProcessor(T::kMotionDetection), first);
  // Still one processor made: the duplicate was turned down before the factory was asked to build
  // anything.
  EXPECT_EQ(factory->made.size(), 1u);

  auto refused = group.AddProcessor(T::kFaceDetection, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "failed to create processor: no faces here");

  auto absent = group.RemoveProcessor(T::kFaceDetection);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(),
            "processor type face_detection does not exist for stream hub1/p1");
  EXPECT_EQ(group.GetProcessorTypes(), std::vector<T>{T::kMotionDetection});

  // A failing close leaves the processor in the group.
  factory->made[0]->fail_close = true;
  auto failed = group.RemoveProcessor(T::kMotionDetection);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to close processor: close refused");
  EXPECT_NE(group.GetProcessor(T::kMotionDetection), nullptr);

  // Detaching hands the processor back unclosed; the copy taken before still holds it.
  const auto copy = group.GetProcessors();
  auto detached = group.DetachProcessor(T::kMotionDetection);
  ASSERT_TRUE(detached.has_value());
  EXPECT_EQ(*detached, first);
  // The one close is the refused attempt in RemoveProcessor above; detaching has added none.
  EXPECT_EQ(factory->made[0]->closes, 1);
  EXPECT_TRUE(group.IsEmpty());
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(group.GetProcessor(T::kMotionDetection), nullptr);
  auto detach_absent = group.DetachProcessor(T::kMotionDetection);
  ASSERT_FALSE(detach_absent.has_value());
  EXPECT_EQ(detach_absent.error().message(),
            "processor type motion_detection does not exist for stream hub1/p1");
}

TEST(FrameProcessorGroupTest, CloseClosesEveryProcessorAndReportsAFailure) {
  using T = FrameProcessorType;
  auto factory = std::make_shared<FakeFactory>();
  FrameProcessorGroup group("hub1/p1", factory);
  ASSERT_TRUE(group.AddProcessor(T::kMotionDetection, {}).has_value());
  // A second kind is needed beside motion detection, and FakeFactory refuses face detection, so an
  // unnamed value stands in as the map key.
  ASSERT_TRUE(group.AddProcessor(static_cast<T>(3), {}).has_value());
  // Only the first processor fails. The other must still be closed, and both must leave the group
  // despite the error.
  factory->made[0]->fail_close = true;
  auto st = group.Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "close refused");
  EXPECT_TRUE(group.IsEmpty());
  for (const auto& p : factory->made) EXPECT_EQ(p->closes, 1);
  // Closing a group that is already empty succeeds, so the earlier error is not reported twice.
  EXPECT_TRUE(group.Close().has_value());
}

TEST(FrameProcessorGroupTest, DefaultFactoryBuildsAWorkingMotionProcessor) {
  FrameProcessorGroup group("hub1/p1", std::make_shared<DefaultProcessorFactory>());
  ASSERT_TRUE(group.AddProcessor(FrameProcessorType::kMotionDetection, {}).has_value());
  // This shared pointer keeps the processor alive after RemoveProcessor, which lets the last check
  // see that it was closed and not merely dropped.
  auto p = group.GetProcessor(FrameProcessorType::kMotionDetection);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->IsReady());
  ASSERT_TRUE(group.RemoveProcessor(FrameProcessorType::kMotionDetection).has_value());
  EXPECT_FALSE(p->IsReady());
}

TEST(CloseResultChannelTest, TolerantOfRepeatedClose) {
  auto results = std::make_shared<ResultChannel>(2);
  CloseResultChannel(results);
  CloseResultChannel(results);
  CloseResultChannel(nullptr);
  EXPECT_TRUE(results->Closed());
}

}  // namespace
}  // namespace tamblo::frameprocessing
