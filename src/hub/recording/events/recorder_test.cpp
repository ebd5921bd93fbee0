/*
 * Drives the clip recorder through its public interface, with time, rendering and the render pool
 * replaced by fakes, and checks states, clips, files on disk and log lines. A test feeds it by
 * hand: Segment writes a file and reports it through a real segment recorder, Motion sends an
 * event, and advancing the fake clock ends the episode. The resulting job goes through the fake
 * submitter to the fake renderer, and the finished clip comes back through the handler into a
 * locked list. Times are given in seconds relative to the fake clock's start. Config, stream and
 * fakes have to be set up before the recorder is made, and blocked or held renders have to be let
 * go before the fixture is destroyed.
 */
#include "hub/recording/events/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/channel.h"
#include "base/task.h"
#include "hub/recording/segments/path.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace tamblo::events {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Polls in real time, because renders finish on other threads that the fake clock does not drive.
// The predicate is tried before the deadline is looked at, so a condition that already holds
// succeeds at once.
bool WaitUntil(const std::function<bool()>& pred, milliseconds timeout = milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Records every plan; writes a small file, or fails, or waits for Release first.
class FakeRenderer : public Renderer {
 public:
  // The cancellable context serves as a one-shot gate: cancelling it lets a blocked render go on,
  // and it stays open, so a later render with block_ set would not wait either.
  FakeRenderer() { std::tie(release_ctx_, release_) = Context::Background().WithCancel(); }
  Status Render(const Context& ctx, const ClipPlan& plan, const std::string& output_path) override {
    {
      std::lock_guard lock(mu_);
      // The plan is stored before the render can block, so a test can inspect it while the render
      // is still held.
      plans_.push_back(plan);
      ++started_;
      for (const SegmentInfo& seg : plan.Segments) {
        // Looked up when the render begins, which is the moment a file deleted too early would
        // hurt a real renderer.
        if (!std::filesystem::exists(seg.Path)) ++missing_inputs_;
      }
    }
    if (block_) {
      // Two contexts can end the wait and WaitFor watches one of them, so the loop wakes every 5
      // ms to check both.
      Context released = release_ctx_;
      while (!released.Done() && !ctx.Done()) released.WaitFor(milliseconds(5));
    }
    // Fails after the gate and before the write, so a failed render leaves no output file behind.
    if (fail_) return errors::New("encoder exploded");
    testing::WriteFile(output_path, std::string(2048, 'c'));
    return OkStatus();
  }
  std::vector<ClipPlan> Plans() {
    std::lock_guard lock(mu_);
    return plans_;
  }
  // Planned segment files that were gone when their render began.
  int MissingInputs() {
    std::lock_guard lock(mu_);
    return missing_inputs_;
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  void Release() { release_(); }

  // Not guarded by mu_: set these while no render is running, before the job they are meant for is
  // handed out.
  bool block_ = false;
  bool fail_ = false;

 private:
  std::mutex mu_;
  std::vector<ClipPlan> plans_;
  int started_ = 0;
  int missing_inputs_ = 0;
  Context release_ctx_;
  CancelFunc release_;
};

// Runs jobs on threads of its own, refuses them, or holds them until Drop destroys them unrun.
class FakeSubmitter : public JobSubmitter {
 public:
  enum class Mode { kRun, kRefuse, kHold };
  // The mode is read at each call, so a test can switch it between episodes. A held job counts as
  // accepted although it has not run, which is how a pool that later drops its queue looks to the
  // recorder.
  bool Submit(Job job) override {
    std::lock_guard lock(mu_);
    ++submitted_;
    switch (mode_) {
      case Mode::kRefuse:
        return false;
      case Mode::kHold:
        held_.push_back(std::move(job));
        return true;
      case Mode::kRun:
        // The job gets a context that is never cancelled, so a blocked render ends only through
        // FakeRenderer::Release.
        group_.Go("fake_pool", [job = std::move(job)] { job(Context::Background()); });
        return true;
    }
    return false;
  }
  void Drop() {
    // Declared outside the locked block so that the jobs are destroyed after mu_ is released:
    // destroying an unrun job makes the recorder clean up, and that should not happen under this
    // lock.
    std::vector<Job> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
  }
  void Wait() { group_.Wait(); }
  void SetMode(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  int Submitted() {
    std::lock_guard lock(mu_);
    return submitted_;
  }

 private:
  std::mutex mu_;
  Mode mode_ = Mode::kRun;
  std::vector<Job> held_;
  int submitted_ = 0;
  TaskGroup group_;
};

// Collects clips on the render threads for the test thread to read. Add runs with the recorder's
// mutex held, so it just copies the clip and must not call the recorder.
class Clips {
 public:
  void Add(const CompletedClip& clip) {
    std::lock_guard lock(mu_);
    clips_.push_back(clip);
  }
  std::vector<CompletedClip> Get() {
    std::lock_guard lock(mu_);
    return clips_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    clips_.clear();
  }
  // Returns once at least n clips are there. A test that needs an exact number also waits for the
  // submitter and then checks the size.
  bool WaitFor(size_t n) {
    return WaitUntil([&] { return Get().size() >= n; });
  }

 private:
  std::mutex mu_;
  std::vector<CompletedClip> clips_;
};

// With these values a single motion at 0 gives the window [-5, 5], and the idle count is max(5,
// 5/5 + 2) = 5 files.
Config DefaultConfig(const std::string& output) {
  Config c;
  c.PreBufferDuration = seconds(5);
  c.PostBufferDuration = seconds(5);
  c.DebounceTimeout = seconds(5);
  c.MinClipDuration = seconds(3);
  c.MaxClipDuration = seconds(300);
  c.OutputPath = output;
  c.SegmentDuration = seconds(5);
  c.MaxSegments = 5;
  return c;
}

// Owns everything a recorder under test touches. The segment recorder is a real one without a
// stream, so segments complete only when a test calls Segment.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start also finds stored files by this pattern, so Segment and the tests that plant old files
    // must build their names from it.
    seg_rec_->PathFormat = dir_.Sub("segments/hc/prof") + "/%Y-%m-%d_%H-%M-%S-%f";
    std::filesystem::create_directories(dir_.Sub("segments/hc/prof"));
    config_ = DefaultConfig(dir_.Sub("events"));
    t0_ = clock_.Now();
  }
  void TearDown() override {
    // The order matters: stop the recorder, open the gate, destroy held jobs, then wait. Waiting
    // before Release would hang on a blocked render, and without the wait a late clip could reach
    // clips_ after the fixture is gone.
    if (rec_) (void)rec_->Stop();
    renderer_->Release();
    submitter_->Drop();
    submitter_->Wait();
  }

  // Starts over with an empty segment folder, new fakes and no clips (for tables of cases).
  void Reset() {
    // config_, clock_, t0_ and seg_rec_ carry over to the next case: the clock keeps the time
    // already advanced, and a case must set every config value it depends on.
    TearDown();
    rec_.reset();
    // Files left by the previous case would otherwise be loaded by the next Start and change the
    // counts.
    std::filesystem::remove_all(dir_.Sub("segments/hc/prof"));
    std::filesystem::create_directories(dir_.Sub("segments/hc/prof"));
    renderer_ = std::make_shared<FakeRenderer>();
    submitter_ = std::make_shared<FakeSubmitter>();
    clips_.Clear();
  }

  Time LastEvent() {
    // The key exists only while an episode is open; without one the result is Time{}, which
    // matches no time the tests use.
    auto info = rec_->GetRecordingInfo();
    auto it = info.find("lastEventTime");
    return it == info.end() ? Time{} : std::any_cast<Time>(it->second);
  }

  void Make() {
    // Takes the fixture's members as they are now; config_ is copied, so later edits need
    // ApplyConfig. The handler captures the fixture, which must therefore outlive the last render.
    rec_ = NewRecorder(
        stream_, seg_rec_, renderer_, submitter_,
        [this](const CompletedClip& clip) { clips_.Add(clip); }, config_, clock_);
  }
  void MakeAndStart() {
    Make();
    // A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_TRUE(rec_->Start());
  }

  Time At(double s) {
    // The cast drops fractions of a nanosecond. Tests of exact edges subtract nanoseconds(1) from
    // a whole second instead of passing a fraction.
    return t0_ + std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(s));
  }

  // A segment file [start, end] (seconds from t0) completed by the segment recorder.
  SegmentInfo Segment(Time start, Time end) {
    SegmentInfo info;
    // The name comes from the start time alone, so two segments with the same start would share
    // one file.
    info.Path = segments::Path{start, ""}.Encode(seg_rec_->PathFormat) + ".mp4";
    // The file must exist before completion is reported, because the recorder may trim or hand out
    // a render at once from within that call.
    testing::WriteFile(info.Path, "segment");
    info.StartTime = start;
    info.EndTime = end;
    info.Duration = end - start;
    seg_rec_->SegmentCompleted(info);
    return info;
  }
  SegmentInfo Segment(double start_s, double end_s) { return Segment(At(start_s), At(end_s)); }

  // Triggers motion at t and waits until the event task has handled it.
  void Motion(Time t) {
    rec_->TriggerEvent("motion", {{"timestamp", t}});
    // Waits for the event's own time to show up as the last event. If t equals the previous
    // motion's time the wait passes at once and proves nothing.
    ASSERT_TRUE(WaitUntil([&] { return LastEvent() == t; }));
  }
  void Motion(double s) { Motion(At(s)); }

  // Counts files on disk, whereas GetSegmentCount reports the recorder's buffer; the trimming
  // tests care about the former.
  size_t SegmentFiles() { return testing::ListDir(dir_.Sub("segments/hc/prof")).size(); }

  testing::TempDir dir_;
  FakeClock clock_;
  std::string stream_ = "hc/prof";  // the stream Make records
  std::shared_ptr<segments::Recorder> seg_rec_ = std::make_shared<segments::Recorder>();
  std::shared_ptr<FakeRenderer> renderer_ = std::make_shared<FakeRenderer>();
  std::shared_ptr<FakeSubmitter> submitter_ = std::make_shared<FakeSubmitter>();
  Clips clips_;
  Config config_;
  Time t0_;
  // Declared last so that it is destroyed first: the recorder refers to clock_ and uses the
  // members above.
  std::shared_ptr<Recorder> rec_;
};

