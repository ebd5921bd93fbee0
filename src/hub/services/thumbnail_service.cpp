/*
 * Runs one periodic job per channel of the ONVIF devices; a job grabs a frame with FFmpeg from the
 * hub's relay, stores it as the channel's latest.jpg and uploads it. Start subscribes to channel
 * and device changes, starts the listener and then creates the jobs for the devices already
 * stored. Change events pass from the queue through Listen to the handlers, which start, replace
 * or cancel entries of the job table under one mutex. Jobs run in a task group and share a limited
 * number of capture slots. Stop cancels the jobs and waits for them, while the listener ends only
 * with the destructor.
 */
#include "hub/services/thumbnail_service.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/channel.h"
#include "base/task.h"
#include "hub/logger/logger.h"
#include "hub/logger/redact.h"
#include "hub/models/errors.h"
#include "hub/models/object_type.h"
#include "hub/models/stream_path.h"
#include "hub/utils/host.h"
#include "platform/url/url.h"

namespace tamblo::services {

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;

constexpr std::string_view kTag = "thumbnail";
constexpr std::string_view kOnvif = "onvif";
constexpr size_t kQueueSize = 100;

// Runs the tool as a child process through the platform's process layer; the context and the time
// limit are both handed on. It is the default when the deps bring no runner of their own.
class ProcessMediaToolRunner final : public MediaToolRunner {
 public:
  Result<process::Output> Run(const Context& ctx, const std::vector<std::string>& argv,
                              Duration limit) override {
    process::Options options;
    options.argv = argv;
    return process::Run(ctx, std::move(options), limit);
  }
};

// A missing width or height counts as 0 and makes the area 0, which ChooseStream treats as
// unsized. The cast on the first factor makes the multiplication itself 64 bits wide.
int64_t Area(const models::Profile& profile) {
  return static_cast<int64_t>(profile.Width.value_or(0)) * profile.Height.value_or(0);
}

// The media tool's arguments for one frame from url into out.
std::vector<std::string> CaptureArgs(const std::string& url, const std::string& out) {
  // Options before -i apply to the input: FFmpeg may open it only with the listed protocols, and
  // RTSP media goes over TCP. The filter fits the frame into 640x480 and centres it: 1920x1080 is
  // scaled to 640x360 and gets (480-360)/2 = 60 rows of padding above and below. -y overwrites a
  // leftover output file without asking, and -loglevel error keeps the error output short enough
  // to log.
  return {utils::GetFFmpegPath(),
          "-y",
          "-protocol_whitelist",
          "rtsp,rtp,tcp,udp",
          "-rtsp_transport",
          "tcp",
          "-i",
          url,
          "-vframes",
          "1",
          "-vf",
          "scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2",
          "-q:v",
          "2",
          "-f",
          "image2",
          "-loglevel",
          "error",
          out};
}

// Used on failure paths, where the original error is the one to report; a file that does not exist
// is no problem either.
void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Ties the listener, the job table and the capture slots together. mu_ is held for changes to the
// table, never during a capture, so a slow camera does not hold up event handling.
class Service final : public ThumbnailServiceImpl {
 public:
  explicit Service(ThumbnailServiceDeps deps)
      : deps_(std::move(deps)),
        slots_(static_cast<size_t>(deps_.max_captures > 0 ? deps_.max_captures : 1)) {
    if (deps_.runner == nullptr) deps_.runner = NewMediaToolRunner();
    // Fills the channel with one token per slot. The "i == 0" condition gives one token even for a
    // limit of 0 or less, matching the capacity of 1 chosen above; without it no capture would
    // ever get a slot.
    for (int i = 0; i < deps_.max_captures || i == 0; ++i) slots_.TrySend(0);
  }

  ~Service() override {
    // The order matters. Stop first ends the jobs and releases mu_, which the listener may be
    // waiting for in a handler; then the listener is stopped, and only then is its queue
    // unsubscribed.
    Stop();
    listener_.Stop();
    Unsubscribe();
  }

