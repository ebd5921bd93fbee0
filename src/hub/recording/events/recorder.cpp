#include "hub/recording/events/recorder.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/fs.h"
#include "base/task.h"
#include "hub/logger/logger.h"
#include "hub/recording/events/renderer.h"
#include "hub/recording/events/segment_buffer.h"

namespace tamblo::events {
namespace {

constexpr std::string_view kTag = "event_recorder";
constexpr size_t kEventQueueSize = 100;

// "2025-03-07_14-05-09" in local time.
std::string ClipStamp(Time t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Runs each job at once in a task of its own with the background context; waits for them when
// destroyed.
class TaskSubmitter : public JobSubmitter {
 public:
  bool Submit(Job job) override {
    group_.Go("event_render", [job = std::move(job)] { job(Context::Background()); });
    return true;
  }

 private:
  TaskGroup group_;
};

enum class SubmitResult { kSubmitted, kNoPlan, kRefused };

class Core;

// One render handed out: what the job needs, kept alive by the job itself. When the job is
// destroyed without having run (the pool dropped it), the recorder is told so that the
// episode's state and its segment files are not held for ever.
struct RenderTicket {
  std::shared_ptr<Core> core;
  uint64_t id = 0;
  uint64_t seq = 0;
  std::string output_path;
  std::string file_name;
  ClipPlan plan;
  segments::SegmentHold hold;  // the planned files stay until the job is done or dropped
  std::atomic<bool> settled{false};

  ~RenderTicket();
  void Run(const Context& ctx);
};

// The recorder's state, shared with the render jobs it hands out.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::string stream_id, std::shared_ptr<segments::Recorder> segment_recorder,
       std::shared_ptr<Renderer> renderer, std::shared_ptr<JobSubmitter> submitter,
       std::weak_ptr<JobSubmitter> own_submitter, ClipReadyHandler handler, Config config,
       Clock& clock)
      : stream_id_(std::move(stream_id)),
        segment_recorder_(std::move(segment_recorder)),
        renderer_(std::move(renderer)),
        jobs_(std::move(submitter)),
        own_jobs_(std::move(own_submitter)),
        on_clip_ready_(std::move(handler)),
        clock_(clock),
        events_(kEventQueueSize),
        config_(std::move(config)) {
    std::tie(ctx_, cancel_) = Context::Background().WithCancel();
    std::string name = stream_id_;
    std::replace(name.begin(), name.end(), '/', '_');
    output_dir_ = (std::filesystem::path(config_.OutputPath) / name).lexically_normal().string();
    buffer_.SetIdleMaxSize(IdleSegmentCount(config_));
  }

  const std::string& stream_id() const { return stream_id_; }
  const std::string& output_dir() const { return output_dir_; }