TEST(RecorderStateTest, StateTexts) {
  EXPECT_EQ(StateString(State::kIdle), "idle");
  EXPECT_EQ(StateString(State::kWaitingForEvents), "waiting_for_events");
  EXPECT_EQ(StateString(State::kRecordingEvents), "recording_events");
  EXPECT_EQ(StateString(State::kWaitingForCoverage), "waiting_for_coverage");
  EXPECT_EQ(StateString(State::kRenderingClip), "rendering_clip");
  // State has int as its fixed underlying type, so 9 is a valid value without an enumerator.
  EXPECT_EQ(StateString(static_cast<State>(9)), "unknown");
}

TEST(RecorderStateTest, IdleSegmentCountCoversThePreBuffer) {
  struct Case {
    int pre_s, seg_s, max_segments, want;
  };
  // Worked out: 20/5 + 2 = 6 beats 5; 21/5 is cut down to 4, giving 6 again; a segment duration of
  // 0 must not be divided by and leaves MaxSegments.
  for (const Case& c :
       std::vector<Case>{{5, 5, 5, 5}, {20, 5, 5, 6}, {20, 0, 5, 5}, {0, 5, 2, 2}, {21, 5, 1, 6}}) {
    Config config;
    config.PreBufferDuration = seconds(c.pre_s);
    config.SegmentDuration = seconds(c.seg_s);
    config.MaxSegments = c.max_segments;
    EXPECT_EQ(IdleSegmentCount(config), c.want)
        << c.pre_s << " " << c.seg_s << " " << c.max_segments;
  }
}

