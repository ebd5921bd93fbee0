#include "hub/services/event_uploader_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/text.h"
#include "hub/logger/logger.h"
#include "hub/logger/redact.h"
#include "hub/models/errors.h"
#include "platform/httpclient/client.h"

namespace tamblo::services {

std::string ClipAssetMetadata(const eventmanager::RecordedEvent& event) {
  return fmt::format(R"({{"cameraId":"{}", "recordingStartTime":"{}"}})", event.HubChannelID,
                     text::FormatRFC3339UTCSeconds(event.EventStartTime));
}

namespace {

namespace stdfs = std::filesystem;
using eventmanager::RecordedEvent;

constexpr char kTag[] = "event_uploader_service";
constexpr char kJournalSuffix[] = ".upload.json";
// A retry the full queue could not take is offered again after this long.
constexpr auto kQueueFullRetry = std::chrono::seconds(1);

// How far a clip's upload got; the journal keeps it across attempts and restarts.
enum class Stage {
  kNew,        // no asset yet
  kAnnounced,  // the platform handed out asset_id; the bytes are not confirmed
  kStored,     // the storage confirmed the bytes; the workflow run is not confirmed
  kDone,       // the platform confirmed everything
  kAbandoned,  // given up; the clip stays for the disk budget to remove
};

constexpr std::pair<Stage, std::string_view> kStageNames[] = {
    {Stage::kNew, "new"},   {Stage::kAnnounced, "announced"}, {Stage::kStored, "stored"},
    {Stage::kDone, "done"}, {Stage::kAbandoned, "abandoned"},
};

std::string_view StageName(Stage stage) {
  for (const auto& [s, name] : kStageNames) {
    if (s == stage) return name;
  }
  return "new";
}

std::optional<Stage> ParseStage(std::string_view name) {
  for (const auto& [s, n] : kStageNames) {
    if (n == name) return s;
  }
  return std::nullopt;
}

int64_t ToMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Time FromMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

// One clip the uploader works on: the event, the journalled state and what is kept in memory.
struct Job {
  std::shared_ptr<RecordedEvent> event;
  Stage stage = Stage::kNew;
  int attempts = 0;  // failed attempts so far
  std::string asset_id;
  // The presigned address of asset_id; a credential, so never journalled.
  std::string upload_url;
  // The last announcement or workflow run failed without a reply: it may have taken place.
  bool announce_uncertain = false;
  bool run_uncertain = false;
  uint64_t size = 0;    // of the clip file, as last seen
  bool active = false;  // a worker is processing it
  bool queued = false;  // put back on the queue by the retry timer
};

std::string JournalPath(const std::string& clip_path) { return clip_path + kJournalSuffix; }

// The journal's JSON form; the field list is this table, written and read alike.
nlohmann::json JournalJSON(const Job& job) {
  const RecordedEvent& e = *job.event;
  return {{"eventId", e.ID},
          {"hubChannelId", e.HubChannelID},
          {"streamId", e.StreamID},
          {"fileName", e.FileName},
          {"eventStartMs", ToMillis(e.EventStartTime)},
          {"eventEndMs", ToMillis(e.EventEndTime)},
          {"createdMs", ToMillis(e.CreatedAt)},
          {"stage", StageName(job.stage)},
          {"attempts", job.attempts},
          {"assetId", job.asset_id},
          {"announceUncertain", job.announce_uncertain},
          {"runUncertain", job.run_uncertain}};
}

// Writes the journal next to the clip: a new file renamed over the old one, so that a crash
// leaves either the old or the new state.
Status SaveJournal(const Job& job) {
  const std::string path = JournalPath(job.event->FilePath);
  const std::string tmp = path + ".tmp";
  const std::string text = JournalJSON(job).dump();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fs::SysError("open", tmp, errno);
  Status st = fs::WriteAll(fd, tmp, text.data(), text.size());
  if (st && ::fsync(fd) != 0) st = fs::SysError("fsync", tmp, errno);
  ::close(fd);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fs::SysError("rename", tmp, errno);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// The job a journal describes, for the clip at clip_path.
Result<Job> LoadJournal(const std::string& clip_path) {
  TAMBLO_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(JournalPath(clip_path)));
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return errors::Errorf("journal {} is not a JSON object", JournalPath(clip_path));
  }
  try {
    Job job;
    auto event = std::make_shared<RecordedEvent>();
    event->ID = value.at("eventId").get<std::string>();
    event->HubChannelID = value.at("hubChannelId").get<std::string>();
    event->StreamID = value.at("streamId").get<std::string>();
    event->FileName = value.at("fileName").get<std::string>();
    event->FilePath = clip_path;
    event->EventStartTime = FromMillis(value.at("eventStartMs").get<int64_t>());
    event->EventEndTime = FromMillis(value.at("eventEndMs").get<int64_t>());
    event->CreatedAt = FromMillis(value.at("createdMs").get<int64_t>());
    job.event = std::move(event);
    auto stage = ParseStage(value.at("stage").get<std::string>());
    if (!stage) return errors::Errorf("journal {} has an unknown stage", JournalPath(clip_path));
    job.stage = *stage;
    job.attempts = value.at("attempts").get<int>();
    job.asset_id = value.at("assetId").get<std::string>();
    job.announce_uncertain = value.at("announceUncertain").get<bool>();
    job.run_uncertain = value.at("runUncertain").get<bool>();
    return job;
  } catch (const nlohmann::json::exception& e) {
    return errors::FromException(e, "reading journal " + JournalPath(clip_path));
  }
}

// The event of a clip an earlier run left without a journal, from where event recording puts
// clips: "<hub channel ID>_<profile ID>/event_<local start>_<hub channel ID>_<profile ID>.mp4",
// or "event_<local start>.mp4" as earlier versions named them. The stream comes from the folder
// and the clip's start (which is the event's start less the pre-roll) stands for the event's.
std::optional<RecordedEvent> EventOfOrphanClip(const stdfs::path& clip) {
  const std::string folder = clip.parent_path().filename().string();
  const size_t cut = folder.find('_');
  if (cut == std::string::npos || cut == 0) return std::nullopt;
  const std::string name = clip.filename().string();
  std::tm tm{};
  if (!name.starts_with("event_") ||
      ::strptime(name.c_str() + 6, "%Y-%m-%d_%H-%M-%S", &tm) == nullptr) {
    return std::nullopt;
  }
  tm.tm_isdst = -1;
  const Time start = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  RecordedEvent event = eventmanager::NewRecordedEvent(
      folder.substr(0, cut), folder.substr(0, cut) + "/" + folder.substr(cut + 1), clip.string(),
      name, start, start);
  return event;
}

// True for an error after which the platform may have done what was asked: no reply came.
bool Uncertain(const Error& err) {
  return errors::Is(err, platform::http::ErrNetwork) || errors::Is(err, platform::http::ErrTimeout);
}

// What one attempt came to.
enum class Outcome { kDone, kRetry, kGiveUp, kStopped };

class EventUploaderServiceImpl : public EventUploaderService {
 public:
  EventUploaderServiceImpl(std::shared_ptr<WorkflowAssetServiceInterface> assets,
                           std::shared_ptr<UploadLookupInterface> lookup, std::string hub_id,
                           eventmanager::RuntimeEventRecordingConfig config,
                           EventUploaderOptions options)
      : assets_(std::move(assets)),
        lookup_(std::move(lookup)),
        options_(std::move(options)),
        queue_(std::make_shared<eventmanager::RecordedEventQueue>(options_.queue_capacity)),
        hub_id_(std::move(hub_id)),
        config_(std::move(config)) {
    std::tie(ctx_, cancel_) = Context::Background().WithCancel();
  }

