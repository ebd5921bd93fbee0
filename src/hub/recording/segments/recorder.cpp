#include "hub/recording/segments/recorder.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "base/fs.h"
#include "hub/logger/logger.h"
#include "hub/recording/segments/segment_ring.h"

namespace tamblo::segments {
namespace {

constexpr std::string_view kRecorderTag = "recorder";
constexpr std::string_view kInstanceTag = "recorder_instance";
constexpr tamblo::Duration kRestartPause = std::chrono::seconds(2);

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t found; (found = s.find(from, pos)) != std::string_view::npos;
       pos = found + from.size()) {
    out.append(s.substr(pos, found - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

// The recorder's own ring of segment files and the count of holds on it. Its lock is a leaf:
// nothing else is locked while it is held.
struct Recorder::Retention : std::enable_shared_from_this<Recorder::Retention> {
  // Called from Initialize: the ring keeps keep files of pattern (extension excluded).
  void Activate(std::string pattern, RecordFormat format, int keep) {
    std::lock_guard lock(mu_);
    pattern_ = std::move(pattern);
    format_ = format;
    ring_.SetIdleMaxSize(keep);
    active_ = true;
    if (holds_ == 0) ReloadLocked();
  }
  // Called from Close: later completions and releases delete nothing; the recorder of the next
  // connection looks after the folder.
  void Deactivate() {
    std::lock_guard lock(mu_);
    active_ = false;
    ring_.Clear();
  }
  void Completed(const SegmentInfo& info) {
    std::lock_guard lock(mu_);
    if (!active_ || holds_ > 0) return;
    ring_.Add(info);
    ring_.TrimIdle();
  }
  SegmentHold Acquire() {
    // The holder deletes files itself from now on; what the ring listed may go stale.
    class Hold {
     public:
      explicit Hold(std::shared_ptr<Retention> retention) : retention_(std::move(retention)) {}
      ~Hold() { retention_->Release(); }
      Hold(const Hold&) = delete;
      Hold& operator=(const Hold&) = delete;

     private:
      const std::shared_ptr<Retention> retention_;
    };
    {
      std::lock_guard lock(mu_);
      ++holds_;
      ring_.Clear();
    }
    return std::make_shared<Hold>(shared_from_this());
  }

 private:
  void Release() {
    std::lock_guard lock(mu_);
    if (--holds_ == 0 && active_) ReloadLocked();
  }
  // Lists the files on disk afresh (what the holder left) and trims them.
  void ReloadLocked() {
    ring_.Clear();
    if (Status st = ring_.LoadExisting(pattern_, format_);
        !st && fs::ErrnoOf(st.error()) != ENOENT) {
      logger::Warning(kRecorderTag, "Failed to scan existing segments of {}: {}", pattern_,
                      st.error());
    }
  }

  std::mutex mu_;
  int holds_ = 0;        // guarded by mu_
  bool active_ = false;  // between Initialize and the end of Close; guarded by mu_
  std::string pattern_;  // guarded by mu_
  RecordFormat format_ = RecordFormat::kFMP4;  // guarded by mu_
  SegmentRing ring_{kRecorderTag};             // guarded by mu_; empty while held
};

// One recording attempt: a writer whose read callbacks are registered with the stream under
// this object's address (its reader identity). The recorder's task runs it until the end (Close
// of the recorder, or a read error), then it removes the reader and finishes the writer's
// segment.
class RecorderInstance {
 public:
  explicit RecorderInstance(Recorder* rec) : rec_(rec) {}

  // Creates the writer and starts the stream's reader when there is something to record; Run
  // serves it.
  void Start() {
    path_format_ = rec_->InstancePattern() + std::string(FileExtension(rec_->Format));
    if (rec_->Stream) {
      FormatParams params;
      params.stream = rec_->Stream.get();
      params.reader = this;
      params.path_format = path_format_;
      params.part_duration = rec_->PartDuration;
      params.segment_duration = rec_->SegmentDuration;
      params.sink = rec_;
      if (rec_->NewFormat) {
        format_ = rec_->NewFormat(params);
      } else if (rec_->Format == RecordFormat::kMPEGTS) {
        format_ = NewMPEGTSFormat(params);
      } else {
        format_ = NewFMP4Format(params);
      }
    }
    skip_ = format_ == nullptr || !format_->Initialize();
    if (!skip_) rec_->Stream->StartServedReader(this);
  }

  // Waits until ctx ends or reading fails, then finishes the instance: when it returns the
  // stream no longer holds it as a reader and its last segment has been finished and reported.
  void Run(const Context& ctx) {
    streaming::Stream* stream = rec_->Stream.get();
    if (skip_) {
      ctx.Wait();
      // A writer that found nothing to record registers nothing; drop whatever it did register
      // so that the stream does not keep a reader record for us.
      if (stream != nullptr && !stream->ReaderFormats(this).empty()) stream->RemoveReader(this);
    } else {
      // The reader's read functions, which write, run here on the recorder's task.
      if (Error err = stream->ServeReader(this, ctx); !errors::Is(err, streaming::ErrTerminated)) {
        logger::Error(kInstanceTag, "{}", err);
      }
      // Waits for the reader task: no callback runs after this, so the writer is ours alone.
      stream->RemoveReader(this);
    }
    if (format_) format_->Close();
  }

 private:
  Recorder* const rec_;
  std::string path_format_;                   // PathFormat with "%path" replaced, extension added
  std::unique_ptr<segments::Format> format_;  // the container writer
  bool skip_ = false;                         // the writer found no track it can record
};

Recorder::Recorder() : restart_pause_(kRestartPause), retention_(std::make_shared<Retention>()) {}

Recorder::~Recorder() { Close(); }

void Recorder::SetOnSegmentCreate(SegmentCreateFunc f) {
  std::lock_guard lock(callbacks_mu_);
  on_segment_create_ = std::move(f);
}

void Recorder::SetOnSegmentComplete(SegmentCompleteFunc f) {
  std::lock_guard lock(callbacks_mu_);
  on_segment_complete_ = std::move(f);
}

SegmentCompleteFunc Recorder::ExchangeOnSegmentComplete(SegmentCompleteFunc f) {
  std::lock_guard lock(callbacks_mu_);
  return std::exchange(on_segment_complete_, std::move(f));
}

void Recorder::SegmentCreated(const std::string& path) {
  SegmentCreateFunc f;
  {
    std::lock_guard lock(callbacks_mu_);
    f = on_segment_create_;
  }
  if (f) f(path);
}

SegmentHold Recorder::HoldSegments() { return retention_->Acquire(); }

std::string Recorder::InstancePattern() const { return ReplaceAll(PathFormat, "%path", PathName); }

void Recorder::SegmentCompleted(const SegmentInfo& info) {
  retention_->Completed(info);
  SegmentCompleteFunc f;
  {
    std::lock_guard lock(callbacks_mu_);
    f = on_segment_complete_;
  }
  if (f) f(info);
}

void Recorder::Initialize() {
  {
    std::lock_guard lock(mu_);
    if (initialized_) return;
    initialized_ = true;
  }
  retention_->Activate(InstancePattern(), Format, KeepSegments);
  current_ = StartInstance();
  supervisor_ = Task::Start("recorder", Context::Background(),
                            [this](const Context& ctx) { Supervise(ctx); });
}

void Recorder::Close() {
  {
    std::lock_guard lock(mu_);
    if (!initialized_ || closed_) return;
    closed_ = true;
  }
  logger::Info(kRecorderTag, "recording stopped");
  supervisor_.Stop();
  retention_->Deactivate();
}

std::unique_ptr<RecorderInstance> Recorder::StartInstance() {
  auto instance = std::make_unique<RecorderInstance>(this);
  instance->Start();
  return instance;
}

void Recorder::Supervise(const Context& ctx) {
  for (;;) {
    current_->Run(ctx);
    current_.reset();
    if (ctx.Done()) return;
    // The instance ended by itself after a read error: pause, start a new one.
    if (ctx.WaitFor(restart_pause_)) return;
    current_ = StartInstance();
  }
}

streaming::SegmentRecorderFactory NewSegmentRecorderFactory() {
  return [](const streaming::SegmentRecorderSettings& settings)
             -> std::shared_ptr<streaming::SegmentRecorder> {
    auto recorder = std::make_shared<Recorder>();
    recorder->PathFormat = settings.path_format;
    recorder->Format = settings.format;
    recorder->PartDuration = settings.part_duration;
    recorder->SegmentDuration = settings.segment_duration;
    recorder->PathName = settings.path_name;
    recorder->Stream = settings.stream;
    recorder->Initialize();
    return recorder;
  };
}

}  // namespace tamblo::segments