TEST_F(RecorderTest, OneEventRendersThePreAndPostBufferOnceSegmentsCoverIt) {
  // Clip names use local time. The POSIX zone CET-1 is one hour ahead of UTC, which pins the hour
  // in the expected name to 23.
  testing::ScopedTimeZone tz("CET-1");
  MakeAndStart();
  EXPECT_EQ(rec_->GetState(), State::kWaitingForEvents);
  EXPECT_EQ(rec_->OutputDir(), dir_.Sub("events/hc_prof"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Sub("events/hc_prof")));
  Segment(-10, -5);
  Segment(-5, 0);
  Motion(0);
  EXPECT_TRUE(rec_->IsRecording());
  // Stops one nanosecond short of the debounce timeout to show that the episode ends at exactly 5
  // s.
  clock_.Advance(seconds(5) - nanoseconds(1));
  EXPECT_EQ(rec_->GetState(), State::kRecordingEvents);
  clock_.Advance(nanoseconds(1));
  EXPECT_EQ(rec_->GetState(), State::kWaitingForCoverage);

  Segment(At(0), At(5) - nanoseconds(1));  // one nanosecond short of the desired end
  EXPECT_EQ(rec_->GetState(), State::kWaitingForCoverage);
  Segment(At(5) - nanoseconds(1), At(5));  // ends exactly at it
  ASSERT_TRUE(clips_.WaitFor(1));
  auto clip = clips_.Get()[0];
  EXPECT_EQ(clip.EventStart, At(-5));
  EXPECT_EQ(clip.EventEnd, At(5));
  EXPECT_EQ(clip.FilePath, dir_.Sub("events/hc_prof/" + clip.FileName));
  // The local time of 1699999995, and the stream.
  EXPECT_EQ(clip.FileName, "event_2023-11-14_23-13-15_hc_prof.mp4");
  EXPECT_TRUE(std::filesystem::exists(clip.FilePath));
  auto plan = renderer_->Plans()[0];
  // The segments are [-5, 0], the one a nanosecond short of 5, and the last sliver. [-10, -5]
  // merely touches the window's start and is left out, which is why the source offset is 0.
  EXPECT_EQ(plan.Segments.size(), 3u);
  EXPECT_EQ(plan.SourceOffset, seconds(0));
  EXPECT_EQ(plan.Duration, seconds(10));
  // The clip can be visible before the render worker has finished updating the state, hence the
  // wait.
  EXPECT_TRUE(WaitUntil([&] { return rec_->GetState() == State::kWaitingForEvents; }));
}