  ~EventUploaderServiceImpl() override {
    (void)Stop();
    // Workers that outlived Stop's wait are joined here: their calls end with the context.
    for (Task& task : workers_) task.Stop();
    retry_task_.Stop();
  }

  void ApplyConfig(const eventmanager::RuntimeEventRecordingConfig& config) override {
    {
      MutexLock lock(config_mu_);
      config_ = config;
    }
    logger::Info(kTag, "Updated uploader config: deleteAfterUpload={}", config.DeleteAfterUpload);
  }

  eventmanager::RuntimeEventRecordingConfig GetConfig() const override {
    MutexLock lock(config_mu_);
    return config_;
  }

  std::shared_ptr<eventmanager::RecordedEventQueue> GetUploadQueue() override { return queue_; }

  void SetHubID(const std::string& hub_id) override {
    {
      MutexLock lock(config_mu_);
      hub_id_ = hub_id;
    }
    logger::Info(kTag, "Set hub ID to: {}", hub_id);
  }

  Status Start() override {
    {
      MutexLock lock(jobs_mu_);
      if (started_) return OkStatus();
      started_ = true;
    }
    logger::Info(kTag, "Starting event uploader service with {} workers", options_.workers);
    PickUpLeftClips();
    retry_task_ = Task::Start("upload-retry", ctx_, [this](const Context& ctx) { RetryLoop(ctx); });
    for (int n = 0; n < options_.workers; ++n) {
      {
        MutexLock lock(jobs_mu_);
        ++running_workers_;
      }
      workers_.push_back(Task::Start("upload-worker", ctx_, [this, n](const Context& ctx) {
        WorkerLoop(ctx, n);
        MutexLock lock(jobs_mu_);
        --running_workers_;
        jobs_cv_.notify_all();
      }));
    }
    return OkStatus();
  }