  Status Start(const Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      // Set before the listener or the initial load can call StartJob, which derives the context
      // of each job from it.
      ctx_ = ctx;
    }
    // The queue must exist before the listener task starts, because Listen uses the pointer
    // without a lock. Subscribing before the devices are loaded means a change made during the
    // load waits in the queue instead of being missed.
    queue_ = std::make_shared<session::ChangeQueue>(kQueueSize);
    deps_.notifier->Subscribe(models::ObjectTypeChannel, session::OriginAny, queue_);
    deps_.notifier->Subscribe(models::ObjectTypeDevice, session::OriginAny, queue_);
    listener_ = Task::Start("thumbnails", ctx, [this](const Context& c) { Listen(c); });
    if (auto s = StartOnvifJobs(ctx); !s) {
      return errors::Errorf("failed to start periodic thumbnails: {}", s.error());
    }
    return OkStatus();
  }

  void Stop() override {
    // Held through the wait so that no job can be added meanwhile: a StartJob that blocks here
    // finds stopped_ set afterwards and returns. For this to work, RunJob and everything it calls
    // must never lock mu_, or the wait would not end. Calling Stop again is expected, as the
    // destructor does so too.
    std::lock_guard lock(mu_);
    stopped_ = true;  // the change listener goes on, but starts no job from now on
    for (auto& [key, job] : jobs_) job.cancel();
    group_.Wait();
  }

  ThumbnailConfig GetConfig() const override { return deps_.config; }

 private:
  // How a capture ended, as far as the job's timing cares.
  enum class Outcome { kDone, kNotServed };

  // A table entry holds what is needed to find and cancel a job. The job itself works on its own
  // copies of the device and channel, so erasing an entry does not pull data from under a running
  // capture.
  struct Job {
    std::string device_id;
    std::string channel_id;
    CancelFunc cancel;
  };

  void Unsubscribe() {
    // The queue is null when Start was never called, and then there is nothing to unsubscribe.
    if (queue_ == nullptr) return;
    deps_.notifier->Unsubscribe(models::ObjectTypeChannel, session::OriginAny, queue_);
    deps_.notifier->Unsubscribe(models::ObjectTypeDevice, session::OriginAny, queue_);
  }

  // Starts a job for every channel of every ONVIF camera that is not deleted.
  Status StartOnvifJobs(const Context& ctx) {
    auto devices = deps_.devices->GetByType(ctx, std::string(kOnvif));
    if (!devices) return errors::Errorf("failed to get channels: {}", devices.error());
    for (const models::Device& device : *devices) {
      for (const models::Channel& channel : device.Channels) StartJob(device, channel);
    }
    return OkStatus();
  }

  // Handles events one at a time in queue order, so a create and a later delete of the same
  // channel cannot overtake each other. The loop ends as soon as Receive reports anything but kOk.
  void Listen(const Context& ctx) {
    session::ChangeEvent event;
    while (queue_->Receive(&event, ctx) == RecvStatus::kOk) {
      if (event.ObjectType == models::ObjectTypeChannel) {
        HandleChannelEvent(ctx, event);
      } else if (event.ObjectType == models::ObjectTypeDevice) {
        HandleDeviceEvent(ctx, event);
      }
    }
  }

  void HandleChannelEvent(const Context& ctx, const session::ChangeEvent& event) {
    const std::string& id = event.ObjectID;
    if (event.Operation == session::OperationDelete) {
      // The job is cancelled before the folders are removed, so that it takes no further periodic
      // pictures into them. A delete is handled from the event's ID alone, without reading the
      // record.
      StopChannelJob(id);
      if (auto s = RemoveChannelPictures(id); !s) {
        logger::Error(kTag, "Failed to cleanup thumbnails for deleted channel {}: {}", id,
                      s.error());
      }
      return;
    }
    if (event.Operation != session::OperationCreate &&
        event.Operation != session::OperationUpdate) {
      return;
    }
    // Deleted records are included so that a soft-deleted channel is recognised and its job
    // stopped, rather than looking like a failed lookup. Unlike a delete event, this path leaves
    // the pictures on disk.
    auto channel = deps_.channels->GetByIDIncludeDeleted(ctx, id);
    if (!channel) {
      logger::Error(kTag, "Failed to get channel {}: {}", id,
                    errors::Errorf("failed to get channel: {}", channel.error()));
      return;
    }
    if (channel->Deleted) {
      StopChannelJob(id);
      return;
    }
    auto device = deps_.devices->GetByIDIncludeDeleted(ctx, channel->DeviceID);
    if (!device) {
      if (!errors::Is(device.error(), models::ErrRecordNotFound)) {
        logger::Error(kTag, "Failed to get channel {}: {}", id,
                      errors::Errorf("failed to get channel: {}", device.error()));
      }
      return;  // a channel without its device gets no job
    }
    if (device->Deleted) {
      StopChannelJob(id);
      return;
    }
    if (device->DeviceType != kOnvif) return;
    // The job gets the channel as loaded with its device, not the record read above. Profiles
    // marked deleted are removed first, so ChooseStream cannot pick one of them.
    for (models::Channel& loaded : device->Channels) {
      if (loaded.ID != id) continue;
      std::erase_if(loaded.Profiles, [](const models::Profile& p) { return p.Deleted; });
      StartJob(*device, loaded);
    }
  }