// Clips of streams whose windows start in the same second, of two hub channels and of two
// profiles of one, have names of their own: each names its stream.
TEST_F(RecorderTest, ClipsOfStreamsStartingInTheSameSecondHaveNamesOfTheirOwn) {
  testing::ScopedTimeZone tz("CET-1");
  std::set<std::string> names;
  for (const std::string stream : {"hc1/p1", "hc1/p2", "hc2/p1"}) {
    SCOPED_TRACE(stream);
    if (rec_) {
      ASSERT_TRUE(rec_->Stop());
    }
    const std::string segments_dir = dir_.Sub("segments/" + stream);
    std::filesystem::create_directories(segments_dir);
    seg_rec_ = std::make_shared<segments::Recorder>();
    seg_rec_->PathFormat = segments_dir + "/%Y-%m-%d_%H-%M-%S-%f";
    stream_ = stream;
    clips_.Clear();
    MakeAndStart();
    Segment(-5, 0);
    // The explicit stamp makes every stream's window start at -5, although the clock has moved on
    // 5 s in each earlier round.
    Motion(0);
    clock_.Advance(seconds(5));
    Segment(0, 5);
    ASSERT_TRUE(clips_.WaitFor(1));
    const CompletedClip clip = clips_.Get()[0];
    std::string folder = stream;
    std::replace(folder.begin(), folder.end(), '/', '_');
    EXPECT_EQ(clip.FileName, "event_2023-11-14_23-13-15_" + folder + ".mp4");
    EXPECT_EQ(clip.FilePath, dir_.Sub("events/" + folder + "/" + clip.FileName));
    EXPECT_EQ(clip.FileName, ClipFileName(stream, clip.EventStart));
    names.insert(clip.FileName);
  }
  EXPECT_EQ(names.size(), 3u);
}