  Status Stop() override {
    {
      MutexLock lock(jobs_mu_);
      if (stopped_) return OkStatus();
      stopped_ = true;
    }
    logger::Info(kTag, "Stopping event uploader service");
    cancel_();
    queue_->Close();
    jobs_cv_.notify_all();
    bool all_ended;
    {
      const auto deadline = std::chrono::steady_clock::now() + options_.stop_timeout;
      MutexLock lock(jobs_mu_);
      while (running_workers_ > 0 && std::chrono::steady_clock::now() < deadline) {
        jobs_mu_.WaitFor(jobs_cv_, deadline - std::chrono::steady_clock::now());
      }
      all_ended = running_workers_ == 0;
    }
    if (all_ended) {
      logger::Info(kTag, "Event uploader service stopped cleanly");
    } else {
      logger::Warning(kTag, "Timeout waiting for uploader worker to stop");
    }
    return OkStatus();
  }

  std::map<std::string, RecordedEvent> GetActiveUploads() const override {
    ReaderLock lock(active_mu_);
    std::map<std::string, RecordedEvent> out;
    for (const auto& [id, event] : active_) out.emplace(id, *event);
    return out;
  }

  size_t GetQueueLength() const override { return queue_->Size(); }

  size_t GetRetryCount() const override {
    MutexLock lock(jobs_mu_);
    return retries_.size();
  }

 private:
  // --- workers ---------------------------------------------------------------------------------

  void WorkerLoop(const Context& ctx, int n) {
    logger::Info(kTag, "Upload worker {} started", n);
    while (true) {
      std::shared_ptr<RecordedEvent> event;
      switch (queue_->Receive(&event, ctx)) {
        case RecvStatus::kOk:
          Process(ctx, std::move(event));
          continue;
        case RecvStatus::kClosed:
          logger::Info(kTag, "Upload queue closed, worker {} stopping", n);
          return;
        default:
          logger::Info(kTag, "Upload worker {} stopping due to context cancellation", n);
          return;
      }
    }
  }

  // The job of an event taken from the queue, marked active; nullptr when the clip is being
  // worked on already (a second hand-off of the same clip) or waits for its retry.
  std::shared_ptr<Job> Claim(const std::shared_ptr<RecordedEvent>& event) {
    MutexLock lock(jobs_mu_);
    auto& slot = jobs_[event->FilePath];
    if (slot == nullptr) {
      slot = std::make_shared<Job>();
      slot->event = event;
    } else if (slot->active || !slot->queued) {
      return nullptr;
    }
    slot->queued = false;
    slot->active = true;
    return slot;
  }

