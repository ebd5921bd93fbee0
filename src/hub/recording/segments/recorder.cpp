#include "hub/recording/segments/recorder.h"

#include <chrono>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "hub/logger/logger.h"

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

// One recording attempt: a writer whose read callbacks are registered with the stream under
// this object's address (its reader identity), and a task that waits for the end (Close of
// the recorder, or a read error), then removes the reader and finishes the writer's segment.
class RecorderInstance {
 public:
  explicit RecorderInstance(Recorder* rec) : rec_(rec) {}

  // Creates the writer, starts the stream's reader task when there is something to record,
  // and starts this instance's task.
  void Start() {
    path_format_ = ReplaceAll(rec_->PathFormat, "%path", rec_->PathName) +
                   std::string(FileExtension(rec_->Format));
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
    if (!skip_) rec_->Stream->StartReader(this);
    task_ = Task::Start("rec_instance", Context::Background(),
                        [this](const Context& ctx) { Run(ctx); });
  }

  // Raises the instance's terminate signal.
  void Terminate() { task_.Cancel(); }
  // Waits until the instance's task has ended.
  void Join() { task_.Join(); }

 private:
  void Run(const Context& ctx) {
    streaming::Stream* stream = rec_->Stream.get();
    if (skip_) {
      ctx.Wait();
      // A writer that found nothing to record registers nothing; drop whatever it did register
      // so that the stream does not keep a reader record for us.
      if (stream != nullptr && !stream->ReaderFormats(this).empty()) stream->RemoveReader(this);
    } else {
      if (auto errors = stream->ReaderError(this)) {
        Error err{std::string()};
        if (errors->Receive(&err, ctx) == RecvStatus::kOk) {
          logger::Error(kInstanceTag, "{}", err);
        }
      } else {
        ctx.Wait();
      }
      // Waits for the reader task: no callback runs after this, so the writer is ours alone.
      stream->RemoveReader(this);
    }
    if (format_) format_->Close();
    rec_->InstanceDone();
  }

  Recorder* const rec_;
  std::string path_format_;                   // PathFormat with "%path" replaced, extension added
  std::unique_ptr<segments::Format> format_;  // the container writer
  bool skip_ = false;                         // the writer found no track it can record
  Task task_;
};

Recorder::Recorder() : restart_pause_(kRestartPause) {}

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

void Recorder::SegmentCompleted(const SegmentInfo& info) {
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
  current_ = StartInstance();
  supervisor_ =
      Task::Start("recorder", Context::Background(), [this](const Context&) { Supervise(); });
}

void Recorder::Close() {
  {
    std::lock_guard lock(mu_);
    if (!initialized_ || closed_) return;
    closed_ = true;
  }
  logger::Info(kRecorderTag, "recording stopped");
  {
    std::lock_guard lock(mu_);
    terminate_ = true;
  }
  cv_.notify_all();
  supervisor_.Join();
}

std::unique_ptr<RecorderInstance> Recorder::StartInstance() {
  auto instance = std::make_unique<RecorderInstance>(this);
  instance->Start();
  return instance;
}

void Recorder::InstanceDone() {
  {
    std::lock_guard lock(mu_);
    instance_done_ = true;
  }
  cv_.notify_all();
}

void Recorder::Supervise() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return terminate_ || instance_done_; });
    if (terminate_) break;
    // The instance ended by itself after a read error: collect it, pause, start a new one.
    lock.unlock();
    current_->Terminate();
    current_->Join();
    current_.reset();
    lock.lock();
    instance_done_ = false;
    if (cv_.wait_for(lock, restart_pause_, [this] { return terminate_; })) return;
    lock.unlock();
    auto next = StartInstance();
    lock.lock();
    current_ = std::move(next);
  }
  lock.unlock();
  current_->Terminate();
  current_->Join();
  current_.reset();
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