// The stream's connection closes and drops its segment recorder before the recorder is stopped
// (the media service hears of the closed path afterwards): stopping must still be safe.
TEST_F(RecorderTest, StopsSafelyAfterTheStreamHasDroppedItsSegmentRecorder) {
  MakeAndStart();
  std::weak_ptr<segments::Recorder> weak = seg_rec_;
  seg_rec_->Close();
  // Drops the fixture's reference, so the clip recorder's is the last one left.
  seg_rec_.reset();
  EXPECT_FALSE(weak.expired());  // the clip recorder keeps it until it stops
  EXPECT_TRUE(rec_->Stop());
  rec_.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(RecorderTest, MotionWhileWaitingForCoverageExtendsTheSameClip) {
  MakeAndStart();
  Motion(0);
  clock_.Advance(seconds(5));
  // No segment at all yet: the recorder waits.
  EXPECT_EQ(rec_->GetState(), State::kWaitingForCoverage);
  Motion(7);
  EXPECT_EQ(rec_->GetState(), State::kRecordingEvents);
  // The debounce runs from when the event is handled, not from its stamp: the clock stands at 5 s
  // here, so the timer expires at 10 s even though the motion is stamped 7 s.
  clock_.Advance(seconds(5));
  EXPECT_EQ(rec_->GetState(), State::kWaitingForCoverage);
  Segment(-5, 5);
  Segment(5, 11);
  EXPECT_EQ(rec_->GetState(), State::kWaitingForCoverage);
  // The window is now [-5, 7 + 5]. A segment ending at 11 falls short of 12; this one covers it,
  // and the clip still ends at 12, not 16.
  Segment(11, 16);
  ASSERT_TRUE(clips_.WaitFor(1));
  EXPECT_EQ(clips_.Get()[0].EventStart, At(-5));
  EXPECT_EQ(clips_.Get()[0].EventEnd, At(12));
  EXPECT_EQ(submitter_->Submitted(), 1);
}

TEST_F(RecorderTest, MotionDuringARenderOpensANewEpisodeThatTheRenderLeavesAlone) {
  renderer_->block_ = true;
  MakeAndStart();
  Segment(-5, 0);
  Motion(0);
  // Completed before the debounce expires, so the window is already covered and the expiry leads
  // straight to the render.
  Segment(0, 5);
  clock_.Advance(seconds(5));
  ASSERT_TRUE(WaitUntil([&] { return renderer_->Started() == 1; }));
  EXPECT_EQ(rec_->GetState(), State::kRenderingClip);
  Motion(30);
  renderer_->Release();
  ASSERT_TRUE(clips_.WaitFor(1));
  EXPECT_EQ(clips_.Get()[0].EventEnd, At(5));
  // The finished render must not put the state back to waiting, since the second episode is open
  // by now.
  EXPECT_EQ(rec_->GetState(), State::kRecordingEvents);
}

// A render that ends while a newer, long episode is open must not delete that episode's files.
TEST_F(RecorderTest, AFinishingRenderKeepsTheFilesOfTheOpenEpisode) {
  config_.MaxSegments = 2;
  config_.PreBufferDuration = seconds(2);
  renderer_->block_ = true;
  MakeAndStart();
  Segment(-5, 0);
  Motion(0);
  Segment(0, 5);
  clock_.Advance(seconds(5));
  ASSERT_TRUE(WaitUntil([&] { return renderer_->Started() == 1; }));
  // The second episode starts at 20 s and keeps going while the first clip renders.
  Segment(5, 10);
  Segment(10, 15);
  Segment(15, 20);
  Motion(20);
  // Motions at 24, 29, ..., 59 keep the second episode open while the first render still holds its
  // own files.
  for (int s = 20; s < 60; s += 5) {
    Segment(s, s + 5);
    Motion(s + 4);
  }
  renderer_->Release();
  ASSERT_TRUE(clips_.WaitFor(1));
  renderer_->block_ = false;
  clock_.Advance(seconds(5));
  // The last motion at 59 puts the window's end at 64, beyond the segment that ended at 60.
  Segment(60, 65);
  ASSERT_TRUE(clips_.WaitFor(2));
  auto plans = renderer_->Plans();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[1].ClipStart, At(18));
  EXPECT_EQ(plans[1].ClipEnd, At(64));
  EXPECT_EQ(renderer_->MissingInputs(), 0);
  // The window [18, 64] needs [15, 20] through [60, 65], ten segments, far more than the idle
  // count of 2.
  EXPECT_EQ(plans[1].Segments.size(), 10u);
}

TEST_F(RecorderTest, ContinuousMotionIsCutIntoClipsOfTheMaximumLengthAndFilesStayBounded) {
  config_.MaxClipDuration = seconds(20);
  config_.MaxSegments = 2;  // idle count max(2, 5/5 + 2) = 3
  MakeAndStart();
  Segment(-5, 0);
  size_t most_files = 0;
  for (int s = 0; s < 100; s += 5) {
    Motion(s);
    Segment(s, s + 5);
    most_files = std::max(most_files, SegmentFiles());
    // Without this wait the number of files held would depend on how fast the render threads run.
    submitter_->Wait();  // the pieces handed out so far have been rendered
  }
  ASSERT_EQ(rec_->GetState(), State::kRecordingEvents);
  clock_.Advance(seconds(5));
  Segment(100, 105);
  ASSERT_TRUE(clips_.WaitFor(6));
  submitter_->Wait();
  auto clips = clips_.Get();
  ASSERT_EQ(clips.size(), 6u);
  std::sort(clips.begin(), clips.end(), [](const CompletedClip& a, const CompletedClip& b) {
    return a.EventStart < b.EventStart;
  });
  // [-5, 15], [15, 35], [35, 55], [55, 75], [75, 95], [95, 100]: back to back, none longer than
  // the maximum.
  for (size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(clips[i].EventStart, At(-5 + 20.0 * i)) << i;
    EXPECT_EQ(clips[i].EventEnd, i + 1 < clips.size() ? At(15 + 20.0 * i) : At(100)) << i;
  }
  // Files were deleted along the way: at most the open 20 s window and the piece being handed
  // out stayed, not all 21.
  EXPECT_LE(most_files, 6u);
  EXPECT_TRUE(WaitUntil([&] { return rec_->GetState() == State::kWaitingForEvents; }));
  // Trimming happens when a segment completes, so one more is needed after the last render has
  // given its files back.
  Segment(105, 110);
  EXPECT_EQ(SegmentFiles(), 3u);
}