  void Process(const Context& ctx, std::shared_ptr<RecordedEvent> event) {
    if (event == nullptr) {
      logger::Warning(kTag, "Received nil event in upload worker");
      return;
    }
    std::shared_ptr<Job> job = Claim(event);
    if (job == nullptr) {
      logger::Warning(kTag, "Event {} for clip {} is already being uploaded", event->ID,
                      event->FilePath);
      return;
    }
    event = job->event;
    logger::Debug(kTag, "Starting upload for event {} (file: {})", event->ID, event->FileName);
    SetStatus(*event, kUploadUploading, true);

    struct stat st {};
    if (::stat(event->FilePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      logger::Error(kTag, "File does not exist: {}", event->FilePath);
      SetStatus(*event, kUploadFailed, false);
      ::unlink(JournalPath(event->FilePath).c_str());
      Forget(*job);
      return;
    }
    job->size = static_cast<uint64_t>(st.st_size);
    if (auto saved = SaveJournal(*job); !saved) {
      // Without a journal a restart would not know the asset: the attempt waits for the disk.
      logger::Error(kTag, "Could not write the upload journal of event {}: {}", event->ID,
                    saved.error());
      Finish(job, ctx.Done() ? Outcome::kStopped : Outcome::kRetry);
      return;
    }
    Finish(job, Attempt(ctx, *job));
  }

  Outcome Attempt(const Context& ctx, Job& job) {
    const RecordedEvent& event = *job.event;
    const std::string metadata = ClipAssetMetadata(event);
    // Once a stopping uploader cancelled the context, failures are no attempts of their own.
    auto failed = [&](Outcome outcome = Outcome::kRetry) {
      return ctx.Done() ? Outcome::kStopped : outcome;
    };

    if (job.stage == Stage::kAnnounced && job.upload_url.empty()) {
      // The address went with an earlier run or was refused: the asset goes, a new one comes.
      if (!DeleteAsset(ctx, job)) return failed();
    }
    if (job.stage == Stage::kNew) {
      if (job.announce_uncertain && !DeleteLostAnnouncements(ctx, job, metadata)) {
        return failed();
      }
      auto info = assets_->GetUploadURL(ctx, event.HubChannelID, event.FileName, metadata,
                                        static_cast<int64_t>(job.size));
      if (!info) {
        logger::Error(kTag, "Failed to get upload URL for event {}: {}", event.ID, info.error());
        if (errors::Is(info.error(), models::ErrRecordNotFound)) return Outcome::kGiveUp;
        // A request the stop cut short may have reached the platform as well: the next run
        // looks for what it made before it announces again.
        if (Uncertain(info.error()) || ctx.Done()) {
          job.announce_uncertain = true;
          (void)SaveJournal(job);
        }
        return failed();
      }
      logger::Debug(kTag, "Got presigned URL for event {}, assetId: {}, url: {}", event.ID,
                    info->AssetID, logger::Redact(info->UploadURL));
      job.asset_id = info->AssetID;
      job.upload_url = info->UploadURL;
      job.stage = Stage::kAnnounced;
      job.announce_uncertain = false;
      if (auto saved = SaveJournal(job); !saved) {
        logger::Error(kTag, "Could not write the upload journal of event {}: {}", event.ID,
                      saved.error());
        return failed();
      }
    }
    if (job.stage == Stage::kAnnounced) {
      if (auto st = UploadFile(ctx, event.FilePath, job.upload_url, metadata); !st) {
        logger::Error(kTag, "Failed to upload file for event {}: {}", event.ID, st.error());
        if (const auto* refused = errors::As<UploadStatusError>(st.error());
            refused != nullptr && refused->Status >= 400 && refused->Status < 500) {
          job.upload_url.clear();  // refused for good: the next attempt replaces the asset
        }
        return failed();
      }
      job.upload_url.clear();
      job.stage = Stage::kStored;
      (void)SaveJournal(job);
    }
    if (job.stage == Stage::kStored) {
      if (job.run_uncertain) {
        auto ran = lookup_->HasWorkflowRun(ctx, event.HubChannelID, job.asset_id);
        if (!ran) {
          logger::Error(kTag, "Could not look up the workflow run of event {}: {}", event.ID,
                        ran.error());
          return failed();
        }
        if (*ran) {
          logger::Info(kTag, "Workflow execution of event {} was triggered by an earlier attempt",
                       event.ID);
          return Completed(job);
        }
      }
      auto run = assets_->ExecuteWorkflow(ctx, event.HubChannelID, {job.asset_id});
      if (!run) {
        logger::Error(kTag, "Failed to execute workflow for event {}: {}", event.ID, run.error());
        if (errors::Is(run.error(), models::ErrRecordNotFound)) return Outcome::kGiveUp;
        if (Uncertain(run.error()) && !job.run_uncertain) {
          job.run_uncertain = true;
          (void)SaveJournal(job);
        }
        return failed();
      }
      if (*run) {
        logger::Info(kTag, "Workflow execution triggered for event {}: sessionId={}, status={}",
                     event.ID, (*run)->SessionID, (*run)->Status);
      } else {
        logger::Info(kTag,
                     "No workflow configured for event {}, upload completed without workflow "
                     "execution",
                     event.ID);
      }
    }
    return Completed(job);
  }

  Outcome Completed(Job& job) {
    job.stage = Stage::kDone;
    job.run_uncertain = false;
    (void)SaveJournal(job);
    logger::Debug(kTag, "Upload completed for event {}", job.event->ID);
    return Outcome::kDone;
  }

  // Deletes the job's asset (one the platform no longer has counts as deleted) and takes the
  // job back to kNew; false when the platform could not be told.
  bool DeleteAsset(const Context& ctx, Job& job) {
    if (auto st = assets_->DeleteAsset(ctx, job.asset_id);
        !st && !errors::Is(st.error(), ErrWorkflowAssetNotFound)) {
      logger::Error(kTag, "Could not delete asset {} of event {} before announcing it again: {}",
                    job.asset_id, job.event->ID, st.error());
      return false;
    }
    job.asset_id.clear();
    job.stage = Stage::kNew;
    (void)SaveJournal(job);
    return true;
  }

  // Deletes the assets an announcement whose reply was lost may have made; false when the
  // platform could not be asked or told.
  bool DeleteLostAnnouncements(const Context& ctx, Job& job, const std::string& metadata) {
    auto found = lookup_->FindAssets(ctx, job.event->FileName, metadata);
    if (!found) {
      logger::Error(kTag, "Could not look up the assets of event {}: {}", job.event->ID,
                    found.error());
      return false;
    }
    for (const std::string& id : *found) {
      if (auto st = assets_->DeleteAsset(ctx, id);
          !st && !errors::Is(st.error(), ErrWorkflowAssetNotFound)) {
        logger::Error(kTag, "Could not delete asset {} of event {}: {}", id, job.event->ID,
                      st.error());
        return false;
      }
      logger::Info(kTag, "Deleted asset {} of an earlier attempt of event {}", id, job.event->ID);
    }
    job.announce_uncertain = false;
    (void)SaveJournal(job);
    return true;
  }

  Status UploadFile(const Context& ctx, const std::string& path, const std::string& url,
                    const std::string& metadata) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      return errors::Errorf("failed to open file {}: {}", path, fs::SysError("open", path, errno));
    }
    std::error_code ec;
    const uintmax_t size = stdfs::file_size(path, ec);
    if (ec) {
      return errors::Errorf("failed to get file info for {}: {}", path,
                            fs::SysError("stat", path, ec.value()));
    }
    const std::string name = stdfs::path(path).filename().string();
    logger::Info(kTag, "Starting file upload: {} (size: {:.1f}MB)", name,
                 static_cast<double>(size) / 1048576.0);
    TAMBLO_RETURN_IF_ERROR(UploadReaderToURL(ctx, options_.uploads, url, "video/mp4", metadata,
                                             static_cast<uint64_t>(size), file));
    logger::Info(kTag, "File upload successful: {}", name);
    return OkStatus();
  }