  Status Start() {
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kIdle) return errors::New("event recorder already started");
      state_ = State::kWaitingForEvents;
    }
    if (segment_recorder_ == nullptr) {
      return errors::Errorf("event recorder requires a segment recorder for {}", stream_id_);
    }
    if (Status st = fs::MakeDirs(output_dir_, 0755); !st) {
      return errors::Errorf("failed to create event output directory: {}", st.error());
    }
    {
      std::lock_guard lock(mu_);
      // From here on the buffer decides which segment files go.
      hold_ = segment_recorder_->HoldSegments();
      if (Status st =
              buffer_.LoadExisting(segment_recorder_->PathFormat, segment_recorder_->Format);
          !st) {
        logger::Warning(kTag, "Failed to scan existing segments for {}: {}", stream_id_,
                        st.error());
      }
    }
    // The hook forwards to the callback it replaced. hook_mu_ is held until that callback is
    // saved, so a segment completing meanwhile still reaches it. The segment recorder calls its
    // callback outside its own lock, so holding hook_mu_ across the exchange cannot deadlock.
    std::weak_ptr<Core> weak = weak_from_this();
    std::lock_guard hook_lock(hook_mu_);
    original_on_segment_complete_ =
        segment_recorder_->ExchangeOnSegmentComplete([weak](const SegmentInfo& info) {
          if (auto core = weak.lock()) core->ForwardSegmentComplete(info);
        });
    hooked_ = true;
    return OkStatus();
  }

  // Cancels the context, waits for an event being handled, stops the timer, unhooks and hands
  // the deletion of segment files back to the segment recorder once the renders handed out are
  // done.
  void Stop() {
    cancel_();
    { std::lock_guard drain(drain_mu_); }
    segments::SegmentHold hold;
    {
      std::lock_guard lock(mu_);
      debounce_timer_.Stop();
      ++timer_gen_;
      hold = std::move(hold_);
    }
    std::lock_guard hook_lock(hook_mu_);
    if (hooked_) {
      hooked_ = false;
      segment_recorder_->ExchangeOnSegmentComplete(original_on_segment_complete_);
    }
  }

  // The installed hook: the callback that was there before, then our own handling.
  void ForwardSegmentComplete(const SegmentInfo& info) {
    segments::SegmentCompleteFunc previous;
    {
      std::lock_guard lock(hook_mu_);
      previous = original_on_segment_complete_;
    }
    if (previous) previous(info);
    HandleSegmentComplete(info);
  }

  void TriggerEvent(const std::string& type, std::map<std::string, std::any> data) {
    Event event;
    event.Type = type;
    event.Timestamp = clock_.Now();
    if (auto it = data.find("timestamp"); it != data.end() && it->second.type() == typeid(Time)) {
      event.Timestamp = std::any_cast<Time>(it->second);
    }
    event.Data = std::move(data);
    if (events_.TrySend(std::move(event))) {
      DrainEvents();
      return;
    }
    if (ctx_.Done()) return;
    logger::Warning(kTag, "Event channel full, dropping event for stream {}", stream_id_);
  }

  // From a successful Start on: handles the events queued so far and each later one on the thread
  // that triggers it.
  void DeliverEvents() {
    delivering_ = true;
    DrainEvents();
  }

  // Hands the queued events to HandleMotion, in order, on the calling thread until the queue is
  // empty or the recorder stops. One thread drains at a time; a thread that finds another one
  // draining leaves its event to it, so no caller waits for another's events.
  void DrainEvents() {
    while (delivering_ && !ctx_.Done() && events_.Size() > 0) {
      std::unique_lock drain(drain_mu_, std::try_to_lock);
      if (!drain.owns_lock()) return;
      while (!ctx_.Done()) {
        auto event = events_.TryReceive();
        if (!event) break;
        HandleMotion(event->Timestamp);
      }
    }
  }

  void ApplyConfig(const Config& config) {
    std::lock_guard lock(mu_);
    config_ = config;
    buffer_.SetIdleMaxSize(IdleSegmentCount(config_));
  }

  void HandleMotion(Time t) {
    std::lock_guard lock(mu_);
    DrainDroppedLocked();
    if (state_ == State::kRecordingEvents || state_ == State::kWaitingForCoverage) {
      last_motion_at_ = t;
    } else {
      ++session_seq_;
      first_motion_at_ = last_motion_at_ = t;
      window_start_.reset();
    }
    desired_clip_end_ = Time{};
    state_ = State::kRecordingEvents;
    ResetDebounceTimerLocked();
  }

  void HandleSegmentComplete(const SegmentInfo& info) {
    std::lock_guard lock(mu_);
    if (ctx_.Done()) return;
    buffer_.Add(info);
    DrainDroppedLocked();
    if (state_ == State::kRecordingEvents || state_ == State::kWaitingForCoverage) {
      CutLongEpisodeLocked();
    }
    if (state_ == State::kWaitingForCoverage && !(info.EndTime < desired_clip_end_)) {
      StartRenderLocked();
    }
    TrimLocked();
  }

  void FinishRender(uint64_t ticket, uint64_t seq, const std::optional<CompletedClip>& clip) {
    std::lock_guard lock(mu_);
    in_flight_.erase(ticket);
    if (state_ == State::kRenderingClip && seq == session_seq_) state_ = State::kWaitingForEvents;
    TrimLocked();
    if (clip && on_clip_ready_) on_clip_ready_(*clip);
  }

  // A job destroyed without running. May be called from any thread, also with other locks held,
  // so it only records the fact; the recorder settles it at its next step.
  void ReportDropped(uint64_t ticket, uint64_t seq) {
    std::lock_guard lock(dropped_mu_);
    dropped_.emplace_back(ticket, seq);
  }

  const std::shared_ptr<Renderer>& renderer() const { return renderer_; }

  State GetState() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  int GetSegmentCount() const {
    std::lock_guard lock(mu_);
    return buffer_.Count();
  }
  std::map<std::string, std::any> GetRecordingInfo() const {
    std::lock_guard lock(mu_);
    std::map<std::string, std::any> info;
    info["streamID"] = stream_id_;
    info["state"] = std::string(StateString(state_));
    info["outputDir"] = output_dir_;
    info["segmentCount"] = buffer_.Count();
    if (state_ == State::kRecordingEvents || state_ == State::kWaitingForCoverage) {
      info["eventStartTime"] = first_motion_at_;
      info["lastEventTime"] = last_motion_at_;
    }
    return info;
  }

  void BeginFinalize(uint64_t gen) {
    std::lock_guard lock(mu_);
    // An expiry of a timer that was restarted meanwhile no longer ends the episode.
    if (gen != timer_gen_ || ctx_.Done()) return;
    DrainDroppedLocked();
    if (state_ != State::kRecordingEvents) return;
    desired_clip_end_ = last_motion_at_ + config_.PostBufferDuration;
    state_ = State::kWaitingForCoverage;
    Time latest = buffer_.LatestEndTime();
    if (latest != Time{} && !(latest < desired_clip_end_)) StartRenderLocked();
  }

 private:
  void ResetDebounceTimerLocked() {
    debounce_timer_.Stop();
    uint64_t gen = ++timer_gen_;
    std::weak_ptr<Core> weak = weak_from_this();
    debounce_timer_ = clock_.AfterFunc(config_.DebounceTimeout, [weak, gen] {
      if (auto core = weak.lock()) core->BeginFinalize(gen);
    });
  }

  Time WindowStartLocked() const {
    return window_start_ ? *window_start_ : first_motion_at_ - config_.PreBufferDuration;
  }

  // Continues the open episode as a new one from cut, after its first MaxClipDuration was
  // handed out as a clip of its own.
  void ContinueEpisodeAtLocked(Time cut) {
    ++session_seq_;
    window_start_ = cut;
    first_motion_at_ = cut;
    logger::Info(kTag,
                 "Event clip for {} reached the maximum length of {}; continuing in a new clip",
                 stream_id_, text::FormatDuration(config_.MaxClipDuration));
  }

  // While the open episode's window is longer than MaxClipDuration and segments cover its first
  // MaxClipDuration, renders that piece and goes on with the rest as a new episode.
  void CutLongEpisodeLocked() {
    if (config_.MaxClipDuration <= Duration::zero()) return;
    for (;;) {
      const Time start = WindowStartLocked();
      const Time cut = start + config_.MaxClipDuration;
      const Time end = last_motion_at_ + config_.PostBufferDuration;
      if (!(end - start > config_.MaxClipDuration)) return;
      if (buffer_.LatestEndTime() < cut) return;
      SubmitRenderLocked(session_seq_, start, cut);
      ContinueEpisodeAtLocked(cut);
    }
  }

  void StartRenderLocked() {
    Time start = WindowStartLocked();
    const Time end = last_motion_at_ + config_.PostBufferDuration;
    // Everything up to the desired end is covered, so every full-length piece is rendered now.
    while (config_.MaxClipDuration > Duration::zero() && end - start > config_.MaxClipDuration) {
      const Time cut = start + config_.MaxClipDuration;
      SubmitRenderLocked(session_seq_, start, cut);
      ContinueEpisodeAtLocked(cut);
      start = cut;
    }
    state_ = State::kRenderingClip;
    if (SubmitRenderLocked(session_seq_, start, end) != SubmitResult::kSubmitted) {
      state_ = State::kWaitingForEvents;
      TrimLocked();
    }
  }

  // Builds the plan of [start, end] and hands its render job out, for episode seq.
  SubmitResult SubmitRenderLocked(uint64_t seq, Time start, Time end) {
    auto [plan, found] = buffer_.BuildPlan(start, end);
    if (!found) {
      logger::Warning(kTag, "No segments available to build event clip for {}", stream_id_);
      return SubmitResult::kNoPlan;
    }
    if (config_.MinClipDuration > Duration::zero() && plan.Duration < config_.MinClipDuration &&
        !plan.Segments.empty()) {
      const Time candidate = plan.ClipStart + config_.MinClipDuration;
      if (candidate < plan.Segments.back().EndTime) {
        plan.ClipEnd = candidate;
        plan.Duration = candidate - plan.ClipStart;
      }
    }

    auto ticket = std::make_shared<RenderTicket>();
    ticket->core = shared_from_this();
    ticket->id = ++next_ticket_;
    ticket->seq = seq;
    ticket->file_name = ClipFileName(stream_id_, plan.ClipStart);
    ticket->output_path = (std::filesystem::path(output_dir_) / ticket->file_name).string();
    std::vector<std::string> paths;
    for (const SegmentInfo& seg : plan.Segments) paths.push_back(seg.Path);
    ticket->plan = std::move(plan);
    ticket->hold = hold_;
    in_flight_[ticket->id] = std::move(paths);

    Job job = [ticket](const Context& ctx) { ticket->Run(ctx); };
    bool accepted = false;
    if (jobs_) {
      accepted = jobs_->Submit(job);
    } else if (auto own = own_jobs_.lock()) {
      accepted = own->Submit(job);
    }
    if (!accepted) {
      ticket->settled = true;
      in_flight_.erase(ticket->id);
      logger::Warning(kTag, "Dropping event clip for {}: the render queue is full or stopped",
                      stream_id_);
      return SubmitResult::kRefused;
    }
    return SubmitResult::kSubmitted;
  }

  // Settles the renders that the pool dropped without running them, as failed renders.
  void DrainDroppedLocked() {
    std::vector<std::pair<uint64_t, uint64_t>> dropped;
    {
      std::lock_guard lock(dropped_mu_);
      dropped.swap(dropped_);
    }
    for (auto [ticket, seq] : dropped) {
      logger::Warning(kTag, "Render job for an event clip of {} was dropped before it ran",
                      stream_id_);
      in_flight_.erase(ticket);
      if (state_ == State::kRenderingClip && seq == session_seq_) {
        state_ = State::kWaitingForEvents;
      }
    }
  }

  // Deletes the oldest segment files beyond the idle count that neither the open episode's
  // window nor a render handed out still needs.
  void TrimLocked() {
    const bool open = state_ == State::kRecordingEvents || state_ == State::kWaitingForCoverage;
    const Time needed_from = open ? WindowStartLocked() : Time{};
    std::unordered_set<std::string_view> rendering;
    for (const auto& [id, paths] : in_flight_) {
      for (const std::string& p : paths) rendering.insert(p);
    }
    buffer_.TrimIdleExcept([&](const SegmentInfo& seg) {
      return rendering.contains(seg.Path) || (open && seg.EndTime > needed_from);
    });
  }

  const std::string stream_id_;
  const std::shared_ptr<segments::Recorder> segment_recorder_;
  const std::shared_ptr<Renderer> renderer_;
  const std::shared_ptr<JobSubmitter> jobs_;    // the render pool, or null
  const std::weak_ptr<JobSubmitter> own_jobs_;  // without a pool: the owner's task submitter
  const ClipReadyHandler on_clip_ready_;
  Clock& clock_;
  Context ctx_;  // cancelled by Stop
  CancelFunc cancel_;
  Channel<Event> events_;
  std::atomic<bool> delivering_{false};  // set by DeliverEvents
  std::mutex drain_mu_;                  // held by the thread that drains events_; before mu_
  std::string output_dir_;               // fixed at construction

  std::mutex hook_mu_;  // guards the two fields below; never taken inside mu_
  bool hooked_ = false;
  segments::SegmentCompleteFunc original_on_segment_complete_;  // what the hook replaced

  mutable std::mutex mu_;  // guards everything below
  Config config_;
  State state_ = State::kIdle;
  SegmentBuffer buffer_;
  segments::SegmentHold hold_;  // on the segment recorder's files, from Start to Stop
  Time first_motion_at_{};
  Time last_motion_at_{};
  Time desired_clip_end_{};           // last motion + post-buffer once the episode ended; else zero
  std::optional<Time> window_start_;  // set when the episode continues one cut at the maximum
  Timer debounce_timer_;
  uint64_t timer_gen_ = 0;  // which timer's expiry may end the episode
  uint64_t session_seq_ = 0;
  uint64_t next_ticket_ = 0;
  std::map<uint64_t, std::vector<std::string>> in_flight_;  // ticket -> segment paths it renders

  std::mutex dropped_mu_;  // a leaf lock: nothing is locked while it is held
  std::vector<std::pair<uint64_t, uint64_t>> dropped_;  // (ticket, episode) of dropped jobs
};