TEST_F(RecorderTest, AnEpisodeOfExactlyTheMaximumIsOneClip) {
  config_.MaxClipDuration = seconds(20);
  MakeAndStart();
  Segment(-5, 0);
  Motion(0);
  // The window becomes [-5, 15], exactly 20 s.
  Motion(10);
  Segment(0, 8);
  // Reaches past the cut point at 15 while the episode is still open; this must not split off an
  // extra piece.
  Segment(8, 16);
  clock_.Advance(seconds(5));
  ASSERT_TRUE(clips_.WaitFor(1));
  submitter_->Wait();
  ASSERT_EQ(clips_.Get().size(), 1u);
  EXPECT_EQ(clips_.Get()[0].EventStart, At(-5));
  EXPECT_EQ(clips_.Get()[0].EventEnd, At(15));
}

TEST_F(RecorderTest, AShortClipIsLengthenedOnlyWithinItsLastSegment) {
  struct Case {
    double segment_end;
    double want_end;
  };
  // The window is [0, 1] and the minimum length would move its end to 3. Inside [0, 5] that works.
  // In [0, 3] it would land on the segment's very end, and the clip stays at 1 s: the new end must
  // lie strictly before the segment's end.
  for (const Case& c : std::vector<Case>{{5, 3}, {3, 1}}) {
    SCOPED_TRACE(c.segment_end);
    Reset();
    config_.PreBufferDuration = seconds(0);
    config_.PostBufferDuration = seconds(1);
    MakeAndStart();
    Segment(0, c.segment_end);
    Motion(0);
    clock_.Advance(seconds(5));
    ASSERT_TRUE(clips_.WaitFor(1));
    auto plan = renderer_->Plans()[0];
    EXPECT_EQ(plan.ClipStart, At(0));
    EXPECT_EQ(plan.ClipEnd, At(c.want_end));
    EXPECT_EQ(plan.Duration, At(c.want_end) - At(0));
    EXPECT_EQ(clips_.Get()[0].EventEnd, At(c.want_end));
  }
}

TEST_F(RecorderTest, ARefusedJobOrAFailedRenderReturnsToWaitingAndFreesTheFiles) {
  struct Case {
    std::string name;
    FakeSubmitter::Mode mode;
    bool fail;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"refused", FakeSubmitter::Mode::kRefuse, false,
       "Dropping event clip for hc/prof: the render queue is full or stopped"},
      {"failed", FakeSubmitter::Mode::kRun, true,
       "Failed to render event clip for hc/prof: encoder exploded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    renderer_->fail_ = c.fail;
    submitter_->SetMode(c.mode);
    config_.MaxSegments = 3;
    testing::LogCapture logs;
    MakeAndStart();
    // The episode is opened first so that the segments that follow are kept for its window; idle
    // trimming would leave just three.
    Motion(0);
    for (int s = -5; s < 30; s += 5) Segment(s, s + 5);
    Motion(25);
    clock_.Advance(seconds(5));
    ASSERT_TRUE(WaitUntil([&] { return logs.Has("event_recorder", c.log); })) << logs.Dump();
    ASSERT_TRUE(WaitUntil([&] { return rec_->GetState() == State::kWaitingForEvents; }));
    // Completing a segment triggers the trim: the files of the abandoned window [-5, 30] go and
    // the newest three stay.
    Segment(35, 40);
    EXPECT_EQ(SegmentFiles(), 3u);
    EXPECT_TRUE(clips_.Get().empty());
    // The next episode is recorded normally.
    submitter_->SetMode(FakeSubmitter::Mode::kRun);
    renderer_->fail_ = false;
    Motion(41);
    Segment(40, 50);
    clock_.Advance(seconds(5));
    ASSERT_TRUE(clips_.WaitFor(1));
  }
}

TEST_F(RecorderTest, AJobThePoolDropsWithoutRunningGivesBackStateAndFiles) {
  submitter_->SetMode(FakeSubmitter::Mode::kHold);
  config_.MaxSegments = 3;
  testing::LogCapture logs;
  MakeAndStart();
  Motion(0);
  // The window [-5, 5] uses the first two of these; [5, 10] is not part of the plan and may be
  // deleted later.
  for (int s = -5; s < 10; s += 5) Segment(s, s + 5);
  clock_.Advance(seconds(5));
  ASSERT_EQ(rec_->GetState(), State::kRenderingClip);
  for (int s = 10; s < 30; s += 5) Segment(s, s + 5);
  EXPECT_EQ(SegmentFiles(), 5u);  // the idle three and the two planned ones, held for the render
  submitter_->Drop();
  Segment(30, 35);
  // No wait is needed: Drop destroys the job on this thread, and the recorder has cleaned up by
  // the time it returns.
  EXPECT_EQ(rec_->GetState(), State::kWaitingForEvents);
  EXPECT_EQ(SegmentFiles(), 3u);
  EXPECT_TRUE(logs.Has("event_recorder",
                       "Render job for an event clip of hc/prof was dropped before it ran"))
      << logs.Dump();
}