  // Ends the processing of a job: forgets a finished one, schedules a failed one again.
  void Finish(const std::shared_ptr<Job>& job, Outcome outcome) {
    RecordedEvent& event = *job->event;
    switch (outcome) {
      case Outcome::kDone:
        SetStatus(event, kUploadCompleted, false);
        RemoveClip(*job);
        Forget(*job);
        return;
      case Outcome::kStopped:
        // Left for the next run, which picks the clip up again.
        SetStatus(event, kUploadFailed, false);
        Forget(*job);
        return;
      case Outcome::kGiveUp:
        SetStatus(event, kUploadFailed, false);
        Abandon(*job, "it cannot succeed");
        return;
      case Outcome::kRetry:
        break;
    }
    SetStatus(event, kUploadFailed, false);
    ++job->attempts;
    if (job->attempts >= options_.max_attempts) {
      Abandon(*job, fmt::format("{} attempts", job->attempts));
      return;
    }
    (void)SaveJournal(*job);
    Duration delay = options_.first_retry_delay;
    for (int i = 1; i < job->attempts && delay < options_.max_retry_delay; ++i) delay *= 2;
    delay = std::min(delay, options_.max_retry_delay);
    logger::Info(kTag, "Upload of event {} failed (attempt {}), retrying in {}", event.ID,
                 job->attempts, text::FormatDuration(delay));
    {
      MutexLock lock(jobs_mu_);
      job->active = false;
      retries_.emplace(std::chrono::steady_clock::now() + delay, job);
      jobs_cv_.notify_all();
    }
    TrimBacklog();
  }