  // Only stops jobs. A created device needs nothing here, since jobs come from the channel events
  // and the initial load. On an update, a lookup error other than "not found" leaves the jobs
  // running, because it does not show that the device is gone.
  void HandleDeviceEvent(const Context& ctx, const session::ChangeEvent& event) {
    if (event.Operation == session::OperationDelete) {
      StopDeviceJobs(event.ObjectID);
      return;
    }
    if (event.Operation != session::OperationUpdate) return;
    auto device = deps_.devices->GetByIDIncludeDeleted(ctx, event.ObjectID);
    if (!device) {
      if (errors::Is(device.error(), models::ErrRecordNotFound)) StopDeviceJobs(event.ObjectID);
      return;
    }
    if (device->Deleted || device->DeviceType != kOnvif) StopDeviceJobs(event.ObjectID);
  }

  void StartJob(const models::Device& device, const models::Channel& channel) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const std::string key = device.ID + "-" + channel.ID;
    // An existing job for the same channel is cancelled and replaced, which is how an update takes
    // effect: a job never reloads its device or channel. The cancelled task may still be
    // finishing; it remains in group_, so Stop waits for it too.
    if (auto it = jobs_.find(key); it != jobs_.end()) it->second.cancel();
    auto [job_ctx, cancel] = ctx_.WithCancel();
    jobs_[key] = Job{device.ID, channel.ID, cancel};
    group_.Go("thumbnail-job",
              [this, job_ctx, device, channel] { RunJob(job_ctx, device, channel); });
  }

  void StopChannelJob(const std::string& channel_id) {
    std::lock_guard lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->second.channel_id != channel_id) continue;
      it->second.cancel();
      jobs_.erase(it);
      // Erasing invalidates the iterator, so the loop must not go on from here.
      return;
    }
  }

  void StopDeviceJobs(const std::string& device_id) {
    std::lock_guard lock(mu_);
    std::erase_if(jobs_, [&](auto& entry) {
      if (entry.second.device_id != device_id) return false;
      entry.second.cancel();
      return true;
    });
  }

  // Captures at once, then waits and repeats until the context ends. A configured interval of 0 or
  // less is replaced by the default of ThumbnailConfig, which keeps the loop from spinning.
  void RunJob(const Context& ctx, const models::Device& device, const models::Channel& channel) {
    const Duration interval =
        std::chrono::minutes(deps_.config.IntervalMinutes > 0 ? deps_.config.IntervalMinutes
                                                              : ThumbnailConfig{}.IntervalMinutes);
    Duration retry = deps_.relay_retry;
    for (;;) {
      Duration wait = interval;
      if (Capture(ctx, device, channel) == Outcome::kNotServed) {
        // The wait doubles while the relay does not serve the channel, up to the normal interval.
        // With a retry of 10 s and an interval of 60 s the waits are 10, 20, 40, 60, 60 s. Any
        // other outcome resets the retry to its start value, so a later relay outage begins with
        // short waits again.
        wait = std::min(retry, interval);
        retry = std::min(retry * 2, interval);
      } else {
        retry = deps_.relay_retry;
      }
      if (ctx.WaitFor(wait)) return;
    }
  }

  Status RemoveChannelPictures(const std::string& channel_id) {
    // The ID becomes part of a path that is deleted recursively, so one that is not a plain folder
    // name must be refused before anything is touched.
    if (!models::IsPathSafeID(channel_id)) {
      return errors::Errorf("channel ID {} cannot name a folder", text::Quote(channel_id));
    }
    auto root = deps_.file_manager->GetSnapshotsPath("");
    if (!root) return errors::Errorf("failed to get thumbnails directory: {}", root.error());
    std::error_code ec;
    fs::directory_iterator it(*root, ec);
    if (ec) return errors::Errorf("failed to read thumbnails directory: {}", ec.message());
    // Pictures lie in <root>/<device ID>/<channel ID>, and the caller knows only the channel ID,
    // so each device folder is tried. remove_all reports no error for a folder that does not
    // exist, and a failure in one device folder is logged without stopping the rest.
    for (const fs::directory_entry& entry : it) {
      std::error_code type_ec;
      if (!entry.is_directory(type_ec)) continue;
      const fs::path dir = entry.path() / channel_id;
      std::error_code rm_ec;
      fs::remove_all(dir, rm_ec);
      if (rm_ec) {
        logger::Warning(kTag, "Failed to remove channel directory {}: {}", dir.string(),
                        rm_ec.message());
      }
    }
    return OkStatus();
  }

  // The relay URL of the largest profile (width x height above 0, the first on ties) that the
  // relay serves; nullopt after logging why there is none.
  // not_served is set when only the relay is missing.
  std::optional<std::pair<std::string, std::string>> ChooseStream(const Context& ctx,
                                                                  const models::Device& device,
                                                                  const models::Channel& channel,
                                                                  bool& not_served) {
    const models::Profile* best = nullptr;
    std::string best_url;
    bool sized = false;
    for (const models::Profile& profile : channel.Profiles) {
      if (Area(profile) <= 0) continue;
      sized = true;
      // best holds only served profiles, so a larger one that the relay lacks does not block a
      // smaller one. With 640x480 served, 1920x1080 not served and 1280x720 served, the last is
      // chosen. Profiles no larger than the current best are skipped before the relay is asked.
      if (best != nullptr && Area(profile) <= Area(*best)) continue;
      auto url = deps_.relay->LoopbackURL(ctx, channel.ID, profile.ID);
      if (!url.has_value()) continue;
      best = &profile;
      best_url = *url;
    }
    if (!sized) {
      logger::Warning(kTag, "Device {} channel {} has no profiles", device.ID, channel.ID);
      return std::nullopt;
    }
    if (best == nullptr) {
      // Only this case leads to the short retry. Missing sizes or a malformed URL wait for the
      // full interval, since the job's copy of the channel does not change between attempts.
      not_served = true;
      logger::Warning(kTag, "Device {} channel {} has no stream served by the hub's relay",
                      device.ID, channel.ID);
      return std::nullopt;
    }
    auto parsed = platform::url::Parse(best_url);
    if (best_url.empty() || !parsed || parsed->scheme != "rtsp") {
      logger::Warning(kTag, "Device {} channel {} profile {} has invalid or empty stream URL",
                      device.ID, channel.ID, best->ID);
      return std::nullopt;
    }
    return std::pair{best->ID, best_url};
  }

  Outcome Capture(const Context& ctx, const models::Device& device,
                  const models::Channel& channel) {
    int slot = 0;
    // Blocks until a slot is free or the context ends. A cancelled job returns kDone here, and
    // RunJob then leaves at its wait.
    if (slots_.Receive(&slot, ctx) != RecvStatus::kOk) return Outcome::kDone;
    // Puts the token back on every way out of this function. The slot is therefore held through
    // the upload as well, so the limit covers the whole capture, not just the FFmpeg run.
    struct SlotReturn {
      Channel<int>& slots;
      ~SlotReturn() { slots.TrySend(0); }
    } give_back{slots_};

    bool not_served = false;
    auto stream = ChooseStream(ctx, device, channel, not_served);
    if (!stream.has_value()) return not_served ? Outcome::kNotServed : Outcome::kDone;
    const std::string& url = stream->second;

    // Both IDs become folder names, so they are checked before any path is built from them.
    if (!models::IsPathSafeID(device.ID) || !models::IsPathSafeID(channel.ID)) {
      logger::Error(kTag, "Failed to get thumbnail directory for device {}: {}", device.ID,
                    "device or channel ID cannot name a folder");
      return Outcome::kDone;
    }
    auto device_dir = deps_.file_manager->GetSnapshotsPath(device.ID);
    if (!device_dir) {
      logger::Error(kTag, "Failed to get thumbnail directory for device {}: {}", device.ID,
                    device_dir.error());
      return Outcome::kDone;
    }
    const fs::path dir = fs::path(*device_dir) / channel.ID;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) {
      fs::permissions(dir, fs::perms(0755), ec);
    }
    if (ec) {
      logger::Error(kTag, "Failed to create channel directory {}: {}", dir.string(), ec.message());
      return Outcome::kDone;
    }
    const std::string latest = (dir / "latest.jpg").string();
    // FFmpeg writes to a temporary name in the same folder, so an aborted run cannot damage the
    // last good picture, and the later rename stays within one file system.
    const std::string tmp = (dir / "latest.tmp.jpg").string();
    // The stream URL may carry a user name and password, so it goes through the redaction before
    // it is logged; the same is done with FFmpeg's error output below.
    logger::Info(kTag, "Capturing thumbnail for device {} channel {}: {} : {}", device.ID,
                 channel.ID, latest, logger::RedactURLCredentials(url));

    auto out = deps_.runner->Run(ctx, CaptureArgs(url, tmp), deps_.capture_limit);
    if (!out) {
      RemoveQuietly(tmp);
      if (errors::Is(out.error(), process::ErrTimeout)) {
        // A timeout is reported on its own. Other run errors are logged only while the context is
        // live, because a cancelled job is expected to fail here.
        logger::Error(
            kTag, "Thumbnail capture timed out for device {} channel {} after {} seconds",
            device.ID, channel.ID,
            std::chrono::duration_cast<std::chrono::seconds>(deps_.capture_limit).count());
      } else if (!ctx.Done()) {
        logger::Error(kTag, "Failed to capture thumbnail for device {} channel {}: {}", device.ID,
                      channel.ID, out.error());
      }
      return Outcome::kDone;
    }
    // Run succeeding only means that the process ran to its end; the exit status decides whether
    // there is a picture.
    if (!out->status.Success()) {
      RemoveQuietly(tmp);
      if (out->err.empty()) {
        logger::Error(kTag, "Failed to capture thumbnail for device {} channel {}: {}", device.ID,
                      channel.ID, out->status.String());
      } else {
        logger::Error(
            kTag, "Failed to capture thumbnail for device {} channel {}: {}\nFFmpeg error: {}",
            device.ID, channel.ID, out->status.String(), logger::RedactURLCredentials(out->err));
      }
      return Outcome::kDone;
    }
    // Replaces the previous latest.jpg in one step, so a reader finds either the old picture or
    // the new one, not a partly written file.
    fs::rename(tmp, latest, ec);
    if (ec) {
      logger::Error(kTag, "Failed to rename thumbnail for device {} channel {}: {}", device.ID,
                    channel.ID, ec.message());
      RemoveQuietly(tmp);
      return Outcome::kDone;
    }
    logger::Info(kTag, "Captured thumbnail for device {} channel {}: {}", device.ID, channel.ID,
                 latest);

    // The upload address is requested anew for each picture. If this or the upload fails, the
    // local latest.jpg stays, and the next attempt comes with the next regular capture.
    auto upload_url = deps_.thumbnails->GetUploadURL(ctx, device.ID, channel.ID, "thumbnail.jpg");
    if (!upload_url) {
      logger::Error(kTag, "Failed to get upload URL for device {} channel {}: {}", device.ID,
                    channel.ID, upload_url.error());
      return Outcome::kDone;
    }
    if (auto s = deps_.thumbnails->UploadToURL(ctx, *upload_url, latest); !s) {
      logger::Error(kTag, "Failed to upload thumbnail for device {} channel {}: {}", device.ID,
                    channel.ID, s.error());
      return Outcome::kDone;
    }
    logger::Info(kTag, "Uploaded thumbnail for device {} channel {}: {}", device.ID, channel.ID,
                 latest);
    return Outcome::kDone;
  }

  // Must be declared before slots_: members are initialised in declaration order, and the capacity
  // of slots_ is read from deps_ after the constructor argument has been moved into it.
  ThumbnailServiceDeps deps_;
  Channel<int> slots_;  // one item per free capture slot
  std::shared_ptr<session::ChangeQueue> queue_;
  Task listener_;

  // Guards the job table and the context jobs derive from; held by Stop while it waits.
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_: set by Stop
  Context ctx_;
  std::map<std::string, Job> jobs_;  // "<device ID>-<channel ID>"
  TaskGroup group_;                  // one task per job
};

}  // namespace

// Returns the runner that starts real processes; the service falls back to it when its deps have
// none.
std::shared_ptr<MediaToolRunner> NewMediaToolRunner() {
  return std::make_shared<ProcessMediaToolRunner>();
}

std::shared_ptr<ThumbnailServiceImpl> NewThumbnailService(ThumbnailServiceDeps deps) {
  return std::make_shared<Service>(std::move(deps));
}

}  // namespace tamblo::services