TEST_F(RecorderTest, IdleTrimmingKeepsThePreBufferSegments) {
  config_.PreBufferDuration = seconds(20);
  MakeAndStart();
  // The idle count is 20/5 + 2 = 6, so of ten segments [20, 25] through [45, 50] remain.
  for (int s = 0; s < 50; s += 5) Segment(s, s + 5);
  EXPECT_EQ(rec_->GetSegmentCount(), 6);
  EXPECT_EQ(SegmentFiles(), 6u);
  // Without a segment duration the pre-buffer no longer raises the count, so it falls to
  // MaxSegments = 5, applied when the next segment completes.
  config_.SegmentDuration = seconds(0);
  rec_->ApplyConfig(config_);
  Segment(50, 55);
  EXPECT_EQ(SegmentFiles(), 5u);
}

TEST_F(RecorderTest, StartLoadsStoredSegmentsAndChainsTheCallback) {
  for (int i = 0; i < 8; ++i) {
    testing::WriteFile(segments::Path{At(-100 + 5 * i), ""}.Encode(seg_rec_->PathFormat) + ".mp4",
                       "old");
  }
  int forwarded = 0;
  // Installed before Start so that the recorder finds it as the previous callback, forwards to it
  // and puts it back on Stop.
  seg_rec_->ExchangeOnSegmentComplete([&](const SegmentInfo&) { ++forwarded; });
  MakeAndStart();
  EXPECT_EQ(rec_->GetSegmentCount(), 5);
  EXPECT_EQ(SegmentFiles(), 5u);
  Segment(0, 5);
  EXPECT_EQ(forwarded, 1);
  EXPECT_EQ(rec_->GetSegmentCount(), 5);

  ASSERT_TRUE(rec_->Stop());
  Segment(5, 10);
  // One more call, not two: after Stop the segment reaches the restored callback directly.
  EXPECT_EQ(forwarded, 2);
  EXPECT_EQ(SegmentFiles(), 6u);  // no longer trimmed by the recorder

  Status again = rec_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "event recorder already started");
}

TEST_F(RecorderTest, StartFailures) {
  Make();
  ASSERT_TRUE(rec_->Start());
  Status twice = rec_->Start();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "event recorder already started");

  auto no_segments =
      NewRecorder("hc/prof", nullptr, renderer_, submitter_, nullptr, config_, clock_);
  Status st = no_segments->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "event recorder requires a segment recorder for hc/prof");

  // A regular file stands where the output folder's parent should be, so the stream's folder
  // cannot be created below it.
  testing::WriteFile(dir_.Sub("file"), "x");
  Config bad = config_;
  bad.OutputPath = dir_.Sub("file");
  // A segment recorder of its own, because rec_ is still running on seg_rec_.
  auto other = std::make_shared<segments::Recorder>();
  auto no_dir = NewRecorder("hc/prof", other, renderer_, submitter_, nullptr, bad, clock_);
  st = no_dir->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("failed to create event output directory: "));
}

TEST_F(RecorderTest, StopDuringARenderStillDeliversTheClip) {
  renderer_->block_ = true;
  MakeAndStart();
  Segment(-5, 0);
  Motion(0);
  Segment(0, 5);
  clock_.Advance(seconds(5));
  ASSERT_TRUE(WaitUntil([&] { return renderer_->Started() == 1; }));
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(rec_->Stop());
  // Measured in real time: Stop must not wait for the blocked render, nor run into its 5 s limit
  // for the event task.
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(4));
  rec_.reset();  // the handed-out job keeps what it needs
  renderer_->Release();
  ASSERT_TRUE(clips_.WaitFor(1));
  EXPECT_EQ(clips_.Get()[0].EventEnd, At(5));
}