RenderTicket::~RenderTicket() {
  if (!settled.load()) core->ReportDropped(id, seq);
}

void RenderTicket::Run(const Context& ctx) {
  if (settled.exchange(true)) return;
  Status st = OkStatus();
  try {
    st = core->renderer()->Render(ctx, plan, output_path);
  } catch (const std::exception& e) {
    st = errors::FromException(e, "render");
  }
  if (!st) {
    logger::Error(kTag, "Failed to render event clip for {}: {}", core->stream_id(), st.error());
    core->FinishRender(id, seq, std::nullopt);
    return;
  }
  struct stat info {};
  if (::stat(output_path.c_str(), &info) == 0) {
    logger::Info(kTag, "Event video created: {} (duration: {}, size: {:.1f}MB)", file_name,
                 text::FormatDuration(plan.Duration),
                 static_cast<double>(info.st_size) / (1024.0 * 1024.0));
  }
  core->FinishRender(id, seq, CompletedClip{output_path, file_name, plan.ClipStart, plan.ClipEnd});
}

class RecorderImpl final : public Recorder {
 public:
  RecorderImpl(std::string stream_id, std::shared_ptr<segments::Recorder> segment_recorder,
               std::shared_ptr<Renderer> renderer, std::shared_ptr<JobSubmitter> submitter,
               ClipReadyHandler handler, Config config, Clock& clock) {
    if (!renderer) renderer = std::make_shared<FFmpegRenderer>();
    if (!submitter) own_jobs_ = std::make_shared<TaskSubmitter>();
    core_ = std::make_shared<Core>(std::move(stream_id), segment_recorder, std::move(renderer),
                                   std::move(submitter), own_jobs_, std::move(handler),
                                   std::move(config), clock);
  }