  void Abandon(Job& job, std::string_view why) {
    logger::Warning(kTag, "Giving up the upload of event {} after {}; its clip stays at {}",
                    job.event->ID, why, job.event->FilePath);
    job.stage = Stage::kAbandoned;
    job.upload_url.clear();
    (void)SaveJournal(job);
    {
      MutexLock lock(jobs_mu_);
      job.active = false;
    }
    TrimBacklog();
  }

  // Removes a confirmed clip when the settings ask for it, and then its journal; with the
  // setting off the journal stays, saying the clip is done.
  void RemoveClip(const Job& job) {
    if (!GetConfig().DeleteAfterUpload) return;
    const std::string& path = job.event->FilePath;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logger::Warning(kTag, "Failed to delete local file {} after upload: {}", path,
                      fs::SysError("unlink", path, errno));
      return;
    }
    logger::Debug(kTag, "Deleted local file: {}", job.event->FileName);
    ::unlink(JournalPath(path).c_str());
  }

  void Forget(const Job& job) {
    MutexLock lock(jobs_mu_);
    jobs_.erase(job.event->FilePath);
  }

  void SetStatus(RecordedEvent& event, const std::string& status, bool active) {
    WriterLock lock(active_mu_);
    event.UploadStatus = status;
    if (active) {
      active_[event.ID] = &event;
    } else {
      active_.erase(event.ID);
    }
  }

  // --- retries, restarts and the disk budget ---------------------------------------------------

  // Puts due retries back on the queue; a full queue takes them a little later.
  void RetryLoop(const Context& ctx) {
    auto wake = ctx.OnDone([this] {
      MutexLock lock(jobs_mu_);
      jobs_cv_.notify_all();
    });
    MutexLock lock(jobs_mu_);
    while (!ctx.Done()) {
      const auto now = std::chrono::steady_clock::now();
      while (!retries_.empty() && retries_.begin()->first <= now) {
        std::shared_ptr<Job> job = retries_.begin()->second;
        retries_.erase(retries_.begin());
        job->queued = true;
        if (!queue_->TrySend(job->event)) {
          job->queued = false;
          if (queue_->Closed()) return;
          retries_.emplace(now + kQueueFullRetry, job);
          break;
        }
      }
      if (ctx.Done()) break;
      if (retries_.empty()) {
        jobs_mu_.Wait(jobs_cv_);
      } else {
        jobs_mu_.WaitFor(jobs_cv_, retries_.begin()->first - std::chrono::steady_clock::now());
      }
    }
  }

  // Schedules at once the clips an earlier run left in the events folder, finishes the
  // clean-up of those it had done, and drops journals whose clip is gone.
  void PickUpLeftClips() {
    std::string root = options_.events_path.empty() ? GetConfig().OutputPath : options_.events_path;
    if (root.empty()) return;
    std::error_code ec;
    std::vector<stdfs::path> clips;
    for (auto it = stdfs::recursive_directory_iterator(root, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (it.depth() > 1) it.disable_recursion_pending();
      const stdfs::path& p = it->path();
      const std::string name = p.filename().string();
      if (!it->is_regular_file(ec) || name.starts_with(".")) continue;
      if (name.ends_with(kJournalSuffix)) {
        const std::string clip = name.substr(0, name.size() - std::strlen(kJournalSuffix));
        if (!stdfs::exists(p.parent_path() / clip, ec)) stdfs::remove(p, ec);
      } else if (name.ends_with(".mp4")) {
        clips.push_back(p);
      }
    }
    std::sort(clips.begin(), clips.end());
    int picked = 0;
    MutexLock lock(jobs_mu_);
    for (const stdfs::path& clip : clips) {
      std::shared_ptr<Job> job;
      if (stdfs::exists(JournalPath(clip.string()), ec)) {
        auto loaded = LoadJournal(clip.string());
        if (!loaded) {
          logger::Warning(kTag, "Clip {} left for upload is skipped: {}", clip.string(),
                          loaded.error());
          continue;
        }
        job = std::make_shared<Job>(*std::move(loaded));
      } else if (auto event = EventOfOrphanClip(clip)) {
        job = std::make_shared<Job>();
        job->event = std::make_shared<RecordedEvent>(*std::move(event));
      } else {
        continue;
      }
      job->size = stdfs::file_size(clip, ec);
      if (job->stage == Stage::kDone) {
        if (GetConfig().DeleteAfterUpload) RemoveClip(*job);
        continue;
      }
      if (job->stage == Stage::kAbandoned) {
        jobs_[job->event->FilePath] = job;
        continue;
      }
      jobs_[job->event->FilePath] = job;
      retries_.emplace(std::chrono::steady_clock::now(), job);
      ++picked;
    }
    if (picked > 0) {
      logger::Info(kTag, "Picked up {} clips left for upload in {}", picked, root);
    }
    jobs_cv_.notify_all();
    TrimBacklogLocked();
  }

  void TrimBacklog() {
    MutexLock lock(jobs_mu_);
    TrimBacklogLocked();
  }

  // While the clips kept for later (given-up ones and those waiting for a retry) take more
  // than the budget, removes the given-up ones, oldest first, then the oldest waiting ones.
  void TrimBacklogLocked() REQUIRES(jobs_mu_) {
    uint64_t kept = 0;
    std::vector<std::shared_ptr<Job>> candidates;
    for (const auto& [path, job] : jobs_) {
      if (job->active) continue;
      kept += job->size;
      candidates.push_back(job);
    }
    if (kept <= options_.max_backlog_bytes) return;
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      const bool a_gone = a->stage == Stage::kAbandoned;
      const bool b_gone = b->stage == Stage::kAbandoned;
      if (a_gone != b_gone) return a_gone;
      return a->event->EventStartTime < b->event->EventStartTime;
    });
    for (const auto& job : candidates) {
      if (kept <= options_.max_backlog_bytes) break;
      logger::Warning(kTag,
                      "Clips waiting for upload exceed {} bytes: giving up event {} and removing "
                      "its clip {}",
                      options_.max_backlog_bytes, job->event->ID, job->event->FilePath);
      if (!job->asset_id.empty() && job->stage != Stage::kStored) {
        logger::Warning(kTag, "Asset {} of event {} stays on the platform without its bytes",
                        job->asset_id, job->event->ID);
      }
      ::unlink(job->event->FilePath.c_str());
      ::unlink(JournalPath(job->event->FilePath).c_str());
      kept -= std::min(kept, job->size);
      for (auto it = retries_.begin(); it != retries_.end(); ++it) {
        if (it->second == job) {
          retries_.erase(it);
          break;
        }
      }
      jobs_.erase(job->event->FilePath);
    }
  }

  const std::shared_ptr<WorkflowAssetServiceInterface> assets_;
  const std::shared_ptr<UploadLookupInterface> lookup_;
  const EventUploaderOptions options_;
  const std::shared_ptr<eventmanager::RecordedEventQueue> queue_;
  Context ctx_;
  CancelFunc cancel_;

  mutable Mutex config_mu_;
  std::string hub_id_ GUARDED_BY(config_mu_);
  eventmanager::RuntimeEventRecordingConfig config_ GUARDED_BY(config_mu_);

  mutable SharedMutex active_mu_;
  // The events being processed; each points into its job, which outlives its entry.
  std::map<std::string, RecordedEvent*> active_ GUARDED_BY(active_mu_);

  mutable Mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  // Every clip known to this uploader by path: processed, waiting for a retry or given up.
  std::map<std::string, std::shared_ptr<Job>> jobs_ GUARDED_BY(jobs_mu_);
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Job>> retries_
      GUARDED_BY(jobs_mu_);
  int running_workers_ GUARDED_BY(jobs_mu_) = 0;
  bool started_ GUARDED_BY(jobs_mu_) = false;
  bool stopped_ GUARDED_BY(jobs_mu_) = false;

  Task retry_task_;
  std::vector<Task> workers_;
};

}  // namespace

std::shared_ptr<EventUploaderService> NewEventUploaderService(
    std::shared_ptr<WorkflowAssetServiceInterface> assets,
    std::shared_ptr<UploadLookupInterface> lookup, std::string hub_id,
    eventmanager::RuntimeEventRecordingConfig config, EventUploaderOptions options) {
  return std::make_shared<EventUploaderServiceImpl>(std::move(assets), std::move(lookup),
                                                    std::move(hub_id), std::move(config),
                                                    std::move(options));
}

}  // namespace tamblo::services