// The segment recorder keeps its own newest few files only while no clip recorder runs: not
// during an episode, not while a render handed out before Stop still reads its files, and again
// once that render is done.
TEST_F(RecorderTest, TheSegmentRecorderTrimsAgainOnlyOnceStoppedAndTheLastRenderIsDone) {
  // Keeping a single file makes the hold visible: the three segments reported before Stop would
  // otherwise shrink to one.
  seg_rec_->KeepSegments = 1;
  seg_rec_->Initialize();  // without a stream: no writer, but its own ring looks after the folder
  renderer_->block_ = true;
  MakeAndStart();
  Segment(-10, -5);
  Segment(-5, 0);
  Motion(0);
  Segment(0, 5);
  clock_.Advance(seconds(5));
  ASSERT_TRUE(WaitUntil([&] { return renderer_->Started() == 1; }));
  const ClipPlan plan = renderer_->Plans()[0];
  ASSERT_EQ(plan.Segments.size(), 2u);
  EXPECT_EQ(renderer_->MissingInputs(), 0);

  ASSERT_TRUE(rec_->Stop());
  Segment(5, 10);  // reaches the segment recorder alone
  for (const SegmentInfo& seg : plan.Segments) {
    EXPECT_TRUE(std::filesystem::exists(seg.Path)) << seg.Path;
  }
  EXPECT_EQ(SegmentFiles(), 4u);

  renderer_->Release();
  ASSERT_TRUE(clips_.WaitFor(1));
  // The files go as soon as the last render gives up the hold, without another segment completing;
  // this happens on the render thread, hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return SegmentFiles() == 1u; })) << SegmentFiles();
  Segment(10, 15);
  const SegmentInfo newest = Segment(15, 20);
  EXPECT_EQ(testing::ListDir(dir_.Sub("segments/hc/prof")),
            std::vector<std::string>{std::filesystem::path(newest.Path).filename()});
}

TEST_F(RecorderTest, StopEndsAnOpenEpisodeWithoutAClip) {
  MakeAndStart();
  Segment(-5, 0);
  Motion(0);
  ASSERT_TRUE(rec_->Stop());
  // Goes past the debounce timeout, and the next segment would cover the window; neither may start
  // a render once stopped.
  clock_.Advance(seconds(10));
  Segment(0, 10);
  EXPECT_EQ(submitter_->Submitted(), 0);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// Motion events are handled on the thread that triggers them, in order: a started recorder runs
// no thread of its own, and Stop still ends its episode.
TEST_F(RecorderTest, MotionIsHandledWithoutAThreadOfTheRecorder) {
  const size_t threads_before = ::tamblo::testing::ThreadsOfThisProcess();
  MakeAndStart();
  Segment(-5, 0);
  for (int i = 0; i < 5; ++i) Motion(i);
  EXPECT_EQ(rec_->GetState(), State::kRecordingEvents);
  // The clock is not advanced, so no render is handed out and the fake pool adds no thread that
  // would blur the count.
  EXPECT_EQ(::tamblo::testing::ThreadsOfThisProcess(), threads_before);
  ASSERT_TRUE(rec_->Stop());
  // Time has not moved since the last motion, so a count of zero means that Stop cancelled the
  // debounce timer.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(RecorderTest, EventTimesAndAFullQueue) {
  Make();
  testing::LogCapture logs;
  // Before Start nothing takes events off the queue, so the 101st is dropped.
  for (int i = 0; i < 100; ++i) rec_->TriggerEvent("motion", {{"timestamp", At(-1)}});
  EXPECT_FALSE(logs.HasSubstring("event_recorder", "Event channel full"));
  rec_->TriggerEvent("motion", {});
  EXPECT_TRUE(logs.Has("event_recorder", "Event channel full, dropping event for stream hc/prof"));
  ASSERT_TRUE(rec_->Start());
  ASSERT_TRUE(WaitUntil([&] { return rec_->GetState() == State::kRecordingEvents; }));
  // A "timestamp" that is not a time value is ignored: the event is stamped now.
  clock_.Advance(seconds(2));
  rec_->TriggerEvent("motion", {{"timestamp", std::string("yesterday")}});
  ASSERT_TRUE(WaitUntil([&] { return LastEvent() == At(2); }));
  auto info = rec_->GetRecordingInfo();
  EXPECT_EQ(std::any_cast<Time>(info["eventStartTime"]), At(-1));
  EXPECT_EQ(std::any_cast<std::string>(info["streamID"]), "hc/prof");
  EXPECT_EQ(std::any_cast<std::string>(info["state"]), "recording_events");
  // any_cast needs the exact type: a count stored as size_t would throw here.
  EXPECT_EQ(std::any_cast<int>(info["segmentCount"]), 0);
}

}  // namespace
}  // namespace tamblo::events