  ~RecorderImpl() override { (void)Stop(); }

  Status Start() override {
    TAMBLO_RETURN_IF_ERROR(core_->Start());
    core_->DeliverEvents();
    return OkStatus();
  }

  Status Stop() override {
    core_->Stop();
    return OkStatus();
  }

  void TriggerEvent(const std::string& type, std::map<std::string, std::any> data) override {
    core_->TriggerEvent(type, std::move(data));
  }
  void ApplyConfig(const Config& config) override { core_->ApplyConfig(config); }
  State GetState() const override { return core_->GetState(); }
  bool IsRecording() const override {
    State s = core_->GetState();
    return s == State::kRecordingEvents || s == State::kWaitingForCoverage;
  }
  int GetSegmentCount() const override { return core_->GetSegmentCount(); }
  std::map<std::string, std::any> GetRecordingInfo() const override {
    return core_->GetRecordingInfo();
  }
  std::string OutputDir() const override { return core_->output_dir(); }

 private:
  std::shared_ptr<JobSubmitter> own_jobs_;  // renders without a pool; waited for when destroyed
  std::shared_ptr<Core> core_;
};

}  // namespace

std::string_view StateString(State state) {
  switch (state) {
    case State::kIdle:
      return "idle";
    case State::kWaitingForEvents:
      return "waiting_for_events";
    case State::kRecordingEvents:
      return "recording_events";
    case State::kWaitingForCoverage:
      return "waiting_for_coverage";
    case State::kRenderingClip:
      return "rendering_clip";
  }
  return "unknown";
}

int IdleSegmentCount(const Config& config) {
  int count = config.MaxSegments;
  if (config.PreBufferDuration > Duration::zero() && config.SegmentDuration > Duration::zero()) {
    int needed = static_cast<int>(config.PreBufferDuration / config.SegmentDuration) + 2;
    if (needed > count) count = needed;
  }
  return count;
}

std::string ClipFileName(std::string_view stream_id, Time clip_start) {
  std::string stream(stream_id);
  std::replace(stream.begin(), stream.end(), '/', '_');
  return fmt::format("event_{}_{}.mp4", ClipStamp(clip_start), stream);
}

std::shared_ptr<Recorder> NewRecorder(std::string stream_id,
                                      std::shared_ptr<segments::Recorder> segment_recorder,
                                      std::shared_ptr<Renderer> renderer,
                                      std::shared_ptr<JobSubmitter> submitter,
                                      ClipReadyHandler handler, Config config, Clock& clock) {
  return std::make_shared<RecorderImpl>(std::move(stream_id), segment_recorder, std::move(renderer),
                                        std::move(submitter), std::move(handler), std::move(config),
                                        clock);
}

}  // namespace tamblo::events
